// A full install of a scripted game through the stand-in agent, from the
// client's request to `OnUpdateComplete`, against the stand-in's own
// duration for the same install (from its "started" to its "finished"
// journal line) measured in the same run. The goal is an overhead of at
// most one poll interval (500 ms) and a round trip; the counter
// overhead_ms gives it.
#include "Agent/AgentManagerImpl.h"

#include "Agent/Support/RecordingContext.h"
#include "Agent/Support/RecordingListener.h"
#include "Agent/Support/StandinAgent.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

// Not a whole number of the client's 500 ms polls, so that the end falls
// between two of them, as it mostly does.
constexpr const char* kScenario = R"({"install": {"duration_ms": 2250}})";

struct InstallRun {
  double clientSeconds = 0;  // the request to OnUpdateComplete
  double agentSeconds = 0;   // the agent's own "started" to "finished"
  bool ok = false;
};

// One agent and one client for the whole run.
struct Installer {
  TestSupport::StandinAgent standin;
  Agent::Scoped<Agent::AgentServer> server;
  std::unique_ptr<Agent::AgentManagerImpl> manager;
  TestSupport::RecordingListener listener;
  int installs = 0;

  bool Start() {
    if (!standin.Process().SetScenario(kScenario) || !standin.Process().Start()) return false;
    server = standin.Server();
    manager = std::make_unique<Agent::AgentManagerImpl>(server);
    manager->RegisterListener(&listener);
    manager->Initialize();
    return listener.WaitFor("InstallsInitialized");
  }
  ~Installer() {
    if (manager) manager->Shutdown();
  }

  // Installs a game of its own, answering the form at once as the
  // installer does.
  InstallRun Install() {
    InstallRun run;
    const std::string uid = "game" + std::to_string(++installs);
    TestSupport::RecordingContext context(uid, "http://patch.example/" + uid, "G", "enUS", "eu", Agent::InstallDisk);
    context.onForm = [&](const Agent::Scoped<Agent::InstallForm>& form) {
      Agent::ParsedData answers;
      answers.SetString("game_dir", form->installPath.defaultPath + form->installPath.dirname);
      answers.SetBoolean("eula", true);
      answers.SetString("primary_language", "enUS");
      answers.SetBoolean("finalized", true);
      manager->ModifyConfiguration(uid, answers);
    };
    const auto start = std::chrono::steady_clock::now();
    if (!manager->RegisterInstallation(&context)) return run;
    run.ok = listener.WaitFor([&](const TestSupport::Notification& n) { return n.name == "UpdateComplete" && n.uid == uid; });
    run.clientSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    manager->UnregisterInstallation(&context);
    int64_t started = -1;
    int64_t finished = -1;
    for (const Standin::Journal::Entry& e : standin.Process().Journal()) {
      if (e.event != "operation" || e.uid != uid) continue;
      const auto state = e.other.find("state");
      if (state == e.other.end()) continue;
      if (state->second == "started") started = e.timeUs;
      if (state->second == "finished") finished = e.timeUs;
    }
    run.ok = run.ok && started > 0 && finished > started;
    run.agentSeconds = static_cast<double>(finished - started) / 1e6;
    return run;
  }
};

// Made by the first benchmark, ended by main once all have run, so that the
// agent stops with the run.
std::unique_ptr<Installer> g_installer;

Installer& TheInstaller() {
  if (!g_installer) {
    g_installer = std::make_unique<Installer>();
    if (!g_installer->Start()) std::abort();
  }
  return *g_installer;
}

void Measure(benchmark::State& state, bool client) {
  Installer& installer = TheInstaller();
  double overhead = 0;
  for (auto _ : state) {
    const InstallRun run = installer.Install();
    if (!run.ok) {
      state.SkipWithError("the install did not complete");
      break;
    }
    state.SetIterationTime(client ? run.clientSeconds : run.agentSeconds);
    overhead += run.clientSeconds - run.agentSeconds;
  }
  if (client && state.iterations()) {
    state.counters["overhead_ms"] = overhead * 1000 / static_cast<double>(state.iterations());
  }
}

void Install_ours(benchmark::State& state) { Measure(state, true); }
void Install_ref(benchmark::State& state) { Measure(state, false); }

}  // namespace

BENCHMARK(Install_ours)->Name("AgentInstall/ours/2.25s")->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Install_ref)->Name("AgentInstall/ref/2.25s")->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  g_installer.reset();
  benchmark::Shutdown();
  return 0;
}
