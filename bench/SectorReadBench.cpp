// Reading a file stored in an archive through the archive file layer,
// against the work it cannot avoid:
//   ZlibSectors  a 256 MiB file in 16 KiB zlib sectors, read whole in 1 MiB
//                pieces through the karvel layer (table load, one read of
//                each run's stored bytes, in-place decoding), against a loop
//                that calls zlib's `uncompress` on the same sectors in memory.
//   PlainStored  a 256 MiB file stored plain, read through the karvel layer
//                in 1 MiB pieces, against `pread` of the same pieces of the
//                archive file.
// Both archive files are real files in the page cache.
#include "ScratchFolder.h"

#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Karvel/Codecs/CoderInputs.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/LayerStack.h"

#include "Tarnwick/File.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace System_Karvel;
using KarvelFixtures::Bytes;

constexpr uint64_t kFileSize = 256u << 20;
constexpr uint32_t kSectorSize = 16384;
constexpr uint32_t kPiece = 1u << 20;

BenchSupport::ScratchFolder& Folder() {
  static BenchSupport::ScratchFolder scratch;
  return scratch;
}

bool WriteWhole(const std::string& path, const Bytes& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && ok;
}

// Text-like content with some noise, so zlib works as it does on game data
// rather than on a handful of repeated words.
Bytes Content() {
  Bytes data = KarvelTest::TextBytes(kFileSize, 11);
  const Bytes noise = KarvelTest::RandomBytes(kFileSize / 8, 12);
  for (size_t i = 0; i < noise.size(); ++i) data[i * 8 + noise[i] % 8] ^= noise[i] & 0x1F;
  return data;
}

// One file stored at the start of its archive file, opened the way the
// engine opens a file of an archive: the archive record over the archive
// file on the plain-file stack, the file on the karvel stack.
struct StoredArchive {
  StoredArchive(const std::string& path, const KarvelFixtures::StoredFile& stored, uint32_t flags) {
    if (!WriteWhole(path, stored.stored)) return;
    auto* fileRecord = new KvlHandleRecord();
    fileRecord->stack = FindIOStackManager(kStackBase);
    KvlParams open;
    open.operation = &Kvlsystem::open;
    open.name = path.c_str();
    open.openFlags = Tarnwick::File::kOpenRead | Tarnwick::File::kOpenMustExist;
    if (!CallStack(fileRecord, &open)) {
      delete fileRecord;
      return;
    }
    archive = Tarnwick::Memory::NewZerofill<System_SFile::ARCHIVEREC>();
    archive->priority = 1;
    archive->subpriority = System_SFile::NextSubpriority();
    archive->options.sectorSize = kSectorSize;
    archive->archiveFile = std::make_unique<HSFILERecord>(fileRecord);
    std::strcpy(archive->name, "bench.kvl");
    if (!System_KVLGlobals::GetArchiveTable().Add(archive)) return;

    System_SFile::BLOCKENTRY entry{};
    entry.storedSize = stored.stored.size();
    entry.fileSize = kFileSize;
    entry.flags = flags;
    auto* record = new ("data.bin", archive, &entry, 0) KvlHandleRecord();
    record->archive = archive;
    record->stack = FindIOStackManager(kStackKarvel);
    KvlParams params;
    params.operation = &Kvlsystem::open;
    params.name = "data.bin";
    params.blockEntry = &entry;
    params.blockIndex = System_SFile::kNoBlockIndex;
    if (CallStack(record, &params)) file = HSFILERecord(record);
    else delete record;
  }

  System_SFile::ARCHIVEREC* archive = nullptr;
  HSFILERecord file;
};

struct ZlibFixture {
  ZlibFixture() {
    const Bytes data = Content();
    KarvelFixtures::FileContext context;
    context.sectorSize = kSectorSize;
    KarvelFixtures::StoreOptions options;  // zlib sectors; zlib needs no sector checksums
    const uint32_t flags = KarvelFixtures::kFlagExists | KarvelFixtures::kFlagCompressed;
    stored = KarvelFixtures::StoreFile("data.bin", data, flags, options, context);
    archive = std::make_unique<StoredArchive>(Folder() / "zlib.kvl", stored, flags);
  }
  KarvelFixtures::StoredFile stored;
  std::unique_ptr<StoredArchive> archive;
};

struct PlainFixture {
  PlainFixture() {
    KarvelFixtures::StoredFile stored;
    stored.stored = KarvelTest::RandomBytes(kFileSize, 13);
    archive = std::make_unique<StoredArchive>(Folder() / "plain.kvl", stored, KarvelFixtures::kFlagExists);
  }
  std::unique_ptr<StoredArchive> archive;
};

ZlibFixture& Zlib() {
  static ZlibFixture fixture;
  return fixture;
}
PlainFixture& Plain() {
  static PlainFixture fixture;
  return fixture;
}

// The whole file through the stack, 1 MiB at a time.
bool ReadThroughStack(HSFILERecord& file, std::vector<uint8_t>& buffer) {
  for (uint64_t at = 0; at < kFileSize; at += kPiece) {
    uint32_t read = 0;
    if (!file.Read(buffer.data(), static_cast<int64_t>(at), kPiece, &read) || read != kPiece) return false;
    benchmark::DoNotOptimize(buffer.data());
  }
  return true;
}

// One pass over the whole file per iteration: ours through the stack, the
// reference as `reference` (buffer) does it; false stops the benchmark.
template <bool Ours, class Reference>
void Measure(benchmark::State& state, HSFILERecord& file, Reference reference) {
  if (!file) {
    state.SkipWithError("no archive");
    return;
  }
  std::vector<uint8_t> buffer(kPiece);
  for (auto _ : state) {
    if (!(Ours ? ReadThroughStack(file, buffer) : reference(buffer))) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}

template <bool Ours>
void ZlibSectors(benchmark::State& state) {
  ZlibFixture& fixture = Zlib();
  const std::vector<uint32_t>& table = fixture.stored.sectorTable;
  const uint8_t* stored = fixture.stored.stored.data();
  Measure<Ours>(state, fixture.archive->file, [&](std::vector<uint8_t>& buffer) {
    // Each sector is a type byte (0x02) and a zlib stream, or plain bytes.
    for (size_t i = 0; i + 2 < table.size(); ++i) {
      const uint32_t length = table[i + 1] - table[i];
      uint8_t* out = buffer.data() + (uint64_t{i} * kSectorSize) % kPiece;
      uLongf produced = kSectorSize;
      if (length == kSectorSize) std::memcpy(out, stored + table[i], length);
      else if (uncompress(out, &produced, stored + table[i] + 1, length - 1) != Z_OK) return false;
      benchmark::DoNotOptimize(out);
    }
    return true;
  });
}

template <bool Ours>
void PlainStored(benchmark::State& state) {
  PlainFixture& fixture = Plain();
  StoredArchive& archive = *fixture.archive;
  const int fd = archive.archive && archive.archive->archiveFile ? archive.archive->archiveFile->GetFileHandle()->fd : -1;
  Measure<Ours>(state, archive.file, [&](std::vector<uint8_t>& buffer) {
    for (uint64_t at = 0; at < kFileSize; at += kPiece) {
      if (pread(fd, buffer.data(), kPiece, static_cast<off_t>(at)) != kPiece) return false;
      benchmark::DoNotOptimize(buffer.data());
    }
    return true;
  });
}

}  // namespace

BENCHMARK(ZlibSectors<true>)->Name("ZlibSectors/ours")->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(ZlibSectors<false>)->Name("ZlibSectors/ref")->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(PlainStored<true>)->Name("PlainStored/ours")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(PlainStored<false>)->Name("PlainStored/ref")->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
