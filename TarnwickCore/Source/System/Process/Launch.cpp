// Starting child processes: resolving what to run, the three ways of
// running it (elevated, as a task, through Launch Services) and the monitor
// thread that watches a child until it ends.
//
// Ownership. The monitor owns its context and frees it when it ends. The
// handle owns the monitor's thread record; the monitor reaches the handle
// only through the shared `MonitorLink`, which the handle's destructor
// clears when the monitor is to outlive it (a launch with an exit
// callback). The child process belongs to the launch stand-in, which reaps
// it whether or not a monitor watches.
#include "Tarnwick/Process.h"

#include "System/Process/SystemProcess.h"
#include "Tarnwick/File.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Thread.h"
#include "Tarnwick/Time.h"
#include "bundle/Bundle.h"
#include "elevation/Elevation.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace System_Process {

using Tarnwick::Process::LaunchHandle;

bool MonitorLink::Cancelled() {
  Tarnwick::Lock::StdGuard guard(mutex);
  return handle && handle->cancel.load();
}

void MonitorLink::Ended(bool task, int32_t exitCode) {
  Tarnwick::Lock::StdGuard guard(mutex);
  if (!handle) return;
  if (task) handle->exitCode = exitCode;
  handle->state = Tarnwick::Process::kLaunchEnded;
}

void MonitorLink::Failed(int32_t error) {
  Tarnwick::Lock::StdGuard guard(mutex);
  if (handle) handle->error = error;
}

namespace {

namespace Process = Tarnwick::Process;
namespace Launch = Platform::Launch;

struct MonitorContext {
  std::shared_ptr<Launch::Child> child;
  std::shared_ptr<MonitorLink> link;
  bool task;
  uint32_t timeoutMs;
  Process::ExitCallback onExit;
  void* onExitArg;
};

// Watches the child in steps of at most 100 ms until it ends, the handle
// cancels or the time-out passes. The exit callback runs only when the
// child has ended.
uint32_t MonitorThread(void* argument) {
  const std::unique_ptr<MonitorContext> context(static_cast<MonitorContext*>(argument));
  const int64_t start = Tarnwick::Time::GetTimestamp();
  const int64_t limit = static_cast<int64_t>(context->timeoutMs) * 1'000'000;
  for (;;) {
    if (context->link->Cancelled()) {
      context->link->Failed(Process::kLaunchErrorCancelled);
      break;
    }
    uint32_t step = 100;
    if (limit != 0) {
      const int64_t elapsed = Tarnwick::Time::GetTimestamp() - start;
      if (elapsed >= limit) {
        context->link->Failed(Process::kLaunchErrorTimedOut);
        break;
      }
      const int64_t left = (limit - elapsed + 999'999) / 1'000'000;
      if (left < step) step = static_cast<uint32_t>(left);
    }
    if (context->child->WaitForExit(step)) {
      context->link->Ended(context->task, context->child->TerminationStatus());
      if (context->onExit) context->onExit(context->onExitArg);
      break;
    }
  }
  return 0;
}

// Starts the monitor when anyone needs it: a handle to keep up to date, or
// an exit callback to call. With `waitForExit`, returns once it has ended.
void StartMonitor(const std::shared_ptr<Launch::Child>& child, bool task, const Process::LaunchParms& parms,
                  LaunchHandle* handle) {
  if (!handle && !parms.onExit) return;
  auto link = std::make_shared<MonitorLink>(handle, parms.onExit != nullptr);
  auto context = std::make_unique<MonitorContext>(
      MonitorContext{child, link, task, parms.timeout, parms.onExit, parms.onExitArg});
  Tarnwick::Thread::ThreadRecord* record = nullptr;
  const Tarnwick::String::QuickFormat<64> name("Process Monitor Thread (PID: %d)", child->pid());
  if (!Tarnwick::Thread::Create(&MonitorThread, context.get(), record, name, 0, 0)) return;
  context.release();  // the monitor owns it now
  if (parms.waitForExit) Tarnwick::Thread::WaitForever(record);
  if (handle) {
    handle->link = std::move(link);
    handle->monitor = record;
  } else {
    Tarnwick::Thread::Close(record);
  }
}

void Started(LaunchHandle* handle, const std::shared_ptr<Launch::Child>& child) {
  if (!handle) return;
  handle->pid = child->pid();
  handle->state = Process::kLaunchStarted;
}

bool Fail(LaunchHandle* handle, int32_t error) {
  if (handle) handle->error = error;
  return false;
}

// With administrator rights, through the elevation stand-in. The
// authorization is freed on every path (it is owned here).
bool LaunchElevated(const std::string& executable, const Process::LaunchParms& parms, LaunchHandle* handle) {
  namespace Elevation = Platform::Elevation;
  Elevation::OSStatus status = Elevation::errAuthorizationSuccess;
  std::unique_ptr<Elevation::Authorization> authorization = Elevation::CurrentService().Create(status);
  if (!authorization) return Fail(handle, Process::kLaunchErrorFailed);
  auto notAuthorized = [](Elevation::OSStatus s) {
    return s == Elevation::errAuthorizationCanceled || s == Elevation::errAuthorizationDenied;
  };
  status = authorization->CopyRights(Elevation::kRightAdministrator, Elevation::kFlagInteractionAllowed |
                                                                         Elevation::kFlagExtendRights |
                                                                         Elevation::kFlagPreAuthorize);
  if (notAuthorized(status)) return Fail(handle, Process::kLaunchErrorNotAuthorized);
  if (status != Elevation::errAuthorizationSuccess) return Fail(handle, Process::kLaunchErrorFailed);

  std::vector<std::string> arguments;
  Tarnwick::String::ConvertArgumentsToMutableArray(parms.args, arguments);
  if (arguments.size() >= Process::kMaxElevatedArguments) return Fail(handle, Process::kLaunchErrorBadArguments);

  Launch::Spawned spawned;
  status = authorization->ExecuteWithPrivileges(executable, arguments, spawned);
  if (notAuthorized(status)) return Fail(handle, Process::kLaunchErrorNotAuthorized);
  if (status != Elevation::errAuthorizationSuccess || !spawned.child) return Fail(handle, Process::kLaunchErrorFailed);
  // Nothing reads the child's output; it is drained so the child never
  // blocks on a full pipe, and closed when the child closes its end.
  Launch::DiscardOutput(spawned.output);
  Started(handle, spawned.child);
  StartMonitor(spawned.child, false, parms, handle);
  return true;
}

// As a task: its own working directory, and its exit code is kept.
bool LaunchTask(const std::string& executable, const Process::LaunchParms& parms, LaunchHandle* handle) {
  Launch::SpawnOptions options;
  options.executable = executable;
  if (!parms.args.empty()) Tarnwick::String::ConvertArgumentsToMutableArray(parms.args, options.arguments);
  if (parms.workingDirectory) options.workingDirectory = parms.workingDirectory;
  Launch::Spawned spawned;
  if (Launch::Spawn(options, spawned) != 0 || spawned.child->pid() <= 0) return Fail(handle, Process::kLaunchErrorFailed);
  Started(handle, spawned.child);
  StartMonitor(spawned.child, true, parms, handle);
  return true;
}

// Through Launch Services. A failure here leaves `error` at 0.
bool LaunchApplication(const std::string& executable, const Process::LaunchParms& parms, LaunchHandle* handle) {
  char resolved[PATH_MAX];
  if (!::realpath(executable.c_str(), resolved)) return false;  // no file reference
  const uint32_t flags = parms.reuseInstance ? Launch::kLSLaunchDefaults : Launch::kLSLaunchNewInstance;
  std::shared_ptr<Launch::Child> child;
  int32_t status;
  if (auto open = System_ArgumentPassing::LSOpenApplication_.load()) {
    // One argument per element: this call passes them as they are.
    const std::vector<std::string> arguments(parms.args.begin(), parms.args.end());
    status = open(0, flags, executable, arguments, child);
  } else {
    System_ArgumentPassing::HandOverArguments(executable, parms.args);
    status = Launch::OpenApplication(executable, Launch::kLSLaunchDefaults, {}, child);
  }
  if (status != Launch::noErr || !child) return false;
  Started(handle, child);
  StartMonitor(child, false, parms, handle);
  return true;
}

}  // namespace

}  // namespace System_Process

namespace Tarnwick::Process {

LaunchHandle::LaunchHandle() = default;

LaunchHandle::~LaunchHandle() {
  if (!monitor) return;
  if (link && link->keepsRunning) {
    // The monitor goes on until the child ends, to call the exit callback;
    // from now on it leaves this handle alone.
    Lock::StdGuard guard(link->mutex);
    link->handle = nullptr;
  } else {
    cancel = true;
    Thread::WaitForever(monitor);
  }
  Thread::Close(monitor);
}

bool LaunchChildProcess(const char* path, const LaunchParms* parms, LaunchHandle* handle) {
  static const LaunchParms kDefaults;
  const LaunchParms& p = parms ? *parms : kDefaults;
  if (handle) {
    handle->state = kLaunchPreparing;
    handle->error = kLaunchErrorNone;
  }
  if (!path || String::Length(path) >= kPathSize) return System_Process::Fail(handle, kLaunchErrorNoExecutable);
  char universal[kPathSize];
  String::MakeUnivPath(path, universal, sizeof universal);

  // A directory is an application bundle, run through its executable.
  std::string executable;
  switch (File::Exists(universal)) {
    case File::kIsDirectory:
      executable = Platform::Bundle::ExecutablePath(universal);
      if (executable.empty()) return System_Process::Fail(handle, kLaunchErrorNoExecutable);
      break;
    case File::kIsFile:
      executable = universal;
      break;
    default:
      return System_Process::Fail(handle, kLaunchErrorNoExecutable);
  }

  if (p.privileges == kPrivilegesElevated || (p.privileges == kPrivilegesIfRoot && ::geteuid() == 0))
    return System_Process::LaunchElevated(executable, p, handle);
  if (p.useTask) return System_Process::LaunchTask(executable, p, handle);
  return System_Process::LaunchApplication(executable, p, handle);
}

bool LaunchChildProcessWithArguments(const char* path, int count, const char* const* arguments, ExitCallback onExit,
                                     void* onExitArg, bool reuseInstance, int32_t* pid, bool waitForExit) {
  LaunchParms parms;
  for (int i = 0; i < count && arguments; ++i) parms.args.emplace_back(arguments[i] ? arguments[i] : "");
  parms.onExit = onExit;
  parms.onExitArg = onExitArg;
  parms.reuseInstance = reuseInstance;
  parms.waitForExit = waitForExit;
  LaunchHandle handle;
  const bool launched = LaunchChildProcess(path, &parms, &handle);
  if (pid) *pid = handle.pid;
  return launched;
}

bool LaunchChildProcess(const char* path, ExitCallback onExit, void* onExitArg, bool reuseInstance, int32_t* pid) {
  return LaunchChildProcessWithArguments(path, 0, nullptr, onExit, onExitArg, reuseInstance, pid, false);
}

bool LaunchChildProcessWithArguments(const char* path, const char* argumentText, ExitCallback onExit,
                                     void* onExitArg, bool reuseInstance, int32_t* pid, bool waitForExit) {
  std::vector<std::string> pieces;
  if (argumentText) String::ConvertArgumentsToMutableArray(std::vector<std::string>{argumentText}, pieces);
  std::vector<const char*> arguments;
  for (const std::string& piece : pieces) arguments.push_back(piece.c_str());
  return LaunchChildProcessWithArguments(path, static_cast<int>(arguments.size()), arguments.data(), onExit,
                                         onExitArg, reuseInstance, pid, waitForExit);
}

}  // namespace Tarnwick::Process
