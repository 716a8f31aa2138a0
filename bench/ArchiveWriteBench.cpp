// Making and unpacking an archive of a whole tree: the kvl tool creating a
// zlib archive of 2,000 files (about 200 MiB of mixed text and binary)
// against bsdtar writing a zip of the same tree, and extracting each again
// into an empty folder. Both sides are programs run from here, so each
// figure is what a user waits for, process start included. kvl codes and
// decodes on several threads (sectors of one file when creating, whole files
// when extracting); bsdtar works on one.
//
// Throughput is the tree's bytes per second. The sizes of the two archives
// are reported as the counter "archive_bytes" beside them.
#include "ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr uint64_t kTreeBytes = 200ull << 20;

BenchSupport::ScratchFolder& Folder() { return BenchSupport::Scratch(); }

// ---- The tree ----------------------------------------------------------------------

// Text: lines of words from a vocabulary, as configuration, logs and
// scripts look; deflate shrinks it to about a third.
void TextContent(std::mt19937_64& rng, std::string& out, size_t size) {
  static const char* const kWords[] = {
      "archive", "sector", "table", "block",  "player", "texture", "sound",  "level",   "quest",
      "return",  "value",  "if",    "else",   "while",  "config",  "true",   "false",   "window",
      "render",  "mesh",   "light", "shadow", "update", "client",  "server", "session", "patch"};
  out.clear();
  while (out.size() < size) {
    const int words = 3 + static_cast<int>(rng() % 10);
    for (int w = 0; w < words; ++w) {
      out += kWords[rng() % std::size(kWords)];
      out += (rng() % 7 == 0) ? " = " : " ";
    }
    out += std::to_string(rng() % 100000);
    out += '\n';
  }
  out.resize(size);
}

// Binary records: fixed-size entries of counters, small floats and flags,
// like game data tables; compressible, but less than text.
void RecordContent(std::mt19937_64& rng, std::string& out, size_t size) {
  out.clear();
  uint32_t counter = static_cast<uint32_t>(rng());
  while (out.size() < size) {
    uint8_t record[32] = {};
    const uint32_t id = counter++;
    const float a = static_cast<float>(rng() % 1000) / 8.0f;
    const uint16_t flags = static_cast<uint16_t>(rng() % 16);
    std::memcpy(record, &id, 4);
    std::memcpy(record + 4, &a, 4);
    std::memcpy(record + 8, &flags, 2);
    for (int i = 12; i < 20; ++i) record[i] = static_cast<uint8_t>(rng() % 4);
    out.append(reinterpret_cast<const char*>(record), sizeof(record));
  }
  out.resize(size);
}

// Already compressed data (images, sounds): random bytes.
void NoiseContent(std::mt19937_64& rng, std::string& out, size_t size) {
  out.resize(size);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = rng();
    std::memcpy(out.data() + i, &word, std::min<size_t>(8, size - i));
  }
}

// The same tree on every run: 2,000 files in 40 folders two levels deep,
// sizes spread from 1 KiB to 1 MiB (log-uniform, scaled to the total), a
// half text, a quarter records, a quarter noise.
struct Tree {
  std::string path;
  uint64_t bytes = 0;
};

const Tree& TheTree() {
  static const Tree tree = [] {
    Tree made;
    if (Folder().path().empty()) return made;
    const std::string root = Folder() / "tree";
    std::mt19937_64 rng(20240601);
    std::vector<double> weights(kFiles);
    double sum = 0;
    for (double& w : weights) sum += w = std::exp2(10.0 + 10.0 * static_cast<double>(rng() % 1000) / 1000.0);
    std::string content;
    for (int i = 0; i < kFiles; ++i) {
      const size_t size = static_cast<size_t>(weights[i] / sum * static_cast<double>(kTreeBytes));
      const int kind = static_cast<int>(rng() % 4);
      if (kind < 2) {
        TextContent(rng, content, size);
      } else if (kind == 2) {
        RecordContent(rng, content, size);
      } else {
        NoiseContent(rng, content, size);
      }
      const fs::path folder = fs::path(root) / ("area" + std::to_string(i % 8)) / ("part" + std::to_string(i % 5));
      fs::create_directories(folder);
      const char* suffix = kind < 2 ? ".txt" : kind == 2 ? ".dat" : ".bin";
      FILE* out = std::fopen((folder / ("file" + std::to_string(i) + suffix)).c_str(), "wb");
      if (!out || std::fwrite(content.data(), 1, content.size(), out) != content.size() || std::fclose(out) != 0)
        return Tree{};
      made.bytes += content.size();
    }
    made.path = root;
    return made;
  }();
  return tree;
}

// ---- Running the programs ----------------------------------------------------------------

// Runs a program with its output thrown away; true when it exits with 0.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const bool spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> CreateCommand(bool ours, const std::string& archive, const std::string& tree) {
  if (ours) return {KVL_TOOL, "create", archive, tree, "--compression", "zlib"};
  return {BSDTAR_TOOL, "-a", "-cf", archive, "-C", tree, "."};
}

std::vector<std::string> ExtractCommand(bool ours, const std::string& archive, const std::string& folder) {
  if (ours) return {KVL_TOOL, "extract", archive, folder};
  return {BSDTAR_TOOL, "-xf", archive, "-C", folder};
}

std::string ArchivePath(bool ours) { return Folder() / (ours ? "tree.kvl" : "tree.zip"); }

// Makes the archive of the tree (again), as the extraction starts from it.
bool MakeArchive(bool ours) {
  std::error_code ignored;
  fs::remove(ArchivePath(ours), ignored);
  return Run(CreateCommand(ours, ArchivePath(ours), TheTree().path));
}

template <bool Ours>
void CreateArchive(benchmark::State& state) {
  const Tree& tree = TheTree();
  if (tree.path.empty()) {
    state.SkipWithError("the tree could not be made");
    return;
  }
  const std::string archive = ArchivePath(Ours);
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove(archive, ignored);
    state.ResumeTiming();
    if (!Run(CreateCommand(Ours, archive, tree.path))) {
      state.SkipWithError("creating the archive failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tree.bytes));
  std::error_code error;
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(archive, error));
}

template <bool Ours>
void ExtractArchive(benchmark::State& state) {
  const Tree& tree = TheTree();
  if (tree.path.empty() || (!fs::exists(ArchivePath(Ours)) && !MakeArchive(Ours))) {
    state.SkipWithError("no archive to extract");
    return;
  }
  const std::string folder = Folder() / (Ours ? "out-ours" : "out-ref");
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    state.ResumeTiming();
    if (!Run(ExtractCommand(Ours, ArchivePath(Ours), folder))) {
      state.SkipWithError("extracting the archive failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tree.bytes));
  std::error_code error;
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(ArchivePath(Ours), error));
}

}  // namespace

BENCHMARK(CreateArchive<true>)->Name("ArchiveCreate/ours/zlib")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(CreateArchive<false>)->Name("ArchiveCreate/ref/zlib")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ExtractArchive<true>)->Name("ArchiveExtract/ours/zlib")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ExtractArchive<false>)->Name("ArchiveExtract/ref/zlib")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
