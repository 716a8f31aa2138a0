// The road of one install, end to end: the setup application run headless
// from its bundle as a process, against the stand-in patch service, the
// stand-in update agent it extracts from its own archive and starts, and
// the stand-in desktop client the agent installs and launches, all in a
// temporary service folder. Each test reads what the processes left: the
// installer's output and log, the agent's and the client's journals.
#include "AgentProcess.h"
#include "PatchService.h"

#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Support/Files.h"
#include "Support/Waiting.h"
#include "System/ProcessFixtures.h"
#include "launch/Launch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace PS = Standin::PatchService;
using Standin::Journal::Entry;

// The build of the installer's own bundle; the patch service names no newer
// one.
constexpr const char* kInstallerBuild = "100";

// The bundle the test runs: SETUP_APPLICATION is its executable.
fs::path SetupBundle() { return fs::path(SETUP_APPLICATION).parent_path().parent_path().parent_path(); }

struct Outcome {
  int status = -1;                 // the installer's exit status
  std::vector<std::string> lines;  // what it printed
  std::vector<std::string> log;    // its log, without the times
};

// An installer run as a process: by default in a process-id namespace of
// its own, so that it sees only itself and what it starts (installers that
// other tests run at the same time are no "other instance" to it, and its
// agent and client end with it).
class Installer {
 public:
  // Runs the command (a program and its arguments); `Running()` tells
  // whether it started.
  explicit Installer(const std::vector<std::string>& command) {
    Platform::Launch::SpawnOptions spawn;
    spawn.executable = command.front();
    spawn.arguments.assign(command.begin() + 1, command.end());
    spawn.captureOutput = true;
    started_ = Platform::Launch::Spawn(spawn, spawned_) == 0;
  }
  static std::vector<std::string> InANamespace(const std::string& program, const std::vector<std::string>& options) {
    std::vector<std::string> command = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", program};
    command.insert(command.end(), options.begin(), options.end());
    return command;
  }
  ~Installer() {
    if (started_ && !spawned_.child->HasExited()) {
      ::kill(spawned_.child->pid(), SIGKILL);
      spawned_.child->WaitForExit(30'000);
    }
    if (spawned_.output != -1) ::close(spawned_.output);
  }
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  bool Running() const { return started_; }

  // The installer's process id as this test sees it (in a namespace: its
  // first process, the one child of unshare); -1 when it did not show within
  // ten seconds.
  int Pid() const {
    const std::string children = "/proc/" + std::to_string(spawned_.child->pid()) + "/task/" +
                                 std::to_string(spawned_.child->pid()) + "/children";
    int pid = -1;
    TestSupport::Eventually([&] {
      pid = std::atoi(TestSupport::ReadFile(children).c_str());
      return pid > 0;
    });
    return pid > 0 ? pid : -1;
  }

  // Reads its output to the end, waits for its end and reads its log.
  Outcome Finish() {
    Outcome outcome;
    if (!started_) return outcome;
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(spawned_.output, buffer, sizeof buffer)) > 0;) output.append(buffer, size_t(n));
    if (!spawned_.child->WaitForExit(180'000)) return outcome;
    outcome.status = spawned_.child->TerminationStatus();
    outcome.lines = TestSupport::Lines(output);
    for (const std::string& line : outcome.lines) {
      if (line.rfind("log ", 0) != 0) continue;
      for (const std::string& logged : TestSupport::Lines(TestSupport::ReadFile(line.substr(4))))
        outcome.log.push_back(logged.find(" - ") == std::string::npos ? logged : logged.substr(logged.find(" - ") + 3));
    }
    return outcome;
  }

 private:
  bool started_ = false;
  Platform::Launch::Spawned spawned_;
};

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "an ordinary user's installer restarts elevated first";
    // The service folder holds the agent of the installer's build (the
    // switcher and its versioned folder), so a run neither extracts nor
    // verifies it unless a test empties the folder.
    ASSERT_TRUE(agent.Ready());
    fs::create_directories(agent.AgentFolder() + "/Agent.4242");
    fs::copy(agent.BundlePath(), agent.AgentFolder() + "/Agent.4242/Agent.app", fs::copy_options::recursive);
    ASSERT_TRUE(patch.Start(PS::DefaultProgram()));
    ASSERT_TRUE(patch.Script(PS::kPath, PS::RecordsReply({
                                            {"VKSB", "Mac", std::string("http://127.0.0.1/setup.mfil;;;") + kInstallerBuild},
                                            {"VCLT", "blob", "vantor-client;Instructions;;vantor.json"},
                                        })));
  }

  // The installed client's journal, beside its bundle.
  // An empty service folder: the agent comes from the installer's archive.
  void EmptyServiceFolder() {
    fs::remove_all(agent.BundlePath());
    fs::remove_all(agent.AgentFolder() + "/Agent.4242");
  }

  std::string ClientJournal() const {
    return (chosenFolder.empty() ? agent.AgentFolder() + "/Games" : chosenFolder) + "/Vantor/Vantor.journal";
  }

  // The installer (the bundle's executable, or another one) with the
  // installer options and the headless answers of the environment; the
  // service folder is the shared data's "Vantor", where the agent client
  // looks for the agent too.
  std::unique_ptr<Installer> Start(std::vector<std::string> options = {},
                                   const std::string& program = SETUP_APPLICATION, const char* install = nullptr) {
    ProcessFixtures::ScopedEnvironment data("XDG_DATA_HOME", (agent.Root() + "/Apps").c_str());
    ProcessFixtures::ScopedEnvironment config("XDG_CONFIG_HOME", (home / "config").c_str());
    ProcessFixtures::ScopedEnvironment answer("TARNWICK_HEADLESS_INSTALL", install);
    ProcessFixtures::ScopedEnvironment folder("TARNWICK_HEADLESS_FOLDER", chosenFolder.empty() ? nullptr : chosenFolder.c_str());
    ProcessFixtures::ScopedEnvironment shortcut("TARNWICK_HEADLESS_SHORTCUT", shortcutAnswer);
    options.push_back("--patchurl=" + patch.Url(PS::kPath));
    return std::make_unique<Installer>(Installer::InANamespace(program, options));
  }
  Outcome Install(std::vector<std::string> options = {}, const std::string& program = SETUP_APPLICATION) {
    return Start(std::move(options), program)->Finish();
  }

  bool Scenario(const std::string& json) { return agent.SetScenario(json); }

  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static int Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  static std::string Dump(const Outcome& outcome) {
    std::string text;
    for (const std::string& line : outcome.lines) text += line + "\n";
    text += "--- log\n";
    for (const std::string& line : outcome.log) text += line + "\n";
    return text;
  }

  // The client's starts, each with the arguments it received.
  std::vector<std::vector<std::string>> ClientStarts() const {
    std::vector<std::vector<std::string>> starts;
    for (const Entry& entry : Standin::Journal::ReadEntries(ClientJournal()))
      if (entry.event == "start") starts.push_back(entry.arguments);
    return starts;
  }
  int AgentRequests(const std::string& verb, const std::string& path) const {
    int count = 0;
    for (const Entry& request : agent.Requests(path)) count += request.verb == verb;
    return count;
  }

  Standin::Agent::AgentProcess agent;
  Standin::Httpd::ServerProcess patch;
  TestSupport::TempDir home;
  std::string chosenFolder;              // the folder chooser's answer ("" : the offered one)
  const char* shortcutAnswer = nullptr;  // "0" unticks the shortcut
};

// The client's command line of an install launch from this installer; the
// language and region come last when the installer answered the install.
const std::vector<std::string> kInstallLaunch = {"--foo=bar",           "--install",          "--game=ef_beta",
                                                 "--installlocale=enUS", "--installregion=US", "--torrentinstall"};
std::vector<std::string> Answered(std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), {"--setlanguage=enUS", "--setregion=US"});
  return arguments;
}

TEST_F(Road, AFirstInstallFromAnEmptyServiceFolderEndsWithTheClientRunning) {
  EmptyServiceFolder();
  ASSERT_TRUE(Scenario(R"({"agent_update": {"duration_ms": 300}, "install": {"duration_ms": 500}})"));
  const Outcome outcome = Install({"--foo=bar"});
  ASSERT_EQ(outcome.status, 0) << Dump(outcome);

  // The agent came from the installer's archive, whole, and verified the
  // first time.
  EXPECT_TRUE(fs::is_regular_file(agent.AgentFolder() + "/Agent.4242/Agent.app/Contents/MacOS/Agent"));
  EXPECT_TRUE(fs::is_regular_file(agent.AgentFolder() + "/Agent.app/Contents/Resources/Vantor.app/Contents/MacOS/Vantor"));
  EXPECT_TRUE(Has(outcome.log, "Agent needs to update. Extracting Agent.")) << Dump(outcome);
  EXPECT_TRUE(Has(outcome.log, "Verifying Agent."));
  EXPECT_FALSE(Has(outcome.log, "Could not verify an extracted version of Agent."));
  EXPECT_EQ(Count(outcome.log, "Extracting Agent."), 0);

  // Started, its own update seen through, the client installed with the
  // form answered, then launched.
  const auto journal = agent.Journal();
  EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const Entry& e) { return e.event == "listening"; }));
  EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const Entry& e) {
    return e.event == "operation" && e.other.count("kind") && e.other.at("kind") == "agent_update";
  })) << "the agent's own update";
  bool finalized = false;
  for (const Entry& request : agent.Requests("/install/vantor")) {
    if (request.body.find("\"finalized\":true") != std::string::npos &&
        request.body.find("\"game_dir\":\"" + agent.AgentFolder() + "/Games/Vantor\"") != std::string::npos &&
        request.body.find("\"language\":[\"enUS\"]") != std::string::npos)
      finalized = true;
  }
  EXPECT_TRUE(finalized) << "the answers went out with the offered folder and language, finalized";
  EXPECT_TRUE(fs::is_directory(agent.AgentFolder() + "/Games/Vantor/Vantor.app"));
  EXPECT_TRUE(Has(outcome.lines, "window: installing"));

  const auto starts = ClientStarts();
  ASSERT_EQ(starts.size(), 1u) << Dump(outcome);
  EXPECT_EQ(starts[0], Answered(kInstallLaunch));
  EXPECT_TRUE(Has(outcome.log, "Launch successful.")) << Dump(outcome);
  EXPECT_TRUE(Has(outcome.lines, "finished without error"));
}

TEST_F(Road, TheUsersFolderAndShortcutChoicesReachTheAgent) {
  ASSERT_TRUE(Scenario(R"({"install": {"duration_ms": 300}})"));
  chosenFolder = home / "Games";
  fs::create_directories(chosenFolder);
  shortcutAnswer = "0";
  const Outcome outcome = Install();
  ASSERT_EQ(outcome.status, 0) << Dump(outcome);
  const std::string chosen = chosenFolder + "/Vantor";
  EXPECT_TRUE(Has(outcome.lines, "window: folder chosen " + chosen)) << Dump(outcome);
  bool finalized = false;
  for (const Entry& request : agent.Requests("/install/vantor")) {
    if (request.body.find("\"finalized\":true") == std::string::npos) continue;
    finalized = true;
    EXPECT_NE(request.body.find("\"game_dir\":\"" + chosen + "\""), std::string::npos) << request.body;
    EXPECT_NE(request.body.find("\"shortcut\":\"none\""), std::string::npos) << request.body;
  }
  EXPECT_TRUE(finalized);
  EXPECT_TRUE(fs::is_directory(chosen + "/Vantor.app")) << "installed where the user chose";
  EXPECT_EQ(ClientStarts().size(), 1u);
  EXPECT_FALSE(fs::exists(agent.AgentFolder() + "/Games/Vantor")) << "nothing in the offered folder";
}

TEST_F(Road, AnInstalledClientIsUpdatedAndLaunchedWithoutTheInstallAnswers) {
  ASSERT_TRUE(Scenario(R"({"games": {"vantor": {"installed": true, "current_version": "1.0.0.1"}},
                           "update": {"duration_ms": 300}})"));
  const Outcome outcome = Install({"--foo=bar"});
  ASSERT_EQ(outcome.status, 0) << Dump(outcome);
  EXPECT_FALSE(Has(outcome.log, "Agent needs to update. Extracting Agent.")) << "the agent on disk is current";
  EXPECT_FALSE(Has(outcome.log, "Verifying Agent."));
  EXPECT_EQ(AgentRequests("POST", "/install"), 0) << "nothing installed";
  EXPECT_EQ(AgentRequests("POST", "/update"), 1);
  EXPECT_FALSE(Has(outcome.lines, "window: landing"));
  const auto starts = ClientStarts();
  ASSERT_EQ(starts.size(), 1u) << Dump(outcome);
  EXPECT_EQ(starts[0], kInstallLaunch);
  EXPECT_TRUE(Has(outcome.log, "Launch successful."));
}

TEST_F(Road, ALaunchTheAgentRefusesAsBlockedIsTriedAgainAndAnotherRefusalEndsIt) {
  struct Case {
    const char* faults;
    int status;
    int launches;         // the launch requests the agent received
    size_t clientStarts;  // the client's starts
    const char* last;     // the installer's last line
  };
  const std::vector<Case> cases = {
      {R"([{"verb": "POST", "path": "/gamesession", "times": 2, "error": 2410}])", 0, 3, 1, "finished without error"},
      {R"([{"verb": "POST", "path": "/gamesession", "times": -1, "error": 2500}])", 3, 1, 0,
       "finished with error 12 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    ASSERT_TRUE(Scenario(std::string(R"({"games": {"vantor": {"installed": true}}, "faults": )") + c.faults + "}"));
    const Outcome outcome = Install({"--foo=bar"});
    EXPECT_EQ(outcome.status, c.status) << Dump(outcome);
    EXPECT_EQ(AgentRequests("POST", "/gamesession"), c.launches) << Dump(outcome);
    EXPECT_EQ(ClientStarts().size(), c.clientStarts);
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ(outcome.lines[outcome.lines.size() - 2].rfind(c.last, 0), 0u) << Dump(outcome);
    // The next case starts from a fresh journal.
    fs::remove(agent.JournalPath());
    fs::remove(ClientJournal());
  }
}

TEST_F(Road, AQuitWhileTheLaunchIsUnansweredEndsTheWaitWithError12) {
  // The agent takes 15 s to answer the launch (the installer ends once the
  // request in flight is answered).
  ASSERT_TRUE(Scenario(R"({"games": {"vantor": {"installed": true}},
                           "faults": [{"verb": "POST", "path": "/gamesession", "times": -1, "delay_ms": 15000}]})"));
  const auto installer = Start({"--foo=bar"});
  ASSERT_TRUE(installer->Running());
  // The installer's log says when it has asked for the launch.
  const fs::path logs = agent.Root() + "/Apps/Vantor/Setup/ef_beta/Log";
  const auto asked = [&] {
    std::error_code error;
    for (const auto& file : fs::directory_iterator(logs, error)) {
      if (TestSupport::ReadFile(file.path()).find("Agent launching Client to install ef_beta.") != std::string::npos)
        return true;
    }
    return false;
  };
  bool launching = false;
  for (int i = 0; i < 6 && !launching; ++i) launching = TestSupport::Eventually(asked);
  ASSERT_TRUE(launching);
  const int pid = installer->Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);

  const Outcome outcome = installer->Finish();
  EXPECT_TRUE(Has(outcome.log, "Failed to launch Tarnwick Launcher executable")) << Dump(outcome);
  EXPECT_TRUE(std::any_of(outcome.lines.begin(), outcome.lines.end(), [](const std::string& line) {
    return line.rfind("window: error 12 ", 0) == 0;
  })) << Dump(outcome);
  EXPECT_FALSE(Has(outcome.log, "Launch successful."));
}

TEST_F(Road, AnAgentOfAnotherUserEndsTheRunWithError22) {
  ASSERT_TRUE(Scenario(R"({"status": {"user_id": "4711"}})"));
  const Outcome outcome = Install();
  EXPECT_EQ(outcome.status, 3) << Dump(outcome);
  EXPECT_TRUE(Has(outcome.log, "Agent is already running by another user account. Shutting down..."));
  EXPECT_EQ(AgentRequests("POST", "/gamesession"), 0);
  EXPECT_TRUE(ClientStarts().empty());
  ASSERT_GE(outcome.lines.size(), 2u);
  EXPECT_EQ(outcome.lines[outcome.lines.size() - 2].rfind("finished with error 22 ", 0), 0u) << Dump(outcome);
}

TEST_F(Road, AnAgentThatFailsVerificationIsExtractedOnceMoreAndThenStartedAsItIs) {
  // A copy of the bundle whose archive holds the agent uncompressed, one
  // byte of its identifier flipped after the archive recorded its digest.
  const fs::path bundle = home / "Emberfall Beta Setup.app";
  fs::copy(SetupBundle(), bundle, fs::copy_options::recursive);
  const std::string archive = (bundle / "Contents/Resources/SetupOSX.kvl").string();
  fs::remove(archive);
  ASSERT_EQ(std::system(("'" KVL_TOOL "' create '" + archive + "' '" SETUP_TREE "' --compression none > /dev/null").c_str()),
            0);
  std::string bytes = TestSupport::ReadFile(archive);
  const size_t at = bytes.find("net.vantor.agent<");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 15] ^= 0x01;
  TestSupport::WriteFile(archive, bytes);

  EmptyServiceFolder();
  ASSERT_TRUE(Scenario(R"({"games": {"vantor": {"installed": true}}})"));
  const Outcome outcome = Install({"--foo=bar"}, (bundle / "Contents/MacOS/Emberfall Beta Setup").string());
  EXPECT_EQ(outcome.status, 0) << Dump(outcome);
  EXPECT_EQ(Count(outcome.log, "Agent needs to update. Extracting Agent."), 1) << Dump(outcome);
  EXPECT_EQ(Count(outcome.log, "Extracting Agent."), 1) << "once more, not again and again";
  EXPECT_EQ(Count(outcome.log, "Verifying Agent."), 1);
  EXPECT_TRUE(Has(outcome.log, "Could not verify an extracted version of Agent."));
  EXPECT_EQ(ClientStarts().size(), 1u) << "the run goes on with the agent it has";
}

TEST_F(Road, ASecondInstanceQuitsQuietly) {
  ASSERT_TRUE(Scenario(R"({"install": {"duration_ms": 500}})"));
  // The first one waits at the landing screen.
  const auto first = Start({}, SETUP_APPLICATION, "0");
  ASSERT_TRUE(first->Running());
  ASSERT_TRUE(agent.WaitForEntry([](const Entry& e) { return e.event == "request" && e.path == "/install/vantor"; },
                                 120'000));
  const int pid = first->Pid();
  ASSERT_GT(pid, 0);

  // The second one starts beside it, in its namespace.
  Outcome second;
  {
    ProcessFixtures::ScopedEnvironment data("XDG_DATA_HOME", (agent.Root() + "/Apps").c_str());
    ProcessFixtures::ScopedEnvironment config("XDG_CONFIG_HOME", (home / "config").c_str());
    Installer beside({"/usr/bin/nsenter", "--target", std::to_string(pid), "--pid", "--mount", SETUP_APPLICATION,
                      "--patchurl=" + patch.Url(PS::kPath)});
    ASSERT_TRUE(beside.Running());
    second = beside.Finish();
  }
  EXPECT_EQ(second.status, 0) << Dump(second);
  EXPECT_TRUE(Has(second.lines, "finished without error")) << Dump(second);
  EXPECT_FALSE(Has(second.lines, "window: landing")) << "it showed nothing of the road";

  // The first one carries on until its user closes it.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const Outcome outcome = first->Finish();
  EXPECT_EQ(outcome.status, 0) << Dump(outcome);
  EXPECT_TRUE(Has(outcome.lines, "quit requested"));
  EXPECT_TRUE(ClientStarts().empty());
}

}  // namespace
