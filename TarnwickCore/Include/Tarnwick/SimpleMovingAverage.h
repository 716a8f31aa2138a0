// Tarnwick::SimpleMovingAverage — the mean of the last N samples.
//
// A ring of `capacity` slots: each sample overwrites the oldest one, and the
// average is the mean of the slots filled so far (all of them once `capacity`
// samples have come). A capacity of 0 keeps no samples and an average of 0.
// Copies are deep. Not synchronised: the owner serialises access (the server
// lists keep theirs under the list's mutex).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Tarnwick {

template <class T>
class SimpleMovingAverage {
 public:
  // The ring itself: its size, the samples ever added and the slots.
  struct CircularList {
    uint32_t capacity = 0;
    int32_t count = 0;
    std::vector<T> slots;
  };

  explicit SimpleMovingAverage(uint32_t capacity = 20) {
    samples_.capacity = capacity;
    samples_.slots.assign(capacity, T());
  }

  // Puts the sample into slot count mod capacity and recomputes the mean.
  void AddSample(T value) {
    if (samples_.capacity == 0) return;
    samples_.slots[static_cast<uint32_t>(samples_.count) % samples_.capacity] = value;
    // Past the largest count the ring index carries on from a full ring.
    samples_.count = samples_.count == INT32_MAX
                         ? static_cast<int32_t>(samples_.capacity + (static_cast<uint32_t>(INT32_MAX) + 1u) % samples_.capacity)
                         : samples_.count + 1;
    const uint32_t used = std::min<uint32_t>(samples_.capacity, static_cast<uint32_t>(samples_.count));
    T sum = T();
    for (uint32_t i = 0; i < used; ++i) sum += samples_.slots[i];
    average_ = sum / static_cast<T>(used);
  }

  T GetAverage() const { return average_; }
  int32_t GetCount() const { return samples_.count; }
  uint32_t GetCapacity() const { return samples_.capacity; }

 private:
  CircularList samples_;
  T average_ = T();
};

}  // namespace Tarnwick
