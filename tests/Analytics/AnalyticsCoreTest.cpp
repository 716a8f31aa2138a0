// The scoped logger, the registry and the process-wide instance, with
// recording sinks: which sinks an event reaches, with which fields, and when
// they are dispatched.
#include "Analytics/Analytics.h"
#include "Analytics/Logger.h"

#include "Analytics/AnalyticsTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace vdk::analytics;
using AnalyticsTest::RecordingLogSink;
using AnalyticsTest::RecordingProcessor;
using AnalyticsTest::RecordingSink;
using ::testing::ElementsAre;

// An instance with the types "A" and "B", each sink made kept for the test.
class AnalyticsCoreTest : public ::testing::Test {
 protected:
  // The types are registered before the instance is built. Each factory notes the sink it makes in
  // made_ under its type name, so a test can tell which sinks a Logger asked for and read their
  // calls after the Logger is gone.
  void SetUp() override {
    for (const char* type : {"A", "B"}) {
      registry_.RegisterType(type, [this, type] {
        auto sink = std::make_shared<RecordingSink>();
        made_.emplace_back(type, sink);
        return sink;
      });
    }
    // This configuration shows up in the recorded calls as "SetConfiguration 110", which marks a
    // sink that was named through SinkType rather than used as a default.
    analytics_ = std::make_unique<Analytics>(&processor_, &registry_, SinkConfiguration{1, 1, 0});
  }

  // The sinks made of a type, in order.
  std::vector<std::shared_ptr<RecordingSink>> Made(const std::string& type) const {
    // The sinks come back in the order they were made. When a test names a type once, index 0 is
    // the default sink and index 1 the named one.
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    for (const auto& [name, sink] : made_) {
      if (name == type) sinks.push_back(sink);
    }
    return sinks;
  }

  // The instance is given the addresses of the processor and the registry, so it is declared after
  // both and destroyed before them.
  RecordingProcessor processor_;
  SinkRegistry registry_;
  std::unique_ptr<Analytics> analytics_;
  std::vector<std::pair<std::string, std::shared_ptr<RecordingSink>>> made_;
};

TEST_F(AnalyticsCoreTest, NamedSinksGetTheInstanceConfigurationEveryFieldAndOneDispatch) {
  // The Logger is a temporary, so it ends with this statement and the sinks are dispatched before
  // the checks below run. The "t" value is 2^64-1, which would come out as -1 if it passed through
  // a signed type.
  Logger() << SinkType("A") << SinkType("B") << Field<int32_t>("n", 3) << Field("s", "text")
           << Field<uint64_t>("t", 18446744073709551615ull) << Field<bool>("b", true);

  for (const char* type : {"A", "B"}) {
    // A default sink of each type, then the named one.
    ASSERT_EQ(Made(type).size(), 2u) << type;
    EXPECT_THAT(Made(type)[1]->calls, ElementsAre("SetConfiguration 110", "Int32 n=3", "String s=text",
                                                  "UInt64 t=18446744073709551615", "Bool b=1", "Dispatch"))
        << type;
  }
}

TEST_F(AnalyticsCoreTest, FieldsBeforeTheFirstSinkTypeGoToTheDefaultSinksDispatchedThen) {
  {
    // The Logger is named here, and the block ends its life, so the test can look at the sinks
    // between two fields.
    Logger logger;
    logger << Field<int32_t>("early", 1);
    // The first field alone has brought one default sink of each type into being.
    ASSERT_EQ(made_.size(), 2u);
    logger << SinkType("B");
    // The defaults went out when the first type arrived, not at the end.
    for (const char* type : {"A", "B"}) {
      EXPECT_THAT(Made(type)[0]->calls, ElementsAre("Int32 early=1", "Dispatch")) << type;
    }
    logger << Field<int32_t>("late", 2);
  }
  // Naming B made one more B sink and no further A sink, so "late" had a single place to go.
  ASSERT_EQ(Made("A").size(), 1u);
  ASSERT_EQ(Made("B").size(), 2u);
  EXPECT_THAT(Made("B")[1]->calls, ElementsAre("SetConfiguration 110", "Int32 late=2", "Dispatch"));
}

TEST_F(AnalyticsCoreTest, WithoutASinkTypeTheDefaultSinksKeepTheirOwnConfigurationAndSendAtTheEnd) {
  // The missing "SetConfiguration" entry is the point here: the instance's configuration is handed
  // to named sinks, not to the defaults.
  Logger() << Field<int32_t>("only", 5);
  ASSERT_EQ(made_.size(), 2u);
  for (const auto& [type, sink] : made_) EXPECT_THAT(sink->calls, ElementsAre("Int32 only=5", "Dispatch")) << type;
}

TEST_F(AnalyticsCoreTest, TheSameTypeTwiceAddsTwoSinksBothDispatched) {
  Logger() << SinkType("A") << SinkType("A") << Field<int32_t>("n", 1);
  // Three sinks: the default one and one for each time the type was named.
  ASSERT_EQ(Made("A").size(), 3u);
  EXPECT_THAT(Made("A")[1]->calls, ElementsAre("SetConfiguration 110", "Int32 n=1", "Dispatch"));
  EXPECT_THAT(Made("A")[2]->calls, ElementsAre("SetConfiguration 110", "Int32 n=1", "Dispatch"));
}

TEST_F(AnalyticsCoreTest, AnUnknownTypeWritesOneLevelFourLineAndChangesNothing) {
  RecordingLogSink log;
  Logger() << SinkType("Nope") << Field<int32_t>("n", 1);

  // Only entries from the "Analytics" source are counted, so lines from other sources cannot upset
  // the check for a single line.
  std::vector<vant::log::Entry> lines;
  for (const vant::log::Entry& entry : log.Entries()) {
    if (entry.source == "Analytics") lines.push_back(entry);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].message, "Unable to set sink type on logger, sink type unknown. type=Nope");
  // Still in default mode: the defaults got the field and one dispatch.
  ASSERT_EQ(made_.size(), 2u);
  for (const auto& [type, sink] : made_) EXPECT_THAT(sink->calls, ElementsAre("Int32 n=1", "Dispatch")) << type;
}

TEST_F(AnalyticsCoreTest, AVectorFieldIsWrittenElementByElementSoTheLastOneStays) {
  Logger() << SinkType("A") << Field<std::vector<int32_t>>("v", {1, 2, 3})
           << Field<std::vector<std::string>>("w", {"x", "y"});
  const auto& sink = *Made("A")[1];
  EXPECT_THAT(sink.calls, ElementsAre("SetConfiguration 110", "Int32 v=1", "Int32 v=2", "Int32 v=3", "String w=x",
                                      "String w=y", "Dispatch"));
  // The recorder keeps one value per field name, so 1 and 2 are overwritten and 3 remains.
  EXPECT_EQ(sink.values.at("v"), "3");
}

TEST_F(AnalyticsCoreTest, EveryValueReachesItsOwnSinkOperation) {
  // Both floating-point values, 1.5 and 2.25, have exact binary forms, so their six-decimal texts
  // below hold no rounding.
  ApplicationInfo info;
  info.session_id = 7;
  Logger() << SinkType("A") << Field<int64_t>("i64", -5) << Field<uint32_t>("u32", 6) << Field<float>("f", 1.5f)
           << Field<double>("d", 2.25) << SerializationProtocol("Proto")
           << FieldTupleList{"custom_variables", {{3, "n", 2, "v"}}} << info;
  EXPECT_THAT(Made("A")[1]->calls,
              ElementsAre("SetConfiguration 110", "Int64 i64=-5", "UInt32 u32=6", "Float f=1.500000",
                          "Double d=2.250000", "SetSerializationProtocol Proto", "TupleList custom_variables 1",
                          "ApplicationInfo 7", "Dispatch"));
}

TEST_F(AnalyticsCoreTest, AnEmptySinkIsSkippedEverywhere) {
  // Registration succeeds although the factory yields a null pointer. The Logger has to pass over
  // that null when it configures, writes and dispatches, and still serve the A sink named after
  // it.
  ASSERT_TRUE(registry_.RegisterType("Empty", [] { return std::shared_ptr<Sink>(); }));
  Logger() << SinkType("Empty") << SinkType("A") << Field<int32_t>("n", 1);
  EXPECT_THAT(Made("A").back()->calls, ElementsAre("SetConfiguration 110", "Int32 n=1", "Dispatch"));
}

TEST_F(AnalyticsCoreTest, TheFirstRegistrationOfANameWins) {
  // The rejected factory makes a plain Sink and adds nothing to made_, so the count taken below
  // reveals which of the two factories Create runs.
  EXPECT_FALSE(registry_.RegisterType("A", [] { return std::make_shared<Sink>(); }));
  EXPECT_TRUE(registry_.IsTypeRegistered("A"));
  EXPECT_FALSE(registry_.IsTypeRegistered("C"));
  EXPECT_EQ(registry_.Create("C"), nullptr);
  const size_t before = made_.size();
  EXPECT_NE(registry_.Create("A"), nullptr);
  EXPECT_EQ(made_.size(), before + 1);  // the first factory made it
}

TEST_F(AnalyticsCoreTest, ASecondInstanceStopsTheProcess) {
  // In this style the child process runs the test again from its start, so SetUp gives it a first
  // instance for the second one to collide with.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RecordingProcessor other;
        SinkRegistry registry;
        Analytics second(&other, &registry, SinkConfiguration());
      },
      "");
  // The death happened in the child process, so the parent's instance is still the current one.
  EXPECT_EQ(Analytics::Current(), analytics_.get());
}

TEST_F(AnalyticsCoreTest, AfterTheInstanceEndsLoggersDoNothing) {
  analytics_.reset();
  RecordingLogSink log;
  // With an instance, "Nope" would write a log line and the field would reach default sinks.
  // Without one, no factory runs and nothing is logged.
  Logger() << SinkType("A") << SinkType("Nope") << Field<int32_t>("n", 1);
  EXPECT_TRUE(made_.empty());
  EXPECT_TRUE(log.Messages("Analytics").empty());
  EXPECT_EQ(Analytics::Current(), nullptr);
}

TEST(ApplicationInfoTest, OnlyTheUnsetSessionIdIsInvalid) {
  // The unset id has just its low 32 bits set. Zero and all ones are ordinary ids, and 0x1FFFFFFFF
  // shares those low 32 bits, so a comparison cut to 32 bits would wrongly reject it.
  struct Case {
    uint64_t sessionId;
    bool valid;
  } cases[] = {
      {0x00000000FFFFFFFFull, false}, {0, true}, {~uint64_t{0}, true}, {0x00000001FFFFFFFFull, true}, {42, true}};
  EXPECT_FALSE(ApplicationInfo().IsValid());
  for (const Case& c : cases) {
    ApplicationInfo info;
    info.session_id = c.sessionId;
    EXPECT_EQ(info.IsValid(), c.valid) << c.sessionId;
  }
}

TEST(ApplicationInfoTest, DebugTextListsEveryMember) {
  // Each member gets a different value, so two members printed in each other's place would change
  // the text.
  ApplicationInfo info;
  info.session_id = 12;
  info.vant_account_id = 34;
  info.rngseed = 56;
  info.version = "1.2.3.4";
  info.locale = "deDE";
  info.region = "EU";
  info.igr_mode = true;
  info.screen_width = 640;
  info.screen_height = 480;
  std::ostringstream text;
  text << info;
  EXPECT_EQ(text.str(),
            "{session_id:12, vant_account_id:34, rngseed:56, version:1.2.3.4, locale:deDE, region:EU, igr_mode:1, "
            "screen_width:640, screen_height:480}");
}

}  // namespace
