// Waiting in tests that run work on other threads or processes: polling for
// a condition with a limit, whether another thread has come to wait, and a
// gate that holds work until the test opens it.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace TestSupport {

// Polls a condition every millisecond for up to ten seconds.
template <class Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 10'000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Polls a condition that may take a while itself (one that runs a tool, say)
// until it holds or `seconds` have passed on the clock; whether it held.
template <class Condition>
bool Eventually(int seconds, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The calling thread's kernel thread id, for `WaitingInTheKernel`.
inline pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether a thread of this process is waiting in the kernel: blocked on a
// lock or a condition (a futex), or sleeping. So a test can wait until
// another thread has reached the point where it must wait, rather than
// sleep and hope it has.
inline bool WaitingInTheKernel(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_futex || number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

// Work calls `Wait` and blocks until the test calls `Open`; the test can
// first wait until enough work is blocked.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Whether `count` callers were blocked at once within ten seconds.
  bool WaitForWaiters(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace TestSupport
