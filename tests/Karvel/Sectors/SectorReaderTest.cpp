// The archive file layer's readers: every stored form the fixture lays out,
// read at offsets and lengths around every sector boundary, with and
// without MD5 chunks and with the archive behind user data; the checks of
// sector and checksum tables; failures and what they leave on the error
// stack.
#include "Karvel/Support/RecordOverBytes.h"
#include "Karvel/Codecs/CoderInputs.h"

#include "Packages/Karvel/Sectors/IOHandler.h"

#include "Tarnwick/Karvel/ErrorHandler.h"

#include <gtest/gtest.h>

#include <set>

using namespace KarvelTest;
using namespace KarvelFixtures;
using namespace Tarnwick::Karvel;
using System_Karvel::SectorReadHandler;

namespace {

constexpr uint32_t kSector = 4096;
constexpr uint32_t kSectored = kFlagCompressed | kFlagSectorChecksums;

using SectorReaderTest = EngineTest;

struct Form {
  const char* label;
  uint32_t flags;
  StoreOptions options;
};

StoreOptions With(std::vector<CompressionAlgorithm> list) {
  StoreOptions o;
  o.compression = std::move(list);
  return o;
}
StoreOptions Coding(SectorCoding c, uint8_t mode = 0, uint8_t bits = 6) {
  StoreOptions o;
  o.coding = c;
  o.implodeLiteralMode = mode;
  o.implodeDictionaryBits = bits;
  return o;
}
StoreOptions Checksums(ChecksumTable table, SectorCoding coding = SectorCoding::Auto) {
  StoreOptions o;
  o.checksums = table;
  o.coding = coding;
  return o;
}
StoreOptions OldTable() {
  StoreOptions o;
  o.oldSectorTable = true;
  return o;
}

std::vector<Form> StoredForms() {
  return {
      {"plain", 0, {}},
      {"single-zlib", kFlagCompressed | kFlagSingleUnit, {}},
      {"single-stored", kFlagCompressed | kFlagSingleUnit, Coding(SectorCoding::Stored)},
      {"single-implode", kFlagImplode | kFlagSingleUnit, {}},
      {"single-encrypted", kFlagCompressed | kFlagSingleUnit | kFlagEncrypted, {}},
      {"single-adjusted", kFlagCompressed | kFlagSingleUnit | kFlagEncrypted | kFlagAdjustedKey, {}},
      {"zlib", kSectored, {}},
      {"zlib-no-checksums", kFlagCompressed, {}},
      {"bzip2", kSectored, With({{kTypeBzip2, 0}})},
      {"lzma", kSectored, With({{kTypeLzma, 0}})},
      {"zero-run", kSectored, With({{kTypeZeroRun, 0}})},
      {"zero-run-zlib", kSectored, With({{kTypeZeroRunZlib, 0}})},
      {"zero-run-bzip2", kSectored, With({{kTypeZeroRunBzip2, 0}})},
      {"candidates", kSectored, With({{kTypeZeroRun, 0}, {kTypeZlib, 1}, {kTypeBzip2, 0}})},
      {"stored-sectors", kSectored, Coding(SectorCoding::Stored)},
      {"every-checksum", kSectored, Checksums(ChecksumTable::All)},
      {"stored-every-checksum", kSectored, Checksums(ChecksumTable::All, SectorCoding::Stored)},
      {"old-table", kFlagCompressed, OldTable()},
      {"implode-binary", kFlagImplode, Coding(SectorCoding::Auto, 0, 6)},
      {"implode-ascii", kFlagImplode, Coding(SectorCoding::Auto, 1, 4)},
      {"implode-typed", kSectored, Coding(SectorCoding::TypedImplode, 0, 5)},
      {"implode-both-bits", kFlagImplode | kFlagCompressed, Coding(SectorCoding::Implode)},
      {"encrypted", kSectored | kFlagEncrypted, {}},
      {"encrypted-adjusted", kSectored | kFlagEncrypted | kFlagAdjustedKey, {}},
      {"encrypted-stored", kSectored | kFlagEncrypted, Coding(SectorCoding::Stored)},
      {"encrypted-old-table", kFlagCompressed | kFlagEncrypted, OldTable()},
      {"encrypted-implode", kFlagImplode | kFlagEncrypted | kFlagAdjustedKey, {}},
      {"encrypted-every-checksum", kSectored | kFlagEncrypted, Checksums(ChecksumTable::All)},
  };
}

// Where the archive lies and how its files are protected.
struct Layout {
  const char* label;
  uint32_t md5ChunkSize;
  bool userData;
};
constexpr Layout kLayouts[] = {
    {"plain archive", 0, false},
    {"behind user data", 0, true},
    {"MD5 chunks of 4096", 4096, false},
    {"MD5 chunks of 1000, behind user data", 1000, true},
};

ArchiveRecipe OneFile(const std::string& name, const Bytes& data, uint32_t flags, const StoreOptions& options,
                    const Layout& layout = kLayouts[0]) {
  ArchiveRecipe recipe;
  recipe.sectorSize = kSector;
  if (layout.md5ChunkSize) {
    recipe.version = 3;
    recipe.md5ChunkSize = layout.md5ChunkSize;
  }
  if (layout.userData) recipe.userData = Bytes(300, 0x55);
  FileRecipe file;
  file.name = name;
  file.data = data;
  file.flags = flags | kFlagExists;
  file.store = options;
  recipe.files.push_back(file);
  return recipe;
}

// Offsets and lengths around every sector boundary of a file of `size`.
std::vector<uint64_t> Boundaries(uint64_t size) {
  std::set<uint64_t> points{0, 1, size, size ? size - 1 : 0};
  for (uint64_t b = kSector; b < size + kSector; b += kSector)
    for (int64_t d : {-1, 0, 1}) points.insert(b + d);
  return {points.begin(), points.end()};
}

}  // namespace

// Every stored form, read at every offset and length around sector
// boundaries, gives the original bytes: for a plain archive, one behind user
// data and archives with MD5 chunks aligned and not aligned with sectors.
TEST_F(SectorReaderTest, EveryStoredFormReadsBackAtEveryBoundary) {
  const Bytes data = TextBytes(3 * kSector + 1808);
  const std::vector<uint64_t> points = Boundaries(data.size());
  for (const Layout& layout : kLayouts) {
    for (const Form& form : StoredForms()) {
      SCOPED_TRACE(std::string(form.label) + ", " + layout.label);
      OpenArchive archive(Build(OneFile("Data\\Sub\\file.bin", data, form.flags, form.options, layout)), kSector);
      HSFILERecord file = archive.Open("Data\\Sub\\file.bin");
      ASSERT_TRUE(file);
      EXPECT_EQ(file.GetFileSize(), static_cast<int64_t>(data.size()));
      for (uint64_t offset : points) {
        for (uint64_t length : points) {
          if (length == 0 || offset > data.size()) continue;
          bool ok = false;
          const Bytes got = ReadAt(file, static_cast<int64_t>(offset), static_cast<uint32_t>(length), &ok);
          ASSERT_TRUE(ok) << "offset " << offset << " length " << length << ": " << LastErrorText();
          ASSERT_EQ(got, Slice(data, offset, length)) << "offset " << offset << " length " << length;
        }
      }
    }
  }
}

// Files whose sizes put the last sector on a boundary, inside one sector or
// at a single byte, and files of one sector exactly.
TEST_F(SectorReaderTest, SizesAroundOneSector) {
  for (size_t size : {size_t{1}, size_t{2}, size_t{kSector - 1}, size_t{kSector}, size_t{kSector + 1},
                      size_t{2 * kSector}, size_t{5 * kSector + 3}}) {
    for (const Form& form : StoredForms()) {
      SCOPED_TRACE(std::string(form.label) + " of " + std::to_string(size));
      const Bytes data = RandomBytes(size, static_cast<uint32_t>(size));
      OpenArchive archive(Build(OneFile("f", data, form.flags, form.options)), kSector);
      HSFILERecord file = archive.Open("f");
      ASSERT_TRUE(file);
      bool ok = false;
      EXPECT_EQ(ReadAt(file, 0, static_cast<uint32_t>(size), &ok), data);
      EXPECT_TRUE(ok) << LastErrorText();
      EXPECT_EQ(ReadAt(file, static_cast<int64_t>(size - 1), 10, &ok), Slice(data, size - 1, 1));
    }
  }
}

// 10000 bytes in 4096-byte sectors: 3 sectors, 5 table entries starting
// with 20, a last sector of 1808 bytes; a read at 4095 of 2 bytes goes
// through the one-sector cache for both sectors, and so does the same read
// again; a run of whole sectors is one read of the archive file.
TEST_F(SectorReaderTest, TableOfTenThousandBytesAndTheSectorCache) {
  const Bytes data = RandomBytes(10000);
  OpenArchive archive(Build(OneFile("f", data, kSectored, Coding(SectorCoding::Stored))), kSector);
  HSFILERecord file = archive.Open("f");
  ASSERT_TRUE(file);
  Probe probe;
  EXPECT_EQ(ReadAt(file, 4095, 2), Slice(data, 4095, 2));
  auto* handler = static_cast<SectorReadHandler*>(file->ioHandler);
  ASSERT_TRUE(handler->TablesLoaded());
  EXPECT_EQ(handler->sectorCount, 3u);
  EXPECT_EQ(handler->sectorTable[0], 20u);
  EXPECT_EQ(handler->sectorTable[3] - handler->sectorTable[2], 1808u);
  EXPECT_EQ(handler->GetUncompressedSectorSize(2), 1808u);
  // The sector table and the checksum table, then sector 0 and sector 1
  // into the cache.
  ASSERT_EQ(probe.Of(&Kvlsystem::read).size(), 4u);
  EXPECT_EQ(handler->cache.index, 1u);

  probe.calls.clear();
  EXPECT_EQ(ReadAt(file, 4095, 2), Slice(data, 4095, 2));
  EXPECT_EQ(probe.Of(&Kvlsystem::read).size(), 2u);  // sector 0 again, then sector 1 again

  probe.calls.clear();
  EXPECT_EQ(ReadAt(file, 4096, 2000), Slice(data, 4096, 2000));
  EXPECT_EQ(probe.Of(&Kvlsystem::read).size(), 0u);  // still sector 1 in the cache

  probe.calls.clear();
  EXPECT_EQ(ReadAt(file, 0, 10000), data);
  const auto reads = probe.Of(&Kvlsystem::read);
  ASSERT_EQ(reads.size(), 1u);  // all three sectors in one read
  EXPECT_EQ(reads[0].count, 10000);
}

// A read at the file size gives 0 bytes; one byte further is out of range.
// An empty file reads 0 bytes without loading any table.
TEST_F(SectorReaderTest, ReadsAtAndPastTheEnd) {
  const Bytes data = TextBytes(10000);
  OpenArchive archive(Build(OneFile("f", data, kSectored, {})), kSector);
  HSFILERecord file = archive.Open("f");
  bool ok = false;
  EXPECT_TRUE(ReadAt(file, 10000, 100, &ok).empty());
  EXPECT_TRUE(ok);
  ReadAt(file, 10001, 100, &ok);
  EXPECT_FALSE(ok);
  EXPECT_STREQ(LastErrorText(), "karvel_read - offset:10001 out of range (0, 10000)");
  EXPECT_EQ(LastErrorCode(), 87);
  ReadAt(file, -1, 1, &ok);
  EXPECT_FALSE(ok);

  OpenArchive empty(Build(OneFile("e", {}, kSectored, {})), kSector);
  HSFILERecord none = empty.Open("e");
  ASSERT_TRUE(none);
  EXPECT_TRUE(ReadAt(none, 0, 100, &ok).empty());
  EXPECT_TRUE(ok);
  EXPECT_FALSE(static_cast<SectorReadHandler*>(none->ioHandler)->TablesLoaded());
}

// Tables that fail their checks are refused at their first read, with the
// validation entry, and are tried again by the next read.
TEST_F(SectorReaderTest, BadSectorTablesAreRefused) {
  const Bytes data = TextBytes(4 * kSector);
  struct Case {
    const char* label;
    std::function<void(std::vector<uint32_t>&)> patch;
    const char* expected;
  } cases[] = {
      {"entry 2 equal to entry 1", [](auto& t) { t[2] = t[1]; }, "ValidateSectorTable - fail to validate 2 "},
      {"entry 3 below entry 2", [](auto& t) { t[3] = t[2] - 1; }, "ValidateSectorTable - fail to validate 3 "},
      {"end beyond the stored size", [](auto& t) { t[4] += 100000; }, "ValidateSectorTable - fail to validate 4 "},
      // Each sector at most as long stored as decoded: a sector table that
      // makes one longer could decode past the reader's buffer.
      {"a sector longer stored than decoded", [](auto& t) { t[1] = t[0] + kSector + 1; },
       "ValidateSectorTable - fail to validate 1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreOptions options = Checksums(ChecksumTable::None, SectorCoding::Stored);
    options.patchSectorTable = c.patch;
    OpenArchive archive(Build(OneFile("f", data, kSectored, options)), kSector);
    HSFILERecord file = archive.Open("f");
    ASSERT_TRUE(file);
    for (int attempt = 0; attempt < 2; ++attempt) {
      ClearErrorStack();
      bool ok = true;
      ReadAt(file, 0, 100, &ok);
      EXPECT_FALSE(ok);
      EXPECT_TRUE(ErrorStackHas(c.expected)) << LastErrorText();
      EXPECT_TRUE(ErrorStackHas("InitializeAndRead - fail to repair offset 0 amount 100"));
      EXPECT_FALSE(static_cast<SectorReadHandler*>(file->ioHandler)->TablesLoaded());
    }
  }
}

// A sector longer stored than its file bytes, in the last sector and in a
// single-unit file, is refused before anything is decoded.
TEST_F(SectorReaderTest, StoredLongerThanDecodedIsRefused) {
  const Bytes data = RandomBytes(3 * kSector + 10);
  {
    // The last sector's 10 bytes stored as 11: the stored size grows to match.
    StoreOptions options = Checksums(ChecksumTable::None, SectorCoding::Stored);
    options.patchSectorTable = [](auto& t) { t[4] = t[3] + 11, t[5] = t[4]; };
    options.patchStored = [](Bytes& b) { b.push_back(0); };
    OpenArchive archive(Build(OneFile("f", data, kSectored, options)), kSector);
    HSFILERecord file = archive.Open("f");
    bool ok = true;
    ReadAt(file, 0, 10, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ErrorStackHas("ValidateSectorTable - fail to validate 4 "));
  }
  {
    ArchiveRecipe archiveRecipe = OneFile("u", data, kFlagCompressed | kFlagSingleUnit, {});
    archiveRecipe.files[0].patchBlock = [](BlockEntry& b) { b.storedSize = b.fileSize + 1; };
    OpenArchive archive(Build(archiveRecipe), kSector);
    HSFILERecord file = archive.Open("u");
    ClearErrorStack();
    bool ok = true;
    ReadAt(file, 0, 10, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ErrorStackHas("ValidateSectorTable - fail to validate 1 ")) << LastErrorText();
  }
  {
    // A file size whose table could not even fit the stored bytes allocates
    // nothing for it.
    ArchiveRecipe archiveRecipe = OneFile("big", data, kSectored, {});
    archiveRecipe.files[0].patchBlock = [](BlockEntry& b) { b.fileSize = uint64_t{1} << 40; };
    OpenArchive archive(Build(archiveRecipe), kSector);
    HSFILERecord file = archive.Open("big");
    ClearErrorStack();
    bool ok = true;
    ReadAt(file, 0, 10, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ErrorStackHas("ValidateSectorTable - fail to validate 0 ")) << LastErrorText();
  }
}

// A flipped byte in a checked sector fails the read with a transform entry
// and is never decoded; the other sectors still read. A checksum of 0 means
// unchecked; a sector whose Adler-32 from 0 is 0 is checked as 0xFFFFFFFF.
TEST_F(SectorReaderTest, SectorChecksumsCatchAFlippedByte) {
  Bytes data = RandomBytes(4 * kSector);
  std::fill(data.begin() + kSector, data.begin() + 2 * kSector, 0);  // sector 1 sums to 0
  for (int sector : {1, 2}) {
    SCOPED_TRACE(sector);
    StoreOptions options = Checksums(ChecksumTable::All, SectorCoding::Stored);
    OpenArchive clean(Build(OneFile("f", data, kSectored, options)), kSector);
    const uint32_t at = clean.Placed("f").stored.sectorTable[sector] + 7;
    options.patchStored = [at](Bytes& b) { b[at] ^= 0x20; };
    OpenArchive archive(Build(OneFile("f", data, kSectored, options)), kSector);
    HSFILERecord file = archive.Open("f");
    bool ok = true;
    ReadAt(file, 0, static_cast<uint32_t>(data.size()), &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ErrorStackHas(("ProcessSectors - transform error " + std::to_string(sector) + ", 4096 4096 entry:").c_str()))
        << LastErrorText();
    EXPECT_TRUE(ErrorStackHas("ReadData - fail to repair non-streamed file offset 0 amount 16384"));
    EXPECT_TRUE(ErrorStackHas("'HandleNonStreamableFileError' error handler disabled for 'harness.kvl # f'."));
    EXPECT_EQ(ReadAt(file, 3 * kSector, kSector, &ok), Slice(data, 3 * kSector, kSector));
    EXPECT_TRUE(ok);

    // With that sector's checksum 0, the damaged byte comes through.
    StoreOptions unchecked = options;
    unchecked.patchChecksums = [sector](std::vector<uint32_t>& c) { c[sector] = 0; };
    OpenArchive loose(Build(OneFile("f", data, kSectored, unchecked)), kSector);
    HSFILERecord looseFile = loose.Open("f");
    Bytes damaged = data;
    damaged[sector * kSector + 7] ^= 0x20;
    EXPECT_EQ(ReadAt(looseFile, 0, static_cast<uint32_t>(data.size()), &ok), damaged);
    EXPECT_TRUE(ok);
  }
}

// An older table of n + 1 entries has no checksum table, whatever lies
// behind it; a checksum table longer than 4n bytes or one that does not
// decompress is refused.
TEST_F(SectorReaderTest, ChecksumTableForms) {
  const Bytes data = TextBytes(3 * kSector);
  {
    StoreOptions options = OldTable();
    // The bytes after the old table look like an entry n + 1 far away.
    OpenArchive archive(Build(OneFile("f", data, kFlagCompressed, options)), kSector);
    HSFILERecord file = archive.Open("f");
    EXPECT_EQ(ReadAt(file, 0, static_cast<uint32_t>(data.size())), data);
    EXPECT_EQ(static_cast<SectorReadHandler*>(file->ioHandler)->checksumTable, nullptr);
  }
  struct Case {
    const char* label;
    std::function<void(std::vector<uint32_t>&)> patch;
    const char* expected;
  } cases[] = {
      {"longer than 4n", [](auto& t) { t[4] = t[3] + 13; }, "InitializeChecksumTable - fail to validate checksum 13 12"},
      {"cut short", [](auto& t) { t[4] = t[3] + 2; }, "InitializeChecksumTable - fail to decompress checksum 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreOptions options = Checksums(ChecksumTable::All);
    options.patchSectorTable = c.patch;
    OpenArchive archive(Build(OneFile("f", data, kSectored, options)), kSector);
    HSFILERecord file = archive.Open("f");
    ClearErrorStack();
    bool ok = true;
    ReadAt(file, 0, 10, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ErrorStackHas(c.expected)) << LastErrorText();
    EXPECT_TRUE(ErrorStackHas("'HandleReadChecksumError' error handler disabled for 'harness.kvl # f'."));
  }
}

namespace {

// A handler that goes on after a bad sector and keeps its index.
class CollectingHandler : public KvlErrorHandler {
 public:
  bool HandleDecompressSectorError(uint32_t sector) override {
    sectors.push_back(sector);
    return true;
  }
  std::vector<uint32_t> sectors;
};

}  // namespace

// A handler that lets a run go on past a bad sector sees every bad sector,
// but the read has failed all the same.
TEST_F(SectorReaderTest, ARunWithABadSectorFailsAfterTheRest) {
  const Bytes data = RandomBytes(5 * kSector);
  StoreOptions options = Checksums(ChecksumTable::All, SectorCoding::Stored);
  OpenArchive clean(Build(OneFile("f", data, kSectored, options)), kSector);
  const std::vector<uint32_t> table = clean.Placed("f").stored.sectorTable;
  options.patchStored = [&](Bytes& b) {
    b[table[1] + 1] ^= 1;
    b[table[3] + 1] ^= 1;
  };
  OpenArchive archive(Build(OneFile("f", data, kSectored, options)), kSector);
  HSFILERecord file = archive.Open("f");
  CollectingHandler collecting;
  KvlErrorHandler* own = file->errorHandler;
  file->errorHandler = &collecting;
  bool ok = true;
  ReadAt(file, 0, static_cast<uint32_t>(data.size()), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(collecting.sectors, (std::vector<uint32_t>{1, 3}));
  file->errorHandler = own;
}

// An unsectored file whose bytes cannot be read (the archive file is cut
// short) fails with its entry and the handler's refusal.
TEST_F(SectorReaderTest, UnreadablePlainFileFails) {
  const Bytes data = TextBytes(5000);
  ArchiveRecipe recipe = OneFile("p", data, 0, {});
  recipe.files[0].patchBlock = [](BlockEntry& b) { b.storedSize = b.fileSize = 1u << 30; };
  OpenArchive archive(Build(recipe), kSector);
  HSFILERecord file = archive.Open("p");
  bool ok = true;
  ReadAt(file, 0, 100000, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ErrorStackHas("ReadData - PerformRead error 0 100000"));
  EXPECT_TRUE(ErrorStackHas("karvel_read - fail to repair offset 0 amount 100000"));
}

// Positions in the stored bytes of a logical range: whole sectors from the
// table, the whole stored file for a whole-file range.
TEST_F(SectorReaderTest, PhysicalSpans) {
  const Bytes data = TextBytes(10000);
  OpenArchive archive(Build(OneFile("f", data, kSectored, {})), kSector);
  const std::vector<uint32_t> table = archive.Placed("f").stored.sectorTable;
  HSFILERecord file = archive.Open("f");
  struct Case {
    int64_t offset;
    int length;
    int64_t spanOffset;
    int spanLength;
  } cases[] = {
      {0, 10000, 0, static_cast<int>(archive.Placed("f").block.storedSize)},
      {10000, 5, static_cast<int64_t>(archive.Placed("f").block.storedSize), 0},
      {4096, 10, table[1], static_cast<int>(table[2] - table[1])},
      {4000, 200, table[0], static_cast<int>(table[2] - table[0])},
      {9000, 5000, table[2], static_cast<int>(table[3] - table[2])},
  };
  for (const Case& c : cases) {
    int64_t offset = c.offset;
    int length = c.length;
    ASSERT_TRUE(file.GetPhysicalAddressSpan(&offset, &length, false));
    EXPECT_EQ(offset, c.spanOffset) << c.offset;
    EXPECT_EQ(length, c.spanLength) << c.offset;
  }
}

// Opened local-only (open flag 0x20000) the handler keeps its sector table
// on the heap and checks locality before loading tables for a span; with
// streaming not running every range is local.
TEST_F(SectorReaderTest, LocalOnlyOpens) {
  const Bytes data = TextBytes(10000);
  OpenArchive archive(Build(OneFile("f", data, kSectored, Checksums(ChecksumTable::All))), kSector);
  HSFILERecord file = archive.Open("f", System_Karvel::kStackKarvel, System_Karvel::kOpenLocalOnly);
  ASSERT_TRUE(file);
  auto* handler = static_cast<SectorReadHandler*>(file->ioHandler);
  EXPECT_EQ(handler->tableOwnership, SectorReadHandler::kUnallocated);
  int64_t offset = 4096;
  int length = 10;
  ASSERT_TRUE(file.GetPhysicalAddressSpan(&offset, &length, true));
  EXPECT_TRUE(handler->TablesLoaded());
  EXPECT_EQ(handler->tableOwnership, SectorReadHandler::kOwned);
  EXPECT_EQ(offset, handler->sectorTable[1]);
  EXPECT_EQ(ReadAt(file, 0, 10000), data);
}
