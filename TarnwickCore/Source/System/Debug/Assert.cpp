// Assertions: the re-entry guard, the replaceable callback and its default
// report, the fatal stop, the small output routes and the canonical base
// table that shortens file names.
#include "Tarnwick/Debug/Assert.h"

#include "System/Debug/ErrorFiles.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/Time.h"
#include "exceptions/Threads.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace System_Debug {

// Initialised with a constant address, so the default report is already in place for assertions
// raised while static constructors run.
std::atomic<Tarnwick::Debug::AssertCallback> s_AssertCallback{&Tarnwick::Debug::DefaultCallback};
std::atomic<bool> s_AssertContinues{false};

namespace {

// One counter for the whole process: while one thread is reporting, assertions from other threads
// are dropped too.
std::atomic<int32_t> g_assertDepth{0};

// Source-tree bases, one after the other, each NUL-terminated.
char s_CanonInterned[1024];
// Entries occupy the bytes from head to tail. The head stays at the start of the array, and only
// AddCanonicalBase moves the tail.
char* s_CanonHead = s_CanonInterned;
char* s_CanonTail = s_CanonInterned;

// write may accept only part of the text, so the loop continues from where it stopped. An error or
// a zero result abandons the rest silently.
void WriteAll(int fd, const char* text) {
  const size_t length = Tarnwick::String::Length(text);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, text + done, length - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace
}  // namespace System_Debug

namespace Tarnwick::Debug {

using namespace System_Debug;

void Assert(const char* expression, const char* file, uint32_t line) { VAssert(expression, "", file, line); }

void VAssert(const char* expression, const char* message, const char* file, uint32_t line) {
  // Decremented also when the callback leaves by an exception.
  struct Depth {
    // fetch_add returns the earlier value, so the outermost assertion sees 0. One raised inside
    // the callback sees at least 1 and returns unreported, which stops recursion.
    int32_t before = g_assertDepth.fetch_add(1);
    ~Depth() { g_assertDepth.fetch_sub(1); }
  } depth;
  if (depth.before != 0) return;
  // With a null handler a failed assertion does nothing and execution continues.
  if (AssertCallback callback = s_AssertCallback.load()) callback(expression, message, file, line);
}

void SetAssertHandler(AssertCallback callback) { s_AssertCallback.store(callback); }
void SetAssertContinues(bool continues) { s_AssertContinues.store(continues); }

void DefaultCallback(const char* expression, const char* message, const char* file, uint32_t line) {
  Time::TimeRec now{};
  Time::BreakTime(Time::GetTimestamp(), now);
  char shortFile[256];
  CanonicalStr(file, shortFile, sizeof shortFile);
  char text[2048];
  String::Format(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n", now.year,
                 now.month, now.day, now.hour, now.minute, now.second, shortFile, static_cast<int>(line),
                 expression ? expression : "", message ? message : "");
  // Written to stderr before any folder work, so the report is out even if the log cannot be
  // opened.
  WriteAll(STDERR_FILENO, text);

  char folder[512] = "";
  if (Process::GetProcessDirectory(folder, sizeof folder)) {
    String::Append(folder, "Errors", sizeof folder);
    String::MakeUnivPath(folder, folder, sizeof folder);
    const int dir = OpenErrorFolder(folder, true);
    const int log = OpenAppendFile(dir, "Assert.log");
    if (log >= 0) {
      WriteAll(log, text);
      ::close(log);
    }
    if (dir >= 0) ::close(dir);
  }
  BreakToDebugger();
  if (!s_AssertContinues.load()) std::abort();
}

// Unlike an assertion, this bypasses the handler and ignores SetAssertContinues.
void Fatal(const char* text) {
  DiagOut(text);
  BreakToDebugger();
  std::abort();
}

void BreakToDebugger() {
  // Raised only under a tracer, because the default action of SIGTRAP ends the process.
  if (Platform::Exceptions::IsBeingTraced()) ::raise(SIGTRAP);
}

bool AmIBeingDebugged() { return false; }

void DiagOut(const char* text) {
  if (text) WriteAll(STDERR_FILENO, text);
}

void DebugOut(const char* text) {
  static const bool s_launchedInDebugger = false;
  if (!s_launchedInDebugger || !text) return;
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
}

// The text lives in this stack buffer, so output must copy whatever it wants to keep.
void VOut(void (*output)(const char* text), const char* format, va_list arguments) {
  char buffer[4096];
  String::VFormat(buffer, sizeof buffer, format, arguments);
  if (output) output(buffer);
}

// Derives a source-tree root from one known file. If name is a/b.cpp and path resolves to
// /src/a/b.cpp, 12 - 7 = 5 characters remain and /src/ is stored.
void AddCanonicalBase(const char* name, const char* path) {
  const size_t needed = String::Length(path) + 1;
  if (needed + static_cast<size_t>(s_CanonTail - s_CanonHead) > sizeof s_CanonInterned) return;
  char universalName[256];
  String::MakeUnivPath(name, universalName, sizeof universalName);
  char absolute[256];
  if (!File::MakeAbsolutePath(path, absolute, sizeof absolute, false)) return;
  String::MakeUnivPath(absolute, absolute, sizeof absolute);
  const size_t nameLength = String::Length(universalName);
  const size_t pathLength = String::Length(absolute);
  // A path that does not end in the name reveals no root, so nothing is added.
  if (pathLength < nameLength || !String::EqualI(absolute + pathLength - nameLength, universalName)) return;
  const size_t keep = pathLength - nameLength;
  String::MemCopy(s_CanonTail, absolute, keep);
  s_CanonTail[keep] = '\0';
  s_CanonTail += keep + 1;
}

// Bases are compared without regard to case and in the order they were added, and the first match
// wins. With /src/ stored, /src/a/b.cpp becomes a/b.cpp. Without a match, out keeps the whole
// normalised path; a null path is treated as empty.
char* CanonicalStr(const char* path, char* out, size_t size) {
  char universal[512];
  String::MakeUnivPath(path ? path : "", universal, sizeof universal);
  String::Copy(out, universal, size);
  for (const char* entry = s_CanonHead; entry < s_CanonTail; entry += String::Length(entry) + 1) {
    const size_t length = String::Length(entry);
    if (String::CompareI(universal, entry, length) == 0) {
      String::Copy(out, universal + length, size);
      break;
    }
  }
  return out;
}

}  // namespace Tarnwick::Debug
