// Exception::CrashHandler — the crash handler: when the process crashes it
// writes a crash log (the product's identity, the failure, every thread's
// stack, the loaded modules and the failing thread's registers) into
// "Errors" beside the program, starts the error reporter with it and ends
// the process with status 1.
//
// One instance, made by `Get` on first use (on the main thread at start-up,
// before other threads exist) and never destroyed. The crash entry runs on
// the thread that handles the failure while every other thread is
// suspended (Mac/MacException.h); it touches only the singleton and its own
// objects.
//
// The reporter is an application bundle. It is accepted only inside the
// program's own bundle or under the folder the build names, where no other
// user can change it (Tarnwick/Debug/Crash.h `TrustedReporterLocation`); it
// runs with the user's own privileges, receives the log's path, "-simple"
// and one "-attachment <path>" argument per attachment, and is started only
// with a log that was written whole.
#pragma once

#include "CrashHandler/InspectorBug.h"
#include "Mac/MacException.h"

#include <memory>
#include <string>
#include <vector>

namespace Exception {

class CrashHandler {
 public:
  using UserDataCallback = void (*)(Inspector::InspectorBug* bug, Inspector::InspectorLog* log);

  static CrashHandler& Get();
  // Whether the singleton has been made.
  static bool Exists();

  // True, and the path is kept, only for an existing directory where a
  // reporter may be started from; otherwise false and the previous path
  // stays.
  bool SetErrorReporter(const std::string& path);
  void AddAttachment(const std::string& path);
  // Stores the callback and installs the crash capture; true.
  bool Initialize(UserDataCallback callback);

  // Writes the log and starts the reporter; true when the reporter started.
  bool ProcessCrash(const exception_data& failure);
  // Writes the log; the bug, or null when the log could not be written.
  std::unique_ptr<Inspector::InspectorBug> CreateInspectorBug(const exception_data& failure);
  // Starts the reporter for the bug; true when it started.
  bool SendCrash(const Inspector::InspectorBug& bug);
  // The reporter's command line for the bug (after the program itself).
  std::vector<std::string> ReporterArguments(const Inspector::InspectorBug& bug) const;

  const std::string& errorReporter() const { return m_errorReporter; }

 private:
  CrashHandler() = default;

  UserDataCallback m_userData = nullptr;
  std::vector<std::string> m_attachments;
  std::string m_errorReporter;
};

// The element writers, in the log's order; each returns the write's result
// (true for an element that is left out). `WriteAllThreads` writes the
// listing of every thread and the line end after it.
using ElementWriter = bool (*)(CrashHandler& handler, const Inspector::InspectorBug& bug, const exception_data& failure,
                               Inspector::InspectorLog& log);
bool WriteProjectId(CrashHandler&, const Inspector::InspectorBug&, const exception_data&, Inspector::InspectorLog&);
bool WriteExecutable(CrashHandler&, const Inspector::InspectorBug&, const exception_data&, Inspector::InspectorLog&);
bool WriteModule(CrashHandler&, const Inspector::InspectorBug&, const exception_data&, Inspector::InspectorLog&);
bool WriteBuildNumber(CrashHandler&, const Inspector::InspectorBug&, const exception_data&, Inspector::InspectorLog&);
bool WritePlatform(CrashHandler&, const Inspector::InspectorBug&, const exception_data&, Inspector::InspectorLog&);
bool WriteIssueType(CrashHandler&, const Inspector::InspectorBug&, const exception_data&, Inspector::InspectorLog&);
bool WritePriority(CrashHandler&, const Inspector::InspectorBug&, const exception_data&, Inspector::InspectorLog&);
bool WriteLanguage(CrashHandler&, const Inspector::InspectorBug&, const exception_data&, Inspector::InspectorLog&);
bool WriteHashBlock(CrashHandler&, const Inspector::InspectorBug&, const exception_data&, Inspector::InspectorLog&);
bool WriteSummary(CrashHandler&, const Inspector::InspectorBug&, const exception_data&, Inspector::InspectorLog&);
bool WriteAssertion(CrashHandler&, const Inspector::InspectorBug&, const exception_data&, Inspector::InspectorLog&);
bool WriteAllThreads(CrashHandler&, const Inspector::InspectorBug&, const exception_data&, Inspector::InspectorLog&);
bool WriteDebugModules(CrashHandler&, const Inspector::InspectorBug&, const exception_data&, Inspector::InspectorLog&);
bool WriteThreadRegisters(CrashHandler&, const Inspector::InspectorBug&, const exception_data&,
                          Inspector::InspectorLog&);

// The failing thread's stack listing: up to 100 traced frames, else its
// 50-frame trace.
std::string FailingThreadStack(uint32_t thread);

}  // namespace Exception

// The crash entry the capture calls: the crash handler's report, then the
// end of the process with status 1. Never returns.
int MacExceptionHandlerEntry(exception_data* failure);
