// The HTTP transport against the stand-in collectors and the scripted
// server started as processes: what goes over the wire, proxies, time-outs,
// and the background sender.
#include "Analytics/Transport/AnalyticsEventProcessor.h"
#include "Analytics/Transport/AnalyticsRequest.h"
#include "Analytics/Transport/ProxyDetection.h"

#include "Analytics/AnalyticsTestSupport.h"
#include "CollectorProcess.h"
#include "Httpd.h"
#include "Support/UnusedPort.h"
#include "Support/Waiting.h"

#include "Tarnwick/Thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace {

using namespace vdk::analytics;
using Platform::Proxies::Entry;
using Platform::Proxies::ScriptOutcome;
using Platform::Proxies::Type;
using Standin::Collectors::CollectorProcess;
using Standin::Collectors::Record;
using Standin::Httpd::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Two seconds for each limit keep a failing test short. The last member is the address of a cancel
// flag; with null there is nothing that could abandon the transfer from outside.
constexpr http::TransferLimits kShort{2, 2, nullptr};

// The status a request's callback received; -1 when it was not called.
int64_t PerformNow(http::AnalyticsRequest& request) {
  // A status code is an unsigned 32-bit number, so in 64 signed bits -1 cannot be mistaken for
  // one. That keeps "never called" (-1) apart from "called without an answer" (0).
  int64_t status = -1;
  // The callback writes to a local by reference, so this relies on Perform calling it before it
  // returns. A request that answered later would give -1 here and write to a variable that no
  // longer exists.
  request.Perform([&](const std::shared_ptr<const http::Response>& response) { status = response->GetStatusCode(); });
  return status;
}

// googletest builds a new fixture for each test, so each one has a collector process of its own
// and counts its records from zero.
class TransportTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes googletest skip the test body, so no test runs against a
  // collector that did not start.
  void SetUp() override { ASSERT_TRUE(bi_.Start(CollectorProcess::BIProgram())); }
  // A test may have installed a ScriptedService that is a local of its body and is gone by now.
  // Without this reset the next lookup would go through a dangling pointer.
  void TearDown() override { Platform::Proxies::SetService(nullptr); }

  std::string Url() const { return bi_.Url("/submit/VANT_APP"); }

  CollectorProcess bi_;
};

TEST_F(TransportTest, ABodyGoesWithItsTypeAsTheLastOfTheRequestsHeaders) {
  http::AnalyticsRequest request(Url(), http::RequestType::POST, kShort);
  request.AddHeader("irrh-x-proto-message-type", "VANT.BI.BootstrapperError");
  request.AddHeader("ir-exchange", "BIAPI");
  request.AddHeader("x-twice", "one");
  request.AddHeader("x-twice", "two");
  // The length is given because the body holds a zero byte: built from the literal alone, the
  // string would end after "\x08\x01". The last byte, 0xff, shows that the body is not treated as
  // text either.
  const std::string body("\x08\x01\x00\xff", 4);
  request.SetPostData(body.data(), static_cast<uint32_t>(body.size()));
  EXPECT_EQ(PerformNow(request), 200);

  const std::vector<Record> records = bi_.WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  const Record& record = records[0];
  EXPECT_EQ(record.request.verb, "POST");
  EXPECT_EQ(record.request.body, body);
  // The request's own headers in name order, the content type after them.
  std::vector<std::pair<std::string, std::string>> ours;
  // Headers that the transfer adds by itself are left out, so the comparison below does not depend
  // on them. The prefix "ir" takes in both "ir-exchange" and "irrh-x-proto-message-type".
  for (const auto& header : record.request.headers) {
    if (header.first.rfind("ir", 0) == 0 || header.first.rfind("x-", 0) == 0 || header.first == "Content-Type") {
      ours.push_back(header);
    }
  }
  using Header = std::pair<std::string, std::string>;
  // "ir-exchange" was added second but comes first, as '-' sorts before 'r'. The two "x-twice"
  // headers keep the order in which they were added. Content-Type would sort before them all by
  // name, so its place at the end shows that it is appended after the sorting.
  EXPECT_THAT(ours, ElementsAre(Header("ir-exchange", "BIAPI"), Header("irrh-x-proto-message-type",
                                                                       "VANT.BI.BootstrapperError"),
                                Header("x-twice", "one"), Header("x-twice", "two"),
                                Header("Content-Type", "text/plain")));
  EXPECT_EQ(record.HeaderIndex("User-Agent"), -1);
}

TEST_F(TransportTest, AnEmptyBodyIsAPostWithoutBodyOrContentType) {
  http::AnalyticsRequest request(Url(), http::RequestType::POST, kShort);
  request.AddHeader("ir-exchange", "BIAPI");
  // The body is set explicitly with size 0, which must have the same effect on the wire as no body
  // at all: the verb still comes from the request type, and not even a "Content-Length: 0" is
  // sent.
  request.SetPostData("", 0);
  EXPECT_EQ(PerformNow(request), 200);
  const std::vector<Record> records = bi_.WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].request.verb, "POST");
  EXPECT_TRUE(records[0].request.body.empty());
  EXPECT_FALSE(records[0].request.HasHeader("Content-Type"));
  EXPECT_FALSE(records[0].request.HasHeader("Content-Length"));
  EXPECT_TRUE(records[0].request.HasHeader("ir-exchange"));
}

TEST_F(TransportTest, MethodsAndTheirTexts) {
  EXPECT_EQ(http::AnalyticsRequest(Url(), http::RequestType::GET, kShort).Method(), "GET");
  EXPECT_EQ(http::AnalyticsRequest(Url(), http::RequestType::POST, kShort).Method(), "POST");
  // The value 7 is neither GET nor POST and so reaches the fallback text. These three requests are
  // only asked for their method and never performed, which is why the collector has a single
  // record at the end of the test.
  EXPECT_EQ(http::AnalyticsRequest(Url(), static_cast<http::RequestType>(7), kShort).Method(), "Unknown HTTP Request");
  http::AnalyticsRequest get(bi_.Url("/submit/VANT_APP?x=1"), http::RequestType::GET, kShort);
  EXPECT_EQ(PerformNow(get), 200);
  const std::vector<Record> records = bi_.WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].request.verb, "GET");
  EXPECT_EQ(records[0].request.target, "/submit/VANT_APP?x=1");
}

TEST_F(TransportTest, AnErrorStatusIsHandedOnAndNoAnswerIsZero) {
  ASSERT_TRUE(bi_.Script("/submit/VANT_APP", {Reply{.status = 503}}));
  http::AnalyticsRequest failing(Url(), http::RequestType::POST, kShort);
  EXPECT_EQ(PerformNow(failing), 503);

  // Nothing listens on the unused port, so the connection is refused. PerformNow gives 0 and not
  // -1, which means the callback is called even when there was no answer; the unparsable URL below
  // ends the same way.
  http::AnalyticsRequest refused("http://127.0.0.1:" + std::to_string(TestSupport::UnusedPort()) + "/x",
                                 http::RequestType::POST, kShort);
  EXPECT_EQ(PerformNow(refused), 0);
  http::AnalyticsRequest unparsable("not a url at all", http::RequestType::GET, kShort);
  EXPECT_EQ(PerformNow(unparsable), 0);
  // Of the three requests only the first was addressed to the collector, so its record stays the
  // only one.
  EXPECT_EQ(bi_.WaitForRecords(1).size(), 1u);
}

TEST_F(TransportTest, ARedirectIsNotFollowed) {
  ASSERT_TRUE(bi_.Script("/submit/VANT_APP", {Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}}}));
  http::AnalyticsRequest request(Url(), http::RequestType::POST, kShort);
  request.DisableRedirects();
  EXPECT_EQ(PerformNow(request), 302);
  EXPECT_EQ(bi_.WaitForRecords(1).size(), 1u);
  // A follower would have asked for the other path by now.
  http::AnalyticsRequest probe(Url(), http::RequestType::GET, kShort);
  // The probe's own status does not matter. It serves as a marker in the journal: had the redirect
  // been followed, the request for "/elsewhere" would stand at index 1 in its place.
  PerformNow(probe);
  const std::vector<Record> records = bi_.WaitForRecords(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].request.Path(), "/submit/VANT_APP");
}

// The answer's body never reaches the program's standard output.
TEST_F(TransportTest, TheResponseBodyIsDiscarded) {
  ASSERT_TRUE(bi_.Script("/submit/VANT_APP", {Reply{.body = "SHOULD-NOT-APPEAR"}}));
  char path[] = "/tmp/analytics-stdout-XXXXXX";
  const int capture = mkstemp(path);
  ASSERT_GE(capture, 0);
  // Text the program has already buffered must go out before descriptor 1 is exchanged; otherwise
  // the later flush would write it into the capture file and the comparison with "" would fail.
  std::fflush(stdout);
  // The exchange is made on the descriptor and not on the stdout stream, so that it also catches
  // library code writing to descriptor 1 directly. The duplicate keeps the real output for putting
  // it back.
  const int saved = dup(1);
  dup2(capture, 1);
  http::AnalyticsRequest request(Url(), http::RequestType::GET, kShort);
  const int64_t status = PerformNow(request);
  // Anything printed through stdio during the transfer may still be in the buffer. It has to be
  // flushed while descriptor 1 is the capture file, or it would reach the real output and go
  // unnoticed.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(capture);
  std::ifstream file(path);
  std::stringstream written;
  written << file.rdbuf();
  unlink(path);
  // The expectations wait until the real output is back, so that a failure message is not written
  // into the capture file.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(written.str(), "");
}

TEST_F(TransportTest, AStalledCollectorCostsAtMostTheTotalTimeOut) {
  ASSERT_TRUE(bi_.Script("/submit/VANT_APP", {Reply{.stall = true}}));
  http::AnalyticsRequest request(Url(), http::RequestType::POST, http::TransferLimits{1, 1, nullptr});
  EXPECT_EQ(PerformNow(request), 0);
  // The record shows that the request did reach the collector, so the 0 above comes from waiting
  // for the answer and not from a failed connection.
  EXPECT_EQ(bi_.WaitForRecords(1).size(), 1u);
}

TEST_F(TransportTest, CancellingAbandonsATransferInProgress) {
  ASSERT_TRUE(bi_.Script("/submit/VANT_APP", {Reply{.stall = true}}));
  std::atomic<bool> cancel{false};
  // The sixty-second limits keep the time-outs out of the way, so that the flag is what ends the
  // transfer. The request gets the flag's address, and the flag must therefore outlive it.
  http::AnalyticsRequest request(Url(), http::RequestType::POST, http::TransferLimits{60, 60, &cancel});
  std::thread canceller([&] {
    // The flag is raised only once the collector has the request; raised earlier, it could stop
    // the transfer before it began, which is a different case.
    bi_.WaitForRecords(1);
    cancel.store(true);
  });
  EXPECT_EQ(PerformNow(request), 0);
  // The thread uses `cancel` and the collector by reference and has to end before they go.
  // Destroying a std::thread that is still joinable would also terminate the program.
  canceller.join();
}

// The process environment names a proxy; the system's settings do not, so
// the request goes straight to the collector.
TEST_F(TransportTest, TheEnvironmentsProxyIsNotConsulted) {
  Standin::Httpd::ServerProcess proxy;
  ASSERT_TRUE(proxy.Start());
  const std::string proxyUrl = proxy.Url("");
  struct Saved {
    const char* name;
    std::string value;
    // Keeps a variable that was not set apart from one set to the empty string, so that the first
    // is removed again and not left behind empty.
    bool had;
  };
  std::vector<Saved> saved;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    const char* value = std::getenv(name);
    saved.push_back({name, value ? value : "", value != nullptr});
    // Both spellings of each name are set, so that a lookup of either one would lead to the proxy
    // and show in its journal.
    setenv(name, proxyUrl.c_str(), 1);
  }
  // An exemption in no_proxy could cover the loopback address, and the request would then go
  // straight to the collector even if the environment were consulted.
  unsetenv("no_proxy");
  http::AnalyticsRequest request(Url(), http::RequestType::POST, kShort);
  const int64_t status = PerformNow(request);
  for (const Saved& s : saved) {
    if (s.had) {
      setenv(s.name, s.value.c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(bi_.WaitForRecords(1).size(), 1u);
  EXPECT_TRUE(proxy.Journal().empty());
}

// The system's settings name a proxy: the request goes to it, in the
// absolute form a proxy is asked with.
TEST_F(TransportTest, TheSystemsProxyIsUsed) {
  Standin::Httpd::ServerProcess proxy;
  ASSERT_TRUE(proxy.Start());
  Platform::Proxies::ScriptedService service;
  // The settings name only a script, and the script's answer names the proxy, so the request
  // depends on both lookups. The proxy listens on a port known only at run time, hence
  // proxy.Port().
  service.SetProxies({Entry{Type::AutoConfigurationURL, "", std::nullopt, "http://wpad/proxy.pac"}});
  service.SetScript("http://wpad/proxy.pac", {ScriptOutcome::Answered, {Entry{Type::HTTP, "127.0.0.1", proxy.Port(), std::nullopt}}, ""});
  Platform::Proxies::SetService(&service);

  http::AnalyticsRequest request(Url(), http::RequestType::GET, kShort);
  EXPECT_EQ(PerformNow(request), 404);  // the scripted server has nothing to say
  const auto journal = proxy.Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].target, Url());
  EXPECT_TRUE(bi_.Records().empty());
  const auto calls = service.Calls();
  // Two calls in this order: the settings are asked for the request's URL, then the script they
  // name is run, with a time limit of 120 seconds.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].url, Url());
  EXPECT_EQ(calls[1].scriptURL, "http://wpad/proxy.pac");
  EXPECT_EQ(calls[1].timeoutSeconds, 120u);
}

// How the entries of the system's settings decide.
TEST(ProxyDetectionTest, TheFirstEntryOfAKnownKindDecides) {
  const std::string url = "http://collector.example:3724/submit/VANT_APP";
  const Entry none{Type::None, "", std::nullopt, std::nullopt};
  const Entry http{Type::HTTP, "proxy.example", 3128, std::nullopt};
  const Entry httpsNoPort{Type::HTTPS, "secure.example", std::nullopt, std::nullopt};
  const Entry socks{Type::SOCKS, "socks.example", 1080, std::nullopt};
  const Entry ftp{Type::FTP, "ftp.example", 21, std::nullopt};
  const Entry other{Type::Other, "odd.example", 1, std::nullopt};
  const Entry script{Type::AutoConfigurationURL, "", std::nullopt, "http://wpad/answer.pac"};
  const Entry failing{Type::AutoConfigurationURL, "", std::nullopt, "http://wpad/broken.pac"};
  const Entry silent{Type::AutoConfigurationURL, "", std::nullopt, "http://wpad/silent.pac"};
  const Entry nameless{Type::AutoConfigurationURL, "", std::nullopt, std::nullopt};
  const Entry looping{Type::AutoConfigurationURL, "", std::nullopt, "http://wpad/loop.pac"};
  // An Other entry is passed over, so {other, http} gives "proxy.example:3128". None, SOCKS and
  // FTP end the search without a proxy even though a usable HTTP entry follows, and so does a
  // script that fails, times out or has no address. An entry without a port gets 8080, as with
  // "secure.example:8080".
  struct Case {
    std::vector<Entry> entries;
    const char* proxy;  // null: none
  } cases[] = {
      {{}, nullptr},
      {{http}, "proxy.example:3128"},
      {{httpsNoPort}, "secure.example:8080"},
      {{none, http}, nullptr},
      {{other, http}, "proxy.example:3128"},
      {{socks, http}, nullptr},
      {{ftp, http}, nullptr},
      {{script}, "proxy.example:3128"},
      {{failing, http}, nullptr},
      {{silent, http}, nullptr},
      {{nameless, http}, nullptr},
      {{looping}, nullptr},
  };
  Platform::Proxies::ScriptedService service;
  // The answer of a script is read by the same rule as the settings: its Other entry is passed
  // over and the HTTP entry behind it decides.
  service.SetScript("http://wpad/answer.pac", {ScriptOutcome::Answered, {other, http}, ""});
  service.SetScript("http://wpad/broken.pac", {ScriptOutcome::Failed, {}, "the script did not run"});
  service.SetScript("http://wpad/silent.pac", {ScriptOutcome::TimedOut, {}, ""});
  // This script answers with an entry that names the script again. The case expects no proxy, and
  // expects the lookup to come to an end at all.
  service.SetScript("http://wpad/loop.pac", {ScriptOutcome::Answered, {looping}, ""});
  Platform::Proxies::SetService(&service);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The old entry shows what happens to the output: on success it is replaced and not added to,
    // and without a proxy the list is left empty.
    std::vector<std::string> proxies{"stale"};
    service.SetProxies(cases[i].entries);
    const bool found = http::DetectProxyForURL(url, proxies);
    if (cases[i].proxy) {
      EXPECT_TRUE(found) << i;
      EXPECT_THAT(proxies, ElementsAre(cases[i].proxy)) << i;
    } else {
      EXPECT_FALSE(found) << i;
      EXPECT_TRUE(proxies.empty()) << i;
    }
  }
  // There is no fixture here to do the reset, and the service is a local; the pointer must be
  // withdrawn before the function returns.
  Platform::Proxies::SetService(nullptr);
}

TEST(ProxyDetectionTest, NoURLOrNoSettingsMeansNoProxy) {
  Platform::Proxies::ScriptedService service;
  // A usable proxy is configured from the start, so the refusals below are due to the URL and not
  // to a lack of entries.
  service.SetProxies({Entry{Type::HTTP, "proxy.example", 3128, std::nullopt}});
  Platform::Proxies::SetService(&service);
  std::vector<std::string> proxies{"stale"};
  EXPECT_FALSE(http::DetectProxyForURL("", proxies));
  EXPECT_TRUE(proxies.empty());
  EXPECT_FALSE(http::DetectProxyForURL("::not a url::", proxies));
  // Neither the empty nor the malformed URL got as far as the service: the URL is checked before
  // the settings are asked for.
  EXPECT_TRUE(service.Calls().empty());
  // The entry is the same as before; only the second argument, false, makes the service report no
  // settings.
  service.SetProxies({Entry{Type::HTTP, "proxy.example", 3128, std::nullopt}}, false);
  EXPECT_FALSE(http::DetectProxyForURL("http://collector.example/", proxies));
  Platform::Proxies::SetService(nullptr);
  // This host's own settings: no proxy for anything.
  EXPECT_FALSE(http::DetectProxyForURL("http://collector.example/", proxies));
}

TEST(ProxyDetectionTest, AScriptThatFailsIsLogged) {
  Platform::Proxies::ScriptedService service;
  service.SetProxies({Entry{Type::AutoConfigurationURL, "", std::nullopt, "http://wpad/broken.pac"}});
  service.SetScript("http://wpad/broken.pac", {ScriptOutcome::Failed, {}, "syntax error"});
  Platform::Proxies::SetService(&service);
  // Has to exist before the lookup, so that the line written during it is kept. The script's own
  // error text, "syntax error", becomes the end of that line.
  AnalyticsTest::RecordingLogSink log;
  std::vector<std::string> proxies;
  EXPECT_FALSE(http::DetectProxyForURL("http://collector.example/", proxies));
  EXPECT_THAT(log.Messages("Analytics"), ElementsAre("Error finding proxy: syntax error"));
  Platform::Proxies::SetService(nullptr);
}

// ---- The background sender ---------------------------------------------------

TEST(EventProcessorTest, JobsRunInPostingOrderOnTheNamedSender) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::string> threads;
  {
    // The last limit, 1000 pending jobs, lies well above the 200 posted here, so none is dropped
    // however slowly the sender starts.
    AnalyticsEventProcessor processor(AnalyticsEventProcessor::Limits{2, 2, 1000});
    for (int i = 0; i < 200; ++i) {
      // `i` is copied because the loop moves on before the job runs. The mutex and the vectors are
      // taken by reference, which holds because they are declared outside the block and outlive
      // the processor.
      processor.Post([&, i] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
        threads.push_back(Tarnwick::Thread::GetDebugName(nullptr));
      });
    }
  }  // the destructor lets the sender finish them
  // After the processor's end no job is running, so the vectors are read without the lock. The
  // size is asserted first because the loop below indexes up to 199.
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  for (const std::string& name : threads) ASSERT_EQ(name, "Analytics Sender Thread");
}

TEST(EventProcessorTest, PostReturnsBeforeTheJobRuns) {
  // The gate and the flag are declared before the processor, so they are destroyed after it and
  // the jobs never refer to something already gone.
  TestSupport::Gate gate;
  std::atomic<bool> ran{false};
  AnalyticsEventProcessor processor(AnalyticsEventProcessor::Limits{2, 2, 1000});
  // This job holds the sender at the gate, so the second cannot have run when the flag is read.
  // The check is therefore certain and not a matter of timing.
  processor.Post([&] { gate.Wait(); });
  processor.Post([&] { ran.store(true); });
  EXPECT_FALSE(ran.load());
  gate.Open();
  EXPECT_TRUE(TestSupport::Eventually([&] { return ran.load(); }));
}

TEST(EventProcessorTest, JobsBeyondThePendingLimitAreDroppedAndLogged) {
  AnalyticsTest::RecordingLogSink log;
  TestSupport::Gate gate;
  std::atomic<int> ran{0};
  {
    AnalyticsEventProcessor processor(AnalyticsEventProcessor::Limits{2, 2, 2});
    processor.Post([&] { gate.Wait(); });
    // The first job must have left the queue before more are posted. Were it still waiting, it
    // would take one of the two places and only one of the next three would fit.
    ASSERT_TRUE(gate.WaitForWaiters(1));
    // The first two fill the queue (pending 1, then 2). The third finds two waiting and is
    // dropped, which gives the logged "pending=2" and two jobs run.
    for (int i = 0; i < 3; ++i) processor.Post([&] { ++ran; });
    gate.Open();
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_THAT(log.Messages("Analytics"), ElementsAre("Analytics request dropped, too many waiting. pending=2"));
}

TEST(EventProcessorTest, RequestsOfTheProcessorCarryItsLimits) {
  CollectorProcess bi;
  ASSERT_TRUE(bi.Start(CollectorProcess::BIProgram()));
  // The first request is stalled and the second gets the default reply, so one run shows both the
  // time-out and that the sender carries on after it.
  ASSERT_TRUE(bi.Script("/submit/VANT_APP", {Reply{.stall = true}, Reply{}}));
  std::atomic<int64_t> first{-1}, second{-1};
  {
    AnalyticsEventProcessor processor(AnalyticsEventProcessor::Limits{1, 1, 1000});
    for (std::atomic<int64_t>* status : {&first, &second}) {
      auto request = processor.CreateRequest(bi.Url("/submit/VANT_APP"), http::RequestType::POST);
      // The job's copy of the shared pointer keeps the request alive until the sender runs it.
      // `status` is copied as a pointer, since the loop variable is gone by then.
      processor.Post([request, status] {
        request->Perform([status](const std::shared_ptr<const http::Response>& r) { *status = r->GetStatusCode(); });
      });
    }
    // The wait stands inside the block, so that the second answer does not depend on how long the
    // processor's destructor is willing to wait.
    EXPECT_TRUE(TestSupport::Eventually([&] { return second.load() != -1; }));
  }
  EXPECT_EQ(first.load(), 0);    // given up after one second, never retried
  EXPECT_EQ(second.load(), 200);
  const std::vector<Record> records = bi.Records();
  EXPECT_EQ(records.size(), 2u);
}

// At its end the processor waits for what was posted no longer than the
// total time-out: the transfer then in progress is abandoned and the rest
// is dropped.
TEST(EventProcessorTest, TheEndWaitsNoLongerThanTheTotalTimeOut) {
  CollectorProcess bi;
  ASSERT_TRUE(bi.Start(CollectorProcess::BIProgram()));
  ASSERT_TRUE(bi.Script("/submit/VANT_APP", {Reply{.stall = true}}));
  AnalyticsTest::RecordingLogSink log;
  std::atomic<int> answered{0};
  {
    // Two seconds is both the limit of each transfer and the time the destructor waits, while five
    // stalled transfers in a row could take ten.
    AnalyticsEventProcessor processor(AnalyticsEventProcessor::Limits{1, 2, 1000});
    for (int i = 0; i < 5; ++i) {
      auto request = processor.CreateRequest(bi.Url("/submit/VANT_APP"), http::RequestType::POST);
      processor.Post([request, &answered] { request->Perform([&](const auto&) { ++answered; }); });
    }
  }
  // Two seconds cover the first transfer and at most part of a second.
  EXPECT_LE(answered.load(), 2);
  // An upper bound and not an exact number: the first transfer and the destructor's wait run out
  // at nearly the same time, so a second request may or may not have gone out.
  EXPECT_LE(bi.Records().size(), 2u);
  const std::vector<std::string> lines = log.Messages("Analytics");
  // All the jobs dropped at the end share one line. Its count is left open in the check because it
  // depends on whether a second transfer was begun.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Analytics requests dropped at shutdown. count="));
}

}  // namespace
