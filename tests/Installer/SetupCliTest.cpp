// setup-cli run as a program: the stages it prints, the error a run ends
// with and its exit status.
#include "System/ProcessFixtures.h"

#include "Support/Files.h"
#include "launch/Launch.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TestSupport::TempDir;

// The defaults stand for a run that gave no exit status: if the program cannot be started or does
// not end in time, status stays -1 and lines stays empty, so a test that expects 0, 2 or 3 fails.
struct Result {
  int status = -1;
  std::vector<std::string> lines;
};

class SetupCli : public ::testing::Test {
 protected:
  // Runs setup-cli with the arguments in a world of its own (its shared
  // data and preferences in the test's folder).
  Result Run(std::vector<std::string> arguments) {
    // Both variables have to be set before the spawn for the child to see the test's folders, and
    // the named objects keep them set until Run returns.
    ProcessFixtures::ScopedEnvironment data("XDG_DATA_HOME", (dir / "data").c_str());
    ProcessFixtures::ScopedEnvironment config("XDG_CONFIG_HOME", (dir / "config").c_str());
    Platform::Launch::SpawnOptions options;
    options.executable = SETUP_CLI;
    options.arguments = std::move(arguments);
    options.captureOutput = true;
    Platform::Launch::Spawned spawned;
    Result result;
    if (Platform::Launch::Spawn(options, spawned) != 0) return result;
    std::string output;
    char buffer[4096];
    // The output is drained to its end before the wait, because a child that filled the pipe would
    // block in its write and never exit.
    for (ssize_t n; (n = ::read(spawned.output, buffer, sizeof buffer)) > 0;) output.append(buffer, size_t(n));
    ::close(spawned.output);
    if (!spawned.child->WaitForExit(60'000)) return result;
    result.status = spawned.child->TerminationStatus();
    result.lines = TestSupport::Lines(output);
    return result;
  }

  // Compares whole lines, so an expected text that is only the beginning or a part of a printed
  // line does not count as found.
  static bool Has(const Result& result, const std::string& line) {
    for (const std::string& l : result.lines)
      if (l == line) return true;
    return false;
  }

  TempDir dir;
};

TEST_F(SetupCli, PrintsEveryStageOfARunInOrder) {
  // CHECK_CLIENT is scripted as missing twice because it is visited again after the search for an
  // unregistered client; only the second miss leads on to INSTALL_CLIENT.
  const Result result = Run({"--on", "CHECK_CLIENT=missing,missing", "--", "--vantdir=" + (dir / "Vantor")});
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> stages;
  // Keeps lines of the form "STAGE ok": in "CHECK_AGENT ok" the first space is at 11 and the
  // length is 14. The npos test comes first because for a two-character line size() - 3 wraps
  // around to npos, which would let a bare "ok" through.
  for (const std::string& line : result.lines)
    if (line.find(' ') != std::string::npos && line.find(' ') == line.size() - 3 && line.substr(line.size() - 2) == "ok")
      stages.push_back(line);
  const std::vector<std::string> expected = {
      "GET_SESSION_HASH ok", "CHECK_PERMISSIONS ok", "CHECK_RUNNING_INSTANCE ok", "CHECK_ELEVATION ok",
      "UPDATE_BOOTSTRAPPER ok", "EXTRACT_AGENT ok", "START_AGENT ok", "CHECK_AGENT ok", "UPDATE_AGENT ok",
      "CHECK_UNREGISTERED_CLIENT ok", "INSTALL_CLIENT ok", "UPDATE_CLIENT ok", "LAUNCH_CLIENT ok"};
  EXPECT_EQ(stages, expected);
  EXPECT_TRUE(Has(result, "CHECK_CLIENT missing"));
  EXPECT_TRUE(Has(result, "finished without error"));
  EXPECT_TRUE(Has(result, "mode 1, service folder " + (dir / "Vantor")));
  EXPECT_TRUE(TestSupport::PathExists(dir / "Vantor/Setup/ef_beta/Log"));
}

TEST_F(SetupCli, ShowsTheErrorARunEndsWith) {
  // The first failure of START_AGENT is answered by extracting the agent again, the second is
  // final, so two scripted failures are enough to reach the error.
  const Result result = Run({"--on", "START_AGENT=fail:7,fail:7", "--on", "EXTRACT_AGENT=ok,verified", "--",
                             "--vantdir=" + (dir / "Vantor")});
  EXPECT_EQ(result.status, 3);
  EXPECT_TRUE(Has(result, "EXTRACT_AGENT verified"));
  const std::string shown =
      "window: error 7 TWKAPPBTS00007: Something went wrong while trying to launch a program. Please wait one "
      "minute and try again. If it happens again, try restarting your computer.";
  EXPECT_TRUE(Has(result, shown));
  EXPECT_TRUE(Has(result, "quit after the error"));

  // An error passed on the command line ends the run in the same way, here in the language asked
  // for. The last character of the shown code counts on in letters after 9, so 16 appears as G
  // where 7 appeared as 7.
  const Result requested = Run({"--", "--vantdir=" + (dir / "Vantor"), "--error=16", "--lang=deDE"});
  EXPECT_EQ(requested.status, 3);
  EXPECT_TRUE(Has(requested,
                  "finished with error 16 TWKAPPBTS0000G: Deine Festplatte ist voll! Bitte schaffe etwas Platz und "
                  "versuche es erneut."));
}

TEST_F(SetupCli, TheProgramsNameDecidesTheModeAndBadScriptsAreRefused) {
  // Only the program's name differs from the first test's run, and the mode goes from 1 to 0.
  const Result launcher = Run({"--process", dir / "Emberfall.app", "--", "--vantdir=" + (dir / "Vantor")});
  EXPECT_EQ(launcher.status, 0);
  EXPECT_TRUE(Has(launcher, "mode 0, service folder " + (dir / "Vantor")));
  // An unknown stage, an unknown answer and an unknown option each give status 2, which keeps a
  // refused command line apart from a run that ended with an error (3).
  EXPECT_EQ(Run({"--on", "NO_SUCH_STAGE=ok"}).status, 2);
  EXPECT_EQ(Run({"--on", "CHECK_CLIENT=sideways"}).status, 2);
  EXPECT_EQ(Run({"--bogus"}).status, 2);
}

}  // namespace
