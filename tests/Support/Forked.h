// Checks run in a child process: for what must not touch the test process
// (another user's identity, exit-time behaviour, a lock holder that goes
// away) or must start from a fresh one.
//
// The child runs the body and exits with its result as exit code, without
// the parent's exit handlers; a body that wants exit-time behaviour calls
// `std::exit` itself. Output buffers are flushed before the fork, so
// nothing buffered is written twice. An exit code of -1 from these helpers
// means the child could not be started, was not reaped or did not exit
// normally (a signal ended it). A child that has not ended within a bound
// is killed and reported as `kForkedTimedOut`: a check that hangs fails
// instead of holding the whole suite.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

// Far beyond what any check takes, even under the sanitizers on a loaded
// machine.
inline constexpr int kForkedSeconds = 180;
inline constexpr int kForkedTimedOut = -2;

// Waits for the child to end, at most the seconds; its exit code, -1, or
// kForkedTimedOut (the child is then killed and reaped).
inline int ExitCodeOf(pid_t child, int seconds = kForkedSeconds) {
  if (child <= 0) return -1;
  if (const int ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0)); ended >= 0) {
    pollfd wait{ended, POLLIN, 0};
    int ready;
    while ((ready = poll(&wait, 1, seconds * 1000)) < 0 && errno == EINTR) {
    }
    close(ended);
    if (ready == 0) {
      kill(child, SIGKILL);
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      return kForkedTimedOut;
    }
  }
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process and waits for it; its exit code, -1 or
// kForkedTimedOut.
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
  // Within the same bound as the wait: a child that hangs keeps its end of
  // the pipe open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kForkedSeconds);
  char chunk[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fds[0], POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the wait below ends the child
    const ssize_t got = read(fds[0], chunk, sizeof chunk);
    if (got > 0) {
      result.written.append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  result.exitCode = ExitCodeOf(child, static_cast<int>(std::max<int64_t>(remaining.count(), 1)));
  return result;
}

}  // namespace TestSupport
