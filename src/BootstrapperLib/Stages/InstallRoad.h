// Bootstrapper::InstallRoad — the work of every stage of one install: the
// stage handlers the worker's stage machine runs (Worker/StageMachine.h).
//
// From the session hash through the permission repair, the single running
// instance and elevation, the patch-service check, the agent's extraction
// and verification, its start, owner check and own update, to the client
// check, install or update and the launch of the desktop client. Each stage
// does its work through the launch manager, the locator, the update handler
// (Update/UpdateHandler.h) and the agent manager (Agent/AgentManager.h), and
// sets the next stage; what it cannot do it raises as a
// `BootstrapperException*` for the failure policy.
//
// The run verifies every agent it extracts, and re-extracts an agent that
// fails verification at most once per run; an agent that still fails is
// logged and started as it is.
//
// Lifetime and threads: made by the machine's constructor (main thread),
// owning the update handler and the agent manager for the worker's life.
// The stages run on "Setup Worker Thread"; the three install answers come
// from the main thread and go to the agent manager.
#pragma once

#include "BootstrapperLib/Agent/AgentManager.h"
#include "BootstrapperLib/Update/UpdateHandler.h"
#include "BootstrapperLib/Worker/StageMachine.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Bootstrapper {

// What tests and tools may change of a road.
struct RoadOptions {
  AgentManager::Clock clock;                              // the agent manager's (default: monotonic)
  uint32_t launchTimeoutMs = AgentManager::kDefaultLaunchTimeoutMs;
  std::optional<Agent::StatusCheckTimings> statusChecks;  // the agent client's waits
};

class InstallRoad : public StageHandlers {
 public:
  using Machine = Bootstrap::Impl;
  using Options = RoadOptions;

  InstallRoad(Machine& machine, const Options& options);
  ~InstallRoad() override;
  InstallRoad(const InstallRoad&) = delete;
  InstallRoad& operator=(const InstallRoad&) = delete;

  // A factory for `GuiController::StartBootstrapper`.
  static Bootstrap::HandlersFactory Factory(Options options = Options());

  void CheckSessionHash(Machine& machine) override;
  void CheckPermissions(Machine& machine) override;
  void CheckRunningBootstrapper(Machine& machine) override;
  void CheckElevation(Machine& machine) override;
  void UpdateBootstrapper(Machine& machine) override;
  void RestartBootstrapper(Machine& machine) override;
  void ExtractAgent(Machine& machine) override;
  void StartAgent(Machine& machine) override;
  void CheckAgent(Machine& machine) override;
  void UpdateAgent(Machine& machine) override;
  void CheckPreExistingClient(Machine& machine) override;
  void LaunchClient(Machine& machine) override;
  void SearchForClient(Machine& machine) override;
  void InstallClient(Machine& machine) override;
  void UpdateClient(Machine& machine) override;
  void CheckPathPermissions(Machine& machine, const std::string& path) override;
  bool RepairPermissions(Machine& machine, const std::string& path, bool recurse) override;
  void ClearAgentInfo(Machine& machine) override;
  void RefreshVersions(Machine& machine) override;
  void StartInstall() override;
  void SetInstallationPath(const std::string& path) override;
  void SetCreateShortcut(bool create) override;

  // Waits (at most about 2 s) until the switcher of a migration run has
  // ended.
  void WaitForSwitcherClosing(Machine& machine);

  UpdateHandler& updateHandler() { return *m_update; }
  AgentManager& agentManager() { return *m_agent; }

 private:
  void SendSelfPatchEvent(Machine& machine);

  std::unique_ptr<UpdateHandler> m_update;
  std::unique_ptr<AgentManager> m_agent;
  bool m_reextracted = false;  // worker
};

}  // namespace Bootstrapper
