// The thread-safe queue against the same queue built from a
// std::recursive_mutex and a std::deque: a push and a pop on one thread, and
// a hand-over of items from a producer thread to a consumer thread.
#include "Tarnwick/Util/ThreadSafeQueue.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <thread>

namespace {

// The reference: the plain standard-library form of the same queue.
class StdQueue {
 public:
  void Push(const int& value) {
    std::lock_guard lock(mutex_);
    queue_.push_back(value);
  }
  bool Pop(int& out) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    return true;
  }

 private:
  std::recursive_mutex mutex_;
  std::deque<int> queue_;
};

using OurQueue = Tarnwick::Util::ThreadSafeQueue<int>;

template <class Queue>
void PushPop(benchmark::State& state) {
  Queue queue;
  int out = 0;
  for (auto _ : state) {
    queue.Push(1);
    queue.Pop(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// One producer pushes `count` items while this thread pops them all.
template <class Queue>
void HandOver(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Queue queue;
    std::thread producer([&] {
      for (int i = 0; i < count; ++i) queue.Push(i);
    });
    int taken = 0, out;
    while (taken < count) {
      if (queue.Pop(out)) ++taken;
    }
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

}  // namespace

BENCHMARK(PushPop<OurQueue>)->Name("QueuePushPop/ours");
BENCHMARK(PushPop<StdQueue>)->Name("QueuePushPop/ref");
BENCHMARK(HandOver<OurQueue>)->Name("QueueHandOver/ours")->Arg(100'000)->UseRealTime();
BENCHMARK(HandOver<StdQueue>)->Name("QueueHandOver/ref")->Arg(100'000)->UseRealTime();

BENCHMARK_MAIN();
