#include "Road.h"

#include "Account.h"
#include "Programs.h"
#include "Tellers.h"

#include "AgentProcess.h"
#include "CollectorProcess.h"
#include "Httpd.h"
#include "PatchService.h"
#include "bundle/Bundle.h"
#include "propertylist/PropertyList.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

namespace Road {

namespace {

namespace fs = std::filesystem;
namespace PS = Standin::PatchService;
using Standin::Journal::Entry;

// The build's collector addresses name these ports on 127.0.0.1.
constexpr int kBIPort = 3724;
constexpr int kGAPort = 3725;
constexpr const char* kWindowTitle = "Emberfall Setup";
// The landing screen's install button, in the window's coordinates.
constexpr int kInstallX = 250;
constexpr int kInstallY = 63;
// Generous bounds: other work may load the machine. A run in a window on
// the user's display waits for the user.
constexpr int kRunMs = 300'000;
constexpr int kRunOnUsersDisplayMs = 1'800'000;
constexpr int kClientStartMs = 20'000;
constexpr int kRestartMs = 30'000;
// Where the download server offers a newer setup build, and the installer's
// setup folder of the game, below the service folder.
constexpr const char* kManifestPath = "/setup/setup.mfil";
constexpr const char* kArchivePath = "/setup/SetupOSX.kvl";
constexpr const char* kGameSetupFolder = "Setup/ef_beta";
// Where the installer bundle is put, below the road's folder; its crash
// reports land beside it.
constexpr const char* kDownloadsFolder = "Downloads";

// ---- Signals ----------------------------------------------------------------

std::atomic<bool> s_interrupted{false};
int s_wake[2] = {-1, -1};

void OnSignal(int) {
  s_interrupted = true;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(s_wake[1], &byte, 1);
}

// Ctrl-C, SIGTERM and a closed terminal end the road the same way: the
// installer is asked to end, then everything is stopped and removed.
void CatchSignals() {
  if (pipe2(s_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// ---- The service folder ---------------------------------------------------------

std::string ScenarioOf(const Options& options) {
  const std::string update = std::to_string(options.agentUpdateMs);
  const std::string install = std::to_string(options.installMs);
  // The agent lives ten minutes at most: a road that is killed outright
  // leaves it behind no longer than that.
  std::string json = "{\"lifetime_ms\": 600000, \"agent_update\": {\"duration_ms\": " + update +
                     "}, \"install\": {\"duration_ms\": " + install;
  if (options.kind == Kind::Error) {
    json += ", \"fail\": {\"code\": 2310, \"at_ms\": " + std::to_string(options.installMs / 3) +
            ", \"message\": \"the install's data could not be written\"}";
  }
  return json + "}}";
}

// The four-part version's last part, the build number ("100" of 1.0.0.100).
std::string BuildOf(const std::string& bundle) {
  Platform::PropertyList::Value info;
  if (!Platform::Bundle::ReadInfoDictionary(bundle, info)) return "";
  const char* version = info.FindString("CFBundleVersion");
  if (!version) return "";
  const std::string text = version;
  return text.substr(text.rfind('.') + 1);
}

// The bundle copied into the folder (its crash reports land beside it).
bool CopyBundle(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  return !error;
}

// What the folder held, but the bundles and the sockets.
void CopyRecords(const std::string& root, const std::string& keep) {
  std::error_code error;
  fs::create_directories(keep, error);
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) break;
    const fs::path relative = fs::relative(it->path(), root, error);
    if (it->is_directory() && it->path().extension() == ".app") {
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      fs::create_directories(fs::path(keep) / relative, error);
    } else if (it->is_regular_file()) {
      fs::copy_file(it->path(), fs::path(keep) / relative, fs::copy_options::overwrite_existing, error);
    }
  }
}

void WriteServerJournal(const Standin::Httpd::ServerProcess& server, const std::string& path) {
  std::ofstream out(path);
  for (const Standin::Httpd::Request& request : server.Journal()) {
    out << request.verb << " " << request.target << "\n";
    if (!request.body.empty()) out << request.body << "\n";
  }
}

// The newest log of the installer's runs in the service folder.
// The installer's logs in the service folder, oldest first (their names
// carry the time they were opened).
std::vector<std::string> InstallerLogs(const std::string& service) {
  std::vector<std::string> logs;
  std::error_code error;
  for (auto game = fs::directory_iterator(service + "/Setup", error); !error && game != fs::directory_iterator();
       game.increment(error)) {
    for (auto log = fs::directory_iterator(game->path() / "Log", error); !error && log != fs::directory_iterator();
         log.increment(error)) {
      if (log->path().filename().string().rfind("Setup-", 0) == 0) logs.push_back(log->path());
    }
    error.clear();
  }
  std::sort(logs.begin(), logs.end(), [](const std::string& a, const std::string& b) {
    return fs::path(a).filename() < fs::path(b).filename();
  });
  return logs;
}

std::string NewestLog(const std::string& service) {
  const std::vector<std::string> logs = InstallerLogs(service);
  return logs.empty() ? std::string() : logs.back();
}

// The folders of the window's frames and of the X server's screenshots of
// them, in the service folder: a run that crashes has its own.
std::string FramesOf(bool crash) { return crash ? "frames-crashed" : "frames"; }
std::string ScreensOf(bool crash) { return crash ? "screens-crashed" : "screens"; }

std::string ClientJournalBeside(const std::string& bundle) {
  return fs::path(bundle).parent_path() / "Vantor.journal";
}

// ---- The road -------------------------------------------------------------------------

class Runner {
 public:
  explicit Runner(const Options& options) : options_(options) {}
  int Run();

 private:
  bool SetUp();
  bool StartServers();
  void FollowTheRoad();
  void WatchTheWindow(Account& account);
  // One run of the installer (one that crashes on the way); its exit
  // status.
  int RunInstaller(bool crash);
  // When the run handed the road to another copy of itself (the newer
  // build it updated to), waits for that copy's end; the status to end with.
  int FollowRestart(int status);
  void Summarize(int status);
  void Say(const std::string& text) { account_.Tell("road", text); }

  const Options& options_;
  Standin::Agent::AgentProcess agent_;
  Standin::Httpd::ServerProcess patch_, downloads_, bi_, ga_;
  XServer xserver_;
  bool drive_ = false;  // the road plays the user (its own X server)
  std::string root_, service_, bundle_;
  Account account_;
  Window window_;
  bool windowFound_ = false;
  std::set<std::string> frames_;
  // The run that is to crash keeps its frames apart, and nobody answers its
  // error screen: it is to crash there.
  std::atomic<bool> crashing_{false};
  std::vector<int64_t> starts_;  // when each run of the installer began (realtime, µs)
};

bool Runner::SetUp() {
  if (!agent_.Ready()) {
    Say("cannot make the service folder");
    return false;
  }
  root_ = agent_.Root();
  service_ = root_ + "/Apps/Vantor";
  // An empty service folder: the agent comes from the installer's archive.
  std::error_code error;
  fs::remove_all(agent_.BundlePath(), error);
  if (!agent_.SetScenario(ScenarioOf(options_))) return false;
  for (const std::string& folder :
       {std::string("home"), std::string("config"), FramesOf(false), ScreensOf(false), FramesOf(true), ScreensOf(true)})
    fs::create_directories(root_ + "/" + folder, error);

  // Where a user's download lands: a bundle beside the service's "Apps"
  // folder would count as one run from inside a game's install, which
  // installs the client unasked, without the landing screen.
  const std::string name = fs::path(options_.installer).filename();
  fs::create_directories(root_ + "/" + kDownloadsFolder, error);
  bundle_ = root_ + "/" + kDownloadsFolder + "/" + name;
  if (!CopyBundle(options_.installer, bundle_)) {
    Say("cannot copy " + options_.installer);
    return false;
  }
  if (options_.kind == Kind::Crash) {
    // The crash handler looks for the error reporter in the bundle first.
    CopyBundle(TW_ERROR_REPORTER_BUNDLE, bundle_ + "/Contents/MacOS/Tarnwick Error.app");
  }
  Say("service folder " + service_);

  // Everything the installer and the programs it starts keep goes into the
  // folder: its data and settings, the client's home.
  setenv("XDG_DATA_HOME", (root_ + "/Apps").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  setenv("TARNWICK_REPORTER_JOURNAL", (root_ + "/Tarnwick Error.journal").c_str(), 1);
  if (const char* home = getenv("HOME"); home && !getenv("XAUTHORITY"))
    setenv("XAUTHORITY", (std::string(home) + "/.Xauthority").c_str(), 1);
  setenv("HOME", (root_ + "/home").c_str(), 1);
  if (options_.window) {
    const char* display = getenv("DISPLAY");
    if (!display || !*display) {
      if (!xserver_.Start()) {
        Say("no display, and Xvfb did not start");
        return false;
      }
      setenv("DISPLAY", xserver_.Display().c_str(), 1);
      drive_ = true;
      Say("no display: the window goes to an X server of its own, " + xserver_.Display());
    } else {
      drive_ = options_.drive;
      Say(std::string("the window opens on ") + display);
    }
  }
  return StartServers();
}

bool Runner::StartServers() {
  namespace C = Standin::Collectors;
  if (!bi_.Start(C::CollectorProcess::BIProgram(),
                 {"--port", std::to_string(kBIPort), "--journal", root_ + "/bi.journal"}) ||
      !ga_.Start(C::CollectorProcess::GAProgram(),
                 {"--port", std::to_string(kGAPort), "--journal", root_ + "/ga.journal"})) {
    Say("the collectors cannot listen on 127.0.0.1:3724 and :3725 (another road running?)");
    return false;
  }
  if (!downloads_.Start() || !patch_.Start(PS::DefaultProgram())) {
    Say("the patch service or the download server did not start");
    return false;
  }
  std::string announced = BuildOf(bundle_);
  std::string manifest = downloads_.Url(kManifestPath);
  if (options_.kind == Kind::SelfUpdate) {
    if (options_.updateArchive.empty() || !fs::is_regular_file(options_.updateArchive)) {
      Say("this build made no newer setup build to update to");
      return false;
    }
    // The manifest names the archive by its place below the service folder,
    // where the installer keeps its copy of the download.
    announced = std::to_string(options_.updateBuild);
    const std::string text = "version=2\r\nserver=main\r\n\tlocation=" + downloads_.Url("") +
                             "\r\n\tmaxretry=3\r\nserverpath=setup\r\n\tpath=/setup/\r\nfile=" +
                             kGameSetupFolder + "/SetupOSX.kvl\r\n\tname=SetupOSX.kvl\r\n\tsize=" +
                             std::to_string(fs::file_size(options_.updateArchive)) + "\r\n\tfileversion=" +
                             announced + "\r\n\tpath=setup\r\n";
    if (!downloads_.Script({{kManifestPath, {Standin::Httpd::Reply{.body = text}}},
                            {kArchivePath, {Standin::Httpd::Reply{.file = options_.updateArchive}}}})) {
      return false;
    }
  }
  const std::vector<PS::Record> records = {
      {"VKSB", "Mac", manifest + ";;;" + announced},
      {"VCLT", "blob", "vantor-client;Instructions;;vantor.json"},
  };
  if (!patch_.Script(PS::kPath, PS::RecordsReply(records))) return false;
  Say("patch service on 127.0.0.1:" + std::to_string(patch_.Port()) + " (setup build " + announced +
      "), download server on :" + std::to_string(downloads_.Port()) + ", collectors on :3724 and :3725");
  return true;
}

void Runner::FollowTheRoad() {
  account_.Follow("setup", root_ + "/installer.out", [](const std::string& line) -> std::string {
    // The headless window's lines; the events are told by the collectors.
    if (line.rfind("window: ", 0) == 0) return line.substr(8);
    if (line.rfind("event ", 0) == 0 || line.rfind("log ", 0) == 0 || line.rfind("mode ", 0) == 0) return "";
    return line.find_first_not_of(" \t") == std::string::npos ? "" : line;
  });
  account_.Follow("setup log", [this] { return NewestLog(service_); }, InstallerLogTeller());
  // The client's journal is beside the bundle the agent launched; both
  // sources are read by the follower alone.
  auto clientJournal = std::make_shared<std::string>();
  auto agentTeller = AgentJournalTeller();
  account_.Follow("agent", agent_.JournalPath(), [clientJournal, agentTeller](const std::string& line) {
    Entry entry;
    if (Standin::Journal::ParseEntry(line, entry) && entry.event == "launch" && !entry.bundle.empty())
      *clientJournal = ClientJournalBeside(entry.bundle);
    return agentTeller(line);
  });
  account_.Follow("client", [clientJournal] { return *clientJournal; }, ClientJournalTeller());
  account_.Follow("BI collector", root_ + "/bi.journal", CollectorTeller());
  account_.Follow("GA collector", root_ + "/ga.journal", CollectorTeller());
  account_.Follow("reporter", root_ + "/Tarnwick Error.journal", [](const std::string& line) { return line; });
  if (options_.window) account_.Poll([this](Account& account) { WatchTheWindow(account); });
  account_.Start();
}

// Each state the window shows is a new frame in the dump: told, and on the
// road's own X server screenshotted and answered as a user would.
void Runner::WatchTheWindow(Account& account) {
  const bool crashing = crashing_;
  const std::string folder = FramesOf(crashing);
  std::vector<std::string> fresh;
  std::error_code error;
  for (const auto& file : fs::directory_iterator(root_ + "/" + folder, error)) {
    const std::string name = file.path().filename();
    if (file.path().extension() == ".png" && !frames_.count(folder + "/" + name)) fresh.push_back(name);
  }
  std::sort(fresh.begin(), fresh.end());
  for (const std::string& name : fresh) {
    frames_.insert(folder + "/" + name);
    const std::string state = name.substr(name.find('-') + 1, name.size() - name.find('-') - 5);
    account.Tell("window", state + " screen");
    if (!drive_) continue;
    if (windowFound_ && !window_.Exists()) windowFound_ = false;
    if (!windowFound_) windowFound_ = window_.Find(kWindowTitle, 30'000);
    if (!windowFound_) continue;
    window_.Screenshot(root_ + "/" + ScreensOf(crashing) + "/" + name);
    if (state == "landing") {
      account.Tell("window", "the install button pressed");
      window_.Click(kInstallX, kInstallY);
    } else if (state == "error" && !crashing) {
      account.Tell("window", "Return pressed on the error screen");
      window_.Key("Return");
    }
  }
}

int Runner::RunInstaller(bool crash) {
  std::vector<std::string> argv = {Platform::Bundle::ExecutablePath(bundle_),
                                   "--patchurl=" + patch_.Url(PS::kPath)};
  // The installer's test option: a crash a second after the start.
  if (crash) argv.push_back("--crashdelay=1");
  std::string shown;
  for (size_t i = 1; i < argv.size(); ++i) shown += " " + argv[i];
  Say("starting " + fs::path(bundle_).filename().string() + shown);
  crashing_ = crash;
  std::vector<std::string> environment;
  if (options_.window) environment.push_back("TARNWICK_FRAME_DUMP=" + root_ + "/" + FramesOf(crash));
  Program installer;
  starts_.push_back(Standin::Journal::NowMicroseconds());
  if (!installer.Start(argv, false, root_ + "/installer.out", environment)) {
    Say("the installer could not be started");
    return 1;
  }
  pollfd waits[2] = {{installer.ExitDescriptor(), POLLIN, 0}, {s_wake[0], POLLIN, 0}};
  const int bound = options_.window && !drive_ ? kRunOnUsersDisplayMs : kRunMs;
  const int ready = s_interrupted ? 1 : poll(waits, 2, bound);
  if (s_interrupted || ready <= 0 || !(waits[0].revents & POLLIN)) {
    Say(s_interrupted ? "interrupted: ending the installer" : "the installer did not end in time: ending it");
    installer.End();
    return s_interrupted ? 130 : 1;
  }
  installer.WaitForExit(-1);
  Say("the installer ended with status " + std::to_string(installer.Status()) +
      (installer.Signalled() ? " (a signal)" : ""));
  return installer.Status();
}

// The first process other than this one whose program lies in the folder.
int ProcessRunningFrom(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path program = fs::read_symlink(entry.path() / "exe", error);
    if (!error && program.string().rfind(folder + "/", 0) == 0 && std::stoi(name) != getpid()) return std::stoi(name);
  }
  return -1;
}

int Runner::FollowRestart(int status) {
  if (status != 0) return status;
  // The copy may have opened its own log by now: the restart is looked for
  // in every log of this road, not only the newest.
  bool restarted = false;
  for (const std::string& path : InstallerLogs(service_)) {
    std::ifstream log(path);
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    restarted = restarted || text.find("Bootstrapper Stage: TRIGGER_RESTART") != std::string::npos;
  }
  if (!restarted) return status;
  // The copy it started runs from the game's setup folder; it is no child
  // of ours, so it is found by its program and watched by its pidfd.
  const std::string folder = service_ + "/" + kGameSetupFolder;
  Say("the installer handed the road to its copy in " + folder);
  int pid = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRestartMs);
  while ((pid = ProcessRunningFrom(folder)) < 0 && !s_interrupted && std::chrono::steady_clock::now() < deadline) {
    pollfd wake{s_wake[0], POLLIN, 0};
    poll(&wake, 1, 50);
  }
  const int pidfd = pid < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    Say(s_interrupted ? "interrupted" : "no copy of the installer started");
    return s_interrupted ? 130 : 1;
  }
  pollfd waits[2] = {{pidfd, POLLIN, 0}, {s_wake[0], POLLIN, 0}};
  const int ready = poll(waits, 2, kRunMs);
  close(pidfd);
  if (ready <= 0 || !(waits[0].revents & POLLIN)) {
    Say(s_interrupted ? "interrupted: ending the installer's copy" : "the installer's copy did not end in time: ending it");
    kill(pid, SIGTERM);
    return s_interrupted ? 130 : 1;
  }
  Say("the installer's copy ended");
  return status;
}

void Runner::Summarize(int status) {
  std::string clientJournal;
  for (const Entry& entry : agent_.Journal()) {
    if (entry.event == "launch" && !entry.bundle.empty()) clientJournal = ClientJournalBeside(entry.bundle);
  }
  if (status == 0 && options_.kind != Kind::Error && !clientJournal.empty()) {
    // The client may still be starting when the installer has ended.
    Standin::Agent::WaitForJournalEntry(clientJournal, [](const Entry& entry) { return entry.event == "start"; },
                                        kClientStartMs);
  }
  account_.Stop();
  std::printf("\n");
  int starts = 0;
  if (!clientJournal.empty()) {
    for (const Entry& entry : Standin::Journal::ReadEntries(clientJournal)) {
      if (entry.event != "start") continue;
      ++starts;
      std::string line;
      for (const std::string& argument : entry.arguments) line += " " + argument;
      std::printf("road: the client was launched with:%s\n", line.c_str());
    }
  }
  if (starts == 0) std::printf("road: the client was not launched\n");
  std::error_code error;
  for (const auto& report : fs::directory_iterator(root_ + "/" + kDownloadsFolder + "/Errors", error))
    std::printf("road: crash report \"%s\"\n", report.path().filename().c_str());
  const size_t bi = bi_.Journal().size(), ga = ga_.Journal().size();
  std::printf("road: the collectors received %zu BI and %zu web-analytics requests\n", bi, ga);
  std::printf("road: the installer's log: %s\n", fs::path(NewestLog(service_)).filename().c_str());
}

int Runner::Run() {
  CatchSignals();
  if (!SetUp()) return 1;
  FollowTheRoad();
  int status = 0;
  if (options_.kind == Kind::Crash) {
    // A crash on the way (a test option of the installer), then a run that
    // goes through in the same service folder.
    status = RunInstaller(true);
    if (status != 130) status = RunInstaller(false);
  } else {
    status = FollowRestart(RunInstaller(false));
  }
  Summarize(status);
  if (!options_.keep.empty()) {
    CopyRecords(root_, options_.keep);
    WriteServerJournal(patch_, options_.keep + "/patchservice.journal");
    WriteServerJournal(downloads_, options_.keep + "/downloads.journal");
    // For timings against the journals' stamps.
    std::ofstream times(options_.keep + "/installer.starts");
    for (const int64_t start : starts_) times << start << "\n";
    std::printf("road: what the road left is in %s\n", options_.keep.c_str());
  }
  std::printf("road: stopping the stand-ins and removing the service folder\n");
  return status;
}

}  // namespace

int Run(const Options& options) {
  int status = 0;
  {
    Runner runner(options);
    status = runner.Run();
  }
  return s_interrupted ? 130 : status;
}

}  // namespace Road
