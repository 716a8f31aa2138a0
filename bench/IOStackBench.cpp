// The archive I/O stack's cost per call: positioned reads of a plain file
// through the plain-file stack (user-data and base layers over the core file
// layer) against `pread` on the same descriptor, and small sequential reads
// through the cache layer against the same pieces handed out of blocks read
// with `pread` in the cache's block size (1 MiB), as a reader that keeps its
// own buffer would. The file is in the page cache.
#include "ScratchFolder.h"

#include "Packages/Karvel/Layers/CacheLayer.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/LayerStack.h"
#include "Packages/Karvel/Layers/LayerTables.h"

#include "Tarnwick/File.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace System_Karvel;

constexpr int64_t kFileSize = 32 << 20;

// The test file, written and read through once.
const std::string& Path() {
  static BenchSupport::ScratchFolder scratch;
  static const std::string path = [] {
    const std::string file = scratch / "plain.bin";
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return std::string();
    std::vector<uint32_t> block(1 << 18);
    uint32_t x = 7;
    for (int64_t done = 0; done < kFileSize; done += static_cast<int64_t>(block.size() * 4)) {
      for (uint32_t& word : block) word = x = x * 1664525u + 1013904223u;
      std::fwrite(block.data(), 4, block.size(), out);
    }
    std::fclose(out);
    std::vector<char> warm(1 << 20);
    FILE* in = std::fopen(file.c_str(), "rb");
    while (in && std::fread(warm.data(), 1, warm.size(), in) > 0) {
    }
    if (in) std::fclose(in);
    return file;
  }();
  return path;
}

// The file opened on `top` (a built stack, or one put together here).
HSFILERecord Open(Kvlsystem* top) {
  auto* record = new KvlHandleRecord();
  record->stack = top;
  KvlParams params;
  params.operation = &Kvlsystem::open;
  params.name = Path().c_str();
  params.openFlags = Tarnwick::File::kOpenRead | Tarnwick::File::kOpenMustExist;
  if (!CallStack(record, &params)) {
    delete record;
    return HSFILERecord();
  }
  return HSFILERecord(record);
}

// The reference: pread on the same file's descriptor.
int Descriptor() {
  static HSFILERecord file = Open(FindIOStackManager(kStackBase));
  return file ? file.GetFileHandle()->fd : -1;
}

template <bool Ours>
void Run(benchmark::State& state, HSFILERecord& file) {
  const int fd = Descriptor();
  if (fd < 0 || (Ours && !file)) {
    state.SkipWithError("no test file");
    return;
  }
  const auto size = static_cast<uint32_t>(state.range(0));
  std::vector<char> buffer(size);
  int64_t offset = 0;
  for (auto _ : state) {
    bool ok;
    if constexpr (Ours) {
      uint32_t read = 0;
      ok = file.Read(buffer.data(), offset, size, &read) && read == size;
    } else {
      ok = pread(fd, buffer.data(), size, offset) == static_cast<ssize_t>(size);
    }
    if (!ok) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    offset += size;
    if (offset + size > kFileSize) offset = 0;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

template <bool Ours>
void PlainStackRead(benchmark::State& state) {
  static HSFILERecord file = Open(FindIOStackManager(kStackBase));
  Run<Ours>(state, file);
}

// The reference of the cached read: the pieces copied out of a block of the
// cache's size, read with pread whenever a piece leaves it.
void BlockedPread(benchmark::State& state) {
  const int fd = Descriptor();
  if (fd < 0) {
    state.SkipWithError("no test file");
    return;
  }
  const auto size = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kBlock = CacheData::kBlockSize;
  std::vector<char> block(kBlock), buffer(size);
  int64_t offset = 0, blockStart = -1;
  for (auto _ : state) {
    if (blockStart < 0 || offset < blockStart || offset + size > blockStart + kBlock) {
      blockStart = offset - offset % kBlock;
      if (pread(fd, block.data(), kBlock, blockStart) != static_cast<ssize_t>(kBlock)) {
        state.SkipWithError("read failed");
        break;
      }
    }
    std::memcpy(buffer.data(), block.data() + (offset - blockStart), size);
    benchmark::DoNotOptimize(buffer.data());
    offset += size;
    if (offset + size > kFileSize) offset = 0;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void CachedRead(benchmark::State& state) {
  static Kvlsystem top = [] {
    Kvlsystem stack = s_nullstack;
    Push(stack, &s_basestack);
    Push(stack, &s_userdatastack);
    Push(stack, &s_cachestack);
    return stack;
  }();
  static HSFILERecord file = Open(&top);
  Run<true>(state, file);
}

}  // namespace

BENCHMARK(PlainStackRead<true>)->Name("PlainStackRead/ours")->Arg(512)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(PlainStackRead<false>)->Name("PlainStackRead/ref")->Arg(512)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(CachedRead)->Name("CachedRead/ours")->Arg(512)->Arg(4096);
BENCHMARK(BlockedPread)->Name("CachedRead/ref")->Arg(512)->Arg(4096);

BENCHMARK_MAIN();
