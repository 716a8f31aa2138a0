// The crash report file of a displayed error: the header block, the
// message, the configuration's elements, the stacks, the modules and the
// machine state.
#include "System/Debug/Report/CrashReportState.h"
#include "Tarnwick/Debug/Crash.h"
#include "Tarnwick/Debug/Kernel.h"
#include "Tarnwick/Debug/Report.h"
#include "Tarnwick/Debug/Symbols.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace System_Debug {

namespace {
// True only while s_logLastFile holds a complete, non-empty path.
std::atomic<bool> g_haveReport{false};
char s_logLastFile[1024];
}  // namespace

void SetLastReport(const char* path) {
  // Lowered before the copy and raised after it, so a reader that sees true through the acquire in
  // LastReport also sees the finished text.
  g_haveReport.store(false, std::memory_order_release);
  Tarnwick::String::Copy(s_logLastFile, path ? path : "", sizeof s_logLastFile);
  g_haveReport.store(path && *path, std::memory_order_release);
}

const char* LastReport() { return g_haveReport.load(std::memory_order_acquire) ? s_logLastFile : ""; }

}  // namespace System_Debug

namespace Tarnwick::Debug {

namespace {

constexpr uint32_t kMaxFrames = 128;
// Size of the trace array below, and so the largest number of threads a report can show.
constexpr uint32_t kMaxThreads = 100;

// The second quoted part is left empty; the address alone identifies the frame.
std::string AddressText(uint64_t pc) {
  char text[64];
  String::Format(text, sizeof text, "DBG-ADDR<%s>(\"%s\")", CFormatBase16(pc).c_str(), "");
  return text;
}

// The frame's line: its symbol when one was found, else its address text.
std::string FrameText(const SFunctionFrameInfo& frame) {
  SFunctionInfo info;
  info.frame = frame;
  // An empty name after this call means that no symbol was found. A found one is laid out by
  // FormatFunctionInfo in a 257-byte text, so very long names are cut.
  GetFunctionSymbolInfo(info.symbol, frame.pc, 0);
  if (info.symbol.name.empty()) return AddressText(frame.pc);
  CString<257> line;
  FormatFunctionInfo(info, line);
  return line.c_str();
}

}  // namespace

// Writes the failing stack twice, once readable and once as addresses, and then the stacks of all
// the threads captured. The summary is empty when the error has no messages.
void PrintStackTrace(InspectorReport& report, const ErrorInfo& error) {
  report.AppendElement("Inspector.Summary", error.messages ? error.messages->shortMessage : "");

  SThreadStackTrace failing;
  StackTrace(failing, error.context, 0, 0);
  std::string assertion;
  // The hash block lists each frame by address even where the assertion shows a symbol, and sets
  // an option line before and after the addresses.
  std::string hash = "DBG-OPTIONS<FunctionsOnly>\r\n";
  for (uint32_t i = 0; i < failing.info.frameCount && i < kMaxFrames; ++i) {
    assertion += FrameText(failing.frames[i]) + "\r\n";
    hash += AddressText(failing.frames[i].pc) + "\r\n";
  }
  report.AppendElement("Inspector.Assertion", assertion.c_str());
  hash += "DBG-OPTIONS<>\r\n";
  report.AppendElement("Inspector.HashBlock", hash.c_str());

  // Kept on the heap, as a hundred traces with their frames would be a heavy load for the stack of
  // a thread that is reporting an error.
  std::unique_ptr<SThreadStackTrace[]> traces(new SThreadStackTrace[kMaxThreads]);
  const uint32_t count = StackTraceThreads(traces.get(), kMaxThreads, 0, 0);
  const std::string rule(22, '=');
  report.WriteLine("%s", "");
  report.WriteLine("Showing %d threads...", static_cast<int>(count));
  report.WriteLine("%s", rule.c_str());
  report.WriteLine("%s", "");
  for (uint32_t k = 0; k < count; ++k) {
    SThreadStackTrace& trace = traces[k];
    // The failing thread's trace is walked again from the saved context, so it shows the place of
    // the error and not the reporting code. This needs a frame pointer in the context.
    if (error.context && error.context->fp && trace.info.thread == error.context->thread)
      StackTrace(trace, error.context, 0, 0);
    report.WriteLine("%s", "");
    report.WriteLine("Thread %d/%d - Thread Id: %d", static_cast<int>(k + 1), static_cast<int>(count),
                     static_cast<int>(trace.info.thread));
    report.WriteLine("%s", rule.c_str());
    report.WriteLine("%s", "");
    for (uint32_t i = 0; i < trace.info.frameCount && i < kThreadTraceFrames; ++i)
      report.WriteLine("%s", FrameText(trace.frames[i]).c_str());
  }
  report.WriteLine("%s", "");
}

namespace Internal {

const char* LastReportPath() { return System_Debug::LastReport(); }

// Builds the file name, writes the report section by section and records its path if it closed
// well. The error's messages and context may each be null: missing texts become empty, and without
// a context the file counts as an "Error".
void LogToFile(ErrorInfo* error) {
  if (!error) return;
  // Keeps the symbolizer referenced while the stacks and modules are written. The Release at the
  // end pairs with it, so a new early return in between would have to release it too.
  Symbolizer::AddRef();
  const CrashHandlerConfig& config = ActiveCrashHandlerConfig();
  ErrorMessages* messages = error->messages;
  const char* kind = error->context && error->context->crashFlag ? "Crash" : "Error";
  char name[256];
  // The space before the last word matters: Initialize splits the name there to place its counter
  // when the name is taken.
  String::Format(name, sizeof name, "%s %s.%s", messages ? messages->timeString : "", kind, "txt");
  char path[1024];
  String::JoinPath(path, sizeof path, messages ? messages->errorFolder : "", name);
  // Cleared before the work starts, so a report that fails does not leave the path of an earlier
  // one to be handed on.
  System_Debug::SetLastReport("");

  InspectorReport report;
  if (report.Initialize(path)) {
    char header[1024];
    String::Format(header, sizeof header, "%s: %s (build %d)", config.projectName, config.configuration, config.build);
    LogComputerInfoHeader(1, report, header, error);
    // Goes straight to the descriptor. The order with the elements around it still holds, because
    // the report passes its own writes on without buffering.
    WriteMessageToLog(*report.GetFileSteam(), messages ? messages->fullMessage : "");
    report.AppendElement("Application", config.application);
    report.AppendLine("");
    char number[16];
    String::Format(number, sizeof number, "%d", config.projectId);
    report.AppendElement("Inspector.ProjectId", number);
    report.AppendElement("Inspector.BuildNumber", config.buildNumber);
    report.AppendElement("Inspector.Module", config.module);
    report.AppendElement("Inspector.Platform", config.platform);
    report.AppendElement("Inspector.Priority", config.priority);
    PrintStackTrace(report, *error);
    PrintModules(report);
    report.AppendLine("");
    // The flags are non-zero with bit 0 clear, so LogMachineState adds none of its default
    // sections. Without a context it drops 0x110000 and is left with 0x200000.
    LogMachineState(0x310000, report, 0, error->context);
    // Only a report written whole is handed on.
    if (report.Close()) System_Debug::SetLastReport(report.path().c_str());
  }
  Symbolizer::Release();
}

}  // namespace Internal

}  // namespace Tarnwick::Debug
