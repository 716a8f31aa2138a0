// Waiting on a 32-bit word without a lock: the kernel's futex, which a
// signal handler may use (it is a plain system call).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace Platform::Exceptions::detail {

// Sleeps while the word holds `expected`, at most `timeoutMs` (0: no
// limit). Returns early on a wake-up, a signal or a change of the word.
template <class T>
inline void FutexWait(std::atomic<T>& word, T expected, uint32_t timeoutMs = 0) {
  static_assert(sizeof(T) == 4, "a futex is a 32-bit word");
  timespec limit{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1'000'000L};
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, static_cast<uint32_t>(expected),
            timeoutMs ? &limit : nullptr, nullptr, 0);
}

template <class T>
inline void FutexWakeAll(std::atomic<T>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// Milliseconds of the monotonic clock (signal-safe).
inline uint64_t MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

}  // namespace Platform::Exceptions::detail
