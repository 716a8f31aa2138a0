// The extended tables of opened archives: loading them from version-3
// archives, falling back to the classic tables when they are damaged or
// disagree, and building them from the classic tables of older archives.
#include "Karvel/Support/ArchiveFiles.h"

#include "Karvel/Fixtures/FixtureDetail.h"
#include "Packages/Karvel/Cipher/KeyTable.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"
#include "Packages/Karvel/Tables/ExtendedTables.h"

#include "Tarnwick/Lock.h"

#include <gtest/gtest.h>

#include <functional>

using namespace KarvelFixtures;
using namespace KarvelTest;
using System_SFile::ArchivePtrLocked;
using System_SFile::ARCHIVEREC;
using System_SFile::BLOCKENTRY;
using System_SFile::ExtendedTableLookup;
using Tarnwick::Karvel::kArchiveExtendedTables;
using Tarnwick::Karvel::kArchiveWritable;

namespace {

using ArchiveExtendedTablesTest = LoadedArchiveTest;

ArchiveRecipe ManyFiles(uint16_t version, int count) {
  ArchiveRecipe recipe;
  recipe.version = version;
  recipe.extendedTables = version >= 3;
  for (int i = 0; i < count; ++i)
    recipe.files.push_back({.name = "Dir" + std::to_string(i % 7) + "\\file" + std::to_string(i) + ".txt",
                          .data = Bytes(1 + i % 300, static_cast<uint8_t>(i)),
                          .flags = i % 4 ? kFlagExists | kFlagCompressed | kFlagSectorChecksums : kFlagExists});
  return recipe;
}

// Every file the checker finds (knowing every name, listed or not) is found
// through the record's tables at the same block, with the same entry.
void ExpectEveryFileFound(ARCHIVEREC* record, const BuiltArchive& built) TW_REQUIRES(record->lock.mutex) {
  CheckOptions options;
  for (const PlacedFile& f : built.files) options.names.push_back(f.name);
  const CheckedArchive checked = Check(built.bytes, options);
  ASSERT_EQ(checked.error, "");
  for (const CheckedFile& f : checked.files) {
    // Entries of other locales are not what a neutral lookup finds.
    if (f.name.empty() || checked.Lookup(f.name) != f.hashIndex) continue;
    uint32_t block = System_SFile::kNoBlockIndex;
    if (record->hashEntries.empty()) {
      block = ExtendedTableLookup(record, f.name.c_str());
    } else if (uint32_t index; record->IsValidHashEntry(f.name.c_str(), index)) {
      block = record->hashEntries[index].blockIndex;
    }
    ASSERT_EQ(block, f.blockIndex) << f.name;
    const BLOCKENTRY e = record->GetBlockEntry(block);
    EXPECT_TRUE(e.position == f.block.position && e.storedSize == f.block.storedSize &&
                e.fileSize == f.block.fileSize && e.flags == f.block.flags)
        << f.name;
    EXPECT_EQ(System_SFile::GetOffset(record, f.name.c_str()), static_cast<int64_t>(f.block.position));
  }
  EXPECT_EQ(System_SFile::GetOffset(record, "no\\such\\file"), System_SFile::kNoOffset);
}

// The stored extended table at `at`, its data changed by `change` and
// written back in place, uncompressed and unencrypted as the builder left it
// apart from the change.
void PatchExtendedTable(Bytes& file, uint64_t at, uint64_t stored, uint32_t magic, uint32_t key,
                        const std::function<void(Bytes&)>& change) {
  Bytes data;
  ASSERT_EQ(Detail::UnwrapExtendedTable(file.data() + at, stored, magic, key, data), "");
  change(data);
  const Bytes wrapped = Detail::WrapExtendedTable(magic, data, false, key);
  ASSERT_EQ(wrapped.size(), stored);
  std::copy(wrapped.begin(), wrapped.end(), file.begin() + static_cast<ptrdiff_t>(at));
}

// Appends a table's envelope to the file and points the header's position
// and size fields at it.
void AppendExtendedTable(Bytes& file, const BuiltArchive& built, uint64_t& position, uint64_t& size, uint32_t magic,
                         uint32_t key, const Bytes& data) {
  const Bytes wrapped = Detail::WrapExtendedTable(magic, data, false, key);
  position = file.size() - built.archiveStart;
  size = wrapped.size();
  file.insert(file.end(), wrapped.begin(), wrapped.end());
}

// The extended tables the fixture library builds on its own for a built
// archive's block table and list file, as the conversion must: the data of
// both tables.
std::pair<Bytes, Bytes> FixtureTables(const BuiltArchive& built, uint32_t openFlags) {
  const CheckedArchive checked = Check(built.bytes);
  std::vector<std::pair<std::string, uint32_t>> names;
  for (const std::string& name : checked.listFile) names.emplace_back(name, checked.Find(name)->blockIndex);
  for (const char* special : {kSignatureName, kListFileName, kAttributesName}) {
    const CheckedFile* f = checked.Find(special);
    if (f && std::find(checked.listFile.begin(), checked.listFile.end(), special) == checked.listFile.end())
      names.emplace_back(special, f->blockIndex);
  }
  const Detail::HetBuild het = Detail::BuildHetData(names, static_cast<uint32_t>(built.blockTable.size()));
  return {het.data, Detail::BuildBetData(built.blockTable, het.hashChecks, openFlags)};
}

Bytes Saved(const System_SFile::HashEntryTable& t) {
  Bytes out(t.GetHashEntryTableBytes());
  EXPECT_TRUE(t.SaveHashEntryTableToBuffer(reinterpret_cast<char*>(out.data()), static_cast<uint32_t>(out.size())));
  return out;
}

Bytes Saved(const System_SFile::BlockEntryTable& t) {
  Bytes out(t.GetBlockTableBytes());
  EXPECT_TRUE(t.SaveBlockTableToBuffer(reinterpret_cast<char*>(out.data()), static_cast<uint32_t>(out.size())));
  return out;
}

}  // namespace

// ---- Loading -----------------------------------------------------------------------

TEST_F(ArchiveExtendedTablesTest, AVersion3ArchiveLoadsItsExtendedTablesOnly) {
  for (bool compress : {false, true}) {
    for (uint32_t chunk : {0u, 4096u}) {
      ArchiveRecipe recipe = ManyFiles(3, 500);
      recipe.compressTables = compress;
      recipe.md5ChunkSize = chunk;
      const BuiltArchive built = Build(recipe);
      const uint64_t handle = OpenAndLoad(built.bytes, kArchiveExtendedTables);
      ASSERT_TRUE(loaded);
      EXPECT_EQ(complaints, "");
      ArchivePtrLocked record(handle);
      record->AssertLocked();
      ASSERT_TRUE(record->extendedBlockTable && record->extendedHashTable);
      EXPECT_TRUE(record->hashEntries.empty());
      EXPECT_TRUE(record->blockEntries.empty());
      EXPECT_EQ(record->options.tablesCompressed, compress);
      ExpectEveryFileFound(record.get(), built);
      EXPECT_EQ(ExtendedTableLookup(record.get(), "DIR3/FILE3.TXT"), built.Find("Dir3\\file3.txt")->blockIndex)
          << "case and slashes do not matter";
    }
  }
}

// Without the flag, or when the archive may be written, the classic tables
// are loaded: a writable archive keeps them.
TEST_F(ArchiveExtendedTablesTest, OtherOpenFlagsLoadTheClassicTables) {
  for (uint16_t version : {1, 3}) {
    const BuiltArchive built = Build(ManyFiles(version, 50));
    for (uint32_t flags : {0u, kArchiveExtendedTables | kArchiveWritable}) {
      const uint64_t handle = OpenAndLoad(built.bytes, flags);
      ASSERT_TRUE(loaded);
      ArchivePtrLocked record(handle);
      record->AssertLocked();
      EXPECT_FALSE(record->extendedBlockTable) << version << " " << flags;
      EXPECT_FALSE(record->extendedHashTable) << version << " " << flags;
      EXPECT_FALSE(record->hashEntries.empty());
      ExpectEveryFileFound(record.get(), built);
    }
  }
}

// A damaged extended table, or two that disagree with each other or with
// the header, are not used: the classic tables are loaded, silently, and the
// extended ones built from them again.
TEST_F(ArchiveExtendedTablesTest, DamagedExtendedTablesAreBuiltAgainFromTheClassicOnes) {
  using System_KVLEncrypt::kBlockTableKey;
  using System_KVLEncrypt::kHashTableKey;
  ArchiveRecipe md5Recipe = ManyFiles(3, 40);
  md5Recipe.md5ChunkSize = 4096;
  const BuiltArchive plain = Build(ManyFiles(3, 40)), md5 = Build(md5Recipe);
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
         std::vector<BlockEntry> fewer(a.blockTable.begin(), a.blockTable.end() - 1);
         AppendExtendedTable(b, a, h.betPosition, h.betSize, kBetMagic, kBlockTableKey,
                             Detail::BuildBetData(fewer, std::vector<uint64_t>(fewer.size(), 0), 0x10));
       }},
      {"hash table of more entries than the block table", plain,
       [](Bytes& b, const BuiltArchive& a, Header& h) {
         AppendExtendedTable(b, a, h.hetPosition, h.hetSize, kHetMagic, kHashTableKey,
                             Detail::BuildHetData({}, static_cast<uint32_t>(a.blockTable.size() + 1)).data);
       }},
      {"hash table of another key width", plain,
       [](Bytes& b, const BuiltArchive& a, Header&) {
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
    Bytes bytes = c.built.bytes;
    Header h = c.built.header;
    c.damage(bytes, c.built, h);
    // A changed header keeps a header MD5 that matches it.
    h.headerMd5 = HeaderDigest(h);
    const Bytes header = SerializeHeader(h);
    std::copy(header.begin(), header.end(), bytes.begin() + static_cast<ptrdiff_t>(c.built.archiveStart));
    const uint64_t handle = OpenAndLoad(bytes, kArchiveExtendedTables);
    ASSERT_TRUE(loaded) << c.what;
    EXPECT_EQ(complaints, "") << c.what;
    // The classic tables were loaded and the extended ones built from them
    // again, just as the fixture library builds them.
    ArchivePtrLocked record(handle);
    record->AssertLocked();
    ASSERT_TRUE(record->extendedHashTable && record->extendedBlockTable) << c.what;
    const auto [het, bet] = FixtureTables(c.built, kArchiveExtendedTables);
    EXPECT_EQ(Saved(*record->extendedHashTable), het) << c.what;
    EXPECT_EQ(Saved(*record->extendedBlockTable), bet) << c.what;
    ExpectEveryFileFound(record.get(), c.built);
  }
}

// ---- Conversion ----------------------------------------------------------------------

// An older archive whose list file names every file is found through
// extended tables only, the same bytes the fixture library builds for it.
TEST_F(ArchiveExtendedTablesTest, AnOlderArchiveWithACompleteListFileConverts) {
  for (uint16_t version : {0, 1}) {
    const BuiltArchive built = Build(ManyFiles(version, 400));
    const uint64_t handle = OpenAndLoad(built.bytes, kArchiveExtendedTables);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(complaints, "");
    ArchivePtrLocked record(handle);
    record->AssertLocked();
    ASSERT_TRUE(record->extendedBlockTable && record->extendedHashTable) << version;
    EXPECT_TRUE(record->hashEntries.empty());
    EXPECT_TRUE(record->blockEntries.empty());
    ExpectEveryFileFound(record.get(), built);
    for (const char* internal : {kListFileName, kAttributesName})
      EXPECT_EQ(ExtendedTableLookup(record.get(), internal), built.Find(internal)->blockIndex) << internal;
    EXPECT_EQ(SFileFileExists(handle, "dir5/FILE5.TXT", 0, nullptr), Tarnwick::Karvel::kFileInArchive);
    EXPECT_EQ(SFileFileExists(handle, "dir5\\file6.txt", 0, nullptr), Tarnwick::Karvel::kFileNotFound);

    const auto [het, bet] = FixtureTables(built, kArchiveExtendedTables);
    EXPECT_EQ(Saved(*record->extendedHashTable), het);
    EXPECT_EQ(Saved(*record->extendedBlockTable), bet);
  }
}

// A large archive converts, and every name is found: block indices past 16
// bits, index fields of 17 bits. (The 300,000-name case is the conversion
// benchmark, which checks every name too.)
TEST_F(ArchiveExtendedTablesTest, EveryNameOfALargeArchiveIsFoundAfterConversion) {
  ArchiveRecipe recipe;
  recipe.version = 1;
  recipe.attributes = false;
  constexpr int kCount = 70000;
  recipe.files.reserve(kCount);
  for (int i = 0; i < kCount; ++i)
    recipe.files.push_back({.name = "Data\\Folder" + std::to_string(i % 97) + "\\file" + std::to_string(i) + ".dat",
                          .data = {}, .flags = kFlagExists});
  const BuiltArchive built = Build(recipe);
  const uint64_t handle = OpenAndLoad(built.bytes, kArchiveExtendedTables);
  ASSERT_TRUE(loaded);
  ArchivePtrLocked record(handle);
  record->AssertLocked();
  ASSERT_TRUE(record->extendedHashTable);
  EXPECT_TRUE(record->hashEntries.empty());
  EXPECT_EQ(record->extendedHashTable->indexWidth, 17u);
  for (const PlacedFile& f : built.files)
    ASSERT_EQ(ExtendedTableLookup(record.get(), f.name.c_str()), f.blockIndex) << f.name;
  EXPECT_EQ(ExtendedTableLookup(record.get(), "Data\\Folder0\\file70000.dat"), System_SFile::kNoBlockIndex);
}

// When the list file cannot stand for the classic hash table, the archive
// keeps that table (beside an extended block table) and no file is lost.
TEST_F(ArchiveExtendedTablesTest, AListFileThatDoesNotAccountForEveryEntryKeepsTheClassicHashTable) {
  const struct {
    const char* what;
    std::function<void(ArchiveRecipe&)> change;
  } cases[] = {
      {"no list file", [](ArchiveRecipe& s) { s.listFile = false; }},
      {"a file the list does not name", [](ArchiveRecipe& s) { s.files[7].listed = false; }},
      {"a listed name the archive lacks",
       [](ArchiveRecipe& s) {
         const std::string text = "Dir0\\file0.txt\r\nno\\such\\file\r\n";
         s.listFileText = Bytes(text.begin(), text.end());
         for (FileRecipe& f : s.files) f.listed = false;
       }},
      {"one name in two locales",
       [](ArchiveRecipe& s) {
         FileRecipe localized = s.files[3];
         localized.locale = 0x409;
         localized.data = Bytes(10, 0xEE);
         s.files.push_back(localized);
       }},
  };
  for (const auto& c : cases) {
    ArchiveRecipe recipe = ManyFiles(1, 60);
    c.change(recipe);
    const BuiltArchive built = Build(recipe);
    const uint64_t handle = OpenAndLoad(built.bytes, kArchiveExtendedTables);
    ASSERT_TRUE(loaded) << c.what;
    ArchivePtrLocked record(handle);
    record->AssertLocked();
    EXPECT_TRUE(record->extendedBlockTable) << c.what;
    EXPECT_FALSE(record->extendedHashTable) << c.what;
    if (record->hashEntries.empty()) {
      ADD_FAILURE() << c.what << ": the classic hash table is gone";
      continue;
    }
    ExpectEveryFileFound(record.get(), built);
    for (const PlacedFile& f : built.files) {
      SFileSetArchiveLocale(handle, built.hashTable[f.hashIndex].locale);
      EXPECT_EQ(System_SFile::GetOffset(record.get(), f.name.c_str()), static_cast<int64_t>(f.block.position))
          << c.what << ": " << f.name;
    }
    // And every file reads back whole through the kept table.
    for (const FileRecipe& f : recipe.files) {
      SFileSetArchiveLocale(handle, f.locale);
      void* data = nullptr;
      uint32_t size = 0;
      ASSERT_TRUE(SFileLoadFile(handle, f.name.c_str(), &data, &size, 0, 0)) << c.what << ": " << f.name;
      const uint8_t* bytes = static_cast<uint8_t*>(data);
      EXPECT_EQ(Bytes(bytes, bytes + size), f.data) << c.what << ": " << f.name;
      SFileUnloadFile(data);
    }
  }
}

// A cache that kept its classic hash table beside an extended block table
// drops a file through the hash table alone: the classic block entries are
// gone, and the extended ones stay as loaded.
TEST_F(ArchiveExtendedTablesTest, ACacheWithTheClassicHashTableKeptDropsItsFiles) {
  ArchiveRecipe recipe = ManyFiles(1, 60);
  recipe.listFile = false;
  const BuiltArchive built = Build(recipe);
  const uint64_t handle = OpenAndLoad(built.bytes, kArchiveExtendedTables | Tarnwick::Karvel::kArchiveCache);
  ASSERT_TRUE(loaded);
  {
    ArchivePtrLocked record(handle);
    record->AssertLocked();
    ASSERT_TRUE(record->extendedBlockTable && !record->hashEntries.empty() && record->blockEntries.empty());
  }
  const std::string& dropped = recipe.files[5].name;
  ASSERT_EQ(SFileDeleteFile(handle, dropped.c_str(), 0), Tarnwick::Karvel::kDeletedInArchive);
  EXPECT_EQ(SFileFileExists(handle, dropped.c_str(), 0, nullptr), Tarnwick::Karvel::kFileNotFound);
  for (const FileRecipe& f : recipe.files) {
    if (f.name == dropped) continue;
    void* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(SFileLoadFile(handle, f.name.c_str(), &data, &size, 0, 0)) << f.name;
    const uint8_t* bytes = static_cast<uint8_t*>(data);
    EXPECT_EQ(Bytes(bytes, bytes + size), f.data) << f.name;
    SFileUnloadFile(data);
  }
}

// Two names of the classic table for one block: the block holds one check
// value, so only one of the names could be found through an extended table.
// The classic hash table stays and both names lead to the block.
TEST_F(ArchiveExtendedTablesTest, TwoNamesForOneBlockKeepTheClassicHashTable) {
  ArchiveRecipe recipe = ManyFiles(1, 30);
  const std::string shared = recipe.files[4].name, other = recipe.files[5].name;
  recipe.patchHashTable = [&](std::vector<HashEntry>& table) {
    const HashEntry a = HashEntryFor(shared, 0), b = HashEntryFor(other, 0);
    uint32_t sharedBlock = kHashEmpty;
    for (const HashEntry& e : table)
      if (e.nameA == a.nameA && e.nameB == a.nameB) sharedBlock = e.blockIndex;
    for (HashEntry& e : table)
      if (e.nameA == b.nameA && e.nameB == b.nameB) e.blockIndex = sharedBlock;
  };
  const BuiltArchive built = Build(recipe);
  const uint64_t handle = OpenAndLoad(built.bytes, kArchiveExtendedTables);
  ASSERT_TRUE(loaded);
  ArchivePtrLocked record(handle);
  record->AssertLocked();
  EXPECT_TRUE(record->extendedBlockTable);
  EXPECT_FALSE(record->extendedHashTable);
  ASSERT_FALSE(record->hashEntries.empty());
  const int64_t position = static_cast<int64_t>(built.Find(shared)->block.position);
  EXPECT_EQ(System_SFile::GetOffset(record.get(), shared.c_str()), position);
  EXPECT_EQ(System_SFile::GetOffset(record.get(), other.c_str()), position);
  for (size_t i = 6; i < recipe.files.size(); ++i)
    EXPECT_EQ(System_SFile::GetOffset(record.get(), recipe.files[i].name.c_str()),
              static_cast<int64_t>(built.Find(recipe.files[i].name)->block.position));
}

// The internal files need not be listed; a name listed twice is one name.
TEST_F(ArchiveExtendedTablesTest, ListFilesThatStillConvert) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"internal files listed", "(listfile)\r\n(attributes)\r\n"},
      {"a name listed twice", "Dir1\\file1.txt\r\nDIR1/FILE1.TXT\r\n"},
  };
  for (const auto& c : cases) {
    ArchiveRecipe recipe = ManyFiles(1, 20);
    std::string text = c.text;
    for (const FileRecipe& f : recipe.files) text += f.name + "\r\n";
    recipe.listFileText = Bytes(text.begin(), text.end());
    const BuiltArchive built = Build(recipe);
    const uint64_t handle = OpenAndLoad(built.bytes, kArchiveExtendedTables);
    ASSERT_TRUE(loaded) << c.what;
    ArchivePtrLocked record(handle);
    record->AssertLocked();
    ASSERT_TRUE(record->extendedHashTable) << c.what;
    ExpectEveryFileFound(record.get(), built);
  }
}

TEST_F(ArchiveExtendedTablesTest, TheOpenFlagsChooseTheAttributesKept) {
  ArchiveRecipe recipe = ManyFiles(1, 30);
  for (size_t i = 0; i < recipe.files.size(); ++i) {
    recipe.files[i].fileTime = 0x01D0000000000000 + i;
    recipe.files[i].delta = i == 9;
  }
  const BuiltArchive built = Build(recipe);
  const CheckedArchive checked = Check(built.bytes);
  using namespace Tarnwick::Karvel;
  for (uint32_t keep : {0u, kArchiveKeepMD5s | kArchiveKeepCRCs | kArchiveKeepTimes | kArchiveKeepDeltas}) {
    const uint64_t handle = OpenAndLoad(built.bytes, kArchiveExtendedTables | keep);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(complaints, "");
    ArchivePtrLocked record(handle);
    record->AssertLocked();
    ASSERT_TRUE(record->extendedHashTable);
    for (size_t i = 0; i < recipe.files.size(); ++i) {
      const CheckedFile* f = checked.Find(recipe.files[i].name);
      const BLOCKENTRY e = record->GetBlockEntry(f->blockIndex);
      EXPECT_EQ(e.crc, keep ? f->crc : 0u) << i;
      EXPECT_EQ(e.md5, keep ? f->md5 : Digest{}) << i;
      EXPECT_EQ(e.fileTime, keep ? recipe.files[i].fileTime : 0u) << i;
      EXPECT_EQ(e.isDelta, keep && i == 9) << i;
    }
  }
}

// A key too narrow for the names is widened, the fill started again, until
// every name has a key of its own.
TEST_F(ArchiveExtendedTablesTest, TheFillWidensAKeyThatNamesShare) {
  const BuiltArchive built = Build(ManyFiles(1, 200));
  const uint64_t handle = OpenAndLoad(built.bytes, kArchiveWritable);  // classic tables only
  ASSERT_TRUE(loaded);
  ArchivePtrLocked record(handle);
  record->AssertLocked();
  ASSERT_TRUE(record->ConvertToNewBlockTableFormat(false));
  const uint32_t count = record->extendedBlockTable->entryCount;
  uint32_t width = 10;
  record->extendedBlockTable->InitializeHashCheckTable(width);
  record->extendedHashTable = System_SFile::NewHashEntryTable(count, width);
  const CheckedArchive checked = Check(built.bytes);
  std::string text;
  for (const std::string& name : checked.listFile) text += name + "\r\n";
  ASSERT_TRUE(record->FillNewHashTable(width, text.data(), static_cast<int>(text.size())));
  EXPECT_GT(record->extendedHashTable->keyWidth, 10u) << "200 names in 10-bit keys collide";
  EXPECT_EQ(record->extendedBlockTable->hashCheckWidth, record->extendedHashTable->keyWidth - 8);
  for (const std::string& name : checked.listFile)
    EXPECT_EQ(ExtendedTableLookup(record.get(), name.c_str()), checked.Find(name)->blockIndex) << name;

  uint32_t widest = 64;
  EXPECT_FALSE(record->UpdateHashKeyWidth(widest));
  EXPECT_EQ(widest, 64u);
}

// The writer's form: the names come as text, and the classic tables stay
// until they are let go. The text is parsed apart from the record's list
// file, whose names the writer's list-file entries point at meanwhile.
TEST_F(ArchiveExtendedTablesTest, ConversionFromAGivenListFileText) {
  const BuiltArchive built = Build(ManyFiles(1, 50));
  const uint64_t handle = OpenAndLoad(built.bytes, kArchiveWritable);
  ASSERT_TRUE(loaded);
  ArchivePtrLocked record(handle);
  record->AssertLocked();
  const CheckedArchive checked = Check(built.bytes);
  std::string text;
  for (const std::string& name : checked.listFile) text += name + "\r\n";
  record->AcquireListfile();
  ASSERT_FALSE(record->listfileEntries.empty());
  std::vector<std::string> entryNames;
  for (const System_SFile::ListfileEntry& e : record->listfileEntries) entryNames.emplace_back(e.name ? e.name : "");

  ASSERT_TRUE(record->ConvertToNewBlockTableFormat(false));
  EXPECT_FALSE(record->ConvertToNewHashTableFormat("Dir0\\file0.txt\r\n", 16, false)) << "incomplete";
  EXPECT_FALSE(record->extendedHashTable);
  ASSERT_TRUE(record->ConvertToNewHashTableFormat(text.data(), static_cast<int>(text.size()), false));
  EXPECT_FALSE(record->hashEntries.empty());
  EXPECT_FALSE(record->blockEntries.empty());
  const auto [het, bet] = FixtureTables(built, kArchiveWritable);
  EXPECT_EQ(Saved(*record->extendedHashTable), het);
  EXPECT_EQ(Saved(*record->extendedBlockTable), bet);

  ASSERT_EQ(record->listfileEntries.size(), entryNames.size());
  for (size_t i = 0; i < entryNames.size(); ++i)
    EXPECT_EQ(record->listfileEntries[i].name ? record->listfileEntries[i].name : "", entryNames[i]);
  record->ReleaseListfile();
}

// Extended tables loaded from the archive have no classic tables to be
// built from: a conversion asked for then leaves them as they are.
TEST_F(ArchiveExtendedTablesTest, LoadedExtendedTablesAreNotConvertedAway) {
  const BuiltArchive built = Build(ManyFiles(3, 40));
  const uint64_t handle = OpenAndLoad(built.bytes, kArchiveExtendedTables);
  ASSERT_TRUE(loaded);
  ArchivePtrLocked record(handle);
  record->AssertLocked();
  ASSERT_TRUE(record->extendedHashTable && record->hashEntries.empty());
  const Bytes het = Saved(*record->extendedHashTable), bet = Saved(*record->extendedBlockTable);
  EXPECT_FALSE(record->ConvertToNewBlockTableFormat(true));
  EXPECT_FALSE(record->ConvertToNewHashTableFormat(nullptr, 0, true));
  ASSERT_TRUE(record->extendedHashTable && record->extendedBlockTable);
  EXPECT_EQ(Saved(*record->extendedHashTable), het);
  EXPECT_EQ(Saved(*record->extendedBlockTable), bet);
  ExpectEveryFileFound(record.get(), built);
}
