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
#include "Agent/Listeners.h"
#include "Agent/Scoped.h"

#include <string>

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
  // For what comes later: no games-list poll, and games that neither poll
  // nor merge answers.
  virtual void SetIsolatedMode(bool isolated) = 0;
};

}  // namespace Agent
