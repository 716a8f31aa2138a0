// The file layer's cost per call and per byte: positioned reads through the
// whole stack against `pread` on the same descriptor (from the page cache),
// and `File::Copy` against the system's `cp` of a 256 MiB file.
#include "ScratchFolder.h"

#include "Tarnwick/File.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace File = Tarnwick::File;

namespace {

using BenchSupport::Scratch;

// Writes a file of pseudo-random bytes.
bool MakeFile(const std::string& path, size_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  // 262,144 words of four bytes, so the file is written in blocks of 1 MiB.
  std::vector<uint32_t> block(1 << 18);
  uint32_t state = 12345;
  for (size_t done = 0; done < size;) {
    // The generator's state carries on from block to block, so the blocks differ, while the fixed
    // seed gives the same file on each run.
    for (uint32_t& word : block) word = state = state * 1664525u + 1013904223u;
    // The last block is cut to what remains when the size is not a multiple of 1 MiB.
    const size_t n = std::min(size - done, block.size() * sizeof(uint32_t));
    if (std::fwrite(block.data(), 1, n, out) != n) break;
    done += n;
  }
  return std::fclose(out) == 0;
}

// ---- Positioned reads -------------------------------------------------------

constexpr size_t kReadFileSize = 32 << 20;

// One 32 MiB file, opened once and read through once so that the page cache
// holds it.
File::StreamRecord* ReadRecord() {
  // The result is kept even when it is null, so a failed setup is not tried again and each read
  // benchmark skips with an error. The record stays open for the life of the process.
  static File::StreamRecord* record = [] {
    const std::string path = Scratch() / "read";
    File::StreamRecord* opened = nullptr;
    if (!MakeFile(path, kReadFileSize) || !File::Open(path.c_str(), File::kOpenRead | File::kOpenMustExist, opened)) {
      return static_cast<File::StreamRecord*>(nullptr);
    }
    std::vector<char> warm(1 << 20);
    for (size_t offset = 0; offset < kReadFileSize; offset += warm.size()) {
      // Warming goes through the record's own descriptor with pread, which leaves its file
      // position alone; 32 reads of 1 MiB cover the file.
      if (pread(opened->fd, warm.data(), warm.size(), static_cast<off_t>(offset)) < 0) break;
    }
    return opened;
  }();
  return record;
}

// One loop serves both sides, on the same descriptor and offsets; the branch is picked at compile
// time, so it adds nothing to the timed work.
template <bool Ours>
void ReadAt(benchmark::State& state) {
  File::StreamRecord* record = ReadRecord();
  if (!record) {
    state.SkipWithError("no test file");
    return;
  }
  const auto size = static_cast<int32_t>(state.range(0));
  std::vector<char> buffer(static_cast<size_t>(size));
  int64_t offset = 0;
  for (auto _ : state) {
    bool ok;
    if constexpr (Ours) {
      ok = File::Read(record, buffer.data(), offset, size);
    } else {
      // A short read counts as a failure. The offsets stay within the file, so a full read is
      // expected.
      ok = pread(record->fd, buffer.data(), static_cast<size_t>(size), offset) == size;
    }
    if (!ok) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    offset += size;
    // Wraps before a read would cross the end. With 1 MiB reads, offset 31 MiB is still used (31 +
    // 1 = 32), and 32 MiB goes back to 0.
    if (offset + size > static_cast<int64_t>(kReadFileSize)) offset = 0;
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// ---- Copy ---------------------------------------------------------------------

constexpr size_t kCopySize = 256 << 20;

const std::string& CopySource() {
  static const std::string path = [] {
    std::string source = Scratch() / "copy-source";
    // An empty path stands for a file that could not be made; CopyFile tests for it.
    return MakeFile(source, kCopySize) ? source : std::string();
  }();
  return path;
}

bool RunCp(const std::string& from, const std::string& to) {
  const char* argv[] = {"cp", from.c_str(), to.c_str(), nullptr};
  pid_t child = 0;
  // No shell is involved, so the paths need no quoting. posix_spawnp returns an error number
  // rather than setting errno, hence the comparison with 0.
  if (posix_spawnp(&child, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <bool Ours>
void CopyFile(benchmark::State& state) {
  const std::string& source = CopySource();
  if (source.empty()) {
    state.SkipWithError("no test file");
    return;
  }
  const std::string destination = Scratch() / (Ours ? "copy-ours" : "copy-ref");
  for (auto _ : state) {
    const bool ok = Ours ? File::Copy(source.c_str(), destination.c_str(), true) : RunCp(source, destination);
    state.PauseTiming();
    // Removed outside the timed part, and before the result is checked, so each copy starts
    // without a destination and a failed one leaves none behind.
    unlink(destination.c_str());
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCopySize));
}

}  // namespace

BENCHMARK(ReadAt<true>)->Name("FileRead/ours")->Arg(512)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(ReadAt<false>)->Name("FileRead/ref")->Arg(512)->Arg(4096)->Arg(65536)->Arg(1 << 20);
// cp runs in a child process, so elapsed time is the measure that covers both sides.
BENCHMARK(CopyFile<true>)->Name("FileCopy/ours/256MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CopyFile<false>)->Name("FileCopy/ref/256MiB")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
