// Launching programs: posix_spawn, and the watcher thread that reaps every
// child through its pidfd.
//
// The watcher is one epoll loop over two kinds of descriptors: the pidfds of
// watched processes (readable once the process has ended: the watcher reaps
// it with waitid(P_PIDFD) and marks its `Child`) and output pipes being
// drained. The watcher object is made on first use and lives until the
// process ends, so a child started just before exit is still reaped by the
// system's own rules.
#include "launch/Launch.h"

#include "bundle/Bundle.h"
#include "processes/Processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace Platform::Launch {

bool Child::HasExited() const {
  Tarnwick::Lock::StdGuard guard(mutex_);
  return exited_;
}

bool Child::WaitForExit(uint32_t timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Tarnwick::Lock::StdGuard guard(mutex_);
  while (!exited_) {
    if (ended_.wait_until(guard.native(), deadline) == std::cv_status::timeout) return exited_;
  }
  return true;
}

int32_t Child::TerminationStatus() const {
  Tarnwick::Lock::StdGuard guard(mutex_);
  return exited_ ? status_ : -1;
}

bool Child::ExitedBySignal() const {
  Tarnwick::Lock::StdGuard guard(mutex_);
  return exited_ && bySignal_;
}

void Child::MarkExited(int32_t status, bool bySignal) {
  {
    Tarnwick::Lock::StdGuard guard(mutex_);
    if (exited_) return;
    exited_ = true;
    status_ = status;
    bySignal_ = bySignal;
  }
  ended_.notify_all();
}

namespace {

class Watcher {
 public:
  static Watcher& Get() {
    // Never destroyed: children may end while the process exits.
    static Watcher* const watcher = new Watcher();
    return *watcher;
  }

  // Takes the pidfd; the child is marked when its process ends.
  void WatchProcess(int pidfd, std::shared_ptr<Child> child) {
    {
      Tarnwick::Lock::StdGuard guard(mutex_);
      children_[pidfd] = std::move(child);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Tag(pidfd, kProcess);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd, &event) != 0) Finish(pidfd);
  }

  // Takes the descriptor; drains it until its writer is gone.
  void Drain(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Tag(fd, kOutput);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) ::close(fd);
  }

 private:
  enum Kind : uint64_t { kProcess = 0, kOutput = 1 };
  static uint64_t Tag(int fd, Kind kind) { return (static_cast<uint64_t>(fd) << 1) | kind; }

  Watcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) { std::thread([this] { Run(); }).detach(); }

  void Run() {
    epoll_event events[64];
    for (;;) {
      const int ready = ::epoll_wait(epoll_, events, 64, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < ready; ++i) {
        const int fd = static_cast<int>(events[i].data.u64 >> 1);
        if ((events[i].data.u64 & 1) == kOutput) {
          DrainSome(fd);
        } else {
          Reap(fd);
        }
      }
    }
  }

  void DrainSome(int fd) {
    char scratch[16384];
    for (;;) {
      const ssize_t got = ::read(fd, scratch, sizeof scratch);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);  // end of the output, or an error
      ::close(fd);
      return;
    }
  }

  void Reap(int pidfd) {
    siginfo_t info{};
    int32_t status = -1;
    bool bySignal = false;
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) {
      if (info.si_pid == 0) return;  // not ended after all
      bySignal = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
      status = info.si_status;
    }
    // Otherwise it was not our child (or was reaped elsewhere): it has
    // ended, how is not known.
    Finish(pidfd, status, bySignal);
  }

  void Finish(int pidfd, int32_t status = -1, bool bySignal = false) {
    std::shared_ptr<Child> child;
    {
      Tarnwick::Lock::StdGuard guard(mutex_);
      auto it = children_.find(pidfd);
      if (it != children_.end()) {
        child = std::move(it->second);
        children_.erase(it);
      }
    }
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, pidfd, nullptr);
    ::close(pidfd);
    if (child) child->MarkExited(status, bySignal);
  }

  const int epoll_;
  Tarnwick::Lock::StdMutex mutex_;
  std::unordered_map<int, std::shared_ptr<Child>> children_ TW_GUARDED_BY(mutex_);  // by pidfd
};

// Called through syscall(): this C library's <sys/pidfd.h> declares it
// without C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Without a pidfd (an old kernel) the child is waited for on a thread.
void WaitOnThread(std::shared_ptr<Child> child) {
  std::thread([child] {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(child->pid(), &status, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) return child->MarkExited(-1, false);
    if (WIFSIGNALED(status)) return child->MarkExited(WTERMSIG(status), true);
    child->MarkExited(WEXITSTATUS(status), false);
  }).detach();
}

bool IsExecutableFile(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Owns the spawn attributes and file actions for the length of a launch.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

int Spawn(const SpawnOptions& options, Spawned& spawned) {
  SpawnSetup setup;
  // The child starts with every signal at its default and none blocked,
  // whatever this process has changed.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int pipe[2] = {-1, -1};
  if (options.captureOutput) {
    if (::pipe2(pipe, O_CLOEXEC) != 0) return errno;
    posix_spawn_file_actions_adddup2(&setup.actions, pipe[1], STDOUT_FILENO);
  }
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory.c_str());

  std::vector<char*> argv;
  argv.reserve(options.arguments.size() + 2);
  argv.push_back(const_cast<char*>(options.executable.c_str()));
  for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int result = ::posix_spawn(&pid, options.executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (pipe[1] >= 0) ::close(pipe[1]);
  if (result != 0) {
    if (pipe[0] >= 0) ::close(pipe[0]);
    return result;
  }
  auto child = std::make_shared<Child>(pid);
  // The child is not reaped before its pidfd exists, so the id still names it.
  const int pidfd = PidfdOpen(pid);
  if (pidfd >= 0) {
    Watcher::Get().WatchProcess(pidfd, child);
  } else {
    WaitOnThread(child);
  }
  spawned.child = std::move(child);
  spawned.output = pipe[0];
  return 0;
}

std::shared_ptr<Child> Watch(int32_t pid) {
  if (pid <= 0) return nullptr;
  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0) return nullptr;
  auto child = std::make_shared<Child>(pid);
  Watcher::Get().WatchProcess(pidfd, child);
  return child;
}

void DiscardOutput(int fd) {
  if (fd >= 0) Watcher::Get().Drain(fd);
}

OSStatus OpenApplication(const std::string& executable, uint32_t flags, const std::vector<std::string>& arguments,
                         std::shared_ptr<Child>& child) {
  if (!IsExecutableFile(executable)) {
    struct stat status;
    return ::stat(executable.c_str(), &status) == 0 ? kLSLaunchFailedErr : kLSApplicationNotFoundErr;
  }
  if (!(flags & kLSLaunchNewInstance)) {
    const std::string bundle = Bundle::BundlePathForExecutable(Canonical(executable));
    std::vector<Processes::Application> running;
    if (!bundle.empty() && Processes::RunningApplications(running)) {
      for (const Processes::Application& application : running) {
        if (application.bundlePath != bundle) continue;
        if (auto instance = Watch(application.pid)) {
          child = std::move(instance);
          return noErr;
        }
      }
    }
  }
  Spawned spawned;
  if (Spawn({executable, arguments, "", false}, spawned) != 0) return kLSLaunchFailedErr;
  child = std::move(spawned.child);
  return noErr;
}

}  // namespace Platform::Launch
