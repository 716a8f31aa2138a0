// Single downloads against the scripted server: the request that goes out,
// the notifications that come back, and every completion status in blocking
// and non-blocking mode.
#include "RecordingCallback.h"

#include "Httpd.h"
#include "Packages/URL/Request.h"
#include "Support/UnusedPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>

using Standin::Httpd::Reply;
using Standin::Httpd::ServerProcess;
using Tarnwick::URL::DownloadCallback;
using Tarnwick::URL::DownloadURL;
using TestURL::RecordingCallback;
using TestSupport::UnusedPort;
using Events = std::vector<std::string>;

namespace {

// Builds the bytes the server's `generate` replies are expected to hold from `offset` on. A body
// that starts partway into the file is compared with the same offset: the range 100-199 must equal
// `Generated(100, 100)`, not the first 100 bytes.
std::string Generated(uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(Standin::Httpd::GeneratedByte(offset + i));
  return bytes;
}

// Runs a download to its end in the callback's mode; the result of
// `DownloadURL`.
bool Download(RecordingCallback& callback, const std::string& url) {
  // The result means different things in the two modes: a blocking call returns whether the
  // download succeeded, a non-blocking one only whether it was started. How a started one ended
  // has to be read from the callback.
  const bool result = DownloadURL(url.c_str(), &callback);
  // The callback usually lives on the test's stack, so a started download has to complete before
  // this returns. A false result brings no completion in non-blocking mode, and waiting for one
  // would only run into the wait's end.
  if (!callback.block && result) {
    EXPECT_TRUE(callback.WaitCompleted());
  }
  return result;
}

// Gives every test its own server process, so scripts and journals do not carry over from one test
// to the next. What is shared by the whole process, such as cookies, environment variables and the
// download thread, does carry over.
class DownloadTest : public ::testing::Test {
 protected:
  // The fatal assertion matters here: when the server does not start, googletest skips the test
  // body instead of running it against nothing.
  void SetUp() override { ASSERT_TRUE(server.Start()); }

  // Runs one download, set up by `configure`, of a path that answers with
  // the reply; it must succeed. The request the server got.
  Standin::Httpd::Request RequestOf(void (*configure)(RecordingCallback&), const Reply& reply) {
    // Callers run this in a loop over their cases with the same path. Without the reset, the
    // journal would still hold the earlier cases' requests and the check for exactly one entry
    // would fail from the second case on.
    EXPECT_TRUE(server.Reset());
    EXPECT_TRUE(server.Script("/once", reply));
    RecordingCallback callback;
    configure(callback);
    EXPECT_TRUE(Download(callback, server.Url("/once")));
    EXPECT_EQ(callback.LastStatus(), DownloadCallback::Success);
    const auto journal = server.JournalOf("/once");
    EXPECT_EQ(journal.size(), 1u);
    // A function that returns a value cannot use the ASSERT macros, so a missing request is
    // recorded as a failure above and an empty one is returned here rather than indexing an empty
    // journal.
    return journal.empty() ? Standin::Httpd::Request() : journal[0];
  }

  ServerProcess server;
};

// Both modes of every case.
class BothModes : public DownloadTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter is true for blocking. Tests copy it into `callback.block`, and use it to choose
  // the expected result and whether a final "wait" event is due.
  bool Blocking() const { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Mode, BothModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Blocking" : "NonBlocking"; });

}  // namespace

// Pins what a callback with nothing configured gets. The event list is compared as a whole, so the
// order counts too: status, connected, the header notifications, then completion.
TEST_F(DownloadTest, DefaultCallbackIssuesAPlainNonBlockingGet) {
  ASSERT_TRUE(server.Script("/file", Reply{.headers = {{"Last-Modified", "Sat, 01 Jan 2000 00:00:00 GMT"}},
                                           .body = "hello"}));
  RecordingCallback callback;
  // Returns once the download is started; the events and the body may be read only after
  // `WaitCompleted`, since they are filled in from another thread, as the thread check below
  // confirms.
  ASSERT_TRUE(DownloadURL(server.Url("/file").c_str(), &callback));
  ASSERT_TRUE(callback.WaitCompleted());
  EXPECT_EQ(callback.Events(), (Events{"status 200", "connected", "content-length 5",
                                       "last-modified Sat, 01 Jan 2000 00:00:00 GMT", "completed 0"}));
  EXPECT_EQ(callback.Body(), "hello");
  EXPECT_NE(callback.CompletedThread(), std::this_thread::get_id());

  const auto journal = server.JournalOf("/file");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].verb, "GET");
  EXPECT_EQ(journal[0].Header("User-Agent"), "Tarnwick Web Client");
  EXPECT_EQ(journal[0].body, "");
  // None of these may be sent unless the callback asks for it, so a header added by the HTTP layer
  // on its own shows up here.
  for (const char* absent : {"Range", "Cookie", "Authorization", "If-Modified-Since", "Content-type", "Expect"}) {
    EXPECT_FALSE(journal[0].HasHeader(absent)) << absent;
  }
}

// Each case changes one thing on a fresh callback and checks the request the server received. The
// lambdas capture nothing, which is what lets them convert to the plain function pointers in the
// table.
TEST_F(DownloadTest, RequestHeadersComeFromTheCallback) {
  struct Case {
    const char* name;
    void (*configure)(RecordingCallback&);
    std::vector<std::pair<std::string, std::string>> present;
    // Names that must be missing altogether. An empty authorization or a cookie with a name but no
    // value leaves the header out rather than sending it empty.
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"if-modified-since", [](RecordingCallback& c) { c.ifModifiedSince = "Sun, 02 Jan 2000 10:00:00 GMT"; },
       {{"If-Modified-Since", "Sun, 02 Jan 2000 10:00:00 GMT"}}, {}},
      {"authorization", [](RecordingCallback& c) { c.authorization = "Token abc=="; },
       {{"Authorization", "Token abc=="}}, {}},
      {"empty authorization", [](RecordingCallback& c) { c.authorization = ""; }, {}, {"Authorization"}},
      {"cookie", [](RecordingCallback& c) { c.cookie = {"session", "42"}; }, {{"Cookie", "session=42"}}, {}},
      {"half a cookie", [](RecordingCallback& c) { c.cookie = {"session", nullptr}; }, {}, {"Cookie"}},
      {"no user agent",
       [](RecordingCallback& c) {
         // A null agent together with this flag removes the User-Agent header, which an
         // unconfigured callback sends as "Tarnwick Web Client".
         c.overrideAgent = true;
         c.agent = nullptr;
       },
       {}, {"User-Agent"}},
      {"custom headers override earlier ones",
       [](RecordingCallback& c) {
         // Set first so that the custom header has something to replace. The request must carry
         // "second" once, not both values, and the lower-case "user-agent" must likewise replace
         // the default agent.
         c.authorization = "first";
         c.useCustomHeaders = true;
         c.customHeaders = {{"X-Game", "ember"}, {"user-agent", "Custom/1"}, {"Authorization", "second"}};
       },
       {{"X-Game", "ember"}, {"User-Agent", "Custom/1"}, {"Authorization", "second"}}, {}},
      {"byte range", [](RecordingCallback& c) { c.range = {100, 199}; }, {{"Range", "bytes=100-199"}}, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The generated body of 1000 bytes is long enough for the byte range case, 100-199, to lie
    // inside it.
    const auto request = RequestOf(test.configure, Reply{.generate = 1000});
    for (const auto& [name, value] : test.present) {
      // The count catches a header that was appended beside the earlier one instead of replacing
      // it, which comparing the value alone could miss.
      EXPECT_EQ(request.HeaderCount(name), 1u) << name;
      EXPECT_EQ(request.Header(name), value) << name;
    }
    for (const std::string& name : test.absent) EXPECT_FALSE(request.HasHeader(name)) << name;
  }
}

// Both ends of a range are inclusive, so {100, 199} is 100 bytes. The callback gets the start, the
// end and the full size of 100000, and the body holds only the part asked for.
TEST_F(DownloadTest, ByteRangeDeliversThatPart) {
  ASSERT_TRUE(server.Script("/big", Reply{.generate = 100000}));
  RecordingCallback callback;
  callback.range = {100, 199};
  ASSERT_TRUE(Download(callback, server.Url("/big")));
  EXPECT_EQ(callback.Events().front(), "status 206");
  const Events events = callback.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "content-range 100 199 100000"), events.end());
  EXPECT_EQ(callback.LastStatus(), DownloadCallback::Success);
  // Compared inside EXPECT_TRUE, so a mismatch does not print the binary bodies into the test log.
  EXPECT_TRUE(callback.Body() == Generated(100, 100));

  // A value that names no byte range still reaches the callback, as such.
  ASSERT_TRUE(server.Script("/odd", Reply{.headers = {{"Content-Range", "bytes 9-1/10"}}, .body = "x"}));
  RecordingCallback odd;
  ASSERT_TRUE(Download(odd, server.Url("/odd")));
  const Events oddEvents = odd.Events();
  // In "bytes 9-1/10" the end lies before the start, so the three numbers arrive as -1. The
  // download itself still succeeds: a bad header value does not fail it.
  EXPECT_NE(std::find(oddEvents.begin(), oddEvents.end(), "content-range -1 -1 -1"), oddEvents.end());
}

// The rules the table pins: post data turns the default verb into POST, not wanting data turns it
// into HEAD, and a verb set by the callback wins over the post default. A body goes out with CRLF
// added, typed text/html unless a type is given, and with GET the post data is dropped together
// with its type.
TEST_F(DownloadTest, VerbAndBodyFollowThePostRules) {
  struct Case {
    const char* name;
    void (*configure)(RecordingCallback&);
    std::string verb;
    std::string body;
    std::string contentType;  // "" = no Content-type header
  };
  const Case cases[] = {
      {"no data wanted", [](RecordingCallback& c) { c.wantData = false; }, "HEAD", "", ""},
      {"post", [](RecordingCallback& c) { c.postData = "a=1&b=2"; }, "POST", "a=1&b=2\r\n", "text/html"},
      {"post with a type",
       [](RecordingCallback& c) {
         c.postData = "{}";
         c.postType = "application/json";
       },
       "POST", "{}\r\n", "application/json"},
      {"post data with GET",
       [](RecordingCallback& c) {
         c.postData = "ignored";
         c.verb = "GET";
       },
       "GET", "", ""},
      {"put",
       [](RecordingCallback& c) {
         c.postData = "replacement";
         c.verb = "PUT";
       },
       "PUT", "replacement\r\n", "text/html"},
      {"post without data", [](RecordingCallback& c) { c.verb = "POST"; }, "POST", "", ""},
      {"delete", [](RecordingCallback& c) { c.verb = "DELETE"; }, "DELETE", "", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto request = RequestOf(test.configure, Reply{.body = "ok"});
    EXPECT_EQ(request.verb, test.verb);
    EXPECT_EQ(request.body, test.body);
    EXPECT_EQ(request.Header("Content-type"), test.contentType);
    // `Header` gives "" for a missing header as well as an empty one, so the count is what proves
    // that no Content-type was sent.
    EXPECT_EQ(request.HeaderCount("Content-Type"), test.contentType.empty() ? 0u : 1u);
  }
}

// A request that cannot be built is refused before anything starts: the call returns false in both
// modes and the callback hears nothing, not even a completion. Callers must therefore not wait for
// one after a false result in non-blocking mode.
TEST_F(DownloadTest, UnbuildableRequestsFailWithoutAnyCall) {
  // Kept in a variable because the cases store `c_str()` pointers into it; a temporary would be
  // gone before the loop runs.
  const std::string url = server.Url("/x");
  struct Case {
    const char* name;
    const char* url;
    void (*configure)(RecordingCallback&);
  };
  const Case cases[] = {
      {"reversed range", url.c_str(), [](RecordingCallback& c) { c.range = {5, 4}; }},
      {"half-open range", url.c_str(), [](RecordingCallback& c) { c.range = {0, -1}; }},
      {"null URL", nullptr, [](RecordingCallback&) {}},
      {"empty URL", "", [](RecordingCallback&) {}},
      {"no scheme", "not a url", [](RecordingCallback&) {}},
      {"line break in a value", url.c_str(), [](RecordingCallback& c) { c.authorization = "a\r\nX-Evil: 1"; }},
      {"line break in a custom header",
       url.c_str(),
       [](RecordingCallback& c) {
         c.useCustomHeaders = true;
         c.customHeaders = {{"X-A", "1\nX-Evil: 1"}};
       }},
      {"header name not a token",
       url.c_str(),
       [](RecordingCallback& c) {
         c.useCustomHeaders = true;
         c.customHeaders = {{"X A", "1"}};
       }},
      {"verb not a token", url.c_str(), [](RecordingCallback& c) { c.verb = "GET /other HTTP/1.1\r\n"; }},
  };
  for (bool blocking : {false, true}) {
    for (const Case& test : cases) {
      SCOPED_TRACE(std::string(test.name) + (blocking ? " (blocking)" : ""));
      RecordingCallback callback;
      callback.block = blocking;
      test.configure(callback);
      // Calls `DownloadURL` directly, since the helper takes a `std::string` and could not pass
      // the null URL.
      EXPECT_FALSE(DownloadURL(test.url, &callback));
      EXPECT_TRUE(callback.Events().empty());
    }
  }
  // Covers all 18 calls, nine cases in two modes: neither the header values with line breaks nor
  // the verb with a request line inside got as far as the server.
  EXPECT_TRUE(server.Journal().empty());
  EXPECT_FALSE(DownloadURL(url.c_str(), nullptr));
}

// Maps the HTTP status of the final answer to the completion the callback gets. Any of the 2xx
// statuses listed is a success, 304 has a completion of its own, and a 302 that names no target
// counts as failed.
TEST_P(BothModes, FinalStatusesMapToCompletions) {
  struct Case {
    int status;
    DownloadCallback::Status completion;
  };
  const Case cases[] = {{200, DownloadCallback::Success},  {206, DownloadCallback::Success},
                        {204, DownloadCallback::Success},  {404, DownloadCallback::NotFound},
                        {403, DownloadCallback::Forbidden}, {400, DownloadCallback::BadRequest},
                        {304, DownloadCallback::NotModified}, {500, DownloadCallback::Failed},
                        {302, DownloadCallback::Failed} /* a redirect without a Location */};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.status);
    const std::string path = "/s" + std::to_string(test.status);
    // HTTP allows no body with 204 and 304, so those replies are scripted empty. The others carry
    // one byte, which shows below that an error's body is not handed to the callback.
    ASSERT_TRUE(server.Script(path, Reply{.status = test.status, .body = test.status == 204 || test.status == 304 ? "" : "x"}));
    RecordingCallback callback;
    callback.block = Blocking();
    const bool result = Download(callback, server.Url(path));
    EXPECT_EQ(callback.Completions(), 1);
    EXPECT_EQ(callback.LastStatus(), test.completion);
    const Events events = callback.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "status " + std::to_string(test.status));
    const bool ok = test.completion == DownloadCallback::Success;
    // For 404 a non-blocking call returns true, because the download was started, while a blocking
    // one returns false, because it did not succeed. For 200 both return true.
    EXPECT_EQ(result, ok || !Blocking());
    if (!ok) {
      // After a failing status there is no "connected" and no content length, just the status and
      // the completion. In blocking mode "wait" comes last, after the completion.
      Events expected{"status " + std::to_string(test.status), "completed " + std::to_string(test.completion)};
      if (Blocking()) expected.push_back("wait");
      EXPECT_EQ(events, expected);
      EXPECT_EQ(callback.Blocks(), 0);
    }
  }
}

TEST_P(BothModes, NotModifiedAnswersAConditionalRequest) {
  ASSERT_TRUE(server.Script("/c", Reply{.status = 304}));
  RecordingCallback callback;
  callback.block = Blocking();
  callback.ifModifiedSince = "Sat, 01 Jan 2000 00:00:00 GMT";
  EXPECT_EQ(Download(callback, server.Url("/c")), !Blocking());
  // Written as a number rather than through the enumerator, so renumbering the status values would
  // fail here.
  Events expected{"status 304", "completed 4"};
  if (Blocking()) expected.push_back("wait");
  EXPECT_EQ(callback.Events(), expected);
  EXPECT_EQ(server.JournalOf("/c").at(0).Header("If-Modified-Since"), "Sat, 01 Jan 2000 00:00:00 GMT");
}

// Failures below HTTP, where the connection gives no complete answer. The two modes differ in
// detail: non-blocking tells a failed lookup and a timeout from a lost connection, blocking does
// not.
TEST_P(BothModes, TransportFailuresMapToCompletions) {
  ASSERT_TRUE(server.Script({{"/stall", {Reply{.stall = true}}},
                             {"/quiet", {Reply{.generate = 1000, .trickleBytes = 10, .trickleMs = 20000}}},
                             {"/drop", {Reply{.drop = true}}},
                             {"/cut", {Reply{.generate = 100000, .dropAfter = 1000}}}}));
  struct Case {
    const char* name;
    std::string url;
    DownloadCallback::Status nonBlocking;
  };
  // The host name ends in ".invalid", a top-level domain reserved so that it never resolves.
  // "/quiet" sends 10 bytes and then pauses for 20 seconds, far beyond the one-second limit set
  // below, and "/cut" closes after 1000 of its 100000 bytes.
  const Case cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/", DownloadCallback::NoConnection},
      {"unknown host", "http://no-such-host.invalid/", DownloadCallback::LookupFailed},
      {"no answer", server.Url("/stall"), DownloadCallback::TimedOut},
      {"body stalls", server.Url("/quiet"), DownloadCallback::TimedOut},
      {"dropped before an answer", server.Url("/drop"), DownloadCallback::NoConnection},
      {"dropped mid-body", server.Url("/cut"), DownloadCallback::NoConnection},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    RecordingCallback callback;
    callback.block = Blocking();
    // In milliseconds. It keeps the two stalling cases to about a second each.
    callback.timeout = 1000;
    callback.keepBody = false;
    EXPECT_EQ(Download(callback, test.url), !Blocking());
    EXPECT_EQ(callback.Completions(), 1);
    // A blocking download reports every transport failure as no connection.
    EXPECT_EQ(callback.LastStatus(), Blocking() ? DownloadCallback::NoConnection : test.nonBlocking);
  }
}

// Unlike text without a scheme, a file URL is accepted and then fails through the callback: a
// non-blocking call returns true and a completion follows. The status is -1 as there was no HTTP
// answer, and no data from the file is delivered.
TEST_P(BothModes, AURLThatIsNotHTTPFails) {
  RecordingCallback callback;
  callback.block = Blocking();
  EXPECT_EQ(Download(callback, "file:///etc/hostname"), !Blocking());
  Events expected{"status -1", "completed 1"};
  if (Blocking()) expected.push_back("wait");
  EXPECT_EQ(callback.Events(), expected);
  EXPECT_EQ(callback.Blocks(), 0);
}

TEST_P(BothModes, RefusedDataAborts) {
  ASSERT_TRUE(server.Script("/r", Reply{.generate = 4000}));
  RecordingCallback callback;
  callback.block = Blocking();
  callback.accept = false;
  EXPECT_EQ(Download(callback, server.Url("/r")), !Blocking());
  EXPECT_EQ(callback.LastStatus(), DownloadCallback::Aborted);
  // The refused block itself is counted; no second one is offered after it.
  EXPECT_EQ(callback.Blocks(), 1);
  EXPECT_EQ(callback.Completions(), 1);
}

TEST_F(DownloadTest, StopEndsANonBlockingDownloadAfterTheBlockInHand) {
  // The pauses of 50 ms keep the pieces of 1000 bytes apart, so they arrive as separate blocks.
  // Sent at once, they could merge and the count of two blocks would not mean 2000 bytes.
  ASSERT_TRUE(server.Script("/t", Reply{.generate = 4000, .trickleBytes = 1000, .trickleMs = 50}));
  RecordingCallback callback;
  callback.stopAfterBlocks = 2;
  ASSERT_TRUE(Download(callback, server.Url("/t")));
  EXPECT_EQ(callback.LastStatus(), DownloadCallback::Stopped);
  EXPECT_EQ(callback.Blocks(), 2);
  // The block during which the stop was asked for is still delivered whole: two blocks of 1000
  // bytes, and nothing of the third.
  EXPECT_TRUE(callback.Body() == Generated(0, 2000));
  EXPECT_EQ(callback.Completions(), 1);
}

// A blocking download collects the body and hands it over in one call: five pieces of 1000 bytes
// arrive as one block of 5000. The stop request has no effect, and completion runs on the caller's
// own thread.
TEST_F(DownloadTest, BlockingDownloadsIgnoreStopAndDeliverOneBlock) {
  ASSERT_TRUE(server.Script("/t", Reply{.generate = 5000, .trickleBytes = 1000, .trickleMs = 20}));
  RecordingCallback callback;
  callback.block = true;
  callback.stopAfterBlocks = 0;
  EXPECT_TRUE(Download(callback, server.Url("/t")));
  EXPECT_EQ(callback.Events(), (Events{"status 200", "connected", "content-length 5000", "completed 0", "wait"}));
  EXPECT_EQ(callback.Blocks(), 1);
  EXPECT_TRUE(callback.Body() == Generated(0, 5000));
  EXPECT_EQ(callback.CompletedThread(), std::this_thread::get_id());
}

// The modes differ here: blocking makes one data call with length 0, non-blocking makes none. A
// callback for both modes must take completion, not a data call, as the sign that the download has
// ended.
TEST_F(DownloadTest, EmptyBodies) {
  ASSERT_TRUE(server.Script("/empty", Reply{}));
  RecordingCallback blocking;
  blocking.block = true;
  EXPECT_TRUE(Download(blocking, server.Url("/empty")));
  EXPECT_EQ(blocking.Blocks(), 1);  // once, with length 0
  EXPECT_EQ(blocking.Bytes(), 0);
  EXPECT_EQ(blocking.LastStatus(), DownloadCallback::Success);

  RecordingCallback nonBlocking;
  EXPECT_TRUE(Download(nonBlocking, server.Url("/empty")));
  EXPECT_EQ(nonBlocking.Blocks(), 0);
  EXPECT_EQ(nonBlocking.LastStatus(), DownloadCallback::Success);
}

TEST_F(DownloadTest, ContentLengthBeyond32BitsArrivesWhole) {
  // 5,000,000,000 is above 4,294,967,295, the largest unsigned 32-bit value; cut to 32 bits it
  // would arrive as 705,032,704.
  ASSERT_TRUE(server.Script("/huge", Reply{.generate = 5'000'000'000}));
  RecordingCallback callback;
  // Makes the request a HEAD, so the length is announced without five gigabytes being sent.
  callback.wantData = false;
  ASSERT_TRUE(Download(callback, server.Url("/huge")));
  EXPECT_EQ(callback.Events(), (Events{"status 200", "connected", "content-length 5000000000", "completed 0"}));
  EXPECT_EQ(server.JournalOf("/huge").at(0).verb, "HEAD");
}

TEST_P(BothModes, IdleLimitSparesASlowButSteadyTransfer) {
  // 12 pieces 300 ms apart: 3.6 s in all, but never a second without bytes.
  ASSERT_TRUE(server.Script("/slow", Reply{.generate = 24000, .trickleBytes = 2000, .trickleMs = 300}));
  RecordingCallback callback;
  callback.block = Blocking();
  // Longer than the 300 ms between pieces but shorter than the whole transfer. A limit on total
  // time would end this download after a few pieces; a limit on idle time lets it finish.
  callback.timeout = 1000;
  EXPECT_TRUE(Download(callback, server.Url("/slow")));
  EXPECT_EQ(callback.LastStatus(), DownloadCallback::Success);
  EXPECT_TRUE(callback.Body() == Generated(0, 24000));
}

// The chain uses a path-only Location first and a full URL second. The callback sees only the
// final answer: neither the 301 and 302 nor the body "moved" reaches it. The authorization stays
// on the last request because the host does not change.
TEST_P(BothModes, RedirectsAreFollowedUnreported) {
  ASSERT_TRUE(server.Script({{"/old", {Reply{.status = 301, .headers = {{"Location", "/mid"}}}}},
                             {"/mid", {Reply{.status = 302, .headers = {{"Location", server.Url("/new?x=1")}}, .body = "moved"}}},
                             {"/new", {Reply{.body = "final"}}}}));
  RecordingCallback callback;
  callback.block = Blocking();
  callback.authorization = "Token same-host";
  EXPECT_TRUE(Download(callback, server.Url("/old")));
  EXPECT_EQ(callback.Events().front(), "status 200");
  EXPECT_EQ(callback.Body(), "final");
  const auto journal = server.Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[2].target, "/new?x=1");
  EXPECT_EQ(journal[2].Header("Authorization"), "Token same-host");
}

// After 302 and 303 the POST becomes a GET without body or Content-type; 307 and 308 repeat the
// verb and the body unchanged, including the added CRLF.
TEST_F(DownloadTest, RedirectsChangeThePostTheWayBrowsersDo) {
  struct Case {
    int status;
    std::string verb;
    std::string body;
  };
  for (const Case& test : {Case{303, "GET", ""}, Case{302, "GET", ""}, Case{307, "POST", "data\r\n"},
                           Case{308, "POST", "data\r\n"}}) {
    SCOPED_TRACE(test.status);
    // Clears the journal between rounds, so that "/done" has exactly one request in each.
    ASSERT_TRUE(server.Reset());
    ASSERT_TRUE(server.Script({{"/form", {Reply{.status = test.status, .headers = {{"Location", "/done"}}}}},
                               {"/done", {Reply{.body = "ok"}}}}));
    RecordingCallback callback;
    callback.postData = "data";
    ASSERT_TRUE(Download(callback, server.Url("/form")));
    EXPECT_EQ(callback.LastStatus(), DownloadCallback::Success);
    const auto done = server.JournalOf("/done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].verb, test.verb);
    EXPECT_EQ(done[0].body, test.body);
    EXPECT_EQ(done[0].HasHeader("Content-type"), !test.body.empty());
  }
}

// The second server process plays the other host. Authorization and cookie go to the first server
// only, while an ordinary custom header such as X-Game follows the redirect.
TEST_F(DownloadTest, RedirectToAnotherHostCarriesNoCredentials) {
  ServerProcess other;
  ASSERT_TRUE(other.Start());
  ASSERT_TRUE(other.Script("/there", Reply{.body = "there"}));
  ASSERT_TRUE(server.Script("/here", Reply{.status = 302, .headers = {{"Location", other.Url("/there")}}}));
  RecordingCallback callback;
  callback.authorization = "Token secret";
  callback.cookie = {"session", "secret"};
  callback.useCustomHeaders = true;
  callback.customHeaders = {{"X-Game", "ember"}};
  ASSERT_TRUE(Download(callback, server.Url("/here")));
  EXPECT_EQ(callback.Body(), "there");
  const auto first = server.JournalOf("/here").at(0);
  EXPECT_EQ(first.Header("Authorization"), "Token secret");
  EXPECT_EQ(first.Header("Cookie"), "session=secret");
  const auto second = other.JournalOf("/there").at(0);
  EXPECT_FALSE(second.HasHeader("Authorization"));
  EXPECT_FALSE(second.HasHeader("Cookie"));
  EXPECT_EQ(second.Header("X-Game"), "ember");
}

TEST_P(BothModes, RefusedRedirectsEndWithTheirOwnStatus) {
  ASSERT_TRUE(server.Script({{"/loop", {Reply{.status = 302, .headers = {{"Location", "/loop"}}}}},
                             {"/ftp", {Reply{.status = 301, .headers = {{"Location", "ftp://127.0.0.1/file"}}}}}}));
  for (const char* path : {"/loop", "/ftp"}) {
    SCOPED_TRACE(path);
    RecordingCallback callback;
    callback.block = Blocking();
    EXPECT_EQ(Download(callback, server.Url(path)), !Blocking());
    EXPECT_EQ(callback.LastStatus(), DownloadCallback::Failed);
    // The callback gets the status of the redirect that was not followed. The letter after the
    // slash tells the paths apart: 'l' for "/loop" with 302, otherwise "/ftp" with 301.
    EXPECT_EQ(callback.Events().front(), std::string("status ") + (path[1] == 'l' ? "302" : "301"));
  }
  // The first request and ten redirects followed.
  EXPECT_EQ(server.JournalOf("/loop").size(), 1u + System_URL::kMaxRedirects);
}

// Checks the rules directly, without a server. The last argument is the number of redirects
// already followed, so one below the cap still allows another and the cap itself does not. Going
// up from http to https is allowed, going down is not.
TEST(RedirectPolicy, NeverFromHttpsToHttpNorPastTheCap) {
  System_URL::UrlParts https{"https", "a.example", 443}, http{"http", "a.example", 80}, ftp{"ftp", "a.example", 21};
  EXPECT_TRUE(System_URL::RedirectAllowed(http, https, 0));
  EXPECT_TRUE(System_URL::RedirectAllowed(https, https, 0));
  EXPECT_TRUE(System_URL::RedirectAllowed(http, http, System_URL::kMaxRedirects - 1));
  EXPECT_FALSE(System_URL::RedirectAllowed(https, http, 0));
  EXPECT_FALSE(System_URL::RedirectAllowed(http, ftp, 0));
  EXPECT_FALSE(System_URL::RedirectAllowed(http, http, System_URL::kMaxRedirects));

  std::string resolved;
  // "../" removes "dir/" from the base path, the base's file name and query fall away, and the
  // space becomes %20.
  ASSERT_TRUE(System_URL::ResolveLocation("http://a.example/dir/file?q", "../other path", resolved));
  EXPECT_EQ(resolved, "http://a.example/other%20path");
  // A Location starting with "//" takes just the scheme from the base. The escape %2F must stay as
  // it is: decoded, it would turn into a path separator.
  ASSERT_TRUE(System_URL::ResolveLocation("https://a.example/x", "//b.example:8443/y%2Fz", resolved));
  EXPECT_EQ(resolved, "https://b.example:8443/y%2Fz");
}

TEST_F(DownloadTest, URLTextIsEscapedBeforeItIsSent) {
  ASSERT_TRUE(server.Script("/a%20b%C3%A9%2541", Reply{.body = "escaped"}));
  RecordingCallback callback;
  // The URL is taken as unescaped text, so the percent sign is escaped as well: "%41" goes out as
  // "%2541", not as "A". The space becomes %20 and the two bytes of the accented letter become
  // %C3%A9.
  ASSERT_TRUE(Download(callback, server.Url("/a b\xC3\xA9%41")));
  EXPECT_EQ(callback.Body(), "escaped");
}

TEST_F(DownloadTest, ProxySettingsAreHonouredUnlessBypassed) {
  ServerProcess proxy;
  ASSERT_TRUE(proxy.Start());
  ASSERT_TRUE(server.Script("/p", Reply{.body = "direct"}));
  // A bypass list inherited from the environment could exempt the server's address and make the
  // first download go direct, so both spellings are cleared first.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  setenv("http_proxy", proxy.Url("").c_str(), 1);

  RecordingCallback viaProxy;
  ASSERT_TRUE(Download(viaProxy, server.Url("/p")));
  RecordingCallback direct;
  direct.bypassProxy = true;
  ASSERT_TRUE(Download(direct, server.Url("/p")));
  // The environment belongs to the whole process, so leaving the variable set would send later
  // downloads through a proxy that is gone. Both downloads have completed by now.
  unsetenv("http_proxy");

  // The proxy got the request in absolute form and has no script for it.
  const auto proxied = proxy.Journal();
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0].target, server.Url("/p"));
  // The proxy answers the unscripted request with 404, which proves that the answer came from it
  // and not from the server, where "/p" exists.
  EXPECT_EQ(viaProxy.LastStatus(), DownloadCallback::NotFound);
  EXPECT_EQ(direct.Body(), "direct");
  EXPECT_EQ(server.JournalOf("/p").size(), 1u);
}

TEST_F(DownloadTest, CookiesSetByAServerGoBackUnlessRefused) {
  // The cookie is kept for the process: its path keeps it out of other tests.
  ASSERT_TRUE(server.Script({{"/jar/login", {Reply{.headers = {{"Set-Cookie", "ticket=7; Path=/jar"}}, .body = "in"}}},
                             {"/jar/next", {Reply{.body = "ok"}}}}));
  RecordingCallback login;
  ASSERT_TRUE(Download(login, server.Url("/jar/login")));
  // These start only after the login has completed, as the cookie must have been stored by then.
  // They also run one after the other, so the journal entries below are in this order.
  RecordingCallback withCookies, without;
  without.noCookies = true;
  ASSERT_TRUE(Download(withCookies, server.Url("/jar/next")));
  ASSERT_TRUE(Download(without, server.Url("/jar/next")));
  const auto next = server.JournalOf("/jar/next");
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].Header("Cookie"), "ticket=7");
  EXPECT_FALSE(next[1].HasHeader("Cookie"));
}

TEST_F(DownloadTest, AThousandDownloadsCompleteExactlyOnceEach) {
  constexpr int kDownloads = 1000;
  ASSERT_TRUE(server.Script({{"/ok", {Reply{.body = "payload"}}}, {"/missing", {Reply{.status = 404}}}}));
  // Each callback has its own allocation, so the pointer given to `DownloadURL` stays valid while
  // the vector grows and moves its elements.
  std::vector<std::unique_ptr<RecordingCallback>> callbacks;
  for (int i = 0; i < kDownloads; ++i) {
    callbacks.push_back(std::make_unique<RecordingCallback>());
    // Every tenth download, starting with the first, asks for the missing path: 100 end as not
    // found and 900 succeed. None is waited for here, so many can be pending together.
    ASSERT_TRUE(DownloadURL(server.Url(i % 10 == 0 ? "/missing" : "/ok").c_str(), callbacks.back().get()));
  }
  for (int i = 0; i < kDownloads; ++i) {
    ASSERT_TRUE(callbacks[i]->WaitCompleted()) << i;
  }
  // Taken from the first callback and compared with the rest: completions of non-blocking
  // downloads arrive on one thread, however many are pending.
  const std::thread::id downloadThread = callbacks[0]->CompletedThread();
  for (int i = 0; i < kDownloads; ++i) {
    const RecordingCallback& callback = *callbacks[i];
    EXPECT_EQ(callback.Completions(), 1) << i;
    EXPECT_EQ(callback.LastStatus(), i % 10 == 0 ? DownloadCallback::NotFound : DownloadCallback::Success) << i;
    EXPECT_EQ(callback.CompletedThread(), downloadThread) << i;
  }
  // Nothing late: every callback still holds its one completion.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < kDownloads; ++i) EXPECT_EQ(callbacks[i]->Completions(), 1) << i;
  EXPECT_EQ(server.Journal().size(), static_cast<size_t>(kDownloads));
}

namespace {

// Deletes itself when done, and may start another download from there.
class SelfDeletingCallback : public DownloadCallback {
 public:
  // Keeps a reference to the counter, so the counter must outlive the callback. An empty `next`
  // ends the chain.
  SelfDeletingCallback(std::atomic<int>& done, std::string next) : done_(done), next_(std::move(next)) {}
  bool ReceivedData(const void*, int64_t) override { return true; }
  void Completed(Status status) override {
    if (status == Success && !next_.empty()) {
      // The new callback gets no next URL, so a chain is exactly two downloads long. It is started
      // from inside a completion, on the download thread, which must not block or deadlock on
      // that.
      EXPECT_TRUE(DownloadURL(next_.c_str(), new SelfDeletingCallback(done_, "")));
    }
    ++done_;
    // Has to be the last statement: the members are gone after it, so the counter is raised first.
    // The caller of `Completed` must not touch the callback afterwards either.
    delete this;
  }

 private:
  std::atomic<int>& done_;
  std::string next_;
};

// Counts this process's threads by name through Linux's /proc, where each thread has a directory
// with its name in "comm". The kernel keeps at most 15 characters of a name; "URL Download" has 12
// and fits.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  // When the directory cannot be opened, the loop does not run and the result is 0.
  while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    count += line == name;
  }
  if (tasks) closedir(tasks);
  return count;
}

}  // namespace

TEST_F(DownloadTest, CallbacksMayDeleteThemselvesAndChainDownloads) {
  ASSERT_TRUE(server.Script("/chain", Reply{.body = "link"}));
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(DownloadURL(server.Url("/chain").c_str(), new SelfDeletingCallback(done, server.Url("/chain"))));
  }
  // Polls for up to 30 seconds (3000 times 10 ms). The callbacks delete themselves, so the shared
  // counter is the only thing left to wait on: 20 first downloads and the one each of them starts
  // make 40.
  for (int i = 0; i < 3000 && done.load() < 40; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), 40);
}

TEST_F(DownloadTest, FirstCallsRacingCreateOneDownloadThread) {
  // Meaningful as the first download of the process, which it is under ctest.
  ASSERT_TRUE(server.Script("/race", Reply{.body = "x"}));
  // Sized in advance, because the threads hold references to the elements; growing the vector
  // after a thread was created would leave those dangling.
  std::vector<std::unique_ptr<RecordingCallback>> callbacks(8);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (auto& callback : callbacks) {
    callback = std::make_unique<RecordingCallback>();
    threads.emplace_back([&go, &callback, url = server.Url("/race")] {
      // The threads spin until all eight exist, so that their calls fall as close together as
      // possible instead of being spread out by thread creation.
      while (!go.load()) {
      }
      EXPECT_TRUE(DownloadURL(url.c_str(), callback.get()));
    });
  }
  go.store(true);
  // Joined before the waits, so every download has been handed over by then and no thread still
  // uses `callbacks` or `go`.
  for (auto& thread : threads) thread.join();
  for (auto& callback : callbacks) EXPECT_TRUE(callback->WaitCompleted());
  // Exactly one: two would mean that racing callers each created a download thread, and 0 that it
  // runs under another name or has ended.
  EXPECT_EQ(ThreadsNamed("URL Download"), 1);
}
