// The faults a scenario scripts into the stand-in agent: answers in its
// place, cut connections and short socket replies, a token that changes,
// and one interface only.
#include "AgentProcess.h"
#include "AgentTestSupport.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace {

using Standin::Agent::AgentProcess;
using Standin::Agent::JsonAt;
using Standin::Agent::PipeExchange;
using Standin::Agent::PipeMessage;
using Standin::Journal::Entry;

using AgentTestSupport::OperationState;

// Yields -1 when the reply is too short to hold a status, as the cut socket reply below shows.
int64_t StatusOf(const std::string& reply) { return AgentTestSupport::SplitReply(reply).status; }

// A fault answers requests that match its path and, if given, its verb. It serves one turn unless
// times says otherwise, and after lets that many matching requests pass first: after 1 gives 200,
// 401, 200. With times -1 it does not run out. When its turns are over the agent answers by
// itself, which for /game/ef means 404.
TEST(AgentFaults, AScriptedAnswerTakesTheAgentsPlaceForItsTurns) {
  const struct {
    const char* fault;
    const char* path;
    std::vector<int> statuses;   // of the requests in turn
    // Null leaves the body unchecked, while an empty text demands an empty body.
    const char* body;            // of the first answer, when not null
  } cases[] = {
      {R"({"path": "/game", "status": 400, "times": 2})", "/game", {400, 400, 200}, ""},
      {R"({"path": "/game", "status": 401, "after": 1})", "/game", {200, 401, 200}, nullptr},
      {R"({"verb": "GET", "path": "/game", "status": 404})", "/game", {404, 200}, ""},
      {R"({"path": "/game", "status": 500, "times": -1})", "/game", {500, 500, 500}, ""},
      {R"({"path": "/game/*", "status": 500})", "/game/ef", {500, 404}, ""},
      {R"({"path": "/game", "body": "{not json"})", "/game", {200, 200}, "{not json"},
      {R"({"path": "/game", "body": ""})", "/game", {200, 200}, ""},
      {R"({"path": "/game", "error": 2100})", "/game", {200, 200},
       R"({"error":2100,"error_details":{},"error_message":""})"},
      {R"({"path": "/game", "status": 202, "error": 3, "details": {"filename": "/x"}, "message": "m"})", "/game",
       {202, 200}, R"({"error":3,"error_details":{"filename":"/x"},"error_message":"m"})"},
      {R"({"verb": "POST", "path": "/game", "status": 500})", "/game", {200, 200}, "{}"},
  };
  for (const auto& c : cases) {
    // A new agent for each case keeps the turns of one fault from running into the next. The
    // scenario is set before Start, as in the other tests.
    AgentProcess agent;
    ASSERT_TRUE(agent.SetScenario(std::string(R"({"faults": [)") + c.fault + "]}"));
    ASSERT_TRUE(agent.Start());
    for (size_t turn = 0; turn < c.statuses.size(); ++turn) {
      const auto answer = agent.Http("GET", c.path);
      ASSERT_TRUE(answer.ok) << c.fault;
      EXPECT_EQ(answer.status, c.statuses[turn]) << c.fault << " turn " << turn;
      if (turn == 0 && c.body) {
        EXPECT_EQ(answer.body, c.body) << c.fault;
      }
    }
    // The journal tells which requests the fault answered.
    const auto requests = agent.Requests(c.path);
    // Scripted answers are recorded like the agent's own, one entry for each turn.
    ASSERT_EQ(requests.size(), c.statuses.size());
    EXPECT_EQ(requests[0].status, c.statuses[0]);
  }
}

TEST(AgentFaults, AScriptedAnswerCanTakeTheStatusRequest) {
  AgentProcess agent;
  ASSERT_TRUE(agent.SetScenario(R"({"faults": [{"verb": "GET", "path": "/agent", "status": 500}]})"));
  ASSERT_TRUE(agent.Start());
  EXPECT_EQ(agent.Http("GET", "/agent", "", false).status, 500);
  // The fault had a single turn, so the second status request reaches the agent.
  EXPECT_EQ(agent.Http("GET", "/agent", "", false).status, 200);
}

TEST(AgentFaults, ADelayHoldsTheAnswerBackAndChangesNothingElse) {
  AgentProcess agent;
  ASSERT_TRUE(agent.SetScenario(R"({"faults": [{"path": "/game", "delay_ms": 400}]})"));
  ASSERT_TRUE(agent.Start());
  // Fetched before the clock starts, so that the time for getting the token is not counted as part
  // of the delay.
  const std::string token = agent.Token();
  const auto start = std::chrono::steady_clock::now();
  const auto answer = agent.Http("GET", "/game", "", false, {{"Authorization", token}});
  // Only the lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{}");
  // The status and body look normal, so the journal is where the fault shows. A missing field
  // would make at throw and fail the test as well.
  EXPECT_EQ(agent.Requests("/game").back().other.at("fault"), "0");
}

TEST(AgentFaults, ACutConnectionAndAShortSocketReplyGiveNoAnswer) {
  AgentProcess agent;
  // Both faults name the same path, but transport keeps them apart: the HTTP requests do not use
  // up the turn meant for the socket.
  ASSERT_TRUE(agent.SetScenario(R"({"faults": [
      {"path": "/game", "transport": "http", "drop": true},
      {"path": "/game", "transport": "pipe", "short": true}]})"));
  ASSERT_TRUE(agent.Start());
  const std::string token = agent.Token();
  EXPECT_FALSE(agent.Http("GET", "/game").ok);
  EXPECT_TRUE(agent.Http("GET", "/game").ok);  // its one turn is over
  std::string reply;
  // The exchange itself succeeds, as bytes did arrive. The fault shows only in their number, 2,
  // which is too few for a status.
  ASSERT_TRUE(PipeExchange(agent.SecondaryPipe(), PipeMessage("GET", "/game", {{"Authorization", token}}, ""), reply));
  EXPECT_EQ(reply.size(), 2u);
  EXPECT_EQ(StatusOf(reply), -1);
  ASSERT_TRUE(PipeExchange(agent.SecondaryPipe(), PipeMessage("GET", "/game", {{"Authorization", token}}, ""), reply));
  EXPECT_EQ(StatusOf(reply), 200);
  // Neither got an answer; the journal says so with status 0.
  const auto requests = agent.Requests("/game");
  // The order is cut HTTP, good HTTP, short socket, good socket, so the faulty ones are entries 0
  // and 2.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].status, 0);
  EXPECT_EQ(requests[2].status, 0);
  EXPECT_EQ(requests[2].transport, "pipe");
}

TEST(AgentFaults, ARotatedTokenIsRefusedAsStaleAndTheNewOneServes) {
  AgentProcess agent;
  // The first token serves two requests and is refused on the third. Fetching it does not count
  // towards the two.
  ASSERT_TRUE(agent.SetScenario(R"({"rotate_token_after": 2})"));
  ASSERT_TRUE(agent.Start());
  const std::string first = agent.Token();
  // The header is kept so that the same old token can be sent again after the change.
  const Standin::Journal::HeaderList old{{"Authorization", first}};
  EXPECT_EQ(agent.Http("GET", "/game", "", false, old).status, 200);
  EXPECT_EQ(agent.Http("GET", "/game", "", false, old).status, 200);
  EXPECT_EQ(agent.Http("GET", "/game", "", false, old).status, 401);
  // The journal tells an outdated token apart, where the client sees just 401.
  EXPECT_EQ(agent.Requests("/game").back().auth, "stale");
  // Asking again gives the token now in force, so a client can recover from the 401 without a
  // restart.
  const std::string second = agent.Token();
  EXPECT_EQ(second.size(), 32u);
  EXPECT_NE(second, first);
  EXPECT_EQ(agent.Http("GET", "/game", "", false, {{"Authorization", second}}).status, 200);
  // It changes once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(agent.Http("GET", "/game", "", false, {{"Authorization", second}}).status, 200);
  // The four requests served with the second token are more than the two that caused the change,
  // so a repeating rotation would show up here as a count above 1.
  int rotations = 0;
  for (const Entry& entry : agent.Journal()) rotations += entry.event == "token_rotated";
  EXPECT_EQ(rotations, 1);
}

TEST(AgentFaults, HttpOnlyMakesNoSockets) {
  AgentProcess agent;
  ASSERT_TRUE(agent.SetScenario(R"({"transports": "http"})"));
  ASSERT_TRUE(agent.Start());
  // The primary socket's name depends on the port, so it can be worked out only after Start; the
  // secondary name needs no port.
  EXPECT_FALSE(TestSupport::PathExists(agent.PrimaryPipe(agent.Port())));
  EXPECT_FALSE(TestSupport::PathExists(agent.SecondaryPipe()));
  EXPECT_EQ(agent.Http("GET", "/game").status, 200);
}

TEST(AgentFaults, SocketOnlyAnswersNothingButTheStatusOverHttp) {
  AgentProcess agent;
  ASSERT_TRUE(agent.SetScenario(R"({"transports": "pipe"})"));
  ASSERT_TRUE(agent.Start());
  const std::string token = agent.Token();  // the status request still answers
  ASSERT_EQ(token.size(), 32u);
  // No answer arrives at all, which is different from an answer with an error status.
  EXPECT_FALSE(agent.Http("GET", "/game").ok);
  EXPECT_FALSE(agent.Http("GET", "/agent").ok);  // the client's own poll is no status request
  std::string reply;
  // The token obtained over HTTP is valid on the socket too.
  ASSERT_TRUE(PipeExchange(agent.PrimaryPipe(agent.Port()), PipeMessage("GET", "/game", {{"Authorization", token}}, ""),
                           reply));
  EXPECT_EQ(StatusOf(reply), 200);
}

TEST(AgentFaults, OneSocketNameOnly) {
  // Each row names the sockets asked for and whether the primary and the secondary path must then
  // exist.
  const struct {
    const char* pipes;
    bool primary;
    bool secondary;
  } cases[] = {{"primary", true, false}, {"secondary", false, true}, {"both", true, true}};
  for (const auto& c : cases) {
    AgentProcess agent;
    ASSERT_TRUE(agent.SetScenario(std::string(R"({"pipes": ")") + c.pipes + "\"}"));
    ASSERT_TRUE(agent.Start());
    EXPECT_EQ(TestSupport::PathExists(agent.PrimaryPipe(agent.Port())), c.primary) << c.pipes;
    EXPECT_EQ(TestSupport::PathExists(agent.SecondaryPipe()), c.secondary) << c.pipes;
  }
}

// The update is hindered for a while and still finishes, whereas the backfill fails for good. The
// impediment starts at 100 ms and lasts 300 ms, so it reaches to 400 ms, beyond the 300 ms the
// update is set to take.
TEST(AgentFaults, AnOperationsImpedimentComesAndGoesAndItsFailureEndsIt) {
  AgentProcess agent;
  ASSERT_TRUE(agent.SetScenario(R"({
      "games": {"vantor": {"installed": true, "current_version": "2.0.0.0"}},
      "update": {"duration_ms": 300, "impediment": {"code": 803, "from_ms": 100, "for_ms": 300}},
      "backfill": {"duration_ms": 600000, "fail": {"code": 2210, "at_ms": 0, "details": {"url": "u"}}}})"));
  ASSERT_TRUE(agent.Start());
  ASSERT_EQ(agent.Http("POST", "/update", R"({"uid":"vantor"})").status, 200);
  ASSERT_TRUE(agent.WaitForEntry(OperationState("update", "impeded")));
  // This request has to arrive while the impediment lasts, a window of 300 ms, because the error
  // is back to 0 afterwards.
  EXPECT_EQ(JsonAt(agent.Http("GET", "/update/vantor").body, "/error"), "803");
  ASSERT_TRUE(agent.WaitForEntry(OperationState("update", "unimpeded")));
  ASSERT_TRUE(agent.WaitForEntry(OperationState("update", "finished")));
  EXPECT_EQ(JsonAt(agent.Http("GET", "/update/vantor").body, "/error"), "0");

  // The start is accepted with 200 although the failure is set for 0 ms; it appears only when the
  // operation is queried. The duration of ten minutes rules out that the backfill finishes first.
  ASSERT_EQ(agent.Http("POST", "/backfill", R"({"uid":"vantor","background_download": true})").status, 200);
  const auto failed = agent.Http("GET", "/backfill/vantor");
  // A failed operation is still a successful query: the HTTP status stays 200 and the error
  // travels in the body. The scenario gives no message, so that field is empty.
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, R"({"error":2210,"error_details":{"url":"u"},"error_message":""})");
}

}  // namespace
