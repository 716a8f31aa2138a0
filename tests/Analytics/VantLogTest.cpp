// The logging library: statements, sources, the sink registry and this
// program's host hooks.
#include "VantLog/Host.h"
#include "VantLog/Log.h"

#include "Analytics/RecordingLogSink.h"

#include "Tarnwick/Thread.h"
#include "Tarnwick/Time.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using AnalyticsTest::RecordingLogSink;

// The tests below share this source. Its flags, 0x5a, are what an entry carries as threadState
// until the library is started.
const vant::log::Source kSource("Test", 1, 0x5a);

TEST(VantLogTest, StatementReachesEverySinkAsOneEntry) {
  RecordingLogSink first, second;
  // The log statement has to stay on the very next line, or the line number checked below is
  // wrong.
  const int line = __LINE__ + 1;
  // 4000000000 is above the largest int32_t, 2147483647, so it would come out negative if it were
  // written as a signed value.
  VANT_LOG(kSource, 2) << "count=" << int32_t{-3} << " of " << uint32_t{4000000000u} << " " << std::string("done");

  for (const RecordingLogSink* sink : {&first, &second}) {
    ASSERT_EQ(sink->Entries().size(), 1u);
    const vant::log::Entry entry = sink->Entries()[0];
    EXPECT_EQ(entry.source, "Test");
    EXPECT_EQ(entry.level, 2);
    EXPECT_EQ(entry.message, "count=-3 of 4000000000 done");
    EXPECT_EQ(entry.line, line);
    // The directory in front of the name depends on how the build calls the compiler, so just the
    // name is looked for.
    EXPECT_NE(entry.file.find("VantLogTest.cpp"), std::string::npos);
    // Not started: the entry carries the source's flags.
    EXPECT_EQ(entry.threadState, 0x5au);
    EXPECT_TRUE(std::regex_match(entry.timestamp, std::regex(R"(\d\d:\d\d:\d\d\.\d{6})"))) << entry.timestamp;
  }
}

TEST(VantLogTest, NullTextIsWrittenAsNull) {
  RecordingLogSink sink;
  const char* nothing = nullptr;
  VANT_LOG(kSource, 1) << "name=" << nothing;
  ASSERT_EQ(sink.Messages("Test").size(), 1u);
  EXPECT_EQ(sink.Messages("Test")[0], "name=(null)");
}

TEST(VantLogTest, EveryLevelReadsOneSoLowerStatementsAreSkippedWhole) {
  RecordingLogSink sink;
  int evaluated = 0;
  // Counts how often a statement's operands are evaluated. Level 0 is below the source's level of
  // 1, so the first statement never calls it and the count ends at 1, not 2.
  auto touch = [&] { return ++evaluated; };
  EXPECT_EQ(kSource.GetLevel(), 1);
  EXPECT_EQ(vant::log::g_defaultSource.GetLevel(), 1);
  VANT_LOG(kSource, 0) << touch();
  VANT_LOG(kSource, 1) << touch();
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(sink.Entries().size(), 1u);
}

TEST(VantLogTest, TimestampIsUtcWithSixDigitsOfMicroseconds) {
  // The fraction is in nanoseconds and is cut to microseconds: 42'999 gives 42, padded to 000042.
  Tarnwick::Time::TimeRec rec{2013, 4, 5, 9, 5, 3, 42'999, 0, 0};
  EXPECT_EQ(vant::log::host::FormatTimestamp(Tarnwick::Time::MakeTime(rec)), "09:05:03.000042");
  // Rounding up would carry this time into the next year as 00:00:00; cutting leaves .999999.
  rec = {1999, 12, 31, 23, 59, 59, 999'999'999, 0, 0};
  EXPECT_EQ(vant::log::host::FormatTimestamp(Tarnwick::Time::MakeTime(rec)), "23:59:59.999999");
  // Eight characters for the time, one for the point and six digits make 15.
  EXPECT_EQ(vant::log::host::GetTimestampString().size(), 15u);
}

TEST(VantLogTest, ThreadNameIsTheCoreThreadsDebugName) {
  RecordingLogSink sink;
  Tarnwick::Thread::ThreadRecord* record = nullptr;
  ASSERT_TRUE(Tarnwick::Thread::Create(
      [](void*) -> uint32_t {
        VANT_LOG(kSource, 1) << "from a named thread";
        return 0;
      },
      nullptr, record, "Log Test Thread", 0, 0));
  // The wait comes before the entries are checked, since the other thread may not have logged yet,
  // and before Close gives the record up.
  Tarnwick::Thread::WaitForever(record);
  Tarnwick::Thread::Close(record);
  ASSERT_EQ(sink.Entries().size(), 1u);
  EXPECT_EQ(sink.Entries()[0].threadName, "Log Test Thread");
}

TEST(VantLogTest, RegisteringTwiceKeepsOneRegistrationAndAttachesTwice) {
  RecordingLogSink sink;  // registered once by its constructor
  // The second call runs OnAttach again but adds no second delivery, so the statement below is
  // recorded once.
  vant::log::RegisterSink(&sink);
  EXPECT_EQ(sink.attached, 2);
  VANT_LOG(kSource, 1) << "once";
  EXPECT_EQ(sink.Entries().size(), 1u);

  // A single call ends the registration although there were two attachments, so detached stays one
  // behind attached.
  vant::log::UnregisterSink(&sink);
  EXPECT_EQ(sink.detached, 1);
  VANT_LOG(kSource, 1) << "unheard";
  EXPECT_EQ(sink.Entries().size(), 1u);
  // Not registered any more: nothing to detach.
  vant::log::UnregisterSink(&sink);
  EXPECT_EQ(sink.detached, 1);
}

TEST(VantLogTest, UnregisteringOneSinkKeepsTheOthers) {
  RecordingLogSink a, b, c;
  // The sink registered first is removed, and the two behind it must still be reached. The
  // destructor of a unregisters it once more, which does nothing for a sink that is no longer
  // registered.
  vant::log::UnregisterSink(&a);
  VANT_LOG(kSource, 1) << "after";
  EXPECT_TRUE(a.Entries().empty());
  EXPECT_EQ(b.Entries().size(), 1u);
  EXPECT_EQ(c.Entries().size(), 1u);
}

TEST(VantLogTest, ShutdownBeforeStartupDoesNothing) {
  RecordingLogSink sink;
  // The sink stays registered, so the next statement still reaches it.
  vant::log::Shutdown();
  EXPECT_EQ(sink.detached, 0);
  VANT_LOG(kSource, 1) << "still heard";
  EXPECT_EQ(sink.Entries().size(), 1u);
}

// Started, statements carry the thread-state word; shut down, every sink is
// detached and forgotten but left to its owner, which here destroys it.
TEST(VantLogTest, StartedLibraryCarriesTheThreadStateAndShutdownLeavesSinksToTheirOwners) {
  // Held by pointer so that the test can destroy the sink after Shutdown and before its own end.
  auto sink = std::make_unique<RecordingLogSink>();
  // 77 differs from the source's flags, 0x5a, so the entry shows which of the two it was given.
  vant::log::host::GetThreadState()->store(77);
  vant::log::Startup();
  VANT_LOG(kSource, 1) << "started";
  ASSERT_EQ(sink->Entries().size(), 1u);
  EXPECT_EQ(sink->Entries()[0].threadState, 77u);

  vant::log::Shutdown();
  EXPECT_EQ(sink->detached, 1);
  VANT_LOG(kSource, 1) << "after shutdown";
  EXPECT_EQ(sink->Entries().size(), 1u);
  sink.reset();  // the owner's delete; a second one by the library would fault
  // The word outlives this test, so it is put back to zero for whatever runs next in the process.
  vant::log::host::GetThreadState()->store(0);
}

TEST(VantLogTest, CopyTakesTextsUpToTheirFirstNul) {
  vant::log::Entry from;
  // The explicit length counts the NUL and the text after it: 3 + 1 + 6 = 10. Without it the
  // string would already end at "Ana" and Copy would have nothing to cut.
  from.source = std::string("Ana\0lytics", 10);
  from.message = std::string("hello\0world", 11);
  from.level = 4;
  from.line = 12;
  from.threadState = 3;
  from.threadName = "worker";
  vant::log::Entry to;
  to.Copy(from);
  EXPECT_EQ(to.source, "Ana");
  EXPECT_EQ(to.message, "hello");
  EXPECT_EQ(to.level, 4);
  EXPECT_EQ(to.line, 12);
  EXPECT_EQ(to.threadState, 3u);
  EXPECT_EQ(to.threadName, "worker");
}

}  // namespace
