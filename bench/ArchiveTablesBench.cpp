// Loading an archive's classic tables: opening an archive of 100,000 files
// whose hash and block tables are stored zlib-compressed with MD5s, and
// reading, verifying, deciphering, decompressing and widening both tables,
// against the MD5 of the same stored bytes plus zlib's inflate of the same
// compressed tables. Throughput is counted in stored table bytes. The
// archive is an in-memory file, so no disk is involved on either side.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Cipher/KeyTable.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/MemoryLayer.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"

#include "Tarnwick/Karvel/SFile.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <string>

namespace {

using KarvelFixtures::Bytes;

// The two benchmark names at the end of the file spell this count out as text, so a change here
// has to be repeated there.
constexpr uint32_t kFiles = 100000;

struct TestArchive {
  KarvelFixtures::BuiltArchive built;
  // The stored tables, and the same deciphered: a type byte, then zlib.
  Bytes hashStored, blockStored, hashCompressed, blockCompressed;
  // Inflated sizes in bytes. The reference sizes its output buffers from them before timing
  // starts.
  uint64_t hashFull = 0, blockFull = 0;
};

// Builds the archive on the first call and hands out the same object afterwards, so both
// benchmarks work on identical bytes. Both call it ahead of their timed loop, which keeps the
// building out of the figures.
const TestArchive& Archive() {
  static const TestArchive archive = [] {
    KarvelFixtures::ArchiveRecipe recipe;
    recipe.version = 3;
    recipe.md5ChunkSize = 16384;
    recipe.compressTables = true;
    recipe.listFile = recipe.attributes = false;
    recipe.files.reserve(kFiles);
    // The index in the file name keeps the names distinct, while the contents stay tiny because
    // the tables are what is measured. For i = 100 the name is Data\Folder3\file100.dat and the
    // data is 10 bytes (1 + 100 % 13) of value 100. The fill value wraps at 256.
    for (uint32_t i = 0; i < kFiles; ++i)
      recipe.files.push_back({.name = "Data\\Folder" + std::to_string(i % 97) + "\\file" + std::to_string(i) + ".dat",
                            .data = Bytes(1 + i % 13, static_cast<uint8_t>(i)),
                            .flags = KarvelFixtures::kFlagExists});
    TestArchive out;
    out.built = KarvelFixtures::Build(recipe);
    const Bytes& file = out.built.bytes;
    // Copies a range out of the built file. The offsets and stored lengths come from the builder,
    // so no header is parsed here.
    auto slice = [&](uint64_t at, uint64_t length) {
      const auto from = file.begin() + static_cast<std::ptrdiff_t>(at);
      return Bytes(from, from + static_cast<std::ptrdiff_t>(length));
    };
    out.hashStored = slice(out.built.hashTableAt, out.built.hashTableStored);
    out.blockStored = slice(out.built.blockTableAt, out.built.blockTableStored);
    // Decrypt works in place, so it gets a copy. hashStored has to stay as it is in the file,
    // because the reference takes its MD5 over those bytes.
    out.hashCompressed = out.hashStored;
    System_KVLEncrypt::Decrypt(out.hashCompressed.data(), static_cast<uint32_t>(out.hashCompressed.size()),
                               System_KVLEncrypt::kHashTableKey);
    out.blockCompressed = out.blockStored;
    System_KVLEncrypt::Decrypt(out.blockCompressed.data(), static_cast<uint32_t>(out.blockCompressed.size()),
                               System_KVLEncrypt::kBlockTableKey);
    // An entry takes 16 bytes in either table, so 1,000 entries would give 16,000. The ull suffix
    // makes the product 64 bits wide.
    out.hashFull = 16ull * out.built.header.hashCount;
    out.blockFull = 16ull * out.built.header.blockCount;
    return out;
  }();
  return archive;
}

// Both sides report the stored size of the two tables, not the inflated size, so their throughput
// figures compare directly.
void SetBytes(benchmark::State& state) {
  const TestArchive& a = Archive();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (a.hashStored.size() + a.blockStored.size())));
}

void TableLoadOurs(benchmark::State& state) {
  const TestArchive& a = Archive();
  // Set before the first open, so that loading attributes does not add to the time of the tables.
  SFileEnableLoadAdditionalAttributes(false);
  // The archive is copied into the buffer once, outside the loop. The iterations reopen the same
  // memory file.
  System_Karvel::MemoryBuffer bytes(static_cast<uint32_t>(a.built.bytes.size()));
  std::memcpy(bytes.Data(), a.built.bytes.data(), a.built.bytes.size());
  HSFILERecord* file = nullptr;
  System_Karvel::CreateMemoryFile(&file, &bytes);
  for (auto _ : state) {
    uint64_t handle = 0;
    // A null file, left by a failed CreateMemoryFile, is caught here together with a failed open.
    if (!file || !SFileOpenArchive(file, "bench", 1, 0, &handle)) {
      state.SkipWithError("the archive does not open");
      break;
    }
    {
      // The inner block ends this pointer's life before SFileCloseArchive is called with the same
      // handle.
      System_SFile::ArchivePtrLocked record(handle);
      record->AssertLocked();
      // Comparing the number of block entries with the built header catches a load that reports
      // success but yields a table of another size.
      if (!record->InitializeTables() || record->blockEntries.size() != a.built.header.blockCount) {
        state.SkipWithError("the tables do not load");
        break;
      }
      benchmark::DoNotOptimize(record->hashEntries.data());
    }
    SFileCloseArchive(handle);
  }
  SFileCloseFile(file);
  SetBytes(state);
}

// Does the hashing and inflating alone: the digests are not compared with anything, and the
// deciphering was done beforehand in Archive().
void TableLoadRef(benchmark::State& state) {
  const TestArchive& a = Archive();
  Bytes hash(a.hashFull), block(a.blockFull);
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    EVP_Digest(a.hashStored.data(), a.hashStored.size(), digest, nullptr, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
    EVP_Digest(a.blockStored.data(), a.blockStored.size(), digest, nullptr, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
    // uncompress reads the buffer's capacity from length and overwrites it with the size produced,
    // so it is set anew before both calls.
    uLongf length = hash.size();
    // The + 1 and - 1 step over the type byte, which is not part of the zlib stream.
    if (uncompress(hash.data(), &length, a.hashCompressed.data() + 1, a.hashCompressed.size() - 1) != Z_OK) {
      state.SkipWithError("the hash table does not inflate");
      break;
    }
    length = block.size();
    if (uncompress(block.data(), &length, a.blockCompressed.data() + 1, a.blockCompressed.size() - 1) != Z_OK) {
      state.SkipWithError("the block table does not inflate");
      break;
    }
    benchmark::DoNotOptimize(block.data());
  }
  SetBytes(state);
}

BENCHMARK(TableLoadOurs)->Name("TableLoad/ours/100000")->Unit(benchmark::kMillisecond);
BENCHMARK(TableLoadRef)->Name("TableLoad/ref/100000")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
