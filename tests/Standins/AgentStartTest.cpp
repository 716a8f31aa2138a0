// The stand-in agent as a process: its start, what it leaves beside its
// bundle, its status answer, its token, and its end.
#include "AgentProcess.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare environ. It is handed to posix_spawn below so that the
// second agent gets the environment of the test.
extern char** environ;

namespace {

using Standin::Agent::AgentProcess;
using Standin::Journal::Entry;

// lstat looks at the path itself, so a symbolic link that leads to a socket does not count as one.
// A path that does not exist gives false.
bool IsSocket(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The journal's entries of one event.
std::vector<Entry> EntriesOf(const AgentProcess& agent, const std::string& event) {
  std::vector<Entry> found;
  // The entries are moved out, since this list is not used again once the wanted ones are taken.
  // They keep the order of the journal.
  for (Entry& entry : agent.Journal()) {
    if (entry.event == event) found.push_back(std::move(entry));
  }
  return found;
}

// Describes the status body down to its blanks and the order of its members. The groups are 1
// version, 2 pid, 3 user_id, 4 the token of 32 hex digits and 5 session. The raw string needs its
// own delimiter because the pattern contains a parenthesis followed by a quote, which would
// otherwise end it.
const std::regex kStatusLayout(
    R"re(\{"state": 1004, "version": "([^"]*)", "pid": (\d+), "user_id": "([^"]*)", "authorization": "([0-9a-f]{32})", "session": "([^"]*)"\})re");

TEST(AgentStart, ListensBesideItsBundleAndAnswersTheStatusInItsLayout) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Ready());
  // This is one argument holding three options on separate lines. The agent has to find the
  // session among them, as the abc in the status answer shows, and still journal the argument
  // undivided.
  const std::string argument = "--locale=enUS\n--session=abc\n--switcherretail";
  ASSERT_TRUE(agent.Start({argument}));
  const int port = agent.Port();
  ASSERT_GT(port, 0);

  // The port file holds the port alone, readable by everyone, written by nobody else.
  EXPECT_EQ(TestSupport::ReadFile(agent.PortFilePath()), std::to_string(port));
  EXPECT_EQ(TestSupport::Permissions(agent.PortFilePath()), 0644u);
  EXPECT_TRUE(IsSocket(agent.PrimaryPipe(port)));
  EXPECT_TRUE(IsSocket(agent.SecondaryPipe()));

  const auto status = agent.Http("GET", "/agent", "", false, {{"PID", "1"}});
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.status, 200);
  std::smatch member;
  // regex_match accepts only a match of the whole body, so anything before or behind the object
  // fails too. The groups read below are filled only if it succeeds.
  ASSERT_TRUE(std::regex_match(status.body, member, kStatusLayout)) << status.body;
  EXPECT_EQ(member[1], "7.1.0.4242");  // the bundle's own version
  EXPECT_EQ(std::stoi(member[2]), agent.Pid());
  EXPECT_EQ(member[3], std::to_string(getuid()));
  EXPECT_EQ(member[5], "abc");

  // The start line keeps the one argument as it came, line breaks and all.
  const auto starts = EntriesOf(agent, "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].arguments, std::vector<std::string>{argument});
  EXPECT_EQ(starts[0].pid, agent.Pid());
}

TEST(AgentStart, EveryStartHasAFreshTokenAndItsOwnSession) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start());
  const std::string first = agent.Token();
  // The session is read before the agent is stopped, because the next start replaces it. The
  // status request needs no token.
  const std::string firstSession = *Standin::Agent::JsonAt(agent.Http("GET", "/agent", "", false).body, "/session");
  ASSERT_TRUE(agent.Stop());
  ASSERT_TRUE(agent.Start());
  const std::string second = agent.Token();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(second.size(), 32u);
  EXPECT_NE(first, second);
  // Without a session given, each start makes one that fits the client's field.
  const std::string secondSession = *Standin::Agent::JsonAt(agent.Http("GET", "/agent", "", false).body, "/session");
  EXPECT_FALSE(firstSession.empty());
  // With 31 characters the client's field still has room for a closing NUL if it is 32 bytes long,
  // so a session made by the agent may not be longer.
  EXPECT_LE(secondSession.size(), 31u);
  EXPECT_NE(firstSession, secondSession);
}

TEST(AgentStart, TheScenarioRewritesTheStatusAnswer) {
  AgentProcess agent;
  // Members named in the scenario take the place of the real ones, and those listed under "omit"
  // are left out. No token can be read from this answer, so the request below is made without one.
  ASSERT_TRUE(agent.SetScenario(
      R"({"status": {"version": "9.8.7.6", "pid": 1, "user_id": "501", "session": "s1", "omit": ["authorization"]}})"));
  ASSERT_TRUE(agent.Start());
  const auto status = agent.Http("GET", "/agent", "", false);
  // The whole text is compared, which shows that the remaining members keep their order and their
  // blanks.
  EXPECT_EQ(status.body, R"({"state": 1004, "version": "9.8.7.6", "pid": 1, "user_id": "501", "session": "s1"})");
}

TEST(AgentStart, ALateStartWritesNoPortFileUntilItListens) {
  AgentProcess agent;
  ASSERT_TRUE(agent.SetScenario(R"({"start_delay_ms": 1500})"));
  ASSERT_TRUE(agent.Start());
  const auto start = EntriesOf(agent, "start");
  const auto listening = EntriesOf(agent, "listening");
  ASSERT_EQ(start.size(), 1u);
  ASSERT_EQ(listening.size(), 1u);
  // The journal counts in microseconds, so the delay of 1500 ms is 1,500,000 here. It is a lower
  // bound, since starting to listen takes some time of its own.
  EXPECT_GE(listening[0].timeUs - start[0].timeUs, 1'500'000);
  EXPECT_TRUE(TestSupport::PathExists(agent.PortFilePath()));
}

TEST(AgentStart, ASecondAgentOfTheSameBundleEndsAtOnce) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start());
  const std::string program = agent.BundlePath() + "/Contents/MacOS/Agent";
  // argv needs its closing null pointer, and posix_spawn takes pointers to non-const char, hence
  // the cast. The second agent is spawned by hand because `agent` looks after the first one.
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t second = -1;
  ASSERT_EQ(posix_spawn(&second, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = -1;
  // Waiting shows that the second process ends by itself, and it also collects its exit status.
  ASSERT_EQ(waitpid(second, &status, 0), second);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED has to be asked first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Both processes belong to the same bundle and write to the same journal, so the second one's
  // entry can be found through the first one's agent.
  EXPECT_EQ(EntriesOf(agent, "already_running").size(), 1u);
  // The first one serves on, at the same port.
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(TestSupport::ReadFile(agent.PortFilePath()), std::to_string(agent.Port()));
  EXPECT_EQ(agent.Http("GET", "/agent", "", false).status, 200);
}

// The cases cover an unknown member, values of a wrong type, a value that is not among the
// choices, and text that is no JSON. A nested member is named by its dotted path, such as
// games.ef.installed.
TEST(AgentStart, AScenarioItCannotUseStopsTheStart) {
  const struct {
    const char* scenario;
    const char* named;  // what the error names
  } cases[] = {
      {R"({"prot": 1})", "\"prot\""},
      {R"({"install": {"duration_ms": "long"}})", "install.duration_ms"},
      {R"({"faults": [{"path": "/game", "transport": "carrier pigeon"}]})", "transport"},
      {R"({"transports": "smoke"})", "transports"},
      {R"({"games": {"ef": {"installed": 1}}})", "games.ef.installed"},
      {"{", "not JSON"},
  };
  for (const auto& c : cases) {
    AgentProcess agent;
    ASSERT_TRUE(agent.SetScenario(c.scenario));
    EXPECT_FALSE(agent.Start({}, 10'000)) << c.scenario;
    // Exit code 2 tells a scenario that cannot be used from the 0 of a regular end.
    EXPECT_EQ(agent.WaitForExit(), 2) << c.scenario;
    const auto errors = EntriesOf(agent, "scenario_error");
    // Exactly one error is expected, and the index below relies on it.
    ASSERT_EQ(errors.size(), 1u) << c.scenario;
    EXPECT_NE(errors[0].other.at("text").find(c.named), std::string::npos) << errors[0].raw;
    EXPECT_FALSE(TestSupport::PathExists(agent.PortFilePath()));
  }
}

// ---- The end --------------------------------------------------------------

TEST(AgentShutdown, TheGoodbyeAndTheSignalEachEndItAndClearTheFolder) {
  const struct {
    const char* how;
    const char* reason;
  } cases[] = {{"DELETE", "delete"}, {"SIGTERM", "signal"}};
  for (const auto& c : cases) {
    AgentProcess agent;
    ASSERT_TRUE(agent.Start());
    // The port has to be taken down while the agent runs. It is part of the primary socket's name,
    // and the port file is gone by the time the socket is looked for.
    const int port = agent.Port();
    if (std::string(c.how) == "DELETE") {
      EXPECT_EQ(agent.Http("DELETE", "/agent").status, 200);
    } else {
      kill(agent.Pid(), SIGTERM);
    }
    // Being ended by SIGTERM counts as a regular exit with 0, so the agent must handle the signal
    // and not die of it; it could not clear its files otherwise.
    EXPECT_EQ(agent.WaitForExit(), 0) << c.how;
    EXPECT_FALSE(TestSupport::PathExists(agent.PortFilePath())) << c.how;
    EXPECT_FALSE(TestSupport::PathExists(agent.PrimaryPipe(port))) << c.how;
    EXPECT_FALSE(TestSupport::PathExists(agent.SecondaryPipe())) << c.how;
    const auto journal = agent.Journal();
    ASSERT_FALSE(journal.empty());
    // The stop entry has to be the last one, so nothing may be journaled once it is written.
    EXPECT_EQ(journal.back().event, "stop") << c.how;
    EXPECT_EQ(journal.back().other.at("reason"), c.reason) << c.how;
  }
}

TEST(AgentShutdown, AGoodbyeWithoutTheTokenIsRefused) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start());
  // The status request is the one thing allowed without a token. The same path with DELETE is
  // refused, and the agent goes on serving.
  EXPECT_EQ(agent.Http("DELETE", "/agent", "", false).status, 401);
  EXPECT_EQ(agent.Http("GET", "/agent", "", false).status, 200);
  EXPECT_TRUE(agent.Running());
}

TEST(AgentShutdown, APortFileThatNamesAnotherAgentStays) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start());
  // Someone else's agent took the file over meanwhile.
  TestSupport::WriteFile(agent.PortFilePath(), "1");
  // The agent may remove the file only if it still holds its own port. Here it holds 1, so it has
  // to be left alone, or the other agent could no longer be found.
  ASSERT_TRUE(agent.Stop());
  EXPECT_EQ(TestSupport::ReadFile(agent.PortFilePath()), "1");
}

TEST(AgentShutdown, ItEndsWhenItsBundleIsRemoved) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start());
  std::error_code error;
  // The running process is not ended by the removal of its files, so the agent has to notice by
  // itself that its bundle is gone.
  std::filesystem::remove_all(agent.BundlePath(), error);
  EXPECT_EQ(agent.WaitForExit(), 0);
  // The journal can still be read after the bundle is gone, and its last entry gives the reason
  // for the end.
  EXPECT_EQ(agent.Journal().back().other.at("reason"), "bundle_removed");
  EXPECT_FALSE(TestSupport::PathExists(agent.PortFilePath()));
}

}  // namespace
