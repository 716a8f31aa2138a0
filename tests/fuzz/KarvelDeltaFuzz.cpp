// Delta files in mutated archives: the input is an archive whose files are
// opened as delta files over a base archive built once (its "data\\file.bin"
// the previous version the seeds' patches were made for), read whole, in
// two halves, with the patch digests at open, and as raw patches. Nothing
// from the record or the patch may crash the engine, read outside its
// buffers or size an allocation beyond what the bytes can fill; the run
// keeps a low allocation limit (tests/fuzz/fuzz_karvel_delta.options). Seeds
// are archives of plain and sectored delta files and a two-link chain.
#include "KarvelFuzzInput.h"

#include "Karvel/Fixtures/ArchiveFixture.h"

#include "Tarnwick/Karvel/DeltaFiles.h"
#include "Tarnwick/Karvel/SFile.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Tarnwick::Karvel;

constexpr const char* kNames[] = {"data\\file.bin", "data\\other.bin"};
constexpr int64_t kLargestFile = int64_t{16} << 20;

// The base archive: "data\\file.bin" of 20000 pseudo-random bytes, the
// version the seeds patch. Opened at the lowest priority.
struct Base {
  Base() {
    KarvelFixtures::Bytes data(20000);
    std::mt19937 random(11);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    KarvelFixtures::ArchiveRecipe recipe;
    recipe.files = {{.name = kNames[0], .data = data, .flags = KarvelFixtures::kFlagExists}};
    const KarvelFixtures::Bytes bytes = KarvelFixtures::Build(recipe).bytes;
    file = std::make_unique<KarvelFuzz::MemoryArchiveFile>(bytes.data(), bytes.size());
    SFileOpenArchive(file->get(), "base", 1, 0, &handle);
  }
  std::unique_ptr<KarvelFuzz::MemoryArchiveFile> file;
  uint64_t handle = 0;
};

void ReadAll(uint64_t archive, const char* name, uint32_t flags) {
  HSFILERecord* file = nullptr;
  if (SFileOpenFileEx(archive, name, Tarnwick::Util::Digest<16>{}, flags, &file, nullptr, -1) != kOpenedInArchive)
    return;
  Tarnwick::Util::Digest<16> before, after;
  GetPatchChainInfo(file, &before, &after);
  const int64_t size = SFileGetFileSize(file);
  if (size > 0 && size <= kLargestFile) {
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    const uint32_t half = static_cast<uint32_t>(size / 2);
    uint32_t got = 0;
    file->Read(buffer.data(), 0, half, &got);
    file->Read(buffer.data() + half, half, static_cast<uint32_t>(size) - half, &got);
  }
  SFileCloseFile(file);
  void* data = nullptr;
  uint32_t loaded = 0;
  if (size <= kLargestFile && SFileLoadFile(archive, name, &data, &loaded, 0, 0)) SFileUnloadFile(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Base base;
  if (!base.handle) return 0;
  KarvelFuzz::MemoryArchiveFile file(data, size);
  if (!file.get()) return 0;
  for (const uint32_t flags : {0u, kArchiveDeltaRead}) {
    uint64_t archive = 0;
    if (!SFileOpenArchive(file.get(), "deltas", 2, flags | kArchiveLoadTables, &archive)) continue;
    for (const char* name : kNames) {
      ReadAll(archive, name, 0);
      ReadAll(archive, name, kFileReadMetadata);
    }
    SFileCloseArchive(archive);
  }
  return 0;
}
