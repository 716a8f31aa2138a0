// A log sink for the analytics suites that keeps every entry written while
// it lives.
#pragma once

#include "VantLog/Log.h"

#include <mutex>
#include <string>
#include <vector>

namespace AnalyticsTest {

// Every entry written while it is registered (for its lifetime).
class RecordingLogSink : public vant::log::Sink {
 public:
  RecordingLogSink() { vant::log::RegisterSink(this); }
  ~RecordingLogSink() override { vant::log::UnregisterSink(this); }

  void OnAttach() override { ++attached; }
  void OnDetach() override { ++detached; }
  void Write(const vant::log::Entry& entry) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }

  std::vector<vant::log::Entry> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // The messages of one source, in order.
  std::vector<std::string> Messages(const std::string& source) const {
    std::vector<std::string> messages;
    for (const vant::log::Entry& entry : Entries()) {
      if (entry.source == source) messages.push_back(entry.message);
    }
    return messages;
  }

  int attached = 0;
  int detached = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<vant::log::Entry> entries_;
};

}  // namespace AnalyticsTest
