// The table and header writers: archives put together by hand through the
// reservations and the writers, then read back by the fixture library's
// independent checker and by the engine's opener.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Karvel/Support/Diagnostics.h"
#include "Karvel/Support/HandMadeRecords.h"

#include "Packages/Karvel/Tables/ArchiveTables.h"
#include "Packages/Karvel/Tables/ExtendedTables.h"
#include "Packages/Karvel/Writing/TableWriters.h"

#include "Tarnwick/Karvel/SFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The records of these suites are set up by hand and driven by the test
// alone, one step at a time, reaching past the calls that take the record's
// lock: the thread-safety analysis of that lock is off here.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#pragma clang diagnostic ignored "-Wthread-safety-reference"
#endif

using namespace System_SFile;
using namespace KarvelTest;
using FileTest::TempDir;
using KarvelFixtures::Bytes;

namespace {

// Versions 1 and 2 share the 44-byte header, and version 3 and up use 208 bytes. The constructor
// seeds the reservations with this size, so a wrong value would put the first file inside the
// header or leave a gap behind it.
uint32_t HeaderSizeOf(uint16_t version) { return version == 0 ? 32 : version < 3 ? 44 : 208; }

// An archive written through the reservations: plain files placed where the
// reservations say, with their MD5 lists, then the tables and the header.
class HandArchive {
 public:
  // The empty file has to exist before OpenArchiveFile opens it. Version, chunk size and tables
  // are set before the reservations are seeded, because seeding happens once and works from them.
  explicit HandArchive(uint16_t version, uint32_t md5ChunkSize = 0, bool compressTables = false,
                       uint32_t hashSlots = 16)
      : m_path(m_dir / "hand.kvl"), m_record(NewRecord()) {
    KarvelFixtures::WriteFileBytes(m_path, {});
    ARCHIVEREC& r = *m_record;
    r.openFlags = kArchiveWritable;
    r.header.formatVersion = version;
    r.header.md5ChunkSize = md5ChunkSize;
    r.options.sectorSize = 4096;
    r.options.tablesCompressed = compressTables;
    r.archiveFile = OpenArchiveFile(m_path);
    HashEntry empty;
    // An unused slot has every bit set. AddHashEntry takes one slot per name, so a test must ask
    // for at least as many slots as it adds files.
    std::memset(&empty, 0xFF, sizeof(empty));
    r.hashEntries.assign(hashSlots, empty);
    r.tablesInitialised = true;
    // Puts the append position right behind the header, at 44 for version 1. Without this call
    // RequestWriteReservation answers -1 and Add fails at its first check.
    r.InitializeWriteReservations(static_cast<int32_t>(HeaderSizeOf(version)));
  }

  // A failed ASSERT in here leaves only Add, not the test that called it; the test then goes on
  // with one file fewer.
  void Add(const std::string& name, const Bytes& data) {
    ARCHIVEREC& r = *m_record;
    // The size is that of the data alone; the reservation adds the room for the MD5 list itself.
    // With 4096-byte chunks, 5000 bytes have two digests and take 5032. The first false keeps free
    // blocks out of it, so files lie one behind the other in the order they were added.
    const int64_t position = r.RequestWriteReservation(static_cast<int64_t>(data.size()), false, false);
    ASSERT_GE(position, 0);
    ASSERT_TRUE(r.archiveFile->Write(data.data(), position, static_cast<uint32_t>(data.size())));
    if (r.MD5ChunkSize() > 0) {
      // The list goes directly behind the data, into the room the reservation already counted.
      // Leaving it out would keep the positions right but fill that room with whatever the file
      // holds there.
      ASSERT_TRUE(WriteMD5List(r.archiveFile.get(), data.data(), position + static_cast<int64_t>(data.size()),
                               static_cast<int64_t>(data.size()), r.MD5ChunkSize()));
    }
    // The stored size leaves out the MD5 list. The entry is pushed before the hash entry is made,
    // because the hash entry's block index is taken from the new size of the list.
    r.blockEntries.push_back(BlockAt(static_cast<uint64_t>(position), data.size(), true));
    AddHashEntry(r, name.c_str(), static_cast<uint32_t>(r.blockEntries.size() - 1));
    m_names.push_back(name);
    m_data.push_back(data);
  }

  // The order matters. Each table goes behind the one before it and moves the archive size in the
  // header copy, the high-word table is written only if the block table asked for it, and the
  // header follows once all positions are known. Only then is the file cut or grown to that size.
  // The first step to fail stops the rest.
  bool WriteTables() {
    ARCHIVEREC& r = *m_record;
    bool needsHighWords = false;
    return WriteHashTable(r) && WriteBlockTable(r, needsHighWords, true) &&
           (!needsHighWords || WriteExtendedBlockTable(r, true)) && r.WriteArchiveHeader() &&
           r.archiveFile->SetFileSize(static_cast<int64_t>(r.header.archiveSize64)) && r.archiveFile->Flush();
  }

  // Works from the file on disk, not from the record, so only what has been written counts. The
  // names have to be handed over for the checker to look the files up.
  KarvelFixtures::CheckedArchive Check() const {
    KarvelFixtures::CheckOptions options;
    options.names = m_names;
    return KarvelFixtures::CheckFile(m_path, options);
  }

  // Every file is where the checker and the engine's opener find it.
  void ExpectReadBack() const {
    const KarvelFixtures::CheckedArchive checked = Check();
    EXPECT_TRUE(checked.ok()) << checked.error << (checked.problems.empty() ? "" : checked.problems[0]);
    for (size_t i = 0; i < m_names.size(); ++i) {
      const KarvelFixtures::CheckedFile* file = checked.Find(m_names[i]);
      ASSERT_NE(file, nullptr) << m_names[i];
      EXPECT_TRUE(file->ok()) << file->error;
      EXPECT_EQ(file->data, m_data[i]) << m_names[i];
    }
    // The engine opens the archive through a second, read-only file record, independent of the one
    // that wrote it, so nothing is answered from the writer's memory.
    std::unique_ptr<HSFILERecord> file(OpenArchiveFile(m_path, kReadOnly));
    uint64_t handle = 0;
    ASSERT_TRUE(SFileOpenArchive(file.get(), m_path.c_str(), 0, 0, &handle));
    {
      // The inner scope ends the archive pointer before SFileCloseArchive is called on the same
      // handle.
      ArchivePtr archive(handle);
      // Name i belongs to block entry i because Add appends to both lists together. The offsets
      // can be compared directly since the archive starts at the beginning of the file.
      for (size_t i = 0; i < m_names.size(); ++i)
        EXPECT_EQ(GetOffset(archive.get(), m_names[i].c_str()),
                  static_cast<int64_t>(m_record->blockEntries[i].position))
            << m_names[i];
    }
    EXPECT_TRUE(SFileCloseArchive(handle));
  }

  ARCHIVEREC& record() { return *m_record; }
  const std::string& path() const { return m_path; }
  // Reads the whole file anew on each call. The result is dereferenced unchecked, so the file must
  // exist.
  Bytes Bytes_() const { return *KarvelFixtures::ReadFileBytes(m_path); }

 private:
  // Declaration order counts: m_path is built from m_dir, and on destruction m_record goes before
  // the directory that holds its file.
  TempDir m_dir;
  std::string m_path;
  Record m_record;
  std::vector<std::string> m_names;
  std::vector<Bytes> m_data;
};

// The record's header copy, unpacked.
KarvelFixtures::Header HeaderOf(const ARCHIVEREC& record) {
  // Reads the header in memory, so positions and sizes show up as soon as a table writer has set
  // them, even before WriteArchiveHeader puts them in the file.
  return KarvelFixtures::ParseHeader(reinterpret_cast<const uint8_t*>(&record.header), sizeof(record.header));
}

Bytes Text(size_t n, char c) { return Bytes(n, static_cast<uint8_t>(c)); }

}  // namespace

TEST(KarvelTableWriters, TablesAndHeaderReadBackInEveryVersion) {
  // With version 3 and 4096-byte chunks the files take 5032, 19 and 9048 bytes including their
  // lists, so they start at 208, 5240 and 5259. The three-byte file still has a full digest of its
  // own.
  const struct {
    uint16_t version;
    uint32_t md5ChunkSize;
    bool compressed;
  } cases[] = {{0, 0, false}, {1, 0, false}, {1, 0, true}, {3, 0, false}, {3, 4096, false}, {3, 512, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " chunk " << c.md5ChunkSize << " compressed "
                                    << c.compressed);
    HandArchive archive(c.version, c.md5ChunkSize, c.compressed);
    archive.Add("Data\\a.txt", Text(5000, 'a'));
    archive.Add("b.bin", KarvelFixtures::Bytes{1, 2, 3});
    archive.Add("c", Text(9000, 'c'));
    ASSERT_TRUE(archive.WriteTables());
    const KarvelFixtures::Header h = HeaderOf(archive.record());
    EXPECT_EQ(h.headerSize, HeaderSizeOf(c.version));
    // The number of slots, not of used ones: three names in a table of 16.
    EXPECT_EQ(h.hashCount, 16u);
    EXPECT_EQ(h.blockCount, 3u);
    EXPECT_EQ(h.archiveSize32, static_cast<uint32_t>(h.archiveSize64));
    EXPECT_EQ(archive.Check().tablesCompressed, c.compressed);
    // The block table lies right behind the hash table, and ends the archive.
    EXPECT_EQ(h.BlockTablePosition(), h.HashTablePosition() + h.hashTableSize);
    // Holds for the chunked cases too: unlike file data and the extended tables, the hash and
    // block tables have no MD5 list behind them.
    EXPECT_EQ(h.archiveSize64, h.BlockTablePosition() + h.blockTableSize);
    EXPECT_EQ(FileSize(archive.path()), static_cast<int64_t>(h.archiveSize64));
    archive.ExpectReadBack();
  }
}

TEST(KarvelTableWriters, HeaderFieldsFollowVersionAndSectorSize) {
  // The shift is the power of two by which 512 is multiplied: 4096 is 512 times 8, so 3, and 65536
  // is 512 times 128, so 7.
  const struct {
    uint16_t version;
    uint32_t sectorSize;
    uint32_t headerSize;
    uint16_t shift;
  } cases[] = {{0, 512, 32, 0}, {1, 4096, 44, 3}, {1, 16384, 44, 5}, {3, 65536, 208, 7}, {4, 4096, 208, 3}};
  for (const auto& c : cases) {
    HandArchive archive(c.version);
    archive.record().options.sectorSize = c.sectorSize;
    // Set by hand, as no table is written here. It needs more than 32 bits, so the 32-bit field
    // must keep just the low part, 0x23456789.
    archive.record().header.archiveSize64 = 0x123456789;
    ASSERT_TRUE(archive.record().WriteArchiveHeader());
    const Bytes bytes = archive.Bytes_();
    // ParseHeader is about to be given headerSize bytes, so the file must hold that many.
    ASSERT_GE(bytes.size(), c.headerSize);
    const KarvelFixtures::Header h = KarvelFixtures::ParseHeader(bytes.data(), c.headerSize);
    EXPECT_EQ(h.magic, KarvelFixtures::kArchiveMagic);
    EXPECT_EQ(h.headerSize, c.headerSize) << c.version;
    EXPECT_EQ(h.sectorShift, c.shift) << c.sectorSize;
    EXPECT_EQ(512u << h.sectorShift, c.sectorSize);
    EXPECT_EQ(h.archiveSize32, 0x23456789u);
    if (c.version >= 3) {
      // The fixture library works out the digest from the parsed fields itself; only the 208-byte
      // header carries one.
      EXPECT_EQ(h.headerMd5, KarvelFixtures::HeaderDigest(h));
    }
  }
}

TEST(KarvelTableWriters, PositionsBeyond4GiBNeedTheHighWordTable) {
  // Version 0 has no high-word table: the block table refuses.
  HandArchive old(0);
  // The entry is put in directly, past the reservations, so no file of that size is needed. 5 <<
  // 32 does not fit a 32-bit position.
  old.record().blockEntries = {BlockAt(uint64_t{5} << 32, 10, true)};
  bool needsHighWords = false;
  CapturedDiagnostics captured;
  EXPECT_FALSE(WriteBlockTable(old.record(), needsHighWords, true));
  EXPECT_EQ(captured.Text(),
            "*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
  // The flag is raised even though the write was refused.
  EXPECT_TRUE(needsHighWords);

  HandArchive archive(1);
  // Each position splits into a low 32-bit word and a 16-bit high word. 0x100000010 gives low 0x10
  // and high 1; the first entry has high 0 but still takes its place in the table, which has one
  // word per block.
  archive.record().blockEntries = {BlockAt(0x10, 10, true), BlockAt(0x100000010, 20, true),
                                   BlockAt(uint64_t{0xABCD} << 32, 30, true)};
  ASSERT_TRUE(WriteHashTable(archive.record()));
  ASSERT_TRUE(WriteBlockTable(archive.record(), needsHighWords, true));
  ASSERT_TRUE(needsHighWords);
  ASSERT_TRUE(WriteExtendedBlockTable(archive.record(), true));
  const KarvelFixtures::Header h = HeaderOf(archive.record());
  EXPECT_EQ(h.hiBlockPosition, h.BlockTablePosition() + h.blockTableSize);
  // Three blocks at two bytes each.
  EXPECT_EQ(h.hiBlockSize, 6u);
  EXPECT_EQ(h.archiveSize64, h.hiBlockPosition + 6);
  const Bytes bytes = archive.Bytes_();
  uint16_t high[3];
  // The words are compared as they lie in the file, with no decoding step, in the byte order of
  // the machine running the test.
  std::memcpy(high, bytes.data() + h.hiBlockPosition, sizeof(high));
  EXPECT_EQ(high[0], 0);
  EXPECT_EQ(high[1], 1);
  EXPECT_EQ(high[2], 0xABCD);
}

TEST(KarvelTableWriters, BlockTableRewrittenInPlaceOnlyWhenItFits) {
  HandArchive archive(1);
  archive.Add("a", Text(100, 'a'));
  ASSERT_TRUE(archive.WriteTables());
  // The number of entries stays the same, so the changed table fits where the old one lies. Only
  // the entry is checked below, not the file's data, which was stored without sector checksums.
  archive.record().blockEntries[0].flags |= kBlockSectorChecksums;
  ASSERT_TRUE(WriteArchiveBlockTable(&archive.record()));
  const KarvelFixtures::CheckedArchive checked = archive.Check();
  ASSERT_EQ(checked.blockTable.size(), 1u);
  EXPECT_EQ(checked.blockTable[0].flags, kBlockExists | kBlockSectorChecksums);

  archive.record().blockEntries.push_back(BlockAt(44, 1, true));  // one entry more: no room
  CapturedDiagnostics captured;
  EXPECT_FALSE(WriteArchiveBlockTable(&archive.record()));
  EXPECT_EQ(captured.Text(), "*** WriteArchiveChanges: writing block table failed\n");
}

TEST(KarvelTableWriters, MD5ListHasOneDigestPerChunk) {
  TempDir dir;
  const std::string path = dir / "list.bin";
  KarvelFixtures::WriteFileBytes(path, {});
  std::unique_ptr<HSFILERecord> file(OpenArchiveFile(path));
  const Bytes data = KarvelFixtures::Bytes(10000, 7);
  // 10000 bytes make 625 digests with chunks of 16, three with 4096, the last for a partial chunk,
  // and one with 20000, where the chunk is larger than the data.
  for (int32_t chunk : {16, 4096, 20000}) {
    ASSERT_TRUE(WriteMD5List(file.get(), data.data(), 0, static_cast<int64_t>(data.size()), chunk));
    Bytes written = *KarvelFixtures::ReadFileBytes(path);
    const Bytes expected = KarvelFixtures::Md5List(data.data(), data.size(), static_cast<uint32_t>(chunk));
    // Every list is written at position 0 over the one before and the file does not shrink: after
    // the first round it holds 10000 bytes, of which the second list replaces only 48. The rest is
    // cut off before comparing.
    written.resize(expected.size());
    EXPECT_EQ(written, expected) << chunk;
  }
  // A chunk size of zero is refused rather than treated as an empty list.
  EXPECT_FALSE(WriteMD5List(file.get(), data.data(), 0, 10, 0));
}

TEST(KarvelTableWriters, ExtendedTablesReadBackAndFindEveryName) {
  for (bool compressed : {false, true}) {
    HandArchive archive(3, 4096, compressed, 64);
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
      names.push_back("Folder\\file" + std::to_string(i) + ".dat");
      // Lengths run from 100 to 139 and the letter starts again after 26 files, so no two files
      // have the same content.
      archive.Add(names.back(), Text(100 + i, static_cast<char>('a' + i % 26)));
    }
    ARCHIVEREC& r = archive.record();
    const uint32_t count = static_cast<uint32_t>(r.blockEntries.size());
    // The block table is built before the hash table because AddEntry is handed it along with each
    // name. Both use index i for the file that Add put in block entry i, which is what the lookups
    // below rely on.
    r.extendedBlockTable = NewBlockEntryTable(count, 0);
    r.extendedBlockTable->InitializeBlockTable(r.blockEntries);
    r.extendedBlockTable->InitializeHashCheckTable(64);
    for (uint32_t i = 0; i < count; ++i) ASSERT_TRUE(r.extendedBlockTable->PackEntry(i, &r.blockEntries[i]));
    r.extendedHashTable = NewHashEntryTable(count, 64);
    for (uint32_t i = 0; i < count; ++i)
      ASSERT_TRUE(r.extendedHashTable->AddEntry(names[i].c_str(), i, r.extendedBlockTable.get()));
    // Written ahead of WriteTables, so the extended tables lie in front of the classic ones and
    // the header, written last, has their positions as well. The header copy taken next is already
    // final for these two tables.
    ASSERT_TRUE(WriteBitPackedHashTable(r));
    ASSERT_TRUE(WriteBitPackedBlockTable(r));
    const KarvelFixtures::Header h = HeaderOf(r);
    // Each table is followed by its MD5 list.
    EXPECT_EQ(h.betPosition,
              h.hetPosition + static_cast<uint64_t>(OccupiedSize(
                                                static_cast<int64_t>(h.hetSize), 4096)));
    ASSERT_TRUE(archive.WriteTables());

    const KarvelFixtures::CheckedArchive checked = archive.Check();
    EXPECT_TRUE(checked.ok()) << (checked.problems.empty() ? checked.error : checked.problems[0]);
    ASSERT_TRUE(checked.extended.present);
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(checked.extended.Lookup(names[i]), i) << names[i];
    const Bytes bytes = archive.Bytes_();
    const uint8_t* het = bytes.data() + h.hetPosition;
    // The digests cover the table as stored in the file, compressed or not. The list fills exactly
    // the gap between the end of the first table and the start of the second; hetSize does not
    // count it.
    EXPECT_EQ(KarvelFixtures::Md5List(het, h.hetSize, 4096),
              Bytes(het + h.hetSize, het + h.betPosition - h.hetPosition));
  }
}

TEST(KarvelTableWriters, CompactionRenumbersBlocksAndDropsWhatNamesNoFile) {
  Record record = NewRecord();
  HashEntry empty;
  std::memset(&empty, 0xFF, sizeof(empty));
  record->hashEntries.assign(8, empty);
  // Entries 1 and 4 own no space and go away. Entry 2 is free but owns 20 bytes, so it stays. Old
  // indexes 0, 2 and 3 become 0, 1 and 2.
  record->blockEntries = {BlockAt(44, 10, true),  BlockAt(0, 0, false),  BlockAt(54, 20, false),
                          BlockAt(74, 5, true),   BlockAt(~0ull, 0, false)};
  // AddHashEntry returns the slot it used, so the checks need not know where a name hashes to.
  const uint32_t a = AddHashEntry(*record, "a", 0);
  const uint32_t freed = AddHashEntry(*record, "freed", 2);
  const uint32_t d = AddHashEntry(*record, "d", 3);
  const uint32_t failed = AddHashEntry(*record, "failed", 4);
  record->listfileEntries = {{"a", 0}, {"freed", 2}, {"d", 3}, {"(listfile)", kNoBlockIndex}};

  CompactBlockTable(*record);
  ASSERT_EQ(record->blockEntries.size(), 3u);  // the free block keeps its space
  EXPECT_EQ(record->blockEntries[1].position, 54u);
  EXPECT_EQ(record->blockEntries[2].position, 74u);
  EXPECT_EQ(record->header.blockTableCount, 3u);
  EXPECT_EQ(record->hashEntries[a].blockIndex, 0u);
  EXPECT_EQ(record->hashEntries[d].blockIndex, 2u);
  // The block of "freed" is kept, yet its name is dropped, since no file exists there. "failed"
  // loses its name because its block entry is gone.
  EXPECT_EQ(record->hashEntries[freed].blockIndex, kHashEntryDeleted);
  EXPECT_EQ(record->hashEntries[failed].blockIndex, kHashEntryDeleted);
  EXPECT_EQ(record->listfileEntries[0].blockIndex, 0u);
  EXPECT_EQ(record->listfileEntries[1].blockIndex, kNoBlockIndex);
  EXPECT_EQ(record->listfileEntries[2].blockIndex, 2u);
  EXPECT_EQ(record->listfileEntries[3].blockIndex, kNoBlockIndex);
}

TEST(KarvelTableWriters, MD5MapIsBuiltOnceFromTheBlockEntries) {
  Record record = NewRecord();
  record->tablesInitialised = true;
  // Value-initialised to zero, so the two digests differ in their first byte only.
  Tarnwick::Util::Digest<16> one{}, two{};
  one.bytes[0] = 1;
  two.bytes[0] = 2;
  record->blockEntries = {BlockAt(44, 1, true), BlockAt(45, 1, true), BlockAt(46, 1, true)};
  record->blockEntries[0].md5 = one;
  record->blockEntries[1].md5 = two;
  record->blockEntries[2].md5 = one;
  record->header.blockTableCount = 3;
  record->InitializeMD5Map();
  EXPECT_TRUE(record->md5MapBuilt);
  // Equal digests are kept side by side: blocks 0 and 2 both stand under the same key.
  EXPECT_EQ(record->md5Map.count(one), 2u);
  EXPECT_EQ(record->md5Map.find(two)->second, 1u);
  // A rebuild would now find this digest three times; a count still at two shows that the second
  // call did nothing.
  record->blockEntries[1].md5 = one;
  record->InitializeMD5Map();  // built: unchanged
  EXPECT_EQ(record->md5Map.count(one), 2u);
}
