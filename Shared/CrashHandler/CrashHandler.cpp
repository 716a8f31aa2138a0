// The crash handler: the singleton, the crash log's elements in order, and
// the start of the error reporter.
#include "CrashHandler/CrashHandler.h"

#include "Mac/DebugHelp.h"
#include "Tarnwick/Debug/Crash.h"
#include "Tarnwick/Debug/Kernel.h"
#include "bundle/Bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace Exception {

namespace {

// Turns a failure record into a crash log on disk and hands that log to a separate reporter
// program. At start-up the singleton receives the reporter's path, the attachments and a callback,
// and Initialize installs the capture. On a crash MacExceptionHandlerEntry calls ProcessCrash,
// which lets the callback fill in the bug, runs the element writers in table order and starts the
// reporter only if all of them succeeded. The process then ends, whatever the outcome.
std::atomic<CrashHandler*> s_instance{nullptr};

// The sink for the dbghelp listings, which deliver their text through a callback. The context must
// point to a std::string, since the cast cannot check it.
void Collect(void* context, const char* text) { static_cast<std::string*>(context)->append(text); }

bool IsDirectory(const std::string& path) {
  // stat follows symbolic links, so a link to a directory counts as one; an empty or missing path
  // does not.
  struct stat status;
  return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The table's order is the order of the log. A writer that returns false stops the run, so one
// that merely leaves its element out must return true.
constexpr ElementWriter kWriters[] = {WriteProjectId,    WriteExecutable,     WriteModule,    WriteBuildNumber,
                                      WritePlatform,     WriteIssueType,      WritePriority,  WriteLanguage,
                                      WriteHashBlock,    WriteSummary,        WriteAssertion, WriteAllThreads,
                                      WriteDebugModules, WriteThreadRegisters};

}  // namespace

CrashHandler& CrashHandler::Get() {
  // The test and the store are separate steps, so the first call must be over before a second
  // thread can make one.
  if (!s_instance.load()) s_instance.store(new CrashHandler());
  return *s_instance.load();
}

bool CrashHandler::Exists() { return s_instance.load() != nullptr; }

bool CrashHandler::SetErrorReporter(const std::string& path) {
  // Both tests come before the assignment, so a refused path changes nothing.
  if (!IsDirectory(path) || !Tarnwick::Debug::TrustedReporterLocation(path.c_str())) return false;
  m_errorReporter = path;
  return true;
}

// Neither checked nor compared with earlier ones: a path added twice is passed to the reporter
// twice.
void CrashHandler::AddAttachment(const std::string& path) { m_attachments.push_back(path); }

bool CrashHandler::Initialize(UserDataCallback callback) {
  // Stored before the capture is installed, because an event may arrive as soon as it is. The
  // result is true even when the capture declines to install, as it does under a debugger.
  m_userData = callback;
  mac_exception_set_handler(MacExceptionHandlerEntry);
  return true;
}

bool CrashHandler::ProcessCrash(const exception_data& failure) {
  const std::unique_ptr<Inspector::InspectorBug> bug = CreateInspectorBug(failure);
  // Without a complete log there is no bug, and the reporter is not started.
  return bug && SendCrash(*bug);
}

std::unique_ptr<Inspector::InspectorBug> CrashHandler::CreateInspectorBug(const exception_data& failure) {
  Inspector::InspectorLog log;
  if (!log.Initialize()) return nullptr;
  auto bug = std::make_unique<Inspector::InspectorBug>();
  bug->logPath = log.path();
  // Runs before the writers, which read the fields it may set, such as projectId and executable;
  // logPath is already filled in. A null callback is skipped.
  if (m_userData) m_userData(bug.get(), &log);
  for (ElementWriter writer : kWriters) {
    // The first failure closes the log and drops the bug, so the later elements are not attempted.
    if (!writer(*this, *bug, failure, log)) {
      log.Shutdown();
      return nullptr;
    }
  }
  // A log that did not reach the disk whole is not handed on.
  if (!log.Shutdown()) return nullptr;
  return bug;
}

std::vector<std::string> CrashHandler::ReporterArguments(const Inspector::InspectorBug& bug) const {
  std::vector<std::string> arguments{bug.logPath, "-simple"};
  for (const std::string& attachment : m_attachments) {
    char argument[1100];
    // Flag and path form one argument, not two. The buffer holds 1099 characters and "-attachment
    // " takes 12, so a path of up to 1087 characters fits.
    std::snprintf(argument, sizeof argument, "-attachment %s", attachment.c_str());
    arguments.emplace_back(argument);
  }
  return arguments;
}

bool CrashHandler::SendCrash(const Inspector::InspectorBug& bug) {
  // A projectId of -1 means the bug belongs to no project and is not sent; the log written before
  // stays where it is.
  if (bug.projectId == -1 || IsDirectory(bug.logPath) || m_errorReporter.empty()) return false;
  const std::string executable = Platform::Bundle::ExecutablePath(m_errorReporter);
  // The location test is repeated here for the executable, which is a different path from the
  // bundle that SetErrorReporter tested at start-up.
  if (executable.empty() || !Tarnwick::Debug::TrustedReporterLocation(executable.c_str())) return false;
  const std::vector<std::string> arguments = ReporterArguments(bug);
  std::vector<const char*> argv;
  // argv only borrows these characters, so arguments must live, unchanged, until RunProcess
  // returns. The null added below ends the list.
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  return Tarnwick::Debug::Kernel::RunProcess(executable.c_str(), argv.data()) > 0;
}

// ---- The elements ------------------------------------------------------------------------

std::string FailingThreadStack(uint32_t thread) {
  std::string text;
  dbghelp_stack_frame frames[100];
  const uint32_t count = dbghelp_trace_stack(thread, 0, frames, 100);
  // When the walk yields no frames, the listing is left to the function that does its own trace,
  // so the log still gets whatever that can provide.
  if (count) {
    dbghelp_log_thread_stack_frames(thread, frames, count, Collect, &text, false);
  } else {
    dbghelp_log_thread_stack_trace(thread, Collect, &text, 0, false);
  }
  return text;
}

bool WriteProjectId(CrashHandler&, const Inspector::InspectorBug& bug, const exception_data&,
                    Inspector::InspectorLog& log) {
  // The pattern of the optional elements: an unset value (-1 here, an empty string in others)
  // short-circuits to true, so leaving it out does not count as a failure. An id of 42 is written
  // as "42".
  return bug.projectId == -1 || log.AddElement("Inspector.ProjectId", std::to_string(bug.projectId));
}

bool WriteExecutable(CrashHandler&, const Inspector::InspectorBug& bug, const exception_data&,
                     Inspector::InspectorLog& log) {
  return bug.executable.empty() || log.AddElement("Application", bug.executable);
}

bool WriteModule(CrashHandler&, const Inspector::InspectorBug& bug, const exception_data&,
                 Inspector::InspectorLog& log) {
  return bug.module.empty() || log.AddElement("Inspector.Module", bug.module);
}

bool WriteBuildNumber(CrashHandler&, const Inspector::InspectorBug& bug, const exception_data&,
                      Inspector::InspectorLog& log) {
  return bug.buildNumber.empty() || log.AddElement("Inspector.BuildNumber", bug.buildNumber);
}

bool WritePlatform(CrashHandler&, const Inspector::InspectorBug& bug, const exception_data&,
                   Inspector::InspectorLog& log) {
  return log.AddElement("Inspector.Platform", Inspector::GetPlatformString(bug.platform));
}

bool WriteIssueType(CrashHandler&, const Inspector::InspectorBug& bug, const exception_data&,
                    Inspector::InspectorLog& log) {
  // Only a flag of 0 writes the element; any other value leaves it out and still succeeds.
  return bug.issueTypeFlag != 0 || log.AddElement("Inspector.IssueType", "Exception");
}

bool WritePriority(CrashHandler&, const Inspector::InspectorBug& bug, const exception_data&,
                   Inspector::InspectorLog& log) {
  return log.AddElement("Inspector.Priority", Inspector::GetPriorityString(bug.priority));
}

bool WriteLanguage(CrashHandler&, const Inspector::InspectorBug& bug, const exception_data&,
                   Inspector::InspectorLog& log) {
  return bug.language.empty() || log.AddElement("Inspector.Language", bug.language);
}

bool WriteHashBlock(CrashHandler&, const Inspector::InspectorBug&, const exception_data& failure,
                    Inspector::InspectorLog& log) {
  // The block is "Mac", the name, the reason, a line of 80 equals signs and the stack. A null name
  // or reason still gives its own empty line, so the separator is always the fourth line.
  std::string value = "Mac\n";
  value.append(failure.name ? failure.name : "").append("\n");
  value.append(failure.reason ? failure.reason : "").append("\n");
  value.append(80, '=').append("\n");
  value += FailingThreadStack(failure.thread);
  return log.AddElement("Inspector.HashBlock", value);
}

bool WriteSummary(CrashHandler&, const Inspector::InspectorBug&, const exception_data& failure,
                  Inspector::InspectorLog& log) {
  return log.AddElement("Inspector.Summary", std::string(failure.reason ? failure.reason : "") + "\n");
}

bool WriteAssertion(CrashHandler&, const Inspector::InspectorBug&, const exception_data& failure,
                    Inspector::InspectorLog& log) {
  // Walks the stack again instead of sharing the hash block's text; the writers pass nothing to
  // each other.
  return log.AddElement("Inspector.Assertion",
                        std::string(failure.reason ? failure.reason : "") + "\n" + FailingThreadStack(failure.thread));
}

bool WriteAllThreads(CrashHandler&, const Inspector::InspectorBug&, const exception_data&,
                     Inspector::InspectorLog& log) {
  std::string text;
  dbghelp_log_all_threads(Collect, &text, 0);
  // Added as plain data without an element name; the closing line end is written only if the
  // listing was.
  return log.AddData(text) && log.AddData("\n");
}

bool WriteDebugModules(CrashHandler&, const Inspector::InspectorBug&, const exception_data&,
                       Inspector::InspectorLog& log) {
  std::string text;
  dbghelp_log_modules(Collect, &text);
  return log.AddElement("Inspector.DebugModules", text);
}

bool WriteThreadRegisters(CrashHandler&, const Inspector::InspectorBug&, const exception_data& failure,
                          Inspector::InspectorLog& log) {
  std::string text;
  // Uses the thread named by the failure, not the one running this code, which for a fault is a
  // server thread.
  dbghelp_log_thread_registers(failure.thread, Collect, &text);
  return log.AddData(text);
}

}  // namespace Exception

int MacExceptionHandlerEntry(exception_data* failure) {
  // Tests Exists first so that a crash before start-up finished does not create the singleton. As
  // _exit follows in every case, the capture gets no answer from this handler: the guard stays
  // taken and the suspended threads are not resumed. It also skips exit handlers, which could wait
  // for those threads.
  if (Exception::CrashHandler::Exists() && failure) Exception::CrashHandler::Get().ProcessCrash(*failure);
  ::_exit(1);
}
