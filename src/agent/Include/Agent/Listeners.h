// The agent client's callback interfaces.
//
// `AgentListener` is what the installer implements to hear what the agent
// client learns (every operation has an empty default). `InstallContext` is
// one installation the installer registered, which answers the agent's
// install form. `AgentEvents` is how messages and operations report inside
// the client; the manager implements it and fans each report out to the
// listeners, the installation's context or its own bookkeeping.
//
// Threads: every report that comes from the agent runs on the client's
// worker ("Policy Handler Thread") inside the message that produced it, and
// the worker goes on only once every listener has returned: a callback must
// not block for long. The registry has no lock: listeners are registered
// before the manager starts and removed after it has stopped.
#pragma once

#include "Agent/GameData.h"
#include "Agent/InstallForm.h"
#include "Agent/Records.h"
#include "Agent/Scoped.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace Agent {

// Operation types (the agent's actions on a game).
enum AgentOpType : int32_t {
  AgentOpIgnored = 0,
  AgentOpUpdate = 1,
  AgentOpVersion = 2,
  AgentOpExecute = 3,
  AgentOpRepair = 4,
  AgentOpUninstall = 5,
  AgentOpDeleteInstallResource = 6,
  AgentOpBackfill = 7,
  AgentOpMove = 8,
  AgentOpModify = 9,
  AgentOpRegister = 10,
  AgentOpCreateShortcut = 11,
};

enum OperationStatus : int32_t {
  OperationNotRunning = 0,
  OperationRunning = 1,
  OperationPaused = 2,
};

class AgentListener {
 public:
  virtual ~AgentListener() = default;
  virtual void OnInstallsInitialized() {}
  virtual void OnStatusChanged(const std::string& /*uid*/, int /*status*/) {}
  virtual void OnErrorReported(const AgentErrorData& /*error*/) {}
  virtual void OnErrorCleared(const std::string& /*uid*/, int /*code*/) {}
  virtual void OnInstallStarted(const std::string& /*uid*/) {}
  virtual void OnInstallProgress(const std::string& /*uid*/, const Scoped<InstallProgressInfo>& /*progress*/) {}
  virtual void OnOperationStatus(const std::string& /*uid*/, AgentOpType /*type*/, OperationStatus /*status*/) {}
  virtual void OnUpdateInstalledGames(const std::vector<std::string>& /*uids*/) {}
  virtual void OnUpdateGameData(const std::string& /*uid*/, const Scoped<GameData>& /*game*/) {}
  virtual void OnGameUninstalled(const std::string& /*uid*/) {}
  virtual void OnPatchAvailable(const std::string& /*uid*/, const std::string& /*version*/) {}
  virtual void OnUpdateStarted(const std::string& /*uid*/, bool /*freshInstall*/) {}
  virtual void OnUpdateComplete(const std::string& /*uid*/, bool /*freshInstall*/) {}
  virtual void OnUpdateFailed(const std::string& /*uid*/, bool /*freshInstall*/) {}
  virtual void OnRebaseStarted(const std::string& /*uid*/) {}
  virtual void OnRebaseComplete(const std::string& /*uid*/) {}
  virtual void OnBackfillStarted(const std::string& /*uid*/) {}
  virtual void OnBackfillComplete(const std::string& /*uid*/) {}
  virtual void OnPlayable(const std::string& /*uid*/) {}
  virtual void OnClientUpdateComplete(const std::string& /*uid*/, const std::string& /*version*/) {}
  virtual void OnBackfillProgress(const std::string& /*uid*/, const Scoped<InstallProgressInfo>& /*progress*/) {}
};

class InstallContext {
 public:
  virtual ~InstallContext() = default;
  virtual const std::string& GetUid() const = 0;
  virtual const std::string& GetInstructionsURL() const = 0;
  virtual const std::string& GetInstructionsProduct() const = 0;
  virtual const std::string& GetLocale() const = 0;
  virtual const std::string& GetRegion() const = 0;
  virtual InstallType GetInstallType() const = 0;
  // On the thread that registered the installation.
  virtual void ContextInitialized() = 0;
  // On the worker.
  virtual void OnInstallFormRequest(const Scoped<InstallForm>& form) = 0;
  virtual void OnRequestGameInstructions() = 0;
  virtual void OnInstallStarted() = 0;
};

class AgentEvents {
 public:
  virtual ~AgentEvents() = default;
  virtual void ReportError(const AgentErrorData& error) = 0;
  virtual void ReportStatusChanged(const std::string& uid, int status) = 0;
  virtual void ClearError(const std::string& uid, int code) = 0;
  virtual void ReportProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress, bool backfill) = 0;
  virtual void ReportGameStatus(const std::string& uid, const Scoped<GameData>& game) = 0;
  virtual void ReportPlayable(const std::string& uid) = 0;
  virtual void ReportPatchAvailable(const std::string& uid, const std::string& version) = 0;
  virtual void ReportInstallStarted(const std::string& uid) = 0;
  virtual void ReportOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) = 0;
  virtual void ReportUpdateStarted(const std::string& uid, bool freshInstall) = 0;
  virtual void ReportUpdateCompleted(const std::string& uid, const std::string& version, bool freshInstall) = 0;
  virtual void ReportUpdateFailed(const std::string& uid, bool freshInstall) = 0;
  virtual void ReportRebaseStarted(const std::string& uid) = 0;
  virtual void ReportRebaseComplete(const std::string& uid) = 0;
  virtual void ReportBackfillStarted(const std::string& uid) = 0;
  virtual void ReportBackfillCompleted(const std::string& uid) = 0;
  virtual void ReportInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) = 0;
  virtual void ReportGameInstructionsRequest(const std::string& uid) = 0;
  virtual void ReportUninstallResult(const std::string& uid) = 0;
  virtual void ReportInstallList(const std::vector<std::string>& uids) = 0;
  virtual void ReportInstallInitialResponse(const std::string& uid) = 0;
};

// The listeners, in registration order (not owned).
template <class Listener>
class ListenerRegistry {
 public:
  using Call = std::function<void(Listener*)>;

  virtual ~ListenerRegistry() = default;

  // Appends the listener (no duplicate check) and tells `ListenerAdded`.
  void RegisterListener(Listener* listener) {
    listeners.push_back(listener);
    ListenerAdded(listener);
  }
  // Removes every occurrence; nothing when it is not registered.
  void UnregisterListener(Listener* listener) {
    listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
  }
  // Calls `call` once per listener, in order, on this thread.
  virtual void CallListeners(const Call& call) { ExecuteListeners(Call(call)); }
  virtual void ListenerAdded(Listener* /*listener*/) const {}

  std::vector<Listener*> listeners;

 protected:
  void ExecuteListeners(const Call& call) {
    for (Listener* listener : listeners) call(listener);
  }
};

}  // namespace Agent
