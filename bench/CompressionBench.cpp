// Block decompression through the dispatcher against calling each library
// directly on the same blocks, with the libraries' default allocation.
#include "Packages/Karvel/Codecs/BlockCompression.h"
#include "Karvel/Codecs/CoderInputs.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma/LzmaDec.h>
#include <zlib.h>

#include <cstdlib>
#include <map>

using namespace Tarnwick::Karvel;
using KarvelTest::Bytes;

namespace {

// One compressed block per type and size, made once.
const Bytes& Block(uint8_t type, size_t size) {
  // References to map elements stay valid when others are inserted, so the returned block can be
  // held while further ones are made.
  static std::map<std::pair<uint8_t, size_t>, Bytes> blocks;
  Bytes& block = blocks[{type, size}];
  // An empty entry means not made yet, since operator[] has just inserted it.
  if (block.empty()) {
    const Bytes data = KarvelTest::TextBytes(size);
    block.resize(size);
    // Goes in as the capacity of block and comes back as the compressed length.
    uint32_t length = static_cast<uint32_t>(size);
    bool wantsChecksum;
    const CompressionAlgorithm algorithm{type, 0};
    // The first byte names the method used. A block of another type would break the reference
    // decoders, which skip that byte and assume their own format, so the program stops.
    if (!System_SComp::Compress(block.data(), &length, &wantsChecksum, data.data(), length, 1, &algorithm) ||
        block[0] != type)
      std::abort();
    // Cut to the compressed length, because the decoders take block.size() as the length of their
    // input.
    block.resize(length);
  }
  return block;
}

// decode returns the number of bytes it wrote, or 0 on failure, so one comparison with the
// original size catches errors and short output alike. The block is fetched before the loop, which
// leaves compression untimed.
template <class Decode>
void Run(benchmark::State& state, uint8_t type, Decode decode) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Bytes& block = Block(type, size);
  Bytes out(size);
  for (auto _ : state) {
    if (decode(out.data(), static_cast<uint32_t>(size), block) != size) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Counts decompressed bytes, so the figures of different methods can be compared whatever their
  // ratios.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Passes the whole block, type byte included, since the dispatcher needs it to choose the decoder.
uint32_t Ours(uint8_t* out, uint32_t capacity, const Bytes& block) {
  uint32_t length = capacity;
  return System_SComp::Decompress(out, &length, block.data(), static_cast<uint32_t>(block.size())) ? length : 0;
}

void* SdkAlloc(void*, size_t size) { return std::malloc(size); }
void SdkFree(void*, void* block) { std::free(block); }
// LzmaDecode takes its working memory from an allocator supplied by the caller. This one goes
// straight to malloc and free.
ISzAlloc g_sdkAlloc = {SdkAlloc, SdkFree};

void Zlib_ours(benchmark::State& state) { Run(state, kTypeZlib, Ours); }
void Zlib_ref(benchmark::State& state) {
  Run(state, kTypeZlib, [](uint8_t* out, uint32_t capacity, const Bytes& block) -> uint32_t {
    uLongf length = capacity;
    return uncompress(out, &length, block.data() + 1, static_cast<uLong>(block.size() - 1)) == Z_OK ? length : 0;
  });
}

void Bzip2_ours(benchmark::State& state) { Run(state, kTypeBzip2, Ours); }
void Bzip2_ref(benchmark::State& state) {
  Run(state, kTypeBzip2, [](uint8_t* out, uint32_t capacity, const Bytes& block) -> uint32_t {
    unsigned length = capacity;
    // The casts are there because the bzip2 interface takes non-const char pointers. The two zeros
    // choose the normal, faster algorithm and no diagnostic output.
    return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &length,
                                      reinterpret_cast<char*>(const_cast<uint8_t*>(block.data() + 1)),
                                      static_cast<unsigned>(block.size() - 1), 0, 0) == BZ_OK
               ? length
               : 0;
  });
}

void Lzma_ours(benchmark::State& state) { Run(state, kTypeLzma, Ours); }
void Lzma_ref(benchmark::State& state) {
  // After the type byte: a 0 byte, 5 property bytes, 8 length bytes.
  Run(state, kTypeLzma, [](uint8_t* out, uint32_t capacity, const Bytes& block) -> uint32_t {
    SizeT length = capacity;
    // 15 = 1 + 1 + 5 + 8, the bytes ahead of the compressed data. The properties start at offset
    // 2, after the type byte and the 0 byte.
    SizeT inLength = block.size() - 15;
    ELzmaStatus status;
    return LzmaDecode(out, &length, block.data() + 15, &inLength, block.data() + 2, LZMA_PROPS_SIZE, LZMA_FINISH_ANY,
                      &status, &g_sdkAlloc) == SZ_OK
               ? static_cast<uint32_t>(length)
               : 0;
  });
}

}  // namespace

// Starts without an arrow because the lines below supply it. The values reach Run as
// state.range(0): 4 KiB, 64 KiB and 1 MiB of decompressed data.
#define SIZES Arg(4096)->Arg(65536)->Arg(1 << 20)
BENCHMARK(Zlib_ours)->Name("Decompress/zlib/ours")->SIZES;
BENCHMARK(Zlib_ref)->Name("Decompress/zlib/ref")->SIZES;
BENCHMARK(Bzip2_ours)->Name("Decompress/bzip2/ours")->SIZES;
BENCHMARK(Bzip2_ref)->Name("Decompress/bzip2/ref")->SIZES;
BENCHMARK(Lzma_ours)->Name("Decompress/lzma/ours")->SIZES;
BENCHMARK(Lzma_ref)->Name("Decompress/lzma/ref")->SIZES;

BENCHMARK_MAIN();
