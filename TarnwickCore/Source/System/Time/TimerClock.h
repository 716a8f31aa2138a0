// System_Time::TimerClock — the clock that long-running timers read and sleep
// on (the thread watchdog's passes, the housekeeper's items).
//
// In the running system it is the real clock: library time from
// `Tarnwick::Time::GetTimestamp` and sleeps of the calling thread. Tests put a
// clock of their own in its place, so timers of seconds to hours run under
// their control. Short polling waits (the 1 ms steps of timed lock entries)
// deliberately stay on the real clock.
#pragma once

#include <cstdint>

namespace System_Time {

class TimerClock {
 public:
  virtual ~TimerClock() = default;
  // Library time now.
  virtual int64_t Now() = 0;
  // Blocks the calling thread for about that many milliseconds.
  virtual void Sleep(uint32_t milliseconds) = 0;
};

// The clock in force: the real one unless a test has installed another.
TimerClock& GetTimerClock();

// Installs a clock (null: the real clock again). A timer thread keeps the
// clock that was in force when it started, so the clock must outlive it.
void SetTimerClock(TimerClock* clock);

// Blocks the calling thread for at least that many microseconds, resuming
// after interrupting signals.
void SleepMicroseconds(uint64_t microseconds);

}  // namespace System_Time
