// The extended tables of 300,000 names: finding names through the extended
// hash table (name hash, probe, check value in the block table) against a
// std::unordered_map from the same names to their block indices, and
// building the tables (packing every entry and inserting every name, as the
// conversion does) against building that map, and converting the classic
// tables of an opened archive of 300,000 files (its list-file text given, as
// the writer gives it: each name looked up in the classic hash table and
// inserted) against splitting the same text into lines and mapping each
// name to its block index. Items are names.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/MemoryLayer.h"
#include "Packages/Karvel/Tables/ExtendedTables.h"

#include "Tarnwick/Karvel/SFile.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using namespace System_SFile;

constexpr uint32_t kNames = 300000;

struct Data {
  std::vector<std::string> names;
  Vector<BLOCKENTRY> entries;
};

const Data& Names() {
  static const Data data = [] {
    Data d;
    d.names.reserve(kNames);
    d.entries.assign(kNames, BLOCKENTRY{});
    uint64_t position = 208;
    for (uint32_t i = 0; i < kNames; ++i) {
      d.names.push_back("Data\\Folder" + std::to_string(i % 97) + "\\file" + std::to_string(i) + ".dat");
      BLOCKENTRY& e = d.entries[i];
      e.position = position;
      e.fileSize = 1000 + i % 70000;
      e.storedSize = e.fileSize / 2 + 1;
      e.flags = i % 5 ? kBlockExists | kBlockCompressed | kBlockSectorChecksums : kBlockExists;
      position += e.storedSize;
    }
    return d;
  }();
  return data;
}

struct Tables {
  Owned<BlockEntryTable> blocks;
  Owned<HashEntryTable> hash;
};

Tables BuildTables(const Data& d) {
  Tables t{NewBlockEntryTable(kNames, 0), NewHashEntryTable(kNames, kMaxKeyWidth)};
  t.blocks->InitializeBlockTable(d.entries);
  t.blocks->InitializeHashCheckTable(kMaxKeyWidth);
  for (uint32_t i = 0; i < kNames; ++i) t.blocks->PackEntry(i, &d.entries[i]);
  for (uint32_t i = 0; i < kNames; ++i) t.hash->AddEntry(d.names[i].c_str(), i, t.blocks.get());
  return t;
}

std::unordered_map<std::string, uint32_t> BuildMap(const Data& d) {
  std::unordered_map<std::string, uint32_t> map;
  map.reserve(kNames);
  for (uint32_t i = 0; i < kNames; ++i) map.emplace(d.names[i], i);
  return map;
}

// Lookups walk the names in a scattered order, so neither side is helped by
// names that lie next to each other in memory.
constexpr uint32_t kStride = 7919;

void BM_LookupOurs(benchmark::State& state) {
  const Data& d = Names();
  const Tables t = BuildTables(d);
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.hash->GetEntry(d.names[i].c_str(), t.blocks.get()));
    i = (i + kStride) % kNames;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LookupRef(benchmark::State& state) {
  const Data& d = Names();
  const auto map = BuildMap(d);
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(d.names[i]));
    i = (i + kStride) % kNames;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BuildOurs(benchmark::State& state) {
  const Data& d = Names();
  for (auto _ : state) benchmark::DoNotOptimize(BuildTables(d));
  state.SetItemsProcessed(state.iterations() * kNames);
}

void BM_BuildRef(benchmark::State& state) {
  const Data& d = Names();
  for (auto _ : state) benchmark::DoNotOptimize(BuildMap(d));
  state.SetItemsProcessed(state.iterations() * kNames);
}

// A classic archive of the names (version 1, one-byte files), opened from
// memory with its classic tables loaded, and its list-file text.
struct ClassicArchive {
  System_Karvel::MemoryBuffer bytes{0};
  uint64_t handle = 0;
  std::string listText;
  std::vector<uint32_t> blocks;  // block index of each listed name, in list order
};

ClassicArchive& Classic() {
  static ClassicArchive* archive = [] {
    auto* out = new ClassicArchive;
    const Data& d = Names();
    KarvelFixtures::ArchiveRecipe recipe;
    recipe.attributes = false;
    recipe.files.reserve(kNames);
    for (uint32_t i = 0; i < kNames; ++i)
      recipe.files.push_back({.name = d.names[i], .data = KarvelFixtures::Bytes(1, static_cast<uint8_t>(i)),
                            .flags = KarvelFixtures::kFlagExists});
    const KarvelFixtures::BuiltArchive built = KarvelFixtures::Build(recipe);
    const KarvelFixtures::CheckedArchive checked = KarvelFixtures::Check(built.bytes);
    for (const std::string& name : checked.listFile) {
      out->listText += name + "\r\n";
      out->blocks.push_back(checked.Find(name)->blockIndex);
    }
    out->bytes.Resize(static_cast<uint32_t>(built.bytes.size()));
    std::memcpy(out->bytes.Data(), built.bytes.data(), built.bytes.size());
    HSFILERecord* file = nullptr;
    System_Karvel::CreateMemoryFile(&file, &out->bytes);
    SFileDisableRepairOnDemand(true);
    if (!file || !SFileOpenArchive(file, "classic.kvl", 1, Tarnwick::Karvel::kArchiveLoadTables, &out->handle))
      std::abort();
    SFileCloseFile(file);
    return out;
  }();
  return *archive;
}

void BM_ConvertOurs(benchmark::State& state) {
  ClassicArchive& archive = Classic();
  System_SFile::ArchivePtrLocked record(archive.handle);
  record->AssertLocked();
  const int size = static_cast<int>(archive.listText.size());
  for (auto _ : state) {
    if (!record->ConvertToNewBlockTableFormat(false) ||
        !record->ConvertToNewHashTableFormat(archive.listText.data(), size, false))
      state.SkipWithError("the conversion failed");
  }
  // Every name is found through the tables built.
  const Data& d = Names();
  for (const std::string& name : d.names)
    if (ExtendedTableLookup(record.get(), name.c_str()) == kNoBlockIndex) state.SkipWithError("a name is lost");
  state.SetItemsProcessed(state.iterations() * kNames);
}

void BM_ConvertRef(benchmark::State& state) {
  const ClassicArchive& archive = Classic();
  for (auto _ : state) {
    std::unordered_map<std::string_view, uint32_t> map;
    map.reserve(kNames);
    std::string_view text = archive.listText;
    for (uint32_t i = 0; !text.empty(); ++i) {
      const size_t end = text.find("\r\n");
      map.emplace(text.substr(0, end), archive.blocks[i]);
      text.remove_prefix(end + 2);
    }
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * kNames);
}

}  // namespace

BENCHMARK(BM_LookupOurs)->Name("ExtendedLookup/ours/300000");
BENCHMARK(BM_LookupRef)->Name("ExtendedLookup/ref/300000");
BENCHMARK(BM_BuildOurs)->Name("ExtendedBuild/ours/300000")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildRef)->Name("ExtendedBuild/ref/300000")->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ConvertOurs)->Name("ExtendedConvert/ours/300000")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertRef)->Name("ExtendedConvert/ref/300000")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
