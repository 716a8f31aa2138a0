// The capture of fatal events: every fault, fatal signal, uncaught
// application exception and call of the runtime's terminate handler
// becomes one call of a single handler with a failure record, while every
// other thread of the process is suspended.
//
// Faults reach the exception port of Platform/exceptions, served by the
// "Exception Handler" thread (and by "Fatal Exception Handler", which takes
// what arrives while the first is busy); signals take the signal level of
// the same port; signals sent from outside are taken on the "Async Signal
// Handler" thread. Only the first event is handled: the guard
// (`begin_exception_handling`) stays taken while it is, and any event that
// finds it taken ends the process at once with status 1, as does an event
// whose handling outlasts the report's time limit.
//
// For a signal sent by another process the capture first watches the main
// thread for up to a second: when its stack does not change, the main
// thread is hung and the report says so (" [HANG]"). A SIGTERM that is not
// reported (sent by the process itself, or from outside while the main
// thread runs) takes its default course: the process ends by it.
//
// Nothing is installed under a debugger or with the user default
// "DisableExceptionHandler" set to true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "exceptions/ExceptionPorts.h"

struct exception_data {
  const char* name;    // the exception's, signal's or application exception's name
  const char* reason;  // what happened, with the address or the sender
  uint32_t thread;     // the failing thread; 0 when not known
};

// Positive: let the event take its default course; zero: handled;
// negative: failed.
using mac_exception_handler = int (*)(exception_data* data);

// Installs the capture with the handler. Each call installs again; a later
// installation keeps the earlier one's port among the previous ports.
void mac_exception_set_handler(mac_exception_handler handler);

// 0 when this call takes the guard (the emergency reserve is released), or
// KERN_FAILURE when an event is being handled already.
int begin_exception_handling();
// Lets the guard go again.
void end_exception_handling();
// The longest the handling of one event may take (30 s at start): past it
// the process ends with status 1, so a report that blocks does not keep a
// crashed process alive.
void mac_exception_set_report_time_limit(uint32_t milliseconds);

// The Mach-style entry points of the capture's port.
Platform::Exceptions::kern_return_t catch_mach_exception_raise(Platform::Exceptions::ExceptionPort* port,
                                                               uint32_t thread, uint32_t task, int32_t exception,
                                                               const int64_t* codes, uint32_t codeCount);
Platform::Exceptions::kern_return_t catch_exception_raise(Platform::Exceptions::ExceptionPort* port, uint32_t thread,
                                                          uint32_t task, int32_t exception, const int32_t* codes,
                                                          uint32_t codeCount);
Platform::Exceptions::kern_return_t catch_mach_exception_raise_state();
Platform::Exceptions::kern_return_t catch_exception_raise_state();
Platform::Exceptions::kern_return_t catch_mach_exception_raise_state_identity();
Platform::Exceptions::kern_return_t catch_exception_raise_state_identity();

// The other entries: a signal (its message), an uncaught application
// exception, and the runtime's terminate and unexpected handlers.
int unix_signal_handler(const Platform::Exceptions::ExceptionMessage& message);
void nsexception_handler(const char* name, const char* reason);
void std_terminate_handler();
void std_unexpected_handler();

// Texts.
void mach_exception_name(char* buffer, size_t size, int32_t exception);
void mach_exception_reason(char* buffer, size_t size, int32_t exception, int64_t code, uint64_t faultAddress);
void unix_signal_name(char* buffer, size_t size, int signal);
void unix_signal_reason(char* buffer, size_t size, const siginfo_t& info);

// The application exception of this host: what `mac_exception_raise`
// throws, with its name and reason. One that nobody catches reaches the
// capture as an uncaught application exception.
class mac_exception : public std::exception {
 public:
  mac_exception(const char* name, const char* reason) : m_name(name ? name : ""), m_reason(reason ? reason : "") {}
  const char* what() const noexcept override { return m_reason.c_str(); }
  const char* name() const { return m_name.c_str(); }
  const char* reason() const { return m_reason.c_str(); }

 private:
  std::string m_name;
  std::string m_reason;
};

// Nothing in the program calls these.
[[noreturn]] void mac_exception_raise(const char* name, const char* reason);
uint32_t mac_exception_handler_thread();
void mac_exception_debug();

// Suspends every thread but one and the capture's two handler threads.
struct thread_suspender {
  explicit thread_suspender(uint32_t keep) : keep(keep) {}
  void suspend();
  void resume();

  uint32_t keep;
  Platform::Exceptions::ThreadSuspender threads;
};

// The main thread, recorded before the program's entry point.
uint32_t unix_signal_main_thread();
// Whether the main thread's stack stays the same for a second (sampled
// every millisecond, up to 1000 times).
bool unix_signal_main_thread_hung();
