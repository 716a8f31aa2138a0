// Checks run in a child process: for what must not touch the test process
// (another user's identity, exit-time behaviour, a lock holder that goes
// away) or must start from a fresh one.
//
// The child runs the body and exits with its result as exit code, without
// the parent's exit handlers; a body that wants exit-time behaviour calls
// `std::exit` itself. Output buffers are flushed before the fork, so
// nothing buffered is written twice. An exit code of -1 from these helpers
// means the child could not be started, was not reaped or did not exit
// normally (a signal ended it).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace TestSupport {

// Starts `body` (returning int) in a child process; the child's pid, or -1.
template <class Body>
pid_t StartForked(Body body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(body());
  return child;
}

// Waits for the child to end; its exit code, or -1.
inline int ExitCodeOf(pid_t child) {
  if (child <= 0) return -1;
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process and waits for it; its exit code, or -1.
template <class Body>
int RunForked(Body body) {
  return ExitCodeOf(StartForked(body));
}

// What a child wrote to its pipe, and its exit code.
struct ForkedOutput {
  int exitCode = -1;
  std::string written;
};

// Runs `body(descriptor)` in a child process that may write to the
// descriptor until it ends (its exit handlers too); collects everything
// written, then waits for it.
template <class Body>
ForkedOutput RunForkedWriting(Body body) {
  ForkedOutput result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  const pid_t child = StartForked([&] {
    close(fds[0]);
    return body(fds[1]);
  });
  close(fds[1]);
  char chunk[256];
  for (;;) {
    const ssize_t got = read(fds[0], chunk, sizeof chunk);
    if (got > 0) {
      result.written.append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  result.exitCode = ExitCodeOf(child);
  return result;
}

}  // namespace TestSupport
