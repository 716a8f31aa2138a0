// The watchdog: a thread that, every 250 ms, reports each watched record
// whose last ping is at least its threshold old to the triggered callback.
// A report does not refresh the ping, so a silent thread is reported on every
// pass until it pings again. The watchdog starts on the first non-zero
// threshold and runs until the process ends.
#include "System/Thread/SystemThread.h"

#include "System/Time/TimerClock.h"

namespace System_Thread {
namespace {

constexpr uint32_t kPassIntervalMs = 250;

std::atomic<void (*)(ThreadRecord*)> s_DeadlockCallback{nullptr};
std::atomic<bool> s_WatchdogActive{false};

void CheckThreadDeadlock(ThreadRecord* record, void* context) {
  const int64_t threshold = record->watchdogThreshold.load(std::memory_order_relaxed);
  if (threshold == 0) return;
  const int64_t now = *static_cast<const int64_t*>(context);
  if (now - record->lastPing.load(std::memory_order_relaxed) < threshold) return;
  if (auto callback = s_DeadlockCallback.load(std::memory_order_acquire)) callback(record);
}

uint32_t WatchdogThread(void*) {
  // The clock in force when the watchdog starts is the one it runs on.
  System_Time::TimerClock& clock = System_Time::GetTimerClock();
  while (s_WatchdogActive.load(std::memory_order_acquire)) {
    int64_t now = clock.Now();
    Tarnwick::Thread::EnumerateThreads(&CheckThreadDeadlock, &now);
    clock.Sleep(kPassIntervalMs);
  }
  return 0;
}

void StartWatchdog() {
  if (s_WatchdogActive.exchange(true, std::memory_order_acq_rel)) return;
  if (!Tarnwick::Thread::Create(&WatchdogThread, nullptr, "")) s_WatchdogActive.store(false, std::memory_order_release);
}

}  // namespace
}  // namespace System_Thread

namespace Tarnwick::Thread {

void SetWatchdogThreshold(ThreadRecord* record, int64_t nanoseconds) {
  if (!record) return;
  record->watchdogThreshold.store(nanoseconds, std::memory_order_relaxed);
  if (nanoseconds == 0) return;
  PingThread(record);
  System_Thread::StartWatchdog();
}

void SetWatchdogTriggeredCallback(void (*callback)(ThreadRecord*)) {
  System_Thread::s_DeadlockCallback.store(callback, std::memory_order_release);
}

}  // namespace Tarnwick::Thread
