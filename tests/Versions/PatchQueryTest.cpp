// The patch-service query against the stand-in service, a real process on
// 127.0.0.1: answers, failures and retries, the log it leaves, and the
// traffic the service received.
#include "Version/Versioner.h"

#include "PatchService.h"

#include "Support/Files.h"
#include "Support/UnusedPort.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Standin::Httpd::Reply;
using Standin::PatchService::Record;
using Version::Component;
using Version::FourCC;
using Version::Versioner;
using Status = Tarnwick::URL::DownloadCallback::Status;

// Runs the real query object against a service process that is started for each test and told
// beforehand what to reply. The fixture gives the retry policy a clock that moves only during
// pauses, so long retry schedules are checked exactly and take no real time. The Query helper
// empties the log before it asks, so the log speaks of the last query alone, while the service's
// journal shows what arrived over the wire. Tests that need other limits fetch the policy from the
// versioner, change a field and set it again before they query.
std::string S(const Tarnwick::string& text) { return std::string(text.data(), text.size()); }

// The three components the installer asks about.
std::vector<Component> InstallerComponents() {
  // The code for cdn is spelled out with its closing NUL and still shows as three letters in the
  // request, like Mac from the text form. The empty third argument never reaches the request; the
  // fourth becomes the version attribute.
  return {Component(FourCC("Agnt"), FourCC('c', 'd', 'n', '\0'), "", "1"),
          Component(FourCC("VKSB"), FourCC("Mac"), "", "1"), Component(FourCC("VCLT"), FourCC("blob"), "", "1")};
}

// The exact document for InstallerComponents(), in the order of that vector. The log shows it as
// it stands here, while the body on the wire has a line break added, so the two are compared
// differently.
constexpr const char* kRequest =
    "<version program=\"RoI\"><record program=\"Agnt\" component=\"cdn\" version=\"1\" />"
    "<record program=\"VKSB\" component=\"Mac\" version=\"1\" />"
    "<record program=\"VCLT\" component=\"blob\" version=\"1\" /></version>";

// One answer for each component asked about. The semicolons are plain text to the query, which
// must hand the answers on whole.
const std::vector<Record> kRecords = {
    {"Agnt", "cdn", "http://127.0.0.1/agent;5"},
    {"VKSB", "Mac", "http://127.0.0.1/setup/manifest;a;b;1234"},
    {"VCLT", "blob", "Vantor;Client;x;Instructions"},
};

// Time that passes only when the query pauses; the pauses are kept.
class PausingClock : public Version::RetryClock {
 public:
  uint64_t NowMs() override { return now_; }
  void Sleep(uint32_t milliseconds) override {
    pauses.push_back(milliseconds);
    // Moving the time on by the pause is what lets a budget run out: after pauses of 500, 1000 and
    // 2000 the clock reads 4500, though nobody waited.
    now_ += milliseconds;
  }
  // Query() does not clear this, so it gathers the pauses of all the queries in a test.
  std::vector<uint32_t> pauses;

 private:
  uint64_t now_ = 1000;
};

class PatchQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running against a service that never started.
    ASSERT_TRUE(service_.Start(Standin::PatchService::DefaultProgram()));
    url_ = service_.Url(Standin::PatchService::kPath);
    Version::RetryPolicy policy;
    policy.clock = &clock_;
    // Unlike the pauses, this limit runs in real time: the fixture's clock stands still during an
    // attempt and could not end one.
    policy.attemptTimeoutMs = 10'000;
    versioner_.SetRetryPolicy(policy);
  }

  bool Query(const std::string& url, Version::Reply& reply) {
    // Emptying the log first lets a test with several queries count log lines from 0 each time.
    // The hook copies every text into a string, so nothing rests on how long the pointer stays
    // good.
    log_.clear();
    return versioner_.Report(url.c_str(), InstallerComponents(), reply,
                             [this](const char* text) { log_.emplace_back(text); });
  }
  bool Query(Version::Reply& reply) { return Query(url_, reply); }

  // The texts of the reply, "product/name=text" each, in key order.
  static std::vector<std::string> Answers(const Version::Reply& reply) {
    std::vector<std::string> answers;
    // The order comes from the map itself: VCLT is expected before VKSB although the request asks
    // for them the other way round.
    for (const auto& [component, text] : reply) {
      answers.push_back(S(component.product.AsString()) + "/" + S(component.name.AsString()) + "=" + S(text));
    }
    return answers;
  }

  Standin::Httpd::ServerProcess service_;
  std::string url_;
  // The policy holds the address of this clock, so it is declared before the versioner and
  // therefore destroyed after it.
  PausingClock clock_;
  Versioner versioner_{Versioner::kProductRoI};
  std::vector<std::string> log_;
};

TEST_F(PatchQuery, AnAnswerAtTheFirstAttempt) {
  ASSERT_TRUE(service_.Script(Standin::PatchService::kPath, Standin::PatchService::RecordsReply(kRecords)));
  Version::Reply reply;
  ASSERT_TRUE(Query(reply));
  EXPECT_EQ(Answers(reply), (std::vector<std::string>{"Agnt/cdn=http://127.0.0.1/agent;5",
                                                      "VCLT/blob=Vantor;Client;x;Instructions",
                                                      "VKSB/Mac=http://127.0.0.1/setup/manifest;a;b;1234"}));
  EXPECT_EQ(versioner_.GetLastDownloadError(), Status::Success);
  EXPECT_TRUE(clock_.pauses.empty());
  const std::string answer = Standin::PatchService::FormatReply("RoI", kRecords);
  // A success at the first attempt leaves exactly four lines. Status 0 is the Success checked
  // above, and the last line must hold the reply's body character for character.
  EXPECT_EQ(log_, (std::vector<std::string>{"Post to Patch Service succeeded (1 attempts).",
                                            "URL: " + url_ + " -- Status: 0", std::string("Post Data: ") + kRequest,
                                            "Response: " + answer}));

  // What the service received: one POST of the document and a line break.
  const auto journal = service_.JournalOf(Standin::PatchService::kPath);
  // Fatal, because the lines below index the first entry of the journal.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].verb, "POST");
  EXPECT_EQ(journal[0].body, std::string(kRequest) + "\r\n");
  EXPECT_EQ(journal[0].Header("Content-type"), "text/html");
  EXPECT_EQ(journal[0].Header("User-Agent"), "Tarnwick Web Client");
}

TEST_F(PatchQuery, FailuresThenAnAnswer) {
  Reply dropped;
  dropped.drop = true;
  // The scripted replies are used up in order: a 503, a connection dropped without an answer, then
  // the records. Both kinds of failure must lead to another attempt.
  ASSERT_TRUE(service_.Script(Standin::PatchService::kPath,
                              {Reply{.status = 503}, dropped, Standin::PatchService::RecordsReply(kRecords)}));
  Version::Reply reply;
  ASSERT_TRUE(Query(reply));
  EXPECT_EQ(reply.size(), 3u);
  // Pauses grow between the attempts.
  EXPECT_EQ(clock_.pauses, (std::vector<uint32_t>{500, 1000}));
  ASSERT_EQ(log_.size(), 5u);
  // A success that needed retries puts one more line in front of the usual four: a tag ending in
  // the final HTTP code, the address and the number of attempts, each on a line of its own.
  EXPECT_EQ(log_[0], "--http_patch_success_after_failure_200\n" + url_ + "\n3");
  EXPECT_EQ(log_[1], "Post to Patch Service succeeded (3 attempts).");
  EXPECT_EQ(log_[2], "URL: " + url_ + " -- Status: 0");
  // The dropped attempt counts here too: its request arrived even though no answer went back.
  EXPECT_EQ(service_.JournalOf(Standin::PatchService::kPath).size(), 3u);
}

TEST_F(PatchQuery, NoServiceMeansTenAttemptsAndAFailure) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(TestSupport::UnusedPort()) + "/patch";
  Version::Reply reply;
  EXPECT_FALSE(Query(closed, reply));
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(versioner_.GetLastDownloadError(), Status::NoConnection);
  // Ten attempts have nine pauses between them. The pause doubles from 500 up to 16000; the next
  // would be 32000 and is held at 30000 from then on. Together that is 121.5 seconds, which pass
  // on the test's clock only.
  EXPECT_EQ(clock_.pauses, (std::vector<uint32_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  // Without a connection there is no HTTP code, so the tag ends in 0. Status 8 is the number of
  // NoConnection.
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "--http_patch_error_0\n" + closed + "\n10", "Post to Patch Service failed (10 attempts).",
                      "URL: " + closed + " -- Status: 8", std::string("Post Data: ") + kRequest}));
}

TEST_F(PatchQuery, TheBudgetEndsTheRetries) {
  Version::RetryPolicy policy = versioner_.GetRetryPolicy();
  policy.budgetMs = 5000;
  versioner_.SetRetryPolicy(policy);
  // A single scripted reply serves all the attempts: after four of them the last code in the log
  // is still 500.
  ASSERT_TRUE(service_.Script(Standin::PatchService::kPath, Reply{.status = 500}));
  Version::Reply reply;
  EXPECT_FALSE(Query(reply));
  // 500 + 1000 + 2000 ms paused; one more pause of 4000 would pass the budget.
  EXPECT_EQ(clock_.pauses, (std::vector<uint32_t>{500, 1000, 2000}));
  ASSERT_FALSE(log_.empty());
  // Three pauses make four attempts, fewer than the ten the default limits gave above, so it is
  // the budget that ended the query.
  EXPECT_EQ(log_[0], "--http_patch_error_500\n" + url_ + "\n4");
  EXPECT_EQ(versioner_.GetLastDownloadError(), Status::Failed);
  EXPECT_EQ(service_.JournalOf(Standin::PatchService::kPath).size(), 4u);
}

TEST_F(PatchQuery, StatusCodesOfTheService) {
  Version::RetryPolicy policy = versioner_.GetRetryPolicy();
  policy.maxAttempts = 2;
  versioner_.SetRetryPolicy(policy);
  // The first three codes have a status of their own. 500 and 302 share the general Failed, so a
  // redirect is a failure like any other.
  struct Case {
    int http;
    int32_t status;
  } cases[] = {{404, Status::NotFound}, {403, Status::Forbidden}, {400, Status::BadRequest}, {500, Status::Failed},
               {302, Status::Failed}};
  for (const Case& c : cases) {
    // Scripting the path again replaces the reply of the round before.
    ASSERT_TRUE(service_.Script(Standin::PatchService::kPath, Reply{.status = c.http}));
    Version::Reply reply;
    EXPECT_FALSE(Query(reply)) << c.http;
    EXPECT_EQ(versioner_.GetLastDownloadError(), c.status) << c.http;
    // The 2 at the end shows that refusals such as 404 and 403 are tried again like other
    // failures, until the attempts are used up.
    EXPECT_EQ(log_[0], "--http_patch_error_" + std::to_string(c.http) + "\n" + url_ + "\n2");
  }
}

// A reply that gives no answer is a failed attempt, of the server's kind,
// and never a success with nothing in it.
TEST_F(PatchQuery, RepliesWithoutAnswersAreFailures) {
  Version::RetryPolicy policy = versioner_.GetRetryPolicy();
  policy.maxAttempts = 3;
  versioner_.SetRetryPolicy(policy);
  // All the rows arrive with HTTP code 200. Some are not XML, while others are well formed and
  // answer nothing that was asked. The last row names a component that was asked for, so only the
  // NUL in its text can be the ground for refusing it; the text is joined from strings because a
  // plain literal would end at the NUL.
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"empty", Reply{}},
      {"not XML", Reply{.body = "<html><body>Service Unavailable"}},
      {"plain text", Reply{.body = "OK"}},
      {"no records", Reply{.body = "<version program=\"RoI\"></version>"}},
      {"records of nothing asked for", Standin::PatchService::RecordsReply({})},
      {"a NUL inside", Reply{.body = std::string("<version><record program=\"VKSB\" component=\"Mac\">a") + '\0' +
                                     "b</record></version>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_.Script(Standin::PatchService::kPath, c.reply));
    // The entry put in beforehand makes a change visible: a failed query must neither empty the
    // caller's map nor add to it.
    Version::Reply reply{{Component(FourCC("Keep"), FourCC("Me"), "", ""), "as it was"}};
    EXPECT_FALSE(Query(reply));
    EXPECT_EQ(Answers(reply), std::vector<std::string>{"Keep/Me=as it was"});
    EXPECT_EQ(versioner_.GetLastDownloadError(), Versioner::k_statusBadReply);
    ASSERT_EQ(log_.size(), 4u);  // no "Response:" line after a failure
    // The code stays 200 because the HTTP exchange itself went well. Only the status, 11 for a bad
    // reply, tells that the body was of no use.
    EXPECT_EQ(log_[0], "--http_patch_error_200\n" + url_ + "\n3");
    EXPECT_EQ(log_[2], "URL: " + url_ + " -- Status: 11");
  }
  // After the failures an answer still comes through.
  ASSERT_TRUE(service_.Script(Standin::PatchService::kPath,
                              {Reply{.body = "not xml"}, Standin::PatchService::RecordsReply(kRecords)}));
  Version::Reply reply;
  // The unreadable first body costs one attempt and the second body answers, so a bad reply is
  // retried just as a bad HTTP code is.
  EXPECT_TRUE(Query(reply));
  EXPECT_EQ(reply.size(), 3u);
}

TEST_F(PatchQuery, DuplicateMisorderedAndMissingRecords) {
  ASSERT_TRUE(service_.Script(Standin::PatchService::kPath,
                              Standin::PatchService::RecordsReply({{"VCLT", "blob", "first"},
                                                                   {"Agnt", "cdn", "agent"},
                                                                   {"VCLT", "blob", "second"},
                                                                   {"Agnt", "zzz", "never asked"}})));
  Version::Reply reply;
  // Two answers out of three are enough for success, so a caller has to look up each component and
  // cannot take its answer for granted.
  ASSERT_TRUE(Query(reply));
  // The first record of a component answers it; the third has no answer.
  EXPECT_EQ(Answers(reply), (std::vector<std::string>{"Agnt/cdn=agent", "VCLT/blob=first"}));
  EXPECT_EQ(reply.count(Component(FourCC("VKSB"), FourCC("Mac"), "", "")), 0u);
}

TEST_F(PatchQuery, RecordsAsTheServiceMayWriteThem) {
  // The blob record stays without effect because its component comes before its program. The Mac
  // record tests blanks, a line break and a reference inside the text, and the last one a program
  // name longer than a code can be.
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<version program=\"RoI\">\n"
      "  <record component=\"blob\" program=\"VCLT\">component before program</record>\n"
      "  <record program=\"VKSB\" component=\"Mac\">\n"
      "    http://host/manifest?a=1&amp;b=2;x;\n    y;1234\n"
      "  </record>\n"
      "  <record program=\"AgntExtra\" component=\"cdn\">program cut to four</record>\n"
      "</version>\n";
  ASSERT_TRUE(service_.Script(Standin::PatchService::kPath, Reply{.body = body}));
  Version::Reply reply;
  ASSERT_TRUE(Query(reply));
  // Blanks and line breaks around the text are gone, those inside it stay, and the reference has
  // become a plain ampersand.
  EXPECT_EQ(Answers(reply), (std::vector<std::string>{"Agnt/cdn=program cut to four",
                                                      "VKSB/Mac=http://host/manifest?a=1&b=2;x;\n    y;1234"}));
}

TEST_F(PatchQuery, SlowAnswersAndAttemptsThatTimeOut) {
  Version::RetryPolicy policy = versioner_.GetRetryPolicy();
  policy.attemptTimeoutMs = 1000;
  versioner_.SetRetryPolicy(policy);
  Reply slow = Standin::PatchService::RecordsReply(kRecords);
  slow.delayMs = 200;
  Reply stalled = Standin::PatchService::RecordsReply(kRecords);
  stalled.stall = true;
  // One script serves both queries below: the first takes one slow reply, the second takes the
  // stalled one and then the other slow one.
  ASSERT_TRUE(service_.Script(Standin::PatchService::kPath, {slow, stalled, slow}));
  Version::Reply reply;
  ASSERT_TRUE(Query(reply));
  EXPECT_EQ(reply.size(), 3u);
  // A delay of 200 ms lies within the 1000 ms an attempt may take, so it costs no retry.
  EXPECT_EQ(log_[0], "Post to Patch Service succeeded (1 attempts).");
  // The stalled attempt is given up after its time-out; the next answers.
  ASSERT_TRUE(Query(reply));
  EXPECT_EQ(log_[0], "--http_patch_success_after_failure_200\n" + url_ + "\n2");
  EXPECT_EQ(log_[1], "Post to Patch Service succeeded (2 attempts).");
}

TEST_F(PatchQuery, EachAttemptStartsFromAFailedStatus) {
  ASSERT_TRUE(service_.Script(Standin::PatchService::kPath, Standin::PatchService::RecordsReply(kRecords)));
  Version::Reply reply;
  ASSERT_TRUE(Query(reply));
  EXPECT_EQ(versioner_.GetLastDownloadError(), Status::Success);
  // No request can be made of this text: no completion is ever reported,
  // and the success before is not what gets recorded. There is nothing to
  // retry either.
  EXPECT_FALSE(Query("no url at all", reply));
  EXPECT_EQ(versioner_.GetLastDownloadError(), Status::Failed);
  // An attempt that never became a request leaves no tag line in front, unlike the failures above.
  // Status 1 is Failed.
  EXPECT_EQ(log_, (std::vector<std::string>{"Post to Patch Service failed (1 attempts).",
                                            "URL: no url at all -- Status: 1",
                                            std::string("Post Data: ") + kRequest}));
}

TEST_F(PatchQuery, WithoutALogHookNothingIsLogged) {
  ASSERT_TRUE(service_.Script(Standin::PatchService::kPath, Standin::PatchService::RecordsReply(kRecords)));
  Version::Reply reply;
  // Report is called directly because the Query helper always passes a hook.
  EXPECT_TRUE(versioner_.Report(url_.c_str(), InstallerComponents(), reply, nullptr));
  EXPECT_EQ(reply.size(), 3u);
}

TEST_F(PatchQuery, TheServiceAnswersItsOwnTableWhenNothingIsScripted) {
  Version::RetryPolicy policy = versioner_.GetRetryPolicy();
  policy.maxAttempts = 1;
  versioner_.SetRetryPolicy(policy);
  Version::Reply reply;
  // Started without a table, it knows nothing.
  EXPECT_FALSE(Query(reply));
  // A service without a table still answers with a well-formed document; having no records in it
  // is what makes it a bad reply.
  EXPECT_EQ(versioner_.GetLastDownloadError(), Versioner::k_statusBadReply);

  TestSupport::TempDir folder;
  TestSupport::WriteFile(folder / "records.txt", Standin::PatchService::FormatRecordTable(kRecords));
  // A second process beside the fixture's own. The versioner is the same, and only the address
  // passed to Query decides which one is asked.
  Standin::Httpd::ServerProcess demo;
  ASSERT_TRUE(demo.Start(Standin::PatchService::DefaultProgram(), {"--records", folder / "records.txt"}));
  EXPECT_TRUE(Query(demo.Url(Standin::PatchService::kPath), reply));
  EXPECT_EQ(reply.size(), 3u);
  // A script takes over; a reset gives the table back.
  ASSERT_TRUE(demo.Script(Standin::PatchService::kPath, Standin::PatchService::RecordsReply({{"VKSB", "Mac", "x"}})));
  EXPECT_TRUE(Query(demo.Url(Standin::PatchService::kPath), reply));
  // The map held three answers from the query before, so a single one here shows that a success
  // replaces the caller's map and does not add to it.
  EXPECT_EQ(Answers(reply), std::vector<std::string>{"VKSB/Mac=x"});
  ASSERT_TRUE(demo.Reset());
  EXPECT_TRUE(Query(demo.Url(Standin::PatchService::kPath), reply));
  EXPECT_EQ(reply.size(), 3u);
}

TEST_F(PatchQuery, TheServiceRefusesWhatIsNoQuery) {
  httplib::Client client("127.0.0.1", service_.Port());
  // In turn: no body, no program on the root, a wrong root, a record without attributes, and a
  // document that is never closed.
  for (const char* body : {"", "<version/>", "<other program=\"RoI\"/>", "<version program=\"RoI\"><record/></version>",
                           "<version program=\"RoI\"><record program=\"A\" component=\"B\">"}) {
    const auto result = client.Post(Standin::PatchService::kPath, body, "text/html");
    // This is false when no response came at all, which keeps a lost connection apart from a
    // refusal with code 400.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400) << body;
  }
  const auto result = client.Post(Standin::PatchService::kPath, std::string(kRequest) + "\r\n", "text/html");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // The same document with its line break is accepted. With neither table nor script the service
  // answers 200 and an empty list of records.
  EXPECT_EQ(result->body, Standin::PatchService::FormatReply("RoI", {}));
}

}  // namespace
