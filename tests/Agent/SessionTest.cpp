// The session with the stand-in agent, a real process: finding, starting and
// checking it, the token and addresses every request carries, the transport
// switch, and the goodbye.
#include "Agent/AgentServer.h"

#include "Support/StandinAgent.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Agent::AgentLaunchException;
using Standin::Journal::Entry;

std::vector<Entry> Starts(Standin::Agent::AgentProcess& agent) {
  std::vector<Entry> starts;
  for (Entry& entry : agent.Journal()) {
    if (entry.event == "start") starts.push_back(std::move(entry));
  }
  return starts;
}

}  // namespace

// One preparation of a request runs the whole chain: read the override file, find the agent, start
// it, check its status, and copy address and token into the parameters. The test then follows
// those parameters to the agent, and ends with the goodbye.
TEST(Session, FindsTheAgentThroughTheDebugOverrideStartsItAndCarriesItsToken) {
  TestSupport::StandinAgent standin;
  auto& agent = standin.Process();
  ASSERT_TRUE(agent.Ready());
  // The installer lies elsewhere; only its ".DEBUG" file says where the agent is.
  TestSupport::TempDir installer;
  TestSupport::WriteFile(installer / "Setup.DEBUG", "agentdir=" + agent.AgentFolder() + "\n");
  // The mode is set explicitly because an override file that others may write is ignored, and the
  // umask of the test run should not decide that.
  chmod((installer / "Setup.DEBUG").c_str(), 0644);
  auto server = Agent::MakeScoped<Agent::AgentServer>((installer / "Setup.app").c_str(), "enUS", "beta",
                                                      Transport::TransportCurl, "abc");
  server->SetStatusCheckTimings(TestSupport::QuickChecks());

  Transport::Parameters request;
  request.verb = "GET";
  request.path = "/game";
  // InitializeServer is not called first: preparing a request starts the session by itself when
  // there is none yet.
  server->AddServerParams(request);

  const auto starts = Starts(agent);
  ASSERT_EQ(starts.size(), 1u) << "started once, as nothing answered";
  EXPECT_EQ(starts[0].arguments, std::vector<std::string>{"--locale=enUS\n--session=abc\n--switcherbeta"})
      << "one argument, its parts on lines of their own";
  // The port is asked for after the start, as it belongs to the running process. The pipe name
  // compared below contains it.
  const int port = agent.Port();
  ASSERT_GT(port, 0);
  EXPECT_STREQ(request.host, "127.0.0.1");
  EXPECT_EQ(request.port, port);
  EXPECT_EQ(request.headers["Authorization"], agent.Token());
  // This is the pid of the client, the test process here, not the agent's. The agent's own pid is
  // checked against its journal below.
  EXPECT_EQ(request.headers["pid"], std::to_string(getpid()));
  EXPECT_EQ(request.primaryPipeName, agent.PrimaryPipe(port));
  EXPECT_EQ(request.secondaryPipeName, agent.SecondaryPipe());
  EXPECT_EQ(request.transportType, Transport::TransportCurl);
  EXPECT_EQ(server->Session(), "abc");
  EXPECT_EQ(server->UserId(), std::to_string(getuid()));
  EXPECT_EQ(server->Version(), "7.1.0.4242");
  EXPECT_EQ(server->StatusCheck().GetDetails().pid, starts[0].pid);

  Transport::Response answer;
  // The result 1 only says that an exchange took place; the HTTP status is checked separately.
  ASSERT_EQ(Transport::SendRequest(request, answer), 1);
  EXPECT_EQ(answer.status, 200);
  const auto games = agent.Requests("/game");
  ASSERT_FALSE(games.empty());
  // The agent's own verdict on the token. It shows that the header is accepted and not merely
  // equal to the expected text.
  EXPECT_EQ(games.back().auth, "valid");

  // Known now: a second request is prepared without another check.
  const size_t statusRequests = agent.Requests("/agent").size();
  Transport::Parameters second;
  server->AddServerParams(second);
  EXPECT_EQ(agent.Requests("/agent").size(), statusRequests);

  // The goodbye is a DELETE on /agent, the path that the status checks use too. That is why the
  // test looks at the last request there and not at their number.
  server->Disconnect();
  const auto goodbyes = agent.Requests("/agent");
  ASSERT_FALSE(goodbyes.empty());
  EXPECT_EQ(goodbyes.back().verb, "DELETE");
  EXPECT_EQ(goodbyes.back().auth, "valid");
}

// With nothing to start, the session fails by exception, while the reason is kept in the status
// check's error code. The failure is not final: a later request goes through the check again and
// throws again.
TEST(Session, NoAgentOnDiskIsTheNotFoundError) {
  TestSupport::StandinAgent standin;
  TestSupport::TempDir nowhere;
  auto server = Agent::MakeScoped<Agent::AgentServer>((nowhere / "Setup.app").c_str(), "enUS", "default",
                                                      Transport::TransportCurl, "");
  server->SetStatusCheckTimings(TestSupport::QuickChecks());
  // Written as try and catch because the message is examined as well: it is empty, so a caller has
  // to take the reason from the error code.
  try {
    server->InitializeServer();
    ADD_FAILURE() << "no agent, yet the session started";
  } catch (const AgentLaunchException& unreachable) {
    EXPECT_STREQ(unreachable.what(), "");
  }
  EXPECT_EQ(server->StatusCheck().GetErrorCode(), Agent::kStatusCheckNotFound);
  Transport::Parameters request;
  EXPECT_THROW(server->AddServerParams(request), AgentLaunchException) << "every later request checks again";
  server->Disconnect();  // never reached: nothing to say goodbye to
}

// The agent is found but refused because of the mode of its folder. The error is therefore the
// failed start and not the not-found code, and the journal and the log show that the refusal came
// before the process was run.
TEST(Session, AnAgentInAFolderOthersMayWriteIsNeverStarted) {
  TestSupport::StandinAgent standin;
  auto& agent = standin.Process();
  ASSERT_TRUE(agent.Ready());
  chmod(agent.AgentFolder().c_str(), 0777);
  auto server = standin.Server();
  EXPECT_THROW(server->InitializeServer(), AgentLaunchException);
  EXPECT_EQ(server->StatusCheck().GetErrorCode(), Agent::kStatusCheckStartFailed);
  EXPECT_TRUE(Starts(agent).empty());
  EXPECT_NE(standin.Log().find("not started: others may write its folder"), std::string::npos) << standin.Log();
  chmod(agent.AgentFolder().c_str(), 0700);
}

// The agent is already running here, but its answer claims pid 1. The pid in an answer is compared
// with the process that listens on the port, and as they differ the answer is refused.
TEST(Session, AStatusAnswerFromAnotherProcessIsNotTheAgent) {
  TestSupport::StandinAgent standin;
  auto& agent = standin.Process();
  ASSERT_TRUE(agent.SetScenario(R"({"status": {"pid": 1}})"));
  ASSERT_TRUE(agent.Start());
  auto server = standin.Server();
  EXPECT_THROW(server->InitializeServer(), AgentLaunchException) << "pid 1 does not listen on the agent's port";
  // The code says that something is running, yet found stays false. Code that wants to know
  // whether the agent can be used must not rely on the error code alone.
  EXPECT_EQ(server->StatusCheck().GetErrorCode(), Agent::kStatusCheckRunning);
  EXPECT_FALSE(server->StatusCheck().GetDetails().found);
  EXPECT_NE(standin.Log().find("not the agent"), std::string::npos);
}

// The answer does contain a version, but one of 34 characters. A text over its limit counts as
// absent, and an answer without a version cannot start a session.
TEST(Session, AStatusAnswerWithoutAVersionDoesNotCount) {
  TestSupport::StandinAgent standin;
  auto& agent = standin.Process();
  ASSERT_TRUE(agent.SetScenario(R"({"status": {"version": "0123456789012345678901234567890123"}})"));
  ASSERT_TRUE(agent.Start());
  auto server = standin.Server();
  EXPECT_THROW(server->InitializeServer(), AgentLaunchException) << "a version of 34 characters";
}

// A missing authorization is treated more mildly than a missing version: the session starts, and
// the header is still sent with a filler of 32 characters in place of the token.
TEST(Session, AnAnswerWithoutAnAuthorizationSendsThePlaceholder) {
  TestSupport::StandinAgent standin;
  auto& agent = standin.Process();
  ASSERT_TRUE(agent.SetScenario(R"({"status": {"omit": ["authorization"]}})"));
  ASSERT_TRUE(agent.Start());
  auto server = standin.Server();
  Transport::Parameters request;
  server->AddServerParams(request);
  EXPECT_EQ(request.headers["Authorization"], std::string(32, '0'));
}

// The session begins with the combined setting. The first switch goes to the pipe, and from then
// on the switches alternate between pipe and curl without coming back to the combined value.
TEST(Session, TheTransportSwitchesBetweenTheSocketAndHttp) {
  TestSupport::StandinAgent standin;
  auto server = standin.Server(Transport::TransportCurlThenPipe);
  server->SwitchTransport();
  EXPECT_EQ(server->GetTransportType(), Transport::TransportNamedPipe);
  server->SwitchTransport();
  EXPECT_EQ(server->GetTransportType(), Transport::TransportCurl);
  server->SwitchTransport();
  EXPECT_EQ(server->GetTransportType(), Transport::TransportNamedPipe);
  const std::string log = standin.Log();
  const size_t pipe = log.find("Transport changed to NAMEDPIPE.\n");
  ASSERT_NE(pipe, std::string::npos) << log;
  // The search begins at the pipe message, so this only matches a change to curl logged after it.
  // Order is tested, not mere presence.
  EXPECT_NE(log.find("Transport changed to CURL.\n", pipe), std::string::npos);
}

// An absent body counts as success, because an answer may have nothing to say. A body that is
// there must parse: "{}" gives no keys, a lone "{" fails.
TEST(Session, AnswerBodiesAndNames) {
  Transport::Response response;
  Agent::ParsedData data;
  EXPECT_TRUE(Agent::AgentServer::ParseResponseBody(response, &data)) << "no body, no data";
  ASSERT_TRUE(response.SetBody("{}"));
  EXPECT_TRUE(Agent::AgentServer::ParseResponseBody(response, &data));
  EXPECT_TRUE(data.Keys().empty());
  ASSERT_TRUE(response.SetBody("{"));
  EXPECT_FALSE(Agent::AgentServer::ParseResponseBody(response, &data));

  std::string name;
  // The flag chooses between the primary name, which carries the port, and the secondary one,
  // which leaves it out. With the port in it, agents on different ports get different primary
  // names.
  Agent::GetPipeName(name, "/x/Agent.app", 1119, true);
  EXPECT_EQ(name, "/x/Agent.app.1119.pipe");
  Agent::GetPipeName(name, "/x/Agent.app", 1119, false);
  EXPECT_EQ(name, "/x/Agent.app.pipe");

  EXPECT_STREQ(Agent::GetClientName(), "vantor");
  EXPECT_TRUE(Agent::IsClientName("vantor"));
  // IsClientName wants the exact name, including case. IsClientNameVariant also accepts "client",
  // so the two are not interchangeable.
  EXPECT_FALSE(Agent::IsClientName("client"));
  EXPECT_FALSE(Agent::IsClientName("Vantor"));
  EXPECT_TRUE(Agent::IsClientNameVariant("client"));
  EXPECT_TRUE(Agent::IsClientNameVariant("vantor"));
  EXPECT_FALSE(Agent::IsClientNameVariant("ef"));
  // Compares addresses, not texts: both calls must return a reference to the same object.
  EXPECT_EQ(&Agent::GetClientInstallPath(), &Agent::GetClientInstallPath()) << "computed once";
}
