// A 256 MiB download from the local scripted server through DownloadURL
// against the curl command fetching the same URL in the same run. Both
// discard the body (`curl -o /dev/null`, a callback that drops each block).
#include "Tarnwick/URL.h"

#include "CurlCommand.h"
#include "Httpd.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

namespace {

constexpr int64_t kSize = int64_t{256} << 20;

// The server and its URL, started once for the whole run.
const std::string& BigURL() {
  // The process object is allocated once and not deleted, so its destructor does not run at exit.
  // A failed start or script aborts the program, because the benchmarks here have nothing to fetch
  // without this URL.
  static Standin::Httpd::ServerProcess* server = [] {
    auto* process = new Standin::Httpd::ServerProcess;
    if (!process->Start() || !process->Script("/big", Standin::Httpd::Reply{.generate = kSize})) std::abort();
    return process;
  }();
  static const std::string url = server->Url("/big");
  return url;
}

// Adds up the block lengths and drops the data; the final status passes to the waiting benchmark
// loop under the mutex.
class DiscardingCallback : public Tarnwick::URL::DownloadCallback {
 public:
  explicit DiscardingCallback(bool block) : block_(block) {}
  bool ShouldBlock() override { return block_; }
  // The count is changed without the lock. The loop reads it after Wait(), whose mutex makes
  // additions that came before Completed visible.
  bool ReceivedData(const void*, int64_t length) override {
    bytes_ += length;
    return true;
  }
  void Completed(Status status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    done_ = true;
    // Notifying while the lock is held matters: the callback lives on the loop's stack, and Wait()
    // could otherwise return and let it be destroyed before this call is done.
    changed_.notify_all();
  }
  // The status once the download has ended.
  Status Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a download that completed before the wait began, as well as spurious
    // wakeups.
    changed_.wait(lock, [this] { return done_; });
    return status_;
  }
  int64_t Bytes() const { return bytes_; }

 private:
  bool block_;
  int64_t bytes_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  Status status_ = Failed;
};

void Download(benchmark::State& state, bool block) {
  const std::string& url = BigURL();
  for (auto _ : state) {
    DiscardingCallback callback(block);
    // The return value counts as a failed start just for the non-blocking form; a blocking run is
    // judged by the status and byte count below.
    if (!Tarnwick::URL::DownloadURL(url.c_str(), &callback) && !block) {
      state.SkipWithError("not started");
      break;
    }
    // A success status with a short body still fails: the count must be exactly 268,435,456 bytes.
    if (callback.Wait() != Tarnwick::URL::DownloadCallback::Success || callback.Bytes() != kSize) {
      state.SkipWithError("download failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void Download_ours(benchmark::State& state) { Download(state, false); }
void DownloadBlocking_ours(benchmark::State& state) { Download(state, true); }

void Download_ref(benchmark::State& state) {
  const std::string& url = BigURL();
  for (auto _ : state) {
    if (!BenchSupport::RunCurl({url})) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

}  // namespace

// Real time is used because the reference does its work in a child process, which this thread's
// CPU time would miss.
BENCHMARK(Download_ours)->Name("Download256MiB/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Download_ref)->Name("Download256MiB/ref")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DownloadBlocking_ours)->Name("DownloadBlocking256MiB/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Download_ref)->Name("DownloadBlocking256MiB/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
