// Tarnwick::Debug — the core library's exception and signal handling.
//
// Two ways to catch a crash of the own process:
//
// 1. The exception handler (`InitializeExceptionHandler`, run by
//    `InitializeCrashHandler`): the task's exception port for bad memory
//    access, bad instruction and arithmetic faults becomes one of the
//    library's, served by a thread of its own. When a thread faults, that
//    thread suspends every other one, captures the faulting thread's
//    registers into an `SContext`, describes the exception and displays it
//    as a fatal exception (Tarnwick/Debug/Crash.h), which writes the report,
//    starts the error reporter and ends the process with status 1. A fault
//    of the handler thread itself, or a fault while the error buffer is
//    taken, ends the process at once with status 1. The user default
//    "DisableExceptionHandler" set to true keeps it from being installed.
//
// 2. The signal handler (`SetExceptionHandler`): SIGINT, SIGILL, SIGFPE,
//    SIGBUS and SIGSEGV (the host has no SIGEMT) are handed with the
//    interrupted registers to a function of the caller's choice, which runs
//    on a thread of the library, not inside the signal. When it returns
//    from a fault, the fault takes its default course (the process ends by
//    the signal) rather than running the faulting instruction again; a
//    SIGINT resumes the program. `DefaultExceptionHandler` writes the
//    registers to the core log's class 5 file "Exceptions.log".
//
// Both ride on the exception ports of Platform/exceptions: the handlers in
// the signal itself only record it and wake the serving thread.
#pragma once

#include "Tarnwick/Debug/StackWalk.h"

#include <cstdint>

namespace Tarnwick::Debug {

// Exception kinds of the signal handler and their texts.
inline constexpr uint32_t kExceptionNone = 0;
inline constexpr uint32_t kExceptionUnknown = 1;
inline constexpr uint32_t kExceptionIllegalInstruction = 2;
inline constexpr uint32_t kExceptionAccessViolation = 3;
inline constexpr uint32_t kExceptionDivideByZero = 4;
inline constexpr uint32_t kExceptionFloatingPoint = 5;
inline constexpr uint32_t kExceptionInterrupt = 6;
// "no exception" ... "interrupt/break"; "unknown exception" past the table.
const char* ExceptionKindText(uint32_t kind);

// The registers handed to a signal handler (x86-64).
struct machineState_t {
  const void* context;  // the signal's user context (valid during the call)
  uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp, rip, rflags;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint32_t fpuControl, fpuStatus, fpuTag;
  uint64_t fpuInstruction;
  uint32_t fpuCodeSelector;
  uint64_t fpuData;
  uint32_t fpuDataSelector;
  uint8_t st[8][10];
  uint32_t mxcsr;
  uint8_t xmm[16][16];
};

using ExceptionHandlerProc = void (*)(uint32_t kind, uint32_t nativeCode, uint64_t address, machineState_t* state);

// 0 on success (also when the user default keeps it out), else the error
// of the first failing step.
int InitializeExceptionHandler();
void TerminateExceptionHandler();
// Appends the thread's registers to the context and sets its `pc`, `sp`,
// `fp` and `thread` (only `thread` when they cannot be had).
void ConvertContext(SContext& context, uint32_t thread);

// Installs the handler (null: removes it); 0, or the failing step's error.
// A second installation while one is in force changes nothing.
int SetExceptionHandler(ExceptionHandlerProc handler);
void DefaultExceptionHandler(uint32_t kind, uint32_t nativeCode, uint64_t address, machineState_t* state);

// The name of a Mach-style exception type ("UNKNOWN EXCEPTION" for others).
const char* ExceptionTypeName(int32_t type);
// The short text "<name> (<type in 8 hex digits>)" and the description of
// an exception, as the report shows them.
void FormatExceptionTexts(int32_t type, const int64_t* codes, uint32_t codeCount, char* shortText, size_t shortSize,
                          char* description, size_t descriptionSize);

}  // namespace Tarnwick::Debug
