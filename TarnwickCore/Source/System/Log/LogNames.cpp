// Log names to paths, and the default preamble and day header.
//
// A relative name goes under a prefix made of the log folders: class 0's
// folder is the base, another class's own folder (or the base) is the class
// folder; a class folder that is relative goes under an absolute base. The
// parts are joined with one '/' between them. Date patterns of the file
// part all read the log's start time, so one run writes one set of files
// however long it lasts.
#include "System/Log/SystemLog.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Time.h"

namespace System_Log {
namespace {

namespace String = Tarnwick::String;
namespace Time = Tarnwick::Time;

constexpr size_t kMaxPrefix = 512;
// Room kept behind the file part: a date pattern met near the end still fits.
constexpr size_t kPatternRoom = 20;
constexpr size_t kHeaderSize = 4096;
constexpr size_t kComputerNameSize = 256;

#define LOG_RULE "#-----------------------------------------------------------\n"

// Appends to a bounded text, remembering whether anything was cut.
class PathWriter {
 public:
  PathWriter(char* buffer, size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }

  size_t Length() const { return length_; }
  bool Whole() const { return whole_; }
  bool EndsWithSeparator() const { return length_ > 0 && buffer_[length_ - 1] == '/'; }

  void Add(const char* text) {
    for (; *text; ++text) Add(*text);
  }
  void Add(char c) {
    if (length_ + 1 >= size_) {
      whole_ = false;
      return;
    }
    buffer_[length_++] = c;
    buffer_[length_] = '\0';
  }
  // One '/' between what is there and what comes next.
  void Separate() {
    if (length_ > 0 && !EndsWithSeparator()) Add('/');
  }
  void Cut() { whole_ = false; }

 private:
  char* buffer_;
  size_t size_;
  size_t length_ = 0;
  bool whole_ = true;
};

bool IsSet(const char* dir) { return dir && *dir; }
bool IsAbsolute(const char* path) { return path[0] == '/'; }

// The log folders that a relative name goes under (see the file comment).
void WritePrefix(int32_t logClass, PathWriter& prefix) {
  const char* base = GetBaseLogDir();
  const char* classDir = logClass == 0 ? nullptr : GetLogDir(logClass);
  if (!IsSet(base)) base = nullptr;
  if (!IsSet(classDir)) classDir = nullptr;
  if (!base && !classDir) return;
  if (!classDir) {
    prefix.Add(base);
  } else if (!base) {
    prefix.Add(classDir);
  } else if (IsAbsolute(base) && !IsAbsolute(classDir)) {
    prefix.Add(base);
    prefix.Separate();
    prefix.Add(classDir);
  } else {
    prefix.Add(classDir);
  }
}

// The file part with its patterns, up to the output's limit.
void WriteFilePart(const char* file, const Time::TimeRec& start, size_t limit, PathWriter& out) {
  while (*file) {
    if (out.Length() >= limit) {
      out.Cut();
      return;
    }
    if (*file != '%') {
      out.Add(*file++);
      continue;
    }
    const char pattern = file[1];
    if (!pattern) return;
    file += 2;
    char expanded[32];
    if (pattern == '%') {
      out.Add('%');
    } else if (pattern == 'Y') {
      String::Format(expanded, sizeof expanded, "%02d%02d%02d", start.year % 100, start.month, start.day);
      out.Add(expanded);
    } else if (pattern == 'T') {
      String::Format(expanded, sizeof expanded, "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month,
                     start.day, start.hour, start.minute, start.second);
      out.Add(expanded);
    }
  }
}

// A new header text formatted with a date and the computer's name.
char* NewHeader(const char* format, const Time::TimeRec& t, bool withTime) {
  auto* text = static_cast<char*>(Tarnwick::Memory::Allocate(kHeaderSize));
  if (!text) return nullptr;
  char computer[kComputerNameSize];
  Tarnwick::Process::GetComputerName(computer, sizeof computer);
  if (withTime) {
    String::Format(text, kHeaderSize, format, t.year, t.month, t.day, t.hour, t.minute, t.second,
                   t.nanosecond / 100'000, computer);
  } else {
    String::Format(text, kHeaderSize, format, t.year, t.month, t.day, computer);
  }
  return text;
}

}  // namespace

bool Expand(int32_t logClass, const char* name, char* output, size_t size, bool createDirectories) {
  if (!output || size == 0) return false;
  Time::TimeRec start;
  Time::BreakTime(s_LogGlobals.startTime, start);

  char copy[kPathSize];
  PathWriter out(output, size);
  if (String::Length(name) >= sizeof copy) out.Cut();
  String::MakeUnivPath(name, copy, sizeof copy);
  const bool absolute = copy[0] == '/';
  char* slash = String::FindReverse(copy, '/');
  const char* file = copy;
  if (slash) {
    *slash = '\0';
    file = slash + 1;
  }

  if (!absolute) {
    char prefixText[kMaxPrefix];
    PathWriter prefix(prefixText, sizeof prefixText);
    WritePrefix(logClass, prefix);
    if (!prefix.Whole()) out.Cut();
    out.Add(prefixText);
  }
  if (slash) {
    out.Separate();
    out.Add(copy);
    out.Add('/');
  }
  char directory[kPathSize];
  if (createDirectories && out.Whole() && out.Length() < sizeof directory) {
    String::Copy(directory, output, sizeof directory);
    String::StripTrailingSeparator(directory);
    if (directory[0]) Tarnwick::File::CreateDirectory(directory, true);
  }

  out.Separate();
  WriteFilePart(file, start, size > kPatternRoom ? size - kPatternRoom : 0, out);
  String::MakeUnivPath(output, output, size);
  return out.Whole();
}

char* DefaultPreamble() {
  Time::TimeRec start;
  Time::BreakTime(s_LogGlobals.startTime, start);
  return NewHeader("\n" LOG_RULE "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n" LOG_RULE,
                   start, true);
}

char* DefaultDayHeader() {
  Time::TimeRec today;
  Time::BreakTime(Now(), today);
  return NewHeader("\n" LOG_RULE "# %04d-%02d-%02d\n# system: %s\n" LOG_RULE, today, false);
}

}  // namespace System_Log
