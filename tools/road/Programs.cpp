#include "Programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace Road {

namespace {

// Waits for the descriptor to become readable; false at the time-out.
bool Readable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&entry, 1, timeoutMs);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace

Program::~Program() { End(); }

bool Program::Start(const std::vector<std::string>& argv, bool output, const std::string& logFile,
                    const std::vector<std::string>& environment) {
  if (argv.empty()) return false;
  // Everything the child needs is made here: after the fork it only
  // arranges its descriptors and runs the program.
  std::vector<std::string> variables;
  for (char** variable = environ; *variable; ++variable) {
    const std::string entry = *variable;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(environment.begin(), environment.end(),
                                      [&](const std::string& added) { return added.rfind(name, 0) == 0; });
    if (!replaced) variables.push_back(entry);
  }
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (output && pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  std::vector<char*> args;
  for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);
  const int log = logFile.empty() ? -1 : open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (!logFile.empty() && log < 0) {
    if (output) {
      close(pipeFds[0]);
      close(pipeFds[1]);
    }
    return false;
  }
  const pid_t parent = getpid();
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Ends with the road, even a road that is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    if (output) dup2(pipeFds[1], STDOUT_FILENO);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (log >= 0) close(log);
  if (output) {
    close(pipeFds[1]);
    if (pid_ < 0) close(pipeFds[0]);
    else output_ = pipeFds[0];
  }
  if (pid_ < 0) return false;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  return true;
}

bool Program::WaitForExit(int timeoutMs) {
  if (pid_ <= 0 || ended_) return true;
  if (pidfd_ >= 0 && !Readable(pidfd_, timeoutMs)) return false;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
  signalled_ = WIFSIGNALED(status);
  status_ = signalled_ ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  return true;
}

void Program::End(int graceMs) {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGTERM);
    if (!WaitForExit(graceMs)) {
      kill(pid_, SIGKILL);
      WaitForExit(-1);
    }
  }
  if (output_ >= 0) close(output_);
  output_ = -1;
}

int RunTool(const std::vector<std::string>& argv, std::string* output) {
  Program tool;
  if (!tool.Start(argv, true)) return -1;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Readable(tool.Output(), static_cast<int>(left.count()))) return -1;
    const ssize_t got = read(tool.Output(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  if (!tool.WaitForExit(10'000)) return -1;
  if (output) *output = text;
  return tool.Signalled() ? -1 : tool.Status();
}

bool XServer::Start(int timeoutMs) {
  // The server writes the number of the display it took to its standard
  // output once it accepts clients, and nothing more.
  if (!server_.Start({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                     true)) {
    return false;
  }
  std::string number;
  char c;
  while (Readable(server_.Output(), timeoutMs) && read(server_.Output(), &c, 1) == 1 && c != '\n') number += c;
  if (number.empty()) return false;
  display_ = ":" + number;
  return true;
}

bool Window::Find(const std::string& title, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    // xdotool's search waits for the window itself (--sync), for a bounded
    // time each round.
    std::string found, info;
    if (RunTool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, &found) == 0 &&
        !found.empty()) {
      id_ = found.substr(0, found.find('\n'));
      if (RunTool({"xwininfo", "-id", id_}, &info) == 0) {
        const auto number = [&](const std::string& label) {
          const size_t at = info.find(label);
          return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
        };
        left_ = number("Absolute upper-left X:");
        top_ = number("Absolute upper-left Y:");
        width_ = number("Width:");
        height_ = number("Height:");
        if (width_ > 0 && height_ > 0) return true;
      }
    }
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool Window::Exists() {
  // Looked for in the server's tree of windows (in hexadecimal there):
  // asked about by its id, a window that is gone is an error on the road's
  // output.
  std::string tree;
  if (id_.empty() || RunTool({"xwininfo", "-root", "-tree"}, &tree) != 0) return false;
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx ", std::strtoul(id_.c_str(), nullptr, 10));
  return tree.find(hex) != std::string::npos;
}

bool Window::Click(int x, int y) {
  // No --sync: it waits for the pointer to move, for ever when it is there
  // already (a road before clicked the same place). The server takes the
  // move and the click in the order they are sent.
  return RunTool({"xdotool", "mousemove", std::to_string(left_ + x), std::to_string(top_ + height_ - 1 - y), "click",
                  "1"}) == 0;
}

bool Window::Key(const std::string& key) {
  return RunTool({"xdotool", "mousemove", std::to_string(left_ + width_ / 2), std::to_string(top_ + height_ / 2), "key",
                  key}) == 0;
}

bool Window::Screenshot(const std::string& path) { return RunTool({"import", "-window", id_, path}) == 0; }

}  // namespace Road
