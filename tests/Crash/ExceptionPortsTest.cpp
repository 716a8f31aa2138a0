// The platform's task interface: threads listed, named, parked and read;
// memory read without faulting; faults and signals delivered as messages to
// the threads that serve a port.
#include "Support/Forked.h"
#include "Support/Waiting.h"
#include "exceptions/ExceptionPorts.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace Exceptions = Platform::Exceptions;

// Loads the word at the address: "mov (%rdi), %rax; ret" (the load is 3
// bytes, so a server can step over it).
extern "C" uint64_t LoadWord(uint64_t address);
asm(R"(
  .text
  .globl LoadWord
  .type LoadWord, @function
LoadWord:
  mov (%rdi), %rax
  ret
  .size LoadWord, .-LoadWord
)");

namespace {

// A thread that counts until released.
struct Counter {
  std::atomic<uint64_t> count{0};
  std::atomic<uint32_t> thread{0};
  std::atomic<bool> stop{false};
  std::thread worker;
  explicit Counter(const char* name = nullptr)
      : worker([this, name] {
          if (name) Exceptions::SetThreadName(name);
          thread.store(Exceptions::CurrentThread());
          while (!stop.load(std::memory_order_relaxed)) count.fetch_add(1, std::memory_order_relaxed);
        }) {
    TestSupport::Eventually([this] { return count.load() > 0; });
  }
  ~Counter() {
    stop.store(true);
    worker.join();
  }
};

TEST(Threads, ListedAndNamedBeyondTheKernelsFifteenCharacters) {
  Counter counter("A Rather Long Thread Name");
  Exceptions::ThreadPort threads[Exceptions::kMaxThreads];
  size_t count = 0;
  ASSERT_TRUE(Exceptions::ListThreads(threads, Exceptions::kMaxThreads, count));
  EXPECT_NE(std::find(threads, threads + count, counter.thread.load()), threads + count);
  EXPECT_NE(std::find(threads, threads + count, Exceptions::MainThread()), threads + count);
  char name[64];
  ASSERT_TRUE(Exceptions::GetThreadName(counter.thread, name, sizeof name));
  EXPECT_STREQ(name, "A Rather Long Thread Name");
  // Cut to the buffer.
  ASSERT_TRUE(Exceptions::GetThreadName(counter.thread, name, 7));
  EXPECT_STREQ(name, "A Rath");
  EXPECT_FALSE(Exceptions::GetThreadName(0x7FFFFFF0, name, sizeof name));
  // Renamed behind the table's back (as a new thread under a reused id
  // would be): the kernel's name wins.
  pthread_setname_np(counter.worker.native_handle(), "other");
  ASSERT_TRUE(Exceptions::GetThreadName(counter.thread, name, sizeof name));
  EXPECT_STREQ(name, "other");
  // A list cut to its capacity still counts every thread.
  size_t all = 0;
  ASSERT_TRUE(Exceptions::ListThreads(threads, 1, all));
  EXPECT_EQ(all, count);
}

TEST(Threads, MemoryIsReadWithoutFaulting) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto* memory =
      static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  ASSERT_EQ(::mprotect(memory + page, page, PROT_NONE), 0);
  std::strcpy(memory + page - 4, "abc");
  char buffer[8] = {};
  EXPECT_TRUE(Exceptions::ReadMemory(reinterpret_cast<uint64_t>(memory + page - 4), buffer, 4));
  EXPECT_STREQ(buffer, "abc");
  // Across into the unreadable page, or in it: false, no fault.
  EXPECT_FALSE(Exceptions::ReadMemory(reinterpret_cast<uint64_t>(memory + page - 4), buffer, 8));
  EXPECT_FALSE(Exceptions::ReadMemory(reinterpret_cast<uint64_t>(memory + page), buffer, 1));
  EXPECT_FALSE(Exceptions::ReadMemory(0, buffer, 1));
  EXPECT_TRUE(Exceptions::IsReadable(reinterpret_cast<uint64_t>(memory)));
  EXPECT_FALSE(Exceptions::IsReadable(reinterpret_cast<uint64_t>(memory + page)));
  ::munmap(memory, 2 * page);
}

TEST(Threads, ASuspendedThreadHoldsStillAndShowsItsRegisters) {
  Counter counter;
  {
    Exceptions::ThreadSuspender suspender;
    ASSERT_TRUE(suspender.Suspend());
    const uint64_t before = counter.count.load();
    Exceptions::SavedThread saved;
    ASSERT_TRUE(Exceptions::GetThreadState(counter.thread, saved));
    EXPECT_NE(saved.thread.rip, 0u);
    EXPECT_NE(saved.thread.rsp, 0u);
    EXPECT_TRUE(saved.hasFloat);
    // The calling thread is never parked, and a second suspender of the same
    // thread finds the others parked already.
    Exceptions::SavedThread own;
    EXPECT_FALSE(Exceptions::GetThreadState(Exceptions::CurrentThread(), own));
    {
      Exceptions::ThreadSuspender nested;
      ASSERT_TRUE(nested.Suspend());
      EXPECT_TRUE(Exceptions::GetThreadState(counter.thread, saved));
    }
    EXPECT_TRUE(Exceptions::GetThreadState(counter.thread, saved));
    for (int i = 0; i < 1'000'000; ++i) asm volatile("" ::: "memory");
    EXPECT_EQ(counter.count.load(), before);
  }
  const uint64_t resumed = counter.count.load();
  EXPECT_TRUE(TestSupport::Eventually([&] { return counter.count.load() > resumed; }));
  Exceptions::SavedThread saved;
  EXPECT_FALSE(Exceptions::GetThreadState(counter.thread, saved));

  // One thread alone.
  Exceptions::ThreadSuspender one;
  EXPECT_FALSE(one.SuspendOne(Exceptions::CurrentThread()));
  Exceptions::ThreadSuspender single;
  ASSERT_TRUE(single.SuspendOne(counter.thread));
  EXPECT_TRUE(Exceptions::GetThreadState(counter.thread, saved));
  single.Resume();
  EXPECT_FALSE(Exceptions::GetThreadState(counter.thread, saved));
}

TEST(ExceptionPorts, AServerStepsAFaultingThreadOverItsFault) {
  const int code = TestSupport::RunForked([] {
    auto* port = new Exceptions::ExceptionPort(9);
    std::atomic<bool> served{false};
    std::atomic<int64_t> codes[2] = {{0}, {0}};
    std::atomic<int32_t> exception{0};
    std::thread server([&] {
      Exceptions::ExceptionMessage* message = port->Receive();
      exception.store(message->exception);
      codes[0].store(message->codes[0]);
      codes[1].store(message->codes[1]);
      Exceptions::ThreadState state = message->state.thread;
      state.rip += 3;  // past the load
      state.rax = 42;
      Exceptions::SetThreadState(message->thread, state);
      served.store(true);
      port->Reply(message, Exceptions::KERN_SUCCESS);
    });
    uint64_t loaded = 0;
    std::thread faulting([&] {
      Exceptions::PrepareThread();
      Exceptions::SetThreadExceptionPorts(Exceptions::EXC_MASK_BAD_ACCESS, port,
                                          Exceptions::EXCEPTION_DEFAULT | Exceptions::MACH_EXCEPTION_CODES,
                                          Exceptions::x86_THREAD_STATE);
      loaded = LoadWord(0x10);
    });
    faulting.join();
    server.join();
    if (!served || loaded != 42) return 1;
    if (exception != Exceptions::EXC_BAD_ACCESS || codes[0] != Exceptions::KERN_INVALID_ADDRESS || codes[1] != 0x10)
      return 2;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(ExceptionPorts, SignalsAreDeliveredAsMessagesAndTakeTheirDefaultWhenRefused) {
  const int code = TestSupport::RunForked([] {
    auto* port = new Exceptions::ExceptionPort(9);
    std::atomic<int> received{0};
    std::atomic<uint32_t> on{0};
    std::atomic<int> sender{0};
    std::thread server([&] {
      for (int i = 0; i < 2; ++i) {
        Exceptions::ExceptionMessage* message = port->Receive();
        received.fetch_add(1);
        on.store(message->thread);
        sender.store(message->info.si_code == SI_USER ? message->info.si_pid : -1);
        // The first is handled; the second is refused.
        port->Reply(message, i == 0 ? 0 : 1);
      }
    });
    if (Exceptions::SetSignalPort(SIGUSR1, port, false) != 0) return 1;
    // Signals from outside are taken on one thread.
    std::atomic<uint32_t> receiver{0};
    std::thread taker([&] {
      receiver.store(Exceptions::CurrentThread());
      for (;;) ::pause();
    });
    while (!receiver.load()) std::this_thread::yield();
    Exceptions::SetSignalThread(receiver.load());
    ::kill(::getpid(), SIGUSR1);
    while (received.load() < 1) std::this_thread::yield();
    if (on.load() != receiver.load() || sender.load() != ::getpid()) return 2;
    // Refused: the default action ends the process by the signal.
    ::kill(::getpid(), SIGUSR1);
    server.join();
    for (;;) ::pause();
  });
  // RunForked reports -1 for a child that a signal ended.
  EXPECT_EQ(code, -1);
}

TEST(ExceptionPorts, TheTasksPortsAreSavedAndRouted) {
  const int code = TestSupport::RunForked([] {
    auto* first = new Exceptions::ExceptionPort();
    Exceptions::SetTaskExceptionPorts(Exceptions::EXC_MASK_BAD_ACCESS | Exceptions::EXC_MASK_ARITHMETIC, first,
                                      Exceptions::EXCEPTION_DEFAULT, Exceptions::x86_THREAD_STATE);
    Exceptions::SavedPorts saved;
    Exceptions::GetTaskExceptionPorts(
        Exceptions::EXC_MASK_BAD_ACCESS | Exceptions::EXC_MASK_ARITHMETIC | Exceptions::EXC_MASK_BAD_INSTRUCTION,
        saved);
    // Two groups: the first port for two types, none for the third.
    if (saved.count != 2) return 1;
    const size_t ours = saved.ports[0] == first ? 0 : 1;
    if (saved.masks[ours] != (Exceptions::EXC_MASK_BAD_ACCESS | Exceptions::EXC_MASK_ARITHMETIC)) return 2;
    if (saved.ports[1 - ours] != nullptr || saved.masks[1 - ours] != Exceptions::EXC_MASK_BAD_INSTRUCTION) return 3;
    Exceptions::ExceptionPort* previous = nullptr;
    if (Exceptions::SetSignalPort(SIGKILL, first, false) == 0) return 4;  // cannot be caught
    Exceptions::SetSignalPort(SIGUSR2, first, true, &previous);
    if (previous != nullptr || Exceptions::SignalPort(SIGUSR2) != first) return 5;
    Exceptions::SetSignalPort(SIGUSR2, nullptr, false, &previous);
    if (previous != first || Exceptions::SignalPort(SIGUSR2) != nullptr) return 6;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(Threads, NoTracerIsAttached) { EXPECT_FALSE(Exceptions::IsBeingTraced()); }

}  // namespace
