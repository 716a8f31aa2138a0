// The transports against real peers: the scripted HTTP server as a process
// on 127.0.0.1 and a scripted local-socket peer, each failing on purpose.
#include "Agent/Transport.h"

#include "Support/Files.h"
#include "Support/PipeAgent.h"
#include "Support/UnusedPort.h"
#include "Transport/HttpTransport.h"

#include "Httpd.h"
#include "Tarnwick/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>

namespace {

using Standin::Httpd::Reply;
using Standin::Httpd::ServerProcess;
using Transport::Parameters;
using Transport::Response;
using TestSupport::PipeAgent;

// The agent client's log goes to a folder of the suite's; each test reads
// what its own requests added.
class TransportTest : public testing::Test {
 protected:
  // The folder belongs to the suite, not to one test, so the log grows from test to test;
  // logStart_ is what separates them.
  static void SetUpTestSuite() {
    logFolder_ = new TestSupport::TempDir();
    Tarnwick::Log::SetPref(2, Tarnwick::Log::kPrefLogDir, logFolder_->path().c_str());
  }
  static void TearDownTestSuite() {
    // Flushed before the folder that holds the log file goes away.
    Tarnwick::Log::Flush(2);
    delete logFolder_;
  }
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests can rely on a running
    // server.
    ASSERT_TRUE(server_.Start());
    // The log's length in bytes serves as the offset at which NewLog starts; text of earlier tests
    // lies before it.
    logStart_ = TestSupport::ReadFile(LogPath()).size();
  }

  static std::string LogPath() { return *logFolder_ / "agentclient.log"; }
  // What the log gained since the test began.
  std::string NewLog() const { return TestSupport::ReadFile(LogPath()).substr(logStart_); }

  // A request to the scripted server as the session prepares one.
  Parameters Request(const char* verb, const char* path) {
    // verb, path and host are plain pointers, so what is passed in must outlive the record; the
    // tests pass literals.
    Parameters request;
    request.verb = verb;
    request.path = path;
    request.host = "127.0.0.1";
    request.port = static_cast<uint16_t>(server_.Port());
    request.headers["Authorization"] = "0123456789abcdef0123456789abcdef";
    request.headers["pid"] = "4242";
    request.transportType = Transport::TransportCurl;
    return request;
  }

  // Gives the request a body that lives as long as the test.
  void SetBody(Parameters& request, std::string body) {
    // A deque keeps references to its elements valid when more are appended. In a vector, growth
    // would move the strings, and the pointer of a short body kept inside its string object would
    // dangle.
    const std::string& kept = bodies_.emplace_back(std::move(body));
    request.body = kept.data();
    request.bodyLength = static_cast<uint32_t>(kept.size());
  }

  ServerProcess server_;
  TestSupport::TempDir folder_;
  std::deque<std::string> bodies_;
  size_t logStart_ = 0;
  static TestSupport::TempDir* logFolder_;
};

TestSupport::TempDir* TransportTest::logFolder_ = nullptr;

}  // namespace

// ---- The records --------------------------------------------------------

TEST(TransportParameters, TheUrlIsComposedOnceAndThePipeChoiceToggles) {
  Parameters request;
  request.path = "/agent";
  // This result is not kept: once a host is set, the next call composes the full URL.
  EXPECT_STREQ(request.GetUrl(), "/agent") << "without a host the URL is the path";
  request.host = "127.0.0.1";
  request.port = 1119;
  EXPECT_STREQ(request.GetUrl(), "http://127.0.0.1:1119/agent");
  request.port = 2000;
  request.path = "/game";
  // Changing port and path after the URL was composed has no effect on it, so a record has to be
  // complete before the first GetUrl.
  EXPECT_STREQ(request.GetUrl(), "http://127.0.0.1:1119/agent") << "kept until reset";
  request.Reset();
  // Reset leaves verb and path as empty strings rather than null, while host does go back to null.
  EXPECT_STREQ(request.verb, "");
  EXPECT_STREQ(request.path, "");
  EXPECT_EQ(request.host, nullptr);
  EXPECT_EQ(request.transportType, Transport::TransportCurl);
  EXPECT_EQ(request.limits.connectMs, 5000u);
  EXPECT_EQ(request.limits.idleMs, 60000u);

  request.primaryPipeName = "/x/Agent.app.1119.pipe";
  request.secondaryPipeName = "/x/Agent.app.pipe";
  // The argument asks for a switch, not for a particular pipe: true flips the choice and false
  // reads it. The calls thus give primary, secondary, secondary, primary.
  EXPECT_EQ(request.GetPipeName(false), request.primaryPipeName);
  EXPECT_EQ(request.GetPipeName(true), request.secondaryPipeName);
  EXPECT_EQ(request.GetPipeName(false), request.secondaryPipeName) << "the choice stays";
  EXPECT_EQ(request.GetPipeName(true), request.primaryPipeName);
}

// A retry needs both a failure and a sent count of 0. The two time-outs show it: with 0 sent the
// attempt is repeated, with 180 sent it is not, because the peer may already have acted on the
// request. CURLE_OK with 0 sent is no failure, so it is not repeated either.
TEST(TransportAttempts, OnlyAnAttemptThatSentNothingIsMadeAgain) {
  struct Case {
    CURLcode result;
    long sent;
    bool retry;
  } const cases[] = {
      {CURLE_COULDNT_CONNECT, 0, true},       {CURLE_OPERATION_TIMEDOUT, 0, true},
      {CURLE_OPERATION_TIMEDOUT, 180, false}, {CURLE_GOT_NOTHING, 180, false},
      {CURLE_RECV_ERROR, 90, false},          {CURLE_OK, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Transport::detail::MayRetry(c.result, c.sent), c.retry) << c.result;
  EXPECT_EQ(Transport::detail::kHttpAttempts, 3);
}

// ---- HTTP ---------------------------------------------------------------

TEST_F(TransportTest, HttpSendsTheRequestAsGivenAndTakesTheAnswer) {
  ASSERT_TRUE(server_.Script("/install", Reply{201, {{"Content-Type", "application/json"}}, R"({"form": {}})"}));
  Parameters request = Request("POST", "/install");
  const std::string body = R"({"uid":"ef"})";
  SetBody(request, body);
  Response response;
  // SendRequest returns 1 when an answer came, whatever its status, 2 when no transport got one,
  // and 0 for a transport type it does not know.
  ASSERT_EQ(Transport::SendRequest(request, response), 1);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.Body(), R"({"form": {}})");

  const auto journal = server_.JournalOf("/install");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].verb, "POST");
  EXPECT_EQ(journal[0].body, body) << "the body goes as it is, nothing appended";
  // The type is text/plain although the body is JSON; the client does not derive it from the
  // content.
  EXPECT_EQ(journal[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(journal[0].Header("Authorization"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(journal[0].Header("pid"), "4242");
  EXPECT_EQ(journal[0].Header("User-Agent"), "meridian-agent/1.0");
  // With an Expect header the client would hold the body back until the server sends an interim
  // reply.
  EXPECT_FALSE(journal[0].HasHeader("Expect"));
}

TEST_F(TransportTest, HttpWithoutABodySendsNoContentType) {
  ASSERT_TRUE(server_.Script("/agent", Reply{200, {}, "{}"}));
  // POST is the telling case: libcurl gives a POST a form Content-Type of its own unless that
  // header is suppressed.
  for (const char* verb : {"POST", "GET", "DELETE"}) {
    Parameters request = Request(verb, "/agent");
    Response response;
    ASSERT_EQ(Transport::SendRequest(request, response), 1) << verb;
  }
  // The requests went out one after another, so the journal's order is the order of the verbs
  // above.
  const auto journal = server_.JournalOf("/agent");
  ASSERT_EQ(journal.size(), 3u);
  for (size_t i = 0; i < journal.size(); ++i) {
    const char* const verbs[] = {"POST", "GET", "DELETE"};
    EXPECT_EQ(journal[i].verb, verbs[i]);
    EXPECT_FALSE(journal[i].HasHeader("Content-Type")) << journal[i].verb;
    EXPECT_TRUE(journal[i].body.empty()) << journal[i].verb;
  }
}

TEST_F(TransportTest, HttpErrorStatusesAndRedirectsAreAnswers) {
  ASSERT_TRUE(server_.Script({{"/game/ef", {Reply{404, {}, R"({"error": 2421})"}}},
                              {"/moved", {Reply{302, {{"Location", "/elsewhere"}}, ""}}},
                              {"/elsewhere", {Reply{200, {}, "followed"}}}}));
  Response response;
  Parameters missing = Request("GET", "/game/ef");
  // A 404 still returns 1, so callers have to look at the status and not just at the result.
  ASSERT_EQ(Transport::SendRequest(missing, response), 1);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.Body(), R"({"error": 2421})");

  Parameters moved = Request("GET", "/moved");
  // The target is scripted too, so a followed redirect would show up as status 200 and as an entry
  // in its journal.
  ASSERT_EQ(Transport::SendRequest(moved, response), 1);
  EXPECT_EQ(response.status, 302) << "a redirect is never followed";
  EXPECT_TRUE(server_.JournalOf("/elsewhere").empty());
}

TEST_F(TransportTest, HttpNeverGoesThroughAProxy) {
  ServerProcess proxy;
  ASSERT_TRUE(proxy.Start());
  ASSERT_TRUE(proxy.Script("/agent", Reply{200, {}, "from the proxy"}));
  ASSERT_TRUE(server_.Script("/agent", Reply{200, {}, "direct"}));
  // libcurl takes proxies from the environment by default. Both spellings are set, so reading
  // either one would lead the request to the proxy server.
  setenv("http_proxy", proxy.Url("").c_str(), 1);
  setenv("HTTP_PROXY", proxy.Url("").c_str(), 1);
  Parameters request = Request("GET", "/agent");
  Response response;
  const int result = Transport::SendRequest(request, response);
  // The variables are removed before the first assertion on the result, because a failing ASSERT
  // leaves the test at once and would hand them on to later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_EQ(result, 1);
  EXPECT_EQ(response.Body(), "direct");
  EXPECT_TRUE(proxy.Journal().empty());
}

TEST_F(TransportTest, AStalledAgentEndsInTheIdleTimeOutAndIsNotAskedTwice) {
  ASSERT_TRUE(server_.Script("/agent", Reply{.stall = true}));
  Parameters request = Request("POST", "/agent");
  SetBody(request, R"({"opt_in_feedback":true})");
  // Cut from the default 60000 ms so that the stall ends after about a second.
  request.limits.idleMs = 1000;
  Response response;
  // SendCURLRequest gives the raw curl code. The idle limit shows as an abort by callback, not as
  // CURLE_OPERATION_TIMEDOUT, which is curl's own time-out.
  EXPECT_EQ(Transport::SendCURLRequest(request, response), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(server_.JournalOf("/agent").size(), 1u) << "a request that went out is never repeated";
}

TEST_F(TransportTest, ALostAnswerIsNotSentAgain) {
  ASSERT_TRUE(server_.Script("/install", Reply{.drop = true}));
  Parameters request = Request("POST", "/install");
  SetBody(request, R"({"uid":"ef"})");
  Response response;
  // The server journals the request and then drops the connection. Sending it again could start
  // the same install twice, so the call ends with 2.
  EXPECT_EQ(Transport::SendRequest(request, response), 2);
  EXPECT_EQ(server_.JournalOf("/install").size(), 1u);
  // 52 is CURLE_GOT_NOTHING; the HTTP result stays 0 because no status line arrived.
  EXPECT_NE(NewLog().find("CURL RESULT: 52 HTTP RESULT: 0"), std::string::npos) << NewLog();
}

TEST_F(TransportTest, AnOversizedReplyIsRefused) {
  // One byte over the limit. The cast widens the constant before the addition, so the sum is made
  // in 64 bits.
  ASSERT_TRUE(server_.Script({{"/big", {Reply{.generate = int64_t{Transport::kMaxReplyBytes} + 1}}},
                              {"/fits", {Reply{.generate = 1 << 20}}}}));
  Response response;
  Parameters big = Request("GET", "/big");
  // curl reports CURLE_WRITE_ERROR when the receiving side does not take the data it is handed,
  // which is how the refusal shows here.
  EXPECT_EQ(Transport::SendCURLRequest(big, response), CURLE_WRITE_ERROR);
  EXPECT_EQ(Transport::SendRequest(big, response), 2);
  Parameters fits = Request("GET", "/fits");
  ASSERT_EQ(Transport::SendRequest(fits, response), 1);
  // The response object was last used for the refused reply, so the exact size also shows that
  // nothing of that one is left in it.
  ASSERT_EQ(response.Body().size(), 1u << 20);
  // The cast matters where char is signed: a byte of 128 or more would otherwise compare as a
  // negative number.
  EXPECT_EQ(static_cast<uint8_t>(response.Body()[300]), Standin::Httpd::GeneratedByte(300));
}

TEST_F(TransportTest, TheLogEntryHasItsFormWithEverySecretMasked) {
  // The spaces around this colon are deliberate: the masking has to find the key in such a layout
  // and keep the spacing as it was.
  ASSERT_TRUE(server_.Script(
      "/agent", Reply{200, {}, R"({"version": "3.1", "authorization" : "TOKEN-abcdef", "pid": 77})"}));
  Parameters request = Request("POST", "/agent");
  const std::string body = R"({"game_dir":"/G","authentication_key":"KEY-secret","eula":true})";
  SetBody(request, body);
  Response response;
  ASSERT_EQ(Transport::SendRequest(request, response), 1);
  const std::string log = NewLog();
  const std::string url = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/agent";
  // The entry is checked in two pieces because the total time between them differs from run to
  // run.
  EXPECT_NE(log.find("POST: " + url + "\nCURL RESULT: 0 HTTP RESULT: 200 Total Time: "), std::string::npos) << log;
  EXPECT_NE(log.find(" seconds\nFORM DATA: {\"game_dir\":\"/G\",\"authentication_key\":\"***\",\"eula\":true}\n"
                     "RESPONSE: {\"version\": \"3.1\", \"authorization\" : \"***\", \"pid\": 77}\n\n"),
            std::string::npos)
      << log;
  // The last text is the first half of the Authorization header's value, so even a partly logged
  // token would be found.
  for (const char* secret : {"TOKEN-abcdef", "KEY-secret", "0123456789abcdef"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }

  Parameters get = Request("GET", "/agent");
  ASSERT_EQ(Transport::SendRequest(get, response), 1);
  // NewLog holds the POST entry as well, but there FORM DATA stands between the two parts, so this
  // text can match just the GET entry.
  EXPECT_NE(NewLog().find(" seconds\nRESPONSE: "), std::string::npos) << "no form data line without a body";
}

// ---- The local socket ---------------------------------------------------

namespace {

// The bytes of a literal, NULs included.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  // N counts the NUL the compiler adds, so N - 1 keeps exactly the written bytes: "a\0" has N = 3
  // and gives 2 bytes. Building the string from the pointer alone would stop at the first NUL.
  return std::string(literal, N - 1);
}

// pid is added before Authorization, yet the expected frames list Authorization first: the order
// on the wire does not follow the order of insertion.
Parameters PipeRequest(const PipeAgent& primary, const std::string& secondary) {
  Parameters request;
  request.verb = "POST";
  request.path = "/install";
  request.headers["pid"] = "12";
  request.headers["Authorization"] = "tok";
  request.primaryPipeName = primary.Path();
  request.secondaryPipeName = secondary;
  request.transportType = Transport::TransportNamedPipe;
  return request;
}

}  // namespace

TEST_F(TransportTest, PipeFramesTheRequestAndTheReplyExactly) {
  PipeAgent agent(folder_ / "Agent.app.1119.pipe");
  ASSERT_TRUE(agent.Listening());
  // The lengths are given so that the NULs survive. The first body is 7 characters and a NUL, 8
  // bytes; with the 4-byte status the frame announces 12. The third reply is a bare status with no
  // NUL to take off.
  agent.Script({PipeAgent::Reply{201, std::string("{\"a\":1}\0", 8)}, PipeAgent::Reply{404, std::string("x\0\0", 3)},
                PipeAgent::Reply{200, ""}});
  Parameters request = PipeRequest(agent, "");
  const std::string body = R"({"uid":"ef"})";
  request.body = body.data();
  request.bodyLength = static_cast<uint32_t>(body.size());
  Response response;
  ASSERT_EQ(Transport::SendRequest(request, response), 1);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.Body(), "{\"a\":1}") << "the closing NUL is not part of the body";

  ASSERT_EQ(Transport::SendRequest(request, response), 1);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.Body(), std::string("x\0", 2)) << "only one NUL is taken off";

  // Pointer and length are cleared together, since the record is used again for a request without
  // a body.
  request.body = nullptr;
  request.bodyLength = 0;
  request.verb = "GET";
  request.path = "/game";
  ASSERT_EQ(Transport::SendRequest(request, response), 1);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.Body().empty());

  const auto journal = agent.Journal();
  ASSERT_EQ(journal.size(), 3u);
  // Verb, path and headers each end in a NUL, every header in a newline, and one more NUL closes
  // the body.
  EXPECT_EQ(journal[0].message, Bytes("POST\0/install\0Authorization:tok\npid:12\n\0{\"uid\":\"ef\"}\0"));
  // Without a body two NULs stand at the end: one closes the headers, the other the empty body.
  EXPECT_EQ(journal[2].message, Bytes("GET\0/game\0Authorization:tok\npid:12\n\0\0"));
  EXPECT_TRUE(journal[2].wellFormed);
  EXPECT_TRUE(journal[2].body.empty());
}

TEST_F(TransportTest, PipeTriesTheSecondaryNameWhenThePrimaryFails) {
  PipeAgent secondary(folder_ / "Agent.app.pipe");
  ASSERT_TRUE(secondary.Listening());
  secondary.Script(PipeAgent::Reply{200, "second"});
  Parameters request;
  request.verb = "GET";
  request.path = "/agent";
  // Nothing listens under this name, and no such file exists in the test's own folder.
  request.primaryPipeName = folder_ / "Agent.app.1119.pipe";
  request.secondaryPipeName = secondary.Path();
  request.transportType = Transport::TransportNamedPipe;
  Response response;
  ASSERT_EQ(Transport::SendRequest(request, response), 1);
  EXPECT_EQ(response.Body(), "second");
  // The switch is stored in the request, so it lasts just as long as that record is used again.
  EXPECT_TRUE(request.useSecondaryPipe) << "the record keeps the name that answered";
  ASSERT_EQ(Transport::SendRequest(request, response), 1);
  EXPECT_EQ(secondary.Journal().size(), 2u) << "the next request starts on the name that answered";
  // Errno 2 is ENOENT: the primary's socket file does not exist.
  EXPECT_NE(NewLog().find("Error connecting pipe (" + request.primaryPipeName + "). Errno: 2\n"), std::string::npos);
}

TEST_F(TransportTest, PipeRefusesShortStalledAndOversizedReplies) {
  // Both peers get the same faulty reply, so the secondary cannot rescue the request. The last
  // length exceeds the limit by 6: less 4 bytes of status and 1 closing NUL, that is a body one
  // byte too long.
  struct Case {
    const char* name;
    PipeAgent::Reply reply;
    const char* logged;
  } const cases[] = {
      {"a reply shorter than its status", {.body = "ab", .raw = true}, "reply of 2 bytes carries no status"},
      {"an empty reply", {.body = "", .raw = true}, nullptr},
      {"a hang-up", {.hangUp = true}, "disconnected"},
      {"a stall", {.stall = true}, "Error reading from pipe"},
      {"a length over the limit", {.announce = int64_t{Transport::kMaxReplyBytes} + 6}, "bytes refused"},
  };
  for (const Case& c : cases) {
    // The names can be used again in each round because the agent's destructor removes its socket
    // file.
    PipeAgent primary(folder_ / "p.pipe");
    ASSERT_TRUE(primary.Listening());
    PipeAgent secondary(folder_ / "s.pipe");
    ASSERT_TRUE(secondary.Listening());
    primary.Script(c.reply);
    secondary.Script(c.reply);
    Parameters request = PipeRequest(primary, secondary.Path());
    // Bounds the stalled case, which waits out this time on both pipes in both sends.
    request.limits.idleMs = 500;
    Response response;
    response.status = 99;
    // The direct call reports the failure as -1; SendRequest below turns the same failure into 2.
    EXPECT_EQ(Transport::SendNamedPipeRequest(request, response), -1) << c.name;
    EXPECT_EQ(Transport::SendRequest(request, response), 2) << c.name;
    // Two sends were made, and each asks both names once whichever it starts on, so both journals
    // hold 2.
    EXPECT_EQ(primary.Journal().size(), 2u) << c.name << ": once per send, never a second request";
    EXPECT_EQ(secondary.Journal().size(), 2u) << c.name;
    // NewLog reaches back to the start of the test, so a new case needs a text that no earlier
    // case logs.
    if (c.logged) {
      EXPECT_NE(NewLog().find(c.logged), std::string::npos) << c.name << "\n" << NewLog();
    }
  }
}

TEST_F(TransportTest, EachTransportFallsBackToTheOther) {
  PipeAgent pipe(folder_ / "Agent.app.pipe");
  ASSERT_TRUE(pipe.Listening());
  pipe.Script(PipeAgent::Reply{200, "over the socket"});
  ASSERT_TRUE(server_.Script("/agent", Reply{200, {}, "over http"}));

  Parameters request;
  request.verb = "GET";
  request.path = "/agent";
  request.host = "127.0.0.1";
  // With no listener on the port the connection is refused before anything is sent, so the other
  // transport can take over without a request being made twice.
  request.port = TestSupport::UnusedPort();
  request.primaryPipeName = pipe.Path();
  request.transportType = Transport::TransportCurlThenPipe;
  Response response;
  ASSERT_EQ(Transport::SendRequest(request, response), 1);
  EXPECT_EQ(response.Body(), "over the socket");
  // 7 is CURLE_COULDNT_CONNECT.
  EXPECT_NE(NewLog().find("CURL RESULT: 7 HTTP RESULT: 0"), std::string::npos) << "HTTP was tried first";

  Parameters second;
  second.verb = "GET";
  second.path = "/agent";
  second.host = "127.0.0.1";
  second.port = static_cast<uint16_t>(server_.Port());
  // Neither name has a listener, so both pipe attempts have to fail before HTTP is asked.
  second.primaryPipeName = folder_ / "nobody.pipe";
  second.secondaryPipeName = folder_ / "nobody-either.pipe";
  second.transportType = Transport::TransportPipeThenCurl;
  ASSERT_EQ(Transport::SendRequest(second, response), 1);
  EXPECT_EQ(response.Body(), "over http");

  second.transportType = static_cast<Transport::TransportType>(4);
  // The record still points at the running server, so a request sent by mistake would make this
  // count grow.
  const size_t before = server_.Journal().size();
  EXPECT_EQ(Transport::SendRequest(second, response), 0);
  EXPECT_EQ(server_.Journal().size(), before) << "an unknown transport sends nothing";

  request.transportType = Transport::TransportCurl;
  // The record's pipe still has a live peer. The result 2 therefore shows that plain TransportCurl
  // does not fall back to it.
  EXPECT_EQ(Transport::SendRequest(request, response), 2);
  request.transportType = Transport::TransportNamedPipe;
  request.primaryPipeName = folder_ / "gone.pipe";
  EXPECT_EQ(Transport::SendRequest(request, response), 2);
}
