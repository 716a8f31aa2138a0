// The housekeeper: a thread that runs periodic items.
//
// On each pass every item whose due time has come runs; its result becomes
// its next due time, or 0 keeps the old one, so the item runs again on the
// next pass. Between passes the thread sleeps until the latest due time of
// the pass, but never longer than 100 ms, and a full 100 ms when nothing is
// due later: passes come at least every 100 ms and never back to back, so
// the housekeeper cannot spin on items that are always due.
//
// Items are only ever appended. A pass reads and updates one item at a time
// under the list's mutex and runs the procedure outside it, so procedures
// may add items.
#include "System/Thread/SystemThread.h"

#include "System/Time/TimerClock.h"

#include <algorithm>
#include <vector>

namespace System_Thread {
namespace {

using Tarnwick::Lock::ScopedMutex;

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kLongestSleepMs = 100;

struct Periodic {
  int64_t due;  // library time at which it next runs
  void* argument;
  int64_t (*proc)(void* argument);
};

struct Housekeeper {
  Tarnwick::Lock::RMutex mutex;
  std::vector<Periodic> tasks;
};

// Built on the first item and kept to the end of the process, which the
// housekeeper thread outlives.
constinit Tarnwick::Lock::ConstructOnce<Housekeeper> s_HousekeeperTasks;
Tarnwick::Lock::DoOnceData s_housekeeperStarted;
std::atomic<bool> s_HousekeeperActive{false};

// How long to sleep after a pass whose latest due time is `next`.
uint32_t SleepAfterPass(int64_t next, int64_t now) {
  if (next <= now) return kLongestSleepMs;
  const int64_t ms = (next - now + kNsPerMs - 1) / kNsPerMs;  // not waking before it is due
  return static_cast<uint32_t>(std::min(ms, kLongestSleepMs));
}

uint32_t HousekeeperThread(void*) {
  System_Time::TimerClock& clock = System_Time::GetTimerClock();
  Housekeeper& housekeeper = *s_HousekeeperTasks.Get();
  while (s_HousekeeperActive.load(std::memory_order_acquire)) {
    int64_t next = clock.Now();
    for (size_t i = 0;; ++i) {
      Periodic item;
      {
        ScopedMutex guard(housekeeper.mutex.mutex);
        if (i >= housekeeper.tasks.size()) break;
        item = housekeeper.tasks[i];
      }
      if (item.due <= clock.Now()) {
        if (const int64_t due = item.proc(item.argument)) {
          item.due = due;
          ScopedMutex guard(housekeeper.mutex.mutex);
          housekeeper.tasks[i].due = due;
        }
      }
      next = std::max(next, item.due);
    }
    clock.Sleep(SleepAfterPass(next, clock.Now()));
  }
  return 0;
}

void InitHousekeeper(void*) {
  s_HousekeeperActive.store(true, std::memory_order_release);
  if (!Tarnwick::Thread::Create(&HousekeeperThread, nullptr, "")) {
    s_HousekeeperActive.store(false, std::memory_order_release);
  }
}

void AddHousekeeperItem(int64_t (*proc)(void*), void* argument, int64_t due) {
  Housekeeper& housekeeper = *s_HousekeeperTasks.Get();
  ScopedMutex guard(housekeeper.mutex.mutex);
  housekeeper.tasks.push_back(Periodic{due, argument, proc});
}

}  // namespace
}  // namespace System_Thread

namespace Tarnwick::Thread {

void AddHousekeeperItem(int64_t (*proc)(void*), void* argument) {
  if (!proc) return;
  // Listed before the housekeeper starts, so that its first pass runs it.
  System_Thread::AddHousekeeperItem(proc, argument, System_Time::GetTimerClock().Now());
  Lock::DoOnce(System_Thread::s_housekeeperStarted, &System_Thread::InitHousekeeper, nullptr);
}

}  // namespace Tarnwick::Thread
