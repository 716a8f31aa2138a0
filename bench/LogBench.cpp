// A log record through `Log::Printf` against the same record written with
// fprintf to the same file. Both write identical bytes per record (the time
// prefix and the text) and flush each record to the file, as the log does.
#include "Tarnwick/Log.h"

#include "Tarnwick/Time.h"

#include "ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace Log = Tarnwick::Log;

namespace {

// The benchmark's log file, in the run's scratch folder, which is made the
// log folder of class 0 first.
const std::string& LogFile() {
  static const std::string file = [] {
    Log::SetPref(0, Log::kPrefLogDir, BenchSupport::Scratch().path().c_str());
    return BenchSupport::Scratch() / "bench.log";
  }();
  return file;
}

constexpr const char* kFormat = "transfer %d of %s finished: %lld bytes in %d ms\n";
constexpr long long kBytes = 1234567;

// The bytes of one record: "hh:mm:ss.tttt " and the text.
int64_t RecordSize(int i) {
  return 14 + std::snprintf(nullptr, 0, kFormat, i, "agent.bin", kBytes, 42);
}

void LogPrintf_ours(benchmark::State& state) {
  const std::string& path = LogFile();
  int64_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    Log::Printf(0, path.c_str(), kFormat, i, "agent.bin", kBytes, 42);
    bytes += RecordSize(i++);
  }
  state.SetBytesProcessed(bytes);
}

void LogPrintf_ref(benchmark::State& state) {
  FILE* file = std::fopen(LogFile().c_str(), "a");
  if (!file) {
    state.SkipWithError("cannot open the file");
    return;
  }
  int64_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    Tarnwick::Time::TimeRec t;
    Tarnwick::Time::BreakTime(Tarnwick::Time::GetTimestamp(), t);
    std::fprintf(file, "%02d:%02d:%02d.%04d ", t.hour, t.minute, t.second, t.nanosecond / 100'000);
    std::fprintf(file, kFormat, i, "agent.bin", kBytes, 42);
    std::fflush(file);
    bytes += RecordSize(i++);
  }
  std::fclose(file);
  state.SetBytesProcessed(bytes);
}

}  // namespace

BENCHMARK(LogPrintf_ours)->Name("LogPrintf/ours");
BENCHMARK(LogPrintf_ref)->Name("LogPrintf/ref");

BENCHMARK_MAIN();
