// Opening URLs through a program, and the opener in force.
#include "workspace/Workspace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace Platform::Workspace {
namespace {

std::atomic<URLOpener*> g_installed{nullptr};

// The exit of a child, waited for by a thread of its own.
struct ChildExit {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  int status = 0;
};

}  // namespace

bool ProgramURLOpener::Open(const char* url) {
  if (!url) return false;
  char* argv[] = {const_cast<char*>(program_.c_str()), const_cast<char*>(url), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, program_.c_str(), nullptr, nullptr, argv, environ) != 0) return false;

  auto exit = std::make_shared<ChildExit>();
  std::thread([pid, exit] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(exit->mutex);
    exit->done = true;
    exit->status = status;
    exit->ended.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(exit->mutex);
  if (!exit->ended.wait_for(lock, std::chrono::milliseconds(waitMs_), [&] { return exit->done; })) return true;
  return WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0;
}

bool RecordingURLOpener::Open(const char* url) {
  std::lock_guard<std::mutex> lock(mutex_);
  opened_.push_back(url ? url : "");
  return answer_;
}

std::vector<std::string> RecordingURLOpener::Opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

URLOpener& CurrentURLOpener() {
  if (URLOpener* installed = g_installed.load()) return *installed;
  static ProgramURLOpener* xdgOpen = new ProgramURLOpener();
  return *xdgOpen;
}

void SetURLOpener(URLOpener* opener) { g_installed.store(opener); }

}  // namespace Platform::Workspace
