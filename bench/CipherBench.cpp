// The archive cipher against copying the same buffer, and the name hash
// against the standard library's string hash over the same paths.
#include "Packages/Karvel/Cipher/Cipher.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// 67,108,864 bytes, which fits the 32-bit length that Decrypt is given.
constexpr size_t kBufferSize = size_t{64} << 20;

// Deciphers in place, so a pass starts from the previous pass's output. The contents change
// between passes but the length does not.
void Decrypt_ours(benchmark::State& state) {
  std::vector<uint8_t> buffer(kBufferSize, 0x5A);
  for (auto _ : state) {
    System_KVLEncrypt::Decrypt(buffer.data(), static_cast<uint32_t>(buffer.size()), 0x1234567);
    // Makes the compiler treat the buffer as observed, so the writes cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

void Decrypt_ref(benchmark::State& state) {
  // Both vectors are filled on construction, so their memory has been written to before the first
  // timed copy.
  std::vector<uint8_t> buffer(kBufferSize, 0x5A), copy(kBufferSize);
  for (auto _ : state) {
    std::memcpy(copy.data(), buffer.data(), buffer.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

// A million archive paths of typical shape and length.
const std::vector<std::string>& Paths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> p;
    p.reserve(1000000);
    char name[96];
    for (int i = 0; i < 1000000; ++i) {
      // For i = 5000 this gives Data\World\Maps\Zone015\Tile_08_14.tex, from 5000 % 997, 5000 % 64
      // and 78 % 64. The number triple first repeats after 997 * 4096 = 4,083,712 paths, so the
      // million are all distinct. The paddings hold every value, so each path is 38 characters
      // long.
      std::snprintf(name, sizeof(name), "Data\\World\\Maps\\Zone%03d\\Tile_%02d_%02d.tex", i % 997, i % 64,
                    i / 64 % 64);
      p.emplace_back(name);
    }
    return p;
  }();
  return paths;
}

// Takes the hash as a template parameter, so the compiler can inline the lambda instead of going
// through a function pointer.
template <class HashOne>
void RunHash(benchmark::State& state, HashOne hash) {
  const auto& paths = Paths();
  size_t bytes = 0;
  for (const auto& p : paths) bytes += p.size();
  for (auto _ : state) {
    // Adding up the results gives every hash a use. Overflow merely wraps, as the sum is unsigned.
    uint64_t sum = 0;
    for (const auto& p : paths) sum += hash(p);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
  state.counters["bytes/path"] = static_cast<double>(bytes) / static_cast<double>(paths.size());
}

// Hash receives a pointer without a length, so it has to find the end of the string itself. The
// reference is told the length through its string_view.
void NameHash_ours(benchmark::State& state) {
  RunHash(state, [](const std::string& p) {
    return System_KVLEncrypt::Hash(p.c_str(), System_KVLEncrypt::HashType::TablePosition);
  });
}

void NameHash_ref(benchmark::State& state) {
  RunHash(state, [](const std::string& p) { return std::hash<std::string_view>{}(p); });
}

}  // namespace

BENCHMARK(Decrypt_ours)->Name("Decrypt/ours/64MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(Decrypt_ref)->Name("Decrypt/ref/64MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(NameHash_ours)->Name("NameHash/ours/1M paths")->Unit(benchmark::kMillisecond);
BENCHMARK(NameHash_ref)->Name("NameHash/ref/1M paths")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
