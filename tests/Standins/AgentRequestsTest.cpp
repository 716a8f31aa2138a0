// Requests to the stand-in agent over both interfaces: the token, the local
// socket's framing, and what the journal makes of each request.
#include "AgentProcess.h"
#include "AgentTestSupport.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Standin::Agent::AgentProcess;
using Standin::Agent::JsonAt;
using Standin::Agent::PipeExchange;
using Standin::Agent::PipeMessage;
using Standin::Journal::HeaderList;

using AgentTestSupport::PipeReply;
// A short name for the shared helper that parts a socket reply into its status word and the bytes
// behind it.
constexpr auto Split = AgentTestSupport::SplitReply;

TEST(AgentRequests, EveryRequestButTheStatusNeedsTheToken) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start());
  // The token is fetched once, before the cases, so that the status request it takes is not
  // counted among theirs. It and the placeholder are named strings because the table keeps
  // pointers into them.
  const std::string token = agent.Token();
  ASSERT_EQ(token.size(), 32u);
  const std::string placeholder(32, '0');
  const struct {
    const char* verb;
    const char* path;
    const char* authorization;  // null: none sent
    int status;
    const char* auth;           // as the journal tells it
  } cases[] = {
      {"GET", "/game", nullptr, 401, "none"},
      {"GET", "/game", "0123456789abcdef0123456789abcdef", 401, "invalid"},
      {"GET", "/game", placeholder.c_str(), 401, "invalid"},
      {"GET", "/game/vantor", nullptr, 401, "none"},
      {"POST", "/install", nullptr, 401, "none"},
      {"POST", "/agent", nullptr, 401, "none"},
      {"GET", "/agent", "wrong", 401, "invalid"},  // the client's own poll of the status
      {"GET", "/game", token.c_str(), 200, "valid"},
      {"GET", "/agent", token.c_str(), 200, "valid"},
      {"GET", "/agent", nullptr, 200, "none"},     // the status request
      {"GET", "/nothing", token.c_str(), 404, "valid"},
      {"PUT", "/game", token.c_str(), 405, "valid"},
  };
  for (const auto& c : cases) {
    // The pid header goes along in each case, so a case without authorization still has a header
    // of its own to send.
    HeaderList headers{{"pid", "77"}};
    if (c.authorization) headers.emplace_back("Authorization", c.authorization);
    // Counting before and after shows that a refused request leaves exactly one journal entry too,
    // not just an accepted one.
    const size_t before = agent.Requests().size();
    // The false keeps Http from adding the right token by itself, so the header from the table is
    // the only authorization sent.
    const auto answer = agent.Http(c.verb, c.path, "", false, headers);
    EXPECT_EQ(answer.status, c.status) << c.verb << " " << c.path;
    const auto requests = agent.Requests();
    // This must hold before back() is read, or the entry checked could belong to the request
    // before.
    ASSERT_EQ(requests.size(), before + 1) << c.verb << " " << c.path;
    EXPECT_EQ(requests.back().auth, c.auth) << c.verb << " " << c.path;
    EXPECT_EQ(requests.back().status, c.status);
  }
  // The token never reaches the journal; its header is there, masked.
  EXPECT_EQ(TestSupport::ReadFile(agent.JournalPath()).find(token), std::string::npos);
  // The last case for /game is the PUT with the real token, so this is a header that did have
  // something to mask.
  EXPECT_EQ(agent.Requests("/game").back().Header("Authorization"), Standin::Journal::kMasked);
}

TEST(AgentRequests, TheSocketsSpeakTheFramingBothWays) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start());
  const std::string token = agent.Token();
  // The primary socket is found by the port and the secondary one without it. Both have to speak
  // the same framing, so the exchanges are run on each.
  for (const std::string& pipe : {agent.PrimaryPipe(agent.Port()), agent.SecondaryPipe()}) {
    std::string reply;
    // The status: a status word in host order, the body, one closing NUL.
    ASSERT_TRUE(PipeExchange(pipe, PipeMessage("GET", "/agent", {{"PID", "5"}}, ""), reply)) << pipe;
    PipeReply status = Split(reply);
    EXPECT_EQ(status.status, 200);
    // Even a reply without a body holds its closing NUL, so an empty rest is a broken frame, and
    // back() may not be called on it.
    ASSERT_FALSE(status.rest.empty());
    EXPECT_EQ(status.rest.back(), '\0');
    // rfind with position 0 can match only at the very beginning, so this is a test for the
    // opening of the body.
    EXPECT_EQ(status.rest.rfind("{\"state\": 1004, ", 0), 0u) << status.rest;
    // strlen stops at the first NUL. If that is the last byte, as in 3 bytes for "{}" and its NUL
    // giving 2, there is none inside the body.
    EXPECT_EQ(std::strlen(status.rest.c_str()), status.rest.size() - 1);

    ASSERT_TRUE(PipeExchange(pipe, PipeMessage("GET", "/game", {}, ""), reply));
    EXPECT_EQ(Split(reply).status, 401);
    // A refusal has an empty body, but the closing NUL is still sent.
    EXPECT_EQ(Split(reply).rest, std::string(1, '\0'));

    ASSERT_TRUE(PipeExchange(pipe, PipeMessage("GET", "/game", {{"Authorization", token}, {"pid", "5"}}, ""), reply));
    EXPECT_EQ(Split(reply).status, 200);
    EXPECT_EQ(Split(reply).rest, std::string("{}") + '\0');
  }

  // A body and headers over the socket arrive as they were sent; the path
  // is decoded as over HTTP.
  const std::string body = R"({"uid":"vantor","instructions_patch_url":"http://127.0.0.1/patch"})";
  std::string reply;
  // %61 is the letter a, so this path has to arrive as /install. That the journal lists the
  // request under the decoded path is checked below.
  ASSERT_TRUE(PipeExchange(agent.SecondaryPipe(),
                           PipeMessage("POST", "/inst%61ll", {{"Authorization", token}, {"pid", "9"}}, body), reply));
  const PipeReply created = Split(reply);
  EXPECT_EQ(created.status, 201);
  // The closing NUL belongs to the framing and not to the JSON, so it is cut off before the body
  // is parsed.
  EXPECT_EQ(JsonAt(created.rest.substr(0, created.rest.size() - 1), "/response_uri"), "/install/vantor");
  const auto requests = agent.Requests("/install");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].transport, "pipe");
  EXPECT_EQ(requests[0].verb, "POST");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].Header("pid"), "9");
  EXPECT_EQ(requests[0].Header("Authorization"), Standin::Journal::kMasked);
  EXPECT_EQ(requests[0].auth, "valid");
}

TEST(AgentRequests, AMessageThatIsNoRequestIsRefused) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start());
  // Three broken messages: nothing at all, a verb alone, and a verb with a path that has no NUL
  // behind it. The last needs its length spelled out, 3 + 1 + 6 = 10 bytes, because a string made
  // from the literal alone would end at the NUL after GET.
  for (const std::string& message : {std::string(), std::string("GET"), std::string("GET\0/agent", 10)}) {
    std::string reply;
    ASSERT_TRUE(PipeExchange(agent.SecondaryPipe(), message, reply)) << message.size();
    // The agent still replies in its framing, so the sender learns of the refusal and is not just
    // cut off.
    EXPECT_EQ(Split(reply).status, 400);
  }
  // The socket serves on.
  std::string reply;
  // A broken message must not stop the listener, so a good request is sent to the same socket
  // afterwards.
  ASSERT_TRUE(PipeExchange(agent.SecondaryPipe(), PipeMessage("GET", "/agent", {}, ""), reply));
  EXPECT_EQ(Split(reply).status, 200);
}

TEST(AgentRequests, TheJournalKeepsEachRequestWholeWithItsSecretsMasked) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start());
  // The install has to be asking already, or there would be no /install/vantor to post the answers
  // to.
  ASSERT_EQ(agent.Http("POST", "/install", R"({"uid":"vantor","instructions_patch_url":"u"})").status, 201);
  const std::string answers = R"({"game_dir":"/x","authentication_key":"k-3141","finalized":false})";
  // The extra header has quotes in its value, which the journal must escape in writing and restore
  // in reading. The status is 202 because the answers are not final.
  ASSERT_EQ(agent.Http("POST", "/install/vantor", answers, true, {{"pid", "12"}, {"X-Extra", "a \"b\""}}).status, 202);

  const auto requests = agent.Requests("/install/vantor");
  ASSERT_EQ(requests.size(), 1u);
  const auto& line = requests[0];
  EXPECT_EQ(line.transport, "http");
  EXPECT_EQ(line.verb, "POST");
  EXPECT_EQ(line.Header("X-Extra"), "a \"b\"");
  EXPECT_EQ(line.Header("pid"), "12");
  EXPECT_EQ(line.status, 202);
  EXPECT_GT(line.timeUs, 0);
  // The key is masked and every other byte of the body stays.
  EXPECT_EQ(line.body, R"({"game_dir":"/x","authentication_key":"<masked>","finalized":false})");
  // The raw file is searched as well as the parsed entry, since the key could have been written
  // somewhere the entry's fields do not show.
  EXPECT_EQ(TestSupport::ReadFile(agent.JournalPath()).find("k-3141"), std::string::npos);

  // Lines come in the order things happened.
  int64_t last = 0;
  for (const auto& entry : agent.Journal()) {
    // Equal times are allowed, as two entries may fall within the same microsecond.
    EXPECT_GE(entry.timeUs, last) << entry.raw;
    last = entry.timeUs;
  }
}

}  // namespace
