// Platform::Exceptions — threads of the own process as the target's task
// interface shows them: their list, names, registers, suspension, and
// fault-safe reads of the process's memory.
//
// A thread is named by its kernel thread id (`ThreadPort`), which stands
// for the target's thread port; the main thread's id is the process id.
//
// Suspension. The host cannot stop a thread from outside, so a suspended
// thread is one parked in a signal handler: `ThreadSuspender` sends each
// thread the freeze signal (`kFreezeSignal`, a real-time signal delivered
// on the thread's alternate stack when it has one); the thread records the
// registers it was interrupted with and waits until the suspender resumes
// it. While it waits its stack does not change, and `GetThreadState` gives
// its registers. A thread stopped in an exception (Platform/ExceptionPorts.h)
// is parked already: it is never sent the freeze signal, and its registers
// are those of the fault. One suspension runs at a time in the process; a
// second suspender waits for the first. A thread that does not answer the
// freeze signal within `kFreezeTimeoutMs` (it blocks the signal, or is stuck
// in the kernel) is left running and has no state.
//
// Memory reads go through process_vm_readv on the own process, so an
// unmapped or unreadable address fails the read instead of faulting.
//
// Everything marked "signal-safe" may be called from a signal handler and
// from a thread that runs while the others are suspended: it allocates
// nothing, takes no lock and formats nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace Platform::Exceptions {

using ThreadPort = uint32_t;

// The signal that parks a thread for a suspension.
int FreezeSignal();
inline constexpr uint32_t kFreezeTimeoutMs = 2000;

// ---- Registers ---------------------------------------------------------------

// The integer registers of an x86-64 thread.
struct ThreadState {
  uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip, rflags;
  uint16_t cs, fs, gs, ss;
};

// The floating-point and vector registers (the FXSAVE area).
struct FloatState {
  uint16_t fcw, fsw, ftw, fop;
  uint64_t fip, fdp;
  uint32_t mxcsr, mxcsrMask;
  uint8_t st[8][16];
  uint8_t xmm[16][16];
};

// What the processor reported about a fault.
struct ExceptionState {
  uint64_t trapno;
  uint64_t err;
  uint64_t faultAddress;
};

// Everything known of a stopped thread.
struct SavedThread {
  ThreadState thread;
  FloatState fpu;
  ExceptionState exception;
  bool hasFloat;
};

// Fills the record from a signal's user context (signal-safe).
void SaveContext(const void* ucontext, SavedThread& saved);
// Writes the integer registers back into a user context (signal-safe).
void RestoreContext(const ThreadState& state, void* ucontext);

// ---- Threads -------------------------------------------------------------------

ThreadPort CurrentThread();  // signal-safe
ThreadPort MainThread();     // signal-safe
pid_t ProcessID();           // signal-safe

// The process's threads in the system's order; `count` is how many there
// are (more than `capacity` when the list was cut). False when the list
// cannot be read. Signal-safe.
bool ListThreads(ThreadPort* threads, size_t capacity, size_t& count);

// Names. The kernel keeps 15 characters of a name; the full name given to
// `SetThreadName` is kept here as well, for up to 256 threads.
void SetThreadName(const char* name);
// The thread's full name, else the kernel's; "" when it has none. False
// when the thread does not exist.
bool GetThreadName(ThreadPort thread, char* buffer, size_t size);

// Whether a tracer (a debugger) is attached to the process.
bool IsBeingTraced();

// Gives the calling thread an alternate signal stack, so that its faults
// are handled also when its own stack is exhausted. A thread that has one
// keeps it. True when the thread has one afterwards.
bool PrepareThread();

// ---- Memory ----------------------------------------------------------------------

// Copies `length` bytes from the address; false unless every byte was read.
// Signal-safe.
bool ReadMemory(uint64_t address, void* buffer, size_t length);
// Whether the page holding the address can be read. Signal-safe.
bool IsReadable(uint64_t address);

// ---- Suspension ------------------------------------------------------------------

inline constexpr size_t kMaxThreads = 1024;

class ThreadSuspender {
 public:
  ThreadSuspender() = default;
  ~ThreadSuspender() { Resume(); }
  ThreadSuspender(const ThreadSuspender&) = delete;
  ThreadSuspender& operator=(const ThreadSuspender&) = delete;

  // Parks every thread of the process except the calling one, those named
  // in `keep` and those stopped in an exception. False when the thread list
  // cannot be read (nothing is parked then). Signal-safe.
  bool Suspend(const ThreadPort* keep = nullptr, size_t keepCount = 0);
  // Parks one thread. False when it does not answer (or is the caller).
  bool SuspendOne(ThreadPort thread);
  // Lets every parked thread run again; nothing when none is parked.
  void Resume();

  // The threads listed when `Suspend` ran, in the system's order (also the
  // ones left running).
  const ThreadPort* threads() const { return m_threads; }
  size_t count() const { return m_count; }

 private:
  bool m_active = false;
  ThreadPort m_threads[kMaxThreads] = {};
  size_t m_count = 0;
};

// The registers of a thread that is parked (by a suspension or in an
// exception); false for a running thread. Signal-safe.
bool GetThreadState(ThreadPort thread, SavedThread& saved);
// Replaces the integer registers a thread stopped in an exception resumes
// with; false for any other thread. Signal-safe.
bool SetThreadState(ThreadPort thread, const ThreadState& state);

// ---- Watchdog ----------------------------------------------------------------------

// A thread of the platform's own that ends the process when a deadline
// passes: armed while a crash report is written, so a report that blocks
// (on a lock a suspended thread holds) still ends the process. The watchdog
// is never suspended. `StartWatchdog` starts it once (true when it runs);
// arming without it does nothing.
bool StartWatchdog();
// Ends the process with `exitCode` unless disarmed within `milliseconds`.
// Signal-safe.
void ArmWatchdog(uint32_t milliseconds, int exitCode);
void DisarmWatchdog();
ThreadPort WatchdogThread();

// Signal frames. A handler returns to the kernel's signal trampoline
// ("mov $15, %rax; syscall"); the interrupted registers lie in the user
// context right above the slot that held that return address.
// Whether the code at the address is the trampoline (signal-safe).
bool IsSignalTrampoline(uint64_t pc);
// The interrupted rip, rsp and rbp of the signal frame whose return address
// slot is at `returnSlot`; false when they cannot be read (signal-safe).
bool ReadSignalFrame(uint64_t returnSlot, uint64_t& pc, uint64_t& sp, uint64_t& fp);

}  // namespace Platform::Exceptions
