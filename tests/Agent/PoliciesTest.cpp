// The polls' timers on a clock the test moves.
#include "Agent/Messages.h"
#include "Agent/Policies.h"

#include "Support/FakeClock.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using Agent::MakeScoped;
using Agent::Policy;
using Agent::PolicyHandler;
using Agent::ResourceHash;
using Agent::Scoped;

// A message that counts its resets.
class CountingMessage : public Agent::BaseMessage {
 public:
  // Does nothing because the tests exercise timers only; a run is ended by ResetTimer, not by the
  // message.
  void GetMessage(Agent::AgentEvents*) override {}
  // Counts first, then passes the call on so the base class still does its own reset.
  void Reset() override {
    ++resets;
    BaseMessage::Reset();
  }
  int resets = 0;
};

// Drives a handler by hand in place of a worker thread: Due takes the policies to run, ResetTimer
// ends each run, and time passes only when a test advances clock_.
class PoliciesTest : public testing::Test {
 protected:
  Scoped<Policy> Make(uint32_t ms) {
    return MakeScoped<Policy>(Scoped<Agent::BaseMessage>(new CountingMessage), ms, clock_);
  }
  // The policies the handler hands out now.
  std::vector<Scoped<Policy>> Due() {
    std::vector<Scoped<Policy>> due;
    // Policies handed out here count as running and are not handed out again until ResetTimer is
    // called for them.
    handler_->SynthesizePolicies(due);
    return due;
  }
  // Runs what is due and ends the runs; how many ran.
  size_t RunDue() {
    const auto due = Due();
    for (const auto& policy : due) handler_->ResetTimer(policy);
    return due.size();
  }

  // Declared before handler_, whose initializer takes it; members are built in this order and
  // destroyed in reverse, so the clock outlives the handler.
  TestSupport::FakeClock clock_;
  Scoped<PolicyHandler> handler_ = MakeScoped<PolicyHandler>(clock_);
};

}  // namespace

TEST_F(PoliciesTest, IntervalsBelowTheResolutionAreTheResolution) {
  struct Case {
    uint32_t askedMs;
    // The interval is raised to 100 ms, not rounded to a multiple of it: 50 becomes 100,000
    // microseconds, but 101 stays 101,000.
    uint64_t intervalUs;
  } const cases[] = {{0, 100'000}, {50, 100'000}, {100, 100'000}, {101, 101'000}, {300000, 300'000'000}};
  for (const Case& c : cases) EXPECT_EQ(Make(c.askedMs)->IntervalMicroseconds(), c.intervalUs) << c.askedMs;
  EXPECT_EQ(MakeScoped<Policy>(Scoped<Agent::BaseMessage>(new CountingMessage), clock_)->IntervalMicroseconds(),
            100'000u);
}

TEST_F(PoliciesTest, ANewPolicyIsDueAtOnceThenEveryInterval) {
  const ResourceHash key = ResourceHash::Of("game data ef");
  handler_->Register(key, Make(60000));
  EXPECT_EQ(RunDue(), 1u) << "due at once whatever its interval";
  EXPECT_EQ(RunDue(), 0u);
  EXPECT_EQ(handler_->NextWait(), 60000u);
  clock_.AdvanceMs(59'000);
  EXPECT_EQ(RunDue(), 0u);
  EXPECT_EQ(handler_->NextWait(), 1000u) << "the time left to the due time";
  // Together with the 59,000 ms above this is 60,001 ms, just past the interval, so the check does
  // not depend on what happens at the exact boundary.
  clock_.AdvanceMs(1'001);
  EXPECT_EQ(RunDue(), 1u);
  // The cast holds because Make wraps a CountingMessage in every policy.
  EXPECT_EQ(static_cast<CountingMessage*>(handler_->Find(key)->Message().Get())->resets, 2)
      << "each end of a run starts the message afresh";
}

TEST_F(PoliciesTest, ARunningPolicyIsNotHandedOutAgainButAnInterruptDuringTheRunIsKept) {
  const ResourceHash key = ResourceHash::Of("ef Execute");
  // With the longest interval, about 49 days, and a clock that stands still, only the interrupt
  // can make the policy due a second time.
  handler_->Register(key, Make(std::numeric_limits<uint32_t>::max()));
  const auto running = Due();
  ASSERT_EQ(running.size(), 1u);
  handler_->Interrupt(key);
  EXPECT_TRUE(Due().empty()) << "a running policy is not handed out, even forced";
  handler_->ResetTimer(running[0]);
  EXPECT_EQ(RunDue(), 1u) << "the interrupt made during the run keeps it due";
  EXPECT_EQ(RunDue(), 0u) << "and only once";
}

TEST_F(PoliciesTest, AShorterResolutionMakesAPolicyDueThatHasNotRunForThatLong) {
  const ResourceHash key = ResourceHash::Of("games list policy");
  handler_->Register(key, Make(300000));
  RunDue();
  clock_.AdvanceMs(10'000);
  handler_->ChangeResolution(key, 500);
  EXPECT_EQ(RunDue(), 1u) << "300000 to 500 ms after 10 s: due at once";
  // The last run was 1,000 ms ago when RunDue is called below, far short of 300,000.
  handler_->ChangeResolution(key, 300000);
  clock_.AdvanceMs(1'000);
  EXPECT_EQ(RunDue(), 0u) << "a longer interval never does";
  // A changed interval is held to the same 100 ms minimum as one given at creation.
  handler_->ChangeResolution(key, 20);
  EXPECT_EQ(handler_->Find(key)->IntervalMicroseconds(), 100'000u);
}

TEST_F(PoliciesTest, AccuracyAndWaits) {
  EXPECT_EQ(handler_->NextWait(), 100u) << "before the first computation";
  // This pass over an empty handler replaces the initial 100 ms wait, so NextWait reflects the
  // latest pass.
  RunDue();
  EXPECT_EQ(handler_->NextWait(), std::numeric_limits<uint32_t>::max()) << "nothing registered: until woken";

  const ResourceHash key = ResourceHash::Of("games list policy");
  const Scoped<Policy> policy = Make(300000);
  handler_->Register(key, policy);
  RunDue();
  clock_.AdvanceMs(50);
  EXPECT_TRUE(policy->IsAccurateToMs(100)) << "ran 50 ms ago";
  EXPECT_EQ(RunDue(), 0u);
  clock_.AdvanceMs(100);
  // The question has an effect: a false answer also makes the policy due, although only 150 ms of
  // its 300,000 ms interval have passed.
  EXPECT_FALSE(policy->IsAccurateToMs(100)) << "ran 150 ms ago: made due";
  EXPECT_EQ(RunDue(), 1u);

  handler_->Unregister(key);
  // An interrupt for a key that is no longer registered is ignored and does not bring the policy
  // back.
  handler_->Interrupt(key);
  EXPECT_FALSE(handler_->Find(key));
  EXPECT_EQ(RunDue(), 0u);
}

TEST_F(PoliciesTest, PoliciesAreOrderedByDueTime) {
  // Neither policy is registered; both are made at the same clock reading, so their order comes
  // from 1,000 against 5,000 ms alone.
  const Scoped<Policy> soon = Make(1000);
  const Scoped<Policy> late = Make(5000);
  EXPECT_TRUE(Policy::LessThan(soon, late));
  EXPECT_FALSE(Policy::LessThan(late, soon));
  late->Interrupt();
  EXPECT_TRUE(Policy::LessThan(late, soon)) << "an interrupted policy is due first";
}

TEST_F(PoliciesTest, TheWorkersSleepEndsWhenWoken) {
  // The wake comes before any sleep, so it has to be remembered; if it were lost, the next call
  // would wait out its 60 seconds. No time is measured, so the test shows only that both sleeps
  // return.
  handler_->Wake();
  handler_->Sleep(60'000);  // returns at once: a wake is pending
  handler_->Sleep(10);
  SUCCEED();
}
