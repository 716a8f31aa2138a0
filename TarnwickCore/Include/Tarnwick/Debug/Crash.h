// Tarnwick::Debug — crash handling and the final error display.
//
// A program that wants crash handling fills a `CrashHandlerConfig` and
// installs it (`InitializeCrashHandler`): the exception handler of
// Tarnwick/Debug/Exceptions.h is set up and three loggers are registered
// (the report file, a crash dump that writes nothing, and the start of the
// error reporter with the report). From then on a fatal exception or a call
// of `DisplayError` ends in one display: the error's messages are formatted,
// the loggers run in order and the process ends with the error's exit code.
//
// One display at a time: the `ErrorInfo` and its messages are one static
// buffer claimed by compare-and-swap; a second error while one is displayed
// is refused. A display normally never returns.
//
// The error reporter is started only from a location the process can trust
// (see `TrustedReporterLocation`), never with raised privileges, and only
// with a report that was written whole.
#pragma once

#include "Tarnwick/Debug/StackWalk.h"

#include <cstddef>
#include <cstdint>

namespace Tarnwick::Debug {

// ---- Product numbers ---------------------------------------------------------------

using CoreProductId = int32_t;
using CoreProductVariant = int32_t;
// "19", two digits of the product, "0", the variant's digit, "1", "1":
// BuildProductId(15, 0) is 19150011.
uint32_t BuildProductId(CoreProductId product, CoreProductVariant variant);

// ---- Configuration -----------------------------------------------------------------

struct CrashHandlerConfig {
  char errorReporterPath[1024];  // the reporter's executable; "" when none was found
  char applicationFolder[1024];  // the folder holding the application bundle
  char projectName[64];
  char configuration[64];  // "Release" by default
  int32_t project;
  int32_t build;
  int32_t projectId;     // "Inspector.ProjectId"
  char buildNumber[64];  // "Inspector.BuildNumber"
  char priority[16];     // "Inspector.Priority"
  char platform[32];     // "Inspector.Platform"
  char module[32];       // "Inspector.Module"
  char application[32];  // "Application"
};

// The bundle beside the application that carries the reporter, and the
// reporter's bundle inside its resources.
inline constexpr const char* kReporterHostBundle = "Realm of Ironvale.app";
inline constexpr const char* kReporterBundle = "Error Reporter.app";

// The configuration in force (zero until a handler is installed).
const CrashHandlerConfig& ActiveCrashHandlerConfig();

// The four-argument form with "Release" and the project's last decimal
// digit made 1.
bool DefaultCrashHandling(const char* projectName, int32_t project, int32_t build);
bool DefaultCrashHandling(const char* projectName, const char* configuration, int32_t project, int32_t build);
void GetDefaultCrashHandlerConfig(CrashHandlerConfig& config, const char* projectName, int32_t project, int32_t build);
// Installs the configuration, the exception handler and the loggers;
// returns the result of the last logger registration.
bool InitializeCrashHandler(const CrashHandlerConfig& config);
void UpdateErrorReporterPath(const CrashHandlerConfig& config);
// `errorReporterPath` becomes the executable of the first named bundle in
// the folder whose executable exists (and lies where a reporter may be
// started from), else "".
void SetErrorReporter(CrashHandlerConfig& config, const char* const* names, int count, const char* folder);

// Whether a reporter at this path may be started: it lies inside the
// running program's own bundle or under the folder the build names
// (TARNWICK_ERROR_REPORTER_DIR), and neither it nor any folder above it can
// be changed by another user (a folder writable by others counts only when
// it is sticky and what lies in it is the user's or root's).
bool TrustedReporterLocation(const char* path);

// ---- Errors ---------------------------------------------------------------------------

inline constexpr uint32_t kFatalException = 0x13370001;
inline constexpr uint32_t kAssertionFailure = 0x13370002;

struct ErrorMessages {
  char shortMessage[128];
  char title[128];
  char fullMessage[2048];
  char programPath[1024];    // the application bundle
  char programFolder[1024];  // the folder holding it
  char programName[64];      // the bundle's file name
  char timeString[64];
  char errorFolder[1024];  // where error files go
};

struct ErrorInfo {
  uint32_t reserved;        // 0
  const char* name;         // an assertion's source file, or an exception's name
  int32_t kind;             // 1 asks for the name to be unmangled
  int32_t line;             // −1 for exceptions
  uint32_t code;            // kFatalException, kAssertionFailure or another value
  uint8_t flag;             // 0
  int32_t exitCode;         // the process's status when the display ends
  const char* text;         // an assertion's expression, or an exception's description
  const SContext* context;  // the failing thread's registers, or null
  ErrorMessages* messages;
};

// Claims the one error buffer for the code; null while it is in use.
ErrorInfo* AcquireErrorBuffer(uint32_t code);
void ReleaseErrorBuffer(ErrorInfo* error);
// Fills the buffer and displays it; false when the buffer is in use. The
// flag and the last number are not used.
bool DisplayError(uint32_t code, const char* file, int32_t line, const char* text, bool flag, int32_t exitCode,
                  int32_t number);
// Displays the error and ends the process with its exit code; returns only
// when a display is running already (false) or the filter hook drops the
// error (true).
bool DisplayError(ErrorInfo* error);
// "Fatal Exception", "Assertion Failure" or "Unknown Error".
const char* DefaultErrorText(uint32_t code);

// ---- Hooks and loggers -------------------------------------------------------------

struct DebugHooks {
  void (*extra)();                   // nothing calls it
  bool (*filter)(ErrorInfo* error);  // true drops the error
  void (*beforeFormat)(ErrorInfo* error);
  void (*afterDebugOut)(ErrorInfo* error);
  void (*onDisplay)(ErrorInfo* error);
};
extern DebugHooks Hooks;

using Logger = void (*)(ErrorInfo* error);
using LoggerPredicate = bool (*)(ErrorInfo* error);
bool AlwaysTrue(ErrorInfo* error);
// True when registered; at most 15 loggers.
bool AddLogger(Logger logger, LoggerPredicate predicate = AlwaysTrue);

// The application's header lines: "Project: %d\n", "Build: %d\n",
// "Project Name: %s\n" and an empty line.
extern void (*WriteAppLogHeader)(char* text, size_t size);
void WriteDefaultHeader(char* text, size_t size);

namespace Internal {
// The short and the full message of a prepared error.
void FormatShortMessage(ErrorInfo& error);
void FormatFullMessage(ErrorInfo& error);
// Leaves the error as it is on this platform.
void UnmangleName(ErrorInfo* error);
// A ready-made filter: true for the second and later consecutive report
// from the same file and line.
bool ShouldIgnore(ErrorInfo* error);
// The loggers `InitializeCrashHandler` registers.
void LogToFile(ErrorInfo* error);
void LogToCrashdump(ErrorInfo* error);
void LogToServer(ErrorInfo* error);
// The last report written whole ("" when the last one failed).
const char* LastReportPath();
}  // namespace Internal

}  // namespace Tarnwick::Debug
