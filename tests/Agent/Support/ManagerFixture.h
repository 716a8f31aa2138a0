// A manager of the agent client on the stand-in agent, for the suites that
// run the client against the agent as a process: the session, the manager
// with a recording listener, and ways to look at the agent's journal.
#pragma once

#include "Agent/AgentManagerImpl.h"

#include "Agent/Support/FakeClock.h"
#include "Agent/Support/RecordingListener.h"
#include "Agent/Support/StandinAgent.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

using Standin::Journal::Entry;

// The requests of the journal, one a line, for a failure's message.
inline std::string Shown(const std::vector<Entry>& requests) {
  std::string text;
  for (const Entry& e : requests) {
    text += e.transport + " " + e.verb + " " + e.path + " " + e.auth + " " + std::to_string(e.status) + " " +
            e.body + "\n";
  }
  return text;
}

inline bool IsError(const Notification& n, const std::string& target, int code) {
  return n.name == "ErrorReported" && n.uid == target && n.number == code;
}

class ManagerFixture : public testing::Test {
 protected:
  // The manager on the stand-in, with the listener registered, not yet
  // initialised.
  void Make(Transport::TransportType transport = Transport::TransportCurl) {
    server_ = standin_.Server(transport);
    manager_ = std::make_unique<Agent::AgentManagerImpl>(server_);
    manager_->RegisterListener(&listener_);
  }
  // The agent started with the scenario, the manager made and initialised,
  // and the first games list answered.
  void StartWith(const std::string& scenario) {
    ASSERT_TRUE(agent().SetScenario(scenario));
    ASSERT_TRUE(agent().Start());
    Make();
    manager_->Initialize();
    ASSERT_TRUE(listener_.WaitFor("InstallsInitialized"));
  }
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
  }

  bool WaitForRequest(const std::function<bool(const Entry&)>& accept) {
    return agent().WaitForEntry([&](const Entry& e) { return e.event == "request" && accept(e); });
  }
  bool WaitForEvent(const std::string& event, const std::function<bool(const Entry&)>& accept = nullptr) {
    return agent().WaitForEntry([&](const Entry& e) { return e.event == event && (!accept || accept(e)); });
  }
  // The journalled requests of one verb and path.
  std::vector<Entry> Requests(const std::string& verb, const std::string& path) {
    std::vector<Entry> found;
    for (Entry& e : agent().Requests(path)) {
      if (e.verb == verb) found.push_back(std::move(e));
    }
    return found;
  }
  Standin::Agent::AgentProcess& agent() { return standin_.Process(); }

  StandinAgent standin_;
  FakeClock clock_;  // outlives the manager, whose polls may read it
  Agent::Scoped<Agent::AgentServer> server_;
  RecordingListener listener_;
  std::unique_ptr<Agent::AgentManagerImpl> manager_;
};

}  // namespace TestSupport
