// The setup program's road, end to end: `setup-road` run as a process, as
// `scripts/run` runs it, with the setup application in its window on an X
// server of the test's own, against the stand-ins as real processes. Each
// test reads what the road left (--keep): the stand-ins' journals, the
// installer's log, the window's frames and screenshots, crash reports; and
// checks that nothing the road started still runs.
//
// Each road runs in process and network namespaces of its own (unshare), as
// on a machine of its own: another setup application running elsewhere on
// the machine (one instance runs per user) and anything else that talks to
// the collectors' fixed ports stay out of it. The X server stays outside,
// so it never takes over another one's display.
#include "CollectorJournal.h"
#include "Journal.h"

#include "Support/Files.h"
#include "Window/Display.h"
#include "Window/Pictures.h"
#include "launch/Launch.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Standin::Journal::Entry;

// Every road ends well within this; a road that does not is a failure,
// never a hang.
constexpr int kRoadSeconds = 240;

// The client's command line of an install launch from this installer.
const std::vector<std::string> kInstallLaunch = {"--install",          "--game=ef_beta",  "--installlocale=enUS",
                                                 "--installregion=US", "--torrentinstall", "--setlanguage=enUS",
                                                 "--setregion=US"};

struct Road {
  int status = -1;
  std::string output;
  std::string keep;     // what the road left
  std::string service;  // the service folder it ran in (gone by now)

  std::string Dump() const { return output; }
  std::string AgentJournal() const { return keep + "/Apps/Vantor/Agent/Agent.journal"; }
  // The installer's logs, oldest first.
  std::vector<std::string> Logs() const {
    std::vector<std::string> logs;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(keep + "/Apps/Vantor/Setup", error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().filename().string().rfind("Setup-", 0) == 0) logs.push_back(it->path());
    }
    std::sort(logs.begin(), logs.end());
    return logs;
  }
  // The messages of a log, without their times.
  static std::vector<std::string> Messages(const std::string& log) {
    std::vector<std::string> messages;
    for (const std::string& line : TestSupport::Lines(TestSupport::ReadFile(log))) {
      if (line.size() > 26 && line.compare(23, 3, " - ") == 0) messages.push_back(line.substr(26));
    }
    return messages;
  }
  // The client's journal, wherever the agent installed it.
  std::string ClientJournal() const {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(keep, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (it->path().filename() == "Vantor.journal") return it->path();
    }
    return "";
  }
  std::vector<std::vector<std::string>> ClientStarts() const {
    std::vector<std::vector<std::string>> starts;
    for (const Entry& entry : Standin::Journal::ReadEntries(ClientJournal()))
      if (entry.event == "start") starts.push_back(entry.arguments);
    return starts;
  }
  std::vector<Standin::Collectors::Record> Collected(const char* name) const {
    std::vector<Standin::Collectors::Record> records;
    Standin::Collectors::ParseJournal(TestSupport::ReadFile(keep + "/" + name), records);
    return records;
  }
  std::vector<std::string> Frames() const {
    std::vector<std::string> frames;
    std::error_code error;
    for (const auto& file : fs::directory_iterator(keep + "/frames", error)) frames.push_back(file.path().filename());
    std::sort(frames.begin(), frames.end());
    return frames;
  }
};

// The width and height of a PNG file as it decodes; {0, 0} when it does not.
std::pair<int, int> PngSize(const std::string& path) {
  const WindowTest::PngPixels png(path);
  return {png.width(), png.height()};
}

// The processes whose command line names the folder.
std::vector<std::string> ProcessesIn(const std::string& folder) {
  std::vector<std::string> found;
  if (folder.empty()) return found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(getpid())) continue;
    std::string command = TestSupport::ReadFile(entry.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (command.find(folder) != std::string::npos) found.push_back(name + ": " + command);
  }
  return found;
}

// The index of the first entry at or after `from` that `accept` takes; -1
// when there is none.
template <class Accept>
int Find(const std::vector<Entry>& journal, int from, Accept accept) {
  for (int i = std::max(from, 0); i < int(journal.size()); ++i)
    if (accept(journal[i])) return i;
  return -1;
}

std::function<bool(const Entry&)> Operation(const std::string& kind, const std::string& state) {
  return [kind, state](const Entry& entry) {
    return entry.event == "operation" && entry.other.count("kind") && entry.other.at("kind") == kind &&
           entry.other.count("state") && entry.other.at("state") == state;
  };
}

std::function<bool(const Entry&)> Request(const std::string& verb, const std::string& path) {
  return [verb, path](const Entry& entry) { return entry.event == "request" && entry.verb == verb && entry.path == path; };
}

class RoadEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "an ordinary user's installer restarts elevated first";
    if (!WindowTest::XvfbInstalled()) GTEST_SKIP() << "no Xvfb";
    if (access(kUnshare, X_OK) != 0) GTEST_SKIP() << "no unshare";
    // The road's window goes to the test's X server, never to a display the
    // tests were started from.
    server = std::make_unique<WindowTest::XvfbServer>();
    ASSERT_FALSE(server->display().empty());
    setenv("DISPLAY", server->display().c_str(), 1);
    // The toolkit without its accessibility bridge and settings daemon,
    // which talk over D-Bus and keep what they allocate for the process's
    // life, as the window suite runs it.
    for (const char* variable : {"NO_AT_BRIDGE=1", "GTK_A11Y=none", "GSETTINGS_BACKEND=memory", "GIO_USE_VFS=local"})
      putenv(const_cast<char*>(variable));
  }

  // Runs setup-road with the arguments to its end, keeping what it left.
  Road Run(std::vector<std::string> arguments) {
    Road road;
    road.keep = home / ("road" + std::to_string(++roads));
    arguments.insert(arguments.end(), {"--keep", road.keep});
    // The road is the first process of its namespace: when it ends, whatever
    // it left would end with it; ended itself, it gets Ctrl-C's signal.
    Platform::Launch::SpawnOptions spawn;
    spawn.executable = kUnshare;
    spawn.arguments = {"--pid", "--fork", "--mount-proc", "--net", "--kill-child=SIGINT", "/bin/sh", "-c",
                       "ip link set lo up && exec \"$0\" \"$@\"", SETUP_ROAD, "--drive"};
    spawn.arguments.insert(spawn.arguments.end(), arguments.begin(), arguments.end());
    spawn.captureOutput = true;
    Platform::Launch::Spawned spawned;
    if (Platform::Launch::Spawn(spawn, spawned) != 0) return road;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRoadSeconds);
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd output{spawned.output, POLLIN, 0};
      if (left.count() <= 0 || poll(&output, 1, int(left.count())) <= 0) {
        // Ended as Ctrl-C would end it: it stops everything it started.
        kill(spawned.child->pid(), SIGTERM);
        road.output += "\n(the road did not end in time)";
        break;
      }
      const ssize_t got = read(spawned.output, buffer, sizeof buffer);
      if (got <= 0) break;
      road.output.append(buffer, size_t(got));
    }
    close(spawned.output);
    if (spawned.child->WaitForExit(60'000)) road.status = spawned.child->TerminationStatus();
    const std::string marker = "service folder ";
    if (const size_t at = road.output.find(marker); at != std::string::npos)
      road.service = road.output.substr(at + marker.size(), road.output.find('\n', at) - at - marker.size());
    return road;
  }

  // What every road that ends with the client launched has done; `runs` is
  // the number of the installer's runs on it (two when it updated itself).
  static void ExpectInstalledAndLaunched(const Road& road, int runs = 1) {
    ASSERT_EQ(road.status, 0) << road.Dump();
    // The requests in their order: the agent's status, its own update seen
    // through, the client looked for, installed with the form answered,
    // then launched.
    const std::vector<Entry> agent = Standin::Journal::ReadEntries(road.AgentJournal());
    const int listening = Find(agent, 0, [](const Entry& e) { return e.event == "listening"; });
    const int status = Find(agent, listening, Request("GET", "/agent"));
    const int updated = Find(agent, status, Operation("agent_update", "finished"));
    const int install = Find(agent, updated, Request("POST", "/install"));
    const int installed = Find(agent, install, Operation("install", "finished"));
    const int launch = Find(agent, installed, [](const Entry& e) { return e.event == "launch"; });
    EXPECT_GE(listening, 0) << road.Dump();
    EXPECT_GT(status, listening);
    EXPECT_GT(updated, status) << "the agent's own update";
    EXPECT_GT(install, updated);
    EXPECT_GT(installed, install);
    EXPECT_GT(launch, installed) << road.Dump();
    const bool finalized = std::any_of(agent.begin(), agent.end(), [](const Entry& e) {
      return e.event == "request" && e.path == "/install/vantor" && e.body.find("\"finalized\":true") != std::string::npos;
    });
    EXPECT_TRUE(finalized) << "the install form's answers went out, finalized";

    // The installer's log went through the stages to the launch.
    const std::vector<std::string> logs = road.Logs();
    ASSERT_EQ(logs.size(), size_t(runs)) << road.Dump();
    const std::vector<std::string> log = Road::Messages(logs.back());

    // The client runs with the install's command line, once; after a
    // restart, with the session the first run began.
    const auto starts = road.ClientStarts();
    ASSERT_EQ(starts.size(), 1u) << road.Dump();
    std::vector<std::string> command = kInstallLaunch;
    if (runs > 1) {
      const std::string session = SessionOf(Road::Messages(logs.front()), "Session hash generated \"");
      ASSERT_FALSE(session.empty()) << logs.front();
      EXPECT_EQ(SessionOf(log, "Session hash found \""), session);
      command.insert(command.begin(), "--session=" + session);
    }
    EXPECT_EQ(starts[0], command);
    const auto at = [&](const std::string& message) {
      return std::find(log.begin(), log.end(), message) - log.begin();
    };
    EXPECT_LT(at("Bootstrapper Stage: EXTRACT_AGENT"), at("Bootstrapper Stage: START_AGENT"));
    EXPECT_LT(at("Bootstrapper Stage: START_AGENT"), at("Bootstrapper Stage: INSTALL_CLIENT"));
    EXPECT_LT(at("Bootstrapper Stage: INSTALL_CLIENT"), at("Launch successful.")) << road.Dump();
    EXPECT_LT(at("Launch successful."), ptrdiff_t(log.size()));

    // The collectors heard the session begin and end, and the pages shown.
    const auto bi = road.Collected("bi.journal");
    const auto steps = [&](const std::string& step) {
      return std::count_if(bi.begin(), bi.end(), [&](const auto& r) { return r.Field("step") == "\"" + step + "\""; });
    };
    // Each run of the installer begins and ends its part of the session.
    EXPECT_EQ(steps("setup-start"), runs) << TestSupport::ReadFile(road.keep + "/bi.journal");
    EXPECT_EQ(steps("setup-stop"), runs);
    EXPECT_EQ(steps("install-landing"), 1);
    const auto ga = road.Collected("ga.journal");
    EXPECT_TRUE(std::any_of(ga.begin(), ga.end(), [](const auto& r) { return !r.Param("utmp").empty(); }));

    // Each state the window showed: its own frame and the X server's
    // picture of it, 500 x 350; the install's among them, no error.
    const std::vector<std::string> frames = road.Frames();
    for (const std::string& frame : frames) {
      EXPECT_EQ(PngSize(road.keep + "/frames/" + frame), std::make_pair(500, 350)) << frame;
      EXPECT_EQ(PngSize(road.keep + "/screens/" + frame), std::make_pair(500, 350)) << frame;
    }
    const auto shown = [&](const char* state) {
      return std::any_of(frames.begin(), frames.end(),
                         [&](const std::string& name) { return name.find(state) != std::string::npos; });
    };
    EXPECT_TRUE(shown("landing")) << road.Dump();
    EXPECT_TRUE(shown("installing")) << road.Dump();
    EXPECT_FALSE(shown("error"));

    EXPECT_NE(TestSupport::ReadFile(road.keep + "/patchservice.journal").find("POST /patch"), std::string::npos);
    ExpectNothingLeft(road);
  }

  // The session hash a log line beginning with `lead` names.
  static std::string SessionOf(const std::vector<std::string>& log, const std::string& lead) {
    for (const std::string& line : log) {
      if (line.rfind(lead, 0) == 0 && line.size() > lead.size() + 1 && line.back() == '"')
        return line.substr(lead.size(), line.size() - lead.size() - 1);
    }
    return "";
  }

  static void ExpectNothingLeft(const Road& road) {
    ASSERT_FALSE(road.service.empty()) << road.Dump();
    const std::string root = fs::path(road.service).parent_path().parent_path();
    EXPECT_FALSE(fs::exists(root)) << "the service folder stays";
    EXPECT_EQ(ProcessesIn(root), std::vector<std::string>{});
  }

  static constexpr const char* kUnshare = "/usr/bin/unshare";
  std::unique_ptr<WindowTest::XvfbServer> server;
  TestSupport::TempDir home;
  int roads = 0;
};

TEST_F(RoadEndToEnd, TheMainAndTheSelfUpdateRoadsTenTimesInARow) {
  const bool selfUpdate = SETUP_ROAD_HAS_UPDATE;
  for (int round = 1; round <= ROADS_IN_A_ROW; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Road install = Run({});
    ExpectInstalledAndLaunched(install);
    if (HasFatalFailure()) return;

    if (!selfUpdate) continue;
    const Road update = Run({"--selfupdate"});
    ExpectInstalledAndLaunched(update, 2);
    if (HasFatalFailure()) return;
    // The first run found the newer build, fetched it from the download
    // server and handed the road to it: the last log is the newer build's.
    const std::vector<std::string> logs = update.Logs();
    const std::string downloads = TestSupport::ReadFile(update.keep + "/downloads.journal");
    EXPECT_NE(downloads.find("GET /setup/setup.mfil"), std::string::npos) << downloads;
    EXPECT_NE(downloads.find("GET /setup/SetupOSX.kvl"), std::string::npos) << downloads;
    const auto bi = update.Collected("bi.journal");
    EXPECT_TRUE(std::any_of(bi.begin(), bi.end(), [](const auto& r) {
      return r.messageType == "VANT.BI.BootstrapperSelfPatch";
    })) << "the self-update's event";
    const std::vector<std::string> first = Road::Messages(logs.front()), last = Road::Messages(logs.back());
    EXPECT_NE(std::find(first.begin(), first.end(), "Bootstrapper Stage: TRIGGER_RESTART"), first.end());
    ASSERT_FALSE(last.empty());
    EXPECT_NE(last.front().find("Tarnwick Setup v101 "), std::string::npos) << last.front();
  }
}

TEST_F(RoadEndToEnd, AnAgentFailureEndsOnTheErrorScreenWithItsCode) {
  const Road road = Run({"--error"});
  const std::vector<std::string> frames = road.Frames();
  const auto error = std::find_if(frames.begin(), frames.end(),
                                  [](const std::string& name) { return name.find("error") != std::string::npos; });
  ASSERT_NE(error, frames.end()) << road.Dump();
  EXPECT_EQ(PngSize(road.keep + "/screens/" + *error), std::make_pair(500, 350));
  const std::vector<std::string> logs = road.Logs();
  ASSERT_FALSE(logs.empty());
  const std::vector<std::string> log = Road::Messages(logs.back());
  // The agent's failure of the install is the installer's fatal error.
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& line) { return line.rfind("Fatal error (", 0) == 0; }),
            log.end())
      << road.Dump();
  EXPECT_EQ(std::find(log.begin(), log.end(), "Launch successful."), log.end());
  EXPECT_TRUE(road.ClientStarts().empty());
  const std::vector<Entry> agent = Standin::Journal::ReadEntries(road.AgentJournal());
  EXPECT_GE(Find(agent, 0, Operation("install", "failed")), 0) << road.Dump();
  ExpectNothingLeft(road);
}

TEST_F(RoadEndToEnd, ACrashOnTheWayLeavesAReportAndTheNextRunGoesThrough) {
  const Road road = Run({"--crash"});
  ASSERT_EQ(road.status, 0) << road.Dump();
  std::vector<std::string> reports;
  std::error_code error;
  // Beside the installer's bundle, where it was downloaded.
  for (const auto& file : fs::directory_iterator(road.keep + "/Downloads/Errors", error)) reports.push_back(file.path());
  ASSERT_EQ(reports.size(), 1u) << road.Dump();
  EXPECT_NE(reports[0].find(" Crash.txt"), std::string::npos);
  EXPECT_GT(TestSupport::FileSize(reports[0]), 0);
  // The reporter was started once, with the report.
  const std::vector<std::string> started = TestSupport::Lines(TestSupport::ReadFile(road.keep + "/Tarnwick Error.journal"));
  ASSERT_EQ(started.size(), 1u) << road.Dump();
  EXPECT_NE(started[0].find("report=" + std::to_string(TestSupport::FileSize(reports[0]))), std::string::npos)
      << started[0];
  // The second run went through to the launch.
  ASSERT_EQ(road.Logs().size(), 2u);
  const std::vector<std::string> log = Road::Messages(road.Logs().back());
  EXPECT_NE(std::find(log.begin(), log.end(), "Launch successful."), log.end()) << road.Dump();
  ASSERT_EQ(road.ClientStarts().size(), 1u);
  EXPECT_EQ(road.ClientStarts()[0], kInstallLaunch);
  ExpectNothingLeft(road);
}

}  // namespace
