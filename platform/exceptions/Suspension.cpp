// Suspending threads: the freeze signal parks a thread in its handler with
// its registers recorded until the suspender lets it go; the table of
// threads parked in an exception lends their registers to the same query.
//
// Each parked thread has a slot, named by the index the freeze signal
// carries. A slot goes idle -> requested (by the suspender) -> frozen (by the
// thread, registers saved) -> released (by `Resume`) -> idle (by the thread,
// once it leaves). A suspender that gives up on a thread marks its slot
// cancelled, and a late signal then finds nothing to do.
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
  SavedThread saved;
};
FreezeSlot g_slots[kMaxThreads];

// One suspension at a time: the thread holding the slots (0: none) and how
// many suspenders of that thread are active. A suspender inside another on
// the same thread finds the threads parked already and parks no more.
std::atomic<ThreadPort> g_suspending{0};
uint32_t g_depth = 0;  // touched by the owner only

std::once_flag g_handlerOnce;

void FreezeHandler(int, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const auto index = static_cast<size_t>(info->si_value.sival_int);
  if (info->si_code == SI_QUEUE && info->si_pid == ::getpid() && index < kMaxThreads) {
    FreezeSlot& slot = g_slots[index];
    uint32_t expected = kRequested;
    if (slot.thread.load(std::memory_order_acquire) == CurrentThread()) {
      SaveContext(context, slot.saved);
      if (slot.phase.compare_exchange_strong(expected, kFrozen, std::memory_order_acq_rel)) {
        FutexWakeAll(slot.phase);
        while (slot.phase.load(std::memory_order_acquire) == kFrozen) FutexWait(slot.phase, uint32_t{kFrozen});
        slot.phase.store(kIdle, std::memory_order_release);
        FutexWakeAll(slot.phase);
      }
    }
  }
  errno = savedErrno;
}

void InstallFreezeHandler() {
  struct sigaction action{};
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

// Waits until the slot is frozen, or gives up at the deadline; true when
// the thread is parked.
bool AwaitFrozen(FreezeSlot& slot, uint64_t deadline) {
  for (;;) {
    const uint32_t phase = slot.phase.load(std::memory_order_acquire);
    if (phase == kFrozen) return true;
    const uint64_t now = MonotonicMs();
    if (now >= deadline) {
      uint32_t expected = kRequested;
      if (slot.phase.compare_exchange_strong(expected, kCancelled)) return false;
      return slot.phase.load(std::memory_order_acquire) == kFrozen;
    }
    FutexWait(slot.phase, phase, static_cast<uint32_t>(deadline - now));
  }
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
      return true;
    }
    FutexWait(g_suspending, expected);
  }
}

void LeaveSuspension() {
  if (--g_depth > 0) return;
  const uint64_t deadline = MonotonicMs() + kFreezeTimeoutMs;
  for (FreezeSlot& slot : g_slots) {
    uint32_t phase = slot.phase.load(std::memory_order_acquire);
    if (phase == kFrozen) {
      slot.phase.store(kReleased, std::memory_order_release);
      FutexWakeAll(slot.phase);
    }
  }
  // Wait until every released thread has left its slot, so the slots can
  // be handed out again.
  for (FreezeSlot& slot : g_slots) {
    for (;;) {
      const uint32_t phase = slot.phase.load(std::memory_order_acquire);
      if (phase != kReleased) break;
      const uint64_t now = MonotonicMs();
      if (now >= deadline) break;
      FutexWait(slot.phase, phase, static_cast<uint32_t>(deadline - now));
    }
    if (slot.phase.load(std::memory_order_acquire) == kCancelled) slot.phase.store(kIdle, std::memory_order_release);
    slot.thread.store(0, std::memory_order_release);
  }
  g_suspending.store(0, std::memory_order_release);
  FutexWakeAll(g_suspending);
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
  size_t used = 0;
  for (size_t i = 0; i < m_count; ++i) {
    const ThreadPort thread = m_threads[i];
    bool kept = thread == self || detail::FindParked(thread) != nullptr;
    for (size_t k = 0; !kept && k < keepCount; ++k) kept = keep[k] == thread;
    if (kept) continue;
    FreezeSlot& slot = g_slots[used];
    slot.thread.store(thread, std::memory_order_release);
    slot.phase.store(kRequested, std::memory_order_release);
    if (SendFreeze(thread, used)) {
      ++used;
    } else {
      // The thread has ended since the list was read.
      slot.phase.store(kIdle, std::memory_order_release);
      slot.thread.store(0, std::memory_order_release);
    }
  }
  const uint64_t deadline = MonotonicMs() + kFreezeTimeoutMs;
  for (size_t i = 0; i < used; ++i) AwaitFrozen(g_slots[i], deadline);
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
  FreezeSlot& slot = g_slots[0];
  slot.thread.store(thread, std::memory_order_release);
  slot.phase.store(kRequested, std::memory_order_release);
  if (!SendFreeze(thread, 0)) {
    slot.phase.store(kIdle, std::memory_order_release);
    slot.thread.store(0, std::memory_order_release);
    return false;
  }
  return AwaitFrozen(slot, MonotonicMs() + kFreezeTimeoutMs);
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
    if (slot.thread.load(std::memory_order_acquire) == thread && slot.phase.load(std::memory_order_acquire) == kFrozen) {
      std::memcpy(&saved, &slot.saved, sizeof saved);
      return true;
    }
  }
  return false;
}

}  // namespace Platform::Exceptions
