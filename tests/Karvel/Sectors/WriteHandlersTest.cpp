// The writing handlers: sectored and plain files written front to back in
// pieces, read back through the readers and the fixture's own reader; single
// units, empty files, files that end early, in-place rewrites, refused
// writes and failed writes.
#include "Karvel/Support/RecordOverBytes.h"
#include "Karvel/Codecs/CoderInputs.h"

#include "Packages/Karvel/Codecs/BlockCompression.h"

#include <gtest/gtest.h>

#include <optional>

// The records of these suites are set up by hand and driven by the test
// alone, one step at a time, reaching past the calls that take the record's
// lock: the thread-safety analysis of that lock is off here.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#pragma clang diagnostic ignored "-Wthread-safety-reference"
#endif

using namespace KarvelTest;
using namespace KarvelFixtures;
using namespace Tarnwick::Karvel;
using System_Karvel::kOpenInPlace;
using System_Karvel::kOpenWrite;

namespace {

constexpr uint32_t kSector = 4096;
constexpr uint32_t kSectored = kFlagCompressed | kFlagSectorChecksums;

using ArchiveWriterTest = EngineTest;

ArchiveRecipe Archive(uint32_t md5ChunkSize = 0) {
  ArchiveRecipe recipe;
  recipe.sectorSize = kSector;
  if (md5ChunkSize) {
    recipe.version = 3;
    recipe.md5ChunkSize = md5ChunkSize;
  }
  recipe.files.push_back(FileRecipe{.name = "old", .data = TextBytes(9000)});
  return recipe;
}

// A new entry placed at the archive file's end, of `size` bytes.
struct NewFile {
  NewFile(OpenArchive& archive, uint64_t size, uint32_t flags, uint32_t openFlags = kOpenWrite) : archive(archive) {
    entry.position = archive.size() - archive.built().archiveStart;
    entry.fileSize = size;
    entry.flags = flags;
    index = static_cast<uint32_t>(archive.record()->blockEntries.size());
    archive.record()->blockEntries.push_back(entry);
    file = archive.OpenEntry("Dir\\new.bin", entry, index, System_Karvel::kStackKarvel, openFlags);
  }
  // Writes the data in pieces of the given sizes (the last piece repeats).
  bool Write(const Bytes& data, std::vector<uint32_t> pieces) {
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      const uint32_t piece = std::min<uint32_t>(pieces[std::min(i, pieces.size() - 1)],
                                                static_cast<uint32_t>(data.size() - at));
      if (!file.Write(data.data() + at, static_cast<int64_t>(at), piece)) return false;
      at += piece;
    }
    return true;
  }
  BLOCKENTRY Recorded() const { return archive.record()->blockEntries[index]; }
  // The file as the fixture's independent reader finds it in the archive's bytes.
  StoredRead Checked() const {
    const BLOCKENTRY e = Recorded();
    const uint64_t start = archive.built().archiveStart;
    return ReadStored(archive.bytes() + start, archive.size() - start,
                      BlockEntry{e.position, e.storedSize, e.fileSize, e.flags}, "Dir\\new.bin", kSector, start,
                      archive.record()->MD5ChunkSize());
  }
  HSFILERecord Reader() {
    const BLOCKENTRY e = Recorded();
    return archive.OpenEntry("Dir\\new.bin", e, index);
  }

  OpenArchive& archive;
  BLOCKENTRY entry{};
  uint32_t index = 0;
  HSFILERecord file;
};

}  // namespace

// A sectored file written in pieces of every size around the sector size,
// with and without MD5 chunks, reads back through the engine and through
// the fixture's reader.
TEST_F(ArchiveWriterTest, SectoredFilesWrittenInPiecesReadBack) {
  const Bytes data = TextBytes(5 * kSector + 123);
  const std::vector<std::vector<uint32_t>> pieces = {
      {static_cast<uint32_t>(data.size())}, {1}, {100}, {kSector - 1}, {kSector}, {kSector + 1},
      {3, kSector, 2 * kSector + 5}, {2 * kSector},
  };
  for (uint32_t md5 : {0u, 4096u, 1000u}) {
    for (const auto& split : pieces) {
      SCOPED_TRACE("MD5 chunks " + std::to_string(md5) + ", first piece " + std::to_string(split[0]));
      OpenArchive archive(Build(Archive(md5)), kSector, System_SFile::kArchiveWritable);
      NewFile created(archive, data.size(), kSectored);
      ASSERT_TRUE(created.file);
      ASSERT_TRUE(created.Write(data, split));
      created.file.Release();
      const BLOCKENTRY recorded = created.Recorded();
      EXPECT_TRUE(recorded.flags & kFlagExists);
      EXPECT_FALSE(recorded.flags & kFlagSingleUnit);
      const StoredRead checked = created.Checked();
      EXPECT_TRUE(checked.ok()) << checked.error;
      EXPECT_EQ(checked.data, data);
      HSFILERecord reader = created.Reader();
      bool ok = false;
      EXPECT_EQ(ReadAt(reader, 0, static_cast<uint32_t>(data.size()), &ok), data);
      EXPECT_TRUE(ok) << LastErrorText();
      EXPECT_EQ(ReadAt(reader, kSector - 7, 20, &ok), Slice(data, kSector - 7, 20));
    }
  }
}

// Sectors coded without a check of their own get checksums; zlib's keep 0.
TEST_F(ArchiveWriterTest, ChecksumsFollowTheCoding) {
  const Bytes data = SparseBytes(4 * kSector);
  for (uint8_t type : {kTypeZlib, kTypeZeroRun}) {
    SCOPED_TRACE(type);
    OpenArchive archive(Build(Archive()), kSector, System_SFile::kArchiveWritable);
    archive.record()->compression.assign({{type, 0}});
    NewFile created(archive, data.size(), kSectored);
    ASSERT_TRUE(created.Write(data, {kSector}));
    auto* handler = static_cast<System_Karvel::SectorReadWriteHandler*>(created.file->ioHandler);
    const bool hasTable = handler->sectorTable[5] != handler->sectorTable[4];
    EXPECT_EQ(hasTable, type == kTypeZeroRun);
    created.file.Release();
    EXPECT_EQ(created.Checked().data, data);
  }
}

// 100 bytes in 4096-byte sectors become a single unit: no table, flag
// 0x01000000 set and 0x04000000 clear, the stored size that of the one
// compressed sector. An empty file stores nothing.
TEST_F(ArchiveWriterTest, SingleUnitsAndEmptyFiles) {
  OpenArchive archive(Build(Archive()), kSector, System_SFile::kArchiveWritable);
  const Bytes data = TextBytes(100);
  NewFile small(archive, data.size(), kSectored);
  ASSERT_TRUE(small.Write(data, {100}));
  small.file.Release();
  BLOCKENTRY recorded = small.Recorded();
  EXPECT_TRUE(recorded.flags & kFlagSingleUnit);
  EXPECT_FALSE(recorded.flags & kFlagSectorChecksums);
  bool wants = false;
  Bytes compressed(100);
  uint32_t length = 100;
  CompressionAlgorithm zlib{kTypeZlib, 0};
  ASSERT_TRUE(System_SComp::Compress(compressed.data(), &length, &wants, data.data(), 100, 1, &zlib));
  EXPECT_EQ(recorded.storedSize, length);
  EXPECT_EQ(small.Checked().data, data);

  NewFile empty(archive, 0, kSectored);
  const uint32_t before = archive.size();
  empty.file.Release();
  EXPECT_EQ(archive.size(), before);
  recorded = empty.Recorded();
  EXPECT_EQ(recorded.storedSize, 0u);
  EXPECT_EQ(recorded.fileSize, 0u);
  EXPECT_TRUE(recorded.flags & kFlagExists);
  HSFILERecord reader = empty.Reader();
  bool ok = false;
  EXPECT_TRUE(ReadAt(reader, 0, 10, &ok).empty());
  EXPECT_TRUE(ok);
}

// Writes must come in order and stay within the announced size; a refused
// write writes nothing.
TEST_F(ArchiveWriterTest, OutOfOrderAndOversizedWritesAreRefused) {
  OpenArchive archive(Build(Archive()), kSector, System_SFile::kArchiveWritable);
  const Bytes data = TextBytes(3 * kSector);
  for (uint32_t flags : {kSectored, 0u}) {
    SCOPED_TRACE(flags);
    NewFile created(archive, data.size(), flags);
    Probe probe;
    auto* handler = created.file->ioHandler;
    EXPECT_FALSE(handler->WriteData(data.data(), 10, 10));  // nothing before it yet
    EXPECT_FALSE(handler->WriteData(data.data(), 0, static_cast<int>(data.size()) + 1));
    EXPECT_TRUE(probe.Of(&Kvlsystem::write).empty());
    ASSERT_TRUE(handler->WriteData(data.data(), 0, 100));
    EXPECT_FALSE(handler->WriteData(data.data(), 50, 10));
    ASSERT_TRUE(handler->WriteData(data.data() + 100, 100, static_cast<int>(data.size()) - 100));
    created.file.Release();
    EXPECT_EQ(created.Checked().data, data);
  }
}

// A file closed after fewer bytes than announced is finished with the
// smaller size; one closed at once is empty. This holds also when the bytes
// written are exactly the first sector, which went out behind a table sized
// for more.
TEST_F(ArchiveWriterTest, FilesThatEndEarly) {
  const Bytes data = TextBytes(5 * kSector);
  for (uint32_t flags : {kSectored, 0u}) {
    for (uint32_t written : {0u, 10u, kSector, kSector + 10, 3 * kSector}) {
      SCOPED_TRACE(std::to_string(flags) + " after " + std::to_string(written));
      OpenArchive archive(Build(Archive()), kSector, System_SFile::kArchiveWritable);
      NewFile created(archive, data.size(), flags);
      const Bytes part = Slice(data, 0, written);
      ASSERT_TRUE(created.Write(part, {1000}));
      created.file.Release();
      const BLOCKENTRY recorded = created.Recorded();
      EXPECT_EQ(recorded.fileSize, written);
      EXPECT_TRUE(recorded.flags & kFlagExists);
      const StoredRead checked = created.Checked();
      EXPECT_TRUE(checked.ok()) << checked.error;
      EXPECT_EQ(checked.data, part);
      HSFILERecord reader = created.Reader();
      bool ok = false;
      EXPECT_EQ(ReadAt(reader, 0, static_cast<uint32_t>(data.size()), &ok), part);
      EXPECT_TRUE(ok) << LastErrorText();
    }
  }
}

// A whole-file rewrite in place fits its old stored size or fails, leaving
// the old bytes as they were; a compressed table ending exactly at the old
// stored size is refused too.
TEST_F(ArchiveWriterTest, InPlaceRewrites) {
  const Bytes data = TextBytes(4 * kSector);
  OpenArchive archive(Build(Archive()), kSector, System_SFile::kArchiveWritable);
  NewFile created(archive, data.size(), kSectored);
  ASSERT_TRUE(created.Write(data, {kSector}));
  created.file.Release();
  const BLOCKENTRY original = created.Recorded();

  // A rewrite that compresses better fits.
  Bytes same = data;
  std::fill(same.begin(), same.begin() + 2000, 0);
  {
    HSFILERecord rewrite =
        archive.OpenEntry("Dir\\new.bin", original, created.index, System_Karvel::kStackKarvel, kOpenInPlace);
    ASSERT_TRUE(rewrite);
    EXPECT_TRUE(rewrite.Write(same.data(), 0, static_cast<uint32_t>(same.size())));
  }
  EXPECT_EQ(created.Checked().data, same);

  // Random bytes cannot fit: nothing is written.
  const Bytes noise = RandomBytes(data.size());
  const Bytes before(archive.bytes(), archive.bytes() + archive.size());
  const BLOCKENTRY kept = created.Recorded();
  {
    HSFILERecord rewrite =
        archive.OpenEntry("Dir\\new.bin", kept, created.index, System_Karvel::kStackKarvel, kOpenInPlace);
    EXPECT_FALSE(rewrite.Write(noise.data(), 0, static_cast<uint32_t>(noise.size())));
  }
  EXPECT_EQ(Bytes(archive.bytes(), archive.bytes() + archive.size()), before);
  EXPECT_EQ(created.Checked().data, same);
}

// Sector data may end exactly at the old stored size, but not one byte past
// it; a checksum table must end before it.
TEST_F(ArchiveWriterTest, InPlaceLimits) {
  struct Case {
    const char* label;
    Bytes data;  // text: zlib sectors, no checksum table; noise: plain sectors with one
    int64_t slack;
    bool fits;
  } cases[] = {
      {"sectors end at the old size", TextBytes(3 * kSector), 0, true},
      {"sectors end one byte past it", TextBytes(3 * kSector), -1, false},
      {"checksum table ends at the old size", RandomBytes(3 * kSector), 0, false},
      {"checksum table ends before it", RandomBytes(3 * kSector), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpenArchive archive(Build(Archive()), kSector, System_SFile::kArchiveWritable);
    NewFile created(archive, c.data.size(), kSectored);
    ASSERT_TRUE(created.Write(c.data, {kSector}));
    created.file.Release();
    BLOCKENTRY old = created.Recorded();
    old.storedSize = static_cast<uint64_t>(static_cast<int64_t>(old.storedSize) + c.slack);
    const Bytes before(archive.bytes(), archive.bytes() + archive.size());
    HSFILERecord rewrite =
        archive.OpenEntry("Dir\\new.bin", old, created.index, System_Karvel::kStackKarvel, kOpenInPlace);
    EXPECT_EQ(rewrite.Write(c.data.data(), 0, static_cast<uint32_t>(c.data.size())), c.fits);
    // The same bytes again: a refusal leaves the archive exactly as it was.
    if (!c.fits) {
      EXPECT_EQ(Bytes(archive.bytes(), archive.bytes() + archive.size()), before);
    }
  }
}

// A write that fails below fails, does not count, and leaves the file
// unfinished: flush and close fail and the entry is not marked as existing.
TEST_F(ArchiveWriterTest, FailedLowerWritesAreFinal) {
  const Bytes data = TextBytes(3 * kSector);
  for (uint32_t flags : {kSectored, 0u}) {
    SCOPED_TRACE(flags);
    OpenArchive archive(Build(Archive()), kSector, System_SFile::kArchiveWritable);
    NewFile created(archive, data.size(), flags);
    ASSERT_TRUE(created.file.Write(data.data(), 0, 100));
    {
      Probe probe;
      probe.failWrites = true;
      EXPECT_FALSE(created.file.Write(data.data() + 100, 100, 2 * kSector));
    }
    EXPECT_FALSE(created.file.Write(data.data() + 100, 100, 2 * kSector));
    EXPECT_FALSE(created.file.Flush());
    created.file.Release();
    EXPECT_FALSE(created.Recorded().flags & kFlagExists);
  }
}

// A new file with no place yet takes one from the archive's reservations:
// refused before the archive is prepared for writing; then a sectored file
// goes to the append position under an unbounded reservation and a plain
// one into a reservation of its size, one behind the other.
TEST_F(ArchiveWriterTest, UnplacedFilesTakeAReservation) {
  OpenArchive archive(Build(Archive()), kSector, System_SFile::kArchiveWritable);
  const Bytes data = TextBytes(3 * kSector);
  auto unplaced = [&](uint32_t flags, BLOCKENTRY& entry, uint32_t& index) {
    entry = BLOCKENTRY{};
    entry.fileSize = data.size();
    entry.flags = flags;
    index = static_cast<uint32_t>(archive.record()->blockEntries.size());
    archive.record()->blockEntries.push_back(entry);
    HSFILERecord file = archive.OpenEntry("Dir\\new.bin", entry, index, System_Karvel::kStackKarvel, kOpenWrite);
    file->ioHandler->baseOffset = -1;
    return file;
  };
  BLOCKENTRY entry;
  uint32_t index;
  for (uint32_t flags : {kSectored, 0u}) {
    HSFILERecord file = unplaced(flags, entry, index);
    const uint32_t before = archive.size();
    ClearErrorStack();
    EXPECT_FALSE(file.Write(data.data(), 0, static_cast<uint32_t>(data.size())));
    EXPECT_TRUE(ErrorStackHas("archive not prepared for writing - harness.kvl")) << LastErrorText();
    EXPECT_EQ(archive.size(), before);
  }

  archive.record()->InitializeWriteReservations(static_cast<int32_t>(archive.built().header.headerSize));
  uint64_t usedEnd = 0;
  for (const BlockEntry& block : archive.built().blockTable) usedEnd = std::max(usedEnd, block.position + block.storedSize);
  std::optional<uint64_t> next;
  for (uint32_t flags : {kSectored, 0u}) {
    SCOPED_TRACE(flags);
    HSFILERecord file = unplaced(flags, entry, index);
    ASSERT_TRUE(file.Write(data.data(), 0, static_cast<uint32_t>(data.size()))) << LastErrorText();
    file.Release();
    const BLOCKENTRY recorded = archive.record()->blockEntries[index];
    EXPECT_GE(recorded.position, usedEnd);  // never over an existing file
    if (next) {
      EXPECT_EQ(recorded.position, *next);
    }
    next = recorded.position + recorded.storedSize;
    EXPECT_TRUE(recorded.flags & kFlagExists);
    HSFILERecord reader = archive.OpenEntry("Dir\\new.bin", recorded, index);
    EXPECT_EQ(ReadAt(reader, 0, static_cast<uint32_t>(data.size())), data);
  }
}
