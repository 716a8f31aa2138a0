/*
 * Exercises the lock primitives of Tarnwick::Lock with real threads and real POSIX semaphores. A
 * holder or waiter thread is brought to a known state through atomic flags, barriers or a
 * kernel-wait probe, the main thread then makes the call under test, and a join comes before
 * results are read. Elapsed times are checked only against a lower bound, because the scheduler
 * may add any delay. Owner objects such as RMutex and REvent need no explicit teardown here, while
 * bare Event and Semaphore objects are paired with create and destroy calls, or with take and
 * give-back calls on a pool.
 */
#include "Support/Waiting.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/StdMutex.h"
#include "Tarnwick/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// These suites take the primitives apart: recursive entries and timed
// entries that may fail, which the thread-safety analysis cannot follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace Lock = Tarnwick::Lock;

namespace {

// Whether another thread finds the mutex taken.
bool TakenForOthers(Lock::Mutex& mutex) {
  bool taken = false;
  // The probe needs a thread of its own: the mutex is recursive, so the holder would get in again
  // and learn nothing. The join makes the plain bool readable afterwards.
  std::thread([&] {
    if (Lock::Mutex* held = Lock::MutexEnter(0, mutex)) {
      Lock::MutexLeave(*held);
    } else {
      taken = true;
    }
  }).join();
  return taken;
}

// Named semaphores live as files "sem.<name>" in /dev/shm on this host.
bool SemaphoreNameExists(const std::string& name) {
  struct stat st;
  return stat(("/dev/shm/sem." + name).c_str(), &st) == 0;
}

// The pattern must hold exactly one conversion that takes a 32-bit value. A result longer than 255
// characters would be cut.
std::string NameOf(const char* pattern, uint32_t stamp) {
  char name[256];
  std::snprintf(name, sizeof name, pattern, stamp);
  return name;
}

}  // namespace

TEST(LockMutex, RecursiveEntryIsReleasedOnlyByTheLastLeave) {
  Lock::RMutex owner;
  Lock::Mutex& mutex = owner.mutex;
  // Entry without a time-out reports success as 0, while the timed form returns the mutex itself,
  // or null when it could not get in.
  EXPECT_EQ(Lock::MutexEnter(mutex), 0);
  EXPECT_EQ(Lock::MutexEnter(0, mutex), &mutex);  // the holder enters again
  EXPECT_TRUE(TakenForOthers(mutex));
  Lock::MutexLeave(mutex);
  EXPECT_TRUE(TakenForOthers(mutex));
  Lock::MutexLeave(mutex);
  EXPECT_FALSE(TakenForOthers(mutex));
}

TEST(LockMutex, TimedEntryOnAHeldMutexFailsAfterItsTimeOut) {
  Lock::RMutex owner;
  // The two flags form a handshake: held tells the main thread that the guard is in place, release
  // lets the holder end its scope.
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    Lock::ScopedMutex guard(owner.mutex);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();

  // Taken before both attempts, so the 40 ms bound covers them together. The unsigned difference
  // stays right even if the millisecond counter wraps between the readings.
  const uint32_t start = Tarnwick::Time::Milliseconds();
  EXPECT_EQ(Lock::MutexEnter(0, owner.mutex), nullptr);
  EXPECT_EQ(Lock::MutexEnter(40, owner.mutex), nullptr);
  EXPECT_GE(Tarnwick::Time::Milliseconds() - start, 40u);

  release = true;
  // The join guarantees that the guard has left the mutex. Setting the flag alone would leave the
  // next entry racing with the holder.
  holder.join();
  Lock::Mutex* entered = Lock::MutexEnter(40, owner.mutex);
  ASSERT_EQ(entered, &owner.mutex);
  Lock::MutexLeave(*entered);
}

TEST(LockMutex, TimedEntrySucceedsWhenTheHolderLeavesInTime) {
  Lock::RMutex owner;
  std::atomic<bool> held{false};
  // Read here and not in the lambda, where it would name the holder instead of the thread that is
  // about to wait.
  const pid_t entering = TestSupport::ThreadId();
  std::thread holder([&] {
    Lock::ScopedMutex guard(owner.mutex);
    held = true;
    // Leaves once the timed entry has found the mutex taken and waits.
    EXPECT_TRUE(TestSupport::Eventually([&] { return TestSupport::WaitingInTheKernel(entering); }));
  });
  while (!held) std::this_thread::yield();
  // The 10 seconds are only a ceiling: the holder leaves as soon as it sees this thread blocked,
  // so the entry normally returns much sooner.
  Lock::Mutex* entered = Lock::MutexEnter(10'000, owner.mutex);
  EXPECT_EQ(entered, &owner.mutex);
  if (entered) Lock::MutexLeave(*entered);
  holder.join();
}

namespace {

// Whether another thread finds the std::mutex taken.
bool TakenForOthers(Lock::StdMutex& mutex) {
  bool taken = false;
  // Calling try_lock on a std::mutex that the same thread already holds is undefined, so the
  // attempt is made from another thread.
  std::thread([&] {
    if (mutex.native().try_lock()) {
      mutex.native().unlock();
    } else {
      taken = true;
    }
  }).join();
  return taken;
}

}  // namespace

TEST(LockStdMutex, AGuardHoldsItAndAConditionWaitGivesItBackHeld) {
  Lock::StdMutex mutex;
  std::condition_variable changed;
  // A plain bool is enough because it is written and tested only under the mutex.
  bool ready = false;
  EXPECT_FALSE(TakenForOthers(mutex));
  std::thread setter;
  {
    Lock::StdGuard guard(mutex);
    EXPECT_TRUE(TakenForOthers(mutex));
    // Started while the guard is held, so the setter cannot change the flag or notify before the
    // main thread is inside the wait. No wake-up can be lost.
    setter = std::thread([&] {
      Lock::StdGuard other(mutex);  // waits until the wait below lets it go
      ready = true;
      changed.notify_all();
    });
    while (!ready) changed.wait(guard.native());
    EXPECT_TRUE(TakenForOthers(mutex)) << "held again when the wait returns";
  }
  setter.join();
  EXPECT_FALSE(TakenForOthers(mutex));
}

TEST(LockMutex, ConditionalGuardEntersOnlyWhenAsked) {
  Lock::RMutex owner;
  {
    // Each guard gets its own block, so its destructor has run before the next check. One takes
    // the mutex by reference, the other by pointer.
    Lock::ConditionalScopedMutex guard(owner.mutex, false);
    EXPECT_FALSE(TakenForOthers(owner.mutex));
  }
  {
    Lock::ConditionalScopedMutex guard(&owner.mutex, true);
    EXPECT_TRUE(TakenForOthers(owner.mutex));
  }
  EXPECT_FALSE(TakenForOthers(owner.mutex));
}

TEST(LockEvent, HoldsAtMostOnePendingSignal) {
  Lock::REvent owner;
  Lock::Event& event = owner.event;
  ASSERT_NE(event.handle, SEM_FAILED);
  EXPECT_FALSE(Lock::EventWait(0, event));

  Lock::EventSet(event);
  // The second signal is absorbed by the first: one wait succeeds, and the next runs into its full
  // 30 ms.
  Lock::EventSet(event);
  EXPECT_TRUE(Lock::EventWait(0, event));
  const uint32_t start = Tarnwick::Time::Milliseconds();
  EXPECT_FALSE(Lock::EventWait(30, event));
  EXPECT_GE(Tarnwick::Time::Milliseconds() - start, 30u);

  Lock::EventSet(event);
  EXPECT_TRUE(Lock::EventWaitForever(event));  // at once: one was pending
  EXPECT_FALSE(Lock::EventWait(0, event));
}

TEST(LockEvent, ABlockingWaitEndsAtTheSignalOrTheTimeOut) {
  Lock::REvent owner;
  Lock::Event& event = owner.event;
  EXPECT_FALSE(Lock::EventWaitBlocking(0, event));
  Lock::EventSet(event);
  EXPECT_TRUE(Lock::EventWaitBlocking(0, event)) << "a time-out of 0 is one attempt";
  const uint32_t start = Tarnwick::Time::Milliseconds();
  // More than 1000 ms crosses a second boundary whatever the starting moment. Starting at 0.980 s,
  // the deadline is 2.010 s, so the fraction has to carry into the seconds.
  EXPECT_FALSE(Lock::EventWaitBlocking(1030, event)) << "across a second boundary of the deadline";
  EXPECT_GE(Tarnwick::Time::Milliseconds() - start, 1030u);

  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = Lock::EventWaitBlocking(60'000, event); });
  // May run before or after the waiter blocks. An early signal stays pending, so the wait ends
  // with true in both orders.
  Lock::EventSet(event);
  waiter.join();
  EXPECT_TRUE(woke);
  // An event that was never created makes the wait fail instead of touching a semaphore.
  Lock::Event none;
  EXPECT_FALSE(Lock::EventWaitBlocking(5, none));
}

TEST(LockEvent, ConcurrentSettersLeaveOneSignal) {
  Lock::REvent owner;
  Lock::Event& event = owner.event;
  ASSERT_NE(event.handle, SEM_FAILED);
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::thread> setters;
  for (int t = 0; t < kThreads; ++t) {
    setters.emplace_back([&] {
      // The barrier lets the 8 setters begin together, so their 160,000 calls overlap as much as
      // possible. A check followed by a separate post could then leave a count above 1.
      start.arrive_and_wait();
      for (int i = 0; i < 20000; ++i) Lock::EventSet(event);
    });
  }
  for (auto& setter : setters) setter.join();
  int pending = 0;
  ASSERT_EQ(sem_getvalue(event.handle, &pending), 0);
  EXPECT_EQ(pending, 1);
}

TEST(LockEvent, WakesABlockedWaiterAndIsAnonymous) {
  Lock::Event event;
  ASSERT_TRUE(Lock::EventCreate(event));
  // The name is gone as soon as the event is open.
  EXPECT_FALSE(SemaphoreNameExists(NameOf(Lock::k_eventName, event.stamp)));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(NameOf(Lock::k_eventName, event.stamp).rfind("net.vantor.event-", 0), 0u);

  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = Lock::EventWaitForever(event); });
  Lock::EventSet(event);
  waiter.join();
  EXPECT_TRUE(woke);
  Lock::EventDestroy(event);
  EXPECT_EQ(event.handle, SEM_FAILED);
}

TEST(LockEvent, RetriesWhileTheGeneratedNameIsTaken) {
  // A pattern that keeps only the stamp's low byte: take 240 of its 256 names
  // (all but those ending in 7), so creation must find one of the other 16.
  const std::string pattern = "net.vantor.test-" + std::to_string(getpid()) + "-%02hhx";
  std::vector<std::string> taken;
  for (unsigned low = 0; low < 256; ++low) {
    // Leaves 07, 17 and so on up to f7 free. A stamp ending in 0x37 gives the free name "37", one
    // ending in 0x38 collides and forces another try.
    if ((low & 0xF) == 7) continue;
    taken.push_back(NameOf(pattern.c_str(), low));
    sem_t* sem = sem_open(taken.back().c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(sem, SEM_FAILED) << taken.back();
    // Closing drops only this handle. The name stays taken until it is unlinked below.
    sem_close(sem);
  }

  Lock::Event event;
  EXPECT_TRUE(Lock::EventCreate(event, pattern.c_str()));
  EXPECT_EQ(event.stamp & 0xF, 7u);
  for (const std::string& name : taken) {
    // The names must have survived creation: an attempt that collides may not unlink a semaphore
    // belonging to someone else.
    EXPECT_TRUE(SemaphoreNameExists(name)) << name;
    sem_unlink(name.c_str());
  }
  Lock::EventDestroy(event);
}

TEST(LockEvent, FailedCreationLeavesAnEventThatNeverSignals) {
  Lock::Event event;
  // A slash inside the name makes sem_open fail for a reason other than a taken name, so creation
  // has to give up rather than retry forever.
  EXPECT_FALSE(Lock::EventCreate(event, "net.vantor/no/slashes-%08x"));
  EXPECT_EQ(event.handle, SEM_FAILED);
  Lock::EventSet(event);
  // Has to return at once although it is the unlimited wait, since no signal could ever end it.
  EXPECT_FALSE(Lock::EventWaitForever(event));
  EXPECT_FALSE(Lock::EventWait(5, event));
  EXPECT_EQ(Lock::EventGet(event, "net.vantor.no-such-semaphore"), SEM_FAILED);
  Lock::EventDestroy(event);
}

TEST(LockEvent, AnEventGivenBackIsTakenAgainWithoutItsSignal) {
  sem_t* handle = SEM_FAILED;
  {
    Lock::RecycledEvent first;
    // Kept only for comparing addresses once the first object is gone.
    handle = first.event.handle;
    ASSERT_NE(handle, SEM_FAILED);
    EXPECT_FALSE(Lock::EventWait(0, first.event)) << "taken fresh, nothing pending";
    Lock::EventSet(first.event);  // given back with a signal pending
  }
  // Several objects at once: the last one given back is the first taken.
  Lock::RecycledEvent again;
  EXPECT_EQ(again.event.handle, handle) << "no new semaphore was made";
  EXPECT_FALSE(Lock::EventWait(0, again.event)) << "the earlier holder's signal did not come with it";
  // The earlier event is still in use here, so the pool has to supply a different one.
  Lock::RecycledEvent other;
  EXPECT_NE(other.event.handle, handle);
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = Lock::EventWaitForever(again.event); });
  Lock::EventSet(again.event);
  waiter.join();
  EXPECT_TRUE(woke);

  // A signal that reaches an event after its giving back stays behind too.
  Lock::Event raw;
  ASSERT_TRUE(Lock::EventTake(raw));
  const sem_t* rawHandle = raw.handle;
  // The copy keeps the handle that giving back wipes from the original, and so plays a late
  // signaller that still knows the event.
  Lock::Event alias = raw;
  Lock::EventGiveBack(raw);
  EXPECT_EQ(raw.handle, SEM_FAILED);
  Lock::EventSet(alias);
  Lock::Event taken;
  ASSERT_TRUE(Lock::EventTake(taken));
  EXPECT_EQ(taken.handle, rawHandle);
  EXPECT_FALSE(Lock::EventWait(0, taken));
  Lock::EventGiveBack(taken);
  Lock::EventGiveBack(taken);  // invalid now: nothing happens
}

TEST(LockEvent, GivingBackMoreThanThePoolHoldsDestroysTheRest) {
  // More than the pool holds, given back at once: the surplus is destroyed,
  // and the events taken next are all distinct.
  std::vector<Lock::Event> events(600);
  for (Lock::Event& event : events) ASSERT_TRUE(Lock::EventTake(event));
  for (Lock::Event& event : events) Lock::EventGiveBack(event);
  std::vector<Lock::Event> again(600);
  std::set<sem_t*> handles;
  for (Lock::Event& event : again) {
    ASSERT_TRUE(Lock::EventTake(event));
    // All 600 events are held at the same time, so a handle given out twice would make the set
    // smaller than the vector.
    handles.insert(event.handle);
  }
  EXPECT_EQ(handles.size(), again.size());
  for (Lock::Event& event : again) Lock::EventGiveBack(event);
}

TEST(LockSemaphore, CountsAndKeepsItsNameUntilDestroyed) {
  Lock::Semaphore semaphore;
  ASSERT_TRUE(Lock::SemaphoreCreate(semaphore));
  const std::string name = NameOf(Lock::k_semaphoreName, semaphore.stamp);
  EXPECT_EQ(name.rfind("net.vantor.sem-", 0), 0u);
  // The stamp fills exactly eight characters: 15 for the prefix plus 8 makes 23.
  EXPECT_EQ(name.size(), std::string("net.vantor.sem-").size() + 8);
  EXPECT_TRUE(SemaphoreNameExists(name));

  Lock::SemaphoreSet(semaphore);
  // Unlike an event, the semaphore counts both signals: two waits succeed and the third times out.
  Lock::SemaphoreSet(semaphore);
  EXPECT_TRUE(Lock::SemaphoreWait(0, semaphore));
  EXPECT_TRUE(Lock::SemaphoreWaitForever(semaphore));
  EXPECT_FALSE(Lock::SemaphoreWait(10, semaphore));

  // The name reaches the same semaphore.
  Lock::Event other;
  ASSERT_NE(Lock::EventGet(other, name.c_str()), SEM_FAILED);
  Lock::EventSet(other);
  EXPECT_TRUE(Lock::SemaphoreWait(0, semaphore));
  Lock::EventDestroy(other);

  Lock::SemaphoreDestroy(semaphore);
  EXPECT_FALSE(SemaphoreNameExists(name));
}

namespace {

std::atomic<int> s_onceRuns{0};
std::atomic<bool> s_onceFinished{false};

struct OnceArgument {
  Lock::DoOnceData* once;
  int* value;
  int racers;
};

// Finishes only once every racer has tried to start it too.
void SlowInitialiser(void* argument) {
  auto* racing = static_cast<OnceArgument*>(argument);
  ++s_onceRuns;
  // The plain int needs no lock: the initialiser runs once, and the test reads the value after
  // joining the racers.
  ++*racing->value;
  // Keeps the initialiser busy until all 16 callers are counted, so the other 15 arrive while it
  // is unfinished and must wait for it.
  EXPECT_TRUE(TestSupport::Eventually([&] { return racing->once->entered.load() >= racing->racers; }));
  s_onceFinished = true;
}

}  // namespace

TEST(LockDoOnce, RunsOnceUnderSixteenRacingThreads) {
  static Lock::DoOnceData once;
  int value = 0;
  OnceArgument argument{&once, &value, 16};
  std::barrier start(16);
  std::atomic<int> sawUnfinished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      Lock::DoOnce(once, &SlowInitialiser, &argument);
      // Tested right after the return, so a caller let through early would be caught.
      if (!s_onceFinished) ++sawUnfinished;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(s_onceRuns, 1);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(sawUnfinished, 0);  // nobody returned before the initialiser had finished
  const int32_t entered = once.entered;
  EXPECT_EQ(entered, 16);  // each racer tried once; the initialiser waited for them all

  Lock::DoOnce(once, &SlowInitialiser, &argument);
  EXPECT_EQ(once.entered, entered);  // later calls leave the guard alone
  EXPECT_EQ(s_onceRuns, 1);
}

namespace {

struct Counted {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> destroyed{0};
  Counted() { ++made; }
  ~Counted() { ++destroyed; }
  // Reading 42 shows that the constructor really ran on the storage, also after a rebuild.
  int value = 42;
};

Lock::ConstructOnce<Counted> s_counted;

}  // namespace

TEST(LockConstructOnce, BuildsOnceAndAgainAfterDestroy) {
  std::vector<std::thread> threads;
  std::atomic<Counted*> seen[8];
  // The index is captured by value because the loop changes it while the threads run. Each thread
  // writes its own slot.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = s_counted.Get(); });
  for (std::thread& t : threads) t.join();
  for (auto& p : seen) EXPECT_EQ(p.load(), seen[0].load());
  EXPECT_EQ(Counted::made, 1);
  EXPECT_EQ(s_counted.Get()->value, 42);

  // Destroying also resets the once state, so the next Get builds a second object and the made
  // count goes to 2.
  s_counted.Destroy();
  EXPECT_EQ(Counted::destroyed, 1);
  s_counted.Destroy();  // nothing built: nothing to do
  EXPECT_EQ(Counted::destroyed, 1);
  EXPECT_EQ(s_counted.Get()->value, 42);
  EXPECT_EQ(Counted::made, 2);
  s_counted.Destroy();
}

TEST(LockRefCounted, ReleaseDeletesAtZero) {
  struct Object : Lock::RefCounted {
    explicit Object(bool& gone) : gone_(gone) {}
    ~Object() override { gone_ = true; }
    bool& gone_;
  };
  bool gone = false;
  // Must come from new, because the last Release deletes it. The count starts at 0, so references
  // are added before any is released.
  auto* object = new Object(gone);
  EXPECT_EQ(object->count, 0);
  Lock::Atomic::Increment(&object->count);
  Lock::Atomic::Increment(&object->count);
  EXPECT_EQ(object->Release(), 1);
  EXPECT_FALSE(gone);
  // The object is gone after this call. Only the flag, which lives in the test, may still be read.
  EXPECT_EQ(object->Release(), 0);
  EXPECT_TRUE(gone);
}

TEST(LockAtomic, CountsExactlyUnderContention) {
  std::atomic<int32_t> count{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10'000; ++j) Lock::Atomic::Increment(&count);
      for (int j = 0; j < 5'000; ++j) Lock::Atomic::Decrement(&count);
    });
  }
  for (std::thread& t : threads) t.join();
  // Each of the 8 threads adds 10,000 and takes away 5,000, so 8 × 5,000 remain. A lost update
  // would show as a different total.
  EXPECT_EQ(count, 40'000);

  // The arguments are the expected value, the new value and the target. The count is 40,000 and
  // not 1, so nothing is stored.
  EXPECT_FALSE(Lock::Atomic::CompareAndSwap(1, 2, &count));
  EXPECT_EQ(count, 40'000);
  EXPECT_TRUE(Lock::Atomic::CompareAndSwap(40'000, 7, &count));
  EXPECT_EQ(count, 7);
  // Both operations return the value after the change, not the one before.
  EXPECT_EQ(Lock::Atomic::Decrement(&count), 6);
  EXPECT_EQ(Lock::Atomic::Increment(&count), 7);
}
