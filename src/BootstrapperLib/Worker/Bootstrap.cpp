// The worker's thread body: the preparations before the stage machine and
// the hand-over of the error that ends a run.
#include "BootstrapperLib/Worker/Bootstrap.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Events/AnalyticsOutlet.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "BootstrapperLib/Paths.h"
#include "BootstrapperLib/Platform/PlatformUtils.h"
#include "BootstrapperLib/Window/GuiController.h"
#include "BootstrapperLib/Worker/StageMachine.h"
#include "Localization/Localization.h"
#include "Personality/Personality.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Log.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/Thread.h"

#include <cstring>

namespace Bootstrapper {
namespace {

// Exclusive limit, shared by `run` and `IsLaunchedFromValidPath`: a path of 1023 characters
// passes, one of 1024 is refused.
constexpr size_t kMaxProcessPath = 1024;

}  // namespace

Bootstrap::Bootstrap(GuiController* controller, LaunchManager* launchManager, const HandlersFactory& handlers)
    : m_launchManager(launchManager),
      m_impl(std::make_unique<Impl>(controller, launchManager, handlers)),
      m_controller(controller) {}

// The wait comes first because the thread works on `m_impl` and clears `m_launchManager` as it
// ends. Only after it can the pointer tell whether the reference is still to be dropped.
Bootstrap::~Bootstrap() {
  if (m_thread) {
    Tarnwick::Thread::WaitForever(m_thread);
    Tarnwick::Thread::Close(m_thread);
  }
  m_impl.reset();
  if (m_launchManager) {
    // The thread never reached its end: its reference is dropped here.
    m_launchManager->utilManager().logReport("Work complete.");
    m_launchManager->Release();
  }
}

bool Bootstrap::runInThread() {
  // The thread gets the bare `this`, so the object must outlive it; the destructor's wait ensures
  // that.
  return Tarnwick::Thread::Create(&BootstrapProc, this, m_thread, "Setup Worker Thread", 0, 0);
}

bool Bootstrap::isRunning() const { return Tarnwick::Thread::Exists(m_thread); }

// These three run on the main thread and reach the same handlers object the worker may be using at
// that moment.
void Bootstrap::startInstall() { m_impl->handlers().StartInstall(); }
void Bootstrap::setInstallationPath(const std::string& path) { m_impl->handlers().SetInstallationPath(path); }
void Bootstrap::setCreateShortcut(bool create) { m_impl->handlers().SetCreateShortcut(create); }

uint32_t Bootstrap::BootstrapProc(void* argument) {
  auto* self = static_cast<Bootstrap*>(argument);
  self->run();
  // Reached however `run` ends, since it catches its own exceptions. Clearing `m_launchManager`
  // after the release keeps the destructor from dropping the same reference twice.
  if (self->m_controller) {
    self->m_controller->set_worker_finished();
    self->m_controller = nullptr;
  }
  if (self->m_launchManager) {
    self->m_launchManager->Release();
    self->m_launchManager = nullptr;
  }
  return 0;
}

void Bootstrap::run() {
  if (!m_launchManager) return;
  LaunchManager& launch = *m_launchManager;
  UtilManager& util = launch.utilManager();
  Locator& locator = launch.locator();
  const auto show = [this, &util](int code, const std::string& text) {
    if (m_controller) m_controller->addError(code, text.c_str());
    util.handleError(code, text.c_str(), true);
  };
  try {
    // Thrown inside the try, so it reaches the window and the log through `show` like a stage's
    // error.
    if (locator.m_processPath.size() >= kMaxProcessPath) BootstrapperException::throwException(kErrorGeneric);
    if (launch.IsMigrationPathMissing()) {
      // Skips the folder preparations only: `setup` still opens the log and raises a preset error,
      // and the machine then starts at its end stage.
      m_impl->stage = kStageEnd;
    } else {
      // Must precede the folder creation, because it may replace `m_serviceFolder`, the folder
      // created next.
      OverridePathsForIGR();
      MakeVantorNetDirectoryIfMissing();
      if (launch.m_mode != LaunchManager::kModeLauncher) {
        const std::string gameInstallPath = Personality::GetGameInstallPath();
        if (!gameInstallPath.empty() && Tarnwick::File::IsDirectory(gameInstallPath.c_str()))
          locator.m_gameInstallPath = gameInstallPath;
      }
      m_impl->handlers().CheckPathPermissions(*m_impl, launch.GetLogFilePath());
      MakeLogDirectoryIfMissing();
    }
    setup();
    m_impl->ExecuteLoop();
  } catch (BootstrapperException& e) {
    // Errors arrive in two forms, by value and as a pointer from `new`, as `MakeDirectory` throws
    // them. The pointer form needs its own handler, which also takes ownership of the object.
    show(e.code(), e.what());
  } catch (BootstrapperException* e) {
    const ErrorPtr owned(e);
    show(owned->code(), owned->what());
  } catch (...) {
    show(kErrorGeneric, Localization::GetUIString(Error::Row(kErrorGeneric).titleKey));
  }
  util.logReport("Bootstrap::run exited.");
}

void Bootstrap::setup() {
  LaunchManager& launch = *m_launchManager;
  UtilManager& util = launch.utilManager();
  try {
    util.setupLogFile(launch.GetLogFilePath());
    if (!launch.m_debug)
      for (const int32_t logClass : {2, 3, 5}) Tarnwick::Log::SetPref(logClass, Tarnwick::Log::kPrefDisabled, true);
  } catch (...) {
    // Without a log the run goes on unlogged.
  }
  // Stands outside the try above, whose catch-all would swallow the exception; from here it
  // reaches the handlers in `run`.
  if (launch.m_errorCode > 0) {
    util.logReport("Error code is set. Displaying error message.");
    BootstrapperException::throwException(launch.m_errorCode);
  }
  util.logReport("Setup Complete!");
  if (PlatformUtils::IsProcessRunningAsAdmin()) util.logReport("Running as Admin.");
}

// Looks for the marker in the process folder first. From "/Games/X/Apps/Vantor/bin" the match is
// at 8, so "/Games/X/.agent.db" must be a file; the candidate is then the first 8 + 12 characters,
// "/Games/X/Apps/Vantor".
bool Bootstrap::OverridePathsForIGR() {
  LaunchManager& launch = *m_launchManager;
  Locator& locator = launch.locator();
  // A service folder that was given explicitly wins over detection.
  if (locator.m_serviceFolderGiven) return false;
  const std::string folder = UniversalPath(locator.GetOriginalProcessDir());
  const char* const marker = "/Apps/Vantor";
  std::string candidate;
  if (const char* match = Tarnwick::String::FindI(folder.c_str(), marker)) {
    const size_t position = static_cast<size_t>(match - folder.c_str());
    if (Tarnwick::File::IsFile(JoinPaths(folder.substr(0, position), ".agent.db").c_str()))
      candidate = folder.substr(0, position + std::strlen(marker));
  }
  // Fallback when the marker or the file beside it is missing: "Apps/Vantor" below the process
  // folder, which only has to exist as a directory.
  if (candidate.empty()) candidate = JoinPaths(folder, "Apps/Vantor");
  if (!Tarnwick::File::IsDirectory(candidate.c_str())) return false;
  locator.m_igr = true;
  locator.m_serviceFolder = candidate;
  locator.ResolveConfigurationPaths();
  // The handlers and analytics are told last, once the locator holds the new folder and its paths.
  m_impl->handlers().RefreshVersions(*m_impl);
  launch.analytics().UpdateApplicationInfo(&locator);
  return true;
}

bool Bootstrap::MakeVantorNetDirectoryIfMissing() {
  const std::string& folder = m_launchManager->locator().m_serviceFolder;
  switch (Tarnwick::File::Exists(folder.c_str())) {
    case Tarnwick::File::kIsFile:
      // A file in the folder's place ends the run with an error naming the path; it is not
      // deleted, unlike in the log folder's case.
      throw new BootstrapperExceptionStr_T<kErrorSameNamedFile>(folder);
    case Tarnwick::File::kMissing:
      MakeDirectory(folder, true);
      break;
    default:
      break;
  }
  return Tarnwick::File::IsDirectory(folder.c_str());
}

// Failure here never throws, as the run can go on without a log. A file of the same name is
// deleted first; if that fails, no folder is attempted and the answer is false.
bool Bootstrap::MakeLogDirectoryIfMissing() {
  const std::string folder = m_launchManager->GetLogFilePath();
  const uint32_t existing = Tarnwick::File::Exists(folder.c_str());
  if ((existing == Tarnwick::File::kIsFile && Tarnwick::File::Delete(folder.c_str())) ||
      existing == Tarnwick::File::kMissing)
    MakeDirectory(folder, false);
  return Tarnwick::File::IsDirectory(folder.c_str());
}

void MakeDirectory(const std::string& path, bool throwOnFailure) {
  // Folders get 0755 from the file layer; the umask is left as it is.
  if (Tarnwick::File::CreateDirectory(path.c_str(), true, false)) return;
  // A failed creation still counts as success when the folder exists by now, for instance because
  // another process made it.
  if (Tarnwick::File::IsDirectory(path.c_str()) || !throwOnFailure) return;
  if (Tarnwick::File::GetLastError() == Tarnwick::File::kErrorNoSpace) throw new BootstrapperException_T<kErrorDiskFull>();
  throw new BootstrapperExceptionStr_T<kErrorDirCreate>(path);
}

bool IsLaunchedFromValidPath() {
  // Larger than the limit, so that a path of 1024 characters or more can be measured and refused.
  char path[3073];
  return Tarnwick::Process::GetProcessPath(path, sizeof path) && std::strlen(path) < kMaxProcessPath;
}

std::string ToNativePath(const char* path) {
  const std::string text = path ? path : "";
  // One character more than the text, for the terminator; the resize below cuts the string back to
  // the converted length. A null path is treated as empty text.
  std::string native(text.size() + 1, '\0');
  Tarnwick::String::MakeNativePath(text.c_str(), native.data(), native.size());
  native.resize(std::strlen(native.c_str()));
  return native;
}

}  // namespace Bootstrapper
