// The class table: one `ClassPref` per class, grown on demand, with class 0
// as every other class's fall-back.
//
// The table is plain data moved by `Reallocate`; the one owned field,
// `logDir`, is duplicated whenever a class is made as a copy of another, so
// each class frees only its own.
#include "System/Log/SystemLog.h"

#include "Tarnwick/Memory.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/String.h"

#include <cstring>

namespace System_Log {
namespace {

namespace Memory = Tarnwick::Memory;
namespace String = Tarnwick::String;

constexpr uint32_t kDefaultKeepOpenTime = 30000;
constexpr uint32_t kDefaultKeepActiveTime = 15000;

ClassPref* Prefs() { return s_LogGlobals.prefs; }

// A heap copy of the path with '/' separators; null for null.
char* CopyLogDir(const char* path) {
  char* copy = String::Duplicate(path);
  if (copy) String::MakeUnivPath(copy, copy, String::Length(copy) + 1);
  return copy;
}

void Assign(ClassPref& to, const ClassPref& from) {
  Memory::Free(to.logDir);
  to = from;
  to.logDir = CopyLogDir(from.logDir);
}

// Class 0's defaults, then classes 1 to 4 as its copies with their own
// differences.
void FillFirstClasses(ClassPref* prefs) {
  ClassPref& base = prefs[0];
  base.mode = "a";
  base.preamble = &DefaultPreamble;
  base.dayHeader = &DefaultDayHeader;
  base.keepOpenTime = kDefaultKeepOpenTime;
  base.keepActiveTime = kDefaultKeepActiveTime;
  char directory[kPathSize];
  if (Tarnwick::Process::GetProcessDirectory(directory, sizeof directory)) base.logDir = CopyLogDir(directory);
  for (int32_t c = 1; c <= 4; ++c) Assign(prefs[c], base);
  prefs[1].keepOpenTime = 1;
  prefs[2].keepOpenTime = 1;
  prefs[3].disabled = true;
}

// The class's own value when set, else class 0's.
template <class T>
T Inherited(int32_t logClass, T ClassPref::*field) {
  const T own = Prefs()[logClass].*field;
  return own ? own : Prefs()[0].*field;
}

}  // namespace

bool Init(int32_t logClass) {
  LogGlobals& g = s_LogGlobals;
  if (g.classCount > logClass) return true;
  const int64_t count = logClass < 5 ? kMinClassCount : int64_t{logClass} + 1;
  if (count > INT32_MAX) return false;
  auto* prefs = static_cast<ClassPref*>(Memory::Reallocate(g.prefs, static_cast<size_t>(count) * sizeof(ClassPref)));
  if (!prefs) return false;
  std::memset(static_cast<void*>(prefs + g.classCount), 0,
              static_cast<size_t>(count - g.classCount) * sizeof(ClassPref));
  const bool first = g.classCount == 0;
  g.prefs = prefs;
  g.classCount = static_cast<int32_t>(count);
  if (first) FillFirstClasses(prefs);
  return true;
}

void FreeClasses() {
  LogGlobals& g = s_LogGlobals;
  for (int32_t c = 0; c < g.classCount; ++c) Memory::Free(g.prefs[c].logDir);
  Memory::Free(g.prefs);
  g.prefs = nullptr;
  g.classCount = 0;
}

void SetPref(int32_t logClass, int32_t index, Tarnwick::Log::PrefValue value) {
  ClassPref& pref = Prefs()[logClass];
  switch (index) {
    case Tarnwick::Log::kPrefMode: pref.mode = value.Text(); break;
    case Tarnwick::Log::kPrefPreamble: pref.preamble = value.Proc(); break;
    case Tarnwick::Log::kPrefDayHeader: pref.dayHeader = value.Proc(); break;
    case Tarnwick::Log::kPrefDisabled: pref.disabled = value.Flag(); break;
    case Tarnwick::Log::kPrefNoTimestamp: pref.noTimestamp = value.Flag(); break;
    case Tarnwick::Log::kPrefKeepOpenTime: pref.keepOpenTime = value.Number(); break;
    case Tarnwick::Log::kPrefKeepActiveTime: pref.keepActiveTime = value.Number(); break;
    case Tarnwick::Log::kPrefLogDir:
      Memory::Free(pref.logDir);
      pref.logDir = CopyLogDir(value.Text());
      break;
    default: break;
  }
}

bool IsEnabled(int32_t logClass) { return !Prefs()[logClass].disabled && !Prefs()[0].disabled; }

bool AddTimestamp(int32_t logClass) { return !Prefs()[logClass].noTimestamp && !Prefs()[0].noTimestamp; }

// A class 0 left without a mode still appends.
const char* GetMode(int32_t logClass) {
  const char* mode = Inherited(logClass, &ClassPref::mode);
  return mode ? mode : "a";
}

HeaderProc GetPreamble(int32_t logClass) { return Inherited(logClass, &ClassPref::preamble); }

HeaderProc GetDayHeader(int32_t logClass) { return Inherited(logClass, &ClassPref::dayHeader); }

uint32_t KeepOpenTime(int32_t logClass) { return Inherited(logClass, &ClassPref::keepOpenTime); }

uint32_t KeepActiveTime(int32_t logClass) { return Inherited(logClass, &ClassPref::keepActiveTime); }

const char* GetLogDir(int32_t logClass) {
  const char* dir = Prefs()[logClass].logDir;
  return dir ? dir : Prefs()[0].logDir;
}

const char* GetBaseLogDir() { return Prefs()[0].logDir; }

}  // namespace System_Log
