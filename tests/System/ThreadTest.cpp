#include "Tarnwick/Thread.h"

#include "Tarnwick/Lock.h"
#include "System/Thread/SystemThread.h"
#include "System/Time/TimerClock.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Thread = Tarnwick::Thread;
namespace Lock = Tarnwick::Lock;
using Thread::ThreadRecord;

namespace {

constexpr int64_t kMs = 1'000'000;

using TestSupport::Eventually;

bool IsRegistered(const char* name) {
  struct Search {
    const char* name;
    bool found = false;
  } search{name};
  Thread::EnumerateThreads(
      [](ThreadRecord* record, void* context) {
        auto* s = static_cast<Search*>(context);
        if (std::strcmp(record->name, s->name) == 0) s->found = true;
      },
      &search);
  return search.found;
}

// What a thread procedure saw of itself.
struct Seen {
  std::atomic<bool> ran{false};
  ThreadRecord* current = nullptr;
  std::string name;
  std::string systemName;  // what the system calls it
  bool main = true;
};

uint32_t Observe(void* argument) {
  auto* seen = static_cast<Seen*>(argument);
  seen->current = Thread::CurrentThread();
  seen->name = Thread::GetDebugName(nullptr);
  std::ifstream comm("/proc/thread-self/comm");
  std::getline(comm, seen->systemName);
  seen->main = Thread::IsMainThread();
  seen->ran = true;
  return 0x5eed;
}

}  // namespace

TEST(Thread, NamedThreadKnowsItsRecordAndName) {
  Seen seen;
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Thread::Create(&Observe, &seen, record, "Setup Worker Thread", 0, 0));
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(Thread::GetDebugName(record), "Setup Worker Thread");
  EXPECT_TRUE(Thread::WaitForever(record));
  EXPECT_EQ(seen.current, record);
  EXPECT_EQ(seen.name, "Setup Worker Thread");
  EXPECT_EQ(seen.systemName, "Setup Worker Th");  // the 15 bytes the system keeps
  EXPECT_FALSE(seen.main);
  EXPECT_EQ(record->result, 0x5eedu);
  EXPECT_FALSE(Thread::Exists(record));
  EXPECT_TRUE(Thread::WaitForever(record));  // finished: at once
  EXPECT_TRUE(Thread::Close(record));
}

TEST(Thread, MainAndForeignThreads) {
  // The test body runs on the thread that ran static initialisation.
  EXPECT_TRUE(Thread::IsMainThread());
  ThreadRecord* main = Thread::CurrentThread();
  ASSERT_NE(main, nullptr);
  EXPECT_STREQ(Thread::GetDebugName(nullptr), "");
  EXPECT_TRUE(Thread::Exists(main));

  std::thread foreign([main] {
    EXPECT_EQ(Thread::CurrentThread(), nullptr);
    EXPECT_FALSE(Thread::IsMainThread());
    EXPECT_STREQ(Thread::GetDebugName(nullptr), "");
    EXPECT_FALSE(Thread::WaitForever(main));  // the main thread cannot be joined
  });
  foreign.join();
  EXPECT_TRUE(Thread::WaitForever(nullptr));
  EXPECT_STREQ(Thread::GetDebugName(nullptr), "");
}

TEST(Thread, SuspendedThreadRunsOnlyAfterResume) {
  Seen seen;
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Thread::Create(&Observe, &seen, record, "Suspended", Thread::kCreateSuspended, 0));
  EXPECT_EQ(record->state, 0);

  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    Thread::WaitForever(record);
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(seen.ran);
  EXPECT_FALSE(waited);  // WaitForever blocks while the thread is held
  EXPECT_TRUE(Thread::Exists(record));

  EXPECT_TRUE(Thread::Resume(record));
  waiter.join();
  EXPECT_TRUE(seen.ran);
  EXPECT_EQ(seen.current, record);
  EXPECT_FALSE(Thread::Exists(record));
  EXPECT_TRUE(Thread::Resume(record));  // a finished thread stays finished
  EXPECT_FALSE(Thread::Exists(record));
  Thread::Close(record);
}

TEST(Thread, DetachedThreadFreesItsRecordWhenItEnds) {
  static Lock::REvent go;
  ASSERT_TRUE(Thread::Create(
      [](void*) -> uint32_t {
        Lock::EventWaitForever(go.event);
        return 0;
      },
      nullptr, "Detached Worker"));
  EXPECT_TRUE(IsRegistered("Detached Worker"));
  Lock::EventSet(go.event);
  EXPECT_TRUE(Eventually([] { return !IsRegistered("Detached Worker"); }));
}

TEST(Thread, WaitingForItselfFails) {
  struct Self {
    ThreadRecord* record;
    bool waited = true;
  } self;
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Thread::Create(
      [](void* argument) -> uint32_t {
        auto* s = static_cast<Self*>(argument);
        s->waited = Thread::WaitForever(Thread::CurrentThread());
        return 0;
      },
      &self, record, "Self", 0, 0));
  EXPECT_TRUE(Thread::WaitForever(record));
  EXPECT_FALSE(self.waited);
  Thread::Close(record);
}

TEST(Thread, StackSizeIsTheGivenOrTheDefault) {
  auto stackOf = [](int32_t given) {
    size_t size = 0;
    ThreadRecord* record = nullptr;
    EXPECT_TRUE(Thread::Create(
        [](void* argument) -> uint32_t {
          pthread_attr_t attributes;
          pthread_getattr_np(pthread_self(), &attributes);
          pthread_attr_getstacksize(&attributes, static_cast<size_t*>(argument));
          pthread_attr_destroy(&attributes);
          return 0;
        },
        &size, record, "Stack", 0, given));
    Thread::WaitForever(record);
    Thread::Close(record);
    return size;
  };
  // Above the system's 8 MB default; the system may hand out a larger cached
  // stack, never a smaller one.
  EXPECT_GE(stackOf(16 << 20), size_t{16} << 20);
  Thread::SetDefaultStackSize(24 << 20);
  EXPECT_GE(stackOf(0), size_t{24} << 20);
  Thread::SetDefaultStackSize(0);
}

TEST(Thread, KilledThreadEndsAndIsFreed) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer does not follow a thread cancelled inside an intercepted call";
#endif
#endif
  ThreadRecord* record = nullptr;
  ASSERT_TRUE(Thread::Create(
      [](void*) -> uint32_t {
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a cancellation point
      },
      nullptr, record, "Doomed", 0, 0));
  EXPECT_TRUE(Thread::Kill(record));
  EXPECT_FALSE(Thread::Exists(record));
  EXPECT_TRUE(Thread::WaitForever(record));
  Thread::Close(record);
  EXPECT_TRUE(Eventually([] { return !IsRegistered("Doomed"); }));
}

TEST(Thread, UnsupportedOperationsReportFalse) {
  Thread::Affinity affinity{};
  EXPECT_FALSE(Thread::SetPriority(Thread::CurrentThread(), 1));
  EXPECT_FALSE(Thread::SetAffinity(Thread::CurrentThread(), affinity));
  EXPECT_FALSE(Thread::GetAffinity(Thread::CurrentThread(), affinity));
}

// ---- Thread-local storage -------------------------------------------------

namespace {

struct Tracked {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> deleted{0};
  Tracked() { ++made; }
  ~Tracked() { ++deleted; }
  int value = 0;
};

Thread::TLSSlot s_trackedSlot;

Tracked* Mine() {
  using Object = Thread::LocalObject<Tracked>;
  return static_cast<Tracked*>(Thread::RegisterLocalStorage(s_trackedSlot, &Object::New, nullptr, &Object::Delete));
}

}  // namespace

TEST(ThreadLocalStorage, OneObjectPerThreadDeletedAtThreadExit) {
  const int madeBefore = Tracked::made, deletedBefore = Tracked::deleted;
  auto useTwice = [](void*) -> uint32_t {
    Tracked* first = Mine();
    first->value = 7;
    return Mine() == first && Mine()->value == 7 ? 1 : 0;
  };

  std::vector<ThreadRecord*> records(4);
  for (ThreadRecord*& record : records) ASSERT_TRUE(Thread::Create(useTwice, nullptr, record, "TLS", 0, 0));
  uint32_t foreignResult = 0;
  std::thread foreign([&] { foreignResult = useTwice(nullptr); });  // any thread, not only the library's
  foreign.join();
  for (ThreadRecord* record : records) {
    Thread::WaitForever(record);
    EXPECT_EQ(record->result, 1u);
    Thread::Close(record);
  }
  EXPECT_EQ(foreignResult, 1u);
  EXPECT_EQ(Tracked::made - madeBefore, 5);  // the constructor ran once per thread
  EXPECT_EQ(Tracked::deleted - deletedBefore, 5);
  EXPECT_TRUE(Thread::TLSSlotIsAllocated(s_trackedSlot));
}

TEST(ThreadLocalStorage, UnregisterAndMainThreadDestructors) {
  Tracked* mine = Mine();
  EXPECT_EQ(Mine(), mine);
  const int deletedBefore = Tracked::deleted;
  EXPECT_TRUE(Thread::UnregisterLocalStorage(s_trackedSlot));
  EXPECT_EQ(Tracked::deleted - deletedBefore, 1);
  EXPECT_EQ(Thread::GetLocalStorage(s_trackedSlot), nullptr);

  // What runs for the main thread at process exit destroys its objects and
  // leaves nothing behind that could be reached afterwards.
  Mine();
  System_Thread::RunExternalTLSDestructors();
  EXPECT_EQ(Tracked::deleted - deletedBefore, 2);
  EXPECT_EQ(Thread::GetLocalStorage(s_trackedSlot), nullptr);
  EXPECT_NE(Thread::CurrentThread(), nullptr);  // the record slot has no destructor
}

TEST(ThreadLocalStorage, PlainSlots) {
  static Thread::TLSSlot slot;
  int a = 1, b = 2;
  EXPECT_FALSE(Thread::TLSSlotIsAllocated(slot));
  EXPECT_FALSE(Thread::SetLocalStorage(slot, &a));
  EXPECT_EQ(Thread::GetLocalStorage(slot), nullptr);
  ASSERT_TRUE(Thread::AllocateLocalStorage(slot));
  EXPECT_TRUE(Thread::AllocateLocalStorage(slot));  // already allocated
  EXPECT_TRUE(Thread::SetLocalStorage(slot, &a));
  std::thread([&] {
    EXPECT_EQ(Thread::GetLocalStorage(slot), nullptr);
    Thread::SetLocalStorage(slot, &b);
    EXPECT_EQ(Thread::GetLocalStorage(slot), &b);
  }).join();
  EXPECT_EQ(Thread::GetLocalStorage(slot), &a);
  Thread::FreeLocalStorage(slot);
  EXPECT_FALSE(Thread::TLSSlotIsAllocated(slot));
  EXPECT_EQ(Thread::GetLocalStorage(slot), nullptr);
}

// ---- Watchdog and housekeeper on a stepped clock ---------------------------

namespace {

// A timer clock that stands still: a sleeping timer thread waits until the
// test lets it go, and only then does the time advance by the sleep asked
// for. The tests see every pass end and step the time pass by pass.
class SteppedClock final : public System_Time::TimerClock {
 public:
  explicit SteppedClock(int64_t start) : now_(start) {}

  int64_t Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void Sleep(uint32_t milliseconds) override {
    std::unique_lock lock(mutex_);
    const size_t ticket = sleeps_.size();
    sleeps_.push_back(milliseconds);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ > ticket; });
  }

  // Waits until the timer thread has begun its n-th sleep (n passes done).
  bool AwaitSleeps(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_.size() >= n; });
  }

  // Ends the oldest unfinished sleep, advancing the time by its length.
  void ReleaseOne() {
    std::lock_guard lock(mutex_);
    now_ += int64_t{sleeps_.at(released_)} * kMs;
    ++released_;
    changed_.notify_all();
  }

  std::vector<uint32_t> Sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t now_;
  std::vector<uint32_t> sleeps_;
  size_t released_ = 0;
};

// Timer threads never end, so their clock must outlive the test.
SteppedClock& InstallSteppedClock(int64_t start) {
  auto* clock = new SteppedClock(start);
  System_Time::SetTimerClock(clock);
  return *clock;
}

std::mutex s_reportsMutex;
std::vector<std::string> s_reports;

void Report(ThreadRecord* record) {
  std::lock_guard lock(s_reportsMutex);
  s_reports.emplace_back(record->name);
}

size_t ReportsOf(const char* name) {
  std::lock_guard lock(s_reportsMutex);
  size_t n = 0;
  for (const std::string& r : s_reports) n += r == name;
  return n;
}

uint32_t WaitForEvent(void* event) {
  Lock::EventWaitForever(*static_cast<Lock::Event*>(event));
  return 0;
}

}  // namespace

TEST(ThreadWatchdog, ReportsSilentThreadsOnEveryPass) {
  SteppedClock& clock = InstallSteppedClock(700'000 * 1'000 * kMs);
  Lock::REvent endSilent, endUnwatched;
  ThreadRecord* silent = nullptr;
  ThreadRecord* unwatched = nullptr;
  ASSERT_TRUE(Thread::Create(&WaitForEvent, &endSilent.event, silent, "Silent", 0, 0));
  ASSERT_TRUE(Thread::Create(&WaitForEvent, &endUnwatched.event, unwatched, "Unwatched", 0, 0));
  Thread::SetWatchdogTriggeredCallback(&Report);
  Thread::SetWatchdogThreshold(unwatched, 0);
  Thread::SetWatchdogThreshold(silent, 1000 * kMs);  // pings it at 0 ms and starts the watchdog

  // Passes every 250 ms: at 0, 250, 500 and 750 ms the ping is not old enough;
  // from 1000 ms on it is reported on every pass.
  size_t passes = 0;
  auto pass = [&] {
    if (passes) clock.ReleaseOne();
    return clock.AwaitSleeps(++passes);
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pass());
  EXPECT_EQ(ReportsOf("Silent"), 0u);
  ASSERT_TRUE(pass());
  EXPECT_EQ(ReportsOf("Silent"), 1u);
  ASSERT_TRUE(pass());
  EXPECT_EQ(ReportsOf("Silent"), 2u);

  // A ping at 1250 ms quiets it until 2250 ms.
  Thread::PingThread(silent);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pass());
  EXPECT_EQ(ReportsOf("Silent"), 2u);
  ASSERT_TRUE(pass());
  EXPECT_EQ(ReportsOf("Silent"), 3u);

  // Without a callback nothing happens.
  Thread::SetWatchdogTriggeredCallback(nullptr);
  ASSERT_TRUE(pass());
  EXPECT_EQ(ReportsOf("Silent"), 3u);
  EXPECT_EQ(ReportsOf("Unwatched"), 0u);
  for (uint32_t ms : clock.Sleeps()) EXPECT_EQ(ms, 250u);

  Lock::EventSet(endSilent.event);
  Lock::EventSet(endUnwatched.event);
  Thread::WaitForever(silent);
  Thread::WaitForever(unwatched);
  Thread::Close(silent);
  Thread::Close(unwatched);
}

namespace {

std::atomic<int> s_everyPassRuns{0};
std::atomic<int> s_timedRuns{0};

int64_t EveryPass(void*) {
  ++s_everyPassRuns;
  return 0;
}

// Due again 250 ms later on its first two runs, then on every pass.
int64_t Timed(void*) {
  return ++s_timedRuns <= 2 ? System_Time::GetTimerClock().Now() + 250 * kMs : 0;
}

}  // namespace

TEST(ThreadHousekeeper, RunsDueItemsAndNeverSpins) {
  SteppedClock& clock = InstallSteppedClock(123'456 * 1'000 * kMs);
  Thread::AddHousekeeperItem(&Timed, nullptr);
  ASSERT_TRUE(clock.AwaitSleeps(1));  // first pass at 0 ms: the timed item ran, due at 250 ms
  EXPECT_EQ(s_timedRuns, 1);
  Thread::AddHousekeeperItem(&EveryPass, nullptr);

  struct Pass {
    int everyPass, timed;
    uint32_t sleep;
  } expected[] = {
      {0, 1, 100},  //   0 ms: sleeps until the timed item's 250 ms, at most 100 ms
      {1, 1, 100},  // 100 ms
      {2, 1, 50},   // 200 ms: 50 ms short of it
      {3, 2, 100},  // 250 ms: the timed item runs, due at 500 ms
      {4, 2, 100},  // 350 ms
      {5, 2, 50},   // 450 ms
      {6, 3, 100},  // 500 ms: it keeps its due time; nothing is due later, so a full 100 ms
      {7, 4, 100},  // 600 ms: both run on every pass now, 100 ms apart
      {8, 5, 100},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    if (i) {
      clock.ReleaseOne();
      ASSERT_TRUE(clock.AwaitSleeps(i + 1));
    }
    EXPECT_EQ(s_everyPassRuns, expected[i].everyPass) << "pass " << i;
    EXPECT_EQ(s_timedRuns, expected[i].timed) << "pass " << i;
    EXPECT_EQ(clock.Sleeps()[i], expected[i].sleep) << "pass " << i;
  }
}
