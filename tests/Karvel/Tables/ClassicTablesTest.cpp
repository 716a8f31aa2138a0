// The classic tables of opened archives: the search by name, locale and
// platform, deleted entries in probe chains, loading (compressed tables, the
// hi-block table, MD5s), and the checks that leave an empty archive.
#include "Karvel/Support/ArchiveFiles.h"

#include "Packages/Karvel/Tables/ArchiveTables.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <thread>

using namespace KarvelFixtures;
using namespace KarvelTest;
using System_SFile::ArchivePtrLocked;
using System_SFile::kHashEntryEmpty;
using System_SFile::SearchHashTable;

namespace {

class ClassicTablesTest : public LoadedArchiveTest {
 protected:
  // The block index the engine's search finds for a name, or kHashEmpty.
  static uint32_t BlockOf(uint64_t handle, const char* name, bool allowNeutral = true) {
    ArchivePtrLocked record(handle);
    record->AssertLocked();
    const uint32_t index = SearchHashTable(record.get(), name, allowNeutral);
    return index == kHashEntryEmpty ? kHashEmpty : record->hashEntries[index].blockIndex;
  }
};

FileRecipe Plain(const std::string& name, uint16_t locale = 0, uint8_t platform = 0, size_t size = 64) {
  return {.name = name, .data = Bytes(size, static_cast<uint8_t>(name.size() + locale + platform)),
          .flags = kFlagExists, .locale = locale, .platform = platform};
}

}  // namespace

// ---- The search ------------------------------------------------------------------

TEST_F(ClassicTablesTest, LocaleAndPlatformRules) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("both.txt"),        Plain("both.txt", 0x409),    Plain("localized.txt", 0x407),
                Plain("platform.txt", 0, 2), Plain("other.txt", 0x40C, 3), Plain("neutral.txt")};
  const BuiltArchive built = Build(recipe);
  const CheckedArchive checked = Check(built.bytes);
  ASSERT_TRUE(checked.ok()) << checked.error;
  const uint64_t handle = OpenAndLoad(built.bytes);
  ASSERT_TRUE(loaded);

  struct Case {
    uint16_t locale;
    uint8_t platform;
    const char* name;
    bool allowNeutral;
    int64_t expectedBlock;  // -1: not found
  };
  const Case cases[] = {
      // Locale 0: the neutral entry at once; a localized one is not taken.
      {0, 0, "both.txt", true, 0},
      {0, 0, "localized.txt", true, -1},
      {0, 0, "platform.txt", true, -1},
      // The record's locale: its own entry wins over the neutral one.
      {0x409, 0, "both.txt", true, 1},
      {0x407, 0, "localized.txt", true, 2},
      {0x407, 0, "both.txt", true, 0},  // neutral when allowed
      {0x407, 0, "both.txt", false, -1},
      {0, 2, "platform.txt", true, 3},
      {0x409, 2, "neutral.txt", true, 5},
      // The right name in another locale and platform: never.
      {0x409, 2, "other.txt", true, -1},
      {0x40C, 0, "other.txt", true, -1},
      {0x40C, 3, "other.txt", true, 4},
      // Case and slash kind do not matter.
      {0, 0, "BOTH.TXT", true, 0},
      {0, 0, "missing.txt", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " locale " << c.locale << " platform " << int(c.platform));
    SFileSetArchiveLocale(handle, c.locale);
    SFileSetArchivePlatform(handle, c.platform);
    const uint32_t block = BlockOf(handle, c.name, c.allowNeutral);
    EXPECT_EQ(block, c.expectedBlock < 0 ? kHashEmpty : static_cast<uint32_t>(c.expectedBlock));
    // The independent checker agrees.
    const uint32_t index = checked.Lookup(c.name, c.locale, c.platform, c.allowNeutral);
    EXPECT_EQ(index == kHashEmpty ? kHashEmpty : checked.hashTable[index].blockIndex, block);
  }
}

TEST_F(ClassicTablesTest, TheLaterNeutralCandidateInProbeOrderWins) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("pair.txt", 0, 0), Plain("pair.txt", 0, 5), Plain("filler.txt")};
  const BuiltArchive built = Build(recipe);
  const uint64_t handle = OpenAndLoad(built.bytes);
  SFileSetArchiveLocale(handle, 0x409);
  SFileSetArchivePlatform(handle, 5);
  // Neither entry matches exactly; both are neutral enough, and the later
  // one in probe order is taken.
  const PlacedFile* first = built.Find("pair.txt", 0, 0);
  const PlacedFile* second = built.Find("pair.txt", 0, 5);
  ASSERT_TRUE(first && second);
  const uint32_t mask = built.header.hashCount - 1;
  const uint32_t start = StartSlot("pair.txt", built.header.hashCount);
  const bool firstEarlier = ((first->hashIndex - start) & mask) < ((second->hashIndex - start) & mask);
  EXPECT_EQ(BlockOf(handle, "pair.txt"), firstEarlier ? second->blockIndex : first->blockIndex);
}

TEST_F(ClassicTablesTest, DeletedEntriesDoNotEndAProbe) {
  const uint32_t start = StartSlot("after-deleted.txt", 4);
  ArchiveRecipe recipe;
  recipe.hashTableSize = 4;
  recipe.listFile = recipe.attributes = false;
  recipe.files = {Plain("after-deleted.txt")};
  // A deleted entry at the name's start slot, and one that carries the
  // name's own hashes: neither is taken, neither ends the probe.
  HashEntry deleted = HashEntryFor("after-deleted.txt", kHashDeleted);
  recipe.hashSlots = {{start, deleted}};
  const BuiltArchive built = Build(recipe);
  ASSERT_EQ(built.files[0].hashIndex, (start + 1) & 3);
  const uint64_t handle = OpenAndLoad(built.bytes);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(BlockOf(handle, "after-deleted.txt"), 0u);

  // An empty entry in the same place ends the probe at once.
  recipe.hashSlots.clear();
  const BuiltArchive direct = Build(recipe);
  ArchiveRecipe cut = recipe;
  cut.patchHashTable = [&](std::vector<HashEntry>& table) {
    table[(direct.files[0].hashIndex + 1) & 3] = table[direct.files[0].hashIndex];
    table[direct.files[0].hashIndex] = HashEntry{};
  };
  const uint64_t cutHandle = OpenAndLoad(Build(cut).bytes);
  EXPECT_EQ(BlockOf(cutHandle, "after-deleted.txt"), kHashEmpty);
}

TEST_F(ClassicTablesTest, AProbeOverAFullTableEnds) {
  ArchiveRecipe recipe;
  recipe.hashTableSize = 4;
  recipe.listFile = recipe.attributes = false;
  recipe.files = {Plain("a"), Plain("b"), Plain("c"), Plain("d")};
  const uint64_t handle = OpenAndLoad(Build(recipe).bytes);
  ASSERT_TRUE(loaded);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(BlockOf(handle, std::string(1, char('a' + i)).c_str()), i);
  EXPECT_EQ(BlockOf(handle, "e"), kHashEmpty);
}

// ---- Loading --------------------------------------------------------------------

TEST_F(ClassicTablesTest, LoadedTablesMatchTheChecker) {
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    ArchiveRecipe recipe;
    recipe.version = 1;
    recipe.compressTables = compress;
    for (int i = 0; i < 40; ++i) recipe.files.push_back(Plain("file" + std::to_string(i) + ".dat", 0, 0, 10 + i));
    // A deleted marker in the table loads: it names no block.
    recipe.hashSlots = {{0, HashEntryFor("gone.dat", kHashDeleted)}};
    const BuiltArchive built = Build(recipe);
    const CheckedArchive checked = Check(built.bytes);
    ASSERT_TRUE(checked.ok()) << checked.error;
    const uint64_t handle = OpenAndLoad(built.bytes);
    ASSERT_TRUE(loaded) << complaints;
    EXPECT_EQ(complaints, "");
    ArchivePtrLocked record(handle);
    record->AssertLocked();
    // Only a compressed hash table marks the archive's tables as compressed.
    EXPECT_EQ(record->options.tablesCompressed, checked.tablesCompressed);
    EXPECT_EQ(record->options.tablesCompressed, built.hashTableStored < 16 * built.header.hashCount);
    if (compress) {
      EXPECT_LT(built.blockTableStored, 16 * built.header.blockCount);
    }
    ASSERT_EQ(record->hashEntries.size(), checked.hashTable.size());
    for (size_t i = 0; i < checked.hashTable.size(); ++i) {
      const HashEntry& expected = checked.hashTable[i];
      const System_SFile::HashEntry& entry = record->hashEntries[i];
      EXPECT_EQ(entry.nameCheckA, expected.nameA);
      EXPECT_EQ(entry.nameCheckB, expected.nameB);
      EXPECT_EQ(entry.blockIndex, expected.blockIndex);
      EXPECT_EQ(entry.reserved, 0);
    }
    ASSERT_EQ(record->blockEntries.size(), checked.blockTable.size());
    for (size_t i = 0; i < checked.blockTable.size(); ++i) {
      const System_SFile::BLOCKENTRY entry = record->GetBlockEntry(static_cast<uint32_t>(i));
      EXPECT_EQ(entry.position, checked.blockTable[i].position);
      EXPECT_EQ(entry.storedSize, checked.blockTable[i].storedSize);
      EXPECT_EQ(entry.fileSize, checked.blockTable[i].fileSize);
      EXPECT_EQ(entry.flags, checked.blockTable[i].flags);
      // The CRCs come from "(attributes)".
      const std::vector<uint32_t>& crcs = checked.attributes ? checked.attributes->crcs : std::vector<uint32_t>{};
      EXPECT_EQ(entry.crc, i < crcs.size() ? crcs[i] : 0u);
      EXPECT_FALSE(entry.md5Check || entry.isDelta);
    }
    EXPECT_EQ(System_SFile::GetOffset(record.get(), "file7.dat"),
              static_cast<int64_t>(built.Find("file7.dat")->block.position));
    EXPECT_EQ(System_SFile::GetOffset(record.get(), "nothing"), System_SFile::kNoOffset);
  }
}

TEST_F(ClassicTablesTest, TheHiBlockTableGivesPositionsBeyond4GB) {
  ArchiveRecipe recipe = SmallArchive(1);
  recipe.hiBlockTable = true;
  recipe.patchHiBlockTable = [](std::vector<uint16_t>& high) { high[0] = 1; };
  const BuiltArchive built = Build(recipe);
  // The file reaches that far (sparsely), as the table's data must.
  const std::string path = files.Write(built.bytes);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>((uint64_t{1} << 32) + built.bytes.size())), 0);
  const uint64_t handle = OpenAndLoadPath(path);
  ASSERT_TRUE(loaded) << complaints;
  ArchivePtrLocked record(handle);
  record->AssertLocked();
  EXPECT_EQ(record->GetBlockEntry(0).position, built.blockTable[0].position + (uint64_t{1} << 32));
  EXPECT_EQ(record->GetBlockEntry(1).position, built.blockTable[1].position);
}

TEST_F(ClassicTablesTest, TableMD5sCountOnlyWithMD5Chunks) {
  // Without MD5 chunks the digests are not looked at.
  ArchiveRecipe recipe = SmallArchive(3);
  recipe.patchHeader = [](Header& h) { h.blockTableMd5.bytes[0] ^= 1; h.hashTableMd5.bytes[0] ^= 1; };
  uint64_t handle = OpenAndLoad(Build(recipe).bytes);
  EXPECT_TRUE(loaded) << complaints;

  // With them, a block table that does not match fails with repair off, and
  // the archive is empty from then on.
  recipe.md5ChunkSize = 4096;
  recipe.patchHeader = [](Header& h) { h.blockTableMd5.bytes[0] ^= 1; };
  handle = OpenAndLoad(Build(recipe).bytes);
  EXPECT_FALSE(loaded);
  EXPECT_NE(complaints.find("Unable to read archive block table: \""), std::string::npos);
  EXPECT_EQ(BlockOf(handle, "readme.txt"), kHashEmpty);
  ArchivePtrLocked record(handle);
  record->AssertLocked();
  EXPECT_TRUE(record->tablesInitialised.load());
  EXPECT_EQ(record->hashEntries.size(), 1u);
  EXPECT_TRUE(record->blockEntries.empty());
  EXPECT_EQ(+record->header.blockTableCount, 0u);
  EXPECT_TRUE(record->InitializeTables());  // the emptied record counts as loaded

  recipe.patchHeader = [](Header& h) { h.hiBlockMd5.bytes[0] ^= 1; };
  recipe.hiBlockTable = true;
  handle = OpenAndLoad(Build(recipe).bytes);
  EXPECT_FALSE(loaded);
  EXPECT_NE(complaints.find("Unable to read extended block table: \""), std::string::npos);

  recipe.patchHeader = nullptr;
  handle = OpenAndLoad(Build(recipe).bytes);
  EXPECT_TRUE(loaded) << complaints;
  EXPECT_EQ(BlockOf(handle, "readme.txt"), 0u);
}

TEST_F(ClassicTablesTest, TablesThatFailLeaveAnEmptyArchive) {
  struct Fault {
    const char* what;
    std::function<void(ArchiveRecipe&)> apply;
    const char* complaint;
  };
  const Fault faults[] = {
      {"block count 0", [](ArchiveRecipe& s) { s.patchHeader = [](Header& h) { h.blockCount = 0; }; },
       "Unable to read archive hash/block table: \""},
      {"a hash entry naming a block beyond the table",
       [](ArchiveRecipe& s) {
         s.patchHashTable = [](std::vector<HashEntry>& t) {
           for (HashEntry& e : t)
             if (e.blockIndex != kHashEmpty) e.blockIndex = 3;  // three files: blocks 0 to 2
         };
         s.listFile = s.attributes = false;
       },
       "Unable to read archive hash table: \""},
      {"a hash count that is no power of two",
       [](ArchiveRecipe& s) { s.patchHeader = [](Header& h) { h.hashCount = 12; }; },
       "Unable to read archive hash table: \""},
      // (A block count beyond half the file's size is no header at all.)
      {"a block count beyond the stored table",
       [](ArchiveRecipe& s) { s.patchHeader = [](Header& h) { h.blockCount = 200; }; },
       "Unable to read archive block table: \""},
      // A count whose table would take 2 GiB from a few hundred stored bytes
      // is refused before anything is allocated for it.
      {"a hash count far beyond the stored table",
       [](ArchiveRecipe& s) {
         s.patchHeader = [](Header& h) { h.hashCount = 0x08000000; };
       },
       "Unable to read archive hash table: \""},
      {"a block table reaching beyond the file",
       [](ArchiveRecipe& s) { s.patchFile = [](Bytes& file) { file.resize(file.size() - 8); }; },
       "Unable to read archive block table: \""},
      // Data placed behind such an entry would make the file gigabytes long.
      {"a file's data past the end of the file",
       [](ArchiveRecipe& s) { s.files[1].patchBlock = [](BlockEntry& b) { b.position = 0x7FFF0000; }; },
       "Unable to read archive block table: \""},
      {"a file's data reaching past the end of the file",
       [](ArchiveRecipe& s) {
         s.files.back().patchBlock = [](BlockEntry& b) { b.storedSize += 0x10000; };
         s.listFile = s.attributes = false;  // the file is the last thing in the archive
       },
       "Unable to read archive block table: \""},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    ArchiveRecipe recipe = SmallArchive(1);
    fault.apply(recipe);
    const BuiltArchive built = Build(recipe);
    const uint64_t handle = OpenAndLoad(built.bytes);
    ASSERT_NE(handle, 0u);
    EXPECT_FALSE(loaded);
    EXPECT_NE(complaints.find(fault.complaint), std::string::npos) << complaints;
    EXPECT_NE(complaints.find(files.dir().path()), std::string::npos);
    EXPECT_EQ(BlockOf(handle, "readme.txt"), kHashEmpty);
    ArchivePtrLocked record(handle);
    record->AssertLocked();
    EXPECT_EQ(record->hashEntries.size(), 1u);
    EXPECT_EQ(+record->header.hashTableCount, 1u);
    EXPECT_TRUE(record->blockEntries.empty());
    EXPECT_TRUE(record->md5MapBuilt);
    // The checker of archive files refuses the same tables.
    EXPECT_FALSE(Check(built.bytes).error.empty());
  }
}

// With MD5 chunks a file's data is followed by its MD5 list, which must lie
// in the file as well.
TEST_F(ClassicTablesTest, AFileWhoseMD5ListWouldReachPastTheEndIsRefused) {
  ArchiveRecipe recipe = SmallArchive(3);
  recipe.md5ChunkSize = 4096;
  recipe.listFile = recipe.attributes = false;
  const BuiltArchive plain = Build(recipe);
  const PlacedFile& last = plain.files.back();
  const uint64_t available = plain.bytes.size() - plain.archiveStart;
  // The data itself ends 8 bytes before the end of the file; its 16-byte
  // list cannot follow it.
  const uint64_t stored = available - last.block.position - 8;
  recipe.files.back().patchBlock = [stored](BlockEntry& b) { b.storedSize = stored; };
  const uint64_t handle = OpenAndLoad(Build(recipe).bytes);
  EXPECT_FALSE(loaded);
  EXPECT_NE(complaints.find("Unable to read archive block table: \""), std::string::npos) << complaints;
  EXPECT_EQ(BlockOf(handle, "readme.txt"), kHashEmpty);
}

TEST_F(ClassicTablesTest, ACompressedTableThatDoesNotDecode) {
  ArchiveRecipe recipe = SmallArchive(1);
  recipe.compressTables = true;
  recipe.hashTableSize = 256;  // mostly empty: it compresses well
  const BuiltArchive plain = Build(recipe);
  ASSERT_LT(plain.hashTableStored, 16u * 256);
  recipe.patchFile = [&](Bytes& file) {
    for (uint64_t i = 8; i < plain.hashTableStored; ++i) file[plain.hashTableAt + i] ^= 0x5A;
  };
  const uint64_t handle = OpenAndLoad(Build(recipe).bytes);
  EXPECT_FALSE(loaded);
  EXPECT_NE(complaints.find("Unable to read archive hash table: \""), std::string::npos) << complaints;
  EXPECT_EQ(BlockOf(handle, "readme.txt"), kHashEmpty);

  recipe.patchFile = nullptr;
  OpenAndLoad(Build(recipe).bytes);
  EXPECT_TRUE(loaded) << complaints;
}

// A hash count the header may claim for a compressed table, up to a
// thousand times its stored bytes, is only as good as the bytes that decode
// to it: 2 MiB of noise claiming 2 GiB of entries fails to load without the
// entries ever being filled in (the process's peak memory stays far below).
TEST_F(ClassicTablesTest, ACompressedTableIsDecodedBeforeItsEntriesAreMade) {
  constexpr uint32_t kHashAt = 32, kStored = 2u << 20, kHashCount = 1u << 27, kBlockCount = 16;
  constexpr uint32_t kBlockAt = kHashAt + kStored, kSize = kBlockAt + 16 * kBlockCount;
  Bytes file(kSize);
  uint32_t noise = 12345;
  for (uint8_t& byte : file) byte = static_cast<uint8_t>((noise = noise * 1103515245 + 12345) >> 24);
  const uint32_t header[] = {0x1A4C564B, 32, kSize, 3u << 16, kHashAt, kBlockAt, kHashCount, kBlockCount};
  std::memcpy(file.data(), header, sizeof(header));  // version 0, 4096-byte sectors

  const uint64_t handle = OpenAndLoad(file);
  ASSERT_NE(handle, 0u);
  EXPECT_FALSE(loaded);
  EXPECT_NE(complaints.find("Unable to read archive hash table: \""), std::string::npos) << complaints;
  {
    ArchivePtrLocked record(handle);
    record->AssertLocked();
    EXPECT_EQ(record->hashEntries.size(), 1u);
  }
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "KiB at the peak";
}

TEST(ClassicTables, RebuiltHashTableSizes) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 4},         {3, 4},         {4, 8},          {48, 64},
                                                 {1000, 2048},   {32767, 65536}, {32768, 65536},  {40000, 65536},
                                                 {65535, 65536}, {65536, 131072}};
  for (const auto& [blocks, size] : cases) {
    EXPECT_EQ(System_SFile::RebuiltHashTableSize(blocks), size) << blocks;
    EXPECT_EQ(HashTableSizeFor(blocks), size) << blocks;  // the fixture's writer agrees
  }
}

TEST_F(ClassicTablesTest, ThreadsRacingForTheFirstLookupLoadTheTablesOnce) {
  ArchiveRecipe recipe;
  for (int i = 0; i < 200; ++i) recipe.files.push_back(Plain("racer" + std::to_string(i)));
  const uint64_t handle = files.Open(Build(recipe).bytes);
  System_SFile::ArchivePtr record(handle);  // not locked: the threads look names up
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < 200; i += 8)
        if (BlockOf(handle, ("racer" + std::to_string(i)).c_str()) == static_cast<uint32_t>(i)) ++found;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(found.load(), 200);
  EXPECT_TRUE(record->tablesInitialised.load());
}
