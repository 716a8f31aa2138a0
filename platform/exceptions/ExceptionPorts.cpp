// Exception ports over signals: the one signal handler that turns a fault
// or a signal into a message for a port and parks the thread until the
// port's answer, the ports' message slots, and the tables that route
// exception types and signals to ports.
//
// The handler's way for one signal:
//   1. A fault raised by the processor (a kernel-sent SIGSEGV, SIGBUS,
//      SIGILL, SIGFPE or SIGTRAP) is classified into an exception type and
//      codes and sent to the thread's port for that type, else the task's.
//      KERN_SUCCESS ends the signal: the thread resumes with the registers
//      the server left it.
//   2. Otherwise the port routed for the signal, when there is one, gets a
//      signal message; 0 resumes the thread.
//   3. Otherwise the signal takes its default action: the handler is taken
//      down, and a fault runs its instruction again while any other signal
//      is raised once more, both now meeting the default.
#include "exceptions/ExceptionPorts.h"
#include "exceptions/Futex.h"
#include "exceptions/ParkedThreads.h"
#include "Tarnwick/StdMutex.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace Platform::Exceptions {

namespace detail {
namespace {

struct ParkedEntry {
  std::atomic<ThreadPort> thread{0};
  SavedThread* saved = nullptr;
  bool* changed = nullptr;
};
constexpr size_t kParkedEntries = 64;
ParkedEntry g_parked[kParkedEntries];

}  // namespace

bool MarkParked(ThreadPort thread, SavedThread* saved, bool* changed) {
  // A thread already stopped (its message passed on by a server) keeps its
  // first record.
  if (FindParked(thread)) return false;
  for (ParkedEntry& entry : g_parked) {
    ThreadPort free = 0;
    if (entry.thread.load(std::memory_order_relaxed) == 0 && entry.thread.compare_exchange_strong(free, ~0u)) {
      entry.saved = saved;
      entry.changed = changed;
      entry.thread.store(thread, std::memory_order_release);
      return true;
    }
  }
  return false;
}

void UnmarkParked(ThreadPort thread) {
  for (ParkedEntry& entry : g_parked) {
    if (entry.thread.load(std::memory_order_acquire) == thread) {
      entry.saved = nullptr;
      entry.changed = nullptr;
      entry.thread.store(0, std::memory_order_release);
      return;
    }
  }
}

SavedThread* FindParked(ThreadPort thread) {
  for (ParkedEntry& entry : g_parked) {
    if (entry.thread.load(std::memory_order_acquire) == thread) return entry.saved;
  }
  return nullptr;
}

bool MarkParkedChanged(ThreadPort thread) {
  for (ParkedEntry& entry : g_parked) {
    if (entry.thread.load(std::memory_order_acquire) == thread && entry.changed) {
      *entry.changed = true;
      return true;
    }
  }
  return false;
}

}  // namespace detail

namespace {

using detail::FutexWait;
using detail::FutexWakeAll;

// ---- Routing tables ----------------------------------------------------------------

// Serialises changes of the tables and of the handler's installation; the
// handler reads the tables' atomics without it.
Tarnwick::Lock::StdMutex g_routeMutex;

struct Route {
  std::atomic<ExceptionPort*> port{nullptr};
  std::atomic<int32_t> behavior{0};
  std::atomic<int32_t> flavor{0};
};
Route g_taskPorts[kExceptionTypes];

struct ThreadPorts {
  std::atomic<ThreadPort> thread{0};
  Route routes[kExceptionTypes];
};
constexpr size_t kThreadPortEntries = 32;
ThreadPorts g_threadPorts[kThreadPortEntries];

constexpr int kSignals = 65;
struct SignalRoute {
  std::atomic<ExceptionPort*> port{nullptr};
  std::atomic<bool> resetOnEntry{false};
};
SignalRoute g_signalPorts[kSignals];
// Whether the dispatcher is the signal's handler now.
std::atomic<bool> g_dispatching[kSignals];
std::atomic<ThreadPort> g_signalThread{0};
// The mark of a kill's signal passed on to the receiving thread.
constexpr int kForwardedSignal = 0x54574B46;

// The signals the processor raises for each exception type.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

int32_t ExceptionOfSignal(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      return EXC_BAD_ACCESS;
    case SIGILL:
      return EXC_BAD_INSTRUCTION;
    case SIGFPE:
      return EXC_ARITHMETIC;
    case SIGTRAP:
      return EXC_BREAKPOINT;
    default:
      return 0;
  }
}

// A fault raised by the processor (not sent by a process).
bool IsFault(int signal, const siginfo_t* info) { return ExceptionOfSignal(signal) != 0 && info->si_code > 0; }

void Classify(int signal, const siginfo_t* info, ExceptionMessage& message) {
  const auto address = static_cast<int64_t>(reinterpret_cast<uintptr_t>(info->si_addr));
  message.exception = ExceptionOfSignal(signal);
  message.codeCount = 2;
  message.codes[1] = 0;
  switch (signal) {
    case SIGSEGV:
      message.codes[0] = info->si_code == SEGV_MAPERR   ? KERN_INVALID_ADDRESS
                         : info->si_code == SEGV_ACCERR ? KERN_PROTECTION_FAILURE
                         : info->si_code == SI_KERNEL   ? EXC_I386_GPFLT
                                                        : KERN_PROTECTION_FAILURE;
      message.codes[1] = address;
      break;
    case SIGBUS:
      message.codes[0] = info->si_code == BUS_ADRALN ? EXC_I386_ALIGNFLT : KERN_MEMORY_ERROR;
      message.codes[1] = address;
      break;
    case SIGILL:
      message.codes[0] = EXC_I386_INVOP;
      break;
    case SIGFPE:
      message.codes[0] = info->si_code == FPE_INTDIV   ? EXC_I386_DIV
                         : info->si_code == FPE_INTOVF ? EXC_I386_INTO
                         : info->si_code == FPE_FLTSUB ? EXC_I386_BOUND
                                                       : EXC_I386_SSEEXTERR;
      break;
    case SIGTRAP:
      message.codes[0] = info->si_code == TRAP_TRACE ? EXC_I386_SGL : EXC_I386_BPT;
      break;
    default:
      message.codes[0] = 0;
      break;
  }
}

// The port for an exception of the calling thread: its own, else the task's.
ExceptionPort* PortFor(ThreadPort thread, int32_t exception) {
  for (ThreadPorts& entry : g_threadPorts) {
    if (entry.thread.load(std::memory_order_acquire) == thread) {
      if (ExceptionPort* port = entry.routes[exception].port.load(std::memory_order_acquire)) return port;
      break;
    }
  }
  return g_taskPorts[exception].port.load(std::memory_order_acquire);
}

int32_t BehaviorFor(ThreadPort thread, int32_t exception) {
  for (ThreadPorts& entry : g_threadPorts) {
    if (entry.thread.load(std::memory_order_acquire) == thread &&
        entry.routes[exception].port.load(std::memory_order_acquire))
      return entry.routes[exception].behavior.load(std::memory_order_relaxed);
  }
  return g_taskPorts[exception].behavior.load(std::memory_order_relaxed);
}

void TakeDefault(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  g_dispatching[signal].store(false, std::memory_order_release);
}

// Sends one message for the thread and applies a change of its registers.
kern_return_t Deliver(ExceptionPort* port, ExceptionMessage& message, void* context) {
  ThreadState changed{};
  bool stateChanged = false;
  const kern_return_t result = port->Send(message, &changed, &stateChanged);
  if (result == KERN_SUCCESS && stateChanged) RestoreContext(changed, context);
  return result;
}

void Dispatch(int signal, siginfo_t* original, void* context) {
  const int savedErrno = errno;
  siginfo_t forwarded;
  siginfo_t* info = original;
  const ThreadPort receiver = g_signalThread.load(std::memory_order_acquire);
  if (info->si_code == SI_QUEUE && info->si_value.sival_int == kForwardedSignal) {
    // Passed on by another thread of ours: it was sent by kill.
    std::memcpy(&forwarded, info, sizeof forwarded);
    forwarded.si_code = SI_USER;
    info = &forwarded;
  } else if ((info->si_code == SI_USER || info->si_code == SI_QUEUE) && receiver && receiver != CurrentThread()) {
    // A signal sent to the process goes to the thread that takes them. The
    // kernel lets a thread queue only signals of its own making to another,
    // so a kill's signal travels as a queued one, marked, with its sender.
    std::memcpy(&forwarded, info, sizeof forwarded);
    if (forwarded.si_code == SI_USER) {
      forwarded.si_code = SI_QUEUE;
      forwarded.si_value.sival_int = kForwardedSignal;
    }
    if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), receiver, signal, &forwarded) == 0) {
      errno = savedErrno;
      return;
    }
  }
  // The message lives on this (alternate) stack while the thread is parked.
  ExceptionMessage message;
  std::memset(&message, 0, sizeof message);
  message.thread = CurrentThread();
  message.signal = signal;
  std::memcpy(&message.info, info, sizeof message.info);
  SaveContext(context, message.state);
  message.userContext = context;

  if (IsFault(signal, info)) {
    Classify(signal, info, message);
    if (ExceptionPort* port = PortFor(message.thread, message.exception)) {
      const bool wide = (BehaviorFor(message.thread, message.exception) & MACH_EXCEPTION_CODES) != 0;
      message.id = wide ? kMachExceptionRaiseId : kExceptionRaiseId;
      if (Deliver(port, message, context) == KERN_SUCCESS) {
        errno = savedErrno;
        return;
      }
    }
  }

  SignalRoute& route = g_signalPorts[signal];
  if (ExceptionPort* port = route.port.load(std::memory_order_acquire)) {
    if (route.resetOnEntry.load(std::memory_order_acquire)) {
      if (!route.port.compare_exchange_strong(port, nullptr)) port = nullptr;
    }
    if (port) {
      message.id = kSignalId;
      message.exception = 0;
      message.codeCount = 0;
      if (Deliver(port, message, context) == 0) {
        errno = savedErrno;
        return;
      }
    }
  }

  TakeDefault(signal);
  if (!IsFault(signal, info)) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), CurrentThread(), signal);
  }
  errno = savedErrno;
}

// Makes the dispatcher the signal's handler (once). False when the signal
// cannot be caught.
int EnsureDispatching(int signal) TW_REQUIRES(g_routeMutex) {
  if (signal <= 0 || signal >= kSignals) return EINVAL;
  if (g_dispatching[signal].load(std::memory_order_acquire)) return 0;
  struct sigaction action {};
  action.sa_sigaction = Dispatch;
  // Not deferred: a handler that takes the default action raises the same
  // signal from inside.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal, &action, nullptr) != 0) return errno;
  g_dispatching[signal].store(true, std::memory_order_release);
  return 0;
}

bool ExceptionCovered(int signal) {
  const int32_t exception = ExceptionOfSignal(signal);
  if (!exception) return false;
  if (g_taskPorts[exception].port.load(std::memory_order_acquire)) return true;
  for (ThreadPorts& entry : g_threadPorts) {
    if (entry.thread.load(std::memory_order_acquire) && entry.routes[exception].port.load(std::memory_order_acquire))
      return true;
  }
  return false;
}

void SetRoutes(Route* routes, uint32_t mask, ExceptionPort* port, int32_t behavior, int32_t flavor)
    TW_REQUIRES(g_routeMutex) {
  for (int32_t type = 1; type < kExceptionTypes; ++type) {
    if (!(mask & ExceptionMask(type))) continue;
    routes[type].behavior.store(behavior, std::memory_order_relaxed);
    routes[type].flavor.store(flavor, std::memory_order_relaxed);
    routes[type].port.store(port, std::memory_order_release);
  }
  if (!port) return;
  for (int signal : kFaultSignals) {
    if (mask & ExceptionMask(ExceptionOfSignal(signal))) EnsureDispatching(signal);
  }
}

}  // namespace

// ---- Ports ---------------------------------------------------------------------------

struct ExceptionPort::Slot {
  enum : uint32_t { kFree = 0, kFilling = 1, kPending = 2, kTaken = 3, kAnswered = 4 };
  std::atomic<uint32_t> state{kFree};
  kern_return_t result = KERN_FAILURE;
  bool stateChanged = false;
  ExceptionMessage message;
};

ExceptionPort::ExceptionPort(int32_t serverFaultExitCode)
    : m_serverFaultExitCode(serverFaultExitCode), m_slots(new Slot[kPortSlots]) {}

bool ExceptionPort::IsServer(ThreadPort thread) const {
  for (const auto& server : m_servers) {
    if (server.load(std::memory_order_acquire) == thread) return true;
  }
  return false;
}

ExceptionMessage* ExceptionPort::Receive() {
  for (;;) {
    if (ExceptionMessage* message = Receive(60'000)) return message;
  }
}

ExceptionMessage* ExceptionPort::Receive(uint32_t timeoutMs) {
  const ThreadPort self = CurrentThread();
  if (!IsServer(self)) {
    for (auto& server : m_servers) {
      ThreadPort free = 0;
      if (server.compare_exchange_strong(free, self)) break;
    }
  }
  const uint64_t deadline = detail::MonotonicMs() + timeoutMs;
  m_idle.fetch_add(1, std::memory_order_acq_rel);
  ExceptionMessage* taken = nullptr;
  for (;;) {
    const uint32_t seen = m_pending.load(std::memory_order_acquire);
    for (size_t i = 0; i < kPortSlots && !taken; ++i) {
      uint32_t expected = Slot::kPending;
      if (m_slots[i].state.compare_exchange_strong(expected, Slot::kTaken, std::memory_order_acq_rel))
        taken = &m_slots[i].message;
    }
    if (taken) break;
    const uint64_t now = detail::MonotonicMs();
    if (now >= deadline) break;
    FutexWait(m_pending, seen, static_cast<uint32_t>(deadline - now));
  }
  m_idle.fetch_sub(1, std::memory_order_acq_rel);
  return taken;
}

void ExceptionPort::Reply(ExceptionMessage* message, kern_return_t result) {
  for (size_t i = 0; i < kPortSlots; ++i) {
    Slot& slot = m_slots[i];
    if (&slot.message != message) continue;
    slot.result = result;
    slot.state.store(Slot::kAnswered, std::memory_order_release);
    FutexWakeAll(slot.state);
    return;
  }
}

kern_return_t ExceptionPort::Send(const ExceptionMessage& message, ThreadState* changed, bool* stateChanged) {
  // A server cannot answer its own fault: another one waiting must, else
  // the process ends here.
  if (IsServer(message.thread) && m_idle.load(std::memory_order_acquire) == 0) ::_exit(m_serverFaultExitCode);

  Slot* slot = nullptr;
  while (!slot) {
    for (size_t i = 0; i < kPortSlots && !slot; ++i) {
      uint32_t expected = Slot::kFree;
      if (m_slots[i].state.compare_exchange_strong(expected, Slot::kFilling, std::memory_order_acq_rel))
        slot = &m_slots[i];
    }
    if (!slot) FutexWait(m_slots[0].state, m_slots[0].state.load(), 1);
  }
  std::memcpy(&slot->message, &message, sizeof message);
  slot->stateChanged = false;
  const bool marked = detail::MarkParked(message.thread, &slot->message.state, &slot->stateChanged);
  slot->state.store(Slot::kPending, std::memory_order_release);
  m_pending.fetch_add(1, std::memory_order_acq_rel);
  FutexWakeAll(m_pending);

  for (;;) {
    const uint32_t state = slot->state.load(std::memory_order_acquire);
    if (state == Slot::kAnswered) break;
    FutexWait(slot->state, state);
  }
  if (marked) detail::UnmarkParked(message.thread);
  const kern_return_t result = slot->result;
  if (stateChanged) *stateChanged = slot->stateChanged;
  if (changed) *changed = slot->message.state.thread;
  slot->state.store(Slot::kFree, std::memory_order_release);
  FutexWakeAll(slot->state);
  return result;
}

bool SetThreadState(ThreadPort thread, const ThreadState& state) {
  SavedThread* saved = detail::FindParked(thread);
  if (!saved || !detail::MarkParkedChanged(thread)) return false;
  saved->thread = state;
  return true;
}

// ---- Tables --------------------------------------------------------------------------

kern_return_t SetTaskExceptionPorts(uint32_t mask, ExceptionPort* port, int32_t behavior, int32_t flavor) {
  Tarnwick::Lock::StdGuard guard(g_routeMutex);
  SetRoutes(g_taskPorts, mask, port, behavior, flavor);
  return KERN_SUCCESS;
}

kern_return_t GetTaskExceptionPorts(uint32_t mask, SavedPorts& saved) {
  Tarnwick::Lock::StdGuard guard(g_routeMutex);
  saved = SavedPorts{};
  for (int32_t type = 1; type < kExceptionTypes; ++type) {
    if (!(mask & ExceptionMask(type))) continue;
    ExceptionPort* port = g_taskPorts[type].port.load(std::memory_order_acquire);
    const int32_t behavior = g_taskPorts[type].behavior.load(std::memory_order_relaxed);
    const int32_t flavor = g_taskPorts[type].flavor.load(std::memory_order_relaxed);
    size_t i = 0;
    while (i < saved.count && !(saved.ports[i] == port && saved.behaviors[i] == behavior && saved.flavors[i] == flavor))
      ++i;
    if (i == saved.count) {
      if (saved.count == SavedPorts::kCapacity) break;
      saved.ports[i] = port;
      saved.behaviors[i] = behavior;
      saved.flavors[i] = flavor;
      ++saved.count;
    }
    saved.masks[i] |= ExceptionMask(type);
  }
  return KERN_SUCCESS;
}

kern_return_t SetThreadExceptionPorts(uint32_t mask, ExceptionPort* port, int32_t behavior, int32_t flavor) {
  Tarnwick::Lock::StdGuard guard(g_routeMutex);
  const ThreadPort self = CurrentThread();
  ThreadPorts* entry = nullptr;
  for (ThreadPorts& candidate : g_threadPorts) {
    if (candidate.thread.load(std::memory_order_acquire) == self) entry = &candidate;
  }
  for (size_t i = 0; !entry && i < kThreadPortEntries; ++i) {
    if (g_threadPorts[i].thread.load(std::memory_order_acquire) == 0) {
      entry = &g_threadPorts[i];
      for (Route& route : entry->routes) route.port.store(nullptr, std::memory_order_relaxed);
      entry->thread.store(self, std::memory_order_release);
    }
  }
  if (!entry) return KERN_FAILURE;
  SetRoutes(entry->routes, mask, port, behavior, flavor);
  return KERN_SUCCESS;
}

int SetSignalPort(int signal, ExceptionPort* port, bool resetOnEntry, ExceptionPort** previous) {
  Tarnwick::Lock::StdGuard guard(g_routeMutex);
  if (previous) *previous = nullptr;
  if (signal <= 0 || signal >= kSignals) return EINVAL;
  if (port) {
    if (const int error = EnsureDispatching(signal)) return error;
  }
  SignalRoute& route = g_signalPorts[signal];
  route.resetOnEntry.store(resetOnEntry, std::memory_order_release);
  ExceptionPort* before = route.port.exchange(port, std::memory_order_acq_rel);
  if (previous) *previous = before;
  if (!port && g_dispatching[signal].load(std::memory_order_acquire) && !ExceptionCovered(signal)) TakeDefault(signal);
  return 0;
}

void SetSignalThread(ThreadPort thread) { g_signalThread.store(thread, std::memory_order_release); }

ExceptionPort* SignalPort(int signal) {
  if (signal <= 0 || signal >= kSignals) return nullptr;
  return g_signalPorts[signal].port.load(std::memory_order_acquire);
}

}  // namespace Platform::Exceptions
