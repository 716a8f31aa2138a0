/*
 * Runs small summing jobs through a JobController and checks ordering, the passing of data,
 * failure, pool limits and abort. A WorkOrder links jobs by their index in it and hands them to
 * the controller; jobs start only when Pump is called, so a test can count the pending ones first
 * and then pump until nothing is left. A Gate holds jobs inside Execute wherever a test needs them
 * to overlap. Live Number objects are counted throughout, so a reference that is never released
 * shows up as a nonzero count.
 */
#include "Tarnwick/Jobs.h"

#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <thread>
#include <vector>

namespace Jobs = Tarnwick::Jobs;
using Jobs::Job;
using Jobs::JobController;
using Jobs::JobData;
using Jobs::RefPtr;
using Jobs::WorkOrder;

namespace {

// Atomic because Number objects are made and released on pool threads as well as on the test's
// own.
std::atomic<int> g_liveData{0};

struct Number : JobData {
  explicit Number(int v) : value(v) { ++g_liveData; }
  ~Number() override { --g_liveData; }
  int value;
};

using TestSupport::Gate;

// Adds its inputs to its own value and outputs the sum; fails on request.
class SumJob : public Job {
 public:
  // The gate is borrowed and must outlive the job's run. `succeeds` changes only the result of
  // Execute, not whether an output is set.
  SumJob(int inputs, int value, bool succeeds = true, int jobClass = 0, Gate* gate = nullptr)
      : Job(inputs), m_value(value), m_succeeds(succeeds), m_class(jobClass), m_gate(gate) {}

  bool Execute() override {
    ++executed;
    const int now = ++s_concurrent;
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends once
    // this thread has stored its count or another has stored one at least as high.
    for (int seen = s_mostConcurrent; now > seen && !s_mostConcurrent.compare_exchange_weak(seen, now);) {
    }
    ranOn = std::this_thread::get_id();
    // Waits after being counted, so a job held at the gate counts as running.
    if (m_gate) m_gate->Wait();
    int sum = m_value;
    for (int slot = 0; slot < numInputs; ++slot) sum += static_cast<Number*>(inputs[slot])->value;
    // Set even by a job that is about to fail, so the failure test can show that such an output is
    // not handed on.
    SetOutputData(new Number(sum));
    --s_concurrent;
    return m_succeeds;
  }
  int32_t GetJobClass() const override { return m_class; }

  // Has to be called before the job is submitted.
  void RunInline() { runInline = true; }

  std::atomic<int> executed{0};
  std::thread::id ranOn;
  static inline std::atomic<int> s_concurrent{0};
  static inline std::atomic<int> s_mostConcurrent{0};

 private:
  int m_value;
  bool m_succeeds;
  int m_class;
  Gate* m_gate;
};

// Returns -1 for a job without output, which none of the sums used here can produce.
int OutputOf(Job* job) {
  JobData* data = job->GetOutputData();
  return data ? static_cast<Number*>(data)->value : -1;
}

// Pumps until the controller has no work left.
void PumpToTheEnd(JobController& controller) {
  // Sleeps for at least ten seconds in all (100,000 times 100 microseconds) before giving up, so a
  // stuck controller fails the assertion instead of hanging the run.
  for (int i = 0; i < 100'000 && controller.Pump(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_FALSE(controller.Pump());
}

class JobGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters are static and would otherwise carry over from the previous test.
    SumJob::s_concurrent = 0;
    SumJob::s_mostConcurrent = 0;
    // Pools are numbered from 0 in order of creation; this one has two threads.
    ASSERT_EQ(controller_.CreateThreadPool(2), 0);
  }
  void TearDown() override {
    // The jobs hold references to their inputs and outputs, so they have to go before the live
    // count can be zero.
    jobs_.clear();
    EXPECT_EQ(g_liveData, 0) << "a value outlived its jobs";
  }

  // Made before the controller, so the jobs outlive its pools.
  std::vector<RefPtr<SumJob>> jobs_;
  JobController controller_;

  SumJob* Make(int inputs, int value, bool succeeds = true, int jobClass = 0, Gate* gate = nullptr) {
    // The vector owns the job. The returned pointer stays valid while the vector grows, because
    // only the references move, and lasts until TearDown.
    jobs_.emplace_back(new SumJob(inputs, value, succeeds, jobClass, gate));
    return jobs_.back().get();
  }

  // Submits the jobs as a chain, each feeding the first input of the next.
  void SubmitChain(std::initializer_list<SumJob*> chain) {
    // The order is gone when this function returns, so the submitted chain has to run without it.
    WorkOrder order;
    for (SumJob* job : chain) order.AddJob(job);
    for (int32_t from = 0; from + 1 < static_cast<int32_t>(chain.size()); ++from) {
      ASSERT_TRUE(order.Connect(from, from + 1, 0));
      EXPECT_EQ(order.GetNextJob(from), from + 1);
    }
    EXPECT_EQ(order.GetNextJob(static_cast<int32_t>(chain.size()) - 1), -1);
    ASSERT_TRUE(order.SubmitTo(controller_));
  }
};

}  // namespace

TEST_F(JobGraph, OutputsFlowDownAChain) {
  SumJob* a = Make(0, 1);
  SumJob* b = Make(1, 10);
  SumJob* c = Make(1, 100);
  SubmitChain({a, b, c});
  PumpToTheEnd(controller_);
  // The sums build up as 1, then 1 + 10 = 11, then 11 + 100 = 111.
  EXPECT_EQ(OutputOf(c), 111);
  EXPECT_EQ(a->GetOutputData(), nullptr);  // handed on
  for (SumJob* job : {a, b, c}) {
    EXPECT_EQ(job->executed, 1);
    EXPECT_FALSE(job->DidFail());
  }
}

TEST_F(JobGraph, AJoinWaitsForAllItsInputs) {
  SumJob* a = Make(0, 1);
  SumJob* b = Make(0, 2);
  SumJob* join = Make(2, 1000);
  WorkOrder order;
  order.AddJob(a);
  order.AddJob(b);
  order.AddJob(join);
  ASSERT_TRUE(order.Connect(0, 2, 0));
  ASSERT_TRUE(order.Connect(1, 2, 1));
  ASSERT_TRUE(order.SubmitTo(controller_));
  PumpToTheEnd(controller_);
  // 1 + 2 + 1000; a join started too early would lack one of its inputs.
  EXPECT_EQ(OutputOf(join), 1003);
  EXPECT_EQ(join->executed, 1);
}

TEST_F(JobGraph, AFailedPredecessorStopsItsSuccessors) {
  SumJob* a = Make(0, 1, /*succeeds=*/false);
  SumJob* b = Make(1, 10);
  SumJob* c = Make(1, 100);
  SubmitChain({a, b, c});
  PumpToTheEnd(controller_);
  // The failing job did run and set an output, yet neither successor may run or receive it. The
  // failure has to travel past the direct successor to the end of the chain.
  EXPECT_EQ(a->executed, 1);
  EXPECT_TRUE(a->DidFail());
  for (SumJob* successor : {b, c}) {
    EXPECT_EQ(successor->executed, 0);
    EXPECT_TRUE(successor->DidFail());
    EXPECT_TRUE(successor->IsPropagatingFailure());
    EXPECT_EQ(successor->GetOutputData(), nullptr);
  }
}

TEST_F(JobGraph, APoolRunsNoMoreJobsThanItHasThreads) {
  Gate gate;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(controller_.SubmitJob(Make(0, i, true, 0, &gate)));
  EXPECT_EQ(controller_.GetPendingJobCount(), 5u);
  EXPECT_TRUE(controller_.Pump());
  // Waits until both threads are held at the gate, so that exactly 5 - 2 = 3 jobs are pending when
  // counted.
  ASSERT_TRUE(gate.WaitForWaiters(2));
  EXPECT_EQ(controller_.GetPendingJobCount(0), 3u);
  EXPECT_TRUE(controller_.Pump());  // both threads busy: nothing more starts
  EXPECT_EQ(controller_.GetPendingJobCount(0), 3u);
  gate.Open();
  PumpToTheEnd(controller_);
  // Equality also shows that both threads were used at once, not just that the limit held.
  EXPECT_EQ(SumJob::s_mostConcurrent, 2);
  for (const RefPtr<SumJob>& job : jobs_) EXPECT_EQ(job->executed, 1);
}

TEST_F(JobGraph, JobClassesChooseTheirPool) {
  ASSERT_EQ(controller_.CreateThreadPool(1), 1);
  controller_.MapJobClass(7, 1);
  // The mapping itself reports nothing; the mistake shows when a job of class 8 is refused at
  // submission.
  controller_.MapJobClass(8, 5);  // no such pool
  ASSERT_TRUE(controller_.SubmitJob(Make(0, 1, true, 7)));
  ASSERT_TRUE(controller_.SubmitJob(Make(0, 2, true, 3)));  // unmapped: pool 0
  EXPECT_FALSE(controller_.SubmitJob(Make(0, 3, true, 8)));
  EXPECT_EQ(controller_.GetPendingJobCount(0), 1u);
  EXPECT_EQ(controller_.GetPendingJobCount(1), 1u);
  EXPECT_EQ(controller_.GetPendingJobCount(2), 0u);
  PumpToTheEnd(controller_);
  EXPECT_EQ(jobs_[2]->executed, 0);
}

TEST_F(JobGraph, OnlyReadyJobsAreSubmitted) {
  EXPECT_FALSE(controller_.SubmitJob(Make(1, 0)));  // its input is not set
  EXPECT_FALSE(controller_.SubmitJob(nullptr));
  JobController empty;
  // The job needs no input, so the missing pool is the only reason for the refusal.
  EXPECT_FALSE(empty.SubmitJob(Make(0, 0)));  // no pool
  EXPECT_EQ(controller_.GetPendingJobCount(), 0u);
}

TEST_F(JobGraph, InlineJobsRunOnThePumpingThread) {
  SumJob* inlineJob = Make(0, 5);
  inlineJob->RunInline();
  SumJob* pooled = Make(0, 6);
  controller_.SubmitJob(inlineJob);
  controller_.SubmitJob(pooled);
  PumpToTheEnd(controller_);
  // Pump is called from this thread, so an inline job has to record this thread's id.
  EXPECT_EQ(inlineJob->ranOn, std::this_thread::get_id());
  EXPECT_NE(pooled->ranOn, std::this_thread::get_id());
  EXPECT_EQ(OutputOf(inlineJob), 5);
}

TEST_F(JobGraph, AStandaloneJobOfAWorkOrderRuns) {
  SumJob* alone = Make(0, 9);
  WorkOrder order;
  order.AddJob(alone);
  ASSERT_TRUE(order.SubmitTo(controller_));
  PumpToTheEnd(controller_);
  EXPECT_EQ(alone->executed, 1);
}

TEST_F(JobGraph, AbortDropsWaitingJobsAndLetsRunningOnesFinish) {
  Gate gate;
  for (int i = 0; i < 4; ++i) controller_.SubmitJob(Make(0, i, true, 0, &gate));
  controller_.Pump();
  ASSERT_TRUE(gate.WaitForWaiters(2));
  // Abort blocks until the two held jobs finish, so another thread has to open the gate. The delay
  // gives Abort time to begin while they are still held.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gate.Open();
  });
  controller_.Abort();  // returns once the two running jobs are done
  // The thread uses the gate by reference and has to end before the gate goes out of scope.
  opener.join();
  EXPECT_EQ(controller_.GetPendingJobCount(), 0u);
  int executed = 0;
  for (const RefPtr<SumJob>& job : jobs_) executed += job->executed;
  // Two of the four were running and finish; the other two are dropped without being executed.
  EXPECT_EQ(executed, 2);
  EXPECT_FALSE(controller_.Pump());

  // Refused while aborted, accepted again after a restart.
  SumJob* later = Make(0, 1);
  controller_.SubmitJob(later);
  controller_.Pump();
  EXPECT_EQ(later->executed, 0);
  // The job is not submitted a second time: the one submission made while aborted is enough for it
  // to run after the restart.
  controller_.Restart();
  PumpToTheEnd(controller_);
  EXPECT_EQ(later->executed, 1);
}

TEST(WorkOrder, ConnectionsThatAreRefused) {
  RefPtr<SumJob> a = new SumJob(0, 0), b = new SumJob(1, 0), c = new SumJob(2, 0), d = new SumJob(1, 0);
  WorkOrder order;
  order.AddJob(a.get());
  order.AddJob(b.get());
  order.AddJob(c.get());
  order.AddJob(d.get());
  EXPECT_EQ(order.AddJob(nullptr), -1);
  EXPECT_EQ(order.GetJob(4), nullptr);
  EXPECT_EQ(order.GetJob(-1), nullptr);
  EXPECT_EQ(order.GetJob(1), b.get());

  RefPtr<Number> preset = new Number(1);
  d->SetInputData(0, preset.get());
  // The rows run in order and build on each other: 0 to 1 is accepted in the fifth, which is why
  // the next two are refused. The last succeeds only if the refused 1 to 3 before it left job 1
  // free to connect.
  struct Case {
    int from, to, input;
    bool accepted;
    const char* what;
  } cases[] = {
      {0, 9, 0, false, "target outside the list"},
      {-1, 1, 0, false, "source outside the list"},
      {0, 1, 1, false, "not one of the target's inputs"},
      {0, 1, -1, false, "negative input"},
      {0, 1, 0, true, "a first connection"},
      {0, 2, 0, false, "a second connection out of the same job"},
      {2, 1, 0, false, "an input already connected"},
      {1, 3, 0, false, "an input already set"},
      {1, 2, 1, true, "a second input of a join"},
  };
  for (const Case& c : cases) EXPECT_EQ(order.Connect(c.from, c.to, c.input), c.accepted) << c.what;
  EXPECT_TRUE(order.IsInputConnected(1, 0));
  // The refused connection from 0 to 2 must leave no trace on its target.
  EXPECT_FALSE(order.IsInputConnected(2, 0));
  preset = nullptr;
}

TEST(WorkOrder, InvalidGraphsAreNotSubmitted) {
  JobController controller;
  controller.CreateThreadPool(1);
  {
    // A cycle.
    RefPtr<SumJob> a = new SumJob(1, 0), b = new SumJob(1, 0);
    WorkOrder order;
    order.AddJob(a.get());
    order.AddJob(b.get());
    ASSERT_TRUE(order.Connect(0, 1, 0));
    ASSERT_TRUE(order.Connect(1, 0, 0));
    // Both inputs are connected, so the cycle is the only reason for the refusal.
    EXPECT_TRUE(order.CheckForCycle(0));
    EXPECT_FALSE(order.Validate());
    EXPECT_FALSE(order.SubmitTo(controller));
  }
  {
    // An input that is neither connected nor set.
    RefPtr<SumJob> lonely = new SumJob(1, 0);
    WorkOrder order;
    order.AddJob(lonely.get());
    // Shows that it is the unset input, not a cycle, that makes this order invalid.
    EXPECT_FALSE(order.CheckForCycle(0));
    EXPECT_FALSE(order.Validate());
    EXPECT_FALSE(order.SubmitTo(controller));
  }
  EXPECT_EQ(controller.GetPendingJobCount(), 0u);
  EXPECT_FALSE(controller.Pump());
  EXPECT_EQ(g_liveData, 0);
}

TEST(Job, InputsAndCounting) {
  RefPtr<SumJob> job = new SumJob(9, 0);  // clamped to four inputs
  EXPECT_EQ(job->GetNumInputs(), 4);
  EXPECT_FALSE(job->IsInputSet(-1));
  EXPECT_FALSE(job->IsInputSet(4));
  {
    RefPtr<Number> first = new Number(1);
    job->SetInputData(0, first.get());
    // One reference is held here and one by the input slot.
    EXPECT_EQ(static_cast<int>(first->count), 2);
    job->SetInputData(0, new Number(2));  // the first is let go
    EXPECT_EQ(static_cast<int>(first->count), 1);
    // An input number out of range is ignored and takes no reference.
    job->SetInputData(7, first.get());  // no such input
    EXPECT_EQ(static_cast<int>(first->count), 1);
  }
  EXPECT_TRUE(job->IsInputSet(0));
  EXPECT_FALSE(job->IsReady());
  for (int slot = 1; slot < 4; ++slot) job->SetInputData(slot, new Number(slot));
  EXPECT_TRUE(job->IsReady());
  // One value in each of the four slots; the replaced first one went away with its last reference
  // at the end of the block.
  EXPECT_EQ(g_liveData, 4);
  job = nullptr;
  EXPECT_EQ(g_liveData, 0);

  // A job connected to nothing forwards nothing; its output stays.
  RefPtr<SumJob> last = new SumJob(0, 3);
  // Runs the job directly on this thread, with no controller or pool involved.
  EXPECT_TRUE(last->MonitoredExecute());
  EXPECT_EQ(last->ForwardOutput(), nullptr);
  EXPECT_EQ(OutputOf(last.get()), 3);
  last = nullptr;
  EXPECT_EQ(g_liveData, 0);
}
