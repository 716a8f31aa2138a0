// The polls' timers: when each is due, and how long the worker may sleep.
#include "Agent/Policies.h"

#include "Agent/Messages.h"

#include "Tarnwick/Time.h"

#include <algorithm>
#include <limits>

namespace Agent {
namespace {

using Tarnwick::Lock::ScopedMutex;

// The floor for every interval: a resolution of 0 or 50 becomes 100 ms, so a policy cannot keep
// the worker spinning.
constexpr uint32_t kMinimumMs = 100;
// As a wait this means no timeout, and Sleep then waits for the event alone.
constexpr uint32_t kForEver = std::numeric_limits<uint32_t>::max();

class MonotonicClock : public Clock {
 public:
  uint64_t Microseconds() const override { return Tarnwick::Time::Microseconds(); }
};

// Widened before the multiplication: in 32 bits, anything above 4294967 ms would wrap.
uint64_t ToMicroseconds(uint32_t ms) { return uint64_t{std::max(ms, kMinimumMs)} * 1000; }

// Milliseconds, rounded up so a wait never ends just before the due time.
uint32_t ToWaitMs(uint64_t microseconds) {
  // 1 microsecond gives 1 ms and 1001 give 2. The cap is applied before the cast, so a huge wait
  // becomes kForEver instead of wrapping to a short one.
  return static_cast<uint32_t>(std::min<uint64_t>((microseconds + 999) / 1000, kForEver));
}

}  // namespace

const Clock& SystemClock() {
  static const MonotonicClock clock;
  return clock;
}

// ---- Policy -------------------------------------------------------------

Policy::Policy(const Scoped<BaseMessage>& message, const Clock& clock) : Policy(message, kMinimumMs, clock) {}

Policy::Policy(const Scoped<BaseMessage>& message, uint32_t intervalMs, const Clock& clock)
    : clock_(clock), message_(message) {
  Tarnwick::Lock::MutexCreate(lock_);
  ScopedMutex guard(lock_);
  // Counting starts at creation, so without an interrupt the first run comes one interval later.
  lastRun_ = clock_.Microseconds();
  interval_ = ToMicroseconds(intervalMs);
}

Policy::~Policy() { Tarnwick::Lock::MutexDestroy(lock_); }

// True also claims the run: the policy then answers false until ResetTimer ends it, so one run
// cannot be started twice. With an interval of 500 ms and the last run 300 ms ago, it answers
// false and a wait of 200.
bool Policy::NeedsUpdate(uint64_t now, uint32_t& waitMs) {
  ScopedMutex guard(lock_);
  waitMs = ToWaitMs(interval_);
  if (running_) return false;
  // The caller read the clock before this lock was taken, so lastRun_ may be later than now. The
  // unsigned difference would then wrap to a huge elapsed time.
  const uint64_t elapsed = now > lastRun_ ? now - lastRun_ : 0;
  if (!forced_ && elapsed <= interval_) {
    waitMs = ToWaitMs(interval_ - elapsed);
    return false;
  }
  running_ = true;
  return true;
}

bool Policy::ResetTimer() {
  bool dueAgain;
  {
    ScopedMutex guard(lock_);
    lastRun_ = clock_.Microseconds();
    running_ = false;
    dueAgain = std::exchange(interruptedWhileRunning_, false);
    // The new lastRun_ has overwritten the backdating done by an interrupt during the run, so this
    // mark alone makes the policy due again.
    forced_ = dueAgain;
  }
  // Called after the lock is released, so the message's own code does not run under it.
  message_->Reset();
  return dueAgain;
}

void Policy::Interrupt() {
  ScopedMutex guard(lock_);
  InterruptLocked();
}

// The caller holds lock_. The last run is moved back a full interval: with now at 2000000, an
// interval of 500000 and a last run at 1900000, it becomes 1500000. A clock still younger than the
// interval gives 0 instead of an underflow. NeedsUpdate wants more than one interval elapsed,
// hence the forced mark as well.
void Policy::InterruptLocked() {
  const uint64_t now = clock_.Microseconds();
  lastRun_ = now >= interval_ ? std::min(lastRun_, now - interval_) : 0;
  forced_ = true;
  // The run in progress would clear the mark when it ends: kept apart, it
  // makes the policy due again right after.
  if (running_) interruptedWhileRunning_ = true;
}

bool Policy::IsAccurateToMs(uint32_t ms) {
  ScopedMutex guard(lock_);
  return IsAccurateLocked(ms);
}

// Tells whether the last run is at most ms old, and makes the policy due if it is not. A run in
// progress counts as accurate. The caller holds lock_.
bool Policy::IsAccurateLocked(uint32_t ms) {
  if (running_) return true;
  const uint64_t now = clock_.Microseconds();
  if (now <= lastRun_ || now - lastRun_ <= uint64_t{ms} * 1000) return true;
  InterruptLocked();
  return false;
}

void Policy::ChangeResolution(uint32_t ms) {
  ScopedMutex guard(lock_);
  const uint64_t interval = ToMicroseconds(ms);
  // A shorter interval is checked against the last run: going from an hour to 200 ms with a run 5
  // seconds ago makes the policy due at once. A longer one just moves the due time.
  if (interval < interval_) IsAccurateLocked(std::max(ms, kMinimumMs));
  interval_ = interval;
}

uint64_t Policy::DueTime() const {
  ScopedMutex guard(lock_);
  return lastRun_ + interval_;
}

uint64_t Policy::IntervalMicroseconds() const {
  ScopedMutex guard(lock_);
  return interval_;
}

// ---- PolicyHandler --------------------------------------------------------

PolicyHandler::PolicyHandler(const Clock& clock) : clock_(clock) { Tarnwick::Lock::MutexCreate(lock_); }

PolicyHandler::~PolicyHandler() { Tarnwick::Lock::MutexDestroy(lock_); }

void PolicyHandler::Register(const ResourceHash& key, const Scoped<Policy>& policy) {
  {
    ScopedMutex guard(lock_);
    policies_[key] = policy;
  }
  // The worker may be asleep on a wait computed without this policy.
  Wake();
}

void PolicyHandler::Unregister(const ResourceHash& key) {
  ScopedMutex guard(lock_);
  policies_.erase(key);
}

void PolicyHandler::UnregisterAll() {
  std::map<ResourceHash, Scoped<Policy>> released;
  {
    ScopedMutex guard(lock_);
    released.swap(policies_);
  }
  // Released outside the lock: a game let go here may release the handler's
  // other holders.
}

Scoped<Policy> PolicyHandler::Find(const ResourceHash& key) {
  ScopedMutex guard(lock_);
  const auto found = policies_.find(key);
  return found == policies_.end() ? Scoped<Policy>() : found->second;
}

void PolicyHandler::ChangeResolution(const ResourceHash& key, uint32_t ms) {
  bool wake;
  {
    ScopedMutex guard(lock_);
    const auto found = policies_.find(key);
    if (found != policies_.end() && found->second) found->second->ChangeResolution(ms);
    // nextWait_ is what the last SynthesizePolicies found. A resolution not below it needs no
    // wake, since the worker will look again by then.
    wake = ms < nextWait_;
  }
  if (wake) Wake();
}

void PolicyHandler::Interrupt(const ResourceHash& key) {
  {
    ScopedMutex guard(lock_);
    const auto found = policies_.find(key);
    if (found == policies_.end() || !found->second) return;
    // The policy's lock is taken inside the handler's. Policy does not call the handler while
    // holding its own, and that order must be kept to avoid a deadlock.
    found->second->Interrupt();
  }
  Wake();
}

// Every policy put in due is already marked as running, so the caller must hand each one to
// ResetTimer, or it will not come due again. The shortest wait is recomputed from nothing, and
// with no policies it stays kForEver.
void PolicyHandler::SynthesizePolicies(std::vector<Scoped<Policy>>& due) {
  ScopedMutex guard(lock_);
  nextWait_ = kForEver;
  const uint64_t now = clock_.Microseconds();
  for (const auto& [key, policy] : policies_) {
    if (!policy) continue;
    uint32_t waitMs = kForEver;
    if (policy->NeedsUpdate(now, waitMs)) due.push_back(policy);
    nextWait_ = std::min(nextWait_, waitMs);
  }
}

void PolicyHandler::ResetTimer(const Scoped<Policy>& policy) {
  if (policy->ResetTimer()) Wake();
}

uint32_t PolicyHandler::NextWait() const {
  ScopedMutex guard(lock_);
  return nextWait_;
}

void PolicyHandler::Wake() { Tarnwick::Lock::EventSet(wake_.event); }

void PolicyHandler::Sleep(uint32_t ms) {
  if (ms == kForEver) {
    Tarnwick::Lock::EventWaitForever(wake_.event);
  } else {
    Tarnwick::Lock::EventWaitBlocking(ms, wake_.event);
  }
}

}  // namespace Agent
