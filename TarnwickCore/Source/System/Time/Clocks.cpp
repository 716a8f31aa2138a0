// The clocks of the library: one monotonic tick counter, read once at first
// use together with the wall clock.
//
// On this host the tick counter is CLOCK_MONOTONIC in nanoseconds, so one
// tick is one nanosecond and the conversions are exact integer divisions.
// The wall clock is read only once: `GetTimestamp` then advances with the
// monotonic clock and ignores later changes of the system time.
#include "Tarnwick/Time.h"

#include "System/Time/TimerClock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace System_Time {
namespace {

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

uint64_t ReadTicks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNanosecondsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

struct TimeState {
  uint64_t absBegin;  // tick count at initialisation
  int64_t gmBegin;    // library time at initialisation
};

// The tick counter is read first, then the wall clock, so that the pair
// describes one moment as closely as two reads can.
TimeState TimeInit() {
  TimeState state;
  state.absBegin = ReadTicks();
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  state.gmBegin = static_cast<int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec -
                  Tarnwick::Time::kUnixEpochOffsetNanoseconds;
  return state;
}

// Built exactly once, also when threads race to the first reading.
const TimeState& State() {
  static const TimeState state = TimeInit();
  return state;
}

class RealTimerClock final : public TimerClock {
 public:
  int64_t Now() override { return Tarnwick::Time::GetTimestamp(); }
  void Sleep(uint32_t milliseconds) override { SleepMicroseconds(uint64_t{milliseconds} * 1000); }
};

std::atomic<TimerClock*> s_timerClock{nullptr};

}  // namespace

TimerClock& GetTimerClock() {
  if (TimerClock* clock = s_timerClock.load(std::memory_order_acquire)) return *clock;
  // Never destroyed: detached timer threads may still read it during exit.
  static TimerClock& real = *new RealTimerClock;
  return real;
}

void SetTimerClock(TimerClock* clock) { s_timerClock.store(clock, std::memory_order_release); }

void SleepMicroseconds(uint64_t microseconds) {
  timespec left{static_cast<time_t>(microseconds / 1'000'000), static_cast<long>(microseconds % 1'000'000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace System_Time

namespace Tarnwick::Time {

int64_t GetTimestamp() {
  const System_Time::TimeState& state = System_Time::State();
  return state.gmBegin + static_cast<int64_t>(System_Time::ReadTicks() - state.absBegin);
}

uint64_t Nanoseconds() { return System_Time::ReadTicks(); }
uint64_t Microseconds() { return System_Time::ReadTicks() / 1'000; }
uint32_t Milliseconds() { return static_cast<uint32_t>(System_Time::ReadTicks() / 1'000'000); }
uint32_t Seconds() { return static_cast<uint32_t>(System_Time::ReadTicks() / 1'000'000'000); }

uint64_t GetCycle() { return System_Time::ReadTicks(); }
uint64_t GetCycleRate() { return System_Time::kNanosecondsPerSecond; }
uint64_t CyclesToNanoseconds(uint64_t cycles) { return cycles; }

uint32_t GetTimeElapsed(uint32_t start, uint32_t end) {
  return start <= end ? end - start : end + (UINT32_MAX - start);
}

}  // namespace Tarnwick::Time
