/*
 * Starts real programs and checks how their ends, output, arguments and failures are reported.
 * Start and Shell wrap Spawn and return the child, whose WaitForExit must succeed before its
 * status means anything. Captured output arrives on a descriptor that the test reads and closes or
 * passes to DiscardOutput. The last two tests cover processes followed by pid with Watch, and
 * OpenApplication, which may hand back an instance that is already running.
 */
#include "launch/Launch.h"
#include "processes/Processes.h"

#include "Support/Waiting.h"
#include "System/ProcessFixtures.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace Launch = Platform::Launch;
using TestSupport::TempDir;

namespace {

// Starts the program; the shell and the system's small tools stand in for
// the programs the tests need.
std::shared_ptr<Launch::Child> Start(const std::string& program, std::vector<std::string> arguments,
                                     Launch::Spawned* spawned = nullptr, bool captureOutput = false,
                                     std::string workingDirectory = "") {
  Launch::Spawned started;
  // Spawn returns 0 or an errno value. A failure is recorded here without stopping the test, so
  // the returned child may be null.
  EXPECT_EQ(Launch::Spawn({program, std::move(arguments), std::move(workingDirectory), captureOutput}, started), 0);
  // The copy shares the child and holds the same descriptor number, so the caller is the one to
  // close it.
  if (spawned) *spawned = started;
  return started.child;
}

std::shared_ptr<Launch::Child> Shell(const std::string& script, Launch::Spawned* spawned = nullptr,
                                     bool captureOutput = false) {
  return Start("/bin/sh", {"-c", script}, spawned, captureOutput);
}

TEST(Launch, ExitCodesAndSignalsAreRecorded) {
  auto child = Shell("exit 7");
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForExit(10'000));
  EXPECT_EQ(child->TerminationStatus(), 7);
  EXPECT_FALSE(child->ExitedBySignal());

  auto sleeper = Start("/bin/sleep", {"60"});
  // Waiting 20 ms on a 60 second sleep must time out, and until the child has ended its status
  // reads -1.
  EXPECT_FALSE(sleeper->WaitForExit(20));
  EXPECT_EQ(sleeper->TerminationStatus(), -1);
  ASSERT_EQ(::kill(sleeper->pid(), SIGTERM), 0);
  ASSERT_TRUE(sleeper->WaitForExit(10'000));
  EXPECT_TRUE(sleeper->ExitedBySignal());
  // After a signal the status is the signal number, so ExitedBySignal is needed to tell it from an
  // exit code of the same value.
  EXPECT_EQ(sleeper->TerminationStatus(), SIGTERM);
}

TEST(Launch, FailuresAreReportedAndStartNothing) {
  TempDir folder;
  Launch::Spawned spawned;
  EXPECT_EQ(Launch::Spawn({folder / "missing", {}, "", false}, spawned), ENOENT);
  // A newly written file has no execute permission, hence EACCES where the missing file gave
  // ENOENT.
  std::ofstream(folder / "plain") << "not a program";
  EXPECT_EQ(Launch::Spawn({folder / "plain", {}, "", false}, spawned), EACCES);
  // The program exists, so this ENOENT can only come from the working folder.
  EXPECT_EQ(Launch::Spawn({"/bin/true", {}, folder / "no-such-folder", false}, spawned), ENOENT);
  EXPECT_FALSE(spawned.child);
}

TEST(Launch, ArgumentsReachTheProgramUntouched) {
  TempDir folder;
  // The shell takes the first word after the script as $0, here the report's path, and the rest as
  // $@. printf repeats its format for each argument, so four arguments give four lines, one of
  // them empty.
  const std::string report = folder / "report";
  // The script is fixed; what follows it is data that no shell parses.
  auto child = Start("/bin/sh", {"-c", "printf '%s\\n' \"$@\" > \"$0\"", report, "$(touch pwned)", "a b", "", "'\"; ls"});
  ASSERT_TRUE(child->WaitForExit(10'000));
  ASSERT_EQ(child->TerminationStatus(), 0);
  EXPECT_EQ(TestSupport::Lines(TestSupport::ReadFile(report)),
            (std::vector<std::string>{"$(touch pwned)", "a b", "", "'\"; ls"}));
  EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));
}

TEST(Launch, TheChildRunsInItsWorkingDirectory) {
  TempDir folder;
  auto child = Start("/bin/sh", {"-c", "pwd > where"}, nullptr, false, folder.path());
  ASSERT_TRUE(child->WaitForExit(10'000));
  // The shell prints the resolved path when the PWD it inherited names another folder, so the
  // expected path is resolved as well.
  EXPECT_EQ(TestSupport::ReadFile(folder / "where"), std::filesystem::canonical(folder.path()).string() + "\n");
}

TEST(Launch, CapturedOutputArrivesWhole) {
  Launch::Spawned spawned;
  // 100000 bytes are more than the 65536 a Linux pipe holds by default, so the reading has to come
  // before the wait; the other way round the child would block on its write.
  auto child = Shell("head -c 100000 /dev/zero", &spawned, true);
  ASSERT_GE(spawned.output, 0);
  size_t total = 0;
  char buffer[8192];
  // The read returns 0 only once all write ends are closed, so a copy left open in this process
  // would hang the loop.
  ssize_t got;
  while ((got = ::read(spawned.output, buffer, sizeof buffer)) > 0) total += static_cast<size_t>(got);
  ::close(spawned.output);
  EXPECT_EQ(total, 100000u);
  ASSERT_TRUE(child->WaitForExit(10'000));
  EXPECT_EQ(child->TerminationStatus(), 0);
}

TEST(Launch, DiscardedOutputNeverBlocksTheChild) {
  // Far more than a pipe holds: the child ends only if someone drains it.
  Launch::Spawned spawned;
  auto child = Shell("head -c 4000000 /dev/zero", &spawned, true);
  Launch::DiscardOutput(spawned.output);
  ASSERT_TRUE(child->WaitForExit(10'000));
  EXPECT_EQ(child->TerminationStatus(), 0);
}

TEST(Launch, NoZombiesAfterManyChildren) {
  // The whole batch is started before the first wait, so many children can be finished and
  // unreaped at the same time.
  std::vector<std::shared_ptr<Launch::Child>> children;
  for (int i = 0; i < 100; ++i) children.push_back(Start("/bin/true", {}));
  for (auto& child : children) ASSERT_TRUE(child->WaitForExit(10'000));
  EXPECT_TRUE(TestSupport::Eventually([] { return ProcessFixtures::CountZombieChildren() == 0; }));
}

TEST(Launch, WatchSeesTheEndOfAProcessThatIsNotOurs) {
  // A grandchild: its parent (a shell) reaps it, the watch only sees it go.
  TempDir folder;
  Launch::Spawned spawned;
  // The shell prints the pid of the sleep and then stays in wait, so it remains the parent that
  // reaps it.
  ASSERT_EQ(Launch::Spawn({"/bin/sh", {"-c", "sleep 60 & echo $!; wait"}, "", true}, spawned), 0);
  char text[32] = {};
  // One read is enough, and reading to end of file would take 60 seconds because the sleep
  // inherited the write end. The last byte stays zero to end the text for atoi.
  ASSERT_GT(::read(spawned.output, text, sizeof text - 1), 0);
  ::close(spawned.output);
  const int32_t pid = std::atoi(text);
  auto watched = Launch::Watch(pid);
  ASSERT_TRUE(watched);
  EXPECT_FALSE(watched->WaitForExit(20));
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(watched->WaitForExit(10'000));
  // Only a parent can collect an exit status, so it stays -1 even though the end was seen.
  EXPECT_EQ(watched->TerminationStatus(), -1);
  // With the sleep gone, the shell's wait returns and the shell ends too.
  EXPECT_TRUE(spawned.child->WaitForExit(10'000));
  EXPECT_FALSE(Launch::Watch(-1));
}

TEST(Launch, OpenApplicationReusesARunningInstanceUnlessAskedForANewOne) {
  TempDir folder;
  // The bundle's executable is /bin/sleep, so the launch argument is the number of seconds an
  // instance lives.
  const std::string bundle = ProcessFixtures::MakeBundle(folder.path(), "Single", "Single", "Single", "/bin/sleep");
  const std::string executable = bundle + "/Contents/MacOS/Single";
  std::shared_ptr<Launch::Child> first, second, third;
  ASSERT_EQ(Launch::OpenApplication(executable, Launch::kLSLaunchNewInstance, {"60"}, first), Launch::noErr);
  // Visible in the process list once it has exec'd.
  ASSERT_TRUE(TestSupport::Eventually([&] {
    std::vector<Platform::Processes::Application> running;
    Platform::Processes::RunningApplications(running);
    for (const auto& application : running)
      if (application.pid == first->pid()) return true;
    return false;
  }));
  // The running instance is returned and the argument 0 starts nothing; a new process would have
  // another pid.
  ASSERT_EQ(Launch::OpenApplication(executable, Launch::kLSLaunchDefaults, {"0"}, second), Launch::noErr);
  EXPECT_EQ(second->pid(), first->pid());
  ASSERT_EQ(Launch::OpenApplication(executable, Launch::kLSLaunchNewInstance, {"0"}, third), Launch::noErr);
  EXPECT_NE(third->pid(), first->pid());
  // The third instance sleeps 0 seconds and ends on its own while the first is still running.
  ASSERT_TRUE(third->WaitForExit(10'000));
  EXPECT_EQ(third->TerminationStatus(), 0);

  ::kill(first->pid(), SIGKILL);
  ASSERT_TRUE(first->WaitForExit(10'000));
  EXPECT_TRUE(second->WaitForExit(10'000));  // the reused instance's end is seen too

  std::shared_ptr<Launch::Child> none;
  EXPECT_EQ(Launch::OpenApplication(folder / "missing", 0, {}, none), Launch::kLSApplicationNotFoundErr);
  std::ofstream(folder / "plain") << "text";
  // A file that exists but cannot be executed gives a different error from a missing one.
  EXPECT_EQ(Launch::OpenApplication(folder / "plain", 0, {}, none), Launch::kLSLaunchFailedErr);
}

}  // namespace
