// The capture of fatal events: installation, the handler threads, the
// guard, and the handling of exceptions, signals, uncaught application
// exceptions and terminate.
#include "Mac/MacException.h"

#include "Mac/DebugHelp.h"
#include "Tarnwick/StdMutex.h"
#include "exceptions/ExceptionPorts.h"
#include "userdefaults/UserDefaults.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <typeinfo>

namespace Exceptions = Platform::Exceptions;
using Exceptions::kern_return_t;

namespace {

// Turns a fault, a fatal signal or a terminate call into an exception_data record, calls the
// stored handler with it and translates the answer into a port reply, a signal's course or the end
// of the process. Installation starts two threads that serve one port, saves the previous ports
// and only then routes faults and signals to it; terminate is handled on the failing thread
// itself. An event takes the guard, suspends the other threads, builds its record, calls the
// handler, releases the guard and resumes. The atomics below carry the state between the installer
// and the handling threads, which read them without the installation lock.
constexpr uint32_t kCaptureMask =
    Exceptions::EXC_MASK_BAD_ACCESS | Exceptions::EXC_MASK_BAD_INSTRUCTION | Exceptions::EXC_MASK_ARITHMETIC;
constexpr int32_t kBehavior = Exceptions::EXCEPTION_DEFAULT | Exceptions::MACH_EXCEPTION_CODES;
constexpr size_t kReserveSize = 16'777'216;
// 8 MiB, for threads started with bigStack; the other threads get the platform's default size.
constexpr size_t kHandlerStackSize = 8u << 20;
constexpr uint32_t kHangSamples = 1000;
constexpr uint64_t kHangNanoseconds = 1'000'000'000;
constexpr uint32_t kHangFrames = 50;

// The signals the capture takes, in the order they are installed. SIGEMT,
// which the target also takes, does not exist here.
constexpr int kSignals[] = {SIGILL, SIGTRAP, SIGFPE,  SIGBUS,  SIGSEGV, SIGSYS,
                            SIGINT, SIGQUIT, SIGABRT, SIGKILL, SIGTERM};

Tarnwick::Lock::StdMutex g_installMutex;  // one installation at a time
// Atomic because an event reads it while other threads are suspended: waiting there for a lock
// whose owner is suspended would never end.
std::atomic<mac_exception_handler> g_handler{nullptr};
// 0 when free, 1 while an event is being handled.
std::atomic<int> g_handling{0};
// Null until an installation maps the reserve, and again once an event has released it.
std::atomic<void*> g_reserve{nullptr};
Exceptions::SavedPorts g_previous;  // written at installation, read by the handler threads
// The thread ids here stay 0 until the thread in question has started and stored its own.
std::atomic<uint32_t> g_exceptionThread{0};
std::atomic<uint32_t> g_reportTimeLimitMs{30'000};
std::atomic<uint32_t> g_fatalThread{0};
std::atomic<uint32_t> g_asyncSignalThread{0};

uint64_t MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

// The port's server: one message after the other, forever.
void Serve(Exceptions::ExceptionPort* port) {
  // Both server threads run this loop on the same port, so a message can be received by one while
  // the other is still inside a handler. Every message gets a reply, also one with an unknown id,
  // which is answered with KERN_INVALID_ARGUMENT.
  for (;;) {
    Exceptions::ExceptionMessage* message = port->Receive();
    kern_return_t result = Exceptions::KERN_INVALID_ARGUMENT;
    if (message->id == Exceptions::kMachExceptionRaiseId) {
      result = catch_mach_exception_raise(port, message->thread, static_cast<uint32_t>(Exceptions::ProcessID()),
                                          message->exception, message->codes, message->codeCount);
    } else if (message->id == Exceptions::kExceptionRaiseId) {
      // The older message form carries 32-bit codes, so only the low half of each code is kept
      // here; catch_exception_raise widens them again.
      const int32_t codes[2] = {static_cast<int32_t>(message->codes[0]), static_cast<int32_t>(message->codes[1])};
      result = catch_exception_raise(port, message->thread, static_cast<uint32_t>(Exceptions::ProcessID()),
                                     message->exception, codes, message->codeCount);
    } else if (message->id == Exceptions::kSignalId) {
      // For a signal the result is not a kernel code but the course: 1 for the default action, 0
      // for handled.
      result = unix_signal_handler(*message);
    }
    port->Reply(message, result);
  }
}

void* mach_fatal_exception_handler_thread_proc(void* port) {
  dbghelp_set_thread_name("Fatal Exception Handler");
  // Storing the id is what ends the installer's wait in mac_exception_set_handler.
  g_fatalThread.store(Exceptions::CurrentThread());
  Exceptions::PrepareThread();
  Serve(static_cast<Exceptions::ExceptionPort*>(port));
  return nullptr;
}

// Waits, bounded, for a thread just started to announce itself.
void AwaitChange(const std::atomic<uint32_t>& announced, uint32_t before) {
  // Gives up silently after 5000 sleeps of 1 ms, so about five seconds at the least. The caller
  // must read the earlier value before it starts the thread; read afterwards, the change could
  // already have happened and the wait would run to its limit.
  for (int waited = 0; waited < 5000 && announced.load() == before; ++waited) ::usleep(1000);
}

// Threads are started detached, so nobody joins them and the result only tells whether creation
// worked. The argument must stay valid for as long as the thread uses it.
bool StartThread(void* (*procedure)(void*), void* argument, bool bigStack) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  if (bigStack) ::pthread_attr_setstacksize(&attributes, kHandlerStackSize);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = ::pthread_create(&thread, &attributes, procedure, argument) == 0;
  ::pthread_attr_destroy(&attributes);
  return started;
}

void* mach_exception_handler_thread_proc(void* argument) {
  auto* port = static_cast<Exceptions::ExceptionPort*>(argument);
  dbghelp_set_thread_name("Exception Handler");
  g_exceptionThread.store(Exceptions::CurrentThread());
  Exceptions::PrepareThread();
  // Routes this thread's own faults to the port it serves. It cannot receive a message while it is
  // faulting, so the second server has to exist before this one begins to serve; if either step
  // fails the thread ends without serving.
  if (Exceptions::SetThreadExceptionPorts(kCaptureMask, port, kBehavior, Exceptions::x86_THREAD_STATE) !=
          Exceptions::KERN_SUCCESS ||
      !StartThread(mach_fatal_exception_handler_thread_proc, port, false))
    return nullptr;
  Serve(port);
  return nullptr;
}

void* unix_async_signal_handler_thread_proc(void*) {
  dbghelp_set_thread_name("Async Signal Handler");
  // Registered as the receiver before the id is announced, so that the installer's wait ends only
  // when outside signals already have their thread.
  Exceptions::SetSignalThread(Exceptions::CurrentThread());
  g_asyncSignalThread.store(Exceptions::CurrentThread());
  // pause returns after each signal handler that ran on this thread, hence the loop.
  for (;;) ::pause();
  return nullptr;
}

// A handler whose event finds another being handled: the process ends.
void EnterOrEnd() {
  // _exit skips exit handlers and static destructors, which could block on something the event in
  // progress holds.
  if (begin_exception_handling() != 0) ::_exit(1);
}

// Passes an exception on to the first port saved at installation that
// takes it, as that port's behaviour asks.
kern_return_t PassOn(uint32_t thread, int32_t exception, const int64_t* codes, uint32_t count,
                     Exceptions::ExceptionPort* own) {
  // Entries are tried in the order they were saved. Empty ones, our own port (which would send the
  // exception back to this capture) and those whose mask lacks this kind are skipped; the first
  // that fits decides the result, even when it refuses.
  for (size_t i = 0; i < g_previous.count; ++i) {
    Exceptions::ExceptionPort* previous = g_previous.ports[i];
    if (!previous || previous == own || !(g_previous.masks[i] & Exceptions::ExceptionMask(exception))) continue;
    // The code-width flag is removed so that the three basic behaviours can be compared directly;
    // the flag is read separately below.
    const int32_t behavior = g_previous.behaviors[i] & ~Exceptions::MACH_EXCEPTION_CODES;
    if (behavior != Exceptions::EXCEPTION_DEFAULT && behavior != Exceptions::EXCEPTION_STATE &&
        behavior != Exceptions::EXCEPTION_STATE_IDENTITY)
      return Exceptions::KERN_FAILURE;
    Exceptions::ExceptionMessage message;
    std::memset(&message, 0, sizeof message);
    const bool wide = g_previous.behaviors[i] & Exceptions::MACH_EXCEPTION_CODES;
    message.id = wide ? Exceptions::kMachExceptionRaiseId : Exceptions::kExceptionRaiseId;
    message.thread = thread;
    message.exception = exception;
    message.codeCount = count < 2 ? count : 2;
    // A port that did not ask for 64-bit codes gets the low 32 bits, zero-extended: 0x100000005
    // becomes 5, and -1 becomes 4294967295.
    for (uint32_t k = 0; k < message.codeCount; ++k)
      message.codes[k] = wide ? codes[k] : static_cast<int64_t>(static_cast<uint32_t>(codes[k]));
    const bool withState = behavior != Exceptions::EXCEPTION_DEFAULT;
    // The registers are read for every behaviour, but failing to read them matters only to a port
    // that expects the state.
    if (!Exceptions::GetThreadState(thread, message.state) && withState) return Exceptions::KERN_FAILURE;
    Exceptions::ThreadState changed{};
    bool stateChanged = false;
    const kern_return_t answer = previous->Send(message, &changed, &stateChanged);
    // Only a behaviour that carries state may change the thread; the new registers are written
    // before the answer is returned.
    if (withState && stateChanged && !Exceptions::SetThreadState(thread, changed)) return Exceptions::KERN_FAILURE;
    return answer;
  }
  return Exceptions::KERN_FAILURE;
}

}  // namespace

// ---- Guard ---------------------------------------------------------------------------

int begin_exception_handling() {
  int expected = 0;
  // A single atomic step from 0 to 1, so of two events arriving together exactly one gets the
  // guard and the other sees a nonzero result.
  if (!g_handling.compare_exchange_strong(expected, 1)) return Exceptions::KERN_FAILURE;
  Exceptions::ArmWatchdog(g_reportTimeLimitMs.load(), 1);
  // The report needs memory of its own: give the reserve back first.
  if (void* reserve = g_reserve.exchange(nullptr)) ::munmap(reserve, kReserveSize);
  return 0;
}

void end_exception_handling() {
  // Disarmed before the guard is released. In the other order a new event could take the guard and
  // arm its own time limit, which this call would then cancel.
  Exceptions::DisarmWatchdog();
  g_handling.store(0);
}

// Read when an event takes the guard, so a change made during an event applies from the next one
// on.
void mac_exception_set_report_time_limit(uint32_t milliseconds) { g_reportTimeLimitMs.store(milliseconds); }

// ---- Suspension ------------------------------------------------------------------------

void thread_suspender::suspend() {
  // The second handler thread keeps running as well: it takes a fault of
  // the first while that one writes the report.
  const uint32_t kept[] = {keep, g_exceptionThread.load(), g_fatalThread.load()};
  // The kept thread is the one doing the handling. It may be one of the two servers, in which case
  // its id is in the list twice.
  threads.Suspend(kept, 3);
}

void thread_suspender::resume() { threads.Resume(); }

uint32_t unix_signal_main_thread() { return Exceptions::MainThread(); }

bool unix_signal_main_thread_hung() {
  const uint32_t main = unix_signal_main_thread();
  dbghelp_stack_frame reference[kHangFrames];
  // A count of 0 means the walk failed; the first later walk that succeeds then becomes the
  // reference.
  uint32_t count = dbghelp_trace_stack(main, 0, reference, kHangFrames);
  // A walk that failed (the thread could not be parked in time on a loaded
  // machine) proves nothing either way: only walks that succeeded are
  // compared, and a hang needs at least one match.
  uint32_t matched = 0;
  const uint64_t start = MonotonicNanoseconds();
  // Stops at 1000 samples or after one second, whichever comes first. As each sample sleeps at
  // least 1 ms and then walks the stack, the clock normally ends it.
  for (uint32_t sample = 0; sample < kHangSamples && MonotonicNanoseconds() - start <= kHangNanoseconds; ++sample) {
    ::usleep(1000);
    dbghelp_stack_frame frames[kHangFrames];
    const uint32_t walked = dbghelp_trace_stack(main, 0, frames, kHangFrames);
    if (walked == 0) continue;
    if (count == 0) {
      std::memcpy(reference, frames, walked * sizeof *frames);
      count = walked;
      continue;
    }
    // A different depth or a single different pc proves the thread moved, and the sampling ends
    // early. Only the pcs are compared, for at most 50 frames.
    if (walked != count) return false;
    for (uint32_t i = 0; i < count; ++i) {
      if (frames[i].pc != reference[i].pc) return false;
    }
    ++matched;
  }
  // A reference alone is no proof: if one walk succeeded and all others failed, matched is 0 and
  // the thread counts as running.
  return matched > 0;
}

// ---- Installation ------------------------------------------------------------------------

void mac_exception_set_handler(mac_exception_handler handler) {
  // Both checks come before anything is changed, so a declined installation leaves the handler,
  // the ports and the signals as they were.
  if (dbghelp_is_debugger_connected()) return;
  if (Platform::UserDefaults::GetBool("DisableExceptionHandler")) return;
  Tarnwick::Lock::StdGuard guard(g_installMutex);
  g_handler.store(handler);
  // If the mapping fails the pointer stays null and the capture works without a reserve.
  if (!g_reserve.load()) {
    void* reserve = ::mmap(nullptr, kReserveSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserve != MAP_FAILED) g_reserve.store(reserve);
  }
  Exceptions::PrepareThread();
  Exceptions::StartWatchdog();

  // Faults: the task's port for the three kinds, served by the handler
  // threads. Without a server nothing is routed to the port.
  auto* port = new Exceptions::ExceptionPort(1);
  // The second server's id is watched because the first server starts the second: once it changes,
  // both exist. On a repeated installation the earlier value is the previous server's id, not 0.
  const uint32_t before = g_fatalThread.load();
  if (!StartThread(mach_exception_handler_thread_proc, port, true)) return;
  // Armed once both servers run (they name themselves first).
  AwaitChange(g_fatalThread, before);
  // Saved before the port is replaced; afterwards the call would return our own port, which PassOn
  // skips, and exceptions could no longer be passed on.
  Exceptions::GetTaskExceptionPorts(kCaptureMask, g_previous);
  Exceptions::SetTaskExceptionPorts(kCaptureMask, port, kBehavior, Exceptions::x86_THREAD_STATE);

  // Signals, each taken once (the next one meets the default action).
  for (int signal : kSignals) Exceptions::SetSignalPort(signal, port, true);

  // Signals from outside land on a thread of their own. Until it runs they
  // would land on any thread, the main one among them, and a main thread
  // held for its own signal looks hung: installation waits for it.
  const uint32_t receiving = g_asyncSignalThread.load();
  if (StartThread(unix_async_signal_handler_thread_proc, nullptr, true)) AwaitChange(g_asyncSignalThread, receiving);

  std::set_terminate(std_terminate_handler);
}

// ---- Exceptions ----------------------------------------------------------------------------

kern_return_t catch_mach_exception_raise(Exceptions::ExceptionPort* port, uint32_t thread, uint32_t, int32_t exception,
                                         const int64_t* codes, uint32_t count) {
  // The handler's answer picks the reply: negative gives KERN_FAILURE, zero gives KERN_SUCCESS,
  // positive passes the exception on to a previous port.
  EnterOrEnd();
  thread_suspender suspender(Exceptions::CurrentThread());
  suspender.suspend();
  kern_return_t result = Exceptions::KERN_FAILURE;
  Exceptions::SavedThread saved;
  // When the thread's state cannot be read there is no fault address to report: the handler is not
  // called and the reply is KERN_FAILURE.
  if (Exceptions::GetThreadState(thread, saved)) {
    char name[32];
    char reason[256];
    mach_exception_name(name, sizeof name, exception);
    mach_exception_reason(reason, sizeof reason, exception, count ? codes[0] : 0, saved.exception.faultAddress);
    // The record points into this function's buffers, so the handler must copy whatever it wants
    // to keep.
    exception_data data{name, reason, thread};
    const mac_exception_handler handler = g_handler.load();
    // Without a handler the answer counts as positive, as if the handler had declined the event.
    const int answer = handler ? handler(&data) : 1;
    if (answer < 0) {
      result = Exceptions::KERN_FAILURE;
    } else if (answer == 0) {
      result = Exceptions::KERN_SUCCESS;
    } else {
      result = PassOn(thread, exception, codes, count, port);
    }
  }
  // The guard is released while the other threads are still suspended. Resumed first, one of them
  // could raise an event, find the guard taken and end the process.
  end_exception_handling();
  suspender.resume();
  return result;
}

kern_return_t catch_exception_raise(Exceptions::ExceptionPort* port, uint32_t thread, uint32_t task, int32_t exception,
                                    const int32_t* codes, uint32_t count) {
  int64_t wide[2] = {0, 0};
  // Sign-extends at most two codes; missing ones stay 0. The count is passed on unchanged, which
  // is harmless because the receiver reads only codes[0] and PassOn stops at two.
  for (uint32_t i = 0; i < count && i < 2; ++i) wide[i] = codes[i];
  return catch_mach_exception_raise(port, thread, task, exception, wide, count);
}

// The port is installed with EXCEPTION_DEFAULT, which sends no thread state, so the four state
// variants refuse and Serve does not dispatch to them.
kern_return_t catch_mach_exception_raise_state() { return Exceptions::KERN_INVALID_ARGUMENT; }
kern_return_t catch_exception_raise_state() { return Exceptions::KERN_INVALID_ARGUMENT; }
kern_return_t catch_mach_exception_raise_state_identity() { return Exceptions::KERN_INVALID_ARGUMENT; }
kern_return_t catch_exception_raise_state_identity() { return Exceptions::KERN_INVALID_ARGUMENT; }

// ---- Signals ---------------------------------------------------------------------------------

int unix_signal_handler(const Exceptions::ExceptionMessage& message) {
  EnterOrEnd();
  const siginfo_t& info = message.info;
  const int signal = message.signal;
  const pid_t self = Exceptions::ProcessID();
  // Only a signal sent by a process names its sender.
  const bool fromOutside = info.si_code <= 0 && info.si_pid != 0 && info.si_pid != self;
  // Must run before the suspension below: a suspended main thread never moves and would look hung
  // every time. For signals from inside the process the sampling is skipped.
  const bool hung = fromOutside && unix_signal_main_thread_hung();

  thread_suspender suspender(Exceptions::CurrentThread());
  suspender.suspend();
  char name[64];
  char reason[256];
  unix_signal_name(name, sizeof name, signal);
  unix_signal_reason(reason, sizeof reason, info);

  int course = 1;  // the signal's default action
  bool report = true;
  // 0 means no thread is to blame, as for an outside SIGINT while the main thread runs.
  uint32_t failing = 0;
  // From inside, SIGTERM is not reported, SIGABRT blames the thread that has "abort" on its stack,
  // and the rest blame the thread in the message. From outside, a hang is reported for any signal
  // and blames the main thread; without a hang, only SIGTERM goes unreported.
  if (!fromOutside) {
    if (signal == SIGTERM) {
      report = false;
    } else {
      failing = signal == SIGABRT ? dbghelp_find_thread_with_symbol("abort") : message.thread;
    }
  } else if (hung) {
    // The bound leaves room for the terminator: with 7 characters in the 64-byte buffer up to 56
    // more are copied, and a longer text is cut.
    std::strncat(name, " [HANG]", sizeof name - std::strlen(name) - 1);
    failing = unix_signal_main_thread();
  } else if (signal == SIGTERM) {
    report = false;
  }
  if (report) {
    if (fromOutside) {
      char sender[128];
      dbghelp_get_pid_name(info.si_pid, sender, sizeof sender);
      char from[200];
      // For a sender "bash" with pid 412 this appends " from bash[412]" to the reason.
      snprintf_safe(from, sizeof from, " from %s[%u]", sender, static_cast<unsigned>(info.si_pid));
      std::strncat(reason, from, sizeof reason - std::strlen(reason) - 1);
    }
    exception_data data{name, reason, failing};
    const mac_exception_handler handler = g_handler.load();
    const int answer = handler ? handler(&data) : 1;
    // A failed handler lets the signal end the process: it is sent again to meet its default
    // action, and _exit covers the case that the process is still running afterwards.
    if (answer < 0) {
      ::kill(self, signal);
      ::_exit(1);
    }
    course = answer > 0 ? 1 : 0;
  }
  end_exception_handling();
  suspender.resume();
  return course;
}

// ---- Application exceptions and terminate -------------------------------------------------------

void nsexception_handler(const char* name, const char* reason) {
  // Runs on the thread that threw, which is therefore both the kept thread and the failing one. A
  // handler answer of 0 ends the process here; otherwise the function returns and its caller
  // decides what follows.
  EnterOrEnd();
  thread_suspender suspender(Exceptions::CurrentThread());
  suspender.suspend();
  char nameText[256];
  char reasonText[512];
  snprintf_safe(nameText, sizeof nameText, "%s", name ? name : "");
  snprintf_safe(reasonText, sizeof reasonText, "%s", reason ? reason : "");
  exception_data data{nameText, reasonText, Exceptions::CurrentThread()};
  const mac_exception_handler handler = g_handler.load();
  if (handler && handler(&data) == 0) ::_exit(1);
  end_exception_handling();
  suspender.resume();
}

void std_terminate_handler() {
  // Null when terminate was called without an active exception; both texts then stay "UNKNOWN".
  const std::exception_ptr current = std::current_exception();
  if (current) {
    try {
      // An exception_ptr does not reveal its type, so the exception is thrown again to sort it. A
      // mac_exception is reported with its own name and reason; any other is swallowed here and
      // reported below.
      std::rethrow_exception(current);
    } catch (const mac_exception& uncaught) {
      nsexception_handler(uncaught.name(), uncaught.reason());
      std::abort();
    } catch (...) {
    }
  }
  EnterOrEnd();
  thread_suspender suspender(Exceptions::CurrentThread());
  suspender.suspend();
  char name[1024] = "UNKNOWN";
  char reason[1024] = "UNKNOWN";
  if (current) {
    // The type is available even for objects that do not derive from std::exception, so the name
    // can be known while the reason is not.
    if (const std::type_info* type = abi::__cxa_current_exception_type())
      dbghelp_demangle(type->name(), name, sizeof name);
    try {
      // Thrown a second time for its text: std::runtime_error("disk full") gives the reason "disk
      // full", while a thrown int leaves "UNKNOWN".
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      snprintf_safe(reason, sizeof reason, "%s", error.what());
    } catch (...) {
    }
  }
  exception_data data{name, reason, Exceptions::CurrentThread()};
  const mac_exception_handler handler = g_handler.load();
  if (handler && handler(&data) == 0) ::_exit(1);
  // The guard has to be free before abort, whose SIGABRT is itself an event for this capture and
  // would otherwise end the process with status 1 at once.
  end_exception_handling();
  suspender.resume();
  std::abort();
}

void std_unexpected_handler() { std_terminate_handler(); }

// ---- Rarely used ------------------------------------------------------------------------------

void mac_exception_raise(const char* name, const char* reason) { throw mac_exception(name, reason); }
// 0 until the first server thread has started.
uint32_t mac_exception_handler_thread() { return g_exceptionThread.load(); }
void mac_exception_debug() {}
