// A clock the test moves by hand, for the agent client's polls.
#pragma once

#include "Agent/Policies.h"

#include <atomic>
#include <cstdint>

namespace TestSupport {

class FakeClock : public Agent::Clock {
 public:
  uint64_t Microseconds() const override { return now_.load(); }
  void AdvanceMs(uint64_t ms) { now_ += ms * 1000; }

 private:
  std::atomic<uint64_t> now_{1'000'000'000};
};

}  // namespace TestSupport
