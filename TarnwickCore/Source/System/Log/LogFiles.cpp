// The 16 file entries: choosing an entry for a name, opening its file with
// the preamble or day header, writing records, the idle rule, and the arena
// that holds the entries' names and paths.
//
// Invariants: an entry with a name keeps it until the entry is reused for
// another name; `file` is non-null only while the file is open, and then
// `rawMode` says how it was opened. Every text an entry points to lives in
// the arena, which is rebuilt (compacted, grown when needed) when a new text
// does not fit, so its size stays bounded by the 32 live texts.
#include "System/Log/SystemLog.h"

#include "Tarnwick/Memory.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Time.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace System_Log {
namespace {

namespace Memory = Tarnwick::Memory;
namespace String = Tarnwick::String;

constexpr size_t kAppLogTextSize = 1024;
constexpr mode_t kLogFileMode = 0644;

LogEntry* Entries() { return s_LogGlobals.entries; }

void CloseEntry(LogEntry& entry) {
  if (!entry.file) return;
  std::fclose(entry.file);
  entry.file = nullptr;
}

// The open(2) flags of an fopen mode; false for a mode fopen would refuse.
bool OpenFlags(const char* mode, int& flags) {
  if (!mode[0]) return false;
  bool update = false;
  bool exclusive = false;
  for (const char* m = mode + 1; *m; ++m) {
    update |= *m == '+';
    exclusive |= *m == 'x';
  }
  const int access = update ? O_RDWR : O_WRONLY;
  switch (mode[0]) {
    case 'r': flags = update ? O_RDWR : O_RDONLY; break;
    case 'w': flags = access | O_CREAT | O_TRUNC; break;
    case 'a': flags = access | O_CREAT | O_APPEND; break;
    default: return false;
  }
  if (exclusive) flags |= O_EXCL;
  flags |= O_CLOEXEC;
  return true;
}

// fopen with the file's permissions fixed at 0644, whatever the umask.
FILE* OpenLogFile(const char* path, const char* mode) {
  int flags;
  if (!OpenFlags(mode, flags)) return nullptr;
  const int fd = ::open(path, flags, kLogFileMode);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, mode);
  if (!file) ::close(fd);
  return file;
}

bool CanBeRead(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Writes and frees the text of a preamble or day-header procedure.
void WriteHeader(FILE* file, HeaderProc proc) {
  if (!proc) return;
  char* text = proc();
  if (!text) return;
  std::fputs(text, file);
  Memory::Free(text);
}

// The time of day as "hh:mm:ss.tttt ", UTC.
void WriteTime(FILE* file, int64_t time) {
  Tarnwick::Time::TimeRec t;
  Tarnwick::Time::BreakTime(time, t);
  std::fprintf(file, "%02d:%02d:%02d.%04d ", t.hour, t.minute, t.second, t.nanosecond / 100'000);
}

// Among the entries whose file is open (or closed), the first with the
// longest time since its last record; -1 when there is none.
int Oldest(uint32_t now, bool open) {
  int best = -1;
  uint32_t bestAge = 0;
  for (int i = 0; i < kMaxOpenLogs; ++i) {
    const LogEntry& entry = Entries()[i];
    if ((entry.file != nullptr) != open) continue;
    const uint32_t age = now - entry.lastWrite;
    if (best < 0 || age > bestAge) {
      best = i;
      bestAge = age;
    }
  }
  return best;
}

// Points the entry's text at an arena copy of `text` unless it already
// holds that text. False when the heap is exhausted.
bool SetEntryText(const char* LogEntry::*field, LogEntry& entry, const char* text) {
  if (String::Equal(entry.*field, text)) return true;
  entry.*field = nullptr;  // not carried into a rebuilt arena
  const char* interned = Intern(text);
  entry.*field = interned;
  return interned != nullptr;
}

// Moves every entry's texts into a new arena of at least `needed` more
// bytes, doubling the size as often as that takes.
bool RebuildArena(size_t needed) {
  LogGlobals& g = s_LogGlobals;
  size_t live = 0;
  for (const LogEntry& entry : g.entries) {
    if (entry.name) live += std::strlen(entry.name) + 1;
    if (entry.path) live += std::strlen(entry.path) + 1;
  }
  size_t size = g.arenaSize > 0 ? static_cast<size_t>(g.arenaSize) : kArenaSize;
  while (live + needed > size) size *= 2;
  if (size > INT32_MAX) return false;
  auto* arena = static_cast<char*>(Memory::Allocate(size));
  if (!arena) return false;
  size_t used = 0;
  auto move = [&](const char*& text) {
    if (!text) return;
    const size_t length = std::strlen(text) + 1;
    std::memcpy(arena + used, text, length);
    text = arena + used;
    used += length;
  };
  for (LogEntry& entry : g.entries) {
    move(entry.name);
    move(entry.path);
  }
  Memory::Free(g.arena);
  g.arena = arena;
  g.arenaUsed = static_cast<int32_t>(used);
  g.arenaSize = static_cast<int32_t>(size);
  return true;
}

}  // namespace

const char* Intern(const char* text) {
  if (!text) return nullptr;
  LogGlobals& g = s_LogGlobals;
  const size_t length = std::strlen(text) + 1;
  if (!g.arena || static_cast<size_t>(g.arenaUsed) + length > static_cast<size_t>(g.arenaSize)) {
    if (!RebuildArena(length)) return nullptr;
  }
  char* copy = g.arena + g.arenaUsed;
  std::memcpy(copy, text, length);
  g.arenaUsed += static_cast<int32_t>(length);
  return copy;
}

void FreeArena() {
  LogGlobals& g = s_LogGlobals;
  for (LogEntry& entry : g.entries) {
    entry.name = nullptr;
    entry.path = nullptr;
  }
  Memory::Free(g.arena);
  g.arena = nullptr;
  g.arenaUsed = 0;
  g.arenaSize = 0;
}

int FindBest(const char* name, uint32_t now) {
  for (int i = 0; i < kMaxOpenLogs; ++i) {
    if (String::Equal(Entries()[i].name, name)) return i;
  }
  for (int i = 0; i < kMaxOpenLogs; ++i) {
    if (!Entries()[i].name) return i;
  }
  const int closed = Oldest(now, false);
  if (closed >= 0) return closed;
  const int open = Oldest(now, true);
  CloseEntry(Entries()[open]);
  return open;
}

FILE* Reopen(int32_t logClass, const char* name, bool raw, uint32_t now, int& index) {
  index = FindBest(name, now);
  LogEntry& entry = Entries()[index];
  if (entry.file) {
    if (entry.rawMode == raw) return entry.file;
    CloseEntry(entry);
  }

  char path[kPathSize];
  if (!Expand(logClass, name, path, sizeof path, true)) return nullptr;
  if (!SetEntryText(&LogEntry::name, entry, name) || !SetEntryText(&LogEntry::path, entry, path)) return nullptr;
  entry.openedAt = now;
  entry.lastWrite = now;
  entry.logClass = logClass;
  entry.rawMode = raw;

  const char* mode = raw ? "ab" : GetMode(logClass);
  const bool isNew = mode[0] != 'a' || !CanBeRead(path);
  entry.file = OpenLogFile(path, mode);
  if (!entry.file) return nullptr;
  if (!entry.preambleDone) {
    WriteHeader(entry.file, GetPreamble(logClass));
    entry.preambleDone = true;
  } else if (isNew) {
    WriteHeader(entry.file, GetDayHeader(logClass));
  }
  return entry.file;
}

namespace {

// The first half of every record: the name's file, opened when needed, and
// the time prefix. Null when the file cannot be opened.
FILE* BeginRecord(int32_t logClass, const char* name, bool raw, int64_t now, int& index) {
  FILE* file = Reopen(logClass, name, raw, ToMs(now), index);
  if (file && AddTimestamp(logClass)) WriteTime(file, now);
  return file;
}

// The second half, once the text is written: the record goes to the file.
void EndRecord(FILE* file, int index, int64_t now) {
  std::fflush(file);
  Entries()[index].lastWrite = ToMs(now);
}

}  // namespace

void IVPrintf(int32_t logClass, const char* name, const char* format, va_list arguments) {
  if (logClass == Tarnwick::Log::kAppLogClass) {
    if (!s_AppLog) return;
    char text[kAppLogTextSize];
    String::VFormat(text, sizeof text, format, arguments);
    s_AppLog(name, text);
    return;
  }
  const int64_t now = Now();
  int index;
  FILE* file = BeginRecord(logClass, name, false, now, index);
  if (!file) return;
  if (format) std::vfprintf(file, format, arguments);
  EndRecord(file, index, now);
}

void IWrite(int32_t logClass, const char* name, const void* data, size_t count) {
  const int64_t now = Now();
  int index;
  FILE* file = BeginRecord(logClass, name, true, now, index);
  if (!file) return;
  if (data && count) std::fwrite(data, 1, count, file);
  EndRecord(file, index, now);
}

void FlushLogs(bool force) {
  for (LogEntry& entry : s_LogGlobals.entries) {
    if (!entry.file) continue;
    const uint32_t now = NowMs();
    if (force || now - entry.openedAt > KeepOpenTime(entry.logClass) ||
        now - entry.lastWrite > KeepActiveTime(entry.logClass)) {
      CloseEntry(entry);
    }
  }
}

}  // namespace System_Log
