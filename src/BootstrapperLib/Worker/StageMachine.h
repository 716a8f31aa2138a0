// The stage machine of the worker and the seam of its stage handlers.
//
// The machine is a numbered stage (`Stage`) and a few flags; each turn of
// its loop logs the stage when it changed and runs the stage's handler,
// which does its work and sets the next stage. A handler that fails throws
// a `BootstrapperException*`; the failure policy (`OnFailure`) then
// decides, from the stage and the error, whether to retry a stage, repair
// permissions, re-extract and verify the agent, update the agent or the
// client, look for a newer setup program, restart elevated, or end with
// the error. The loop ends at the end stage (16) or, between stages, on
// the window's quit request.
//
// The flags only ever go from false to true within a run; they bound the
// retries: one permission repair, one pass over a failed agent update, one
// over a failed client update, one forced agent update from a client
// failure, one extra self-update check, four absorbed failures of the
// unregistered-client search and one re-extraction of the agent.
//
// `StageHandlers` is what the installer's road implements: the work of
// every stage and the few services the policy asks of it. All of it runs on
// the worker thread, except the three install answers, which the window
// sends from the main thread.
#pragma once

#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Worker/Bootstrap.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Bootstrapper {

class UtilManager;

enum Stage : int32_t {
  kStageGetSessionHash = 0,
  kStageCheckPermissions = 1,
  kStageCheckRunningInstance = 2,
  kStageCheckElevation = 3,
  kStageUpdateBootstrapper = 4,
  kStageTriggerRestart = 5,
  kStageExtractAgent = 6,
  kStageStartAgent = 7,
  kStageCheckAgent = 8,
  kStageUpdateAgent = 9,
  kStageCheckClient = 10,
  kStageUnused = 11,  // never entered
  kStageUpdateClient = 12,
  kStageLaunchClient = 13,
  kStageCheckUnregisteredClient = 14,
  kStageInstallClient = 15,
  kStageEnd = 16,
};

// The name a stage is logged with ("Bootstrapper Stage: <name>"); stages 8
// and 11 (and any number outside the table) log as "UNKNOWN".
const char* StageLogName(int32_t stage);

// Restart reasons of TRIGGER_RESTART.
enum RestartReason : int32_t {
  kRestartNewCopy = 0,   // start the freshly downloaded setup program
  kRestartOriginal = 1,  // start the original application to patch this copy
  kRestartElevated = 2,  // start again with administrator rights
};

using ErrorPtr = std::unique_ptr<BootstrapperException>;

class StageHandlers {
 public:
  virtual ~StageHandlers() = default;

  // The stages' work; each sets `machine.stage` to the next stage.
  virtual void CheckSessionHash(Bootstrap::Impl& machine) = 0;          // 0
  virtual void CheckPermissions(Bootstrap::Impl& machine) = 0;          // 1
  virtual void CheckRunningBootstrapper(Bootstrap::Impl& machine) = 0;  // 2
  virtual void CheckElevation(Bootstrap::Impl& machine) = 0;            // 3
  virtual void UpdateBootstrapper(Bootstrap::Impl& machine) = 0;        // 4
  virtual void RestartBootstrapper(Bootstrap::Impl& machine) = 0;       // 5
  virtual void ExtractAgent(Bootstrap::Impl& machine) = 0;              // 6
  virtual void StartAgent(Bootstrap::Impl& machine) = 0;                // 7
  virtual void CheckAgent(Bootstrap::Impl& machine) = 0;                // 8
  virtual void UpdateAgent(Bootstrap::Impl& machine) = 0;               // 9
  virtual void CheckPreExistingClient(Bootstrap::Impl& machine) = 0;    // 10
  virtual void LaunchClient(Bootstrap::Impl& machine) = 0;              // 13
  virtual void SearchForClient(Bootstrap::Impl& machine) = 0;           // 14
  virtual void InstallClient(Bootstrap::Impl& machine) = 0;             // 15

  // Stage 12, which the machine runs itself: the client update through the
  // agent (it sets no stage; the machine goes on to 13).
  virtual void UpdateClient(Bootstrap::Impl& machine) = 0;
  // The worker's preparation: the permission repair of one folder, which
  // may ask for an elevated restart (restart reason 2, stage 5).
  virtual void CheckPathPermissions(Bootstrap::Impl& machine, const std::string& path) = 0;
  // The policy's one repair of a folder tree; true when it succeeded.
  virtual bool RepairPermissions(Bootstrap::Impl& machine, const std::string& path, bool recurse) = 0;
  // Forgets what the agent reported, before a client failure forces an
  // agent update.
  virtual void ClearAgentInfo(Bootstrap::Impl& machine) = 0;
  // The service folder moved: read the builds on disk again.
  virtual void RefreshVersions(Bootstrap::Impl& machine) = 0;

  // The window's install answers (main thread, while the worker waits in
  // the install stage).
  virtual void StartInstall() = 0;
  virtual void SetInstallationPath(const std::string& path) = 0;
  virtual void SetCreateShortcut(bool create) = 0;
};

class Bootstrap::Impl {
 public:
  Impl(GuiController* controller, LaunchManager* launchManager, const HandlersFactory& handlers);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Runs the machine until the end stage or a quit request (nothing
  // without a controller). An error the policy does not absorb leaves as a
  // `BootstrapperException*`.
  void ExecuteLoop();
  void LogStagePump();
  void PumpLoop();

  // The failure policy: routes `e` (which it may replace), or throws.
  void OnFailure(ErrorPtr& e);

  StageHandlers& handlers() { return *m_handlers; }

  // The run's context.
  GuiController* controller;
  LaunchManager* launchManager;
  UtilManager* utilManager;

  // The machine's state.
  int32_t stage = kStageGetSessionHash;
  int32_t restartReason = kRestartNewCopy;
  bool clientRunning = false;        // CHECK_CLIENT found the client running
  bool agentVerified = false;        // the last verification of the extracted agent
  bool verifyAgent = false;          // EXTRACT_AGENT must verify (and re-extract)
  bool agentReextracted = false;     // the one re-extraction of the run was asked for
  bool agentUpdateFailed = false;
  bool clientUpdateFailed = false;
  bool permissionsRepaired = false;  // the one permission repair was attempted
  bool unregisteredSearched = false;
  int32_t unregisteredRetries = 0;
  bool updateQueried = false;        // UPDATE_BOOTSTRAPPER asked the patch service
  bool checkForUpdate = false;       // UPDATE_BOOTSTRAPPER is to ask it
  bool agentUpdated = false;
  bool updateAgent = false;
  bool updateClient = false;

 private:
  void RunStage();
  [[noreturn]] static void Rethrow(ErrorPtr& e);
  bool HandlePermissions(const std::string& path, bool recurse);
  bool RouteToReextraction();
  void CheckBootstrapFailure(ErrorPtr& e);
  void OnStartAgentFailure(ErrorPtr& e);
  void OnUpdateAgentFailure(ErrorPtr& e);
  void OnCheckClientFailure(ErrorPtr& e);
  void OnUpdateClientFailure(ErrorPtr& e);
  void OnUnrecoverableUpdateFailure(ErrorPtr& e);
  void OnLaunchClientFailure(ErrorPtr& e);
  void OnCheckUnregisteredClientFailure(ErrorPtr& e);
  void OnClientFailure(ErrorPtr& e);

 public:
  // An agent error whose code stands for a blocked update: 803 throws the
  // download error, 801 the full-disk error; any other agent code answers
  // true, an error without one false.
  static bool CheckUpdateImpeded(const ErrorPtr& e);
  // Replaces an agent error by the installer error of its code (2111 and
  // 2121 → 15, 2112 and 2122 → 14, 2200-2299 → 6, the other fatal codes →
  // 9, the rest → 1); false, `e` untouched, for an error without one.
  static bool CheckUpdateFailure(ErrorPtr& e);

 private:
  std::unique_ptr<StageHandlers> m_handlers;
  int32_t m_lastLoggedStage = -1;
};

}  // namespace Bootstrapper
