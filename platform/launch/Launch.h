// Platform::Launch — starting programs, in place of the target's Launch
// Services and task objects.
//
// Every program is started with posix_spawn (never through a shell: the
// arguments reach the program as they are) and watched through a pidfd. One
// process-wide watcher thread, started with the first launch, waits on the
// pidfds of all children, reaps each one as it ends and records how it
// ended, so no child is ever left a zombie whether or not anyone waits for
// it. Output a caller does not want is drained by the same thread.
//
// A `Child` is shared by the launcher, the watcher and whoever waits; it
// stays valid as long as someone holds it. All functions may be called from
// any thread.
#pragma once

#include "Tarnwick/StdMutex.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform::Launch {

class Child {
 public:
  explicit Child(int32_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int32_t pid() const { return pid_; }
  bool HasExited() const;
  // Waits up to the time-out for the child to end; true once it has.
  bool WaitForExit(uint32_t timeoutMs) const;
  // After the end: the exit code, or the number of the signal that ended
  // it; -1 while it runs or when it could not be told (a process that was
  // not ours to reap).
  int32_t TerminationStatus() const;
  bool ExitedBySignal() const;

  // Called by the watcher: the child has ended.
  void MarkExited(int32_t status, bool bySignal);

 private:
  const int32_t pid_;
  mutable Tarnwick::Lock::StdMutex mutex_;
  mutable std::condition_variable ended_;
  bool exited_ TW_GUARDED_BY(mutex_) = false;
  bool bySignal_ TW_GUARDED_BY(mutex_) = false;
  int32_t status_ TW_GUARDED_BY(mutex_) = -1;
};

struct SpawnOptions {
  std::string executable;              // run as it is named (no PATH search)
  std::vector<std::string> arguments;  // after the program name, which is `executable`
  std::string workingDirectory;        // "" : the caller's
  bool captureOutput = false;          // the child's standard output goes to `Spawned::output`
};

struct Spawned {
  std::shared_ptr<Child> child;
  int output = -1;  // the read end of the child's standard output (close-on-exec), or -1
};

// Starts the program. Returns 0, or the system error that stopped it (the
// program missing or not executable, the working directory missing, no
// resources); nothing is left running on failure.
int Spawn(const SpawnOptions& options, Spawned& spawned);

// Watches a process that is not our child (its end is seen; how it ended
// is not); null when it does not exist.
std::shared_ptr<Child> Watch(int32_t pid);

// Hands a descriptor to the watcher, which reads and discards what arrives
// until the writer closes it, then closes it.
void DiscardOutput(int fd);

// ---- Launch Services ------------------------------------------------------

using OSStatus = int32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus kLSApplicationNotFoundErr = -10814;
inline constexpr OSStatus kLSLaunchFailedErr = -10810;

// Launch flags: the defaults bring a running instance of the application to
// the front instead of starting another; `kLSLaunchNewInstance` always
// starts a new one.
inline constexpr uint32_t kLSLaunchDefaults = 0x00000001;
inline constexpr uint32_t kLSLaunchNewInstance = 0x00080000;

// Opens the application whose executable is given (a bundle's executable,
// or a plain program) with the arguments. Without `kLSLaunchNewInstance`, a
// running application of the same bundle is reused: nothing is started and
// `child` watches that instance. Returns noErr, kLSApplicationNotFoundErr
// when the executable does not exist, or kLSLaunchFailedErr.
OSStatus OpenApplication(const std::string& executable, uint32_t flags, const std::vector<std::string>& arguments,
                         std::shared_ptr<Child>& child);

}  // namespace Platform::Launch
