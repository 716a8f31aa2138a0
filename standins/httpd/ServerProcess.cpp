// Starting the scripted server program and talking to its control interface.
//
// The child's standard input is a pipe whose only writer is this object:
// closing it is the child's signal to end, so a test that dies takes its
// servers with it. Both pipe ends kept here are close-on-exec, so that no
// other child inherits them and keeps a server alive.
#include "Httpd.h"

#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Standin::Httpd {
namespace {

constexpr int kStartTimeoutMs = 10'000;

// Reads the "port N" line the program prints once it listens.
int ReadPort(int fd) {
  std::string line;
  char c;
  while (line.size() < 64) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, kStartTimeoutMs) <= 0) return -1;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    if (c == '\n') break;
    line += c;
  }
  if (line.rfind("port ", 0) != 0) return -1;
  return std::atoi(line.c_str() + 5);
}

}  // namespace

ServerProcess::~ServerProcess() { Stop(); }

std::string ServerProcess::DefaultProgram() { return TW_TEST_HTTPD_PROGRAM; }

bool ServerProcess::Start(const std::string& program, const std::vector<std::string>& arguments) {
  Stop();
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0) return false;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  if (spawned != 0) {
    close(input[1]);
    close(output[0]);
    return false;
  }
  pid_ = pid;
  stdinFd_ = input[1];
  port_ = ReadPort(output[0]);
  close(output[0]);
  if (port_ <= 0) {
    Stop();
    return false;
  }
  return true;
}

void ServerProcess::Stop() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  port_ = -1;
}

std::string ServerProcess::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool ServerProcess::Post(const std::string& path, const std::string& body) const {
  if (port_ <= 0) return false;
  httplib::Client client("127.0.0.1", port_);
  auto result = client.Post(path.c_str(), body, "text/plain");
  return result && result->status == 204;
}

bool ServerProcess::Script(const std::string& path, const std::vector<Reply>& replies) {
  return Script(std::map<std::string, std::vector<Reply>>{{path, replies}});
}

bool ServerProcess::Script(const std::map<std::string, std::vector<Reply>>& script) {
  return Post("/_control/script", FormatScript(script));
}

bool ServerProcess::Reset() { return Post("/_control/reset", std::string()); }

std::vector<Request> ServerProcess::Journal(uint64_t from) const {
  std::vector<Request> journal;
  if (port_ <= 0) return journal;
  httplib::Client client("127.0.0.1", port_);
  auto result = client.Get(("/_control/journal?from=" + std::to_string(from)).c_str());
  if (!result || result->status != 200 || !ParseJournal(result->body, journal)) journal.clear();
  return journal;
}

std::vector<Request> ServerProcess::JournalOf(const std::string& path) const {
  std::vector<Request> matching;
  for (Request& request : Journal()) {
    if (request.Path() == path) matching.push_back(std::move(request));
  }
  return matching;
}

}  // namespace Standin::Httpd
