// Agent::Policy and Agent::PolicyHandler — the timers of the agent client's
// polls.
//
// A policy holds one message, its interval and the time its last run ended;
// it is due once when made, then each interval after its last run, and at
// once after an interrupt. A policy being run is never handed out again; an
// interrupt that arrives during its run is kept for its next turn. Intervals
// are given in milliseconds, 100 at least; times are microseconds of the
// handler's clock (the monotonic clock, or a test's).
//
// The handler keeps every policy under its key, hands the due ones to the
// manager's worker with the time it may sleep, and wakes the worker through
// its event whenever a registration, an interrupt or a shorter interval may
// make something due sooner.
//
// Threads: every operation may be called from any thread. The handler's
// lock guards the map; each policy's own lock guards its times, taken after
// the handler's when both are held.
#pragma once

#include "Agent/ResourceHash.h"
#include "Agent/Scoped.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/ThreadSafety.h"

#include <cstdint>
#include <map>
#include <vector>

namespace Agent {

class BaseMessage;

// Where the polls read the time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t Microseconds() const = 0;
};

// The host's monotonic clock.
const Clock& SystemClock();

class Policy : public Tarnwick::Lock::RefCounted {
 public:
  // Every 100 ms; due at once.
  explicit Policy(const Scoped<BaseMessage>& message, const Clock& clock = SystemClock());
  // Every `intervalMs` (100 at least); due at once.
  Policy(const Scoped<BaseMessage>& message, uint32_t intervalMs, const Clock& clock = SystemClock());
  ~Policy() override;

  // Whether the policy is due at `now`; when it is, it counts as running
  // from here on. `waitMs` is how long it may wait (the whole interval for
  // a policy now due).
  bool NeedsUpdate(uint64_t now, uint32_t& waitMs);
  // The run has ended: the last run is now, the message starts afresh. True
  // when an interrupt came during the run, which keeps the policy due.
  bool ResetTimer();
  // Due now, whatever the interval.
  void Interrupt();
  // True when running or when the last run ended at most `ms` ago;
  // otherwise interrupts the policy and answers false.
  bool IsAccurateToMs(uint32_t ms);
  // A new interval (100 ms at least); a shorter one makes a policy due at
  // once that has not run for that long.
  void ChangeResolution(uint32_t ms);

  // The time the policy is due (last run + interval).
  uint64_t DueTime() const;
  uint64_t IntervalMicroseconds() const;
  const Scoped<BaseMessage>& Message() const { return message_; }

  bool operator<(const Policy& other) const { return DueTime() < other.DueTime(); }
  static bool LessThan(const Scoped<Policy>& a, const Scoped<Policy>& b) { return *a < *b; }

 private:
  void InterruptLocked() TW_REQUIRES(lock_);
  bool IsAccurateLocked(uint32_t ms) TW_REQUIRES(lock_);

  const Clock& clock_;
  mutable Tarnwick::Lock::Mutex lock_;
  bool running_ TW_GUARDED_BY(lock_) = false;
  bool forced_ TW_GUARDED_BY(lock_) = true;
  bool interruptedWhileRunning_ TW_GUARDED_BY(lock_) = false;
  uint64_t lastRun_ TW_GUARDED_BY(lock_);
  uint64_t interval_ TW_GUARDED_BY(lock_);
  const Scoped<BaseMessage> message_;
};

class PolicyHandler : public Tarnwick::Lock::RefCounted {
 public:
  explicit PolicyHandler(const Clock& clock = SystemClock());
  ~PolicyHandler() override;

  const Clock& GetClock() const { return clock_; }

  // Stores the policy under the key (releasing any there) and wakes the
  // worker.
  void Register(const ResourceHash& key, const Scoped<Policy>& policy);
  void Unregister(const ResourceHash& key);
  // Lets go of every policy: the polls hold their games, which hold the
  // handler, so the owner breaks that circle when it is done.
  void UnregisterAll();
  // The policy under the key; empty when there is none.
  Scoped<Policy> Find(const ResourceHash& key);
  void ChangeResolution(const ResourceHash& key, uint32_t ms);
  void Interrupt(const ResourceHash& key);
  // Appends the due policies and notes the time until the next one.
  void SynthesizePolicies(std::vector<Scoped<Policy>>& due);
  // Ends a policy's run (`Policy::ResetTimer`), waking the worker when an
  // interrupt came meanwhile.
  void ResetTimer(const Scoped<Policy>& policy);

  // How long the worker may sleep: the shortest wait of the last
  // `SynthesizePolicies`, 100 ms before the first, 0xFFFFFFFF with no
  // policy.
  uint32_t NextWait() const;
  // Wakes the worker.
  void Wake();
  // The worker's sleep: until woken or `ms` have passed (for ever for
  // 0xFFFFFFFF); it sleeps in the kernel, never polling.
  void Sleep(uint32_t ms);

 private:
  const Clock& clock_;
  mutable Tarnwick::Lock::Mutex lock_;
  uint32_t nextWait_ TW_GUARDED_BY(lock_) = 100;
  std::map<ResourceHash, Scoped<Policy>> policies_ TW_GUARDED_BY(lock_);
  Tarnwick::Lock::REvent wake_;
};

}  // namespace Agent
