// The setup program's whole road, from the installer's start to the
// client's start, against the time the stand-ins are scripted to take on
// it: what the program adds to the work it waits for (goal: under a
// second).
//
// Ours: `setup-road --headless`, the installer's headless build against the
// stand-ins (agent update 300 ms, registration 300 ms, install 1500 ms, the
// client's version check 200 ms), timed from the start of the installer to
// the client's first journal line. Reference: a process that waits those
// 2300 ms (`sleep 2.3`), started the same way. The counter "added_ms" is
// ours less the scripted durations.
#include "RunProgram.h"
#include "ScratchFolder.h"

#include "Journal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using BenchSupport::RunProgram;
namespace fs = std::filesystem;

constexpr int kAgentUpdateMs = 300;
constexpr int kRegisterMs = 300;  // the stand-in's defaults
constexpr int kVersionMs = 200;
constexpr int kInstallMs = 1500;
constexpr int kScriptedMs = kAgentUpdateMs + kRegisterMs + kInstallMs + kVersionMs;

// The first start of the client in what a road left; -1 when none.
int64_t ClientStartUs(const std::string& keep) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(keep, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().filename() != "Vantor.journal") continue;
    for (const Standin::Journal::Entry& entry : Standin::Journal::ReadEntries(it->path()))
      if (entry.event == "start") return entry.timeUs;
  }
  return -1;
}

void WholeRoadOurs(benchmark::State& state) {
  double added = 0;
  int runs = 0;
  for (auto _ : state) {
    const std::string keep = BenchSupport::Scratch() / ("road" + std::to_string(runs));
    const int status = RunProgram({SETUP_ROAD, "--headless", "--keep", keep, "--agent-update-ms",
                                   std::to_string(kAgentUpdateMs), "--install-ms", std::to_string(kInstallMs)});
    int64_t started = -1;
    std::ifstream(keep + "/installer.starts") >> started;
    const int64_t launched = ClientStartUs(keep);
    if (status != 0 || started < 0 || launched < started) {
      state.SkipWithError("the road did not end with the client launched");
      return;
    }
    const double seconds = double(launched - started) / 1e6;
    state.SetIterationTime(seconds);
    added += seconds * 1000 - kScriptedMs;
    ++runs;
  }
  state.counters["added_ms"] = added / runs;
}

void WholeRoadReference(benchmark::State& state) {
  const std::string seconds = std::to_string(kScriptedMs / 1000.0);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    if (RunProgram({"sleep", seconds}) != 0) {
      state.SkipWithError("sleep did not run");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  state.counters["added_ms"] = 0;
}

BENCHMARK(WholeRoadOurs)->Name("WholeRoad/ours/headless")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(WholeRoadReference)->Name("WholeRoad/ref/headless")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
