// Elevated launches: pkexec, and the scripted service of the tests.
#include "elevation/Elevation.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace Platform::Elevation {

namespace {

// The line the elevated shell prints before it becomes the tool.
constexpr char kMarker[] = "tarnwick-elevated-tool-starting";

// Not owned; null stands for the built-in pkexec service. The release store and acquire load pair
// up, so a thread that sees the pointer also sees the service as it was built before being
// installed.
std::atomic<Service*> g_service{nullptr};

// Reads one line (at most `limit` bytes) byte by byte, so that nothing the
// tool writes after it is consumed; false at the end of the output first.
bool ReadLine(int fd, std::string& line, size_t limit) {
  line.clear();
  // The newline needs room too: a line passes with at most `limit` - 1 bytes before it. On false,
  // `line` may hold a partial text.
  while (line.size() < limit) {
    char c;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

class PkexecAuthorization : public Authorization {
 public:
  PkexecAuthorization(const std::string& pkexec, bool runningAsRoot) : pkexec_(pkexec), runningAsRoot_(runningAsRoot) {}

  // Shows no dialog. A null right fails even for root; otherwise the right's name plays no part in
  // the answer.
  OSStatus CopyRights(const char* right, uint32_t /*flags*/) override {
    if (!right) return errAuthorizationInternal;
    if (runningAsRoot_) return errAuthorizationSuccess;
    return ::access(pkexec_.c_str(), X_OK) == 0 ? errAuthorizationSuccess : errAuthorizationInternal;
  }

  OSStatus ExecuteWithPrivileges(const std::string& tool, const std::vector<std::string>& arguments,
                                 Launch::Spawned& spawned) override {
    if (runningAsRoot_) {
      return Launch::Spawn({tool, arguments, "", true}, spawned) == 0 ? errAuthorizationSuccess
                                                                      : errAuthorizationToolExecuteFailure;
    }
    // pkexec runs: /bin/sh -c '<print the marker; become the tool>' tool args...
    std::vector<std::string> shell = {"/bin/sh", "-c", std::string("echo ") + kMarker + "; exec \"$0\" \"$@\"", tool};
    // After `sh -c`, the first operand becomes $0 and the rest "$@". With the tool /bin/x and the
    // arguments "a b" and "c", the shell execs /bin/x with exactly two arguments, the space kept.
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    Launch::Spawned started;
    if (Launch::Spawn({pkexec_, shell, "", true}, started) != 0) return errAuthorizationToolExecuteFailure;
    std::string line;
    // Blocks until a line or the end of the output comes, so for as long as the user takes to
    // answer. The marker has 31 characters and sizeof counts the terminating NUL, so the limit of
    // 32 leaves just enough room to read the newline.
    if (ReadLine(started.output, line, sizeof kMarker) && line == kMarker) {
      spawned = std::move(started);
      return errAuthorizationSuccess;
    }
    // pkexec ended without running the tool: its status says why.
    ::close(started.output);
    // The output is closed first, so a child still writing cannot block on a full pipe while it is
    // waited for.
    started.child->WaitForExit(UINT32_MAX);
    switch (started.child->TerminationStatus()) {
      case 126: return errAuthorizationCanceled;
      case 127: return errAuthorizationDenied;
      default: return errAuthorizationToolExecuteFailure;
    }
  }

 private:
  const std::string pkexec_;
  const bool runningAsRoot_;
};

}  // namespace

PkexecService::PkexecService(std::string pkexec, bool runningAsRoot)
    : pkexec_(std::move(pkexec)), runningAsRoot_(runningAsRoot) {}

// The effective user counts, so a set-user-ID root program is root here.
bool PkexecService::IsRoot() { return ::geteuid() == 0; }

std::unique_ptr<Authorization> PkexecService::Create(OSStatus& status) {
  status = errAuthorizationSuccess;
  return std::make_unique<PkexecAuthorization>(pkexec_, runningAsRoot_);
}

// Keeps a reference to its service and locks its mutex even in the destructor, so the service must
// outlive it.
class ScriptedService::ScriptedAuthorization : public Authorization {
 public:
  ScriptedAuthorization(ScriptedService& service, const Answers& answers, size_t request)
      : service_(service), answers_(answers), request_(request) {}

  ~ScriptedAuthorization() override {
    Tarnwick::Lock::StdGuard guard(service_.mutex_);
    service_.requests_[request_].freed = true;
  }

  OSStatus CopyRights(const char* right, uint32_t flags) override {
    Tarnwick::Lock::StdGuard guard(service_.mutex_);
    // A null right is recorded as an empty string, just like a right never asked for.
    service_.requests_[request_].right = right ? right : "";
    service_.requests_[request_].flags = flags;
    return answers_.copyRights;
  }

  OSStatus ExecuteWithPrivileges(const std::string& tool, const std::vector<std::string>& arguments,
                                 Launch::Spawned& spawned) override {
    {
      // The lock covers only the record, so starting the child holds up no other user of the
      // service. A scripted refusal is recorded too.
      Tarnwick::Lock::StdGuard guard(service_.mutex_);
      service_.requests_[request_].tool = tool;
      service_.requests_[request_].arguments = arguments;
    }
    if (answers_.execute != errAuthorizationSuccess) return answers_.execute;
    return Launch::Spawn({tool, arguments, "", true}, spawned) == 0 ? errAuthorizationSuccess
                                                                    : errAuthorizationToolExecuteFailure;
  }

 private:
  ScriptedService& service_;
  const Answers answers_;
  // An index, not a pointer: `requests_` may move its elements when it grows, but nothing is ever
  // removed from it.
  const size_t request_;
};

void ScriptedService::Push(const Answers& answers) {
  Tarnwick::Lock::StdGuard guard(mutex_);
  script_.push_back(answers);
}

std::vector<ScriptedService::Request> ScriptedService::Requests() const {
  Tarnwick::Lock::StdGuard guard(mutex_);
  return requests_;
}

std::unique_ptr<Authorization> ScriptedService::Create(OSStatus& status) {
  Tarnwick::Lock::StdGuard guard(mutex_);
  Answers answers;
  if (!script_.empty()) {
    answers = script_.front();
    script_.pop_front();
  }
  // Recorded even when the creation fails, so requests line up with calls of `Create`: the third
  // call fills index 2.
  requests_.emplace_back();
  status = answers.create;
  if (status != errAuthorizationSuccess) {
    requests_.back().freed = true;  // nothing was made
    return nullptr;
  }
  return std::make_unique<ScriptedAuthorization>(*this, answers, requests_.size() - 1);
}

Service& CurrentService() {
  if (Service* service = g_service.load(std::memory_order_acquire)) return *service;
  // Built on the first call that finds no installed service; whether the process runs as root is
  // decided then and kept.
  static PkexecService pkexec;
  return pkexec;
}

void SetService(Service* service) { g_service.store(service, std::memory_order_release); }

}  // namespace Platform::Elevation
