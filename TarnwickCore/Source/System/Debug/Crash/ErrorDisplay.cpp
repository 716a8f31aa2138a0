// The final error display: the one error buffer, the messages, the hooks,
// the loggers and the end of the process.
#include "System/Debug/ErrorFiles.h"
#include "System/Debug/Report/CrashReportState.h"
#include "Tarnwick/Debug/Assert.h"
#include "Tarnwick/Debug/Crash.h"
#include "Tarnwick/Debug/Kernel.h"
#include "Tarnwick/Debug/Symbols.h"
#include "Tarnwick/String.h"

#include <atomic>
#include <cstring>

namespace Tarnwick::Debug {

namespace {

ErrorInfo s_errorInfo;
// Static like s_errorInfo, so taking the error buffer needs no heap, which may be unusable when an
// error is reported.
ErrorMessages s_messages;
// Not null while someone holds the error buffer; AcquireErrorBuffer and ReleaseErrorBuffer are the
// only ones to change it.
std::atomic<ErrorInfo*> s_CurrentErrorInfo{nullptr};
// Set to 1 by the first display and put back only when the filter hook takes the error. Otherwise
// it stays 1 until the process ends, so a second error meanwhile gets false.
std::atomic<int32_t> s_displaying{0};

struct LoggerSlot {
  Logger logger;
  LoggerPredicate predicate;
};
constexpr int32_t kLoggerSlots = 16;
LoggerSlot loggers[kLoggerSlots];
std::atomic<int32_t> numLoggers{0};

// The previous report's file and line, for `ShouldIgnore`.
std::atomic<const char*> s_lastName{nullptr};
std::atomic<int32_t> s_lastLine{0};
std::atomic<uint32_t> s_Options{0};

void CopyCut(char* destination, size_t size, const char* text) { String::Copy(destination, text ? text : "", size); }

}  // namespace

bool AlwaysTrue(ErrorInfo*) { return true; }

bool AddLogger(Logger logger, LoggerPredicate predicate) {
  // The atomic add reserves a slot, so two threads adding loggers never write the same one.
  // Indexes 0 to 14 are accepted; index 15 fails the test (15 + 1 is not below 16), and the count
  // is taken back.
  const int32_t index = numLoggers.fetch_add(1);
  if (index + 1 < kLoggerSlots) {
    loggers[index] = LoggerSlot{logger, predicate};
    return true;
  }
  numLoggers.fetch_sub(1);
  return false;
}

const char* DefaultErrorText(uint32_t code) {
  switch (code) {
    case kFatalException:
      return "Fatal Exception";
    case kAssertionFailure:
      return "Assertion Failure";
    default:
      return "Unknown Error";
  }
}

ErrorInfo* AcquireErrorBuffer(uint32_t code) {
  ErrorInfo* expected = nullptr;
  // Only a change from null succeeds. A caller who finds the buffer taken gets null at once and
  // does not wait.
  if (!s_CurrentErrorInfo.compare_exchange_strong(expected, &s_errorInfo)) return nullptr;
  // The clearing matters beyond tidiness: an empty title is what makes DisplayError build the
  // default one.
  std::memset(&s_messages, 0, sizeof s_messages);
  std::memset(&s_errorInfo, 0, sizeof s_errorInfo);
  s_errorInfo.messages = &s_messages;
  s_errorInfo.code = code;
  if (code == kFatalException) {
    s_errorInfo.flag = 0;
    s_errorInfo.exitCode = 1;
    // FormatShortMessage prints a line number only above 0, so -1 leaves it out.
    s_errorInfo.line = -1;
    s_errorInfo.reserved = 0;
  }
  return &s_errorInfo;
}

void ReleaseErrorBuffer(ErrorInfo* error) {
  ErrorInfo* expected = error;
  // Frees the buffer only if the given pointer is the current holder; any other pointer changes
  // nothing.
  s_CurrentErrorInfo.compare_exchange_strong(expected, nullptr);
}

bool DisplayError(uint32_t code, const char* file, int32_t line, const char* text, bool, int32_t exitCode, int32_t) {
  ErrorInfo* error = AcquireErrorBuffer(code);
  if (!error) return false;
  error->reserved = 0;
  // Name and text are kept as pointers, not copied, so the caller's strings must live until the
  // display is over.
  error->name = file;
  error->line = line;
  error->code = code;
  error->exitCode = exitCode;
  error->text = text;
  // Control comes back only when a display was already under way or the filter took the error;
  // otherwise the process ends inside this call.
  const bool result = DisplayError(error);
  ReleaseErrorBuffer(error);
  return result;
}

// The error must have its messages set, as AcquireErrorBuffer does; they are used here without a
// test.
bool DisplayError(ErrorInfo* error) {
  int32_t idle = 0;
  if (!error || !s_displaying.compare_exchange_strong(idle, 1)) return false;
  if (Hooks.filter && Hooks.filter(error)) {
    s_displaying.store(0);
    return true;
  }
  if (Hooks.onDisplay) Hooks.onDisplay(error);
  ErrorMessages& messages = *error->messages;
  Kernel::GetAppName(messages.programPath, sizeof messages.programPath, messages.programName,
                     sizeof messages.programName, messages.programFolder, sizeof messages.programFolder);
  if (error->kind == 1) Internal::UnmangleName(error);
  Kernel::GetTimeString(messages.timeString, sizeof messages.timeString);
  String::JoinPath(messages.errorFolder, sizeof messages.errorFolder, messages.programFolder, "Errors");
  // If the "Errors" folder cannot be made, the program's own folder serves instead.
  if (!Kernel::MakeDirectory(messages.errorFolder))
    CopyCut(messages.errorFolder, sizeof messages.errorFolder, messages.programFolder);
  if (!messages.title[0]) {
    // The short number is the low 16 bits of the code: 0x00010002 starts the title with "ERROR #2
    // (0x00010002)".
    String::Format(messages.title, sizeof messages.title, "ERROR #%u (0x%08x) %s", error->code & 0xFFFF, error->code,
                   DefaultErrorText(error->code));
  }
  // Runs before either message is formatted, so a title changed by this hook shows up in both.
  if (Hooks.beforeFormat) Hooks.beforeFormat(error);
  Internal::FormatShortMessage(*error);
  DebugOut(messages.shortMessage);
  if (Hooks.afterDebugOut) Hooks.afterDebugOut(error);
  Internal::FormatFullMessage(*error);
  const int32_t registered = numLoggers.load();
  // The count may stand above the number of slots for a moment while AddLogger refuses a call,
  // hence the second bound. Slots that were never filled hold null pointers and are passed over.
  for (int32_t i = 0; i < registered && i < kLoggerSlots; ++i) {
    if (loggers[i].predicate && loggers[i].predicate(error) && loggers[i].logger) loggers[i].logger(error);
  }
  Kernel::TerminateApp(error->exitCode);
}

namespace Internal {

void FormatShortMessage(ErrorInfo& error) {
  char* out = error.messages->shortMessage;
  const size_t size = sizeof error.messages->shortMessage;
  out[0] = '\0';
  if (error.name) String::Append(out, error.name, size);
  char piece[64];
  if (error.line > 0) {
    String::Format(piece, sizeof piece, "(%u)", static_cast<unsigned>(error.line));
    String::Append(out, piece, size);
  }
  String::Format(piece, sizeof piece, " : error %u: ", error.code & 0xFFFF);
  String::Append(out, piece, size);
  String::Append(out, error.messages->title, size);
}

void FormatFullMessage(ErrorInfo& error) {
  ErrorMessages& m = *error.messages;
  char* out = m.fullMessage;
  const size_t size = sizeof m.fullMessage;
  const char* text = error.text ? error.text : "";
  const char* name = error.name ? error.name : "";
  size_t used = 0;
  auto add = [&](const char* format, auto... arguments) {
    if (used + 1 >= size) return;
    String::Format(out + used, size - used, format, arguments...);
    // The length is measured in the buffer, so a piece that was cut counts only for what was
    // really written. Once the buffer is full, later pieces are dropped.
    used = String::Length(out);
  };
  out[0] = '\0';
  add("This application has encountered a critical error:\n\n%s\n", m.title);
  add("Program:\t%s\n", m.programPath);
  if (error.code == kAssertionFailure) {
    // The two fields change meaning with the code: for an assertion the name is the file and the
    // text the expression, otherwise they are the exception and its description.
    add("File:\t%s\nLine:\t%d\n", name, error.line);
    add("Expression:\t%s\n", text);
  } else {
    add("Exception:\t%s\n", name);
    add("\n%s\n\n", text);
  }
  // Without a context the thread is not known.
  if (error.context) {
    add("Crashed Thread:\t0x%08x\n", error.context->thread);
  } else {
    add("Crashed Thread:\t%s\n", "unknown");
  }
}

void UnmangleName(ErrorInfo*) {}

bool ShouldIgnore(ErrorInfo* error) {
  if (s_Options.load() & 1) return false;
  // Compares the name's address, not its characters, and only with the report just before: of A,
  // A, B, A only the second is ignored.
  if (error->name == s_lastName.load() && error->line == s_lastLine.load()) return true;
  s_lastName.store(error->name);
  s_lastLine.store(error->line);
  return false;
}

void LogToCrashdump(ErrorInfo*) {}

void LogToServer(ErrorInfo* error) {
  const CrashHandlerConfig& config = ActiveCrashHandlerConfig();
  const char* report = System_Debug::LastReport();
  if (!error || !error->messages || !config.errorReporterPath[0] || !report[0]) return;
  // Checked again at the moment of use, because UpdateErrorReporterPath stores a path without this
  // check and the files may have changed since set-up.
  if (!TrustedReporterLocation(config.errorReporterPath)) return;
  const char* arguments[] = {config.errorReporterPath, report, nullptr};
  System_Debug::SpawnReporter(config.errorReporterPath, arguments);
}

}  // namespace Internal

}  // namespace Tarnwick::Debug
