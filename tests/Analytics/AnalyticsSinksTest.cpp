// The "BI" and "GA" sinks over a recording processor: the messages they
// post, the image-request URLs they build, and their log lines.
#include "Analytics/Analytics.h"
#include "Analytics/BI/SinkBI.h"
#include "Analytics/GA/SinkGA.h"
#include "Analytics/Logger.h"
#include "Analytics/Transport/AnalyticsRequest.h"
#include "BootstrapperAnalytics/MessageSinks.h"

#include "Analytics/AnalyticsTestSupport.h"

#include "bootstrappererror.pb.h"
#include "bootstrappersession.pb.h"
#include "installreport.pb.h"
#include "selfPatch.pb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <regex>

namespace {

using namespace vdk::analytics;
using AnalyticsTest::RecordedRequest;
using AnalyticsTest::RecordingLogSink;
using AnalyticsTest::RecordingProcessor;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kBIUrl = "http://bi.collector:3724/submit/VANT_APP";
constexpr const char* kGAHost = "ga.collector:8080";

// Both sink types over a recording processor, with the instance's
// configuration of the test's choice.
class SinksTest : public ::testing::Test {
 protected:
  // A test that wants another configuration must reset analytics_ before calling this again.
  // make_unique builds the new instance before the assignment drops the old one, and a second live
  // instance ends the process. Registering the same names again changes nothing, because the first
  // registration of a name is kept.
  void Start(const SinkConfiguration& configuration = SinkConfiguration()) {
    InitializeProtobufSinkRegistry(kBIUrl, *messages_);
    // The factory holds its own share of the message registry, in which a BI sink looks up the
    // name given by SerializationProtocol.
    registry_.RegisterType("BI", [messages = messages_] { return std::make_shared<SinkBI>(messages); });
    registry_.RegisterType("GA", [] {
      return std::make_shared<SinkGA>(kGAHost, "UA-123-4", "example.org", "/APP/bootstrapper");
    });
    analytics_ = std::make_unique<Analytics>(&processor_, &registry_, configuration);
  }
  void SetUp() override { Start(); }

  // A valid identity.
  static ApplicationInfo Identity(uint64_t session = 42, const std::string& region = "EU",
                                  const std::string& locale = "enGB") {
    // The screen size is left at its default, which is why the GA URLs below carry "utmsr=0x0".
    ApplicationInfo info;
    info.session_id = session;
    info.region = region;
    info.locale = locale;
    info.version = "1.2.3.4";
    return info;
  }

  static FieldTupleList Variables() { return {"custom_variables", {{3, "BootstrapperVersion", 2, "1.2.3.4"}}}; }

  // The one request made, or a failure.
  const RecordedRequest& Only() {
    // A function that returns a value cannot use ASSERT, so the count is checked with EXPECT. With
    // no request, the empty static record is returned, and the caller's own checks then fail
    // instead of reading from an empty list.
    EXPECT_EQ(processor_.requests.size(), 1u);
    static RecordedRequest none;
    return processor_.requests.empty() ? none : *processor_.requests.front();
  }

  // The URL with its two changing numbers (request count, random number)
  // replaced by N and R.
  static std::string Normalised(const std::string& url) {
    // Each pattern includes the "&" on both sides and puts it back, so the parameters around the
    // number stay intact for the exact comparison.
    return std::regex_replace(std::regex_replace(url, std::regex("&utms=[0-9]+&"), "&utms=N&"),
                              std::regex("&utmn=[0-9]+&"), "&utmn=R&");
  }

  // The names of the fields set in a decoded message, in field order.
  static std::vector<std::string> SetFields(const google::protobuf::Message& message) {
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    // ListFields reports just the fields that are present, sorted by field number. The expected
    // lists therefore follow the message definition and not the order in which a test writes its
    // fields.
    message.GetReflection()->ListFields(message, &fields);
    std::vector<std::string> names;
    for (const auto* field : fields) names.push_back(field->name());
    return names;
  }

  // The instance comes last so that it is destroyed before the processor and the registry it
  // points to.
  RecordingProcessor processor_;
  SinkRegistry registry_;
  std::shared_ptr<SinkRegistry> messages_ = std::make_shared<SinkRegistry>();
  std::unique_ptr<Analytics> analytics_;
};

// ---- BI ---------------------------------------------------------------------

TEST_F(SinksTest, BIPostsTheMessageWithItsFullTypeNameAndRedirectsOff) {
  // The short protocol name selects the message, while the type header checked below carries the
  // full name with its package. From the identity this message takes just the session id.
  Logger() << SinkType("BI") << SerializationProtocol("BootstrapperSession") << Field("step", "setup-start")
           << Field<int32_t>("bootstrapper_version", 1234) << Identity(99);
  const RecordedRequest& request = Only();
  EXPECT_EQ(request.url, kBIUrl);
  EXPECT_EQ(request.type, http::RequestType::POST);
  EXPECT_TRUE(request.redirectsDisabled);
  EXPECT_TRUE(request.loggingDisabled);
  EXPECT_EQ(request.performed, 1);
  EXPECT_THAT(request.headers, ElementsAre(std::pair<std::string, std::string>("ir-exchange", "BIAPI"),
                                           std::pair<std::string, std::string>("irrh-x-proto-message-type",
                                                                               "VANT.BI.BootstrapperSession")));
  VANT::BI::BootstrapperSession message;
  ASSERT_TRUE(message.ParseFromString(request.body));
  // session_id was written last but is listed first, since the order is that of the field numbers.
  EXPECT_THAT(SetFields(message), ElementsAre("session_id", "step", "bootstrapper_version"));
  EXPECT_EQ(message.session_id(), 99u);
  EXPECT_EQ(message.step(), "setup-start");
  EXPECT_EQ(message.bootstrapper_version(), 1234);
}

// Every name any message knows, written to each message: each keeps exactly
// the fields of its own map.
TEST_F(SinksTest, EachMessageMapsExactlyItsOwnFields) {
  struct Case {
    const char* protocol;
    std::unique_ptr<google::protobuf::Message> message;
    std::vector<std::string> fields;
  };
  Case cases[] = {
      {"BootstrapperSelfPatch", std::make_unique<VANT::BI::BootstrapperSelfPatch>(),
       {"session_id", "timestamp", "mfil_url", "old_version", "new_version"}},
      {"BootstrapperInstallReport", std::make_unique<VANT::BI::BootstrapperInstallReport>(),
       {"session_id", "timestamp", "step", "retail_agent_version", "beta_agent_version", "is_bootstapper_setup"}},
      {"BootstrapperSession", std::make_unique<VANT::BI::BootstrapperSession>(),
       {"session_id", "timestamp", "step", "uuid", "game_uid", "game_locale", "bootstrapper_version", "is_igr_mode"}},
      {"BootstrapperError", std::make_unique<VANT::BI::BootstrapperError>(),
       {"session_id", "timestamp", "step", "error_type", "error_message", "context", "bootstrapper_version"}},
  };
  for (Case& c : cases) {
    // Each case starts from an empty list, so the front request is the one its own Logger made.
    processor_.requests.clear();
    {
      Logger logger;
      logger << SinkType("BI") << SerializationProtocol(c.protocol);
      // "pageview" and "category" are GA names and appear in none of the expected lists, so a BI
      // message has to drop them without failing.
      for (const char* name : {"mfil_url", "step", "uuid", "game_uid", "game_locale", "error_type", "error_message",
                               "context", "pageview", "category"}) {
        logger << Field(name, "x");
      }
      for (const char* name : {"old_version", "new_version", "retail_agent_version", "beta_agent_version",
                               "bootstrapper_version", "value"}) {
        logger << Field<int32_t>(name, 5);
      }
      // "other", "step64" and "d" are in no message's list. "old_version" comes a second time with
      // an unsigned type, after it was written as int32 above. None of these may add a field or
      // keep the message from being posted.
      logger << Field<bool>("is_bootstapper_setup", true) << Field<bool>("is_igr_mode", true)
             << Field<uint64_t>("timestamp", 1'600'000'000'000'000ull) << Field<uint64_t>("other", 1)
             << Field<int64_t>("step64", 1) << Field<uint32_t>("old_version", 9) << Field<double>("d", 1)
             << Identity(7);
    }
    ASSERT_EQ(processor_.requests.size(), 1u) << c.protocol;
    ASSERT_TRUE(c.message->ParseFromString(processor_.requests.front()->body)) << c.protocol;
    // The lists are compared whole, so a field that is missing fails the case just as an extra one
    // does.
    EXPECT_EQ(SetFields(*c.message), c.fields) << c.protocol;
  }
}

TEST_F(SinksTest, AnAgentBuildOfMinusOneStaysAbsentAndAnEmptyStringIsPresent) {
  // -1 stands for a version that is not known and is left out of the message, while 7 is written
  // as usual. The empty step is a real value and must be written.
  Logger() << SinkType("BI") << SerializationProtocol("BootstrapperInstallReport") << Field("step", "")
           << Field<int32_t>("retail_agent_version", -1) << Field<int32_t>("beta_agent_version", 7) << Identity();
  VANT::BI::BootstrapperInstallReport report;
  ASSERT_TRUE(report.ParseFromString(Only().body));
  // Presence has to be asked for through has_: the getter of an absent field returns a default and
  // could not show the difference.
  EXPECT_FALSE(report.has_retail_agent_version());
  EXPECT_TRUE(report.has_beta_agent_version());
  EXPECT_EQ(report.beta_agent_version(), 7);
  EXPECT_TRUE(report.has_step());
  EXPECT_EQ(report.step(), "");
}

TEST_F(SinksTest, TheUnsetSessionIdIsSentAsItIs) {
  // A default ApplicationInfo fails IsValid, yet BI posts its id unchanged. The GA sink treats the
  // same identity as a reason to send nothing.
  Logger() << SinkType("BI") << SerializationProtocol("BootstrapperError") << ApplicationInfo();
  VANT::BI::BootstrapperError error;
  ASSERT_TRUE(error.ParseFromString(Only().body));
  EXPECT_EQ(error.session_id(), 0x00000000FFFFFFFFull);
}

TEST_F(SinksTest, ALaterProtocolReplacesTheMessageAndTakesOnlyLaterFields) {
  // "step" is a field of both messages and "uuid" of the first alone. If the values of the first
  // message were carried over, "step" would show up in the second; just "context" may.
  Logger() << SinkType("BI") << SerializationProtocol("BootstrapperSession") << Field("step", "first")
           << Field("uuid", "u") << SerializationProtocol("BootstrapperError") << Field("context", "second");
  const RecordedRequest& request = Only();
  // The last header names the message type, and it must follow the replacement as the body does.
  EXPECT_EQ(request.headers.back().second, "VANT.BI.BootstrapperError");
  VANT::BI::BootstrapperError error;
  ASSERT_TRUE(error.ParseFromString(request.body));
  EXPECT_THAT(SetFields(error), ElementsAre("context"));
}

TEST_F(SinksTest, AnEmptyMessageIsStillPostedWithAnEmptyBody) {
  // No field is written, so the message serialises to zero bytes. An empty body is no reason to
  // hold the request back, since the type header still says which message it is.
  Logger() << SinkType("BI") << SerializationProtocol("BootstrapperSelfPatch");
  const RecordedRequest& request = Only();
  EXPECT_TRUE(request.body.empty());
  EXPECT_EQ(request.performed, 1);
}

TEST_F(SinksTest, WithoutAKnownProtocolBISendsAndLogsNothing) {
  RecordingLogSink log;
  // Three ways to end up without a message: no protocol, an unknown one, and an unknown one after
  // a known one. In the last case the unknown name drops the BootstrapperError already chosen, so
  // nothing of it is posted.
  Logger() << SinkType("BI") << Field("step", "x");
  Logger() << SinkType("BI") << SerializationProtocol("BootstrapperNothing") << Field("step", "x");
  Logger() << SinkType("BI") << SerializationProtocol("BootstrapperError") << SerializationProtocol("Nothing")
           << Field("step", "x");
  EXPECT_THAT(processor_.requests, IsEmpty());
  // The whole log is checked, not one source, so an unknown protocol is ignored silently. An
  // unknown sink type, by contrast, writes a line.
  EXPECT_THAT(log.Entries(), IsEmpty());
}

TEST_F(SinksTest, BILogsTheResponseBeforeTheRequestLineAndTheWholeMessageWhenAsked) {
  // The instance from SetUp has to go first, because only one may exist at a time.
  analytics_.reset();
  Start(SinkConfiguration{1, 1, 1});
  RecordingLogSink log;
  Logger() << SinkType("BI") << SerializationProtocol("BootstrapperSession") << Field("step", "s");
  // Compared with the default configuration, this one adds the response line and the packet text.
  // That text is protobuf's readable form of the message, which ends each field with a line break,
  // hence the "\n" at the end.
  EXPECT_THAT(log.Messages("Main"),
              ElementsAre("Analytics response received. result_code=200, type=VANT.BI.BootstrapperSession, url=" +
                              std::string(kBIUrl),
                          "Analytics request sent. type=VANT.BI.BootstrapperSession, packet=step: \"s\"\n"));
}

TEST_F(SinksTest, BIWritesOnlyTheRequestLineByDefault) {
  RecordingLogSink log;
  Logger() << SinkType("BI") << SerializationProtocol("BootstrapperError");
  EXPECT_THAT(log.Messages("Main"), ElementsAre("Analytics request sent. type=VANT.BI.BootstrapperError"));
}

TEST_F(SinksTest, ADisabledConfigurationSendsNothing) {
  analytics_.reset();
  Start(SinkConfiguration{0, 0, 0});
  // Each sink gets all it would need to send: a known protocol for BI, a page and a valid identity
  // for GA. The configuration is then the one thing left that can stop them.
  Logger() << SinkType("BI") << SinkType("GA") << SerializationProtocol("BootstrapperError") << Field("pageview", "p")
           << Identity();
  EXPECT_THAT(processor_.requests, IsEmpty());
}

// ---- GA ---------------------------------------------------------------------

TEST_F(SinksTest, AnEventHitCarriesEveryParameterInOrder) {
  // An event names no page, so "utmp" is the bare prefix with a closing slash. The session id 42
  // appears twice, as "utmhid" and inside the "utmcc" text.
  Logger() << SinkType("GA") << Field("category", "Bootstrapper Error") << Field("action", "Open Archive")
           << Identity() << Variables();
  const RecordedRequest& request = Only();
  EXPECT_EQ(request.type, http::RequestType::GET);
  EXPECT_TRUE(request.loggingDisabled);
  EXPECT_FALSE(request.bodySet);
  // The exact comparison fixes the order of the parameters as well as their values. Within "utme"
  // the brackets, "*" and "!" that structure it stay as they are, while the texts between them are
  // encoded, as in "Bootstrapper%20Error".
  EXPECT_EQ(Normalised(request.url),
            "http://ga.collector:8080/__utm.gif?utmwv=5.3.9&utmac=UA-123-4&utmhn=eu.example.org&utmcs=UTF-8"
            "&utmp=%2FAPP%2Fbootstrapper%2F&utmul=enGB&utms=N&utmsr=0x0&utmhid=42&utmn=R"
            "&utmcc=__utma%3D169301091.42.1333590926.1333590926.1333649525.2%3B%2B&utmu=q~"
            "&utmt=event&utme=5(Bootstrapper%20Error*Open%20Archive)8(3!BootstrapperVersion)9(3!1.2.3.4)11(3!2)");
}

TEST_F(SinksTest, EventPartsFollowTheLabelAndTheValue) {
  // The label is joined to the action before encoding, so its star becomes %2A, while the star
  // between category and action stays plain: "a" and "the file" give a%2Athe%20file. The value
  // follows in brackets of its own, and 0 counts as a value.
  struct Case {
    const char* label;
    int32_t value;
    const char* part;
  } cases[] = {
      {"", -1, "5(c*a)"},
      {"the file", -1, "5(c*a%2Athe%20file)"},
      {"", 7, "5(c*a)(7)"},
      {"l", 0, "5(c*a%2Al)(0)"},
  };
  for (const Case& c : cases) {
    processor_.requests.clear();
    {
      Logger logger;
      logger << SinkType("GA") << Field("category", "c") << Field("action", "a") << Identity() << Variables();
      // An empty label or a value of -1 in the table means that the field is not written at all,
      // so those cases rest on the sink's own defaults.
      if (*c.label) logger << Field("label", c.label);
      if (c.value != -1) logger << Field<int32_t>("value", c.value);
    }
    ASSERT_EQ(processor_.requests.size(), 1u);
    const std::string& url = processor_.requests.front()->url;
    // The "8(" after the part makes sure that nothing comes between the event and the custom
    // variables.
    EXPECT_NE(url.find(std::string("&utmt=event&utme=") + c.part + "8("), std::string::npos) << url;
  }
}

TEST_F(SinksTest, APageViewsTrackingUrlJoinsThePrefixAndThePageWithOneSlash) {
  // Slashes at either end of the page are evened out: all four spellings must give
  // /APP/bootstrapper/selfupdate/ before encoding.
  for (const char* page : {"selfupdate", "/selfupdate", "selfupdate/", "/selfupdate/"}) {
    processor_.requests.clear();
    Logger() << SinkType("GA") << Field("pageview", page) << Identity() << Variables();
    ASSERT_EQ(processor_.requests.size(), 1u) << page;
    const std::string& url = processor_.requests.front()->url;
    EXPECT_NE(url.find("&utmp=%2FAPP%2Fbootstrapper%2Fselfupdate%2F&"), std::string::npos) << url;
    // A page view leaves "utmt" empty and has no "5(...)" part, so "utme" starts directly with the
    // custom variables.
    EXPECT_NE(url.find("&utmt=&utme=8(3!BootstrapperVersion)9(3!1.2.3.4)11(3!2)"), std::string::npos) << url;
  }
}

TEST_F(SinksTest, TheHostNameStartsWithTheLowerCaseRegionWhenThereIsOne) {
  struct Case {
    const char* region;
    const char* host;
  } cases[] = {{"EU", "&utmhn=eu.example.org&"}, {"", "&utmhn=example.org&"}, {"sg", "&utmhn=sg.example.org&"}};
  // With an empty region the dot must go too, or the host would read ".example.org".
  for (const Case& c : cases) {
    processor_.requests.clear();
    Logger() << SinkType("GA") << Field("pageview", "p") << Identity(42, c.region);
    ASSERT_EQ(processor_.requests.size(), 1u);
    EXPECT_NE(processor_.requests.front()->url.find(c.host), std::string::npos) << processor_.requests.front()->url;
  }
}

TEST_F(SinksTest, CustomVariablesGoInSlotOrderWithALaterTupleOfASlotWinning) {
  // Slot 3 is given twice and the later tuple wins, so "old" and "x" vanish. Slot 5 came first but
  // is written after slot 3. The second list has a different name, so its tuple for slot 1 must
  // not appear.
  Logger() << SinkType("GA") << Field("pageview", "p") << Identity()
           << FieldTupleList{"custom_variables", {{5, "E", 1, "e"}, {3, "old", 2, "x"}, {3, "C", 3, "c"}}}
           << FieldTupleList{"other_list", {{1, "ignored", 1, "i"}}};
  EXPECT_NE(Only().url.find("&utme=8(3!C*5!E)9(3!c*5!e)11(3!3*5!1)"), std::string::npos) << Only().url;
}

TEST_F(SinksTest, WithoutCustomVariablesAPageViewStillCarriesTheirEmptyText) {
  Logger() << SinkType("GA") << Field("pageview", "p") << Identity();
  const std::string& url = Only().url;
  // Comparing the tail of the URL also shows that "utme" is its last parameter.
  EXPECT_EQ(url.substr(url.size() - std::string("&utmt=&utme=8()9()11()").size()), "&utmt=&utme=8()9()11()");
}

TEST_F(SinksTest, TheAllOnesSessionIsValidAndSentAsTwentyDigits) {
  // As a signed number this id would be written as -1, so both places that carry it must print it
  // unsigned.
  Logger() << SinkType("GA") << Field("pageview", "p") << Identity(~uint64_t{0});
  const std::string& url = Only().url;
  EXPECT_NE(url.find("&utmhid=18446744073709551615&"), std::string::npos) << url;
  EXPECT_NE(url.find("169301091.18446744073709551615.1333590926"), std::string::npos) << url;
}

TEST_F(SinksTest, GASendsNothingWithoutAValidIdentityOrSomethingToReport) {
  // A hit needs a valid identity together with either a page or both a category and an action.
  // Each line leaves out one of these; in the last, a label does not make up for the missing
  // category.
  Logger() << SinkType("GA") << Field("pageview", "p");                                 // no identity
  Logger() << SinkType("GA") << Field("pageview", "p") << ApplicationInfo();            // unset session
  Logger() << SinkType("GA") << Identity();                                             // nothing to report
  Logger() << SinkType("GA") << Field("category", "c") << Identity();                   // half an event
  Logger() << SinkType("GA") << Field("action", "a") << Field("label", "l") << Identity();
  EXPECT_THAT(processor_.requests, IsEmpty());
}

TEST_F(SinksTest, HalfAnEventWithAPageIsAPageView) {
  // The category has no action, so there is no complete event, and the page is reported instead.
  // Had the event been taken, "utmt" would read "event".
  Logger() << SinkType("GA") << Field("category", "c") << Field("pageview", "p") << Identity();
  EXPECT_NE(Only().url.find("&utmt=&utme="), std::string::npos);
}

TEST_F(SinksTest, TheRequestCountGrowsByOneAndTheRandomNumberFitsThirtyTwoBits) {
  // Each Logger gets a new GA sink, so the count has to live outside the sink to grow from one hit
  // to the next. Just the steps between hits are checked, because earlier tests in the same
  // process may already have raised it.
  for (int i = 0; i < 3; ++i) Logger() << SinkType("GA") << Field("pageview", "p") << Identity();
  ASSERT_EQ(processor_.requests.size(), 3u);
  std::vector<uint64_t> counts, randoms;
  for (const auto& request : processor_.requests) {
    std::smatch match;
    // The two groups capture the request count and the random number; the pattern also requires
    // the count to come first in the URL.
    ASSERT_TRUE(std::regex_search(request->url, match, std::regex("&utms=([0-9]+)&.*&utmn=([0-9]+)&")));
    counts.push_back(std::stoull(match[1]));
    randoms.push_back(std::stoull(match[2]));
  }
  EXPECT_EQ(counts[1], counts[0] + 1);
  EXPECT_EQ(counts[2], counts[1] + 1);
  for (uint64_t random : randoms) EXPECT_LE(random, 0xFFFFFFFFull);
}

// The language is not the program's to trust (it may come from a file of any
// length): it is sent encoded, so it can add no parameter of its own.
TEST_F(SinksTest, TheLanguageIsEncodedAndCannotAddParameters) {
  Logger() << SinkType("GA") << Field("pageview", "p") << Identity(42, "EU", "en&utmac=x y");
  const std::string& url = Only().url;
  // "&" becomes %26, "=" becomes %3D and the space %20, so the whole text stays inside "utmul".
  EXPECT_NE(url.find("&utmul=en%26utmac%3Dx%20y&"), std::string::npos) << url;
  // The URL does have a "utmac" of its own, which begins with "UA". Searching for "&utmac=x"
  // therefore finds just one that came from the language text.
  EXPECT_EQ(url.find("&utmac=x"), std::string::npos) << url;
}

TEST_F(SinksTest, GALogsEachHitAfterItsResponse) {
  analytics_.reset();
  // The middle setting is 0 here and GA still sends, as the four lines below show. With the last
  // one at 1, the response lines are written too.
  Start(SinkConfiguration{1, 0, 1});
  RecordingLogSink log;
  Logger() << SinkType("GA") << Field("category", "c") << Field("action", "a") << Identity();
  Logger() << SinkType("GA") << Field("pageview", "exit") << Identity();
  const std::vector<std::string> lines = log.Messages("Main");
  // Two lines per hit; the count is asserted first because the lines are then read by index.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Analytics response received. result_code=200, url=" + processor_.requests[0]->url);
  // Nothing set a label or a value, so the line shows the sink's defaults: an empty label and -1.
  EXPECT_EQ(lines[1], "Analytics request sent. type=Event(category=c,action=a,label=,value=-1)");
  EXPECT_EQ(lines[2], "Analytics response received. result_code=200, url=" + processor_.requests[1]->url);
  // The log shows the tracking URL unencoded and without the closing slash that the request's
  // "utmp" parameter has.
  EXPECT_EQ(lines[3], "Analytics request sent. type=PageView(trackingUrl=/APP/bootstrapper/exit)");
}

TEST(EscapeURLTest, OnlyLettersDigitsAndFourMarksStayAsTheyAre) {
  std::string all;
  // Byte values from 128 up turn negative where char is signed, so this range also checks that
  // they are escaped as unsigned bytes, 255 giving %FF. Zero is left to its own check below.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  const std::string escaped = http::EscapeURL(all);
  std::string expected;
  for (int c = 1; c < 256; ++c) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      expected += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating null. The format pads to two
      // digits, so 10 becomes %0A.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      expected += hex;
    }
  }
  EXPECT_EQ(escaped, expected);
  // The length is passed because a string built from the literal alone would end at the zero byte
  // and hold just "a".
  EXPECT_EQ(http::EscapeURL(std::string("a\0b", 3)), "a%00b");
  EXPECT_EQ(http::EscapeURL(""), "");
}

}  // namespace
