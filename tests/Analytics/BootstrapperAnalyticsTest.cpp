// The setup program's events, end to end: the installer's own code (the
// launch manager, the utility manager) emits them into the library outlet,
// whose analytics manager sends them through its background sender to both
// stand-in collectors started as processes, which journal the image
// requests and the decoded messages.
#include "Analytics/Logger.h"
#include "BootstrapperAnalytics/AnalyticsManager.h"
#include "BootstrapperAnalytics/Identity.h"
#include "BootstrapperAnalytics/LibraryOutlet.h"
#include "BootstrapperLib/Diary/UtilManager.h"
#include "Version/FileVersion.h"

#include "CollectorProcess.h"
#include "Installer/InstallerFixture.h"
#include "Support/UnusedPort.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>

namespace {

namespace Events = Bootstrapper::Analytics;
using Bootstrapper::AnalyticsEvent;
using Bootstrapper::LibraryOutlet;
using Bootstrapper::UtilManager;
using InstallerFixture::LaunchManagerPtr;
using Standin::Collectors::CollectorProcess;
using Standin::Collectors::Record;
using Standin::Httpd::Reply;
using vdk::analytics::AnalyticsManager;
using vdk::analytics::AnalyticsSettings;
using ::testing::ElementsAre;
using Pair = std::pair<std::string, std::string>;

// Twenty digits, chosen within the unsigned 64-bit range (up to 18446744073709551615) but above
// the signed maximum of 9223372036854775807: a step that read the hash as a signed number would
// not give it back.
constexpr const char* kSession = "12345678901234567890";

// Same clock and unit as the events' "timestamp" field, so two calls around an action give the
// window in which its stamp must lie.
uint64_t MicrosecondsNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The running program's version as the version library reads it (a test
// program has no bundle: all parts -1) and the custom variables it gives.
std::string AppVersion() { return Version::GetAppVersion().String().c_str(); }
// The fourth part of the version, at index 3, is the build number that the BI messages carry as
// bootstrapper_version; here it is "-1".
std::string AppBuild() { return std::to_string(Version::GetAppVersion()[3]); }
// Each group names slot 3 before the '!': group 8 holds the variable's name, 9 its value and 11
// its scope, 2. They are the fields of the one tuple that GetGACustomVariables gives.
std::string Variables() { return "8(3!BootstrapperVersion)9(3!" + AppVersion() + ")11(3!2)"; }

// The identity the session-hash stage gives.
Events::Identity StageIdentity() { return {"1.2.3.4567", "deDE", "EU", kSession, false}; }

// An installer in its world ("Emberfall Setup.app", locale deDE), whose
// launch manager sends through a library outlet to both collectors.
class BootstrapperAnalyticsTest : public InstallerFixture::World {
 protected:
  void SetUp() override {
    World::SetUp();
    ASSERT_TRUE(bi_.Start(CollectorProcess::BIProgram()));
    ASSERT_TRUE(ga_.Start(CollectorProcess::GAProgram()));
  }

  AnalyticsSettings Settings(uint32_t totalTimeout = 5) const {
    // The inner braces are the sender's limits: one second to connect, `totalTimeout` for a whole
    // transfer and 1000 pending events. The host is given as "example.org"; the hits carry
    // "eu.example.org", with the identity's region in front.
    return {"UA-1111-2", "example.org", ga_.HostAndPort(), bi_.Url("/submit/VANT_APP"), {1, totalTimeout, 1000}};
  }

  // The launch manager of the installer, its session hash set.
  LaunchManagerPtr Installer(const std::shared_ptr<LibraryOutlet>& outlet) {
    const std::string app = MakeApp("Emberfall Setup.app");
    // The unnamed stream is closed at the end of this statement, so the locale is on disk before
    // the launch manager is created and initialised.
    std::ofstream(root / "apps/Launcher.db") << "deDE";
    Bootstrapper::LaunchManager::Environment environment;
    environment.arguments.push_back(app + "/Contents/MacOS/Setup");
    environment.processPath = app;
    LaunchManagerPtr manager(new Bootstrapper::LaunchManager(environment, outlet));
    manager->Initialize();
    // Stands in for the session-hash stage. A caller has to do this before it passes the locator
    // to InitializeApplicationInfo, which takes the session from here.
    manager->locator().m_sessionHash = kSession;
    return manager;
  }

  // The image-request URL as the collector got it, its request count and
  // random number replaced by N and R.
  static std::string Normalised(const Record& record) {
    // Each pattern includes the '&' on both sides, so "&utms=" does not touch its neighbour:
    // "&utms=3&utmsr=0x0" becomes "&utms=N&utmsr=0x0".
    return std::regex_replace(std::regex_replace(record.request.target, std::regex("&utms=[0-9]+&"), "&utms=N&"),
                              std::regex("&utmn=[0-9]+&"), "&utmn=R&");
  }

  // `page` must come already percent-encoded, and `tail` begins with "&utmt=". The session hash
  // appears twice, as utmhid and inside the cookie value; the rest is the same for every hit.
  static std::string ExpectedHit(const std::string& page, const std::string& tail) {
    return std::string("/__utm.gif?utmwv=5.3.9&utmac=UA-1111-2&utmhn=eu.example.org&utmcs=UTF-8&utmp=") + page +
           "&utmul=deDE&utms=N&utmsr=0x0&utmhid=" + kSession + "&utmn=R&utmcc=__utma%3D169301091." + kSession +
           ".1333590926.1333590926.1333649525.2%3B%2B&utmu=q~" + tail;
  }

  // The message's fields but its time stamp, which must lie in the window.
  static std::vector<Pair> FieldsBut(const Record& record, uint64_t from, uint64_t to) {
    std::vector<Pair> fields;
    for (const Pair& field : record.fields) {
      // The other fields keep their order, so a comparison with ElementsAre also checks the order
      // in the message. A message without a stamp passes through here unnoticed; whether there is
      // one has to be asked with HasField.
      if (field.first == "timestamp") {
        const uint64_t stamp = std::stoull(field.second);
        EXPECT_GE(stamp, from);
        EXPECT_LE(stamp, to);
      } else {
        fields.push_back(field);
      }
    }
    return fields;
  }

  CollectorProcess bi_;
  CollectorProcess ga_;
};

TEST_F(BootstrapperAnalyticsTest, TheSixEventsReachBothCollectors) {
  // The agent builds on disk that the landing report reads.
  for (const char* folder : {"Agent.app", "Agent.1234/Agent.app", "Agent.beta.1240/Agent.app"}) {
    // The numbers in the folder names come back in the landing report: 1234 as the retail build
    // and 1240 as the beta one. The plain Agent.app has no number to give.
    std::filesystem::create_directories(ServiceFolder() + "/Agent/" + folder);
  }
  // Taken before the first event, as `after` is taken once the outlet has ended, so that the
  // window encloses the stamps of all the messages.
  const uint64_t before = MicrosecondsNow();
  std::string uuid;
  {
    auto outlet = std::make_shared<LibraryOutlet>(Settings());
    LaunchManagerPtr installer = Installer(outlet);
    UtilManager& util = installer->utilManager();
    // Comes after Installer, which sets the session hash, and before the first event: with no
    // valid identity an event would not reach the web-analytics collector.
    outlet->InitializeApplicationInfo(&installer->locator());

    // The step given here stays in force: the error event further down names none, yet its BI
    // message carries "setup-start".
    installer->SendSessionAnalytics("setup-start");
    // The self-update stage's event.
    outlet->Send(AnalyticsEvent{{"GA", "BI"},
                                "BootstrapperSelfPatch",
                                {{"pageview", std::string("/selfupdate/")},
                                 {"mfil_url", std::string("http://patch.example/mfil")},
                                 {"new_version", int32_t{4600}},
                                 {"old_version", int32_t{4567}}}});
    // The two collectors get the label differently: the page hit joins it to the action with an
    // encoded asterisk ("%2A"), the BI message has it in a field of its own, `context`.
    util.logEvent(UtilManager::kErrorInvisible, "Open Archive Failure", "Setup.kvl");
    // Goes to web analytics alone, which is why six events give six hits but only five BI
    // messages.
    util.logAnalytics("/exit/landing/EFB_deDE_setup/");
    util.logInstallReport("install-landing", "/landing/", true);
    // The agent extraction's report.
    outlet->Send(AnalyticsEvent{{"GA", "BI"},
                                "BootstrapperInstallReport",
                                {{"pageview", std::string("/install/agent/")},
                                 {"step", std::string("install-agent")},
                                 {"retail_agent_version", int32_t{1234}},
                                 {"beta_agent_version", int32_t{-1}},
                                 {"is_bootstapper_setup", true}}});
  }  // the outlet's end lets the sender finish
  const uint64_t after = MicrosecondsNow();

  const std::vector<Record> hits = ga_.WaitForRecords(6);
  // The hits are indexed below, so a missing one must stop the test here. One sender works through
  // the events in posting order, so the index of a hit is that of its event.
  ASSERT_EQ(hits.size(), 6u);
  // A page view leaves utmt empty and has only the custom variables in utme; the error event has
  // "event" and puts its category, action and label before them.
  const std::string pageView = std::string("&utmt=&utme=") + Variables();
  EXPECT_EQ(Normalised(hits[0]), ExpectedHit("%2FAPP%2Fbootstrapper%2Fsetup-start%2F", pageView));
  EXPECT_EQ(Normalised(hits[1]), ExpectedHit("%2FAPP%2Fbootstrapper%2Fselfupdate%2F", pageView));
  EXPECT_EQ(Normalised(hits[2]),
            ExpectedHit("%2FAPP%2Fbootstrapper%2F",
                        std::string("&utmt=event&utme=5(bootstrapper%20error-invisible*Open%20Archive%20Failure"
                                    "%2ASetup.kvl)") +
                            Variables()));
  EXPECT_EQ(Normalised(hits[3]), ExpectedHit("%2FAPP%2Fbootstrapper%2Fexit%2Flanding%2FEFB_deDE_setup%2F", pageView));
  EXPECT_EQ(Normalised(hits[4]), ExpectedHit("%2FAPP%2Fbootstrapper%2Flanding%2F", pageView));
  EXPECT_EQ(Normalised(hits[5]), ExpectedHit("%2FAPP%2Fbootstrapper%2Finstall%2Fagent%2F", pageView));
  for (const Record& hit : hits) {
    EXPECT_EQ(hit.request.verb, "GET");
    // The hash has twenty digits, so this shows that it arrived whole and was not cut or turned
    // into a smaller number.
    EXPECT_EQ(hit.Param("utmhid").size(), 20u);
  }

  const std::vector<Record> messages = bi_.WaitForRecords(5);
  ASSERT_EQ(messages.size(), 5u);
  for (const Record& message : messages) {
    EXPECT_EQ(message.messageStatus, "decoded");
    EXPECT_EQ(message.request.verb, "POST");
    EXPECT_EQ(message.request.Header("ir-exchange"), "BIAPI");
    EXPECT_EQ(message.request.Header("Content-Type"), "text/plain");
    // The collector's idea of the message type has to agree with the header, which names the type
    // in full, for example "VANT.BI.BootstrapperError".
    EXPECT_EQ(message.request.Header("irrh-x-proto-message-type"), message.messageType);
    // The two headers in name order, the content type after them.
    EXPECT_LT(message.HeaderIndex("ir-exchange"), message.HeaderIndex("irrh-x-proto-message-type"));
    EXPECT_LT(message.HeaderIndex("irrh-x-proto-message-type"), message.HeaderIndex("Content-Type"));
  }
  EXPECT_EQ(messages[0].messageType, "VANT.BI.BootstrapperSession");
  // The uuid cannot be known beforehand, so only its form is checked: 36 upper-case hexadecimal
  // digits and hyphens. The quotation marks belong to the field's text, as they do for the other
  // strings. The list below then compares the uuid with itself, to fix its place.
  EXPECT_TRUE(std::regex_match(messages[0].Field("uuid"), std::regex("\"[0-9A-F-]{36}\"")))
      << messages[0].Field("uuid");
  EXPECT_THAT(FieldsBut(messages[0], before, after),
              ElementsAre(Pair("session_id", kSession), Pair("step", "\"setup-start\""),
                          Pair("uuid", messages[0].Field("uuid")), Pair("game_uid", "\"EFB\""),
                          Pair("game_locale", "\"deDE\""), Pair("bootstrapper_version", AppBuild()),
                          Pair("is_igr_mode", "false")));
  EXPECT_EQ(messages[1].messageType, "VANT.BI.BootstrapperSelfPatch");
  // old_version comes before new_version although the event named them the other way round: the
  // order is the message's and not the event's. The "pageview" value was for the other collector
  // and is absent.
  EXPECT_THAT(FieldsBut(messages[1], before, after),
              ElementsAre(Pair("session_id", kSession), Pair("mfil_url", "\"http://patch.example/mfil\""),
                          Pair("old_version", "4567"), Pair("new_version", "4600")));
  EXPECT_EQ(messages[2].messageType, "VANT.BI.BootstrapperError");
  EXPECT_THAT(FieldsBut(messages[2], before, after),
              ElementsAre(Pair("session_id", kSession), Pair("step", "\"setup-start\""),
                          Pair("error_type", "\"bootstrapper error-invisible\""),
                          Pair("error_message", "\"Open Archive Failure\""), Pair("context", "\"Setup.kvl\""),
                          Pair("bootstrapper_version", AppBuild())));
  // FieldsBut takes the stamp out without asking whether there was one, so its presence is checked
  // here.
  EXPECT_TRUE(messages[2].HasField("timestamp"));
  EXPECT_EQ(messages[3].messageType, "VANT.BI.BootstrapperInstallReport");
  EXPECT_THAT(FieldsBut(messages[3], before, after),
              ElementsAre(Pair("session_id", kSession), Pair("step", "\"install-landing\""),
                          Pair("retail_agent_version", "1234"), Pair("beta_agent_version", "1240"),
                          Pair("is_bootstapper_setup", "true")));
  // The event gave -1 for the beta agent, and the message has no beta_agent_version at all: an
  // unknown build is left out and not sent as a number.
  EXPECT_THAT(FieldsBut(messages[4], before, after),
              ElementsAre(Pair("session_id", kSession), Pair("step", "\"install-agent\""),
                          Pair("retail_agent_version", "1234"), Pair("is_bootstapper_setup", "true")));
}

TEST_F(BootstrapperAnalyticsTest, AnErrorWithoutLabelHasAnEmptyContextAndNoLabelPart) {
  {
    auto outlet = std::make_shared<LibraryOutlet>(Settings());
    LaunchManagerPtr installer = Installer(outlet);
    outlet->InitializeApplicationInfo(&installer->locator());
    // The action is a number here and the label is null. The hit must then end its event part
    // right after the action, "5(Bootstrapper%20Error*7)", with no second asterisk.
    installer->utilManager().logEvent(UtilManager::kBootstrapperError, 7, nullptr);
  }
  const std::vector<Record> hits = ga_.WaitForRecords(1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NE(hits[0].request.target.find(std::string("&utme=5(Bootstrapper%20Error*7)") + Variables()),
            std::string::npos);
  const std::vector<Record> messages = bi_.WaitForRecords(1);
  ASSERT_EQ(messages.size(), 1u);
  // The presence is checked apart from the value: the field has to be sent although it is empty,
  // where an unknown agent build is left out.
  EXPECT_TRUE(messages[0].HasField("context"));
  EXPECT_EQ(messages[0].Field("context"), "\"\"");
  // No session event came before this error, so no step has been set and the message carries the
  // default name.
  EXPECT_EQ(messages[0].Field("step"), "\"Undefined\"");
}

TEST_F(BootstrapperAnalyticsTest, AnInstallReportWithoutAgentVersionsHasNeitherBuild) {
  {
    auto outlet = std::make_shared<LibraryOutlet>(Settings());
    LaunchManagerPtr installer = Installer(outlet);
    outlet->InitializeApplicationInfo(&installer->locator());
    installer->utilManager().logInstallReport("install-vant", "/install/vant/", false);
  }
  const std::vector<Record> messages = bi_.WaitForRecords(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_FALSE(messages[0].HasField("retail_agent_version"));
  EXPECT_FALSE(messages[0].HasField("beta_agent_version"));
  // True although logInstallReport was called with false: its last argument is not the source of
  // this field.
  EXPECT_EQ(messages[0].Field("is_bootstapper_setup"), "true");
}

TEST_F(BootstrapperAnalyticsTest, AnEmptyMessageArrivesAsAPostWithoutABody) {
  {
    // The manager is used directly, without an outlet or an identity. The Logger below is given no
    // manager, so this one has to exist while the event is emitted; its end lets the sender
    // finish.
    AnalyticsManager manager(Settings());
    vdk::analytics::Logger() << vdk::analytics::SinkType("BI")
                             << vdk::analytics::SerializationProtocol("BootstrapperSelfPatch");
  }
  const std::vector<Record> messages = bi_.WaitForRecords(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].request.verb, "POST");
  EXPECT_TRUE(messages[0].request.body.empty());
  EXPECT_FALSE(messages[0].request.HasHeader("Content-Type"));
  EXPECT_FALSE(messages[0].request.HasHeader("Content-Length"));
  EXPECT_EQ(messages[0].messageType, "VANT.BI.BootstrapperSelfPatch");
  // Zero bytes are a valid protobuf message in which no field is set, so the collector can decode
  // it. The type is known from the header alone.
  EXPECT_EQ(messages[0].messageStatus, "decoded");
  EXPECT_TRUE(messages[0].fields.empty());
}

// Before the session-hash stage the identity is not valid: the event reaches
// the BI collector alone, with the unset session id; the next event, once
// the stage has run, is the web-analytics collector's first.
TEST_F(BootstrapperAnalyticsTest, AnEventBeforeTheSessionHashGoesToBIOnly) {
  {
    auto outlet = std::make_shared<LibraryOutlet>(Settings());
    LaunchManagerPtr installer = Installer(outlet);
    // Null stands for the state before the stage has run: the session is unset and the identity
    // not valid, whatever an earlier test left behind.
    outlet->InitializeApplicationInfo(nullptr);
    installer->SendSessionAnalytics("setup-start");
    outlet->InitializeApplicationInfo(&installer->locator());
    installer->utilManager().logAnalytics("/later/");
  }
  const std::vector<Record> messages = bi_.WaitForRecords(1);
  ASSERT_EQ(messages.size(), 1u);
  // The unset id is 2^32 - 1. It differs from the value for an unreadable hash, which has all 64
  // bits set.
  EXPECT_EQ(messages[0].Field("session_id"), "4294967295");
  const std::vector<Record> hits = ga_.WaitForRecords(1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NE(hits[0].request.target.find("%2Flater%2F"), std::string::npos);
}

// With the BI collector stalling and nothing listening for web analytics,
// three events leave the emitting thread at once: while the first waits on
// the sender for its time-out, the others wait behind it, in order. The
// first is then dropped, never sent again.
TEST_F(BootstrapperAnalyticsTest, ADeadCollectorCostsTheEmittingThreadNothing) {
  ASSERT_TRUE(bi_.Script("/submit/VANT_APP", {Reply{.stall = true}, Reply{}}));
  // Three seconds give the test time to look at the journal while the first transfer is still
  // stalled, and yet end it soon enough for the other two to follow.
  AnalyticsSettings settings = Settings(3);
  settings.gaCollectorHost = "127.0.0.1:" + std::to_string(TestSupport::UnusedPort());
  {
    auto outlet = std::make_shared<LibraryOutlet>(settings);
    LaunchManagerPtr installer = Installer(outlet);
    outlet->InitializeApplicationInfo(&installer->locator());
    for (const char* step : {"one", "two", "three"}) installer->utilManager().logInstallReport(step, "/p/", false);

    // This record arrives while its request is still unanswered, since the collector journals it
    // and then stalls.
    const std::vector<Record> first = bi_.WaitForRecords(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].Field("step"), "\"one\"");
    // Everything else is still behind the stalled transfer.
    EXPECT_EQ(bi_.Records().size(), 1u);

    // Waiting inside the block gives the sender its time; the outlet's end might cut off what is
    // still waiting after the total time-out.
    const std::vector<Record> all = bi_.WaitForRecords(3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].Field("step"), "\"two\"");
    EXPECT_EQ(all[2].Field("step"), "\"three\"");
  }
  // Looked at again once the outlet has ended, so that a late second attempt at "one" would show
  // as a fourth record.
  EXPECT_EQ(bi_.Records().size(), 3u);
}

TEST_F(BootstrapperAnalyticsTest, TheIdentityComesFromTheLocatorAndTheIgrSwitchUpdatesIt) {
  auto outlet = std::make_shared<LibraryOutlet>(Settings());
  LaunchManagerPtr installer = Installer(outlet);
  // Read straight from the locator, before the library has been told anything, so a failure here
  // lies in the reading and not in what the library keeps.
  const Events::Identity identity = Bootstrapper::IdentityOf(installer->locator());
  EXPECT_EQ(identity.version, AppVersion());
  EXPECT_EQ(identity.locale, "deDE");
  EXPECT_EQ(identity.region, "EU");
  EXPECT_EQ(identity.sessionHash, kSession);
  EXPECT_FALSE(identity.igr);

  outlet->InitializeApplicationInfo(&installer->locator());
  EXPECT_EQ(Events::GetApplicationInfo().session_id, 12345678901234567890ull);
  installer->locator().m_igr = true;
  // The locator is changed after the library took its identity. The new session and flag must not
  // count until UpdateApplicationInfo passes them on.
  installer->locator().m_sessionHash = "77";
  outlet->UpdateApplicationInfo(&installer->locator());
  const vdk::analytics::ApplicationInfo info = Events::GetApplicationInfo();
  EXPECT_EQ(info.session_id, 77u);
  EXPECT_TRUE(info.igr_mode);
  EXPECT_EQ(info.locale, "deDE");
}

TEST(IdentityTest, TheSessionHashIsReadAsAnUnsignedDecimalNumber) {
  // The whole text must be decimal digits. Signs and leading blanks, which strtoull would accept,
  // are refused, and so is a number followed by letters. All refusals give the value with every
  // bit set, as does 18446744073709551616, one beyond the range; the largest valid number cannot
  // be told from them.
  struct Case {
    const char* text;
    uint64_t id;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", ~uint64_t{0}},
      {"18446744073709551616", ~uint64_t{0}},  // too large
      {"", ~uint64_t{0}},
      {"abc", ~uint64_t{0}},
      {"12abc", ~uint64_t{0}},
      {"-1", ~uint64_t{0}},
      {" 7", ~uint64_t{0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Events::SessionIdFromHash(c.text), c.id) << c.text;
}

TEST(IdentityTest, TheStageFillsTheIdentityAndTheIgrPathsUpdateItsSession) {
  Events::Identity identity = StageIdentity();
  Events::InitializeApplicationInfo(&identity);
  // GetApplicationInfo's result is kept as a copy, which does not follow later changes; that is
  // why it is fetched again after each step below.
  vdk::analytics::ApplicationInfo info = Events::GetApplicationInfo();
  EXPECT_EQ(info.version, "1.2.3.4567");
  EXPECT_EQ(info.locale, "deDE");
  EXPECT_EQ(info.region, "EU");
  EXPECT_EQ(info.session_id, 12345678901234567890ull);
  EXPECT_FALSE(info.igr_mode);
  EXPECT_EQ(info.screen_width, 0);
  EXPECT_EQ(info.rngseed, Events::GetRandomNumberSeed());
  EXPECT_TRUE(info.IsValid());

  Events::Identity igr{"9.9.9.9", "frFR", "EU", "77", true};
  Events::UpdateApplicationInfo(&igr);
  info = Events::GetApplicationInfo();
  EXPECT_EQ(info.session_id, 77u);
  EXPECT_TRUE(info.igr_mode);
  EXPECT_EQ(info.version, "1.2.3.4567");  // only the session and the flag change
  EXPECT_EQ(info.locale, "deDE");

  // Without an identity the stage resets the session and keeps the rest.
  Events::InitializeApplicationInfo(nullptr);
  info = Events::GetApplicationInfo();
  EXPECT_FALSE(info.IsValid());
  EXPECT_EQ(info.locale, "deDE");
  // An update without an identity must not make the information valid again after the reset above.
  Events::UpdateApplicationInfo(nullptr);
  EXPECT_FALSE(Events::GetApplicationInfo().IsValid());
}

TEST(IdentityTest, TheSeedIsTheHashOfSeedBase) {
  uint64_t hash = 14695981039346656037ull;
  // The 64-bit FNV-1a hash: exclusive-or with the byte first, then the multiplication, which wraps
  // modulo 2^64 as unsigned arithmetic does. The cast keeps a character above 127 from being
  // sign-extended.
  for (char c : std::string("seedBase")) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  EXPECT_EQ(Events::GetRandomNumberSeed(), hash);
}

TEST(IdentityTest, TheTimestampIsWallClockMicrosecondsSince1970) {
  const uint64_t before = MicrosecondsNow();
  const vdk::analytics::Field<uint64_t> stamp = Events::GetMicrosecondsSinceEpoch();
  const uint64_t after = MicrosecondsNow();
  EXPECT_EQ(stamp.name, "timestamp");
  // The library's clock is the wall clock read once and carried on by the
  // monotonic one: allow a second of drift.
  EXPECT_GE(stamp.value + 1'000'000, before);
  // The second is added to the stamp in one check and to `after` in the other; nothing is
  // subtracted, so the unsigned values cannot wrap below zero.
  EXPECT_LE(stamp.value, after + 1'000'000);
}

TEST(IdentityTest, EveryEventCarriesOneCustomVariableWithTheVersion) {
  Events::Identity identity = StageIdentity();
  Events::InitializeApplicationInfo(&identity);
  const vdk::analytics::FieldTupleList list = Events::GetGACustomVariables();
  EXPECT_EQ(list.name, "custom_variables");
  ASSERT_EQ(list.tuples.size(), 1u);
  EXPECT_EQ(list.tuples[0].slot, 3);
  EXPECT_EQ(list.tuples[0].name, "BootstrapperVersion");
  EXPECT_EQ(list.tuples[0].scope, 2);
  // The value is the version of the identity set above and not the running program's, so the
  // variable follows the application information.
  EXPECT_EQ(list.tuples[0].value, "1.2.3.4567");
}

TEST(AnalyticsSettingsTest, TheBuildsSettingsHaveTheirForms) {
  const AnalyticsSettings settings = AnalyticsSettings::Build();
  // The pattern leaves the host open, as builds may name different ones, but fixes the port and
  // the path. The whole URL must match, so nothing may follow "VANT_APP".
  EXPECT_TRUE(std::regex_match(settings.biCollectorUrl, std::regex("http://[^/:]+:3724/submit/VANT_APP")))
      << settings.biCollectorUrl;
  EXPECT_FALSE(settings.gaCollectorHost.empty());
  EXPECT_TRUE(std::regex_match(settings.gaPropertyId, std::regex("UA-[0-9]+-[0-9]+")));
  EXPECT_GT(settings.limits.connectTimeoutSeconds, 0u);
  // The total limit includes the time to connect; a smaller one would end a transfer before the
  // connect limit could ever apply.
  EXPECT_GE(settings.limits.totalTimeoutSeconds, settings.limits.connectTimeoutSeconds);
}

}  // namespace
