// The stage loop and the failure policy.
#include "BootstrapperLib/Worker/StageMachine.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "BootstrapperLib/Platform/PlatformUtils.h"
#include "BootstrapperLib/Window/GuiController.h"
#include "Tarnwick/File.h"

namespace Bootstrapper {
namespace {

// At most this many bytes free on the service folder's volume turn any
// stage failure into the full-disk error.
constexpr int64_t kDiskFullBytes = 99'999'999;
// Failed searches for an unregistered client the policy absorbs.
constexpr int32_t kUnregisteredRetries = 4;

// Indexed by stage number, so the order must follow the Stage enum: entry 9, UPDATE_AGENT, is
// kStageUpdateAgent. The UNKNOWN entries at 8 and 11 hold their places, since dropping one would
// shift the names after it.
const char* const kStageNames[] = {
    "GET_SESSION_HASH", "CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE", "CHECK_ELEVATION", "UPDATE_BOOTSTRAPPER",
    "TRIGGER_RESTART",  "EXTRACT_AGENT",     "START_AGENT",            "UNKNOWN",         "UPDATE_AGENT",
    "CHECK_CLIENT",     "UNKNOWN",           "UPDATE_CLIENT",          "LAUNCH_CLIENT",   "CHECK_UNREGISTERED_CLIENT",
    "INSTALL_CLIENT",
};

// Throws a heap-allocated error by pointer, the form in which PumpLoop catches and takes over a
// stage's failure. Called from the policy, it runs outside that try block, so the error leaves the
// loop.
template <int N>
[[noreturn]] void Fail() {
  throw new BootstrapperException_T<N>();
}

}  // namespace

const char* StageLogName(int32_t stage) {
  return stage >= 0 && stage < static_cast<int32_t>(std::size(kStageNames)) ? kStageNames[stage] : "UNKNOWN";
}

// The launch manager is dereferenced in the initializer list, so it must not be null, while a null
// controller is tolerated and only makes ExecuteLoop do nothing. In launcher mode both update
// flags start false, and the failure policy may turn them on later.
Bootstrap::Impl::Impl(GuiController* controller, LaunchManager* launchManager, const HandlersFactory& handlers)
    : controller(controller), launchManager(launchManager), utilManager(&launchManager->utilManager()) {
  const bool notLauncher = launchManager->m_mode != LaunchManager::kModeLauncher;
  checkForUpdate = launchManager->m_forceUpdate || !launchManager->m_selfUpdateURL.empty() ||
                   (!launchManager->m_spawned && notLauncher);
  updateAgent = notLauncher;
  updateClient = notLauncher;
  // The factory runs last, so it receives a machine whose context and flags are already set.
  m_handlers = handlers(*this);
}

Bootstrap::Impl::~Impl() = default;

void Bootstrap::Impl::ExecuteLoop() {
  if (!controller) return;
  while (stage != kStageEnd && !controller->quit_requested()) {
    LogStagePump();
    PumpLoop();
  }
}

// Stage numbers start at 0 and the last logged one at -1, so the first stage is logged too. A
// stage that is retried with no other in between is logged once.
void Bootstrap::Impl::LogStagePump() {
  if (stage == m_lastLoggedStage) return;
  m_lastLoggedStage = stage;
  utilManager->logFormatReport("Bootstrapper Stage: %s", StageLogName(stage));
}

// OnFailure reads the stage as it stands when the handler throws, so a handler that sets the next
// stage before it fails has its error judged under that next stage.
void Bootstrap::Impl::RunStage() {
  StageHandlers& h = *m_handlers;
  switch (stage) {
    case kStageGetSessionHash:
      return h.CheckSessionHash(*this);
    case kStageCheckPermissions:
      return h.CheckPermissions(*this);
    case kStageCheckRunningInstance:
      return h.CheckRunningBootstrapper(*this);
    case kStageCheckElevation:
      return h.CheckElevation(*this);
    case kStageUpdateBootstrapper:
      return h.UpdateBootstrapper(*this);
    case kStageTriggerRestart:
      return h.RestartBootstrapper(*this);
    case kStageExtractAgent:
      return h.ExtractAgent(*this);
    case kStageStartAgent:
      return h.StartAgent(*this);
    case kStageCheckAgent:
      return h.CheckAgent(*this);
    case kStageUpdateAgent:
      return h.UpdateAgent(*this);
    case kStageCheckClient:
      return h.CheckPreExistingClient(*this);
    case kStageUpdateClient:
      if (updateClient) h.UpdateClient(*this);
      // Not reached when UpdateClient throws: the stage is then still 12, and the failure goes to
      // OnUpdateClientFailure.
      stage = kStageLaunchClient;
      return;
    case kStageLaunchClient:
      return h.LaunchClient(*this);
    case kStageCheckUnregisteredClient:
      return h.SearchForClient(*this);
    case kStageInstallClient:
      return h.InstallClient(*this);
    default:
      throw new BootstrapperExceptionStr(
          std::string(Tarnwick::String::QuickFormat<64>("Invalid transition state: %d", stage)));
  }
}

// The policy is called after the try block, not inside a catch, so what it throws leaves PumpLoop
// instead of being caught here again. When the policy returns normally, the loop goes on with
// whatever stage it has set, or runs the same stage again.
void Bootstrap::Impl::PumpLoop() {
  ErrorPtr error;
  try {
    RunStage();
  } catch (BootstrapperException* e) {
    error.reset(e);
  } catch (BootstrapperException&) {
    // An exception thrown by value belongs to the runtime and cannot be kept in the pointer, so a
    // plain error stands in for it.
    error = std::make_unique<BootstrapperException>();
  }
  if (error) OnFailure(error);
}

// Giving up ownership before the throw matters: otherwise the unique_ptr in PumpLoop would delete
// the error during unwinding, while the outer catcher still holds its address.
void Bootstrap::Impl::Rethrow(ErrorPtr& e) { throw e.release(); }

void Bootstrap::Impl::OnFailure(ErrorPtr& e) {
  // A query that fails tells nothing about the disk: only a known,
  // nearly full volume turns the failure into "disk full".
  int64_t freeBytes = 0;
  if (Tarnwick::File::GetFreeSpace(launchManager->locator().m_serviceFolder.c_str(), freeBytes) &&
      freeBytes <= kDiskFullBytes)
    Fail<kErrorDiskFull>();
  // Tested before the stage, so an agent launch error gets the same treatment whichever stage it
  // comes from. Stages without a case of their own, such as 0 to 3, pass on their other errors at
  // once.
  if (e->code() == kErrorAgentLaunch) return OnStartAgentFailure(e);
  switch (stage) {
    case kStageUpdateBootstrapper:
    case kStageExtractAgent:
      return CheckBootstrapFailure(e);
    case kStageUpdateAgent:
      return OnUpdateAgentFailure(e);
    case kStageCheckClient:
      return OnCheckClientFailure(e);
    case kStageUpdateClient:
      return OnUpdateClientFailure(e);
    case kStageLaunchClient:
      return OnLaunchClientFailure(e);
    case kStageCheckUnregisteredClient:
      return OnCheckUnregisteredClientFailure(e);
    case kStageInstallClient:
      return OnClientFailure(e);
    default:
      Rethrow(e);
  }
}

// True means the failure is dealt with and the caller must return. After a successful repair this
// method leaves the stage as it is, so the failed stage runs again; otherwise it may have chosen
// the elevated restart. The flag is set before the attempt, so a repair that fails is not tried
// again either.
bool Bootstrap::Impl::HandlePermissions(const std::string& path, bool recurse) {
  if (permissionsRepaired) return false;
  permissionsRepaired = true;
  if (m_handlers->RepairPermissions(*this, path, recurse)) return true;
  // An elevated instance never asks for elevation again.
  if (PlatformUtils::NeedsToElevate() && !launchManager->m_elevated) {
    restartReason = kRestartElevated;
    stage = kStageTriggerRestart;
    return true;
  }
  return false;
}

bool Bootstrap::Impl::RouteToReextraction() {
  // One re-extraction per run: an agent that still fails after it goes to
  // the self-update check and then to the error, instead of cycling.
  if (agentVerified || agentReextracted) return false;
  agentReextracted = true;
  // Set together with the stage, so that the extraction now verifies the agent it finds.
  verifyAgent = true;
  stage = kStageExtractAgent;
  return true;
}

// The last resort of most failure paths: first the permission repair, then the self-update query,
// then the error itself. The query is offered only while updateQueried is false.
void Bootstrap::Impl::CheckBootstrapFailure(ErrorPtr& e) {
  if (HandlePermissions(launchManager->locator().m_serviceFolder, true)) return;
  if (!updateQueried && e->code() != kErrorSecondLoginDisabled) {
    // A newer setup program may not fail this way.
    checkForUpdate = true;
    stage = kStageUpdateBootstrapper;
    return;
  }
  Rethrow(e);
}

// The single permission repair is spent on the agent folder here. If it does not help, the call
// inside CheckBootstrapFailure finds permissionsRepaired set and skips the service folder.
void Bootstrap::Impl::OnStartAgentFailure(ErrorPtr& e) {
  if (HandlePermissions(launchManager->locator().m_agentFolder, true)) return;
  if (RouteToReextraction()) return;
  CheckBootstrapFailure(e);
}

// The first failure is absorbed and the run goes on with the agent as it is. OnClientFailure also
// calls this with agentUpdateFailed already set, which skips that branch and goes on to
// re-extraction.
void Bootstrap::Impl::OnUpdateAgentFailure(ErrorPtr& e) {
  if (!agentUpdateFailed) {
    agentUpdateFailed = true;
    stage = kStageCheckClient;  // the client is checked without the agent update
    return;
  }
  if (!CheckUpdateImpeded(e)) CheckUpdateFailure(e);
  if (RouteToReextraction()) return;
  CheckBootstrapFailure(e);
}

void Bootstrap::Impl::OnCheckClientFailure(ErrorPtr& e) {
  if (RouteToReextraction()) return;
  CheckBootstrapFailure(e);
}

// Called for a failed update and, through OnLaunchClientFailure, for a launch that fails after
// one. In launcher mode a failed launch turns updateClient on (13 to 12), a failed update goes
// back to 13, and a second failed launch arrives here with clientUpdateFailed set and passes to
// OnClientFailure.
void Bootstrap::Impl::OnUpdateClientFailure(ErrorPtr& e) {
  if (!clientUpdateFailed) {
    clientUpdateFailed = true;
    stage = kStageLaunchClient;  // launch the client as it is
    OnUnrecoverableUpdateFailure(e);
    return;
  }
  if (!CheckUpdateImpeded(e)) CheckUpdateFailure(e);
  OnClientFailure(e);
}

void Bootstrap::Impl::OnUnrecoverableUpdateFailure(ErrorPtr& e) {
  // The installer itself blocks the update: launching cannot help.
  auto* running = dynamic_cast<BootstrapperExceptionStr_T<kErrorRunningApplication>*>(e.get());
  if (running && ToNativePath(running->getParam().c_str()) ==
                     ToNativePath(launchManager->locator().m_processPath.c_str()))
    Rethrow(e);
}

void Bootstrap::Impl::OnLaunchClientFailure(ErrorPtr& e) {
  // Checked before updateClient, so this error ends the run without spending the client update.
  if (!PlatformUtils::IsSecondLoginEnabled()) Fail<kErrorSecondLoginDisabled>();
  if (!updateClient) {
    updateClient = true;
    stage = kStageUpdateClient;  // update, then launch again
    return;
  }
  if (clientUpdateFailed) return OnUpdateClientFailure(e);
  OnClientFailure(e);
}

void Bootstrap::Impl::OnCheckUnregisteredClientFailure(ErrorPtr& e) {
  // The counter starts at 0: failures one to four raise it to 4 and return to the client check,
  // and the fifth is rethrown.
  if (unregisteredRetries >= kUnregisteredRetries) Rethrow(e);
  ++unregisteredRetries;
  stage = kStageCheckClient;
}

// Escalates from the client to the agent: a forced agent update if none was enabled, then the path
// for a failed agent update, then CheckBootstrapFailure.
void Bootstrap::Impl::OnClientFailure(ErrorPtr& e) {
  if (clientRunning) Fail<kErrorGeneric>();
  if (!updateAgent) {
    updateAgent = true;
    stage = kStageUpdateAgent;
    m_handlers->ClearAgentInfo(*this);
    return;
  }
  // Cannot loop back, because OnUpdateAgentFailure never calls this method.
  if (agentUpdateFailed) return OnUpdateAgentFailure(e);
  CheckBootstrapFailure(e);
}

bool Bootstrap::Impl::CheckUpdateImpeded(const ErrorPtr& e) {
  const auto* agent = dynamic_cast<const BootstrapperExceptionInt_T<kErrorGeneric>*>(e.get());
  if (!agent) return false;
  // These two codes throw instead of returning, so the callers' later retries, such as
  // re-extraction, are not tried.
  if (agent->details() == 803) Fail<kErrorDownload>();
  if (agent->details() == 801) Fail<kErrorDiskFull>();
  return true;
}

bool Bootstrap::Impl::CheckUpdateFailure(ErrorPtr& e) {
  const auto* agent = dynamic_cast<const BootstrapperExceptionInt_T<kErrorGeneric>*>(e.get());
  if (!agent) return false;
  const int32_t code = agent->details();
  ErrorPtr replacement;
  // The order of the tests matters, because 2100-2700 also covers the cases above it: 2111 must be
  // matched as a file-open error and 2250 as a download error before the wide range would make
  // both I/O errors.
  if (code == 2111 || code == 2121) {
    replacement = std::make_unique<BootstrapperException_T<kErrorFileOpen>>();
  } else if (code == 2112 || code == 2122) {
    replacement = std::make_unique<BootstrapperException_T<kErrorFileWrite>>();
  } else if (code >= 2200 && code <= 2299) {
    replacement = std::make_unique<BootstrapperException_T<kErrorDownload>>();
  } else if ((code >= 2100 && code <= 2700) || (code >= 1 && code <= 3)) {
    replacement = std::make_unique<BootstrapperExceptionStr_T<kErrorIO>>("");
  } else {
    replacement = std::make_unique<BootstrapperException>();
  }
  // Destroys the old error, so the agent pointer is dangling from here on; its code was copied out
  // beforehand.
  e = std::move(replacement);
  return true;
}

}  // namespace Bootstrapper
