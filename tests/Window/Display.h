// An X server of the test's own (Xvfb on a display number the server picks
// itself) and the X tools the window tests drive it with (xdotool, xwininfo,
// import), each run as a real process without a shell.
//
// The server is started with -displayfd, so it reports the display it took
// once it accepts clients: no number is guessed, no wait is a sleep. It is
// stopped (SIGTERM, then reaped) when the object ends, and by the system
// when the test process dies first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace WindowTest {

// Whether the X server program is installed.
inline bool XvfbInstalled() { return access("/usr/bin/Xvfb", X_OK) == 0; }

// Runs the program with the arguments (looked up on PATH) and waits for it;
// its exit code (-1 when it could not run or was killed) and, when asked,
// what it wrote to standard output.
inline int RunTool(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while (spawned == 0 && ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))) {
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the program with the arguments and the environment (the whole of
// it); its pid, or -1.
inline pid_t StartProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  std::vector<char*> argv, envp;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  for (const std::string& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

// The exit code of the child once it has ended, -1 when it was killed;
// nothing while it runs.
inline std::optional<int> ExitOf(pid_t pid) {
  int status = 0;
  const pid_t reaped = waitpid(pid, &status, WNOHANG);
  if (reaped != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class XvfbServer {
 public:
  // A screen of that size and 24-bit depth (with its 32-bit visual for
  // windows that have an alpha channel).
  explicit XvfbServer(int width = 1280, int height = 1024) {
    int fds[2];
    if (pipe(fds) != 0) return;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::fflush(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      // The server ends with the test, even one that dies, and holds none
      // of the test's output open (ctest waits for that to close).
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = open("/dev/null", O_RDWR);
      for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, standard);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display number once it is ready; other
    // engineers load the machine, so the bound is generous.
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    while (m_pid > 0 && poll(&ready, 1, 30'000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) m_display = ":" + number;
  }

  ~XvfbServer() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", or "" when the server did not start.
  const std::string& display() const { return m_display; }

 private:
  pid_t m_pid = -1;
  std::string m_display;
};

}  // namespace WindowTest
