// Suspending threads: the freeze signal parks a thread in its handler with
// its registers recorded until the suspender lets it go; the table of
// threads parked in an exception lends their registers to the same query.
//
// Each parked thread has a slot, named by the index the freeze signal
// carries. A slot goes idle -> requested (by the suspender) -> frozen (by the
// thread, registers saved) -> released (by `Resume`) -> idle (by the thread,
// once it leaves). A suspender that gives up on a thread marks its slot
// cancelled, and a late signal then finds nothing to do. Slots are handed
// out in turn around the table, so a released thread has long left its slot
// when the slot comes round again, and `Resume` need not wait for it.
//
// The suspender spins briefly before it sleeps on a slot: a running thread
// answers the freeze signal within microseconds, and a sample of its stack
// (the hang check takes a thousand) should not pay for two sleeps.
#include "exceptions/ExceptionPorts.h"
#include "exceptions/Futex.h"
#include "exceptions/ParkedThreads.h"
#include "exceptions/Threads.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace Platform::Exceptions {

namespace {

using detail::FutexWait;
using detail::FutexWakeAll;
using detail::MonotonicMs;

enum Phase : uint32_t { kIdle = 0, kRequested = 1, kFrozen = 2, kReleased = 3, kCancelled = 4 };

struct FreezeSlot {
  std::atomic<ThreadPort> thread{0};
  std::atomic<uint32_t> phase{kIdle};
  // Who sleeps on the phase: a wake-up is a system call, paid only when
  // someone sleeps.
  std::atomic<uint32_t> sleepers{0};
  SavedThread saved;
};
FreezeSlot g_slots[kMaxThreads];
// The next slot to hand out (taken modulo the table's size).
std::atomic<uint32_t> g_nextSlot{0};

// One suspension at a time: the thread holding it (0: none) and how many
// suspenders of that thread are active. A suspender inside another on the
// same thread finds the threads parked already and parks no more.
std::atomic<ThreadPort> g_suspending{0};
uint32_t g_depth = 0;  // touched by the owner only
// The slots of the suspension in force, [g_first, g_first + g_used).
uint32_t g_first = 0;
uint32_t g_used = 0;

std::once_flag g_handlerOnce;

constexpr int kSpins = 4000;

// Waits until the slot's phase is no longer `phase`: spins first, then
// sleeps (counted, so the other side knows to wake it); false at the
// deadline (0: none).
bool AwaitChange(FreezeSlot& slot, uint32_t phase, uint64_t deadline) {
  for (int spin = 0; spin < kSpins; ++spin) {
    if (slot.phase.load(std::memory_order_acquire) != phase) return true;
    __builtin_ia32_pause();
  }
  for (;;) {
    uint32_t timeout = 0;
    if (deadline) {
      const uint64_t now = MonotonicMs();
      if (now >= deadline) return slot.phase.load(std::memory_order_acquire) != phase;
      timeout = static_cast<uint32_t>(deadline - now);
    }
    slot.sleepers.fetch_add(1, std::memory_order_acq_rel);
    if (slot.phase.load(std::memory_order_acquire) == phase) FutexWait(slot.phase, phase, timeout);
    slot.sleepers.fetch_sub(1, std::memory_order_acq_rel);
    if (slot.phase.load(std::memory_order_acquire) != phase) return true;
  }
}

// Moves the slot on and wakes whoever sleeps on it.
void SetPhase(FreezeSlot& slot, uint32_t phase) {
  slot.phase.store(phase, std::memory_order_seq_cst);
  if (slot.sleepers.load(std::memory_order_seq_cst)) FutexWakeAll(slot.phase);
}

void FreezeHandler(int, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const auto index = static_cast<size_t>(info->si_value.sival_int);
  if (info->si_code == SI_QUEUE && info->si_pid == ::getpid() && index < kMaxThreads) {
    FreezeSlot& slot = g_slots[index];
    uint32_t expected = kRequested;
    if (slot.thread.load(std::memory_order_acquire) == CurrentThread()) {
      SaveContext(context, slot.saved);
      if (slot.phase.compare_exchange_strong(expected, kFrozen, std::memory_order_seq_cst)) {
        if (slot.sleepers.load(std::memory_order_seq_cst)) FutexWakeAll(slot.phase);
        AwaitChange(slot, kFrozen, 0);
        slot.phase.store(kIdle, std::memory_order_release);
      }
    }
  }
  errno = savedErrno;
}

void InstallFreezeHandler() {
  struct sigaction action {};
  action.sa_sigaction = FreezeHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(FreezeSignal(), &action, nullptr);
}

bool SendFreeze(ThreadPort thread, size_t index) {
  siginfo_t info{};
  info.si_signo = FreezeSignal();
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_int = static_cast<int>(index);
  return ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), thread, FreezeSignal(), &info) == 0;
}

// Waits until the thread answered; true when it is parked.
bool AwaitFrozen(FreezeSlot& slot, uint64_t deadline) {
  if (AwaitChange(slot, kRequested, deadline)) return slot.phase.load(std::memory_order_acquire) == kFrozen;
  uint32_t expected = kRequested;
  if (slot.phase.compare_exchange_strong(expected, kCancelled)) return false;
  return slot.phase.load(std::memory_order_acquire) == kFrozen;
}

// Takes `count` slots in turn; each is idle (its last thread has left it)
// or given up on after the time limit.
uint32_t TakeSlots(uint32_t count) {
  const uint32_t first = g_nextSlot.fetch_add(count, std::memory_order_relaxed) % kMaxThreads;
  const uint64_t deadline = MonotonicMs() + kFreezeTimeoutMs;
  for (uint32_t i = 0; i < count; ++i) {
    FreezeSlot& slot = g_slots[(first + i) % kMaxThreads];
    AwaitChange(slot, kReleased, deadline);
    if (slot.phase.load(std::memory_order_acquire) == kCancelled) slot.phase.store(kIdle, std::memory_order_release);
  }
  return first;
}

// True when the caller is the outermost suspender (and must park threads).
bool EnterSuspension() {
  std::call_once(g_handlerOnce, InstallFreezeHandler);
  const ThreadPort self = CurrentThread();
  if (g_suspending.load(std::memory_order_acquire) == self) {
    ++g_depth;
    return false;
  }
  for (;;) {
    ThreadPort expected = 0;
    if (g_suspending.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
      g_depth = 1;
      g_used = 0;
      return true;
    }
    FutexWait(g_suspending, expected);
  }
}

void LeaveSuspension() {
  if (--g_depth > 0) return;
  for (uint32_t i = 0; i < g_used; ++i) {
    FreezeSlot& slot = g_slots[(g_first + i) % kMaxThreads];
    if (slot.phase.load(std::memory_order_acquire) == kFrozen) SetPhase(slot, kReleased);
  }
  g_used = 0;
  g_suspending.store(0, std::memory_order_release);
  FutexWakeAll(g_suspending);
}

// Parks the threads, each in a slot of its own from `first` on; the number
// of slots used.
uint32_t Park(const ThreadPort* threads, size_t count, uint32_t first) {
  uint32_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    FreezeSlot& slot = g_slots[(first + used) % kMaxThreads];
    slot.thread.store(threads[i], std::memory_order_release);
    slot.phase.store(kRequested, std::memory_order_release);
    if (SendFreeze(threads[i], (first + used) % kMaxThreads)) {
      ++used;
    } else {
      // The thread has ended since the list was read.
      slot.phase.store(kIdle, std::memory_order_release);
      slot.thread.store(0, std::memory_order_release);
    }
  }
  const uint64_t deadline = MonotonicMs() + kFreezeTimeoutMs;
  for (uint32_t i = 0; i < used; ++i) AwaitFrozen(g_slots[(first + i) % kMaxThreads], deadline);
  return used;
}

bool IsParked(ThreadPort thread) {
  if (detail::FindParked(thread)) return true;
  for (const FreezeSlot& slot : g_slots) {
    if (slot.thread.load(std::memory_order_acquire) == thread && slot.phase.load(std::memory_order_acquire) == kFrozen)
      return true;
  }
  return false;
}

}  // namespace

int FreezeSignal() { return SIGRTMIN + 6; }

bool ThreadSuspender::Suspend(const ThreadPort* keep, size_t keepCount) {
  if (m_active) return true;
  if (!ListThreads(m_threads, kMaxThreads, m_count)) {
    m_count = 0;
    return false;
  }
  if (m_count > kMaxThreads) m_count = kMaxThreads;
  m_active = true;
  if (!EnterSuspension()) return true;
  const ThreadPort self = CurrentThread();
  ThreadPort parking[kMaxThreads];
  size_t count = 0;
  for (size_t i = 0; i < m_count; ++i) {
    const ThreadPort thread = m_threads[i];
    bool kept = thread == self || thread == WatchdogThread() || detail::FindParked(thread) != nullptr;
    for (size_t k = 0; !kept && k < keepCount; ++k) kept = keep[k] == thread;
    if (!kept) parking[count++] = thread;
  }
  g_first = TakeSlots(static_cast<uint32_t>(count));
  g_used = Park(parking, count, g_first);
  return true;
}

bool ThreadSuspender::SuspendOne(ThreadPort thread) {
  if (m_active || thread == CurrentThread()) return false;
  m_active = true;
  m_threads[0] = thread;
  m_count = 1;
  // Inside a suspension of this thread: parked already, or not at all.
  if (!EnterSuspension()) return IsParked(thread);
  if (detail::FindParked(thread)) return true;
  g_first = TakeSlots(1);
  g_used = Park(&thread, 1, g_first);
  return g_used == 1 && g_slots[g_first].phase.load(std::memory_order_acquire) == kFrozen;
}

void ThreadSuspender::Resume() {
  if (!m_active) return;
  m_active = false;
  LeaveSuspension();
}

bool GetThreadState(ThreadPort thread, SavedThread& saved) {
  if (const SavedThread* parked = detail::FindParked(thread)) {
    std::memcpy(&saved, parked, sizeof saved);
    return true;
  }
  for (const FreezeSlot& slot : g_slots) {
    if (slot.thread.load(std::memory_order_acquire) == thread &&
        slot.phase.load(std::memory_order_acquire) == kFrozen) {
      std::memcpy(&saved, &slot.saved, sizeof saved);
      return true;
    }
  }
  return false;
}

}  // namespace Platform::Exceptions
