// The library's open-addressing map against std::unordered_map and against
// Abseil's flat_hash_map (an open-addressing map too) on the same 64-bit keys
// (the MapString keys of archive-like names) and the same values (MD5
// digests): lookups of present keys in a shuffled order, and building a map
// from empty. Items are lookups or insertions.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Tarnwick/Util/Digest.h"
#include "Tarnwick/Util/Map.h"

namespace Util = Tarnwick::Util;
using Key = Util::MapString<unsigned long long>;
using Value = Util::Digest<16>;

namespace {

// Makes one key per index from a name that differs only in its number, such as
// "data\world\maps\tile_42.adt". The benchmarks call it before timing, so hashing the names is not
// measured.
std::vector<Key> Keys(size_t count) {
  std::vector<Key> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "data\\world\\maps\\tile_" + std::to_string(i) + ".adt";
    keys.emplace_back(name.c_str());
  }
  return keys;
}

// Takes its argument by value, so the caller's vector keeps the insertion order while the copy is
// shuffled. The fixed seed repeats the same order for the same count.
std::vector<Key> Shuffled(std::vector<Key> keys) {
  std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
  return keys;
}

// Spreads the low 16 bits of the index over the first and last byte and leaves the rest zero: 1000
// is 0x3E8, so byte 0 is 0xE8 and byte 15 is 0x03. Values repeat after 65536 indices, which is
// harmless as nothing compares them.
Value ValueOf(size_t i) {
  Value v{};
  v.bytes[0] = static_cast<uint8_t>(i);
  v.bytes[15] = static_cast<uint8_t>(i >> 8);
  return v;
}

void Lookup_ours(benchmark::State& state) {
  const std::vector<Key> keys = Keys(static_cast<size_t>(state.range(0)));
  Util::Map<Key, Value> map;
  for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = ValueOf(i);
  // Looking keys up in another order than they were inserted keeps the loop from simply following
  // the order of insertion.
  const std::vector<Key> order = Shuffled(keys);
  for (auto _ : state) {
    // The result is dereferenced unchecked, which relies on `order` holding only keys inserted
    // above. Reading a byte makes the lookup reach the value, not just the key.
    for (const Key& k : order) benchmark::DoNotOptimize(map.Find(k)->bytes[0]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The references: a standard map of the keys' bits.
template <class StandardMap>
void Lookup_ref(benchmark::State& state) {
  const std::vector<Key> keys = Keys(static_cast<size_t>(state.range(0)));
  StandardMap map;
  for (size_t i = 0; i < keys.size(); ++i) map[keys[i].Bits()] = ValueOf(i);
  const std::vector<Key> order = Shuffled(keys);
  for (auto _ : state) {
    // Unchecked as well: find would return end() for an absent key, and that must not be
    // dereferenced.
    for (const Key& k : order) benchmark::DoNotOptimize(map.find(k.Bits())->second.bytes[0]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Insert_ours(benchmark::State& state) {
  const std::vector<Key> keys = Keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The map starts empty with no reserved space and is destroyed in each iteration, so growth
    // and teardown are part of the insertion cost.
    Util::Map<Key, Value> map;
    for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = ValueOf(i);
    benchmark::DoNotOptimize(map.Count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

template <class StandardMap>
void Insert_ref(benchmark::State& state) {
  const std::vector<Key> keys = Keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    StandardMap map;
    for (size_t i = 0; i < keys.size(); ++i) map[keys[i].Bits()] = ValueOf(i);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

using Unordered = std::unordered_map<uint64_t, Value>;
using Flat = absl::flat_hash_map<uint64_t, Value>;

}  // namespace

// Each Arg is a key count that the benchmarks read as state.range(0). The macro begins with `->`
// and therefore has to follow a registration expression.
#define COUNTS ->Arg(10)->Arg(1000)->Arg(100000)
BENCHMARK(Lookup_ours)->Name("Map/lookup/ours") COUNTS;
BENCHMARK(Lookup_ref<Unordered>)->Name("Map/lookup/ref") COUNTS;
BENCHMARK(Lookup_ref<Flat>)->Name("Map/lookup/ref-absl") COUNTS;
BENCHMARK(Insert_ours)->Name("Map/insert/ours") COUNTS;
BENCHMARK(Insert_ref<Unordered>)->Name("Map/insert/ref") COUNTS;
BENCHMARK(Insert_ref<Flat>)->Name("Map/insert/ref-absl") COUNTS;

BENCHMARK_MAIN();
