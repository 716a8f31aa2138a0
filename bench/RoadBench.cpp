// The installer's road on disk: extracting a 100 MiB sub-path of a setup
// archive made by the kvl tool, verifying the extracted copy against the
// archive, and repairing the permissions of a tree of 10,000 entries.
//
// References, each run from here on the same data in the same run:
// - extraction: `kvl extract` of the same sub-path (the archive tool,
//   process start included) and `cp -r` of the extracted tree;
// - verification: `md5sum` of the same files;
// - permission repair: `chmod -R` giving the tree the same modes.
// Throughput is the sub-path's bytes per second (extraction,
// verification) or the tree's entries per second (repair).
#include "RunProgram.h"
#include "ScratchFolder.h"

#include "BootstrapperLib/Extraction/Extractor.h"
#include "BootstrapperLib/Permissions/PermissionRepair.h"
#include "Tarnwick/Karvel/SFile.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using BenchSupport::RunProgram;
namespace fs = std::filesystem;

constexpr int kFiles = 200;
constexpr size_t kFileBytes = 512 * 1024;  // 200 files of 512 KiB: 100 MiB
constexpr int kRepairFolders = 100;
constexpr int kRepairFilesPerFolder = 99;  // with the folders and the root: 10,000 entries

std::string Folder(const std::string& name) { return BenchSupport::Scratch() / name; }

// The setup-like tree: "Agent" holds 100 MiB in a bundle's folders, half of
// it text (which deflate shrinks) and half records; "Other" lies beside.
const std::string& Archive() {
  static const std::string archive = [] {
    const std::string tree = Folder("tree");
    std::mt19937_64 rng(42);
    std::string content(kFileBytes, '\0');
    for (int i = 0; i < kFiles; ++i) {
      const std::string folder = tree + "/Agent/Agent.4242/Agent.app/Contents/Resources/set" + std::to_string(i % 10);
      fs::create_directories(folder);
      for (size_t at = 0; at < content.size(); ++at)
        content[at] = i % 2 ? static_cast<char>(rng() & 0x0F) : "archive sector table block\n"[at % 27];
      std::ofstream(folder + "/file" + std::to_string(i) + ".bin", std::ios::binary) << content;
    }
    fs::create_directories(tree + "/Other");
    std::ofstream(tree + "/Other/readme.txt") << "beside the agent";
    const std::string path = Folder("setup.kvl");
    return RunProgram({KVL_TOOL, "create", path, tree}) == 0 ? path : std::string();
  }();
  return archive;
}

uint64_t OpenArchive() {
  uint64_t handle = 0;
  if (Archive().empty() || !SFileOpenArchive(Archive().c_str(), 1, Tarnwick::Karvel::kArchiveLoadTables, &handle))
    return 0;
  return handle;
}

void Reset(const std::string& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder);
}

void Extraction_ours(benchmark::State& state) {
  const uint64_t archive = OpenArchive();
  if (!archive) return state.SkipWithError("no archive");
  const std::string destination = Folder("ours");
  for (auto _ : state) {
    state.PauseTiming();
    Reset(destination);
    state.ResumeTiming();
    Bootstrapper::Extractor(destination, archive, nullptr, nullptr).ExtractArchiveSubPath("Agent");
  }
  SFileCloseArchive(archive);
  state.SetBytesProcessed(state.iterations() * int64_t{kFiles} * int64_t{kFileBytes});
}

void Extraction_kvl(benchmark::State& state) {
  if (Archive().empty()) return state.SkipWithError("no archive");
  const std::string destination = Folder("kvl");
  for (auto _ : state) {
    state.PauseTiming();
    Reset(destination);
    state.ResumeTiming();
    if (RunProgram({KVL_TOOL, "extract", Archive(), destination, "Agent"}) != 0) state.SkipWithError("kvl failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kFiles} * int64_t{kFileBytes});
}

void Extraction_cp(benchmark::State& state) {
  const uint64_t archive = OpenArchive();
  if (!archive) return state.SkipWithError("no archive");
  const std::string source = Folder("cp-source");
  Reset(source);
  Bootstrapper::Extractor(source, archive, nullptr, nullptr).ExtractArchiveSubPath("Agent");
  SFileCloseArchive(archive);
  const std::string destination = Folder("cp");
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    state.ResumeTiming();
    if (RunProgram({"cp", "-r", source, destination}) != 0) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kFiles} * int64_t{kFileBytes});
}

void Verification_ours(benchmark::State& state) {
  const uint64_t archive = OpenArchive();
  if (!archive) return state.SkipWithError("no archive");
  const std::string copy = Folder("verified");
  Reset(copy);
  Bootstrapper::Extractor(copy, archive, nullptr, nullptr).ExtractArchiveSubPath("Agent");
  for (auto _ : state) {
    if (!Bootstrapper::Extractor(copy, archive, nullptr, nullptr).VerifyArchiveSubPath("Agent"))
      state.SkipWithError("the copy does not verify");
  }
  SFileCloseArchive(archive);
  state.SetBytesProcessed(state.iterations() * int64_t{kFiles} * int64_t{kFileBytes});
}

void Verification_md5sum(benchmark::State& state) {
  const uint64_t archive = OpenArchive();
  if (!archive) return state.SkipWithError("no archive");
  const std::string copy = Folder("summed");
  Reset(copy);
  Bootstrapper::Extractor(copy, archive, nullptr, nullptr).ExtractArchiveSubPath("Agent");
  SFileCloseArchive(archive);
  std::vector<std::string> command = {"md5sum"};
  for (const auto& entry : fs::recursive_directory_iterator(copy))
    if (entry.is_regular_file()) command.push_back(entry.path());
  for (auto _ : state) {
    if (RunProgram(command) != 0) state.SkipWithError("md5sum failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kFiles} * int64_t{kFileBytes});
}

// A tree of 10,000 entries whose modes all differ from the standard ones.
const std::string& RepairTree() {
  static const std::string tree = [] {
    const std::string root = Folder("repair");
    for (int f = 0; f < kRepairFolders; ++f) {
      const std::string folder = root + "/folder" + std::to_string(f);
      fs::create_directories(folder);
      for (int i = 0; i < kRepairFilesPerFolder; ++i) std::ofstream(folder + "/f" + std::to_string(i)) << i;
    }
    return root;
  }();
  return tree;
}

// Closes every entry to its owner again.
void CloseTree(const std::string& tree) {
  chmod(tree.c_str(), 0700);
  for (const auto& entry : fs::recursive_directory_iterator(tree))
    chmod(entry.path().c_str(), entry.is_directory() ? 0700 : 0600);
}

constexpr int64_t kRepairEntries = 1 + kRepairFolders * (1 + kRepairFilesPerFolder);

void PermissionRepair_ours(benchmark::State& state) {
  const std::string& tree = RepairTree();
  for (auto _ : state) {
    state.PauseTiming();
    CloseTree(tree);
    state.ResumeTiming();
    // Forced, as the process may do anything here: every entry is opened.
    if (!Bootstrapper::RepairFileOrFolderPermissions(nullptr, tree, true, true))
      state.SkipWithError("the repair failed");
  }
  state.SetItemsProcessed(state.iterations() * kRepairEntries);
}

void PermissionRepair_chmod(benchmark::State& state) {
  const std::string& tree = RepairTree();
  for (auto _ : state) {
    state.PauseTiming();
    CloseTree(tree);
    state.ResumeTiming();
    if (RunProgram({"chmod", "-R", "u+rwX,go+rX,go-w", tree}) != 0) state.SkipWithError("chmod failed");
  }
  state.SetItemsProcessed(state.iterations() * kRepairEntries);
}

}  // namespace

BENCHMARK(Extraction_ours)->Name("ExtractionKvl100MiB/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Extraction_kvl)->Name("ExtractionKvl100MiB/ref")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Extraction_ours)->Name("ExtractionCp100MiB/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Extraction_cp)->Name("ExtractionCp100MiB/ref")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Verification_ours)->Name("Verification100MiB/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Verification_md5sum)->Name("Verification100MiB/ref")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PermissionRepair_ours)->Name("PermissionRepair10000/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PermissionRepair_chmod)->Name("PermissionRepair10000/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
