// A make-local completion for the streaming suites: it records how it
// completed, and a test waits for it with a bound.
#pragma once

#include "Tarnwick/Streaming.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace StreamingTest {

class Completion : public Tarnwick::Streaming::CompletionCallback {
 public:
  void Callback() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    result_ = success.load();
    changed_.notify_all();
  }
  // The outcome once completed; false when it did not complete in time.
  bool Wait(bool& result) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return calls_ > 0; })) return false;
    result = result_;
    return true;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool result_ = false;
};

}  // namespace StreamingTest
