// The library's MD5 and SHA-1 against OpenSSL's, one whole message per
// iteration (prepare, process, finish), at sizes from a sector to a file.
#include "OpenSSLDigest.h"

#include "Tarnwick/Util/Digest.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace Util = Tarnwick::Util;

namespace {

template <class Context, size_t N>
void Ours(benchmark::State& state) {
  const std::vector<uint8_t> data = BenchSupport::DigestMessage(static_cast<size_t>(state.range(0)));
  Util::Digest<N> digest;
  for (auto _ : state) {
    Context::Hash(digest, data.data(), static_cast<uint32_t>(data.size()));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void MD5_ref(benchmark::State& state) { BenchSupport::OpenSSLDigest(state, "MD5"); }
void SHA1_ref(benchmark::State& state) { BenchSupport::OpenSSLDigest(state, "SHA1"); }

}  // namespace

#define SIZES ->Arg(64)->Arg(1024)->Arg(16384)->Arg(1 << 20)
BENCHMARK(Ours<Util::MD5, 16>)->Name("MD5/ours") SIZES;
BENCHMARK(MD5_ref)->Name("MD5/ref") SIZES;
BENCHMARK(Ours<Util::SHA1, 20>)->Name("SHA1/ours") SIZES;
BENCHMARK(SHA1_ref)->Name("SHA1/ref") SIZES;

BENCHMARK_MAIN();
