// crash_probe: the program the crash tests run as a child, one case per
// run. It installs crash handling as its arguments say, prints "ready" on
// standard output once it is armed, and then does what the case asks:
//
//   crash_probe <capture> <case> [--umask0]
//
// Captures: "installer" (the installer's crash handler, as the setup
// program installs it), "core" (the core library's crash handling, with
// the reporter inside the probe's bundle), "signals" (the core library's
// signal handler with its default log), "none".
//
// Cases: null-write, abort, assert, fpe, ill, hang (the main thread blocks
// for good), busy (the main thread keeps working), sigterm-self, two-faults
// (two threads fault at once), fault-in-report (the report's identity
// callback faults as well), uncaught (an application exception nobody
// catches), terminate (a C++ exception nobody catches), stack-overflow (on a thread of the library's),
// stuck-report (it never returns; the report's
// time limit is a second), sigint (raises SIGINT, then exits 0),
// exceptions-installed (prints whether a capture took bad memory accesses).
//
// The faulting work runs on a thread named "Probe Worker" through a chain
// of functions that are never inlined, so reports can be checked for those
// names in order.
#include "CrashHandler/CrashHandler.h"
#include "CrashHandler/InstallerCrashHandler.h"
#include "Mac/DebugHelp.h"
#include "Tarnwick/Debug/Assert.h"
#include "Tarnwick/Debug/Crash.h"
#include "Tarnwick/Debug/Exceptions.h"
#include "Tarnwick/Log.h"
#include "Tarnwick/Thread.h"
#include "exceptions/ExceptionPorts.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace CrashProbe {

// Keeps values from being known to the compiler.
volatile int g_zero = 0;
int* volatile g_null = nullptr;
std::atomic<int> g_sink{0};

[[gnu::noinline]] void WriteThroughNull(int* target) { *target = 0x5eed; }
[[gnu::noinline]] int DivideByZero(int value) { return value / g_zero; }
[[gnu::noinline]] void BadInstruction() { __builtin_trap(); }
[[gnu::noinline]] void CallAbort() { std::abort(); }
[[gnu::noinline]] void FailAssertion() {
  Tarnwick::Debug::VAssert("probe > 0", "probe message", "Source/Probe.cpp", 12);
}

[[gnu::noinline]] void Fault(const std::string& kind) {
  if (kind == "null-write" || kind == "two-faults" || kind == "fault-in-report" || kind == "stuck-report")
    WriteThroughNull(g_null);
  if (kind == "fpe") g_sink.store(DivideByZero(7));
  if (kind == "ill") BadInstruction();
  if (kind == "abort") CallAbort();
  if (kind == "uncaught") mac_exception_raise("NSInvalidArgumentException", "probe reason");
  if (kind == "terminate") throw std::runtime_error("probe failure");
  if (kind == "assert") FailAssertion();
}
[[gnu::noinline]] void ProbeLevel1(const std::string& kind) {
  Fault(kind);
  g_sink.fetch_add(1);
}
[[gnu::noinline]] void ProbeLevel2(const std::string& kind) {
  ProbeLevel1(kind);
  g_sink.fetch_add(1);
}
[[gnu::noinline]] void ProbeLevel3(const std::string& kind) {
  ProbeLevel2(kind);
  g_sink.fetch_add(1);
}

// Recursion without end, each level with a frame of its own.
[[gnu::noinline]] int Overflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return g_zero == 0 ? Overflow(depth + 1) + frame[0] : 0;
}

uint32_t OverflowThread(void*) { return static_cast<uint32_t>(Overflow(0)); }

// The main thread's work while it keeps running: a changing stack.
[[gnu::noinline]] int Churn(int depth) { return depth ? Churn(depth - 1) + g_sink.load() : 0; }

void FaultingUserData(Inspector::InspectorBug* bug, Inspector::InspectorLog* log) {
  Bootstrapper::InspectorUserDataEntry(bug, log);
  WriteThroughNull(g_null);
}

void StuckUserData(Inspector::InspectorBug*, Inspector::InspectorLog*) {
  for (;;) ::pause();
}

void Ready() {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

bool Install(const std::string& capture, const std::string& kind) {
  if (capture == "installer") {
    // The setup program goes on whether a reporter was found or not.
    if (Bootstrapper::InitializeCrashHandler("") && kind == "fault-in-report")
      Exception::CrashHandler::Get().Initialize(FaultingUserData);
    if (kind == "stuck-report") {
      Exception::CrashHandler::Get().Initialize(StuckUserData);
      mac_exception_set_report_time_limit(1000);
    }
    return true;
  }
  if (capture == "core") {
    Tarnwick::Debug::CrashHandlerConfig config;
    Tarnwick::Debug::GetDefaultCrashHandlerConfig(config, "Crash Probe", 19150013, 42);
    std::strcpy(config.configuration, "Release");
    std::strcpy(config.application, "CrashProbe");
    std::strcpy(config.buildNumber, "7.0.1.5000");
    std::strcpy(config.platform, "All Mac");
    std::strcpy(config.module, "Probe");
    std::strcpy(config.priority, "None");
    config.projectId = 127;
    // The reporter lies in the probe's bundle, beside its executable.
    char folder[1024];
    const ssize_t length = ::readlink("/proc/self/exe", folder, sizeof folder - 1);
    if (length <= 0) return false;
    folder[length] = '\0';
    *std::strrchr(folder, '/') = '\0';
    const char* names[] = {Bootstrapper::k_errorReporterName};
    Tarnwick::Debug::SetErrorReporter(config, names, 1, folder);
    return Tarnwick::Debug::InitializeCrashHandler(config);
  }
  if (capture == "signals") {
    const char* logs = std::getenv("PROBE_LOG_FOLDER");
    if (logs) Tarnwick::Log::SetPref(5, Tarnwick::Log::kPrefLogDir, Tarnwick::Log::PrefValue(logs));
    return Tarnwick::Debug::SetExceptionHandler(Tarnwick::Debug::DefaultExceptionHandler) == 0;
  }
  return capture == "none";
}

int Run(const std::string& capture, const std::string& kind) {
  if (!Install(capture, kind)) {
    std::fputs("install failed\n", stderr);
    return 3;
  }
  if (kind == "exceptions-installed") {
    Platform::Exceptions::SavedPorts ports;
    Platform::Exceptions::GetTaskExceptionPorts(Platform::Exceptions::EXC_MASK_BAD_ACCESS, ports);
    const bool taken = Platform::Exceptions::SignalPort(SIGSEGV) || (ports.count && ports.ports[0]);
    std::printf("installed=%d\n", taken ? 1 : 0);
    std::fflush(stdout);
    return 0;
  }
  if (kind == "sigint") {
    Ready();
    ::raise(SIGINT);
    return 0;
  }
  if (kind == "sigterm-self") {
    Ready();
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  }
  // Idle threads to be listed beside the failing one, named before the
  // case goes on.
  static std::atomic<int> named{0};
  for (int i = 0; i < 2; ++i) {
    std::thread([] {
      dbghelp_set_thread_name("Probe Idle");
      named.fetch_add(1);
      for (;;) ::pause();
    }).detach();
  }
  while (named.load() < 2) std::this_thread::yield();
  if (kind == "hang" || kind == "busy") {
    Ready();
    if (kind == "hang") {
      int pipe[2];
      if (::pipe(pipe) != 0) return 4;
      char byte;
      for (;;) (void)!::read(pipe[0], &byte, 1);
    }
    for (int round = 0;; ++round) g_sink.store(Churn(1 + round % 16));
  }
  if (kind == "stack-overflow") {
    // On a thread of the library's own, which has a stack for its faults.
    Tarnwick::Thread::ThreadRecord* record = nullptr;
    Tarnwick::Thread::Create(OverflowThread, nullptr, record, "Probe Overflow", 0, 256 * 1024);
    Ready();
    Tarnwick::Thread::WaitForever(record);
    return 0;
  }
  std::thread worker([&kind] {
    dbghelp_set_thread_name("Probe Worker");
    ProbeLevel3(kind);
  });
  if (kind == "two-faults") {
    std::thread([] {
      dbghelp_set_thread_name("Probe Second");
      ProbeLevel3("null-write");
    }).detach();
  }
  Ready();
  worker.join();
  return 0;
}

}  // namespace CrashProbe

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: crash_probe <installer|core|signals|none> <case> [--umask0]\n", stderr);
    return 2;
  }
  // No core files from the cases.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  // The setup program clears its umask at start; the files must not care.
  if (argc > 3 && std::strcmp(argv[3], "--umask0") == 0) ::umask(0);
  return CrashProbe::Run(argv[1], argv[2]);
}
