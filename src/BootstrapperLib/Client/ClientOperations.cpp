// The desktop client through the agent: whether it is installed and
// running, looking for and registering a client the agent does not know,
// installing it with the install context, updating it, and launching it
// with the installer's command line.
#include "BootstrapperLib/Agent/AgentManager.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Install/SimpleInstallContext.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "BootstrapperLib/Paths.h"
#include "BootstrapperLib/Window/GuiController.h"
#include "Agent/Operation.h"
#include "Agent/ParsedData.h"
#include "Personality/Personality.h"
#include "Personality/Regions.h"
#include "Tarnwick/Process.h"

namespace Bootstrapper {
namespace {

constexpr uint32_t kWaitSliceMs = 100;
// Blocked launches sleep 100 ms between attempts, so 50 of them add about 5 s to the time spent
// waiting for answers.
constexpr int kMostLaunchAttempts = 50;
// The agent is busy with an operation that blocks a launch.
constexpr int32_t kLaunchBlocked = 2410;

bool Quit(GuiController* window) { return window && window->quit_requested(); }

bool IsFatal(int32_t code) { return (code >= 2100 && code <= 2700) || (code >= 1 && code <= 3); }

// An unknown game or a missing operation counts as idle; any phase but idle counts as under way.
bool OperationUnderWay(const Agent::Scoped<Agent::GameResource>& game, Agent::AgentOpType type) {
  if (!game) return false;
  const Agent::Scoped<Agent::Operation> operation = game->FindOperation(type);
  return operation && operation->Phase() != Agent::PhaseIdle;
}

}  // namespace

void AddArgumentToList(std::vector<std::string>& list, const std::string& key, const std::string& value) {
  const size_t end = value.find_last_not_of(" \t\\");
  list.push_back(key + (end == std::string::npos ? std::string() : value.substr(0, end + 1)));
}

bool IsRegistering(const Agent::Scoped<Agent::GameResource>& game) {
  return OperationUnderWay(game, Agent::AgentOpRegister);
}

// ---- Checking ------------------------------------------------------------------

bool AgentManager::ClientExists(GuiController* window) {
  const Agent::Scoped<Agent::GameResource> game = m_manager->FindGame(m_clientUid);
  // The record is looked at before the first wait, so data already known returns at once. A
  // registration still under way could change the answer, so its end is awaited too. A fatal code
  // leaves by exception; other codes keep waiting.
  while (!Quit(window)) {
    if (game->Record()->GetServerData()->received && !IsRegistering(game)) break;
    if (m_clientInfo.Wait(kWaitSliceMs)) HandleFatalError(m_clientInfo);
  }
  // After a quit this is whatever the record holds, even if the agent's data has not arrived.
  return game->Record()->GetServerData()->installed;
}

bool AgentManager::ClientRunning() {
  return OperationUnderWay(m_manager->FindGame(m_clientUid), Agent::AgentOpExecute);
}

// ---- Finding and registering -------------------------------------------------------

void AgentManager::SearchForClient(GuiController* window, const std::string& instructionsPath) {
  // Emptied before the request, since a flag left by an earlier registration or launch would end
  // the loop below at once.
  m_clientInfo.Clear();
  m_manager->SearchUnregisteredGame(m_clientUid, instructionsPath);
  while (!Quit(window) && !m_clientInfo.OperationDone()) {
    if (!m_clientInfo.Wait(kWaitSliceMs)) continue;
    const EventInfo::Values values = m_clientInfo.Get();
    if (values.status == 1008 && window) window->setZoneInWaiting(true);
    if (values.code != 0) return;  // the client is checked again
  }
  if (window) window->setZoneInWaiting(false);
}

void AgentManager::RegisterClient(GuiController* window, const std::string& folder) {
  m_clientInfo.Clear();
  Agent::ParsedData body;
  body.SetString("install_dir", folder);
  std::string json;
  body.FormatOutputString(json);
  m_manager->RegisterGame(m_clientUid, json);
  while (!Quit(window) && !m_clientInfo.OperationDone()) {
    // Any code, fatal or not, ends the wait without an exception. The return does not tell success
    // from failure, so a caller has to look at clientInfo() or ask ClientExists.
    if (m_clientInfo.Wait(kWaitSliceMs) && m_clientInfo.Code() != 0) return;
  }
}

// ---- Installing and updating ---------------------------------------------------------

void AgentManager::InstallClient(GuiController* window, const std::string& instructionsURL,
                                 const std::string& product, const std::string& locale, const std::string& region,
                                 const std::string& diskSource) {
  m_clientInfo.Clear();
  m_clientProgress = 0;
  // A context lives until the manager's destructor, so a second install in one run ends here.
  if (m_context) throw new BootstrapperExceptionInt_T<kErrorGeneric>(0);
  m_ownedContext = std::make_unique<SimpleInstallContext>(m_manager.get(), window, m_clientUid, instructionsURL,
                                                          product, locale, region, diskSource, m_clock);
  // Published only once fully built: the main thread's answers find either null or a finished
  // context. The agent client gets a raw pointer below; ownership stays with m_ownedContext.
  m_context = m_ownedContext.get();
  m_manager->RegisterInstallation(m_ownedContext.get());
  // Here the code gives the window's three answers itself. They go through m_context, so this has
  // to follow its assignment, and FinalizeInstall comes last because it begins the install with
  // the path and shortcut choice already set.
  if (m_locator->m_igr) {
    // Inside a game's install: the client goes beside it, unasked.
    SetInstallPath(JoinPaths(m_locator->m_serviceFolder, "Vantor"));
    SetShortcutMode(true);
    FinalizeInstall();
  }
  m_ownedContext->WaitForUserToFinishInstallConfiguration(m_clientInfo);
  TrackProgress(window, diskSource.empty() ? GuiController::kZoneUpdateClient : GuiController::kZoneInstallFromDisk,
                m_clientInfo, m_clientProgress);
}

void AgentManager::UpdateClient(GuiController* window) {
  m_clientInfo.Clear();
  // Reset along with the record, so that the window does not show the end of an earlier install
  // before the first report.
  m_clientProgress = 0;
  m_manager->StartUpdate(m_clientUid, true);
  TrackProgress(window, GuiController::kZoneUpdateClient, m_clientInfo, m_clientProgress);
}

void AgentManager::FinalizeInstall() {
  // A single load gives the test and the call the same pointer. Before InstallClient has made the
  // context, an answer is dropped. The next two methods work alike.
  if (SimpleInstallContext* context = m_context.load()) context->BeginInstall();
}

void AgentManager::SetInstallPath(const std::string& path) {
  if (SimpleInstallContext* context = m_context.load()) context->SetInstallPath(path);
}

void AgentManager::SetShortcutMode(bool create) {
  if (SimpleInstallContext* context = m_context.load()) context->SetShortcutMode(create);
}

// ---- Launching ------------------------------------------------------------------------

void AgentManager::LaunchClient(GuiController* window, bool asInstaller) {
  if (asInstaller) {
    LaunchClientAsInstaller(window);
  } else {
    LaunchClientAsLauncher(window);
  }
}

void AgentManager::LaunchClientAsInstaller(GuiController* window) {
  Locator& locator = *m_locator;
  Log("Agent launching Client to install %s.", locator.GetGameUID().c_str());
  std::vector<std::string> arguments = m_launchManager->GetUnknownCommandlineParameter();
  const std::string locale = locator.GetLocale();
  const std::string region = vdk::GetDefaultRegionForLocale(locale);
  if (!Personality::IsClientPersonality()) {
    arguments.push_back("--install");
    AddArgumentToList(arguments, "--game=", locator.GetGameUID());
    AddArgumentToList(arguments, "--installlocale=", locale);
    AddArgumentToList(arguments, "--installregion=", region);
    if (locator.m_installType == kInstallDisk) {
      arguments.push_back("--diskinstall");
      AddArgumentToList(arguments, "--tomepath=", locator.GetTomePath());
      const std::string version = locator.GetVersionFromSetupDB();
      if (!version.empty()) AddArgumentToList(arguments, "--majorinstallver=", version);
    } else if (locator.m_installType == kInstallDownload) {
      arguments.push_back("--torrentinstall");
    }
    if (locator.m_tomeKind == Locator::kTomeEncrypted) arguments.push_back("--encrypted");
    // The migration path wins over the game's install path. With "D:\Old" it becomes
    // "--migrate=D:\Old" in migration mode and "--igr=D:\Old" in any other.
    if (!locator.m_migrationPath.empty()) {
      AddArgumentToList(arguments, m_launchManager->m_mode == LaunchManager::kModeMigration ? "--migrate=" : "--igr=",
                        locator.m_migrationPath);
    } else if (!locator.m_gameInstallPath.empty()) {
      AddArgumentToList(arguments, "--legacy_install_path=", locator.m_gameInstallPath);
    }
  }
  // m_context is set only when this run went through InstallClient, so a client that was already
  // there is not told a language or region.
  if (m_context) {
    AddArgumentToList(arguments, "--setlanguage=", locale);
    AddArgumentToList(arguments, "--setregion=", region);
  }
  HandleLaunchClientViaAgent(window, arguments);
}

void AgentManager::LaunchClientAsLauncher(GuiController* window) {
  Locator& locator = *m_locator;
  Log("Agent launching Client to launch %s.", locator.GetGameUID().c_str());
  std::vector<std::string> arguments = m_launchManager->GetUnknownCommandlineParameter();
  const std::string locale = locator.GetLocale();
  if (!Personality::IsClientPersonality()) {
    AddArgumentToList(arguments, "--gamepath=", locator.GetOriginalProcessDir());
    AddArgumentToList(arguments, "--game=", locator.GetGameUID());
  }
  const std::string updatePid = m_launchManager->GetUpdatePid();
  if (!updatePid.empty()) AddArgumentToList(arguments, "--updatepid=", updatePid);
  if (m_context) {
    AddArgumentToList(arguments, "--setlanguage=", locale);
    AddArgumentToList(arguments, "--setregion=", vdk::GetDefaultRegionForLocale(locale));
  }
  const std::string extra = Personality::GetMeridianCommandLineArgument();
  // Added as it comes, without the trimming of AddArgumentToList, and left out when empty.
  if (!extra.empty()) arguments.push_back(extra);
  HandleLaunchClientViaAgent(window, arguments);
}

void AgentManager::HandleLaunchClientViaAgent(GuiController* window, const std::vector<std::string>& arguments) {
  // One deadline covers all attempts. The default 180,000 ms makes 180,000,000,000 ns, which does
  // not fit in 32 bits, hence the widening before the multiplication.
  const uint64_t deadline = m_clock() + uint64_t{m_launchTimeoutMs} * 1'000'000;
  const auto failLaunch = [this](const char* message) {
    m_log->logReport(message);
    // This always throws, so nothing after a call to failLaunch runs.
    throw new BootstrapperException_T<kErrorClientLaunch>();
  };
  for (int attempt = 0; attempt < kMostLaunchAttempts; ++attempt) {
    // Each attempt needs an empty record, or the code that ended the last one would end this wait
    // at once.
    m_clientInfo.Clear();
    m_manager->LaunchGame(m_clientUid, arguments);
    EventInfo::Values values;
    for (;;) {
      values = m_clientInfo.Get();
      // The answer is tested before the deadline, so one that has already arrived counts even when
      // the time is up.
      if (values.operationDone || values.code != 0) break;
      // An agent that never answers, or a user who gives up, must not hold
      // the worker for ever.
      if (m_clock() >= deadline || Quit(window)) failLaunch("Failed to launch Tarnwick Launcher executable");
      m_clientInfo.Wait(kWaitSliceMs);
    }
    // A started launch wins over an error code in the same snapshot.
    if (values.operationDone) {
      m_log->logReport("Launch successful.");
      return;
    }
    // Has to come before the fatal test, because 2410 lies between 2100 and 2700 and would
    // otherwise fail the launch on the first attempt.
    if (values.code == kLaunchBlocked) {
      m_manager->PauseBlockingOperations(m_clientUid);
      Tarnwick::Process::Sleep(100);
      continue;
    }
    // A code that is not fatal, such as 801, uses up one attempt and the launch is asked for again
    // without the pause.
    if (IsFatal(values.code)) failLaunch("Failed to launch Tarnwick Launcher executable");
  }
  failLaunch("Failed to launch Tarnwick Launcher due to ongoing operations with Tarnwick Launcher.");
}

}  // namespace Bootstrapper
