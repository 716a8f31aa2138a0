// The library's hash functions against std::hash<std::string_view> on the
// same names: archive-like paths of 20 to 70 characters. Throughput is name
// bytes hashed per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnwick/Util/Hash.h"
#include "Tarnwick/Util/Map.h"

namespace Util = Tarnwick::Util;

namespace {

// The static local is filled on the first call and returned by reference afterwards. A benchmark
// calls this before its timing loop, so building the names never counts as hashing time.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = [] {
    const char* roots[] = {"Data\\", "Interface\\Glues\\", "World\\Maps\\Azshara\\", "Sound\\Music\\ZoneMusic\\",
                           "Character\\BloodElf\\Female\\", "Textures\\Minimap\\"};
    const char* stems[] = {"UI_MainMenu", "Stone_Wall", "Azshara_32_48", "Forest_Day", "Hair04_07", "Dungeon_Gate"};
    const char* exts[] = {".blp", ".m2", ".adt", ".wav", ".skin", ".wmo"};
    // The fixed seed yields the same names on every run, so results of separate runs can be
    // compared.
    std::mt19937 rng(1);
    std::vector<std::string> out;
    for (int i = 0; i < 4096; ++i) {
      // Each `% 6` must equal the length of the array it indexes; change both together when adding
      // an entry.
      std::string name = roots[rng() % 6];
      // About half the names get an extra folder level, which spreads the lengths. For example
      // "Data\", "Hair04_07\", "Forest_Day", "_17" and ".blp" give 5 + 10 + 10 + 3 + 4 = 32
      // characters.
      if (rng() % 2) name.append(stems[rng() % 6]).append("\\");
      name.append(stems[rng() % 6]).append("_").append(std::to_string(rng() % 1000)).append(exts[rng() % 6]);
      out.push_back(name);
    }
    return out;
  }();
  return names;
}

int64_t NameBytes() {
  int64_t total = 0;
  for (const auto& n : Names()) total += static_cast<int64_t>(n.size());
  return total;
}

// One iteration is a pass over all 4096 names, not a single hash. The callable is a template
// parameter, so the compiler can inline the small lambdas below.
template <class Hash>
void Run(benchmark::State& state, Hash hash) {
  const auto& names = Names();
  for (auto _ : state) {
    // The hash is otherwise unused, so without DoNotOptimize the compiler could drop the work
    // being measured.
    for (const std::string& name : names) benchmark::DoNotOptimize(hash(name));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * NameBytes());
}

void Ref(benchmark::State& state) {
  Run(state, [](const std::string& s) { return std::hash<std::string_view>{}(s); });
}

void Hash32(benchmark::State& state) {
  Run(state, [](const std::string& s) { return Util::Hash32(s.data(), static_cast<uint32_t>(s.size())); });
}
// Passes only the terminated pointer, without a length. The names contain no zero byte, so the
// text ends where size() says.
void Hash32Text(benchmark::State& state) { Run(state, [](const std::string& s) { return Util::Hash32(s.c_str()); }); }
void Hash32I(benchmark::State& state) {
  Run(state, [](const std::string& s) { return Util::Hash32I(s.data(), static_cast<uint32_t>(s.size())); });
}
void Hash64(benchmark::State& state) {
  Run(state, [](const std::string& s) { return Util::Hash64(s.data(), static_cast<uint32_t>(s.size())); });
}
void Hash64I(benchmark::State& state) {
  Run(state, [](const std::string& s) { return Util::Hash64I(s.data(), static_cast<uint32_t>(s.size())); });
}
void BurtleBob(benchmark::State& state) {
  Run(state, [](const std::string& s) { return Util::BurtleBob(s.data(), static_cast<uint32_t>(s.size()), 0); });
}
void Hashlittle(benchmark::State& state) {
  Run(state, [](const std::string& s) { return Util::hashlittle(s.data(), s.size(), 0); });
}
void MapStringKey(benchmark::State& state) {
  // Times the construction of a whole key from the name, then takes its bits as the result.
  Run(state, [](const std::string& s) { return Util::MapString<unsigned long long>(s.data(), s.size()).Bits(); });
}

}  // namespace

BENCHMARK(Hash32)->Name("Hash32/ours");
// The same reference is registered again under each function's name, so every "/ours" row has a
// "/ref" row beside it.
BENCHMARK(Ref)->Name("Hash32/ref");
BENCHMARK(Hash32Text)->Name("Hash32(text)/ours");
BENCHMARK(Ref)->Name("Hash32(text)/ref");
BENCHMARK(Hash32I)->Name("Hash32I/ours");
BENCHMARK(Ref)->Name("Hash32I/ref");
BENCHMARK(Hash64)->Name("Hash64/ours");
BENCHMARK(Ref)->Name("Hash64/ref");
BENCHMARK(Hash64I)->Name("Hash64I/ours");
BENCHMARK(Ref)->Name("Hash64I/ref");
BENCHMARK(BurtleBob)->Name("BurtleBob/ours");
BENCHMARK(Ref)->Name("BurtleBob/ref");
BENCHMARK(Hashlittle)->Name("hashlittle/ours");
BENCHMARK(Ref)->Name("hashlittle/ref");
BENCHMARK(MapStringKey)->Name("MapString/ours");
BENCHMARK(Ref)->Name("MapString/ref");

BENCHMARK_MAIN();
