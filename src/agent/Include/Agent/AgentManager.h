// Agent::AgentManager — the interface through which the installer drives
// the agent client (implemented by AgentManagerImpl.h).
//
// Commands that change something return at once: called on any thread but
// the client's worker they are queued and run on the worker's next turn;
// called on the worker (from a listener callback) they run before the call
// returns. Their outcome reaches the installer only through the listeners
// (Listeners.h), registered before `Initialize`. Lookups and the agent's
// identity are answered on the calling thread; `GetAgentVersion` and
// `GetAgentSession` run a fresh status check and may block for up to about
// 90 s when the agent must be started.
#pragma once

#include "Agent/GameResource.h"
#include "Agent/InstallForm.h"
#include "Agent/Listeners.h"
#include "Agent/ParsedData.h"
#include "Agent/Records.h"
#include "Agent/Scoped.h"

#include <string>
#include <vector>

namespace Agent {

class AgentManager : public ListenerRegistry<AgentListener> {
 public:
  // The target of the errors of the client's own start-up: the agent could
  // not be found, started or reached.
  static constexpr const char* k_agentLaunchExceptionTarget = "agent";

  ~AgentManager() override = default;

  // Starts the games-list poll (unless isolated) and the worker.
  virtual void Initialize() = 0;
  // Stops the worker, then says goodbye to the agent.
  virtual void Shutdown() = 0;
  // Polls the games list now, unless it ran within the last 100 ms.
  virtual void GetInstalledGames() = 0;
  // The agent's own update now, then every 5 minutes.
  virtual void UpdateAgent() = 0;
  // Installs or updates the game; with `exclusive` the install, update and
  // register operations of every other game (the desktop client's aside)
  // give way, else their background downloads.
  virtual void StartUpdate(const std::string& uid, bool exclusive) = 0;
  virtual void PauseUpdate(const std::string& uid) = 0;
  virtual void CancelUpdate(const std::string& uid) = 0;
  // Has the agent start the game (with the arguments, each one as it
  // stands); the background downloads give way; its version is asked too.
  virtual void LaunchGame(const std::string& uid) = 0;
  virtual void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) = 0;
  virtual void StartBackfill(const std::string& uid, bool background) = 0;
  virtual void PauseBackfill(const std::string& uid) = 0;
  virtual void CancelBackfill(const std::string& uid) = 0;
  virtual void VersionGame(const std::string& uid) = 0;
  // Uninstalls the game and (unless isolated) drops its install resource.
  virtual void UninstallGame(const std::string& uid) = 0;
  virtual void CreateShortcut(const std::string& uid, const std::string& title) = 0;
  virtual void PauseBlockingOperations(const std::string& uid) = 0;
  // The installer's answers to the install form: member by member, or as a
  // whole record (always queued, also from a callback, so it comes after
  // the message that asked).
  virtual void ModifyConfiguration(const std::string& uid, const ParsedData& answers) = 0;
  virtual void ModifyConfiguration(const std::string& uid, const Scoped<LocalRequestInfo>& answers) = 0;
  // Instructions by location (all three texts non-empty): the URL or path
  // (`text`) and its product (`second`).
  virtual void RegisterInstallInstructions(const std::string& uid, const std::string& text,
                                           const std::string& second) = 0;
  // Registers a game found on disk, by its instructions' location or by a
  // JSON text (non-empty texts only).
  virtual void SearchUnregisteredGame(const std::string& uid, const std::string& path) = 0;
  virtual void RegisterGame(const std::string& uid, const std::string& json) = 0;
  // An installation of a game the agent does not list as installed: its
  // context is told (`ContextInitialized`, on this thread) and the install
  // starts. False, with nothing called, for a uid already registered or a
  // game already installed.
  virtual bool RegisterInstallation(InstallContext* context) = 0;
  // Removes the registration when it is this very context's.
  virtual void UnregisterInstallation(InstallContext* context) = 0;
  virtual void InstallGame(const std::string& uid, const std::string& instructionsUrl,
                           const std::string& instructionsProduct, const std::string& locale,
                           const std::string& region, InstallType type) = 0;
  // The game of that uid (letter case aside), made when new; the const
  // form never makes one and may answer empty.
  virtual Scoped<GameResource> FindGame(const std::string& uid) = 0;
  virtual Scoped<GameResource> FindGame(const std::string& uid) const = 0;
  // The agent's version and session after a fresh status check; when the
  // agent cannot be reached, an "agent" error is reported first and the
  // last known text returned. The text stays valid until the next call.
  virtual const char* GetAgentVersion() = 0;
  virtual const char* GetAgentSession() = 0;
  // The user the agent runs for, as last known.
  virtual std::string GetAgentUser() = 0;
  // For what comes later: no games-list poll, games that neither poll nor
  // merge answers, and uninstalls that leave the install resource.
  virtual void SetIsolatedMode(bool isolated) = 0;
};

}  // namespace Agent
