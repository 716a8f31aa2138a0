// The internal half of Tarnwick::Lock: the non-blocking attempt on a mutex
// and the polling loop shared by every timed operation.
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/Time.h"
#include "System/Time/TimerClock.h"

#include <cstdint>

namespace System_Lock {

// One attempt to enter without waiting; true when the mutex is now held.
bool MutexTryEnter(Tarnwick::Lock::Mutex& mutex);

// Repeats a non-blocking attempt once per millisecond until it succeeds or
// the time-out has passed on the 32-bit millisecond clock (unsigned
// difference, so the clock's wrap does no harm). A time-out of 0 is exactly
// one attempt; any other time-out makes at least one.
template <class Attempt>
bool TimedAttempt(uint32_t timeoutMs, Attempt attempt) {
  if (timeoutMs == 0) return attempt();
  const uint32_t start = Tarnwick::Time::Milliseconds();
  for (;;) {
    if (attempt()) return true;
    if (static_cast<uint32_t>(Tarnwick::Time::Milliseconds() - start) >= timeoutMs) return false;
    System_Time::SleepMicroseconds(1000);
  }
}

}  // namespace System_Lock
