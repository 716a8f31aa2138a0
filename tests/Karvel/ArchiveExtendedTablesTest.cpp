// The extended tables of opened archives: loading them from version-3
// archives, falling back to the classic tables when they are damaged or
// disagree, and building them from the classic tables of older archives.
#include "ArchiveTestSupport.h"

#include "Fixtures/FixtureDetail.h"
#include "Packages/Karvel/ArchiveTables.h"
#include "Packages/Karvel/ExtendedTables.h"
#include "Packages/Karvel/KeyTable.h"

#include <gtest/gtest.h>

#include <functional>

using namespace KarvelFixtures;
using namespace KarvelTest;
using System_SFile::ArchivePtr;
using System_SFile::ARCHIVEREC;
using System_SFile::BLOCKENTRY;
using System_SFile::ExtendedTableLookup;
using Tarnwick::Karvel::kArchiveExtendedTables;
using Tarnwick::Karvel::kArchiveWritable;

namespace {

using ArchiveExtendedTablesTest = LoadedArchiveTest;

ArchiveSpec ManyFiles(uint16_t version, int count) {
  ArchiveSpec spec;
  spec.version = version;
  // Version 3 and up asks the builder for extended tables; with a lower version the archive holds
  // classic tables only.
  spec.extendedTables = version >= 3;
  // The index varies directory, size, content and flags at once. File 8 is Dir1\file8.txt with 9
  // bytes of value 8, and as 8 % 4 is 0 it has the exists flag alone; file 9 is compressed with
  // sector checksums. Sizes run from 1 to 300 bytes and then start again.
  for (int i = 0; i < count; ++i)
    spec.files.push_back({.name = "Dir" + std::to_string(i % 7) + "\\file" + std::to_string(i) + ".txt",
                          .data = Bytes(1 + i % 300, static_cast<uint8_t>(i)),
                          .flags = i % 4 ? kFlagExists | kFlagCompressed | kFlagSectorChecksums : kFlagExists});
  return spec;
}

// Every file the checker found is found through the record's tables at the
// same block, with the same entry.
void ExpectEveryFileFound(ARCHIVEREC* record, const BuiltArchive& built) {
  // The expected blocks come from checking the built bytes, not from the record under test. A
  // caller that opened a damaged copy passes the undamaged build here.
  const CheckedArchive checked = Check(built.bytes);
  // A failed ASSERT leaves only this helper; the calling test carries on with its next statement.
  ASSERT_TRUE(checked.ok());
  for (const CheckedFile& f : checked.files) {
    // A file whose name is empty cannot be looked up by name, so it is passed over.
    if (f.name.empty()) continue;
    // Starting from kNoBlockIndex makes a name missing from the classic hash table fail the block
    // comparison below instead of comparing a leftover value.
    uint32_t block = System_SFile::kNoBlockIndex;
    // Empty classic hash entries mean that the record has to answer through its extended tables,
    // so the same helper serves both kinds of load.
    if (record->hashEntries.empty()) {
      block = ExtendedTableLookup(record, f.name.c_str());
    } else if (uint32_t index; record->IsValidHashEntry(f.name.c_str(), index)) {
      // index was filled in by IsValidHashEntry and is used only when that call succeeded.
      block = record->hashEntries[index].blockIndex;
    }
    ASSERT_EQ(block, f.blockIndex) << f.name;
    // The entry is fetched through GetBlockEntry because blockEntries may be empty, as it is when
    // an extended block table has taken its place.
    const BLOCKENTRY e = record->GetBlockEntry(block);
    EXPECT_TRUE(e.position == f.block.position && e.storedSize == f.block.storedSize &&
                e.fileSize == f.block.fileSize && e.flags == f.block.flags)
        << f.name;
    // GetOffset does the whole lookup from the name, so it must agree with the position reached
    // step by step above.
    EXPECT_EQ(System_SFile::GetOffset(record, f.name.c_str()), static_cast<int64_t>(f.block.position));
  }
  // A name that is not in the archive must give kNoOffset and not the offset of some other file.
  EXPECT_EQ(System_SFile::GetOffset(record, "no\\such\\file"), System_SFile::kNoOffset);
}

// The stored extended table at `at`, its data changed by `change` and
// written back in place, uncompressed and unencrypted as the builder left it
// apart from the change.
void PatchExtendedTable(Bytes& file, uint64_t at, uint64_t stored, uint32_t magic, uint32_t key,
                        const std::function<void(Bytes&)>& change) {
  Bytes data;
  // UnwrapExtendedTable returns an error text, so an empty string means success and data is
  // filled.
  ASSERT_EQ(Detail::UnwrapExtendedTable(file.data() + at, stored, magic, key, data), "");
  change(data);
  const Bytes wrapped = Detail::WrapExtendedTable(magic, data, false, key);
  // The table is overwritten where it stands, so change may alter values in data but not its
  // length; another size would leave old bytes behind or run into whatever follows the table.
  ASSERT_EQ(wrapped.size(), stored);
  std::copy(wrapped.begin(), wrapped.end(), file.begin() + static_cast<ptrdiff_t>(at));
}

// Appends a table's envelope to the file and points the header's position
// and size fields at it.
void AppendExtendedTable(Bytes& file, const BuiltArchive& built, uint64_t& position, uint64_t& size, uint32_t magic,
                         uint32_t key, const Bytes& data) {
  const Bytes wrapped = Detail::WrapExtendedTable(magic, data, false, key);
  // The position is taken before the insert, while the end of the file is still where the table
  // will start, and it counts from the archive's start: with the archive at 512 in a file of 5000
  // bytes it is 4488. position and size refer to header fields, so the caller still has to write
  // the header back into the file.
  position = file.size() - built.archiveStart;
  size = wrapped.size();
  file.insert(file.end(), wrapped.begin(), wrapped.end());
}

}  // namespace

// ---- Loading -----------------------------------------------------------------------

TEST_F(ArchiveExtendedTablesTest, AVersion3ArchiveLoadsItsExtendedTablesOnly) {
  // Both loops together load four archives, with tables compressed or not and with each of the two
  // MD5 chunk sizes.
  for (bool compress : {false, true}) {
    for (uint32_t chunk : {0u, 4096u}) {
      ArchiveSpec spec = ManyFiles(3, 500);
      spec.compressTables = compress;
      spec.md5ChunkSize = chunk;
      const BuiltArchive built = Build(spec);
      const uint64_t handle = OpenAndLoad(built.bytes, kArchiveExtendedTables);
      ASSERT_TRUE(loaded);
      EXPECT_EQ(complaints, "");
      ArchivePtr record(handle);
      ASSERT_TRUE(record->extendedBlockTable && record->extendedHashTable);
      // With both classic arrays empty, ExpectEveryFileFound below can only succeed through the
      // extended tables.
      EXPECT_TRUE(record->hashEntries.empty());
      EXPECT_TRUE(record->blockEntries.empty());
      EXPECT_EQ(record->options.tablesCompressed, compress);
      ExpectEveryFileFound(record.get(), built);
      // File 3 lies in Dir3 because 3 % 7 is 3. The lookup spells it in capitals with a forward
      // slash and must still reach the block of the stored name.
      EXPECT_EQ(ExtendedTableLookup(record.get(), "DIR3/FILE3.TXT"), built.Find("Dir3\\file3.txt")->blockIndex)
          << "case and slashes do not matter";
    }
  }
}

// Without the flag, or when the archive may be written, the classic tables
// are loaded: a writable archive keeps them.
TEST_F(ArchiveExtendedTablesTest, OtherOpenFlagsLoadTheClassicTables) {
  const BuiltArchive built = Build(ManyFiles(3, 50));
  // The archive does hold extended tables, so their absence from the record is the effect of the
  // flags alone; the second set asks for them and for writing together.
  for (uint32_t flags : {0u, kArchiveExtendedTables | kArchiveWritable}) {
    const uint64_t handle = OpenAndLoad(built.bytes, flags);
    ASSERT_TRUE(loaded);
    ArchivePtr record(handle);
    EXPECT_FALSE(record->extendedBlockTable) << flags;
    EXPECT_FALSE(record->extendedHashTable) << flags;
    EXPECT_FALSE(record->hashEntries.empty());
    // The hash entries are filled here, so this check goes through IsValidHashEntry.
    ExpectEveryFileFound(record.get(), built);
  }
}

// A damaged extended table, or two that disagree with each other or with
// the header, leave the classic tables loaded, silently, and every file is
// found.
TEST_F(ArchiveExtendedTablesTest, DamagedExtendedTablesFallBackToTheClassicOnes) {
  using System_KVLEncrypt::kBlockTableKey;
  using System_KVLEncrypt::kHashTableKey;
  // Only the two MD5 cases use the build with a chunk size. The patched tables go into the plain
  // build, where no chunk size is set, so that a stale MD5 does not stop them before the check
  // each case is aimed at.
  ArchiveSpec md5Spec = ManyFiles(3, 40);
  md5Spec.md5ChunkSize = 4096;
  const BuiltArchive plain = Build(ManyFiles(3, 40)), md5 = Build(md5Spec);
  // Each damage function gets the file bytes to change, the intact build for its offsets, and a
  // copy of the header. Changes to that copy take effect because the loop below writes it back
  // into the bytes afterwards. betAt and hetAt index the file bytes directly, while the header's
  // positions count from the archive's start.
  const struct {
    const char* what;
    const BuiltArchive& built;
    std::function<void(Bytes&, const BuiltArchive&, Header&)> damage;
  } cases[] = {
      {"wrong block-table magic", plain, [](Bytes& b, const BuiltArchive& a, Header&) { b[a.betAt] ^= 1; }},
      {"wrong hash-table magic", plain, [](Bytes& b, const BuiltArchive& a, Header&) { b[a.hetAt + 3] ^= 1; }},
      {"block table that fails its MD5", md5, [](Bytes& b, const BuiltArchive& a, Header&) { b[a.betAt + 40] ^= 1; }},
      {"hash table that fails its MD5", md5, [](Bytes& b, const BuiltArchive& a, Header&) { b[a.hetAt + 40] ^= 1; }},
      {"block table that does not parse", plain,
       [](Bytes& b, const BuiltArchive& a, Header&) {
         // Unwrapping and wrapping again keeps the envelope well formed, so the bad value is met
         // only when the table's data is parsed.
         PatchExtendedTable(b, a.betAt, a.betStored, kBetMagic, kBlockTableKey,
                            [](Bytes& d) { Detail::Put32(d.data() + 36, 65); });
       }},
      {"hash table that does not parse", plain,
       [](Bytes& b, const BuiltArchive& a, Header&) {
         PatchExtendedTable(b, a.hetAt, a.hetStored, kHetMagic, kHashTableKey,
                            [](Bytes& d) { Detail::Put32(d.data() + 12, 8); });
       }},
      {"block table of fewer entries than the header", plain,
       [](Bytes& b, const BuiltArchive& a, Header& h) {
         // Dropping the last entry gives a block table that is sound in itself but one entry short
         // of the header's count.
         std::vector<BlockEntry> fewer(a.blockTable.begin(), a.blockTable.end() - 1);
         // The header is pointed at the new table at the end of the file; the original stays in
         // place with nothing referring to it.
         AppendExtendedTable(b, a, h.betPosition, h.betSize, kBetMagic, kBlockTableKey,
                             Detail::BuildBetData(fewer, std::vector<uint64_t>(fewer.size(), 0), 0x10));
       }},
      {"hash table of more entries than the block table", plain,
       [](Bytes& b, const BuiltArchive& a, Header& h) {
         // The hash table is built from no names but for one entry more than the block table has,
         // so only the comparison of the two counts can show the mismatch.
         AppendExtendedTable(b, a, h.hetPosition, h.hetSize, kHetMagic, kHashTableKey,
                             Detail::BuildHetData({}, static_cast<uint32_t>(a.blockTable.size() + 1)).data);
       }},
      {"hash table of another key width", plain,
       [](Bytes& b, const BuiltArchive& a, Header&) {
         // The same field at offset 12 that the earlier case sets to 8 is given 63 here, a
         // different width from the one the builder wrote.
         PatchExtendedTable(b, a.hetAt, a.hetStored, kHetMagic, kHashTableKey,
                            [](Bytes& d) { Detail::Put32(d.data() + 12, 63); });
       }},
      {"unpacked size beyond what the coder can give", plain,
       [](Bytes& b, const BuiltArchive& a, Header&) { Detail::Put32(b.data() + a.betAt + 8, 0xFFFFFFF0); }},
      {"envelope shorter than its head", plain, [](Bytes&, const BuiltArchive&, Header& h) { h.hetSize = 11; }},
      {"envelope beyond the file", plain, [](Bytes& b, const BuiltArchive&, Header& h) { h.betSize = b.size(); }},
      {"envelope at 4 GiB", plain, [](Bytes&, const BuiltArchive&, Header& h) { h.betPosition = 1ull << 32; }},
      {"envelope of 4 GiB", plain, [](Bytes&, const BuiltArchive&, Header& h) { h.hetSize = 1ull << 32; }},
  };
  for (const auto& c : cases) {
    // Bytes and header are copied afresh for each case, so no damage carries over to the next one.
    Bytes bytes = c.built.bytes;
    Header h = c.built.header;
    c.damage(bytes, c.built, h);
    // A changed header keeps a header MD5 that matches it.
    h.headerMd5 = HeaderDigest(h);
    const Bytes header = SerializeHeader(h);
    // The header is written at archiveStart, which need not be the start of the file. In cases
    // that change only table bytes this puts back the same header.
    std::copy(header.begin(), header.end(), bytes.begin() + static_cast<ptrdiff_t>(c.built.archiveStart));
    const uint64_t handle = OpenAndLoad(bytes, kArchiveExtendedTables);
    ASSERT_TRUE(loaded) << c.what;
    EXPECT_EQ(complaints, "") << c.what;
    ArchivePtr record(handle);
    // This holds for the cases that damage only the block table too: an intact extended hash table
    // is not kept without its partner.
    EXPECT_FALSE(record->extendedHashTable) << c.what;
    ASSERT_FALSE(record->hashEntries.empty()) << c.what;
    // The expected entries come from the intact build, as the damage leaves the classic tables and
    // the file data alone.
    ExpectEveryFileFound(record.get(), c.built);
  }
}

// ---- Conversion ----------------------------------------------------------------------

TEST_F(ArchiveExtendedTablesTest, AnOlderArchiveGetsAnExtendedBlockTable) {
  // Version 1 is below 3, so ManyFiles asks for no extended tables and the one found in the record
  // must have been made while loading.
  const BuiltArchive built = Build(ManyFiles(1, 300));
  const uint64_t handle = OpenAndLoad(built.bytes, kArchiveExtendedTables);
  ASSERT_TRUE(loaded);
  ArchivePtr record(handle);
  ASSERT_TRUE(record->extendedBlockTable);
  EXPECT_TRUE(record->blockEntries.empty()) << "the extended block table replaces the classic one";
  // The converted table has one entry for each classic block entry, so block indexes keep their
  // meaning.
  EXPECT_EQ(record->extendedBlockTable->entryCount, built.blockTable.size());
  ExpectEveryFileFound(record.get(), built);
}
