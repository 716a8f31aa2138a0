// The core library's signal handler: five signals handed, with the
// interrupted registers, to a function of the caller's choice on a thread
// of the library, and the ready-made choice that logs them.
#include "System/Debug/Stack/Backtrace.h"
#include "Tarnwick/Debug/Exceptions.h"
#include "Tarnwick/Log.h"
#include "Tarnwick/StdMutex.h"
#include "exceptions/ExceptionPorts.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>

namespace System_Debug {

namespace Exceptions = Platform::Exceptions;
using Tarnwick::Debug::ExceptionHandlerProc;

namespace {

// The signals handled, in the order they are installed. The target also
// has SIGEMT, which this host lacks.
constexpr int kSignals[] = {SIGINT, SIGILL, SIGFPE, SIGBUS, SIGSEGV};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Held for the whole of SetExceptionHandler, so two callers cannot mix their changes to the port
// and the routes. The signal thread does not take it.
Tarnwick::Lock::StdMutex g_installMutex;
// Atomic because exceptionHandler reads it on the signal thread without g_installMutex.
std::atomic<ExceptionHandlerProc> s_handlerPtr{nullptr};
// Made by the first install and kept when the handler is removed, so a later install reuses the
// same port and thread.
Exceptions::ExceptionPort* s_port TW_GUARDED_BY(g_installMutex) = nullptr;
// The routes before ours, one per signal.
Exceptions::ExceptionPort* s_sigintHandler TW_GUARDED_BY(g_installMutex) = nullptr;
Exceptions::ExceptionPort* s_sigillHandler TW_GUARDED_BY(g_installMutex) = nullptr;
Exceptions::ExceptionPort* s_sigfpeHandler TW_GUARDED_BY(g_installMutex) = nullptr;
Exceptions::ExceptionPort* s_sigbusHandler TW_GUARDED_BY(g_installMutex) = nullptr;
Exceptions::ExceptionPort* s_sigsegvHandler TW_GUARDED_BY(g_installMutex) = nullptr;
// Runs parallel to kSignals: entry i holds the earlier route of kSignals[i]. A change of order or
// length in one table must be made in the other.
Exceptions::ExceptionPort** const kPrevious[kSignalCount] = {&s_sigintHandler, &s_sigillHandler, &s_sigfpeHandler,
                                                             &s_sigbusHandler, &s_sigsegvHandler};

// SIGBUS and SIGSEGV share one kind; a handler that must tell them apart has the signal number,
// passed as its second argument.
uint32_t KindOfSignal(int signal) {
  switch (signal) {
    case SIGINT:
      return Tarnwick::Debug::kExceptionInterrupt;
    case SIGILL:
      return Tarnwick::Debug::kExceptionIllegalInstruction;
    case SIGFPE:
      return Tarnwick::Debug::kExceptionFloatingPoint;
    case SIGBUS:
    case SIGSEGV:
      return Tarnwick::Debug::kExceptionAccessViolation;
    default:
      return Tarnwick::Debug::kExceptionUnknown;
  }
}

void FillState(const Exceptions::ExceptionMessage& message, Tarnwick::Debug::machineState_t& state) {
  // Clearing first leaves the floating-point and vector fields zero when the message carries no
  // float state.
  std::memset(&state, 0, sizeof state);
  const Exceptions::ThreadState& t = message.state.thread;
  state.context = message.userContext;
  state.rax = t.rax;
  state.rbx = t.rbx;
  state.rcx = t.rcx;
  state.rdx = t.rdx;
  state.rsi = t.rsi;
  state.rdi = t.rdi;
  state.rbp = t.rbp;
  state.rsp = t.rsp;
  state.rip = t.rip;
  state.rflags = t.rflags;
  state.r8 = t.r8;
  state.r9 = t.r9;
  state.r10 = t.r10;
  state.r11 = t.r11;
  state.r12 = t.r12;
  state.r13 = t.r13;
  state.r14 = t.r14;
  state.r15 = t.r15;
  if (message.state.hasFloat) {
    const Exceptions::FloatState& f = message.state.fpu;
    state.fpuControl = f.fcw;
    state.fpuStatus = f.fsw;
    state.fpuTag = f.ftw;
    state.fpuInstruction = f.fip;
    state.fpuData = f.fdp;
    // Copied register by register, with the size taken from the destination slot, so the source
    // may space its eight registers differently.
    for (int i = 0; i < 8; ++i) std::memcpy(state.st[i], f.st[i], sizeof state.st[i]);
    state.mxcsr = f.mxcsr;
    std::memcpy(state.xmm, f.xmm, sizeof state.xmm);
  }
}

}  // namespace

// Handles one signal message; 0 resumes the thread, anything else gives the
// signal its default course.
int exceptionHandler(const Exceptions::ExceptionMessage& message) {
  // Turns the message into the handler's arguments and picks the reply. The kind, the raw signal
  // number and the instruction pointer go in separately, and the full registers go by pointer.
  const uint32_t kind = KindOfSignal(message.signal);
  // Loaded once into a local, so a removal on another thread cannot turn the pointer null between
  // the test and the call.
  const ExceptionHandlerProc handler = s_handlerPtr.load();
  // A fault run again would only fault again: after the handler, it takes
  // its default course.
  const int course = message.signal == SIGINT ? 0 : 1;
  // A message handled before SetExceptionHandler stores the pointer, or after it clears it, finds
  // null here and leaves the signal to its default course.
  if (!handler) return 1;
  // Lives on this thread's stack for one call: a handler that needs the registers later has to
  // copy them.
  Tarnwick::Debug::machineState_t state;
  FillState(message, state);
  SetSignalingFunction(state.rip);
  handler(kind, static_cast<uint32_t>(message.signal), state.rip, &state);
  return course;
}

namespace {

// Each message received gets one reply, given after exceptionHandler returns, so signals are
// handled one at a time and a slow handler holds up the next. A message with another id is
// answered with KERN_FAILURE without reaching the handler.
void* SignalThreadProc(void* argument) {
  auto* port = static_cast<Exceptions::ExceptionPort*>(argument);
  for (;;) {
    Exceptions::ExceptionMessage* message = port->Receive();
    port->Reply(message, message->id == Exceptions::kSignalId ? exceptionHandler(*message) : Exceptions::KERN_FAILURE);
  }
  return nullptr;
}

}  // namespace
}  // namespace System_Debug

namespace Tarnwick::Debug {

namespace Exceptions = Platform::Exceptions;
using namespace System_Debug;

// Acts only on a change between none and some. A second non-null handler while one is installed
// returns 0 and leaves the first in place, so a swap means passing null first. A non-zero result
// is the error of the step that failed.
int SetExceptionHandler(ExceptionHandlerProc handler) {
  Tarnwick::Lock::StdGuard guard(g_installMutex);
  if (handler && !s_handlerPtr.load()) {
    if (!s_port) {
      s_port = new Exceptions::ExceptionPort(1);
      pthread_t thread;
      if (const int error = ::pthread_create(&thread, nullptr, SignalThreadProc, s_port)) return error;
      ::pthread_detach(thread);
    }
    Exceptions::PrepareThread();
    for (size_t i = 0; i < kSignalCount; ++i) {
      // The earlier route is saved in kPrevious[i] for the later removal. If a signal fails, those
      // already switched are put back in reverse: a failure at i = 2 restores entries 1 and 0, and
      // the handler pointer stays null.
      if (const int error = Exceptions::SetSignalPort(kSignals[i], s_port, false, kPrevious[i])) {
        while (i-- > 0) Exceptions::SetSignalPort(kSignals[i], *kPrevious[i], false);
        return error;
      }
    }
    // Stored after all five routes are in place, so a non-null pointer also means that kPrevious
    // is filled and can be restored.
    s_handlerPtr.store(handler);
    return 0;
  }
  if (!handler && s_handlerPtr.load()) {
    // The routes go back before the pointer is cleared, so a signal arriving during the loop can
    // still find its handler.
    for (size_t i = 0; i < kSignalCount; ++i) Exceptions::SetSignalPort(kSignals[i], *kPrevious[i], false);
    s_handlerPtr.store(nullptr);
  }
  return 0;
}

// Reads the registers through state without a test, so state must not be null; exceptionHandler
// passes the address of its local. The arguments must keep the order of the format's labels, where
// RDI comes before RSI and RSP before RBP.
void DefaultExceptionHandler(uint32_t kind, uint32_t code, uint64_t address, machineState_t* state) {
  using ull = unsigned long long;
  Log::Printf(5, "Exceptions.log",
              "\n\tTarnwick Core Exception: %s\n\tNative Exception Code: 0x%x\n\tException Address: 0x%08llx\n"
              "\tRAX    = 0x%016llx\n\tRBX    = 0x%016llx\n\tRCX    = 0x%016llx\n\tRDX    = 0x%016llx\n"
              "\tRDI    = 0x%016llx\n\tRSI    = 0x%016llx\n\tRSP    = 0x%016llx\n\tRBP    = 0x%016llx\n"
              "\tRIP    = 0x%016llx\n\tRFLAGS = 0x%016llx\n\t",
              ExceptionKindText(kind), code, static_cast<ull>(address), static_cast<ull>(state->rax),
              static_cast<ull>(state->rbx), static_cast<ull>(state->rcx), static_cast<ull>(state->rdx),
              static_cast<ull>(state->rdi), static_cast<ull>(state->rsi), static_cast<ull>(state->rsp),
              static_cast<ull>(state->rbp), static_cast<ull>(state->rip), static_cast<ull>(state->rflags));
}

}  // namespace Tarnwick::Debug
