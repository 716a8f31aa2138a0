// A log record through `Log::Printf` against the same record written with
// fprintf to the same file. Both write identical bytes per record (the time
// prefix and the text) and flush each record to the file, as the log does.
#include "Tarnwick/Log.h"

#include "Tarnwick/Time.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace Log = Tarnwick::Log;

namespace {

// A private folder for the benchmark's log file, removed at exit.
class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-logbench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
    Log::SetPref(0, Log::kPrefLogDir, path_.c_str());
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File() const { return path_ + "/bench.log"; }

 private:
  std::string path_;
};

BenchFolder& Folder() {
  static BenchFolder folder;
  return folder;
}

constexpr const char* kFormat = "transfer %d of %s finished: %lld bytes in %d ms\n";
constexpr long long kBytes = 1234567;

// The bytes of one record: "hh:mm:ss.tttt " and the text.
int64_t RecordSize(int i) {
  return 14 + std::snprintf(nullptr, 0, kFormat, i, "agent.bin", kBytes, 42);
}

void LogPrintf_ours(benchmark::State& state) {
  const std::string path = Folder().File();
  int64_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    Log::Printf(0, path.c_str(), kFormat, i, "agent.bin", kBytes, 42);
    bytes += RecordSize(i++);
  }
  state.SetBytesProcessed(bytes);
}

void LogPrintf_ref(benchmark::State& state) {
  FILE* file = std::fopen(Folder().File().c_str(), "a");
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
