/*
 * Checks the queue first on one thread, for order, empty-queue answers and swapping, then with
 * four producers and two consumers at once. The concurrent test gives every value a unique number,
 * so that counting the values afterwards shows a lost or doubled one. Consumers write to separate
 * vectors, which are read only after all threads have joined.
 */
#include "Tarnwick/Util/ThreadSafeQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using Tarnwick::Util::ThreadSafeQueue;

TEST(ThreadSafeQueue, FirstInFirstOut) {
  ThreadSafeQueue<std::string> queue;
  std::string out = "untouched";
  EXPECT_FALSE(queue.Pop(out));
  EXPECT_FALSE(queue.Pop());
  EXPECT_FALSE(queue.PopNoLock(out));
  EXPECT_EQ(out, "untouched");

  for (const char* text : {"a", "b", "c", "d"}) queue.Push(text);
  EXPECT_EQ(queue.Size(), 4u);
  EXPECT_EQ(queue.Front(), "a");
  queue.Front() = "A";  // a reference into the queue
  ASSERT_TRUE(queue.Pop(out));
  EXPECT_EQ(out, "A");
  EXPECT_TRUE(queue.Pop());  // drops "b"
  ASSERT_TRUE(queue.PopNoLock(out));
  EXPECT_EQ(out, "c");
  queue.Clear();
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_FALSE(queue.Pop(out));
}

TEST(ThreadSafeQueue, SwapTakesEverythingAndLeavesTheOtherSide) {
  ThreadSafeQueue<int> queue;
  for (int i = 0; i < 5; ++i) queue.Push(i);
  ThreadSafeQueue<int>::Container work{100, 101};
  // The exchange goes both ways: 100 and 101 land in the queue, where the later Pop finds 100
  // first.
  queue.Swap(work);
  EXPECT_EQ(work, (ThreadSafeQueue<int>::Container{0, 1, 2, 3, 4}));
  EXPECT_EQ(queue.Size(), 2u);
  int out;
  ASSERT_TRUE(queue.Pop(out));
  EXPECT_EQ(out, 100);
}

TEST(ThreadSafeQueue, CallablesAsTheRequestQueueHoldsThem) {
  ThreadSafeQueue<std::function<void()>> requests;
  int calls = 0;
  for (int i = 0; i < 3; ++i) requests.Push([&calls] { ++calls; });
  ThreadSafeQueue<std::function<void()>>::Container work;
  requests.Swap(work);
  for (auto& call : work) call();
  EXPECT_EQ(calls, 3);
}

TEST(ThreadSafeQueue, ConcurrentProducersPopAndSwapConsumersSeeEveryValueOnce) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20'000;
  ThreadSafeQueue<int> queue;
  std::atomic<int> producing{kProducers};
  std::vector<std::vector<int>> seen(2);

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // Producer 2 pushes 40000 to 59999, so value / kPerProducer gives back the producer.
      for (int i = 0; i < kPerProducer; ++i) queue.Push(p * kPerProducer + i);
      --producing;
    });
  }
  // One consumer pops element by element, the other takes whole batches.
  threads.emplace_back([&] {
    int value;
    // The counter must be read before the size: it falls after a producer's last push, so zero
    // means nothing more can arrive. Asked the other way round, a late push could be missed.
    while (producing > 0 || queue.Size() > 0) {
      if (queue.Pop(value)) seen[0].push_back(value);
    }
  });
  threads.emplace_back([&] {
    ThreadSafeQueue<int>::Container batch;
    while (producing > 0 || queue.Size() > 0) {
      queue.Swap(batch);
      seen[1].insert(seen[1].end(), batch.begin(), batch.end());
      // The next Swap hands this container to the queue, so values left in it would be consumed
      // twice.
      batch.clear();
    }
  });
  for (std::thread& thread : threads) thread.join();

  std::vector<int> count(kProducers * kPerProducer, 0);
  for (const auto& values : seen) {
    for (int value : values) ++count[value];
  }
  for (int value = 0; value < kProducers * kPerProducer; ++value) ASSERT_EQ(count[value], 1) << value;
  EXPECT_GT(seen[0].size() + seen[1].size(), 0u);
  // Each producer's values come out in the order pushed, within each consumer.
  for (const auto& values : seen) {
    // Starts at -1 so that producer 0's first value, 0, passes as greater.
    std::vector<int> last(kProducers, -1);
    for (int value : values) {
      EXPECT_GT(value, last[value / kPerProducer]);
      last[value / kPerProducer] = value;
    }
  }
}
