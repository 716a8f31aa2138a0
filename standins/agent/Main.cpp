// Agent — the stand-in update agent, run from its bundle Agent.app.
//
//   Agent.app/Contents/MacOS/Agent [OPTIONS]
//
// The agent of the service is started with one argument that holds its
// options one a line; any argument may hold several that way. Options:
//   --locale=L --session=S        the locale and session it runs for
//   --switcherretail|beta|ptr     the channel (recorded only)
//   --scenario=PATH               the scenario (see Scenario.h); else the
//                                 environment's TW_AGENT_SCENARIO (a path, or
//                                 the JSON itself when it begins with "{"),
//                                 else "Agent.scenario" beside the bundle
//                                 when there is one
//   --journal=PATH                the journal; else TW_AGENT_JOURNAL, else
//                                 "Agent.journal" beside the bundle
//   --port=N                      the HTTP port, over the scenario's
//
// Files beside the bundle: "Agent.dat" (the port, written once everything
// listens, by a rename so that no reader sees half of it), the sockets
// "Agent.app.<port>.pipe" and "Agent.app.pipe", and the journal. One agent
// runs per bundle: a second one journals "already_running" and ends.
//
// It ends on DELETE "/agent", SIGTERM or SIGINT, when its bundle is removed
// or moved away, or after the scenario's lifetime; it removes its sockets
// and its port file (when that still holds its port) and journals "stop"
// with the reason. Exit status: 0, or 1 when it could not listen, 2 for a
// scenario or a place it cannot use.
#include "Fronts.h"
#include "Journal.h"
#include "Scenario.h"
#include "Service.h"

#include "bundle/Bundle.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Agent = Standin::Agent;
namespace Journal = Standin::Journal;

namespace {

struct Options {
  std::vector<std::string> arguments;  // as received
  std::string locale;
  std::string session;
  std::string scenario;
  std::string journal;
  int port = -1;
};

Options ReadOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    options.arguments.emplace_back(argv[i]);
    std::istringstream lines(argv[i]);
    for (std::string option; std::getline(lines, option);) {
      const auto value = [&](const char* key) -> const char* {
        const size_t length = std::strlen(key);
        return option.compare(0, length, key) == 0 ? option.c_str() + length : nullptr;
      };
      if (const char* v = value("--locale=")) options.locale = v;
      if (const char* v = value("--session=")) options.session = v;
      if (const char* v = value("--scenario=")) options.scenario = v;
      if (const char* v = value("--journal=")) options.journal = v;
      if (const char* v = value("--port=")) options.port = std::atoi(v);
    }
  }
  return options;
}

bool ReadWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream content;
  content << in.rdbuf();
  text = content.str();
  return true;
}

// The scenario's text, from the first place that names one; "{}" for none.
bool ScenarioText(const Options& options, const std::string& beside, std::string& text, std::string& error) {
  std::string path = options.scenario;
  if (path.empty()) {
    if (const char* given = std::getenv("TW_AGENT_SCENARIO"); given && *given) {
      if (*given == '{') {
        text = given;
        return true;
      }
      path = given;
    }
  }
  if (path.empty() && access(beside.c_str(), F_OK) == 0) path = beside;
  if (path.empty()) {
    text = "{}";
    return true;
  }
  if (!ReadWhole(path, text)) {
    error = "cannot read the scenario " + path;
    return false;
  }
  return true;
}

// Writes the port through a temporary file and a rename.
bool WritePortFile(const std::string& path, int port) {
  const std::string temporary = path + "." + std::to_string(getpid()) + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string text = std::to_string(port);
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  fchmod(fd, 0644);
  if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Removes the port file when it still names this agent's port.
void RemovePortFile(const std::string& path, int port) {
  std::string text;
  if (ReadWhole(path, text) && text == std::to_string(port)) unlink(path.c_str());
}

// Reads the folder's events; whether one of them took the bundle away.
bool BundleRemoved(int watch, const std::string& bundleName) {
  alignas(inotify_event) char events[4096];
  const ssize_t got = read(watch, events, sizeof events);
  for (ssize_t at = 0; at < got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return true;
    if (event->len && bundleName == event->name) return true;
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  return false;
}

int Fatal(Journal::Writer& journal, const char* event, const std::string& text, int status) {
  std::fprintf(stderr, "Agent: %s\n", text.c_str());
  Journal::Line line(event);
  journal.Write(line.Add("text", text));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ReadOptions(argc, argv);

  // Everything lies beside the bundle the program runs from.
  Agent::Places places;
  places.bundle = Platform::Bundle::MainBundlePath();
  if (places.bundle.size() < 5 || places.bundle.compare(places.bundle.size() - 4, 4, ".app") != 0) {
    std::fprintf(stderr, "Agent: not started from a bundle (%s)\n", places.bundle.c_str());
    return 2;
  }
  places.folder = places.bundle.substr(0, places.bundle.rfind('/'));
  places.clientBundle = places.bundle + "/Contents/Resources/Vantor.app";
  Platform::PropertyList::Value info;
  if (Platform::Bundle::ReadInfoDictionary(places.bundle, info)) {
    if (const char* version = info.FindString("CFBundleVersion")) places.version = version;
  }
  const std::string stem = places.bundle.substr(0, places.bundle.size() - 4);
  const std::string portFile = stem + ".dat";

  Journal::Writer journal;
  std::string journalPath = options.journal;
  if (journalPath.empty()) {
    const char* given = std::getenv("TW_AGENT_JOURNAL");
    journalPath = given && *given ? given : stem + ".journal";
  }
  if (!journal.Open(journalPath)) std::fprintf(stderr, "Agent: cannot open the journal %s\n", journalPath.c_str());

  std::string text, error;
  Agent::Scenario scenario;
  if (!ScenarioText(options, stem + ".scenario", text, error) || !Agent::ReadScenario(text, scenario, error)) {
    return Fatal(journal, "scenario_error", error, 2);
  }
  if (options.port >= 0) scenario.port = options.port;

  // One agent per bundle.
  const int bundleFd = open(places.bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (bundleFd < 0) return Fatal(journal, "error", "cannot open the bundle " + places.bundle, 2);
  if (flock(bundleFd, LOCK_EX | LOCK_NB) != 0) {
    Journal::Line line("already_running");
    journal.Write(line.Add("pid", static_cast<int64_t>(getpid())).Add("arguments", options.arguments));
    return 0;
  }
  {
    Journal::Line line("start");
    journal.Write(line.Add("pid", static_cast<int64_t>(getpid()))
                      .Add("arguments", options.arguments)
                      .Add("bundle", places.bundle)
                      .Add("locale", options.locale)
                      .Add("session", options.session));
  }

  // The termination signals are taken from a descriptor, by this thread
  // only: every thread started later inherits them blocked.
  sigset_t terminating;
  sigemptyset(&terminating);
  sigaddset(&terminating, SIGTERM);
  sigaddset(&terminating, SIGINT);
  pthread_sigmask(SIG_BLOCK, &terminating, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &terminating, SFD_CLOEXEC);
  const int goodbye = eventfd(0, EFD_CLOEXEC);
  const int watch = inotify_init1(IN_CLOEXEC);
  if (signals < 0 || goodbye < 0 || watch < 0) return Fatal(journal, "error", "no descriptors to wait on", 1);
  // The bundle's folder is watched, not the bundle, which this process
  // holds open (its lock) and so would never see go.
  inotify_add_watch(watch, places.folder.c_str(), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF);
  const std::string bundleName = places.bundle.substr(places.folder.size() + 1);

  const auto started = std::chrono::steady_clock::now();
  // Waits for the end, at most `limitMs`; the reason, or "" when the time
  // ran out.
  const auto waitForTheEnd = [&](uint64_t limitMs) -> std::string {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string();
      pollfd entries[3] = {{signals, POLLIN, 0}, {goodbye, POLLIN, 0}, {watch, POLLIN, 0}};
      const int ready = poll(entries, 3, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (ready < 0 && errno != EINTR) return "error";
      if (entries[0].revents) return "signal";
      if (entries[1].revents) return "delete";
      if (entries[2].revents && BundleRemoved(watch, bundleName)) return "bundle_removed";
    }
  };

  // A late start: nothing listens yet.
  std::string reason;
  if (scenario.startDelayMs) reason = waitForTheEnd(scenario.startDelayMs);

  Agent::Service service(scenario, places, journal, options.session);
  service.OnShutdownRequest([goodbye] {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = write(goodbye, &one, sizeof one);
  });
  Agent::HttpFront http(service);
  std::vector<std::unique_ptr<Agent::PipeFront>> pipes;
  int port = -1;
  if (reason.empty()) {
    port = http.Bind(scenario.port);
    if (port <= 0) return Fatal(journal, "error", "cannot listen on 127.0.0.1:" + std::to_string(scenario.port), 1);
    http.Start();
    std::vector<std::string> names;
    if (scenario.pipes && scenario.primaryPipe) names.push_back(places.bundle + "." + std::to_string(port) + ".pipe");
    if (scenario.pipes && scenario.secondaryPipe) names.push_back(places.bundle + ".pipe");
    std::vector<std::string> listening;
    for (const std::string& name : names) {
      auto pipe = std::make_unique<Agent::PipeFront>(service, name);
      if (pipe->Start()) {
        listening.push_back(name);
        pipes.push_back(std::move(pipe));
      } else {
        Journal::Line line("pipe_failed");
        journal.Write(line.Add("name", name).Add("text", pipe->Failure()));
      }
    }
    if (!WritePortFile(portFile, port)) return Fatal(journal, "error", "cannot write " + portFile, 1);
    Journal::Line line("listening");
    journal.Write(line.Add("pid", static_cast<int64_t>(getpid()))
                      .Add("port", port)
                      .Add("http", scenario.http).Add("pipes", listening).Add("port_file", portFile));

    const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const uint64_t lifetime = scenario.lifetimeMs;
    reason = waitForTheEnd(lifetime > static_cast<uint64_t>(lived.count()) ? lifetime - lived.count() : 0);
    if (reason.empty()) reason = "lifetime";
  }

  for (auto& pipe : pipes) pipe->Stop();
  http.Stop();
  service.Stop();
  if (port > 0) RemovePortFile(portFile, port);
  Journal::Line line("stop");
  journal.Write(line.Add("pid", static_cast<int64_t>(getpid())).Add("reason", reason));
  return 0;
}
