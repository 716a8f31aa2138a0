// SHA-1 on a processor without the SHA instructions: the library's vector
// message schedule and its scalar rounds against OpenSSL
// with its use of the SHA instructions switched off (OPENSSL_ia32cap, set
// before the library starts: the program runs itself again with it), so
// this machine measures what one without them would.
#include "OpenSSLDigest.h"

#include "Packages/Util/SHA1Transforms.h"

#include "Tarnwick/Util/Digest.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr char kNoSHAExtensions[] = ":~0x20000000";  // CPUID.7.EBX bit 29 cleared

void Ours(benchmark::State& state, System_Util::SHA1BlockTransform transform) {
  if (!transform) {
    state.SkipWithError("the processor lacks this transform");
    return;
  }
  System_Util::SHA1UseTransform(transform);
  const std::vector<uint8_t> data = BenchSupport::DigestMessage(static_cast<size_t>(state.range(0)));
  Tarnwick::Util::Digest<20> digest;
  for (auto _ : state) {
    Tarnwick::Util::SHA1::Hash(digest, data.data(), static_cast<uint32_t>(data.size()));
    benchmark::DoNotOptimize(digest);
  }
  System_Util::SHA1UseTransform(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Ref(benchmark::State& state) { BenchSupport::OpenSSLDigest(state, "SHA1"); }

// The one a processor without the SHA instructions gets.
void VectorSchedule_ours(benchmark::State& state) {
  Ours(state, System_Util::SHA1TransformVectorScheduleAVX() ? System_Util::SHA1TransformVectorScheduleAVX()
                                                            : System_Util::SHA1TransformVectorSchedule());
}
void SSE2Schedule_ours(benchmark::State& state) { Ours(state, System_Util::SHA1TransformVectorSchedule()); }
void ScalarRounds_ours(benchmark::State& state) { Ours(state, System_Util::SHA1TransformScalar); }

}  // namespace

#define SIZES ->Arg(16384)->Arg(1 << 20)
BENCHMARK(VectorSchedule_ours)->Name("SHA1NoSHAExt/ours/vector") SIZES;
BENCHMARK(Ref)->Name("SHA1NoSHAExt/ref/vector") SIZES;
BENCHMARK(SSE2Schedule_ours)->Name("SHA1NoSHAExt/ours/sse2") SIZES;
BENCHMARK(Ref)->Name("SHA1NoSHAExt/ref/sse2") SIZES;
BENCHMARK(ScalarRounds_ours)->Name("SHA1NoSHAExt/ours/scalar") SIZES;
BENCHMARK(Ref)->Name("SHA1NoSHAExt/ref/scalar") SIZES;

int main(int argc, char** argv) {
  // OpenSSL reads its processor mask when it is loaded: set it, then start
  // again with it in the environment.
  if (!std::getenv("OPENSSL_ia32cap")) {
    setenv("OPENSSL_ia32cap", kNoSHAExtensions, 1);
    execv("/proc/self/exe", argv);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
