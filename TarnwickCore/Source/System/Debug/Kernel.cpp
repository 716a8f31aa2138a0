// The crash machinery's platform layer: one system call's worth each.
#include "Tarnwick/Debug/Kernel.h"

#include "System/Debug/ErrorFiles.h"
#include "Tarnwick/Process.h"
#include "exceptions/Threads.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Tarnwick::Debug::Kernel {

// Returns what the C function returns: the length the full text needs, which can exceed size when
// the text was cut. Do not take it for the number of bytes stored.
int snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  return length;
}

int vsnprintf(char* buffer, size_t size, const char* format, va_list arguments) {
  return std::vsnprintf(buffer, size, format, arguments);
}

// Repeats the system call until all bytes are out or it stops making progress. The result is true
// even after an early stop; the count in written tells, and InspectorReport::Write compares it
// with the length.
bool Write(int descriptor, const void* bytes, size_t length, size_t* written) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(descriptor, static_cast<const char*>(bytes) + done, length - done);
    // A signal that interrupts the call before anything was written is no failure: the same piece
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return true;
}

void Close(int descriptor) {
  if (descriptor != -1) ::close(descriptor);
}

// Ends the process at once, without running atexit functions or flushing stdio buffers, so output
// still buffered there is lost.
void TerminateApp(int status) { ::_exit(status); }

// The opened descriptor serves only as proof that the folder is there, and is closed again.
bool MakeDirectory(const char* path) {
  const int fd = System_Debug::OpenErrorFolder(path, true);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The path is both input and output: it brings the wanted name and, on success, receives the name
// really made, which may differ if the wanted one was taken. The caller owns the returned
// descriptor. On -1 the path is not rewritten.
int CreateLogFile(char* path, size_t size) {
  char folder[1024];
  const char* name = nullptr;
  if (!path || !System_Debug::SplitFolder(path, folder, sizeof folder, &name)) return -1;
  const int dir = System_Debug::OpenErrorFolder(folder, false);
  if (dir < 0) return -1;
  char stem[256];
  String::Copy(stem, name, sizeof stem);
  const char* dot = std::strrchr(stem, '.');
  char suffix[64] = "";
  // Splits at the last dot: "a.b.txt" gives "a.b" and ".txt". A leading dot is not taken as the
  // start of a suffix, since the stem would be empty.
  if (dot && dot != stem) {
    // Copied before the stem is cut, because dot points into the stem.
    String::Copy(suffix, dot, sizeof suffix);
    stem[dot - stem] = '\0';
  }
  char made[256];
  const int fd = System_Debug::CreateUniqueFile(dir, stem, suffix, made, sizeof made, O_RDWR);
  ::close(dir);
  if (fd < 0) return -1;
  // A file in the current folder is returned by its bare name, without "./" in front.
  if (std::strcmp(folder, ".") == 0) {
    String::Copy(path, made, size);
  } else {
    String::Format(path, size, "%s%s%s", folder, folder[std::strlen(folder) - 1] == '/' ? "" : "/", made);
  }
  return fd;
}

// A null argument ends the list early, so the program then runs with its own name alone.
bool RunProcess(const char* program, const char* argument) {
  if (!program) return false;
  const char* arguments[] = {program, argument, nullptr};
  return System_Debug::SpawnReporter(program, arguments) > 0;
}

pid_t RunProcess(const char* program, const char* const* arguments) {
  if (!program) return -1;
  const char* argv[64];
  size_t count = 0;
  argv[count++] = program;
  // Entry 0 is the program, so the caller's list is shifted by one. The bound keeps the last of
  // the 64 places for the closing null: at most 62 arguments are passed, and further ones are
  // dropped.
  for (; arguments && arguments[count - 1] && count + 1 < sizeof argv / sizeof argv[0]; ++count)
    argv[count] = arguments[count - 1];
  argv[count] = nullptr;
  return System_Debug::SpawnReporter(program, argv);
}

// Prefers the full name and falls back to the login name when the full name is empty. False leaves
// the buffer untouched.
bool GetUsername(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  passwd entry{};
  passwd* found = nullptr;
  char scratch[1024];
  if (::getpwuid_r(::getuid(), &entry, scratch, sizeof scratch, &found) != 0 || !found) return false;
  // The full name is the first field of the comment.
  const char* full = found->pw_gecos ? found->pw_gecos : "";
  const char* comma = std::strchr(full, ',');
  // For "Full Name,Room 4" the length is 9, so the room is left out.
  const size_t length = comma ? static_cast<size_t>(comma - full) : std::strlen(full);
  if (length == 0) {
    if (!found->pw_name || !*found->pw_name) return false;
    String::Copy(buffer, found->pw_name, size);
    return true;
  }
  // The limit of length + 1 makes the copy stop at the comma, as the source text runs on after it.
  String::Copy(buffer, full, length + 1 < size ? length + 1 : size);
  return true;
}

bool GetComputername(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return false;
  // gethostname need not terminate a name it had to cut.
  name[sizeof name - 1] = '\0';
  if (!*name) return false;
  String::Copy(buffer, name, size);
  return true;
}

void GetTimeString(char* buffer, size_t size) {
  const time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0. The time is written with dots because LogToFile
  // builds a file name from a time string.
  snprintf(buffer, size, "%04d-%02d-%02d %02d.%02d.%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
}

uint32_t CurrentThreadId() { return Platform::Exceptions::CurrentThread(); }

// Each output may be null and is then skipped; all three come from the one process path.
void GetAppName(char* path, size_t pathSize, char* name, size_t nameSize, char* folder, size_t folderSize) {
  char bundle[Process::kPathSize] = "";
  Process::GetProcessPath(bundle, sizeof bundle);
  if (path) String::Copy(path, bundle, pathSize);
  if (name) String::Copy(name, String::FindFilename(bundle), nameSize);
  if (folder) {
    char directory[Process::kPathSize] = "";
    String::SplitPath(bundle, directory, sizeof directory, nullptr, 0);
    String::Copy(folder, directory, folderSize);
  }
}

void OsGetThreadDebugName(uint32_t, char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
}

// Tests the range by copying it in pieces of at most 256 bytes, so 600 bytes take reads of 256,
// 256 and 88. One failed piece makes the whole range unreadable; an empty range counts as
// readable.
bool CanReadAddress(uint64_t address, size_t length) {
  char scratch[256];
  while (length) {
    const size_t piece = length < sizeof scratch ? length : sizeof scratch;
    if (!Platform::Exceptions::ReadMemory(address, scratch, piece)) return false;
    address += piece;
    length -= piece;
  }
  return true;
}

}  // namespace Tarnwick::Debug::Kernel
