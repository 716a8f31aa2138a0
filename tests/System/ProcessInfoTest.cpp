/*
 * Checks what Tarnwick::Process reports about paths, temporary files and folders, single processes
 * and running applications. Tests that need a program inside a bundle build one with MakeBundle
 * from the helper; RunReport launches it and reads back the file the helper wrote. Temporary and
 * shared folders are redirected through process-wide overrides, which have to be cleared again
 * before later tests run. The application tests swap the system's process list for a fixed one,
 * except the last, which launches a real bundle and looks for it. Matches reach the tests through
 * the Collect callback, which appends to a vector handed over as context.
 */
#include "Tarnwick/Process.h"

#include "Support/Waiting.h"
#include "System/ProcessFixtures.h"
#include "Tarnwick/Time.h"
#include "bundle/Bundle.h"
#include "folders/Folders.h"
#include "launch/Launch.h"
#include "processes/Processes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <csignal>
#include <regex>
#include <set>
#include <thread>

namespace Process = Tarnwick::Process;
namespace Processes = Platform::Processes;
using ProcessFixtures::HelperPath;
using ProcessFixtures::MakeBundle;
using TestSupport::Permissions;
using TestSupport::TempDir;

namespace {

// Gives the process's temporary folder a private place for the test.
class TempFolderOverride {
 public:
  TempFolderOverride() {
    ::chmod(folder.path().c_str(), 0700);
    Platform::Folders::SetOverride(Platform::Folders::Kind::TemporaryItems, folder.path().c_str());
  }
  // The destructor body runs before the members are destroyed, so the override is gone before the
  // folder it names.
  ~TempFolderOverride() { Platform::Folders::SetOverride(Platform::Folders::Kind::TemporaryItems, nullptr); }
  TempDir folder;
};

// Runs the helper at the path with "report" and returns its report lines:
// process path, process directory, then its arguments.
std::vector<std::string> RunReport(const std::string& executable, const TempDir& folder) {
  // The helper writes the report under another name and renames it, so a file at this path is
  // complete.
  const std::string report = folder / "report";
  Platform::Launch::Spawned spawned;
  // ASSERT macros can't be used in a function that returns a value, so a failed launch is recorded
  // and the code goes on. That is why the child pointer is tested before waiting on it, and why
  // callers check the number of lines before indexing them.
  EXPECT_EQ(Platform::Launch::Spawn({executable, {"report", report}, "", false}, spawned), 0);
  EXPECT_TRUE(spawned.child && spawned.child->WaitForExit(10'000));
  return TestSupport::Lines(TestSupport::ReadFile(report));
}

TEST(ProcessPaths, ABinaryInsideABundleReportsTheBundleAndItsFolder) {
  TempDir folder;
  const std::string bundle = MakeBundle(folder.path(), "Emberfall Setup", "Emberfall Setup", "Emberfall Setup", HelperPath());
  // The program is started by its path deep in the bundle, yet the process path must be the .app
  // folder and the directory the folder around it.
  const auto lines = RunReport(bundle + "/Contents/MacOS/Emberfall Setup", folder);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], bundle);
  EXPECT_EQ(lines[1], folder.path() + "/");  // with its trailing separator
}

TEST(ProcessPaths, AProgramOutsideABundleIsItsOwnFolder) {
  char path[Process::kPathSize], directory[Process::kPathSize];
  ASSERT_TRUE(Process::GetProcessPath(path, sizeof path));
  ASSERT_TRUE(Process::GetProcessDirectory(directory, sizeof directory));
  const std::string executable = Platform::Bundle::MainExecutablePath();
  // Without a bundle the process path is the executable's folder, and the directory is that
  // folder's parent with its separator. An executable /b/tests/run gives /b/tests and then /b/.
  EXPECT_EQ(std::string(path), executable.substr(0, executable.rfind('/')));
  const std::string expected = std::string(path).substr(0, std::string(path).rfind('/') + 1);
  EXPECT_EQ(std::string(directory), expected);

  // Cut to a small buffer; refused for none.
  char small[5];
  // Five bytes hold four characters and the terminator; the call still succeeds with the shortened
  // path.
  ASSERT_TRUE(Process::GetProcessPath(small, sizeof small));
  EXPECT_EQ(std::string(small), std::string(path).substr(0, 4));
  EXPECT_FALSE(Process::GetProcessPath(nullptr, 10));
  EXPECT_FALSE(Process::GetProcessPath(small, 0));
  EXPECT_FALSE(Process::GetProcessDirectory(small, 0));
}

TEST(ProcessPaths, ExecutableOfABundle) {
  TempDir folder;
  char buffer[Process::kPathSize] = "untouched";
  const std::string bundle = MakeBundle(folder.path(), "Agent", "AgentMain", "AgentMain", HelperPath());
  ASSERT_TRUE(Process::GetExecutablePathFromAppBundle(buffer, bundle.c_str()));
  EXPECT_EQ(std::string(buffer), bundle + "/Contents/MacOS/AgentMain");
  // The successful call above overwrote the buffer, so it is marked afresh; the last check then
  // shows that neither refusal wrote to it.
  std::strcpy(buffer, "untouched");
  // An empty executable name and a null plist entry give a bundle with nothing to run.
  EXPECT_FALSE(Process::GetExecutablePathFromAppBundle(buffer, MakeBundle(folder.path(), "Empty", "", nullptr, HelperPath()).c_str()));
  EXPECT_FALSE(Process::GetExecutablePathFromAppBundle(buffer, nullptr));
  EXPECT_STREQ(buffer, "untouched");
}

TEST(ProcessPaths, SpecialFoldersNeedFullSizedBuffers) {
  TempFolderOverride temp;
  char buffer[Process::kPathSize];
  ASSERT_TRUE(Process::GetTempPath(buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), temp.folder.path());
  // One byte less than kPathSize is already too small, and a refused call must leave the buffer as
  // it was.
  char small[Process::kPathSize - 1] = "untouched";
  EXPECT_FALSE(Process::GetTempPath(small, sizeof small));
  EXPECT_FALSE(Process::GetSharedDataPath(small, sizeof small));
  EXPECT_STREQ(small, "untouched");

  TempDir shared;
  // The override names a subfolder that doesn't exist yet, so the directory check below shows that
  // the call made it.
  Platform::Folders::SetOverride(Platform::Folders::Kind::SharedData, (shared / "Shared").c_str());
  ASSERT_TRUE(Process::GetSharedDataPath(buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), shared / "Shared");
  EXPECT_TRUE(std::filesystem::is_directory(buffer));  // created when missing
  Platform::Folders::SetOverride(Platform::Folders::Kind::SharedData, nullptr);
}

TEST(TempDirectories, AreNewPrivateAndNamedForTheirPrefix) {
  TempFolderOverride temp;
  ::umask(0);
  // With a umask of 0 no permission bits are taken away, so the 0700 checked below has to come
  // from the call itself. A folder made with 0777 would keep that mode here and fail.
  char first[Process::kPathSize], second[Process::kPathSize];
  ASSERT_TRUE(Process::CreateTempDirectory(nullptr, first, sizeof first));
  ASSERT_TRUE(Process::CreateTempDirectory(nullptr, second, sizeof second));
  ::umask(022);
  // Characters of the folder's path that mean something in a regular expression are escaped first,
  // so /tmp/a.b becomes /tmp/a\.b and its dot matches only a dot. regex_match covers the whole
  // string, so exactly eight upper-case hex digits must end it.
  const std::regex name(std::regex_replace(temp.folder.path(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "/Tarnwick/Temp_[0-9A-F]{8}");
  EXPECT_TRUE(std::regex_match(first, name)) << first;
  EXPECT_TRUE(std::regex_match(second, name)) << second;
  EXPECT_STRNE(first, second);
  EXPECT_EQ(Permissions(first), 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(first));

  char game[Process::kPathSize];
  ASSERT_TRUE(Process::CreateTempDirectory("Emberfall", game, sizeof game));
  EXPECT_NE(std::string(game).find("/Tarnwick/Emberfall_"), std::string::npos);
}

TEST(TempDirectories, ManyCallersNeverShareOne) {
  TempFolderOverride temp;
  // One slot for each call, sized before the threads start. Thread t writes only slots t * 50 to t
  // * 50 + 49, so thread 2 fills 100 to 149 and no lock is needed; growing the vector in the
  // threads would break this.
  std::vector<std::string> made(8 * 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        char path[Process::kPathSize] = "";
        if (Process::CreateTempDirectory("Race", path, sizeof path)) made[t * 50 + i] = path;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::set<std::string> distinct(made.begin(), made.end());
  EXPECT_EQ(distinct.size(), made.size());
  // A failed call leaves its slot empty. A single empty slot still counts as a distinct value, 399
  // paths and one "" making 400, so the size check alone would miss it.
  EXPECT_EQ(distinct.count(""), 0u);
}

TEST(TempDirectories, RefusedRequests) {
  TempFolderOverride temp;
  char buffer[Process::kPathSize] = "untouched";
  EXPECT_FALSE(Process::CreateTempDirectory("../escape", buffer, sizeof buffer));  // a prefix names one folder
  EXPECT_FALSE(Process::CreateTempDirectory("a\\b", buffer, sizeof buffer));
  char small[16] = "untouched";
  // The part below the temporary folder, /Tarnwick/Temp_ and eight digits, already takes 23
  // characters, more than 16 bytes can hold.
  EXPECT_FALSE(Process::CreateTempDirectory(nullptr, small, sizeof small));  // the path would not fit
  EXPECT_STREQ(small, "untouched");
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_FALSE(std::filesystem::exists(temp.folder / "escape_"));
}

TEST(TempFiles, AreCreatedEmptyWithUniqueNames) {
  TempDir folder;
  char first[Process::kPathSize], second[Process::kPathSize];
  ASSERT_TRUE(Process::MakeTempFile(folder.path().c_str(), "log", first));
  // A trailing separator on the folder is accepted as well as none.
  ASSERT_TRUE(Process::MakeTempFile((folder.path() + "/").c_str(), "log", second));
  EXPECT_STRNE(first, second);
  for (const char* path : {first, second}) {
    EXPECT_TRUE(std::regex_match(path, std::regex(".*/log[0-9A-Za-z]{8}"))) << path;
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(Permissions(path), 0600u);
  }
  EXPECT_FALSE(Process::MakeTempFile((folder / "missing").c_str(), "log", first));
  EXPECT_FALSE(Process::MakeTempFile(nullptr, "log", first));
}

TEST(ProcessFacts, ComputerNameIdAndSleep) {
  char name[256];
  EXPECT_EQ(Process::GetComputerName(name, sizeof name), name);
  EXPECT_GT(std::strlen(name), 0u);
  // Room for two characters and the terminator; a longer name must be cut and still terminated.
  char tiny[3];
  Process::GetComputerName(tiny, sizeof tiny);
  EXPECT_LE(std::strlen(tiny), 2u);
  EXPECT_EQ(Process::GetCurrentProcessID(), static_cast<int32_t>(::getpid()));
  const uint32_t before = Tarnwick::Time::Milliseconds();
  EXPECT_TRUE(Process::Sleep(0));
  EXPECT_TRUE(Process::Sleep(20));
  // Only a lower bound is checked, so a busy machine that sleeps longer doesn't fail the test.
  EXPECT_GE(Tarnwick::Time::Milliseconds() - before, 20u);
}

TEST(ProcessFacts, RecordsOfProcessesByTheirId) {
  const int32_t self = Process::GetCurrentProcessID();
  EXPECT_TRUE(Process::IsProcessRunning(self));
  char name[17];
  ASSERT_TRUE(Process::GetProcessNameFromPid(self, name, sizeof name));
  // Linux keeps at most 15 characters of a process name, so only the first 15 of the test
  // program's name are compared.
  EXPECT_EQ(std::strncmp(name, "test_system_pro", 15), 0) << name;
  const int64_t start = Process::GetProcessStartTime(self);
  EXPECT_LE(start, Tarnwick::Time::GetTimestamp());
  // Times are in nanoseconds: 3600 * 1'000'000'000 is one hour, the longest this test program may
  // have been running.
  EXPECT_GT(start, Tarnwick::Time::GetTimestamp() - 3600 * 1'000'000'000LL);
  EXPECT_EQ(start % 1'000'000'000, 0);  // whole seconds

  // A child that has ended and been reaped is gone.
  Platform::Launch::Spawned spawned;
  ASSERT_EQ(Platform::Launch::Spawn({"/bin/true", {}, "", false}, spawned), 0);
  ASSERT_TRUE(spawned.child->WaitForExit(10'000));
  EXPECT_FALSE(Process::IsProcessRunning(spawned.child->pid()));
  EXPECT_EQ(Process::GetProcessStartTime(spawned.child->pid()), 0);
  EXPECT_FALSE(Process::GetProcessNameFromPid(spawned.child->pid(), name, sizeof name));
  EXPECT_FALSE(Process::IsProcessRunning(0));
}

// The running applications of these tests.
class RunningApplications : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so a list changed by one test doesn't reach the
  // next. The source is a member, and TearDown unsets it before the fixture is destroyed.
  void SetUp() override { Processes::SetProcessSource(&source); }
  void TearDown() override { Processes::SetProcessSource(nullptr); }
  // Two instances of X.app in different folders, one bundle with a space in its name, and a plain
  // program that must not count as an application.
  Processes::FixedProcessSource source{{{100, "/usr/bin/sleep"},
                                        {200, "/Applications/Emberfall Setup.app/Contents/MacOS/Emberfall Setup"},
                                        {300, "/Applications/X.app/Contents/MacOS/X"},
                                        {400, "/Users/Shared/Other/X.app/Contents/MacOS/X"}}};
};

TEST_F(RunningApplications, APathMatchesTheBundleOrWhatLiesInside) {
  // A full path matches when it is the bundle or lies inside it, ending at a separator; a folder
  // above the bundle doesn't match. With nameOnly the given text has to begin the bundle's name,
  // so Emberfall finds Emberfall Setup.app but X.app2 doesn't find X.app.
  const struct {
    const char* path;
    bool nameOnly;
    bool running;
  } cases[] = {
      {"/Applications/X.app", false, true},
      {"/applications/x.APP", false, true},  // without regard to case
      {"/Applications/X.app/Contents", false, true},
      {"\\Applications\\X.app\\Contents\\MacOS", false, true},
      {"/Applications/X.app2", false, false},  // shares a prefix only
      {"/Applications/X.ap", false, false},
      {"/Applications", false, false},
      {"/usr/bin/sleep", false, false},  // not an application
      {"X.app", false, false},
      {"X.app", true, true},  // by name: begins a bundle's name
      {"Emberfall", true, true},
      {"X.app2", true, false},
      {"Y.app", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Process::IsProcessRunning(c.path, nullptr, c.nameOnly), c.running) << c.path;
  EXPECT_FALSE(Process::IsProcessRunning(nullptr, nullptr, false));
}

struct Match {
  std::string path;
  int32_t pid;
};

// The cast is unchecked: the context has to be a vector of Match. The path is copied into a
// string, so a match stays valid whatever becomes of the pointer.
void Collect(const char* path, int32_t pid, void* context) {
  static_cast<std::vector<Match>*>(context)->push_back({path, pid});
}

TEST_F(RunningApplications, ListMatchingProcessesByBundleName) {
  std::vector<Match> matches;
  ASSERT_TRUE(Process::ListMatchingProcesses("x.app", &Collect, &matches, false));
  ASSERT_EQ(matches.size(), 2u);  // every instance, in the system's order
  EXPECT_EQ(matches[0].path, "/Applications/X.app");
  EXPECT_EQ(matches[0].pid, 300);
  EXPECT_EQ(matches[1].pid, 400);

  // Here the comparison runs the other way from nameOnly: the requested name has to begin with the
  // bundle's whole name. X.app.backup therefore finds both X.app instances, while X.ap and
  // Emberfall find none.
  const struct {
    const char* name;
    size_t count;
  } cases[] = {
      {"Emberfall Setup.app", 1},
      {"X.app.backup", 2},  // longer than a bundle name but starting with it
      {"/Somewhere/Else/X.app", 2},  // the last component counts
      {"\\Somewhere\\X.app\\", 2},
      {"X.ap", 0},
      {"Emberfall", 0},
      {"sleep", 0},
  };
  for (const auto& c : cases) {
    // Collect only appends, so matches of the previous case would be counted again. A case with no
    // match still returns true.
    matches.clear();
    ASSERT_TRUE(Process::ListMatchingProcesses(c.name, &Collect, &matches, true)) << c.name;
    EXPECT_EQ(matches.size(), c.count) << c.name;
  }
  EXPECT_FALSE(Process::ListMatchingProcesses(nullptr, &Collect, &matches, false));
  EXPECT_FALSE(Process::ListMatchingProcesses("X.app", nullptr, &matches, false));
}

TEST_F(RunningApplications, AnUnreadableIdOrListStopsTheWalk) {
  // The first entry is reported before the walk meets the id -1 and ends with false; 500 is never
  // reached, which leaves one match.
  source.Set({{300, "/Applications/X.app/Contents/MacOS/X"}, {-1, "/B/X.app/Contents/MacOS/X"}, {500, "/C/X.app/Contents/MacOS/X"}});
  std::vector<Match> matches;
  EXPECT_FALSE(Process::ListMatchingProcesses("X.app", &Collect, &matches, false));
  EXPECT_EQ(matches.size(), 1u);
  source.SetFailing(true);
  EXPECT_FALSE(Process::ListMatchingProcesses("X.app", &Collect, &matches, false));
  EXPECT_FALSE(Process::IsProcessRunning("/Applications/X.app", nullptr, false));
}

TEST(RunningApplicationsLive, ABundleThatRunsIsFound) {
  TempDir folder;
  const std::string bundle = MakeBundle(folder.path(), "Live Check", "Live Check", "Live Check", HelperPath());
  Platform::Launch::Spawned spawned;
  // The minute of sleep keeps the child alive through the checks; the test ends it itself.
  ASSERT_EQ(Platform::Launch::Spawn({bundle + "/Contents/MacOS/Live Check", {"sleep", "60000"}, "", false}, spawned), 0);
  // Polled, because the new program may not show up in the process list as soon as Spawn returns.
  EXPECT_TRUE(TestSupport::Eventually([&] { return Process::IsProcessRunning((bundle + "/Contents").c_str(), nullptr, false); }));
  std::vector<Match> matches;
  ASSERT_TRUE(Process::ListMatchingProcesses("Live Check.app", &Collect, &matches, false));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].pid, spawned.child->pid());
  ::kill(spawned.child->pid(), SIGKILL);
  // The kill only sends the signal; waiting makes sure the child has ended before the last check.
  ASSERT_TRUE(spawned.child->WaitForExit(10'000));
  EXPECT_FALSE(Process::IsProcessRunning(bundle.c_str(), nullptr, false));
}

}  // namespace
