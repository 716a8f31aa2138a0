// The names and reasons of the capture's failure records.
#include "Mac/MacException.h"

#include "Mac/DebugHelp.h"

#include <signal.h>

#include <cstring>

namespace Exceptions = Platform::Exceptions;

// The table is indexed by the exception number itself. Entry 0 is null and must never reach "%s",
// which is why the range starts at 1. Other numbers are printed in hexadecimal: 11 gives
// "0x0000000B".
void mach_exception_name(char* buffer, size_t size, int32_t exception) {
  static const char* const kNames[] = {
      nullptr,          "EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC", "EXC_EMULATION", "EXC_SOFTWARE",
      "EXC_BREAKPOINT", "EXC_SYSCALL",    "EXC_MACH_SYSCALL",    "EXC_RPC_ALERT",  "EXC_CRASH"};
  if (exception >= 1 && exception <= 10) {
    snprintf_safe(buffer, size, "%s", kNames[exception]);
  } else {
    snprintf_safe(buffer, size, "0x%08X", static_cast<unsigned>(exception));
  }
}

// The meaning of a code depends on its exception, so both are tested together: code 1 is an
// invalid instruction in one case and a single step in another. The fault address is printed only
// for the two bad-access reasons, and a pair that isn't known falls through to the bare code.
void mach_exception_reason(char* buffer, size_t size, int32_t exception, int64_t code, uint64_t faultAddress) {
  static const char* const kArithmetic[] = {"EXC_I386_DIV",    "EXC_I386_INTO",     "EXC_I386_NOEXT",
                                            "EXC_I386_EXTOVR", "EXC_I386_EXTERR",   "EXC_I386_EMERR",
                                            "EXC_I386_BOUND",  "EXC_I386_SSEEXTERR"};
  const auto address = static_cast<unsigned long long>(faultAddress);
  if (exception == Exceptions::EXC_BAD_ACCESS && code == Exceptions::KERN_INVALID_ADDRESS) {
    snprintf_safe(buffer, size, "%s at 0x%08llX", "KERN_INVALID_ADDRESS", address);
  } else if (exception == Exceptions::EXC_BAD_ACCESS && code == Exceptions::KERN_PROTECTION_FAILURE) {
    snprintf_safe(buffer, size, "%s at 0x%08llX", "KERN_PROTECTION_FAILURE", address);
  } else if (exception == Exceptions::EXC_BAD_INSTRUCTION && code == 1) {
    snprintf_safe(buffer, size, "%s", "EXC_I386_INVOP");
  } else if (exception == Exceptions::EXC_ARITHMETIC && code >= 1 && code <= 8) {
    // Codes count from 1 and the table from 0, so code 5 selects entry 4, "EXC_I386_EXTERR". The
    // range test above must match the table's eight entries.
    snprintf_safe(buffer, size, "%s", kArithmetic[code - 1]);
  } else if (exception == Exceptions::EXC_BREAKPOINT && code == 1) {
    snprintf_safe(buffer, size, "%s", "EXC_I386_SGL");
  } else if (exception == Exceptions::EXC_BREAKPOINT && code == 2) {
    snprintf_safe(buffer, size, "%s", "EXC_I386_BPT");
  } else {
    // All sixteen digits are printed, so code 13 appears as "0x000000000000000D".
    snprintf_safe(buffer, size, "0x%016llX", static_cast<unsigned long long>(code));
  }
}

void unix_signal_name(char* buffer, size_t size, int signal) {
  struct Name {
    int signal;
    const char* name;
  };
  // The host has no SIGEMT (7 is SIGBUS here).
  static const Name kNames[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
                                {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
                                {SIGBUS, "SIGBUS"},   {SIGSEGV, "SIGSEGV"}, {SIGSYS, "SIGSYS"},   {SIGPIPE, "SIGPIPE"},
                                {SIGTERM, "SIGTERM"}};
  // The table goes by the host's own constants, so it holds whatever their numeric values are. A
  // signal missing from it, such as SIGUSR1, is printed as a decimal number.
  for (const Name& entry : kNames) {
    if (entry.signal == signal) {
      snprintf_safe(buffer, size, "%s", entry.name);
      return;
    }
  }
  snprintf_safe(buffer, size, "%d", signal);
}

void unix_signal_reason(char* buffer, size_t size, const siginfo_t& info) {
  const char* description = ::strsignal(info.si_signo);
  // Keeps a null pointer from reaching the "%s" below.
  if (!description) description = "";
  switch (info.si_signo) {
    // For these four signals the kernel stores the fault address in si_addr. For others, such as a
    // SIGABRT sent by a process, the same bytes of the siginfo union hold different fields, so
    // printing them as an address would mislead.
    case SIGILL:
    case SIGFPE:
    case SIGBUS:
    case SIGSEGV:
      snprintf_safe(buffer, size, "%s at 0x%08llX", description,
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info.si_addr)));
      break;
    default:
      snprintf_safe(buffer, size, "%s", description);
      break;
  }
}
