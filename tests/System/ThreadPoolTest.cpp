/*
 * Exercises worker pools and distributed tasks by handing them small procedures and checking what
 * those procedures recorded. Where a test needs busy workers, its jobs block at a gate, and the
 * test waits until the expected number has arrived before it looks further. Results come back
 * through the thread record or through objects on the test's stack, so a job must have ended
 * before those objects go. A record finishes slightly before its worker is idle again, which is
 * why some follow-up requests are polled instead of made once.
 */
#include "Tarnwick/Thread.h"

#include "Tarnwick/DistributedTask.h"
#include "Tarnwick/Hardware.h"
#include "System/Thread/SystemThread.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace Thread = Tarnwick::Thread;
using Thread::ThreadPoolRecord;
using Thread::ThreadRecord;

namespace {

using TestSupport::Eventually;
using TestSupport::Gate;

// Keeps a worker occupied until the test opens the gate. The 7 comes back as the record's result,
// so a test can see that the return value was carried over.
uint32_t WaitAtGate(void* gate) {
  static_cast<Gate*>(gate)->Wait();
  return 7;
}

// What a pooled procedure saw of itself.
struct Seen {
  // Atomic because tests read it while the job may still be held or refused. The other members are
  // plain, so they are read only after WaitForever on the job's record.
  std::atomic<bool> ran{false};
  ThreadRecord* current = nullptr;
  ThreadRecord* physical = nullptr;
  std::string name;
  std::string physicalName;
};

// Queries the thread from inside the job, because CurrentThread and GetDebugName(nullptr) answer
// for the caller. The flag is stored last, so whoever sees it set also sees the other members
// filled in.
uint32_t Observe(void* argument) {
  auto* seen = static_cast<Seen*>(argument);
  seen->current = Thread::CurrentThread();
  seen->physical = Thread::CurrentPhysicalThread();
  seen->name = Thread::GetDebugName(nullptr);
  seen->physicalName = Thread::GetDebugName(seen->physical);
  seen->ran = true;
  return 0x900d;
}

constexpr Thread::Affinity kNoAffinity{};

// Closes the pool after each test, and copes with tests that leave pool_ null because ClosePool
// accepts null. Locals of a test body are gone before TearDown runs, so a test that lends a Gate
// or Seen to a job has to wait for that job itself.
class ThreadPool : public ::testing::Test {
 protected:
  void TearDown() override { Thread::ClosePool(pool_); }
  ThreadPoolRecord* pool_ = nullptr;
};

}  // namespace

TEST_F(ThreadPool, CreationChecksItsReservedValue) {
  // Starts as a non-null dummy so that the null check below proves the failed call wrote the
  // pointer.
  ThreadPoolRecord* pool = reinterpret_cast<ThreadPoolRecord*>(0x1);
  EXPECT_FALSE(Thread::CreatePool(pool, 1, 0, 42, kNoAffinity));
  EXPECT_EQ(pool, nullptr);
  EXPECT_TRUE(Thread::ClosePool(nullptr));
}

TEST_F(ThreadPool, APoolMadeWithoutWorkersHandsOutNone) {
  // No initial workers, but a limit of 4: the limit alone does not make the pool create a worker
  // on demand.
  ASSERT_TRUE(Thread::CreatePool(pool_, 0, 4, 0, kNoAffinity));
  Seen seen;
  ThreadRecord* record = reinterpret_cast<ThreadRecord*>(0x1);
  EXPECT_FALSE(Thread::CreateFromPool(pool_, &Observe, &seen, record, 0, 0));
  EXPECT_EQ(record, nullptr);
  EXPECT_FALSE(seen.ran);
}

TEST_F(ThreadPool, APoolAtItsLimitRefusesAtOnceAndAcceptsWhenAWorkerIsFree) {
  // One worker at the start and at most two: the first job takes the existing worker, the second
  // makes the pool grow, and the third finds it full.
  ASSERT_TRUE(Thread::CreatePool(pool_, 1, 2, 0, kNoAffinity));
  Gate gate;
  ThreadRecord* first;
  ThreadRecord* second;
  ASSERT_TRUE(Thread::CreateFromPool(pool_, &WaitAtGate, &gate, first, 0, 0));
  ASSERT_TRUE(Thread::CreateFromPool(pool_, &WaitAtGate, &gate, second, 0, 0));  // the second worker is made
  // Both workers must be inside their jobs here, or the refusal below could not be put down to a
  // full pool.
  ASSERT_TRUE(gate.WaitForWaiters(2));

  Seen seen;
  ThreadRecord* refused;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Thread::CreateFromPool(pool_, &Observe, &seen, refused, 0, 0));
  // Bounds the time to show that a full pool refuses instead of blocking until a worker is free;
  // the gate is still shut at this point.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(pool_->allWorkers.size(), 2u);

  gate.Open();
  EXPECT_TRUE(Thread::WaitForever(first));
  EXPECT_TRUE(Thread::WaitForever(second));
  EXPECT_EQ(first->result, 7u);
  // A finished record no longer exists as a thread, yet its fields stay readable until Close.
  EXPECT_FALSE(Thread::Exists(first));
  Thread::Close(first);
  Thread::Close(second);

  ThreadRecord* accepted = nullptr;
  // Polled because a finished record does not yet mean an idle worker, so the first attempts may
  // still be refused.
  ASSERT_TRUE(Eventually([&] { return Thread::CreateFromPool(pool_, &Observe, &seen, accepted, 0, 0); }));
  EXPECT_TRUE(Thread::WaitForever(accepted));
  EXPECT_TRUE(seen.ran);
  Thread::Close(accepted);
}

TEST_F(ThreadPool, APooledThreadIsItsOwnCurrentThreadOnANamedWorker) {
  ASSERT_TRUE(Thread::CreatePool(pool_, 1, 0, 0, kNoAffinity));
  Seen seen;
  ThreadRecord* record;
  ASSERT_TRUE(Thread::CreateFromPool(pool_, &Observe, &seen, record, 0, 0));
  EXPECT_TRUE(Thread::WaitForever(record));
  EXPECT_EQ(record->result, 0x900du);
  // The job sees two records: its own, which is the one handed to the creator, and the physical
  // one of the worker beneath it. Only the physical one carries a name here.
  EXPECT_EQ(seen.current, record);
  EXPECT_EQ(seen.name, "");
  EXPECT_EQ(seen.physicalName, "Tarnwick Thread Pool Worker");
  ASSERT_NE(record->worker, nullptr);
  EXPECT_EQ(seen.physical, System_Thread::WorkerPhysical(record->worker));
  EXPECT_EQ(seen.physical->worker, record->worker);  // the worker has had a job
  // Between jobs the worker runs no pooled record.
  ASSERT_TRUE(Eventually([&] { return System_Thread::WorkerLogical(record->worker) == nullptr; }));
  // Closed last because the checks above, the polling one included, still read record->worker.
  Thread::Close(record);
}

TEST_F(ThreadPool, ASuspendedPooledThreadRunsOnlyAfterResume) {
  ASSERT_TRUE(Thread::CreatePool(pool_, 1, 0, 0, kNoAffinity));
  Seen seen;
  ThreadRecord* record;
  ASSERT_TRUE(Thread::CreateFromPool(pool_, &Observe, &seen, record, Thread::kCreateSuspended, 0));
  // Gives a job that was wrongly started time to show itself before the flag is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(seen.ran);
  EXPECT_TRUE(Thread::Exists(record));
  EXPECT_EQ(record->state, 0);

  std::atomic<bool> waited{false};
  // Waits from a second thread, since WaitForever on a held record would block the test before it
  // could call Resume.
  std::thread waiter([&] {
    Thread::WaitForever(record);
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waited);  // a suspended thread has not finished

  EXPECT_TRUE(Thread::Resume(record));
  waiter.join();
  EXPECT_TRUE(seen.ran);
  EXPECT_FALSE(Thread::Exists(record));
  Thread::Close(record);
}

TEST_F(ThreadPool, WorkersAreReused) {
  ASSERT_TRUE(Thread::CreatePool(pool_, 1, 0, 0, kNoAffinity));
  // Collects the physical record each job ran on. Ten jobs leaving a single entry means that one
  // worker served them all.
  std::set<ThreadRecord*> physicals;
  for (int i = 0; i < 10; ++i) {
    Seen seen;
    ThreadRecord* record = nullptr;
    // The worker goes back on the idle list just after the record finishes.
    ASSERT_TRUE(Eventually([&] { return Thread::CreateFromPool(pool_, &Observe, &seen, record, 0, 0); }));
    Thread::WaitForever(record);
    Thread::Close(record);
    physicals.insert(seen.physical);
    // Holds the pool's mutex while reading the list, because the worker puts itself back from its
    // own thread. Waiting for it here also lets the next round start with an idle worker.
    ASSERT_TRUE(Eventually([&] {
      Tarnwick::Lock::ScopedMutex guard(pool_->mutex);
      return pool_->idleWorkers.size() == 1;
    }));
  }
  EXPECT_EQ(physicals.size(), 1u);
  EXPECT_EQ(pool_->allWorkers.size(), 1u);
}

TEST_F(ThreadPool, ClosingWaitsForTheJobsThatRun) {
  ASSERT_TRUE(Thread::CreatePool(pool_, 2, 2, 0, kNoAffinity));
  Gate gate;
  std::atomic<int> finished{0};
  struct Job {
    Gate* gate;
    std::atomic<int>* finished;
  } job{&gate, &finished};
  auto proc = [](void* argument) -> uint32_t {
    auto* j = static_cast<Job*>(argument);
    j->gate->Wait();
    ++*j->finished;
    return 0;
  };
  // No record is requested, so the test has no handle to wait on and ClosePool is the only thing
  // that can wait for these jobs.
  ASSERT_TRUE(Thread::CreateFromPool(pool_, proc, &job, 0, 0));
  ASSERT_TRUE(Thread::CreateFromPool(pool_, proc, &job, 0, 0));
  ASSERT_TRUE(gate.WaitForWaiters(2));
  // Opens the gate from another thread after a delay, because ClosePool blocks this one while both
  // jobs are held.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.Open();
  });
  EXPECT_TRUE(Thread::ClosePool(pool_));
  // Keeps TearDown from closing the same pool a second time.
  pool_ = nullptr;
  EXPECT_EQ(finished, 2);
  opener.join();
}

TEST_F(ThreadPool, TheImplicitPoolGrowsWithoutLimit) {
  Gate gate;
  std::vector<ThreadRecord*> records(4);
  // This overload names no pool. All four jobs have to be at the gate together, which takes four
  // workers at once.
  for (ThreadRecord*& record : records) ASSERT_TRUE(Thread::CreateFromPool(&WaitAtGate, &gate, record, 0, 0));
  ASSERT_TRUE(gate.WaitForWaiters(4));
  gate.Open();
  for (ThreadRecord* record : records) {
    EXPECT_TRUE(Thread::WaitForever(record));
    EXPECT_EQ(record->result, 7u);
    Thread::Close(record);
  }
  EXPECT_TRUE(System_Thread::CreateSystemThreadPool());
}

TEST_F(ThreadPool, DefaultAffinityIsStoredInThePoolAndItsWorkers) {
  // Created with a different affinity, so the comparisons below can only succeed if
  // SetPoolDefaultAffinity replaced it in the pool, in each worker and in each worker's physical
  // record.
  ASSERT_TRUE(Thread::CreatePool(pool_, 2, 0, 0, Thread::Affinity{{1, 0}}));
  const Thread::Affinity affinity{{0xf0, 0x0f}};
  Thread::SetPoolDefaultAffinity(pool_, affinity);
  EXPECT_EQ(std::memcmp(&pool_->affinity, &affinity, sizeof affinity), 0);
  for (System_Thread::ThreadWorker* worker : pool_->allWorkers) {
    EXPECT_EQ(std::memcmp(&worker->affinity, &affinity, sizeof affinity), 0);
    EXPECT_EQ(std::memcmp(&worker->physical->affinity, &affinity, sizeof affinity), 0);
  }
  EXPECT_FALSE(System_Thread::WorkerSaveAffinity(pool_->allWorkers[0]));
  EXPECT_EQ(System_Thread::WorkerLogical(nullptr), nullptr);
  EXPECT_EQ(System_Thread::WorkerPhysical(nullptr), nullptr);
}

// Six dispatchers compete for at most four workers, so refusals are expected and simply retried.
// Each success adds one run, and 6 * 100 = 600 shows that no accepted job was lost or run twice.
TEST_F(ThreadPool, RacingDispatchersRunEveryJobOnce) {
  ASSERT_TRUE(Thread::CreatePool(pool_, 2, 4, 0, kNoAffinity));
  std::atomic<int> runs{0};
  auto count = [](void* argument) -> uint32_t {
    ++*static_cast<std::atomic<int>*>(argument);
    return 0;
  };
  std::vector<std::thread> dispatchers;
  for (int d = 0; d < 6; ++d) {
    dispatchers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        ThreadRecord* record = nullptr;
        while (!Thread::CreateFromPool(pool_, count, &runs, record, 0, 0)) std::this_thread::yield();
        Thread::WaitForever(record);
        Thread::Close(record);
      }
    });
  }
  for (std::thread& dispatcher : dispatchers) dispatcher.join();
  EXPECT_EQ(runs, 600);
  EXPECT_LE(pool_->allWorkers.size(), 4u);
}

// ---- Distributed tasks ----------------------------------------------------------

TEST(DistributedTaskPool, LendsNoMoreThanTheLimitLeaves) {
  Tarnwick::DistributedTaskPool pool;
  Tarnwick::DistributedTask* tasks[8] = {};
  EXPECT_EQ(pool.GetTasks(0, tasks), 0u);
  pool.SetMaximumTasks(3);
  // Asking for more than the limit is no error: 5 requested with a limit of 3 lends 3 and returns
  // that count.
  ASSERT_EQ(pool.GetTasks(5, tasks), 3u);
  Tarnwick::DistributedTask* more[2] = {};
  EXPECT_EQ(pool.GetTasks(1, more), 0u);
  pool.ReturnTasks(2, tasks + 1);  // the second and third come back
  // One of the three tasks is still lent, so only 2 can come back. That is also what keeps this
  // request for 5 within the two entries of the array.
  ASSERT_EQ(pool.GetTasks(5, more), 2u);
  // Returned tasks are lent again before new ones are made.
  EXPECT_EQ(std::set<Tarnwick::DistributedTask*>(more, more + 2),
            std::set<Tarnwick::DistributedTask*>(tasks + 1, tasks + 3));
  pool.ReturnTasks(2, more);
  pool.ReturnTasks(1, tasks);
}

TEST(DistributedTaskPool, TheLimitIsTheMachinesCores) {
  Tarnwick::DistributedTaskPool pool;
  const uint32_t cores = Tarnwick::Hardware::NumCores();
  // Has five entries more than the default limit allows; only the first ones, up to the returned
  // count, are filled and may be used.
  std::vector<Tarnwick::DistributedTask*> tasks(cores + 5);
  ASSERT_EQ(pool.GetTasks(static_cast<uint32_t>(tasks.size()), tasks.data()), cores);
  for (uint32_t i = 0; i < cores; ++i) EXPECT_TRUE(tasks[i]->IsValid());
  pool.ReturnTasks(cores, tasks.data());
}

TEST(DistributedTask, OneFunctionAtATime) {
  Tarnwick::DistributedTask task;
  ASSERT_TRUE(task.IsValid());
  EXPECT_TRUE(task.TaskCycleIsComplete());
  // A task that has never run counts as complete, so even a zero wait succeeds.
  EXPECT_TRUE(task.BlockForDurationUntilTaskCompletes(0));

  Gate gate;
  ASSERT_TRUE(task.PerformTask([](void* g) { static_cast<Gate*>(g)->Wait(); }, &gate));
  EXPECT_FALSE(task.TaskCycleIsComplete());
  EXPECT_FALSE(task.PerformTask([](void*) {}, nullptr));  // busy
  EXPECT_FALSE(task.BlockForDurationUntilTaskCompletes(20));
  gate.Open();
  task.BlockUntilTaskCompletes();
  EXPECT_TRUE(task.TaskCycleIsComplete());

  // The task takes the next function, whose effects the waiter sees.
  int value = 0;
  ASSERT_TRUE(task.PerformTask([](void* v) { *static_cast<int*>(v) = 42; }, &value));
  EXPECT_TRUE(task.BlockForDurationUntilTaskCompletes(10'000));
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(task.PerformTask(nullptr, nullptr));
}

TEST(DistributedTask, ManyCyclesWithoutWaitingInBetween) {
  Tarnwick::DistributedTask task;
  std::atomic<int> calls{0};
  for (int i = 0; i < 200; ++i) {
    // PerformTask refuses while the previous function is unfinished, so the loop retries until it
    // is taken. Each acceptance therefore implies that the earlier cycle ended, and one wait after
    // the loop covers all 200 calls.
    while (!task.PerformTask([](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &calls)) {
      std::this_thread::yield();
    }
  }
  task.BlockUntilTaskCompletes();
  EXPECT_EQ(calls, 200);
}
