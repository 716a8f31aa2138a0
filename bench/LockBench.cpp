// The recursive mutex against std::recursive_mutex, and the event's
// set-to-wake latency against the same auto-reset event built from a
// std::condition_variable and a std::mutex.
#include "Tarnwick/Lock.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Lock = Tarnwick::Lock;

static void MutexEnterLeave_ours(benchmark::State& state) {
  Lock::RMutex mutex;
  for (auto _ : state) {
    Lock::MutexEnter(mutex.mutex);
    Lock::MutexLeave(mutex.mutex);
  }
  state.SetItemsProcessed(state.iterations());
}

static void MutexEnterLeave_ref(benchmark::State& state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}

namespace {

// The reference: an auto-reset event with at most one pending signal.
class CondVarEvent {
 public:
  void Set() {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

struct OurEvent {
  OurEvent() { Lock::EventCreate(event); }
  ~OurEvent() { Lock::EventDestroy(event); }
  void Set() { Lock::EventSet(event); }
  void Wait() { Lock::EventWaitForever(event); }
  Lock::Event event;
};

// One iteration is a round trip: this thread sets `ping` and waits for the
// partner's `pong`, so it measures two set-to-wake hand-overs between threads.
template <class Event>
void PingPong(benchmark::State& state) {
  Event ping, pong;
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      ping.Wait();
      if (stop.load(std::memory_order_relaxed)) return;
      pong.Set();
    }
  });
  for (auto _ : state) {
    ping.Set();
    pong.Wait();
  }
  stop = true;
  ping.Set();
  partner.join();
  state.SetItemsProcessed(state.iterations() * 2);
}

}  // namespace

static void EventSetToWake_ours(benchmark::State& state) { PingPong<OurEvent>(state); }
static void EventSetToWake_ref(benchmark::State& state) { PingPong<CondVarEvent>(state); }

BENCHMARK(MutexEnterLeave_ours)->Name("MutexEnterLeave/ours");
BENCHMARK(MutexEnterLeave_ref)->Name("MutexEnterLeave/ref");
BENCHMARK(EventSetToWake_ours)->Name("EventSetToWake/ours")->UseRealTime();
BENCHMARK(EventSetToWake_ref)->Name("EventSetToWake/ref")->UseRealTime();

BENCHMARK_MAIN();
