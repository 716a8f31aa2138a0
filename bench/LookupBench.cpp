// Finding and listing the names of a large archive. An archive of 300,000
// files, held as an in-memory file:
//   FileExists: one million `SFileFileExists` lookups by the archive's
//     handle, in a shuffled order, against `std::unordered_map::find` of the
//     same names;
//   Enumerate: every name listed through an enumerator (the list file's
//     names paired with their entries and sorted without regard to case,
//     then one lookup per name as the enumerator makes), against `sort -f`
//     of the same list, run as a process over a file of it (so both are
//     timed by the clock on the wall: the child's time is not the caller's).
// Items are names.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/MemoryLayer.h"
#include "ScratchFolder.h"

#include "Tarnwick/Karvel/SFile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace Tarnwick::Karvel;
using KarvelFixtures::Bytes;

constexpr uint32_t kNames = 300000;
constexpr int kLookups = 1000000;

struct BigArchive {
  std::vector<std::string> names;  // in archive order
  std::vector<uint32_t> order;     // the shuffled lookup order
  System_Karvel::MemoryBuffer bytes{0};
  uint64_t handle = 0;
  std::string listPath;  // the names, one per line, for sort
};

BigArchive& Archive() {
  static BigArchive* archive = [] {
    auto* out = new BigArchive;
    KarvelFixtures::ArchiveRecipe recipe;
    recipe.attributes = false;
    recipe.files.reserve(kNames);
    for (uint32_t i = 0; i < kNames; ++i) {
      out->names.push_back("Data\\Folder" + std::to_string(i % 211) + "\\Asset_" + std::to_string(i * 7919 % kNames) +
                           ".dat");
      recipe.files.push_back({.name = out->names.back(), .data = Bytes(1, static_cast<uint8_t>(i)),
                            .flags = KarvelFixtures::kFlagExists});
    }
    const Bytes built = KarvelFixtures::Build(recipe).bytes;
    out->bytes.Resize(static_cast<uint32_t>(built.size()));
    std::memcpy(out->bytes.Data(), built.data(), built.size());
    HSFILERecord* file = nullptr;
    System_Karvel::CreateMemoryFile(&file, &out->bytes);
    SFileDisableRepairOnDemand(true);
    if (!file || !SFileOpenArchive(file, "big.kvl", 1, kArchiveLoadTables, &out->handle)) std::abort();
    SFileCloseFile(file);

    out->order.resize(kLookups);
    std::mt19937 random(12345);
    for (uint32_t& index : out->order) index = random() % kNames;

    std::string text;
    for (const std::string& name : out->names) text += name + "\n";
    out->listPath = BenchSupport::Scratch() / "names.txt";
    if (out->listPath.empty()) std::abort();
    TestSupport::WriteFile(out->listPath, text);
    return out;
  }();
  return *archive;
}

void FileExistsOurs(benchmark::State& state) {
  BigArchive& archive = Archive();
  int64_t found = 0;
  for (auto _ : state) {
    for (uint32_t index : archive.order) {
      found += SFileFileExists(archive.handle, archive.names[index].c_str(), 0, nullptr) == kFileInArchive;
    }
  }
  if (found != static_cast<int64_t>(state.iterations()) * kLookups) state.SkipWithError("a name was not found");
  state.SetItemsProcessed(state.iterations() * kLookups);
}

void FileExistsRef(benchmark::State& state) {
  BigArchive& archive = Archive();
  std::unordered_map<std::string, uint32_t> map;
  map.reserve(kNames);
  for (uint32_t i = 0; i < kNames; ++i) map.emplace(archive.names[i], i);
  int64_t found = 0;
  for (auto _ : state) {
    for (uint32_t index : archive.order) found += map.find(archive.names[index]) != map.end();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kLookups);
}

void EnumerateOurs(benchmark::State& state) {
  BigArchive& archive = Archive();
  char name[260];
  for (auto _ : state) {
    Enumerator* enumerator = nullptr;
    if (!SFileOpenArchiveEnumerator(archive.handle, "", kEnumFiles | kEnumRecursive, &enumerator)) {
      state.SkipWithError("no enumerator");
      return;
    }
    uint32_t listed = 0;
    while (SFileEnumerateArchive(enumerator, name, sizeof(name)) == kEnumFile) ++listed;
    SFileCloseArchiveEnumerator(enumerator);
    if (listed != kNames) state.SkipWithError("names missing");
  }
  state.SetItemsProcessed(state.iterations() * kNames);
}

void EnumerateRef(benchmark::State& state) {
  BigArchive& archive = Archive();
  const std::string command = "LC_ALL=C sort -f " + archive.listPath + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sort failed");
  }
  state.SetItemsProcessed(state.iterations() * kNames);
}

}  // namespace

BENCHMARK(FileExistsOurs)->Name("FileExists/ours/300000")->Unit(benchmark::kMillisecond);
BENCHMARK(FileExistsRef)->Name("FileExists/ref/300000")->Unit(benchmark::kMillisecond);
BENCHMARK(EnumerateOurs)->Name("Enumerate/ours/300000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EnumerateRef)->Name("Enumerate/ref/300000")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
