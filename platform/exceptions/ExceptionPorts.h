// Platform::Exceptions — exception ports, in place of the target's Mach
// exception ports and the BSD signal actions behind them.
//
// A fault of a thread (a bad memory access, a bad instruction, an
// arithmetic error, a breakpoint) becomes an exception message sent to the
// exception port set for its type: the faulting thread's own port when it
// has one, else the task's (the process's). A port is served by threads of
// its own that wait in `Receive`, handle the message and `Reply` with a
// result: KERN_SUCCESS lets the faulting thread go on (with the registers a
// server may have changed through `SetThreadState`); anything else gives
// the fault to the signal level, as the target's kernel turns an unhandled
// exception into a signal. At the signal level a port set for the signal
// (`SetSignalPort`) receives a signal message; a result of 0 lets the
// thread go on, anything else takes the signal's default action. Signals
// that are no fault (sent by a process, or asynchronous ones) go to the
// signal level at once.
//
// On this host both levels ride on one `sigaction` handler per signal,
// installed on the alternate stack (Threads.h `PrepareThread`). That handler
// only classifies the signal, copies its information and the interrupted
// registers into a free slot of the port, wakes a waiting server and parks
// until the reply: it allocates nothing, takes no lock and formats nothing.
// Everything else happens on the servers' threads.
//
// Exception types and codes follow the target's numbering:
//   SIGSEGV  EXC_BAD_ACCESS       SEGV_MAPERR -> KERN_INVALID_ADDRESS,
//                                 SEGV_ACCERR -> KERN_PROTECTION_FAILURE,
//                                 a general protection fault -> EXC_I386_GPFLT;
//                                 code 1 is the fault address
//   SIGBUS   EXC_BAD_ACCESS       KERN_MEMORY_ERROR (EXC_I386_ALIGNFLT for a
//                                 misaligned access); code 1 the address
//   SIGILL   EXC_BAD_INSTRUCTION  EXC_I386_INVOP
//   SIGFPE   EXC_ARITHMETIC       FPE_INTDIV -> EXC_I386_DIV, FPE_INTOVF ->
//                                 EXC_I386_INTO, FPE_FLTSUB -> EXC_I386_BOUND,
//                                 the other floating-point codes ->
//                                 EXC_I386_SSEEXTERR
//   SIGTRAP  EXC_BREAKPOINT       TRAP_TRACE -> EXC_I386_SGL, else EXC_I386_BPT
// The host has no SIGEMT.
//
// Servers. A thread that serves a port and faults itself cannot be served
// by itself: its message goes to another server of the port waiting at that
// moment, and when there is none the process ends at once with the port's
// `serverFaultExitCode`. A port holds `kPortSlots` messages; a sender that
// finds them all taken waits for one.
//
// Ports live as long as the process once they are set (they are never
// freed, as a parked thread may still refer to one).
#pragma once

#include "exceptions/Threads.h"

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Platform::Exceptions {

using kern_return_t = int32_t;
inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;

// Exception types.
inline constexpr int32_t EXC_BAD_ACCESS = 1;
inline constexpr int32_t EXC_BAD_INSTRUCTION = 2;
inline constexpr int32_t EXC_ARITHMETIC = 3;
inline constexpr int32_t EXC_EMULATION = 4;
inline constexpr int32_t EXC_SOFTWARE = 5;
inline constexpr int32_t EXC_BREAKPOINT = 6;
inline constexpr int32_t EXC_SYSCALL = 7;
inline constexpr int32_t EXC_MACH_SYSCALL = 8;
inline constexpr int32_t EXC_RPC_ALERT = 9;
inline constexpr int32_t EXC_CRASH = 10;
inline constexpr int32_t kExceptionTypes = 16;

inline constexpr uint32_t ExceptionMask(int32_t type) { return 1u << type; }
inline constexpr uint32_t EXC_MASK_BAD_ACCESS = ExceptionMask(EXC_BAD_ACCESS);
inline constexpr uint32_t EXC_MASK_BAD_INSTRUCTION = ExceptionMask(EXC_BAD_INSTRUCTION);
inline constexpr uint32_t EXC_MASK_ARITHMETIC = ExceptionMask(EXC_ARITHMETIC);
inline constexpr uint32_t EXC_MASK_BREAKPOINT = ExceptionMask(EXC_BREAKPOINT);

// Codes.
inline constexpr int64_t KERN_INVALID_ADDRESS = 1;
inline constexpr int64_t KERN_PROTECTION_FAILURE = 2;
inline constexpr int64_t KERN_MEMORY_ERROR = 10;
inline constexpr int64_t EXC_I386_INVOP = 1;
inline constexpr int64_t EXC_I386_DIV = 1;
inline constexpr int64_t EXC_I386_INTO = 2;
inline constexpr int64_t EXC_I386_BOUND = 7;
inline constexpr int64_t EXC_I386_SSEEXTERR = 8;
inline constexpr int64_t EXC_I386_SGL = 1;
inline constexpr int64_t EXC_I386_BPT = 2;
inline constexpr int64_t EXC_I386_GPFLT = 13;
inline constexpr int64_t EXC_I386_ALIGNFLT = 17;

// Behaviours: what a message carries (all of it here; the behaviour is kept
// for servers that pass a message on) and whether codes are 64-bit.
inline constexpr int32_t EXCEPTION_DEFAULT = 1;
inline constexpr int32_t EXCEPTION_STATE = 2;
inline constexpr int32_t EXCEPTION_STATE_IDENTITY = 3;
inline constexpr int32_t MACH_EXCEPTION_CODES = static_cast<int32_t>(0x80000000u);
// Thread-state flavours.
inline constexpr int32_t x86_THREAD_STATE = 7;
inline constexpr int32_t x86_EXCEPTION_STATE = 3;

// Message ids of the exception interface: 32-bit and 64-bit codes.
inline constexpr int32_t kExceptionRaiseId = 2401;
inline constexpr int32_t kMachExceptionRaiseId = 2405;
// The id of a signal message.
inline constexpr int32_t kSignalId = 1;

struct ExceptionMessage {
  int32_t id;         // kMachExceptionRaiseId, kExceptionRaiseId or kSignalId
  ThreadPort thread;  // the thread the event happened on
  // Exception messages.
  int32_t exception;
  int64_t codes[2];
  uint32_t codeCount;
  // Both: the signal behind the event, its information and the thread's
  // registers at that moment.
  int32_t signal;
  siginfo_t info;
  SavedThread state;
  // The signal's user context on the stopped thread (valid until the reply).
  const void* userContext;
};

class ExceptionPort {
 public:
  static constexpr size_t kPortSlots = 8;

  explicit ExceptionPort(int32_t serverFaultExitCode = 1);
  ExceptionPort(const ExceptionPort&) = delete;
  ExceptionPort& operator=(const ExceptionPort&) = delete;

  // Waits for the next message and hands it to the calling thread, which
  // becomes one of the port's servers. The message stays valid until
  // `Reply`. With a time-out: null when none arrived in time.
  ExceptionMessage* Receive();
  ExceptionMessage* Receive(uint32_t timeoutMs);
  // Answers a message; its sender goes on.
  void Reply(ExceptionMessage* message, kern_return_t result);

  // Sends a message and waits for its answer (signal-safe). A server of
  // this port that sends while no other server waits ends the process.
  kern_return_t Send(const ExceptionMessage& message, ThreadState* changed, bool* stateChanged);

  bool IsServer(ThreadPort thread) const;
  int32_t serverFaultExitCode() const { return m_serverFaultExitCode; }

 private:
  struct Slot;
  const int32_t m_serverFaultExitCode;
  Slot* m_slots;
  std::atomic<uint32_t> m_pending{0};  // futex word: grows with every message sent
  std::atomic<int32_t> m_idle{0};      // servers waiting in Receive
  std::atomic<ThreadPort> m_servers[8] = {};
};

// ---- The task's and the threads' exception ports ---------------------------------

// What `GetTaskExceptionPorts` reports: groups of types that share a port,
// behaviour and flavour.
struct SavedPorts {
  static constexpr size_t kCapacity = kExceptionTypes;
  size_t count = 0;
  uint32_t masks[kCapacity] = {};
  ExceptionPort* ports[kCapacity] = {};
  int32_t behaviors[kCapacity] = {};
  int32_t flavors[kCapacity] = {};
};

// Sets the port (null: none) for every exception type of the mask.
kern_return_t SetTaskExceptionPorts(uint32_t mask, ExceptionPort* port, int32_t behavior, int32_t flavor);
kern_return_t GetTaskExceptionPorts(uint32_t mask, SavedPorts& saved);
// The same for the calling thread's own ports (at most 32 threads have
// ports of their own).
kern_return_t SetThreadExceptionPorts(uint32_t mask, ExceptionPort* port, int32_t behavior, int32_t flavor);

// ---- The signal level ----------------------------------------------------------------

// Routes the signal to the port (null: back to the signal's default
// action). With `resetOnEntry` the route is cleared when a signal takes it,
// so the next one meets the default action. `previous` receives the port
// routed before (null when none). Returns 0, or the system's error (the
// signal cannot be caught).
int SetSignalPort(int signal, ExceptionPort* port, bool resetOnEntry, ExceptionPort** previous = nullptr);
ExceptionPort* SignalPort(int signal);

// The thread on which signals sent to the process from outside (by kill or
// sigqueue) are taken: one that arrives on another thread is passed on to
// it with its information, so no other thread is held up by it. 0: none,
// each is taken where the system delivers it.
void SetSignalThread(ThreadPort thread);

}  // namespace Platform::Exceptions
