// The extended tables of 300,000 names: finding names through the extended
// hash table (name hash, probe, check value in the block table) against a
// std::unordered_map from the same names to their block indices, and
// building the tables (packing every entry and inserting every name, as the
// conversion does) against building that map. Items are names.
#include "Packages/Karvel/ExtendedTables.h"

#include <benchmark/benchmark.h>

#include <string>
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

}  // namespace

BENCHMARK(BM_LookupOurs)->Name("ExtendedLookup/ours/300000");
BENCHMARK(BM_LookupRef)->Name("ExtendedLookup/ref/300000");
BENCHMARK(BM_BuildOurs)->Name("ExtendedBuild/ours/300000")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildRef)->Name("ExtendedBuild/ref/300000")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
