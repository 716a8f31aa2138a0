// The demangler process and the line exchange with it.
#include "System/Debug/Symbols/Demangler.h"

#include "Tarnwick/File.h"
#include "Tarnwick/String.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace System_StackCrawl {

namespace {

// Keeps one child program on a pseudo-terminal and trades one line per name with it.
// `DemangleThroughFilter` starts the child when no descriptor is held, sends the name with
// `WriteLine` and takes the answer with `ReadLine`; a failed exchange stops the child, so the next
// name gets a fresh one. Descriptor, process id and path are shared by these calls under the
// symbol lock, and a descriptor of -1 means that nothing runs.
int s_cppFiltFD TW_GUARDED_BY(s_getSymbolMutex) = -1;
pid_t s_cppFiltPid TW_GUARDED_BY(s_getSymbolMutex) = -1;
const char* s_demanglerPath TW_GUARDED_BY(s_getSymbolMutex) = kDemanglerPath;

}  // namespace

int CreatePseudoTTY(const char* path, const char* argument1, const char* argument2, const char* argument3,
                    const char* argument4, pid_t* childId) {
  if (!path || Tarnwick::File::Exists(path) != Tarnwick::File::kIsFile) return -1;
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) {
    std::fprintf(stderr, "System_StackCrawl::CreatePseudoTTY: *** unable to fork for %s\n", path);
    return -1;
  }
  // In the child the terminal is already its standard input and output. If the exec fails, `_exit`
  // leaves without running the parent's exit handlers or flushing its copied buffers, and the
  // parent notices only when its first exchange fails.
  if (child == 0) {
    ::execl(path, path, argument1, argument2, argument3, argument4, static_cast<char*>(nullptr));
    ::_exit(0);
  }
  if (childId) *childId = child;
  termios settings{};
  if (::tcgetattr(master, &settings) == 0) {
    // With ONLCR on, each answer would end in "\r\n"; with ECHO on, the request itself would come
    // back and be read as the answer.
    settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(master, TCSANOW, &settings);
  }
  return master;
}

bool WriteLine(int descriptor, const char* text) {
  const size_t length = std::strlen(text);
  if (::write(descriptor, text, length) != static_cast<ssize_t>(length)) {
    std::fputs("System_StackCrawl::WriteLine: *** unable to write to file descriptor\n", stderr);
    return false;
  }
  return true;
}

bool ReadLine(int descriptor, char* buffer, size_t size) {
  if (!buffer || size < 2) return false;
  // The demangler answers one line per request: what arrives until its
  // newline is that line, so it is read as it comes rather than byte by byte.
  size_t used = 0;
  bool ok = true;
  // Two bytes stay free for the newline and the terminator added after the loop, so a size of 2
  // reads nothing and yields just "\n".
  while (used + 2 < size) {
    pollfd ready{descriptor, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kReadTimeoutMs);
    if (polled < 0 && errno == EINTR) continue;
    const ssize_t got = polled > 0 ? ::read(descriptor, buffer + used, size - 2 - used) : -1;
    // errno is looked at only after a real read, since a poll that timed out does not set it.
    if (got < 0 && polled > 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::fputs("System_StackCrawl::ReadLine: *** unable to read from file descriptor\n", stderr);
      ok = false;
      break;
    }
    const void* newline = std::memchr(buffer + used, '\n', static_cast<size_t>(got));
    const void* nul = std::memchr(buffer + used, '\0', static_cast<size_t>(got));
    // Whichever comes first ends the line: "ab" and a NUL gives used = 2 and gets its newline
    // below, while "ab\n" gives used = 3 and is kept. Bytes after the end are dropped.
    if (nul && (!newline || nul < newline)) {
      used = static_cast<size_t>(static_cast<const char*>(nul) - buffer);
      break;
    }
    if (newline) {
      used = static_cast<size_t>(static_cast<const char*>(newline) - buffer) + 1;
      break;
    }
    used += static_cast<size_t>(got);
  }
  if (used == 0 || buffer[used - 1] != '\n') buffer[used++] = '\n';
  buffer[used] = '\0';
  return ok;
}

void StopDemangler() {
  if (s_cppFiltFD >= 0) ::close(s_cppFiltFD);
  s_cppFiltFD = -1;
  // The test for a positive id matters, because kill with -1 would signal every process it may
  // reach.
  if (s_cppFiltPid > 0) {
    // The closed terminal ends it; take its exit so no zombie stays.
    ::kill(s_cppFiltPid, SIGTERM);
    ::waitpid(s_cppFiltPid, nullptr, 0);
  }
  s_cppFiltPid = -1;
}

void SetDemanglerPath(const char* path) {
  StopDemangler();
  // Only the pointer is kept, so the string must outlive its use here.
  s_demanglerPath = path ? path : kDemanglerPath;
}

bool DemanglerRunning() { return s_cppFiltFD >= 0; }

bool DemangleThroughFilter(char* name, size_t size) {
  if (s_cppFiltFD < 0) {
    s_cppFiltFD = CreatePseudoTTY(s_demanglerPath, nullptr, nullptr, nullptr, nullptr, &s_cppFiltPid);
    if (s_cppFiltFD < 0) return false;
  }
  char request[8192 + 2];
  Tarnwick::String::Format(request, sizeof request, "%s\n", name);
  char reply[8192];
  if (!WriteLine(s_cppFiltFD, request) || !ReadLine(s_cppFiltFD, reply, sizeof reply)) {
    // A late answer left in the terminal would otherwise be taken for the answer to the next name.
    StopDemangler();
    return false;
  }
  Tarnwick::String::TranslateEx(reply, name, size, "\n", "", true, false);
  return true;
}

}  // namespace System_StackCrawl
