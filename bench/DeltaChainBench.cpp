// Delta files read through the archive engine.
//
//   DeltaChain/<n>links: a 10 MiB file whose newest version is n patches
//     away from its base, each link in an archive of its own, loaded whole;
//     against the work each link cannot avoid, done with OpenSSL and memcpy
//     (hash the source, copy it to the destination, hash the destination),
//     so a ratio that stays level from 1 to 5 links says the chain costs
//     the same per link.
//   DeltaRead/100MiB: one link over a 100 MiB base, its patch plain
//     BSDIFF40 data, read whole into the caller's buffer, against reading
//     the same 100 MiB file stored whole; the counter "peak_share" is the
//     process's peak resident growth during the read (the caller's buffer
//     included) over twice the file plus the patch (at most 1 meets the
//     goal).
//
// The archives are laid out once by the test fixtures, files stored plain,
// the patches made by the tests' writer.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Karvel/Support/DeltaFiles.h"
#include "ScratchFolder.h"

#include "Tarnwick/Karvel/SFile.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace KarvelFixtures;
using namespace KarvelTest;

constexpr const char kName[] = "data\\big.bin";

std::string Random(size_t size, uint64_t seed) {
  std::string s(size, '\0');
  std::mt19937_64 random(seed);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = random();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// Scattered changes and a moved block.
std::string Edit(const std::string& from, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string to = from;
  for (int i = 0; i < 2000; ++i) to[random() % to.size()] ^= static_cast<char>(1 + random() % 255);
  const size_t at = random() % (to.size() - 8192);
  to.insert(random() % to.size(), to.substr(at, 8192));
  to.erase(random() % (to.size() - 8192), 8192);
  return to;
}

std::string WriteArchive(const std::string& name, FileRecipe file) {
  ArchiveRecipe recipe;
  recipe.files = {std::move(file)};
  const std::string path = BenchSupport::Scratch() / name;
  const Bytes bytes = Build(recipe).bytes;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

// The versions of a file and the archives of its chain: base.kvl, then one
// archive per link.
struct Chain {
  std::vector<std::string> versions;
  std::vector<std::string> paths;
  size_t patchBytes = 0;  // of the newest link
};

// With `bsdiffOnly` the patches are plain BSDIFF40 data ("BSDP"), else
// behind the zero-run coding ("BSD0").
Chain MakeChain(const std::string& tag, size_t size, int links, bool bsdiffOnly = false) {
  Chain chain;
  chain.versions.push_back(Random(size, 7));
  chain.paths.push_back(WriteArchive(tag + "-base.kvl", {.name = kName, .data = AsBytes(chain.versions[0]), .flags = kFlagExists}));
  for (int i = 1; i <= links; ++i) {
    chain.versions.push_back(Edit(chain.versions.back(), static_cast<uint64_t>(i)));
    const std::string& from = chain.versions[chain.versions.size() - 2];
    const std::string& to = chain.versions.back();
    const std::string patch = bsdiffOnly ? TestSupport::ChunkedPatch(from, to, "BSDP", TestSupport::BSDiffData(from, to))
                                         : MakePatch(from, to);
    chain.patchBytes = patch.size();
    chain.paths.push_back(WriteArchive(tag + "-link" + std::to_string(i) + ".kvl",
                                       DeltaFile({.name = kName, .source = from, .dest = to, .patch = patch})));
  }
  return chain;
}

const Chain& TenMiBChain() {
  static const Chain chain = MakeChain("ten", 10u << 20, 5);
  return chain;
}

// Opens the base and the first `links` links with rising priorities.
std::vector<uint64_t> OpenChain(const Chain& chain, int links) {
  std::vector<uint64_t> handles;
  for (int i = 0; i <= links; ++i) {
    uint64_t handle = 0;
    if (SFileOpenArchive(chain.paths[i].c_str(), i + 1, 0, &handle)) handles.push_back(handle);
  }
  return handles;
}

void CloseAll(const std::vector<uint64_t>& handles) {
  for (uint64_t handle : handles) SFileCloseArchive(handle);
}

void DeltaChain_ours(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  const Chain& chain = TenMiBChain();
  const std::vector<uint64_t> handles = OpenChain(chain, links);
  const std::string& expected = chain.versions[static_cast<size_t>(links)];
  for (auto _ : state) {
    void* data = nullptr;
    uint32_t size = 0;
    if (!SFileLoadFile(0, kName, &data, &size, 0, 0) || size != expected.size()) state.SkipWithError("not loaded");
    SFileUnloadFile(data);
  }
  CloseAll(handles);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expected.size()));
}

void DeltaChain_ref(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  const Chain& chain = TenMiBChain();
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  std::string out(chain.versions.back().size() + (1u << 20), '\0');
  for (auto _ : state) {
    for (int i = 1; i <= links; ++i) {
      const std::string& from = chain.versions[static_cast<size_t>(i - 1)];
      const std::string& to = chain.versions[static_cast<size_t>(i)];
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_Digest(from.data(), from.size(), digest, &length, md, nullptr);
      std::memcpy(out.data(), to.data(), to.size());
      EVP_Digest(out.data(), to.size(), digest, &length, md, nullptr);
      benchmark::DoNotOptimize(digest);
    }
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chain.versions[static_cast<size_t>(links)].size()));
}

// The process's peak resident size, reset to the current one.
int64_t PeakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
int64_t Resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

const Chain& HundredMiBLink() {
  static const Chain chain = MakeChain("hundred", 100u << 20, 1, true);
  return chain;
}

// Opens the file and reads it whole into a new block of its size, which the
// peak counts: the destination is part of what the read needs.
void Load(benchmark::State& state, const std::vector<uint64_t>& handles, size_t expected, double budget) {
  double peakShare = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ResetPeakResident();
    const int64_t before = Resident();
    state.ResumeTiming();
    HSFILERecord* file = nullptr;
    void* data = std::malloc(expected);
    uint32_t size = 0;
    if (!SFileOpenFileEx(0, kName, 0, &file) || !SFileReadFile(file, data, static_cast<uint32_t>(expected), &size) ||
        size != expected)
      state.SkipWithError("not read");
    SFileCloseFile(file);
    state.PauseTiming();
    peakShare = std::max(peakShare, static_cast<double>(PeakResident() - before) / budget);
    std::free(data);
    state.ResumeTiming();
  }
  CloseAll(handles);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expected));
  state.counters["peak_share"] = peakShare;
}

void DeltaRead_ours(benchmark::State& state) {
  const Chain& chain = HundredMiBLink();
  const size_t size = chain.versions[1].size();
  Load(state, OpenChain(chain, 1), size, 2.0 * static_cast<double>(size) + static_cast<double>(chain.patchBytes));
}

void DeltaRead_ref(benchmark::State& state) {
  const Chain& chain = HundredMiBLink();
  const size_t size = chain.versions[0].size();
  Load(state, OpenChain(chain, 0), size, 2.0 * static_cast<double>(size) + static_cast<double>(chain.patchBytes));
}

}  // namespace

BENCHMARK(DeltaChain_ours)->Name("DeltaChain/ours")->DenseRange(1, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(DeltaChain_ref)->Name("DeltaChain/ref")->DenseRange(1, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(DeltaRead_ours)->Name("DeltaRead/ours/100MiB")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(DeltaRead_ref)->Name("DeltaRead/ref/100MiB")->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
