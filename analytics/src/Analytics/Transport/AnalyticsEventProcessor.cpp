// The background sender: one named thread taking jobs from a guarded queue
// in order. The sender waits on an event that holds at most one signal, so
// it looks at the queue again after every wake and misses no job.
#include "Analytics/Transport/AnalyticsEventProcessor.h"

#include "Analytics/AnalyticsLog.h"

#include "Tarnwick/Time.h"

#include "VantLog/Log.h"

namespace vdk::analytics {
namespace {

// Runs posted jobs one at a time on a sender thread, or in the caller when no thread could be
// started. `Post` and the sender share the queue under one mutex, with one event signalling work
// and another signalling idleness. Destruction lets waiting jobs finish until the total timeout
// has passed, then cancels the rest and joins the thread.
constexpr uint32_t kDefaultPendingLimit = 1000;
constexpr uint32_t kIdlePollMs = 10;

}  // namespace

AnalyticsEventProcessor::Limits AnalyticsEventProcessor::DefaultLimits() {
  return {VDK_ANALYTICS_CONNECT_TIMEOUT_SECONDS, VDK_ANALYTICS_TOTAL_TIMEOUT_SECONDS, kDefaultPendingLimit};
}

AnalyticsEventProcessor::AnalyticsEventProcessor(const Limits& limits) : limits_(limits) {
  if (!Tarnwick::Thread::Create(&AnalyticsEventProcessor::SenderMain, this, sender_, "Analytics Sender Thread", 0, 0)) {
    sender_ = nullptr;
  }
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
  {
    Tarnwick::Lock::ScopedMutex held(lock_.mutex);
    stopping_ = true;
  }
  Tarnwick::Lock::EventSet(work_.event);
  const uint32_t start = Tarnwick::Time::Milliseconds();
  // Seconds to milliseconds: a total timeout of 30 allows 30000 ms for draining.
  const uint32_t allowedMs = limits_.totalTimeoutSeconds * 1000;
  for (;;) {
    size_t dropped = 0;
    {
      Tarnwick::Lock::ScopedMutex held(lock_.mutex);
      // Both tests are needed: an empty queue may still have its last job running.
      if (pending_.empty() && !busy_) break;
      if (Tarnwick::Time::Milliseconds() - start >= allowedMs) {
        dropped = pending_.size();
        pending_.clear();
        cancel_.store(true);
      }
    }
    if (dropped) {
      VANT_LOG(GetVantLogSource(), 4) << "Analytics requests dropped at shutdown. count="
                                      << static_cast<uint32_t>(dropped);
    }
    // The cancel flag means time ran out; otherwise wait briefly and look again.
    if (cancel_.load()) break;
    Tarnwick::Lock::EventWait(kIdlePollMs, idle_.event);
  }
  // Also set after a clean drain; the second signal wakes a sender that is waiting for work.
  cancel_.store(true);
  Tarnwick::Lock::EventSet(work_.event);
  if (sender_) {
    // The thread uses this object's members, so it must end before they are destroyed.
    Tarnwick::Thread::WaitForever(sender_);
    Tarnwick::Thread::Close(sender_);
  }
}

void AnalyticsEventProcessor::Post(Job job) {
  if (!job) return;
  if (!sender_) {
    // No sender could be started: the job runs here rather than never.
    job();
    return;
  }
  bool queued = false;
  size_t waiting = 0;
  {
    Tarnwick::Lock::ScopedMutex held(lock_.mutex);
    waiting = pending_.size();
    // Counts waiting jobs, not the running one: with a limit of 1000, a job finding 999 waiting is
    // queued and one finding 1000 is dropped.
    if (waiting < limits_.pendingLimit && !cancel_.load()) {
      pending_.push_back(std::move(job));
      queued = true;
    }
  }
  if (!queued) {
    VANT_LOG(GetVantLogSource(), 4) << "Analytics request dropped, too many waiting. pending="
                                    << static_cast<uint32_t>(waiting);
    return;
  }
  Tarnwick::Lock::EventSet(work_.event);
}

std::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url, http::RequestType type) {
  // The limits carry the address of `cancel_`, so that pointer is valid only while this processor
  // exists.
  return std::make_shared<http::AnalyticsRequest>(
      url, type, http::TransferLimits{limits_.connectTimeoutSeconds, limits_.totalTimeoutSeconds, &cancel_});
}

uint32_t AnalyticsEventProcessor::SenderMain(void* self) {
  static_cast<AnalyticsEventProcessor*>(self)->Send();
  return 0;
}

AnalyticsEventProcessor::Job AnalyticsEventProcessor::NextJob() {
  for (;;) {
    {
      Tarnwick::Lock::ScopedMutex held(lock_.mutex);
      // Cleared and set again under one lock, so the destructor cannot mistake the gap between two
      // jobs for idleness.
      busy_ = false;
      if (!pending_.empty() && !cancel_.load()) {
        Job job = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
        return job;
      }
      // Stopping alone does not end the thread; the queue must be empty or cancelled. The empty
      // job returned ends the loop in `Send`.
      if (stopping_ && (pending_.empty() || cancel_.load())) return Job();
    }
    Tarnwick::Lock::EventSet(idle_.event);
    Tarnwick::Lock::EventWaitForever(work_.event);
  }
}

void AnalyticsEventProcessor::Send() {
  while (Job job = NextJob()) {
    try {
      job();
    } catch (...) {
      // A job that fails loses its event; the next one goes on.
    }
  }
  // Wakes a destructor still waiting for idleness.
  Tarnwick::Lock::EventSet(idle_.event);
}

}  // namespace vdk::analytics
