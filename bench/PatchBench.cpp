// Applying a BSDIFF40 patch to a 100 MiB file against memcpy of the same
// number of bytes: the patch (made once by the tests' writer) changes scattered
// bytes, inserts and removes blocks, so application runs its add loop over
// nearly the whole file.
#include "Tarnwick/Patch.h"

#include "Support/PatchWriter.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// Both benchmarks take their data from TheFiles, which builds the source, the changed copy and the
// patch on the first call and keeps them for the process, so that cost falls before the timed
// loops. One rebuilds the changed copy from source and patch, the other copies it straight. Both
// report its size as bytes processed, which makes their throughputs comparable.
constexpr size_t kFileSize = size_t{100} << 20;

struct Files {
  std::string source, dest, patch;
};

const Files& TheFiles() {
  static const Files files = [] {
    Files f;
    f.source.resize(kFileSize);
    std::mt19937_64 random(42);
    for (size_t i = 0; i + 8 <= kFileSize; i += 8) {
      const uint64_t v = random();
      std::memcpy(f.source.data() + i, &v, 8);
    }
    f.dest = f.source;
    // The XOR value lies between 1 and 255, never 0, so each of the 20000 hits really changes the
    // byte it lands on.
    for (int i = 0; i < 20000; ++i) f.dest[random() % f.dest.size()] ^= static_cast<char>(1 + random() % 255);
    for (int i = 0; i < 50; ++i) {
      const size_t at = random() % f.dest.size();
      // Odd rounds insert 4096 bytes and even rounds erase up to 4096, fewer when the position is
      // close to the end. With 25 of each, the result is never shorter than the source.
      if (i % 2) f.dest.insert(at, std::string(4096, static_cast<char>(i)));
      else f.dest.erase(at, 4096);
    }
    f.patch = TestSupport::ChunkedPatch(f.source, f.dest, "BSDP", TestSupport::BSDiffData(f.source, f.dest));
    return f;
  }();
  return files;
}

void BSDiffApply_ours(benchmark::State& state) {
  const Files& f = TheFiles();
  std::string out(f.dest.size(), '\0');
  for (auto _ : state) {
    if (!Tarnwick::Patch::Apply(reinterpret_cast<const uint8_t*>(f.patch.data()), static_cast<uint32_t>(f.patch.size()),
                                reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(out.size()),
                                reinterpret_cast<const uint8_t*>(f.source.data()),
                                static_cast<uint32_t>(f.source.size())))
      state.SkipWithError("the patch did not apply");
    benchmark::DoNotOptimize(out.data());
  }
  // Compared once after the loop, so the check covers the last iteration's output and costs no
  // measured time.
  if (out != f.dest) state.SkipWithError("the patch made other bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["patch_bytes"] = static_cast<double>(f.patch.size());
}

void BSDiffApply_ref(benchmark::State& state) {
  const Files& f = TheFiles();
  std::string out(f.dest.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), f.dest.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["patch_bytes"] = static_cast<double>(f.patch.size());
}

}  // namespace

BENCHMARK(BSDiffApply_ours)->Name("BSDiffApply/ours/100MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BSDiffApply_ref)->Name("BSDiffApply/ref/100MiB")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
