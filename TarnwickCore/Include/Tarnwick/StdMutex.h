// Tarnwick::Lock::StdMutex and StdGuard — a std::mutex that clang's
// thread-safety analysis knows as a capability, for state whose waiters
// sleep on a std::condition_variable (which Tarnwick::Lock::Mutex cannot
// serve).
//
// Members guarded by one say so with `TW_GUARDED_BY(mutex)`; a `StdGuard`
// holds it for its scope and hands a condition variable its
// std::unique_lock through `native()` (the wait unlocks and relocks it, so
// the guard holds the mutex again when the wait returns). Not recursive.
#pragma once

#include "Tarnwick/ThreadSafety.h"

#include <mutex>

namespace Tarnwick::Lock {

class TW_CAPABILITY("mutex") StdMutex {
 public:
  void lock() TW_ACQUIRE() { m_mutex.lock(); }
  void unlock() TW_RELEASE() { m_mutex.unlock(); }
  std::mutex& native() { return m_mutex; }

 private:
  std::mutex m_mutex;
};

class TW_SCOPED_CAPABILITY StdGuard {
 public:
  explicit StdGuard(StdMutex& mutex) TW_ACQUIRE(mutex) : m_lock(mutex.native()) {}
  ~StdGuard() TW_RELEASE() {}
  StdGuard(const StdGuard&) = delete;
  StdGuard& operator=(const StdGuard&) = delete;

  // For std::condition_variable's waits.
  std::unique_lock<std::mutex>& native() { return m_lock; }

 private:
  std::unique_lock<std::mutex> m_lock;
};

}  // namespace Tarnwick::Lock
