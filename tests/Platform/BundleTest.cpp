/*
 * Checks how bundle paths and process records are worked out. The bundle tests build small bundles
 * in a temporary folder, or pass plain path strings, and compare the executable or bundle path
 * that comes back. The process tests feed hand-written stat text to the parser, read this
 * process's own record, and list applications from a fixed process source before trying the live
 * one. The two halves meet where an application is recognised by its executable lying inside a
 * bundle. The process source is a shared setting, so a test that replaces it has to put it back.
 */
#include "bundle/Bundle.h"
#include "processes/Processes.h"

#include "System/ProcessFixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace Bundle = Platform::Bundle;
namespace Processes = Platform::Processes;
namespace PropertyList = Platform::PropertyList;
using ProcessFixtures::MakeBundle;
using TestSupport::TempDir;

namespace {

// Any program will do as a bundle's executable here.
constexpr const char* kProgram = "/bin/true";

TEST(Bundle, ExecutableComesFromTheInformationDictionary) {
  TempDir folder;
  // MakeBundle takes the bundle's name, the file to place in Contents/MacOS, and the name the
  // dictionary gives, with nullptr for no dictionary. Bundle and executable are named differently
  // here, so the answer can only come from the dictionary.
  const std::string bundle = MakeBundle(folder.path(), "Emberfall Setup", "Runner", "Runner", kProgram);
  EXPECT_EQ(Bundle::ExecutablePath(bundle), bundle + "/Contents/MacOS/Runner");
  // A trailing slash must not end up doubled in the result.
  EXPECT_EQ(Bundle::ExecutablePath(bundle + "/"), bundle + "/Contents/MacOS/Runner");
  PropertyList::Value info;
  ASSERT_TRUE(Bundle::ReadInfoDictionary(bundle, info));
  EXPECT_STREQ(info.FindString("CFBundleIdentifier"), "net.vantor.test");
}

TEST(Bundle, WithoutDictionaryTheExecutableIsNamedLikeTheBundle) {
  TempDir folder;
  EXPECT_EQ(Bundle::ExecutablePath(MakeBundle(folder.path(), "Agent", "Agent", nullptr, kProgram)),
            folder / "Agent.app/Contents/MacOS/Agent");
  // Named but missing, or missing altogether: no executable.
  EXPECT_EQ(Bundle::ExecutablePath(MakeBundle(folder.path(), "Named", "Other", "Missing", kProgram)), "");
  EXPECT_EQ(Bundle::ExecutablePath(MakeBundle(folder.path(), "Empty", "", nullptr, kProgram)), "");
  EXPECT_EQ(Bundle::ExecutablePath(folder / "Nowhere.app"), "");
  EXPECT_EQ(Bundle::ExecutablePath(""), "");
}

TEST(Bundle, AnExecutableNameNeverLeavesContentsMacOS) {
  TempDir folder;
  // A program beside the bundle that a crafted name would reach.
  std::filesystem::copy_file(kProgram, folder / "Outside");
  for (const char* name : {"../../../Outside", "..", ".", "sub/Outside"}) {
    const std::string bundle = MakeBundle(folder.path(), "Crafted", "", name, kProgram);
    EXPECT_EQ(Bundle::ExecutablePath(bundle), "") << name;
  }
}

TEST(Bundle, BundleOfAnExecutable) {
  const struct {
    const char* executable;
    const char* bundle;
  } cases[] = {
      {"/Applications/X.app/Contents/MacOS/X", "/Applications/X.app"},
      {"/a/Plain/Contents/MacOS/tool", "/a/Plain"},  // any directory can be a bundle
      {"/Applications/X.app/Contents/Resources/X", ""},
      {"/Applications/X.app/MacOS/X", ""},
      {"/usr/bin/true", ""},
      {"/Contents/MacOS/X", ""},
      {"Contents/MacOS/X", ""},
      {"", ""},
  };
  // Decided by the text of the path alone: what stands before /Contents/MacOS/ is the bundle, and
  // it must not be empty.
  for (const auto& c : cases) EXPECT_EQ(Bundle::BundlePathForExecutable(c.executable), c.bundle) << c.executable;
}

// Holds only while the test program itself is run from outside a bundle.
TEST(Bundle, AProgramOutsideABundleIsItsOwnFolder) {
  const std::string executable = Bundle::MainExecutablePath();
  ASSERT_FALSE(executable.empty());
  EXPECT_EQ(Bundle::MainBundlePath(), executable.substr(0, executable.rfind('/')));
}

TEST(Processes, StatRecordsWithAwkwardNames) {
  // After the name come the state and 18 numbers, which makes 987654 field 22 of the record, the
  // start time in ticks. The counting must begin behind the name, which may itself contain spaces
  // and brackets.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 19 20";
  const struct {
    std::string text;
    const char* name;
  } cases[] = {
      {"42 (sleep)" + tail, "sleep"},
      {"42 (a) (b c)" + tail, "a) (b c"},      // the name ends at the last ')'
      {"42 ()" + tail, ""},
      {"42 (0123456789abcdefghij)" + tail, "0123456789abcdef"},  // cut to 16
  };
  for (const auto& c : cases) {
    Processes::ProcessRecord record{};
    uint64_t ticks = 0;
    ASSERT_TRUE(Processes::ParseStat(c.text.data(), c.text.size(), record, ticks)) << c.text;
    EXPECT_STREQ(record.name, c.name);
    EXPECT_EQ(ticks, 987654u);
  }
  // In turn: nothing at all, no brackets, too few fields, a bracket never closed, and a start time
  // that is not a number.
  for (const std::string& bad : {std::string(), std::string("42 sleep S 1"), std::string("42 (sleep) S 1 2 3"), "42 (x" + tail,
                                std::string("42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 z")}) {
    Processes::ProcessRecord record{};
    uint64_t ticks = 0;
    EXPECT_FALSE(Processes::ParseStat(bad.data(), bad.size(), record, ticks)) << bad;
  }
}

TEST(Processes, RecordOfThisProcess) {
  Processes::ProcessRecord record{};
  ASSERT_TRUE(Processes::ReadProcessRecord(::getpid(), record));
  // Only the first 13 characters are compared, so the program's name may go on after them but must
  // begin like this.
  EXPECT_EQ(std::strncmp(record.name, "test_platform", 13), 0) << record.name;
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  // The second of slack allows for rounding when ticks since boot are turned into clock time.
  EXPECT_LE(record.startTimeUnix, now + 1);
  EXPECT_GT(record.startTimeUnix, now - 3600);
  EXPECT_FALSE(Processes::ReadProcessRecord(0, record));
  EXPECT_FALSE(Processes::ReadProcessRecord(-1, record));
}

TEST(Processes, ApplicationsAreTheProcessesInBundles) {
  // The helper shows that an executable need not be named like its bundle. An empty path, as for
  // process 13, belongs to no bundle.
  Processes::FixedProcessSource source({{10, "/usr/bin/sleep"},
                                        {11, "/Applications/X.app/Contents/MacOS/X"},
                                        {12, "/opt/Y.app/Contents/MacOS/helper"},
                                        {13, ""}});
  Processes::SetProcessSource(&source);
  std::vector<Processes::Application> applications;
  ASSERT_TRUE(Processes::RunningApplications(applications));
  ASSERT_EQ(applications.size(), 2u);
  EXPECT_EQ(applications[0].pid, 11);
  EXPECT_EQ(applications[0].bundlePath, "/Applications/X.app");
  EXPECT_EQ(applications[1].bundlePath, "/opt/Y.app");
  source.SetFailing(true);
  // A source that fails must be reported as such, not as an empty list of applications.
  EXPECT_FALSE(Processes::RunningApplications(applications));
  Processes::SetProcessSource(nullptr);
}

TEST(Processes, TheLiveSourceSeesThisProcess) {
  std::vector<Processes::ProcessEntry> processes;
  ASSERT_TRUE(Processes::ProcProcessSource().List(processes));
  bool found = false;
  for (size_t i = 0; i < processes.size(); ++i) {
    if (i > 0) {
      // Strictly rising, so no process is listed twice.
      EXPECT_LT(processes[i - 1].pid, processes[i].pid);
    }
    if (processes[i].pid == ::getpid()) found = processes[i].executable == Bundle::MainExecutablePath();
  }
  EXPECT_TRUE(found);
}

}  // namespace
