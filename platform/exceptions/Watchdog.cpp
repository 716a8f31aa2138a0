// The watchdog: one thread that sleeps on a word until it is armed, then
// until the deadline passes or it is disarmed.
#include "exceptions/Futex.h"
#include "exceptions/Threads.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace Platform::Exceptions {

namespace {

using detail::FutexWait;
using detail::FutexWakeAll;
using detail::MonotonicMs;

std::atomic<uint32_t> g_generation{0};  // futex word: changes with every arming and disarming
std::atomic<uint64_t> g_deadline{0};    // monotonic milliseconds; 0: disarmed
std::atomic<int> g_exitCode{1};
std::atomic<ThreadPort> g_thread{0};
std::once_flag g_startOnce;

void* Watch(void*) {
  SetThreadName("Crash Watchdog");
  g_thread.store(CurrentThread(), std::memory_order_release);
  for (;;) {
    const uint32_t generation = g_generation.load(std::memory_order_acquire);
    const uint64_t deadline = g_deadline.load(std::memory_order_acquire);
    if (!deadline) {
      FutexWait(g_generation, generation);
      continue;
    }
    const uint64_t now = MonotonicMs();
    if (now >= deadline) ::_exit(g_exitCode.load(std::memory_order_acquire));
    FutexWait(g_generation, generation, static_cast<uint32_t>(deadline - now));
  }
  return nullptr;
}

}  // namespace

bool StartWatchdog() {
  std::call_once(g_startOnce, [] {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, Watch, nullptr) == 0) {
      // Running (and so never to be suspended) before anyone arms it.
      for (int waited = 0; waited < 2000 && !g_thread.load(std::memory_order_acquire); ++waited) ::usleep(1000);
    }
    pthread_attr_destroy(&attributes);
  });
  return g_thread.load(std::memory_order_acquire) != 0;
}

void ArmWatchdog(uint32_t milliseconds, int exitCode) {
  g_exitCode.store(exitCode, std::memory_order_release);
  g_deadline.store(MonotonicMs() + milliseconds, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  FutexWakeAll(g_generation);
}

void DisarmWatchdog() {
  g_deadline.store(0, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  FutexWakeAll(g_generation);
}

ThreadPort WatchdogThread() { return g_thread.load(std::memory_order_acquire); }

}  // namespace Platform::Exceptions
