// The stages of one install, in the order a run meets them.
#include "BootstrapperLib/Stages/InstallRoad.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Events/AnalyticsOutlet.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "BootstrapperLib/Paths.h"
#include "BootstrapperLib/Permissions/PermissionRepair.h"
#include "BootstrapperLib/Platform/PlatformUtils.h"
#include "BootstrapperLib/Window/GuiController.h"
#include "Personality/Personality.h"
#include "Personality/Regions.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/String.h"
#include "Version/FileVersion.h"

#include <cctype>

namespace Bootstrapper {
namespace {

// The running-instance check's count of other instances.
struct ListCallbackContext {
  std::string owner;
  int32_t otherInstances = 0;

  // Counts each listed process except this one, whose own entry would otherwise look like a second
  // instance.
  static void ListCallback(const char* /*path*/, int32_t pid, void* context) {
    if (pid != Tarnwick::Process::GetCurrentProcessID()) ++static_cast<ListCallbackContext*>(context)->otherInstances;
  }
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a signed char yields for non-ASCII bytes.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Requires a launch manager: the pointer is followed without a test, so stages that allow for null
// check it first.
bool Launcher(const Bootstrap::Impl& machine) { return machine.launchManager->m_mode == LaunchManager::kModeLauncher; }

}  // namespace

// The launch timeout is always applied, while the status-check timings replace the agent manager's
// own only when the options carry some.
InstallRoad::InstallRoad(Machine& machine, const Options& options)
    : m_update(std::make_unique<UpdateHandler>(machine.controller, machine.launchManager)),
      m_agent(std::make_unique<AgentManager>(machine.launchManager, options.clock)) {
  m_agent->SetLaunchTimeout(options.launchTimeoutMs);
  if (options.statusChecks) m_agent->SetStatusCheckTimings(*options.statusChecks);
}

InstallRoad::~InstallRoad() = default;

// The lambda holds its own copy of the options, so the factory stays valid after the caller's
// object is gone, and each call makes a separate road.
Bootstrap::HandlersFactory InstallRoad::Factory(Options options) {
  return [options](Machine& machine) -> std::unique_ptr<StageHandlers> {
    return std::make_unique<InstallRoad>(machine, options);
  };
}

// ---- 0 to 3: the session, permissions, one instance, elevation ---------------------

void InstallRoad::CheckSessionHash(Machine& machine) {
  LaunchManager& launch = *machine.launchManager;
  Locator& locator = launch.locator();
  // A hash already given to this process is kept, so a restarted copy can go on under the same
  // session; only a process without one makes a new hash.
  if (!launch.m_session.empty()) {
    machine.utilManager->logFormatReport("Session hash found \"%s\"", launch.m_session.c_str());
    locator.m_sessionHash = launch.m_session;
  } else {
    // A 64-bit number has at most 20 decimal digits, so with its NUL it fits in 32 bytes uncut.
    char hash[32];
    PlatformUtils::GenerateSessionHash(hash, sizeof hash);
    machine.utilManager->logFormatReport("Session hash generated \"%s\"", hash);
    locator.m_sessionHash = hash;
  }
  // The hash has to be in the locator before this call, which receives the locator, and before the
  // session's first event is sent.
  launch.analytics().InitializeApplicationInfo(&locator);
  launch.SendSessionAnalytics(Launcher(machine) ? "launcher-start" : "setup-start");
  machine.stage = kStageCheckPermissions;
}

void InstallRoad::CheckPermissions(Machine& machine) {
  machine.permissionsRepaired = true;
  // The next stage is set before the check because CheckPathPermissions may replace it with a
  // restart; setting it afterwards would cancel that restart.
  machine.stage = kStageCheckRunningInstance;
  CheckPathPermissions(machine, machine.launchManager->locator().m_serviceFolder);
}

void InstallRoad::CheckPathPermissions(Machine& machine, const std::string& path) {
  // Elevated or not, the repair forces nothing: it only opens what the
  // installer cannot use.
  if (RepairFileOrFolderPermissions(machine.utilManager, path, true, false)) return;
  // An elevated restart is asked for only if this process lacks the rights, can get them and has
  // not been elevated already. The last test prevents an endless chain of restarts when even the
  // elevated copy cannot repair the path; then the failure is only logged and the caller's stage
  // stands.
  if (PlatformUtils::NeedsToElevate() && PlatformUtils::CanElevate() && !machine.launchManager->m_elevated) {
    machine.restartReason = kRestartElevated;
    machine.stage = kStageTriggerRestart;
    return;
  }
  machine.utilManager->logFormatReport("Failed to Repair file/folder permisions for \"%s\"", path.c_str());
}

bool InstallRoad::RepairPermissions(Machine& machine, const std::string& path, bool recurse) {
  return RepairFileOrFolderPermissions(machine.utilManager, path, recurse, false);
}

// Presets the next stage, then lets only a first, unelevated process look for other instances. A
// spawned or elevated copy skips the check, since the process that started it may still be
// shutting down and would be counted as a rival.
void InstallRoad::CheckRunningBootstrapper(Machine& machine) {
  machine.stage = kStageCheckElevation;
  LaunchManager* launch = machine.launchManager;
  if (launch && launch->locator().IsMigrationSetupMode()) WaitForSwitcherClosing(machine);
  if (!launch || launch->m_spawned || launch->m_elevated) return;
  ListCallbackContext context{PlatformUtils::GetCurrentProcessOwner()};
  // If the processes cannot be listed, the run ends just as it does when another instance is
  // found: not knowing counts as a conflict.
  if (!Tarnwick::Process::ListMatchingProcesses(launch->locator().m_processFileName.c_str(),
                                               &ListCallbackContext::ListCallback, &context, false)) {
    machine.utilManager->logReport("Failed to check if another instance of Tarnwick Setup is running. Shutting down...");
    machine.stage = kStageEnd;
    return;
  }
  if (context.otherInstances > 0) {
    machine.utilManager->logReport("Another instance of Tarnwick Setup is running. Shutting down...");
    machine.stage = kStageEnd;
  }
}

// Looks for a program with this process's file name in the folder above its own. It polls up to 20
// times with 100 ms between, about 2 seconds, and then returns whether or not the switcher has
// ended.
void InstallRoad::WaitForSwitcherClosing(Machine& machine) {
  const Locator& locator = machine.launchManager->locator();
  std::string folder = locator.m_processFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Trailing slashes are gone by now, so that the split takes off the last folder name and not an
  // empty one: "/a/b/" is cut to "/a/b", whose parent is "/a".
  std::string parent, name;
  SplitPaths(folder, parent, name);
  const std::string switcher = JoinPaths(parent, locator.m_processFileName);
  for (int i = 0; i < 20 && Tarnwick::Process::IsProcessRunning(switcher.c_str(), nullptr, false); ++i)
    Tarnwick::Process::Sleep(100);
}

// Only a first process in setup mode has to be an administrator; launcher runs and spawned copies
// go straight on. Without the rights, the stage either triggers an elevated restart or, if that
// was already tried or is impossible, raises the error that fits the platform's second-login
// setting.
void InstallRoad::CheckElevation(Machine& machine) {
  LaunchManager* launch = machine.launchManager;
  if (launch && !launch->m_spawned && !Launcher(machine)) {
    if (PlatformUtils::NeedsToElevate()) {
      if (!launch->m_elevated && PlatformUtils::CanElevate()) {
        machine.restartReason = kRestartElevated;
        machine.stage = kStageTriggerRestart;
        return;
      }
      // Exceptions are thrown as pointers throughout the stages, because the failure policy takes
      // a BootstrapperException*; one thrown by value would not match.
      if (PlatformUtils::IsSecondLoginEnabled()) throw new BootstrapperException_T<kErrorAdminRequired>();
      throw new BootstrapperException_T<kErrorSecondLoginDisabled>();
    }
    machine.utilManager->logReport("We don't need to elevate. The current user is an Administrator.");
  }
  machine.stage = kStageUpdateBootstrapper;
}

// ---- 4 and 5: the setup program's own update, restarts -------------------------------

void InstallRoad::UpdateBootstrapper(Machine& machine) {
  LaunchManager& launch = *machine.launchManager;
  Locator& locator = launch.locator();
  if (machine.checkForUpdate) {
    // Set before the query, so the flag stands even if the query throws.
    machine.updateQueried = true;
    machine.utilManager->logReport("Checking patch service for updates.");
    m_update->CheckLDAP(false);
    if (m_update->NeedsBootstrapperUpdate()) {
      // The new copy is extracted into the game's setup folder, so a program running from that
      // folder would be overwriting itself. It hands over to the original program, which can then
      // replace the copy.
      if (Tarnwick::String::EqualI(locator.m_processFolder.c_str(), locator.m_gameSetupFolder.c_str())) {
        machine.utilManager->logReport(
            "Restart original application so we can patch the version that is currently running.");
        machine.restartReason = kRestartOriginal;
        machine.stage = kStageTriggerRestart;
        return;
      }
      // Download must precede extraction, which opens the file the download left in the update
      // handler. The event follows both, as it reads the version of the new copy from disk.
      m_update->DownloadNewBootstrapper();
      m_update->ExtractNewBootstrapper();
      SendSelfPatchEvent(machine);
      machine.utilManager->setStep("/selfupdate/");
      // With the update done, the option is dropped so that it does not ask for the same update
      // again.
      launch.ClearCommandlineParameter(kOptionForceUpdate);
    } else {
      machine.utilManager->logReport("We are currently up to date.");
    }
  }
  machine.stage = m_update->NeedsRestart() ? kStageTriggerRestart : kStageExtractAgent;
}

void InstallRoad::SendSelfPatchEvent(Machine& machine) {
  // Index 3 is the fourth part of a version, the build: for 1.18.0.3000 the event carries 3000.
  Version::Quad newVersion;
  Version::FileVersion(machine.launchManager->locator().m_newSetupApplicationPath.c_str(), newVersion);
  AnalyticsEvent event;
  event.sinks = {"GA", "BI"};
  event.protocol = "BootstrapperSelfPatch";
  event.fields = {
      {"pageview", std::string("/selfupdate/")},
      {"mfil_url", m_update->manifestURL()},
      {"new_version", newVersion[3]},
      {"old_version", Version::GetAppVersion()[3]},
  };
  machine.launchManager->analytics().Send(event);
}

// Starts another copy of the program and ends this one. The parameters the new process needs are
// all set before the spawn: first those common to every restart, then those of the restart reason.
// If the spawn succeeds the stage becomes the end, otherwise an error is raised.
void InstallRoad::RestartBootstrapper(Machine& machine) {
  LaunchManager* launch = machine.launchManager;
  if (!launch) throw new BootstrapperException_T<kErrorSetupLaunch>();
  Locator& locator = launch->locator();
  if (locator.m_installType != kInstallDownload) launch->SetCommandlineParameter(kOptionTomePath, locator.GetTomePath(), true);
  if (!locator.m_migrationPath.empty()) launch->SetCommandlineParameter(kOptionMigrate, locator.m_migrationPath, true);
  if (!locator.m_sessionHash.empty()) launch->SetCommandlineParameter(kOptionSession, locator.m_sessionHash, true);

  // If no original path is recorded, this process is itself the original.
  const std::string original = locator.m_originalProcessPath.empty() ? locator.m_processPath : locator.m_originalProcessPath;
  std::string program;
  bool elevate = false;
  switch (machine.restartReason) {
    case kRestartElevated:
      // The window is kept hidden for the elevated restart; the same program is started again,
      // only with more rights.
      if (machine.controller) machine.controller->set_stay_invisible(true);
      program = locator.m_processPath;
      elevate = true;
      break;
    case kRestartOriginal:
      program = original;
      // The original program gets the manifest address and build number that this process's query
      // already found.
      launch->SetCommandlineParameter(kOptionMfilURL, m_update->manifestURL(), true);
      launch->SetCommandlineParameter(kOptionLatestVersion, std::to_string(m_update->remoteBuild()), true);
      break;
    case kRestartNewCopy:
      program = locator.m_newSetupApplicationPath;
      // The new copy is told where the original lies, so that path survives the change of program.
      launch->SetCommandlineParameter(kOptionProcessPath, original, true);
      break;
    default:
      break;
  }
  if (launch->spawnBootstrapper(program, elevate)) {
    machine.stage = kStageEnd;
    return;
  }
  // Only a failed elevation can be blamed on a disabled second login; every other failed spawn is
  // a plain launch error.
  if (elevate && !PlatformUtils::IsSecondLoginEnabled()) throw new BootstrapperException_T<kErrorSecondLoginDisabled>();
  throw new BootstrapperException_T<kErrorSetupLaunch>();
}

// ---- 6 to 9: the agent ---------------------------------------------------------------------

void InstallRoad::ExtractAgent(Machine& machine) {
  // Extracts an outdated agent, then verifies it if it was just extracted or the machine asks for
  // it. Both cases set updateAgent, which UpdateAgent reads later.
  bool extracted = false;
  if (m_update->AgentNeedsUpdate()) {
    machine.utilManager->logReport("Agent needs to update. Extracting Agent.");
    m_update->ExtractAgent();
    machine.updateAgent = true;
    extracted = true;
  }
  // What was just extracted is checked as well as what the policy asks
  // about.
  if (machine.verifyAgent || extracted) {
    machine.utilManager->logReport("Verifying Agent.");
    machine.updateAgent = true;
    machine.agentVerified = m_update->VerifyExtractedAgent();
    // The flag belongs to the road and not to this call, so if the stage runs again after a
    // failure, the one extra extraction is not repeated.
    if (!machine.agentVerified && !m_reextracted) {
      // Once per run: an archive whose agent cannot verify would fail as
      // often as it is asked.
      m_reextracted = true;
      machine.utilManager->logReport("Extracting Agent.");
      m_update->ExtractAgent();
      machine.agentVerified = m_update->VerifyExtractedAgent();
    }
    if (!machine.agentVerified) machine.utilManager->logReport("Could not verify an extracted version of Agent.");
  }
  machine.stage = kStageStartAgent;
}

void InstallRoad::StartAgent(Machine& machine) {
  // PlatformUtils documents the first call as true on this platform, so the condition stops there
  // and no restart follows.
  if (!PlatformUtils::FixImageFileExecutionOptions() && PlatformUtils::NeedsToElevate() &&
      !machine.launchManager->m_elevated) {
    machine.utilManager->logReport("Restarting to fix Image File Execution Options.");
    machine.restartReason = kRestartElevated;
    machine.stage = kStageTriggerRestart;
    return;
  }
  m_agent->StartAgent(machine.launchManager->m_transport, true, machine.launchManager->locator().m_sessionHash);
  machine.stage = kStageCheckAgent;
}

void InstallRoad::CheckAgent(Machine& machine) {
  // The preset stage holds when no agent user is reported or the agent belongs to this process's
  // owner. The owner is a decimal user id such as "501", and the two are compared as text.
  machine.stage = kStageUpdateAgent;
  const std::string user = m_agent->GetAgentUser();
  if (user.empty() || user == PlatformUtils::GetCurrentProcessOwner()) return;
  machine.utilManager->logReport("Agent is already running by another user account. Shutting down...");
  machine.stage = kStageEnd;
  // The run ends either way; with m_igr set it does so without raising an error.
  if (!machine.launchManager->locator().m_igr) throw new BootstrapperException_T<kErrorAlreadyRunningByAnotherUser>();
}

void InstallRoad::UpdateAgent(Machine& machine) {
  // The flag is set only after the update returns, so an update that throws can be tried again,
  // while a finished one is not repeated when the stage is met twice.
  if (machine.updateAgent && !machine.agentUpdated) {
    m_agent->UpdateAgent(machine.controller);
    machine.agentUpdated = true;
  }
  machine.stage = kStageCheckClient;
}

void InstallRoad::ClearAgentInfo(Machine&) { m_agent->ClearAgentInfo(); }

void InstallRoad::RefreshVersions(Machine&) { m_update->RefreshVersions(); }

// ---- 10 to 15: the client ----------------------------------------------------------------

void InstallRoad::CheckPreExistingClient(Machine& machine) {
  // A running client is launched at once and an idle one updated first. If none is known, the
  // search for an unregistered client comes first and leads back here; unregisteredSearched then
  // sends the second visit to the install, so the two stages cannot loop.
  if (m_agent->ClientExists(machine.controller)) {
    if (m_agent->ClientRunning()) {
      machine.clientRunning = true;
      machine.stage = kStageLaunchClient;
    } else {
      machine.stage = kStageUpdateClient;
    }
    return;
  }
  machine.stage = machine.unregisteredSearched ? kStageInstallClient : kStageCheckUnregisteredClient;
}

void InstallRoad::UpdateClient(Machine& machine) { m_agent->UpdateClient(machine.controller); }

void InstallRoad::LaunchClient(Machine& machine) {
  if (machine.controller) machine.controller->set_progress(GuiController::kZoneLaunchClient, 0.0f);
  m_agent->LaunchClient(machine.controller, !Launcher(machine));
  if (machine.controller) machine.controller->set_progress(GuiController::kZoneLaunchClient, 1.0f);
  machine.stage = kStageEnd;
}

// Gets the client's folder without a search where it can: a launcher run uses the client folder
// when m_igr is set, or the original program's folder for a client personality. Any other run
// leaves the folder empty and searches with the patch service's instructions, which is why the
// query comes first.
void InstallRoad::SearchForClient(Machine& machine) {
  m_update->CheckLDAP(true);
  const Locator& locator = machine.launchManager->locator();
  std::string folder;
  if (Launcher(machine)) {
    if (locator.m_igr) {
      folder = locator.m_clientFolder;
    } else if (Personality::IsClientPersonality()) {
      folder = locator.GetOriginalProcessDir();
    }
  }
  if (!folder.empty()) {
    m_agent->RegisterClient(machine.controller, folder);
  } else {
    m_agent->SearchForClient(machine.controller, m_update->clientInfo().instructionsPath);
  }
  // Set whether or not a client was found, since CheckPreExistingClient relies on it to move on to
  // the install.
  machine.unregisteredSearched = true;
  machine.stage = kStageCheckClient;
}

void InstallRoad::InstallClient(Machine& machine) {
  // The query has to come before the install, which takes the patch address and product from its
  // results.
  m_update->CheckLDAP(true);
  LaunchManager& launch = *machine.launchManager;
  Locator& locator = launch.locator();
  const std::string language = launch.GetDisplayLang();
  // The region is passed on in lower case, so "EU" becomes "eu".
  const std::string region = Lower(vdk::GetDefaultRegionForLocale(language));
  const std::string archive = locator.GetSetupKVLPath();
  // The archive serves as a source only for a disk install that has one; otherwise an empty text
  // is passed.
  const std::string diskSource = locator.m_installType == kInstallDisk && !archive.empty() ? archive : std::string();
  m_agent->InstallClient(machine.controller, m_update->GetPatchUrl(), m_update->clientInfo().product, language, region,
                         diskSource);
  machine.stage = kStageUpdateClient;
}

// ---- The window's answers (main thread) ---------------------------------------------------

void InstallRoad::StartInstall() { m_agent->FinalizeInstall(); }

void InstallRoad::SetInstallationPath(const std::string& path) { m_agent->SetInstallPath(path); }

void InstallRoad::SetCreateShortcut(bool create) { m_agent->SetShortcutMode(create); }

}  // namespace Bootstrapper
