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

// Starts a program with the URL as its argument and waits a limited time for its exit status,
// while a detached thread reaps the child however long it runs. `CurrentURLOpener` picks the
// opener: the one set by `SetURLOpener`, or else a shared default. The recording opener starts
// nothing and only notes what it was asked.
extern char** environ;

namespace Platform::Workspace {
namespace {

// Not owned: installing another opener does not delete the one before it.
std::atomic<URLOpener*> g_installed{nullptr};

// The exit of a child, waited for by a thread of its own.
struct ChildExit {
  Tarnwick::Lock::StdMutex mutex;
  std::condition_variable ended;
  bool done TW_GUARDED_BY(mutex) = false;
  int status TW_GUARDED_BY(mutex) = 0;
};

}  // namespace

bool ProgramURLOpener::Open(const char* url) {
  if (!url) return false;
  char* argv[] = {const_cast<char*>(program_.c_str()), const_cast<char*>(url), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, program_.c_str(), nullptr, nullptr, argv, environ) != 0) return false;

  // Shared by this call and the thread below, because the call may return at the deadline while
  // the thread has yet to write the status.
  auto exit = std::make_shared<ChildExit>();
  std::thread([pid, exit] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Tarnwick::Lock::StdGuard guard(exit->mutex);
    exit->done = true;
    exit->status = status;
    exit->ended.notify_all();
  }).detach();

  // One fixed deadline for all turns of the loop, so a spurious wake-up does not lengthen the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs_);
  Tarnwick::Lock::StdGuard guard(exit->mutex);
  while (!exit->done) {
    // The child may end just as the wait times out, so `done` is looked at again before the
    // program is taken to be still running.
    if (exit->ended.wait_until(guard.native(), deadline) == std::cv_status::timeout && !exit->done) return true;
  }
  // A child ended by a signal did not exit by itself, so it gives false.
  return WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0;
}

bool RecordingURLOpener::Open(const char* url) {
  Tarnwick::Lock::StdGuard guard(mutex_);
  opened_.push_back(url ? url : "");
  return answer_;
}

std::vector<std::string> RecordingURLOpener::Opened() const {
  Tarnwick::Lock::StdGuard guard(mutex_);
  return opened_;
}

URLOpener& CurrentURLOpener() {
  if (URLOpener* installed = g_installed.load()) return *installed;
  // Made on first use and never deleted, so the reference stays valid even while static objects
  // are destroyed at exit.
  static ProgramURLOpener* xdgOpen = new ProgramURLOpener();
  return *xdgOpen;
}

void SetURLOpener(URLOpener* opener) { g_installed.store(opener); }

}  // namespace Platform::Workspace
