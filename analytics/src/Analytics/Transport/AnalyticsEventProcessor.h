// vdk::analytics::AnalyticsEventProcessor — the processor that sends events:
// it makes `AnalyticsRequest`s and runs every posted job on one background
// sender, in the order posted, so emitting an event never waits for the
// network on any thread, the window's included.
//
// Every transfer has a connect time-out and a total time-out; a job that
// fails is not retried, and its failure reaches nobody but the sink's
// response callback. At most `pendingLimit` jobs wait; a job posted beyond
// that is dropped (and logged), so a collector that stops answering cannot
// make the queue grow without end.
//
// Lifetime: the sender starts with the processor. The destructor lets the
// sender go on with the jobs already posted for at most the total time-out,
// then abandons the transfer in progress and drops the rest; it returns
// once the sender has ended. The processor must outlive every request and
// job it handed out, which holds when it outlives the `Analytics` instance.
//
// Threads: `Post` and `CreateRequest` may be called from any thread.
#pragma once

#include "Analytics/Http.h"
#include "Analytics/Transport/AnalyticsRequest.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/Thread.h"

#include <atomic>
#include <cstdint>
#include <deque>

namespace vdk::analytics {

class AnalyticsEventProcessor final : public RequestProcessor {
 public:
  struct Limits {
    uint32_t connectTimeoutSeconds;
    uint32_t totalTimeoutSeconds;
    uint32_t pendingLimit;
  };
  // The build's time-outs and a limit of 1000 waiting jobs.
  static Limits DefaultLimits();

  explicit AnalyticsEventProcessor(const Limits& limits = DefaultLimits());
  ~AnalyticsEventProcessor();
  AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
  AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

  // Queues the job for the sender and returns at once.
  void Post(Job job) override;
  std::shared_ptr<http::Request> CreateRequest(const std::string& url, http::RequestType type) override;

  const Limits& GetLimits() const { return limits_; }

 private:
  static uint32_t SenderMain(void* self);
  void Send();
  // The next job, or an empty one once the sender is to end.
  Job NextJob();

  const Limits limits_;
  Tarnwick::Lock::RMutex lock_;
  std::deque<Job> pending_ TW_GUARDED_BY(lock_.mutex);
  bool busy_ TW_GUARDED_BY(lock_.mutex) = false;
  bool stopping_ TW_GUARDED_BY(lock_.mutex) = false;
  // Wakes the sender: a job was posted, or the end has come.
  Tarnwick::Lock::REvent work_;
  // Set by the sender each time it has nothing left to do.
  Tarnwick::Lock::REvent idle_;
  std::atomic<bool> cancel_{false};
  Tarnwick::Thread::ThreadRecord* sender_ = nullptr;
};

}  // namespace vdk::analytics
