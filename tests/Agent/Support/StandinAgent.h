// The stand-in update agent for the agent client's tests: a service folder
// of its own (standins/agent/AgentProcess.h), the base path the installer
// would hand the client so that it finds the agent there, the client's
// status-check waits shortened to test lengths, and the client's log and
// the shared data folder (the client's last place to look) in folders of the
// test's.
#pragma once

#include "Agent/AgentServer.h"
#include "Agent/StatusCheck.h"

#include "AgentProcess.h"
#include "Support/Files.h"

#include "Tarnwick/Log.h"
#include "folders/Folders.h"

#include <string>

namespace TestSupport {

// Status checks of a second or two instead of half a minute each.
inline Agent::StatusCheckTimings QuickChecks() {
  Agent::StatusCheckTimings timings;
  timings.firstCheckMs = 5000;
  timings.retryWindowMs = 2000;
  timings.firstRetryMs = 500;
  timings.longestRetryMs = 1000;
  timings.pauseMs = 50;
  return timings;
}

class StandinAgent {
 public:
  StandinAgent() {
    Tarnwick::Log::SetPref(2, Tarnwick::Log::kPrefLogDir, logFolder_.path().c_str());
    Platform::Folders::SetOverride(Platform::Folders::Kind::SharedData, sharedData_.path().c_str());
  }
  ~StandinAgent() {
    Platform::Folders::SetOverride(Platform::Folders::Kind::SharedData, nullptr);
    Tarnwick::Log::Flush(2);
  }

  Standin::Agent::AgentProcess& Process() { return agent_; }
  // The installer's place: beside the agent's tree, so the client finds it.
  std::string BasePath() const { return agent_.Root() + "/Apps/Vantor/Setup.app"; }
  std::string Log() const { return ReadFile(logFolder_ / "agentclient.log"); }

  // A session with the agent as the installer makes it.
  Agent::Scoped<Agent::AgentServer> Server(Transport::TransportType transport = Transport::TransportCurl,
                                           const char* type = "default", const char* session = "") {
    auto server = Agent::MakeScoped<Agent::AgentServer>(BasePath().c_str(), "enUS", type, transport, session);
    server->SetStatusCheckTimings(QuickChecks());
    return server;
  }

 private:
  TempDir logFolder_;
  TempDir sharedData_;
  Standin::Agent::AgentProcess agent_;
};

}  // namespace TestSupport
