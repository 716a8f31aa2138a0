// The installer's log and events: the file's name and first line, the cut
// of long lines, the rotation to ten files, the "--" messages that become
// events, pausing and resuming, the error events, page views and install
// reports with the agent builds of the versioned folders.
#include "BootstrapperLib/Diary/UtilManager.h"

#include "InstallerFixture.h"

#include "BootstrapperLib/Locator/Locator.h"
#include "Support/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

namespace {

namespace B = Bootstrapper;
using InstallerFixture::World;

// The "*.log" names of the folder, sorted.
std::vector<std::string> LogNames(const std::string& folder) {
  std::vector<std::string> names;
  // The extension is compared exactly, so "Old.LOG" is not listed, and folders such as
  // "z-folder.log" are left out. The iterator gives no fixed order, hence the sort below.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".log" && entry.is_regular_file()) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The utility object is declared after the locator whose raw pointer it receives, so it is
// destroyed first.
class Diary : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    app = MakeApp("Emberfall Setup.app");
    locator = std::make_unique<B::Locator>(app);
    // The locator is initialized before it is handed over. Logging stays off after this setup, as
    // no log file exists until a test calls setupLogFile.
    locator->Initialize();
    util.Initialize(locator.get(), true, outlet.get());
    // Only the name is set here; setupLogFile creates the folder, which lets one test put a plain
    // file in its place.
    folder = root / "logs";
  }

  // Reads the file from disk while the log is still open, so the tests rely on each line having
  // been written out by the time logReport returns.
  std::vector<std::string> Lines() { return TestSupport::Lines(TestSupport::ReadFile(util.logPath())); }

  std::string app, folder;
  std::unique_ptr<B::Locator> locator;
  B::UtilManager util;
};

// The stamp must have this exact form; the one group captures the message after it, which the
// tests compare on its own.
const std::regex kPrefix("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} - (.*)");

TEST_F(Diary, TheLogIsNamedForItsTimeAndOpensWithTheRunsIdentity) {
  util.setupLogFile(folder);
  ASSERT_TRUE(util.isLogging());
  EXPECT_TRUE(std::regex_match(std::filesystem::path(util.logPath()).filename().string(),
                               std::regex("Setup-[0-9]{8}-[0-9]{9}\\.log")))
      << util.logPath();
  EXPECT_EQ(TestSupport::Permissions(folder), 0755u);
  EXPECT_EQ(TestSupport::Permissions(util.logPath()), 0644u);
  util.logReport("second line");
  const auto lines = Lines();
  // Stops the test before the lines are indexed; two lines are the opening one and the report.
  ASSERT_EQ(lines.size(), 2u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, kPrefix)) << lines[0];
  EXPECT_EQ(match[1], "Tarnwick Setup v0 at '" + app + "' for ef_beta enUS reporting for duty!");
  ASSERT_TRUE(std::regex_match(lines[1], match, kPrefix));
  EXPECT_EQ(match[1], "second line");
}

TEST_F(Diary, ALongMessageIsCutTo1023CharactersAndLosesItsLineFeed) {
  util.setupLogFile(folder);
  // The limit covers the stamp too: 23 characters of date and time and 3 for " - " leave 997 of
  // the 1100 x's, and the line feed at the end is lost with the rest.
  util.logReport(std::string(1100, 'x').c_str());
  util.logReport("after");
  const std::string text = TestSupport::ReadFile(util.logPath());
  const size_t cut = text.find(std::string(50, 'x'));
  ASSERT_NE(cut, std::string::npos);
  // The line before ended with its line feed, so the character after the last one is the start of
  // the cut line.
  const size_t lineStart = text.rfind('\n', cut) + 1;
  const size_t next = text.find(" - after\n");
  ASSERT_NE(next, std::string::npos);
  // The cut line runs straight into the next line's time stamp.
  const size_t nextStart = text.find_last_of('x', next) + 1;
  // The stamp of the next line holds no "x", so the last "x" before " - after" marks the end of
  // the cut line.
  EXPECT_EQ(nextStart - lineStart, 1023u);
  EXPECT_NE(text[nextStart - 1], '\n');
}

TEST_F(Diary, TheTenNewestLogsAreKept) {
  std::filesystem::create_directories(folder + "/z-folder.log");
  // Twelve files, from Setup-20000110 to Setup-20000121. The new log makes thirteen, so three must
  // go to leave ten: nine old ones and the new one.
  for (int i = 0; i < 12; ++i) TestSupport::WriteFile(folder + "/Setup-200001" + std::to_string(10 + i) + ".log", "");
  TestSupport::WriteFile(folder + "/Old.LOG", "");
  util.setupLogFile(folder);
  const auto names = LogNames(folder);
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.front(), "Setup-20000113.log") << "the three that sort first went";
  EXPECT_TRUE(TestSupport::PathExists(folder + "/Old.LOG")) << "the extension test is case-sensitive";
  EXPECT_TRUE(TestSupport::PathExists(folder + "/z-folder.log"));
  EXPECT_TRUE(TestSupport::PathExists(util.logPath())) << "the new file is kept";
  // The deletions are reported in the new log, so it has to be open before the old files are
  // removed.
  const std::string text = TestSupport::ReadFile(util.logPath());
  for (const char* gone : {"Setup-20000110.log", "Setup-20000111.log", "Setup-20000112.log"}) {
    EXPECT_FALSE(TestSupport::PathExists(folder + "/" + gone));
    EXPECT_NE(text.find("Deleting old log file '" + std::string(gone) + "'"), std::string::npos) << gone;
  }
}

TEST_F(Diary, DoubleDashMessagesOfThreeLinesBecomeInvisibleErrorEvents) {
  util.setupLogFile(folder);
  // The two dashes are taken off, then the first line becomes the action and the second the label.
  // A run of line feeds separates only once, so "run", "of" and "separators" make three parts. The
  // messages of two and of four parts send no event and are not written to the log either.
  util.logReport("--a\nb\nc");
  util.logReport("--two\nlines");
  util.logReport("--run\n\n\nof\nseparators");
  util.logReport("--four\nlines\nin\nall");
  const auto events = outlet->EventsOf("BootstrapperError");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Text("category"), "bootstrapper error-invisible");
  EXPECT_EQ(events[0].Text("action"), "a");
  EXPECT_EQ(events[0].Text("label"), "b");
  EXPECT_EQ(events[1].Text("action"), "run");
  EXPECT_EQ(events[1].Text("label"), "of");
  EXPECT_EQ(TestSupport::ReadFile(util.logPath()).find("--"), std::string::npos) << "none of them is written";
}

TEST_F(Diary, ErrorEventsCarryTheirFieldsInOrder) {
  util.setStep("setup-start");
  // The number is turned into the text "16" for the action, and the null context becomes an empty
  // text.
  util.logEvent(B::UtilManager::kErrorClickThrough, 16, nullptr);
  util.logEvent(B::UtilManager::kErrorImpression, 0, "x");
  util.logEvent(B::UtilManager::kErrorImpression, 24, "x");
  // A null action is a different case from the codes above: it selects the overload that takes
  // texts, and the event is dropped.
  util.logEvent(B::UtilManager::kBootstrapperError, nullptr, "x");
  util.logEvent(B::UtilManager::kErrorInvisible, "Open Archive Failure", "/tmp/a.kvl");
  const auto events = outlet->EventsOf("BootstrapperError");
  ASSERT_EQ(events.size(), 2u) << "codes 0 and 24 and a missing action send nothing";
  EXPECT_EQ(events[0].sinks, (std::vector<std::string>{"GA", "BI"}));
  // Compared as a list, so a change of order fails as well as a change of value. The action also
  // appears as the error message, the label as the context and the category as the error type. The
  // texts are built as strings and the version as int32_t because the type of the stored value
  // counts in the comparison.
  const std::vector<B::AnalyticsField> expected = {
      {"category", std::string("bootstrapper error-click-through")},
      {"action", std::string("16")},
      {"label", std::string("")},
      {"step", std::string("setup-start")},
      {"error_type", std::string("bootstrapper error-click-through")},
      {"error_message", std::string("16")},
      {"context", std::string("")},
      {"bootstrapper_version", int32_t{-1}},
  };
  EXPECT_EQ(events[0].fields, expected);
  EXPECT_EQ(events[1].Text("context"), "/tmp/a.kvl");
  EXPECT_EQ(events[1].Text("category"), "bootstrapper error-invisible");
}

TEST_F(Diary, PageViewsGoToWebAnalyticsOnly) {
  util.logAnalytics("/exit/error/VKSB_enUS_setup/");
  // Takes the events of every kind, so a count of one shows that nothing else was sent alongside
  // the page view.
  const auto events = outlet->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sinks, std::vector<std::string>{"GA"});
  EXPECT_EQ(events[0].protocol, "");
  EXPECT_EQ(events[0].fields, (std::vector<B::AnalyticsField>{{"pageview", std::string("/exit/error/VKSB_enUS_setup/")}}));
}

TEST_F(Diary, InstallReportsReadTheAgentBuildsFromTheVersionedFolders) {
  // Sent before the agent folder exists. The third report gives -1 as well, but for another
  // reason: the switcher is there by then and the flag is false.
  util.logInstallReport("install-vant", "/install/vant/", true);
  const std::string agent = ServiceFolder() + "/Agent";
  // The first entry is the switcher itself. Of the two retail folders 120 must win over 99, which
  // a comparison as text would reverse.
  for (const char* folder : {"Agent.app", "Agent.120/Agent.app", "Agent.99/Agent.app", "Agent.beta.130/Agent.app"})
    std::filesystem::create_directories(agent + "/" + folder);
  util.logInstallReport("install-landing", "/landing/", true);
  util.logInstallReport("install-vant", "/install/vant/", false);
  const auto events = outlet->EventsOf("BootstrapperInstallReport");
  ASSERT_EQ(events.size(), 3u);
  const auto field = [](const B::AnalyticsEvent& event, const char* name) {
    return std::get<int32_t>(event.Find(name)->value);
  };
  EXPECT_EQ(field(events[0], "retail_agent_version"), -1) << "no switcher yet";
  EXPECT_EQ(field(events[1], "retail_agent_version"), 120);
  EXPECT_EQ(field(events[1], "beta_agent_version"), 130);
  EXPECT_EQ(field(events[2], "retail_agent_version"), -1) << "not asked for";
  EXPECT_EQ(field(events[2], "beta_agent_version"), -1);
  EXPECT_EQ(events[1].Text("pageview"), "/landing/");
  EXPECT_EQ(events[1].Text("step"), "install-landing");
  EXPECT_EQ(std::get<bool>(events[1].Find("is_bootstapper_setup")->value), true);
  // A missing switcher gives -1, whereas a switcher that is there without versioned folders gives
  // 0, as the last check shows.
  EXPECT_EQ(util.GetVersionFromSwitcher((agent + "/Missing.app").c_str(), 1), -1);
  std::filesystem::remove_all(agent + "/Agent.120");
  std::filesystem::remove_all(agent + "/Agent.99");
  std::filesystem::remove_all(agent + "/Agent.beta.130");
  EXPECT_EQ(util.GetVersionFromSwitcher((agent + "/Agent.app").c_str(), 1), 0) << "no versioned folder: 0";
}

TEST_F(Diary, PausedLoggingDropsLinesUntilResumed) {
  // Without a file the message is dropped, not held back for the file opened next.
  util.logReport("before any file");
  util.setupLogFile(folder);
  // The message of the pause is written before the logging stops, and that of the resumption after
  // it starts again, so both ends of the gap show in the log.
  util.pauseLogging("pausing");
  util.logReport("dropped");
  util.resumeLogging("resumed");
  util.resumeLogging("again");
  const std::string text = TestSupport::ReadFile(util.logPath());
  EXPECT_EQ(text.find("before any file"), std::string::npos);
  EXPECT_NE(text.find(" - pausing\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find(" - resumed\n"), std::string::npos);
  EXPECT_NE(text.find("Resume logging requested for 'again', but already resumed."), std::string::npos);
  // The last argument decides whether the message goes to the log: 0 leaves it out, 1 writes it.
  // The null message only has to be survived.
  util.handleError(5, "shown", 0);
  util.handleError(5, "logged", 1);
  util.handleError(5, nullptr, 1);
  const std::string after = TestSupport::ReadFile(util.logPath());
  EXPECT_EQ(after.find("shown"), std::string::npos);
  EXPECT_NE(after.find(" - logged\n"), std::string::npos);
}

TEST_F(Diary, ALogThatCannotBeCreatedLeavesLoggingOff) {
  // A file in the place of the folder makes it impossible to create the log there.
  TestSupport::WriteFile(folder, "a file where the folder should be");
  // With no log to write to, the notice goes to standard output. It is fetched before the checks,
  // so their own output does not mix with it.
  testing::internal::CaptureStdout();
  util.setupLogFile(folder);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(util.isLogging());
  EXPECT_NE(printed.find("Could not open log file at '" + folder + "/Setup-"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Disabling logging."), std::string::npos);
  util.logReport("nothing breaks");
}

TEST_F(Diary, LinesFromSeveralThreadsNeverMix) {
  util.setupLogFile(folder);
  const auto writer = [this](char mark) {
    // A line holds one letter 200 times, so a piece of the other thread's line within it would
    // show at once.
    for (int i = 0; i < 300; ++i) util.logReport(std::string(200, mark).c_str());
  };
  std::thread first(writer, 'a'), second(writer, 'b');
  // Changes the step from a third thread while both writers run. This writes no line, so the total
  // stays at one opening line plus two times 300.
  for (int i = 0; i < 100; ++i) util.setStep(i % 2 ? "x" : "y");
  first.join();
  second.join();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 601u);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, kPrefix)) << i;
    const std::string body = match[1];
    EXPECT_TRUE(body == std::string(200, 'a') || body == std::string(200, 'b')) << i;
  }
}

}  // namespace
