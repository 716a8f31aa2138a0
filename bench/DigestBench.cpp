// The library's MD5 and SHA-1 against OpenSSL's, one whole message per
// iteration (prepare, process, finish), at sizes from a sector to a file.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "Tarnwick/Util/Digest.h"

namespace Util = Tarnwick::Util;

namespace {

std::vector<uint8_t> Message(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

template <class Context, size_t N>
void Ours(benchmark::State& state) {
  const std::vector<uint8_t> data = Message(static_cast<size_t>(state.range(0)));
  Util::Digest<N> digest;
  for (auto _ : state) {
    Context::Hash(digest, data.data(), static_cast<uint32_t>(data.size()));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Ref(benchmark::State& state, const char* algorithm) {
  const std::vector<uint8_t> data = Message(static_cast<size_t>(state.range(0)));
  EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void MD5_ref(benchmark::State& state) { Ref(state, "MD5"); }
void SHA1_ref(benchmark::State& state) { Ref(state, "SHA1"); }

}  // namespace

#define SIZES ->Arg(64)->Arg(1024)->Arg(16384)->Arg(1 << 20)
BENCHMARK(Ours<Util::MD5, 16>)->Name("MD5/ours") SIZES;
BENCHMARK(MD5_ref)->Name("MD5/ref") SIZES;
BENCHMARK(Ours<Util::SHA1, 20>)->Name("SHA1/ours") SIZES;
BENCHMARK(SHA1_ref)->Name("SHA1/ref") SIZES;

BENCHMARK_MAIN();
