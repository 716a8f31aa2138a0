// Whole archives from the fixture builder, read back by the fixture checker:
// every header version and size, user data and the header search, the
// header checks, lookups by locale and platform, the tables and their
// faults, list file, attributes, MD5 lists and the extended tables.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Karvel/Fixtures/FixtureDetail.h"
#include "Karvel/Codecs/CoderInputs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace KarvelFixtures;
using KarvelTest::RandomBytes;
using KarvelTest::TextBytes;
using namespace Tarnwick::Karvel;

namespace {

// The everyday form for stored files: compressed in sectors, with checksums. Single-unit and
// encryption bits are absent, so recipes add the encryption bits with an OR where they want them.
constexpr uint32_t kSectored = kFlagExists | kFlagCompressed | kFlagSectorChecksums;

// Joins the fatal error and the recorded problems, one per line. The result is empty just when
// there is neither, which FileFaults uses to demand a result without complaints.
std::string Problems(const CheckedArchive& a) {
  std::string text = a.error;
  for (const std::string& p : a.problems) text += "\n  " + p;
  return text;
}

// One file of each stored form.
std::vector<FileRecipe> MixedFiles() {
  // The order and names matter to other tests: FileFaults alters entries 0 and 1,
  // EveryHeaderVersionRoundTrips compares the time of entry 2, and TableFaults and FileFaults look
  // up "plain.txt" and "Data\sectored.txt" by name. New forms are best added at the end.
  std::vector<FileRecipe> files;
  auto add = [&](std::string name, Bytes data, uint32_t flags, StoreOptions store = {}) {
    FileRecipe f;
    f.name = std::move(name);
    f.data = std::move(data);
    f.flags = flags;
    f.store = std::move(store);
    // The size is read before the push, so entry i gets the base value plus i. Distinct times
    // reveal attributes that land on the wrong block.
    f.fileTime = 0x01D0000000000000 + files.size();
    files.push_back(std::move(f));
  };
  StoreOptions old;
  old.oldSectorTable = true;
  StoreOptions bzip2;
  bzip2.compression = {{kTypeBzip2, 0}};
  // Sizes are chosen around the 4096-byte default sector: 3000 bytes fit in one, 7000 need two,
  // 9000 and 10000 need three, and 20000 need five with a last one of 3616 bytes. Partial last
  // sectors are thus covered for each sectored form that holds data.
  add("plain.txt", TextBytes(3000), kFlagExists);
  add("Data\\single.bin", TextBytes(2000), kFlagExists | kFlagCompressed | kFlagSingleUnit);
  add("Data\\sectored.txt", TextBytes(20000), kSectored);
  add("Data\\random.bin", RandomBytes(9000), kSectored);
  add("Data\\bzip2.txt", TextBytes(10000), kSectored, bzip2);
  add("Old\\table.txt", TextBytes(9000), kFlagExists | kFlagCompressed, old);
  add("Old\\implode.txt", TextBytes(9000), kFlagExists | kFlagImplode);
  add("Secret\\plain-key.txt", TextBytes(7000), kSectored | kFlagEncrypted);
  add("Secret\\adjusted-key.txt", TextBytes(7000), kSectored | kFlagEncrypted | kFlagAdjustedKey);
  add("Secret\\unit.txt", TextBytes(500), kFlagExists | kFlagCompressed | kFlagSingleUnit | kFlagEncrypted |
                                                kFlagAdjustedKey);
  add("empty.txt", {}, kSectored);
  return files;
}

// Requires a result without complaints, then compares each recipe file with what the checker read.
// Find goes by name hashes and may fall back to a neutral entry, so the lookup passes the recipe's
// own locale and platform.
void ExpectAllFilesRead(const ArchiveRecipe& recipe, const CheckedArchive& checked) {
  // A failed ASSERT returns from this helper only; the calling test runs on. Callers that go on to
  // dereference parts of the result need an ASSERT of their own.
  ASSERT_TRUE(checked.ok()) << Problems(checked);
  for (const FileRecipe& f : recipe.files) {
    const CheckedFile* found = checked.Find(f.name, f.locale, f.platform);
    ASSERT_NE(found, nullptr) << f.name;
    // Lookup compares hashes and ignores case, while the checker takes the stored spelling from
    // the list file. Comparing the strings shows that the list file kept the exact name.
    EXPECT_EQ(found->name, f.name);
    EXPECT_EQ(found->data, f.data) << f.name;
    EXPECT_EQ(found->block.flags, f.flags) << f.name;
  }
}

// Everything but the version and the files stays at the recipe's defaults, which include a list
// file and attributes. Tests that count files therefore add 2.
ArchiveRecipe MixedRecipe(uint16_t version) {
  ArchiveRecipe recipe;
  recipe.version = version;
  recipe.files = MixedFiles();
  return recipe;
}

}  // namespace

TEST(KarvelFixtureArchive, EveryHeaderVersionRoundTrips) {
  struct Case {
    const char* label;
    uint16_t version;
    // 0 leaves the size to the builder, which then has to use DefaultHeaderSize for the version.
    uint32_t headerSize;
    uint32_t md5ChunkSize;
    bool extended;
    bool compressed;
  };
  const Case cases[] = {
      {"v0", 0, 0, 0, false, false},          {"v1", 1, 0, 0, false, false},
      {"v2-44", 2, 44, 0, false, false},      {"v2-68", 2, 68, 0, false, false},
      {"v3", 3, 0, 0, false, false},          {"v3-md5", 3, 0, 4096, false, false},
      {"v3-md5-512", 3, 0, 512, false, true}, {"v3-extended", 3, 0, 4096, true, false},
      {"v3-extended-compressed", 3, 0, 0, true, true}, {"v1-compressed", 1, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ArchiveRecipe recipe = MixedRecipe(c.version);
    recipe.headerSize = c.headerSize;
    recipe.md5ChunkSize = c.md5ChunkSize;
    recipe.extendedTables = c.extended;
    recipe.compressTables = c.compressed;
    const BuiltArchive built = Build(recipe);
    const CheckedArchive checked = Check(built.bytes);
    ExpectAllFilesRead(recipe, checked);
    EXPECT_EQ(checked.archiveStart, 0u);
    // Below version 3 the checker derives this end from the block table, so equality also shows
    // that the block table is the last thing in the file. In version 3 it comes from the recorded
    // 64-bit size.
    EXPECT_EQ(checked.archiveEnd, built.bytes.size());
    EXPECT_EQ(checked.header.version, c.version == 2 ? 1 : c.version) << "version 2 opens as version 1";
    EXPECT_EQ(checked.header.headerSize, c.headerSize ? c.headerSize : DefaultHeaderSize(c.version));
    // ExamineHeader sets the chunk size to 0 for versions below 3, whatever the header bytes
    // behind their fields hold.
    EXPECT_EQ(checked.header.md5ChunkSize, c.version >= 3 ? c.md5ChunkSize : 0);
    // The checker sets this while loading the hash table, and only if the stored size is below 16
    // bytes per entry. The block table's form does not influence it.
    EXPECT_EQ(checked.tablesCompressed, c.compressed);
    EXPECT_EQ(checked.extended.present, c.extended);
    EXPECT_EQ(checked.blockTable, built.blockTable);
    std::vector<HashEntry> loaded = built.hashTable;
    for (HashEntry& e : loaded) e.reserved = 0;  // cleared when the table is loaded
    EXPECT_EQ(checked.hashTable, loaded);
    // The checker lists one file per hash entry that names a block; the 2 are the list file and
    // the attributes.
    EXPECT_EQ(checked.files.size(), recipe.files.size() + 2);
    // The list file names every file, sorted without regard to case.
    std::vector<std::string> names;
    for (const FileRecipe& f : recipe.files) names.push_back(f.name);
    std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return Detail::CompareNoCase(a, b) < 0; });
    EXPECT_EQ(checked.listFile, names);
    // The lines below dereference the attributes, so a missing set has to end the test here,
    // remaining cases included.
    ASSERT_TRUE(checked.attributes);
    // The bits add up as 1 for CRCs, 2 for times and 4 for MD5s; delta bits would add 8.
    EXPECT_EQ(checked.attributes->flags, 7u) << "CRCs, times and MD5s; no delta bits";
    EXPECT_EQ(checked.attributes->crcs.size(), built.blockTable.size());
    // Attribute arrays are indexed by block. This works with a recipe index because the builder
    // hands out blocks in recipe order.
    EXPECT_EQ(checked.attributes->times[2], recipe.files[2].fileTime);
  }
}

// A file holding exactly one version-1 archive: header at 0, the 64-bit size
// derived from the block table's end.
TEST(KarvelFixtureArchive, VersionOneHeaderBytes) {
  ArchiveRecipe recipe;
  recipe.files = {{.name = "a", .data = {'h', 'e', 'l', 'l', 'o'}, .flags = kFlagExists}};
  // Without attributes only the file and the list file need blocks, which the counts and table
  // sizes below depend on.
  recipe.attributes = false;
  const BuiltArchive built = Build(recipe);
  const Bytes& b = built.bytes;
  EXPECT_EQ(0, std::memcmp(b.data(), "KVL\x1A", 4));
  EXPECT_EQ(Detail::Get32(b.data() + 4), 44u);
  EXPECT_EQ(Detail::Get32(b.data() + 8), b.size());
  EXPECT_EQ(Detail::Get16(b.data() + 12), 1u);
  // The field is a shift applied to 512: 512 << 3 is 4096.
  EXPECT_EQ(Detail::Get16(b.data() + 14), 3u) << "4096-byte sectors";
  // With no flag but the exists flag the data is neither compressed nor encrypted, so the text
  // appears as it is.
  EXPECT_EQ(0, std::memcmp(b.data() + 44, "hello", 5)) << "the first file right behind the header";
  // Two blocks (the file and the list file) give a hash table of 4 entries.
  EXPECT_EQ(Detail::Get32(b.data() + 24), 4u);
  EXPECT_EQ(Detail::Get32(b.data() + 28), 2u);
  const uint32_t hashAt = Detail::Get32(b.data() + 16), blockAt = Detail::Get32(b.data() + 20);
  // Four hash entries of 16 bytes make 64; the two block entries below make 32.
  EXPECT_EQ(blockAt, hashAt + 64);
  EXPECT_EQ(blockAt + 32, b.size()) << "the block table ends the archive";
  EXPECT_EQ(Detail::Get64(b.data() + 32), 0u) << "no hi-block table";
  const CheckedArchive checked = Check(b);
  ASSERT_TRUE(checked.ok()) << Problems(checked);
  EXPECT_EQ(checked.archiveEnd, b.size());
  // A version-1 header has no 64-bit size. The checker takes the smaller of the block table's end
  // and the 32-bit size, and here both equal the file's length.
  EXPECT_EQ(checked.header.archiveSize64, b.size());
  EXPECT_EQ(checked.Find("A")->data, recipe.files[0].data) << "names match without regard to case";
}

TEST(KarvelFixtureArchive, UserDataInFront) {
  ArchiveRecipe recipe = MixedRecipe(1);
  recipe.userData = TextBytes(100);
  const BuiltArchive built = Build(recipe);
  // The 12 header bytes and 100 bytes of user data end at 112, and the archive goes to the next
  // multiple of 512.
  EXPECT_EQ(built.archiveStart, 512u);
  EXPECT_EQ(Detail::Get32(built.bytes.data()), kUserDataMagic);
  // The word at 4 is the size of the user data, and the word at 8 is the distance from the
  // user-data header to the archive, which FindArchive adds to its position.
  EXPECT_EQ(Detail::Get32(built.bytes.data() + 4), 100u);
  EXPECT_EQ(Detail::Get32(built.bytes.data() + 8), 512u);
  EXPECT_EQ(Detail::Get32(built.bytes.data() + 512), kArchiveMagic);
  const CheckedArchive checked = Check(built.bytes);
  ExpectAllFilesRead(recipe, checked);
  EXPECT_EQ(checked.archiveStart, 512u);
  // The data starts behind three 32-bit words: magic, size and offset.
  EXPECT_EQ(checked.userDataPosition, 12u);
  EXPECT_EQ(checked.userDataSize, 100u);

  // A header offset of 1024 sends the search to 1024; leading bytes move
  // the whole block.
  recipe.userDataOffset = 1024;
  // 700 leading bytes push the user-data header to 1024. The search steps over 0 and 512, finds
  // that header at 1024 and adds its offset of 1024, arriving at 2048.
  recipe.leading = RandomBytes(700);
  const BuiltArchive moved = Build(recipe);
  EXPECT_EQ(moved.userDataPosition, 1024u);
  EXPECT_EQ(moved.archiveStart, 2048u);
  const CheckedArchive movedCheck = Check(moved.bytes);
  ExpectAllFilesRead(recipe, movedCheck);
  // The reported position is counted from the start of the file and not from the user-data header.
  EXPECT_EQ(movedCheck.userDataPosition, 1024u + 12);

  // The position-adjusted key has two readings behind user data: a checker
  // with the other reading fails exactly the files that use it.
  recipe.adjustedKey = AdjustedKey::MinusArchiveStart;
  const BuiltArchive literal = Build(recipe);
  ExpectAllFilesRead(recipe, Check(literal.bytes, {.adjustedKey = AdjustedKey::MinusArchiveStart}));
  // The default options use the other reading of the key. Header and tables do not depend on it,
  // so the archive still opens and the difference shows per file.
  const CheckedArchive mismatched = Check(literal.bytes);
  // The check runs both ways: files with the adjusted key must fail, and files with a plain key or
  // no encryption must still read. Entries of size 0 are exempt, having no bytes that a wrong key
  // could spoil.
  for (const CheckedFile& f : mismatched.files)
    EXPECT_EQ(f.ok(), !(f.block.flags & kFlagAdjustedKey) || f.block.fileSize == 0) << f.name << " " << f.error;
}

// A user-data header that points at itself does not hold the search.
TEST(KarvelFixtureArchive, UserDataPointingAtItself) {
  ArchiveRecipe recipe = MixedRecipe(1);
  recipe.userData = TextBytes(100);
  recipe.userDataOffset = 0;
  // The archive opens and the complaint is recorded as a problem, so error and problems are
  // examined separately here. From position 0 the search takes its usual step of 512 and meets the
  // archive there.
  const CheckedArchive checked = Check(Build(recipe).bytes);
  EXPECT_TRUE(checked.error.empty()) << checked.error;
  EXPECT_EQ(checked.archiveStart, 512u);
  ASSERT_EQ(checked.problems.size(), 1u) << Problems(checked);
  EXPECT_NE(checked.problems[0].find("points at itself"), std::string::npos);
}

TEST(KarvelFixtureArchive, ConcatenatedArchives) {
  ArchiveRecipe first;
  first.files = {{.name = "first.txt", .data = TextBytes(1000)}};
  ArchiveRecipe second = MixedRecipe(3);
  const Bytes one = Build(first).bytes;
  // Concatenate starts each part at a multiple of 512, since the search looks nowhere else unless
  // user data redirects it.
  const Bytes both = Concatenate({one, Build(second).bytes});

  const CheckedArchive front = Check(both);
  ExpectAllFilesRead(first, front);
  const CheckedArchive last = Check(both, {.takeLast = true});
  ExpectAllFilesRead(second, last);
  // Rounds the first archive's length up to a multiple of 512: a length of 1300 would give 1811 /
  // 512 = 3, hence 1536.
  EXPECT_EQ(last.archiveStart, (one.size() + 511) / 512 * 512);
  // With a single archive the search for the last one runs off the end of the file, returns to the
  // position it remembered and accepts the header there.
  ExpectAllFilesRead(first, Check(one, {.takeLast = true}));

  // Without the search, only an archive at 0 opens, and never the last.
  const Bytes behindJunk = Concatenate({RandomBytes(100), one});
  // The 100 bytes of junk are padded to 512, so the archive is found on the second step of the
  // search.
  ExpectAllFilesRead(first, Check(behindJunk));
  EXPECT_EQ(Check(behindJunk, {.noSearch = true}).error, "no archive header at the start");
  // There is a valid header at 0, yet with both options set FindArchive counts that position as
  // one without a header and stops.
  EXPECT_FALSE(Check(both, {.noSearch = true, .takeLast = true}).error.empty());
  // 43 bytes are one short of the 44 the search needs before it looks at a magic.
  EXPECT_EQ(Check(RandomBytes(43)).error, "no archive header");

  // An archive that claims a size of 0 does not hold the search for the
  // last one in place.
  ArchiveRecipe empty = MixedRecipe(3);
  // Only version 3 takes this size from the header; older versions would derive it again and undo
  // the patch.
  empty.patchHeader = [](Header& h) { h.archiveSize64 = 0; };
  // The end equals the start, so the search moves on by a full 512 bytes instead of staying at 0,
  // then returns from the end of the file. Only the start is compared: LoadClassicTables takes the
  // block table's end from the same size, so the tables do not load.
  EXPECT_EQ(Check(Build(empty).bytes, {.takeLast = true}).archiveStart, 0u);
}

// Each failed check makes the position one without a header; the search
// goes on 512 bytes further and finds the good archive behind.
TEST(KarvelFixtureArchive, HeaderChecks) {
  struct Case {
    // More than a caption: a label containing "hi-block" also makes the recipe write a hi-block
    // table. Renaming a case can change what it builds.
    const char* label;
    uint16_t version;
    // Applied to the finished header. The builder then renews the version-3 header MD5 unless told
    // otherwise, so a patched version-3 header is judged by its fields and not by a stale digest.
    std::function<void(Header&)> patch;
    bool opens;
  };
  // "version 7 of 208 bytes" opens because ExamineHeader treats each version from 3 up alike and
  // asks only for at least 208 header bytes. The two gap cases miss by little: 16 bytes past the
  // hash table and 2 past the block table, where 0 would still be accepted.
  const Case cases[] = {
      {"version 2 of 52 bytes", 2, [](Header& h) { h.headerSize = 52; }, false},
      {"version 2 of 68 bytes", 2, [](Header& h) { h.headerSize = 68; }, true},
      {"version 0 of 44 bytes", 0, [](Header& h) { h.headerSize = 44; }, false},
      {"version 1 of 32 bytes", 1, [](Header& h) { h.headerSize = 32; }, false},
      {"version 3 of 200 bytes", 3, [](Header& h) { h.headerSize = 200; }, false},
      {"version 7 of 208 bytes", 3, [](Header& h) { h.version = 7; }, true},
      {"bad magic", 1, [](Header& h) { h.magic ^= 0x100; }, false},
      {"hash table at 0", 1, [](Header& h) { h.hashTablePosition = 0; }, false},
      {"hash table beyond the file", 1, [](Header& h) { h.hashTablePositionHigh = 1; }, false},
      {"block table before the hash table", 1, [](Header& h) { h.blockTablePosition = h.hashTablePosition - 16; },
       false},
      {"gap after the hash table", 0, [](Header& h) { h.blockTablePosition = h.hashTablePosition + 16 * h.hashCount + 16; },
       false},
      {"block table beyond the file", 1, [](Header& h) { h.blockTablePositionHigh = 1; }, false},
      {"hi-block before the block table", 1, [](Header& h) { h.hiBlockPosition = h.blockTablePosition - 2; }, false},
      {"gap after the block table", 1,
       [](Header& h) { h.hiBlockPosition = h.blockTablePosition + 16 * h.blockCount + 2; }, false},
      {"hi-block table beyond the file", 1, [](Header& h) { h.hiBlockPosition += h.archiveSize32; }, false},
      {"archive size beyond the file", 3, [](Header& h) { h.archiveSize64 += 1 << 20; }, false},
      {"version 0 ignores the high words", 0, [](Header& h) { h.hashTablePositionHigh = 1; }, true},
  };
  ArchiveRecipe good;
  good.files = {{.name = "good.txt", .data = TextBytes(100)}};
  const Bytes goodBytes = Build(good).bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ArchiveRecipe recipe = MixedRecipe(c.version);
    // Patches that shift the hi-block position by a relative amount need a real table to start
    // from; without one the field is 0, which means there is none.
    recipe.hiBlockTable = std::string(c.label).find("hi-block") != std::string::npos;
    recipe.patchHeader = c.patch;
    const Bytes bad = Build(recipe).bytes;
    const CheckedArchive alone = Check(bad);
    if (c.opens) {
      ExpectAllFilesRead(recipe, alone);
      continue;
    }
    // FindArchive drops the reason that ExamineHeader gives, so all refused headers end in this
    // one message once the file is used up.
    EXPECT_EQ(alone.error, "no archive header");
    const CheckedArchive searched = Check(Concatenate({bad, goodBytes}));
    ExpectAllFilesRead(good, searched);
    EXPECT_EQ(searched.archiveStart, (bad.size() + 511) / 512 * 512);
  }
}

// Sizes a version-3 header records for writers are checked as well.
TEST(KarvelFixtureArchive, RecordedSizes) {
  ArchiveRecipe recipe = MixedRecipe(3);
  // Gives the recorded hi-block size a value other than 0 to be compared with 2 bytes per block.
  recipe.hiBlockTable = true;
  ExpectAllFilesRead(recipe, Check(Build(recipe).bytes));
  // The block table size becomes one 16-byte entry too large. Loading goes by the positions and
  // the 64-bit size, so these two fields change nothing but the comparison in CheckRecordedSizes.
  recipe.patchHeader = [](Header& h) { h.blockTableSize += 16, h.archiveSize32 = 0; };
  const CheckedArchive a = Check(Build(recipe).bytes);
  // The order of the two problems follows the list in CheckRecordedSizes, where the block table
  // comes before the archive size.
  ASSERT_EQ(a.problems.size(), 2u) << Problems(a);
  EXPECT_NE(a.problems[0].find("block table size"), std::string::npos);
  EXPECT_NE(a.problems[1].find("32-bit archive size 0"), std::string::npos);
  EXPECT_EQ(a.files.size(), recipe.files.size() + 2) << "the files are read all the same";
}

// A version-3 header whose MD5 does not match is skipped with a complaint.
TEST(KarvelFixtureArchive, HeaderDigestMismatch) {
  ArchiveRecipe recipe = MixedRecipe(3);
  // A field that matters to no other check here, so the digest alone can be what refuses the
  // header.
  recipe.patchHeader = [](Header& h) { h.betSize = 1; };
  // Keeps the digest taken before the patch.
  recipe.refreshHeaderMd5 = false;
  const CheckedArchive checked = Check(Build(recipe).bytes);
  EXPECT_EQ(checked.error, "no archive header");
  ASSERT_EQ(checked.problems.size(), 1u);
  EXPECT_NE(checked.problems[0].find("MD5 of bytes 0-191"), std::string::npos);
}

TEST(KarvelFixtureArchive, SectorShift) {
  // The shifts for these sizes are 0, 3 and 7; 512 << 7 is 65536.
  for (uint32_t sectorSize : {512u, 4096u, 65536u}) {
    ArchiveRecipe recipe = MixedRecipe(1);
    recipe.sectorSize = sectorSize;
    const CheckedArchive checked = Check(Build(recipe).bytes);
    EXPECT_EQ(checked.sectorSize, sectorSize);
    ExpectAllFilesRead(recipe, checked);
  }
  ArchiveRecipe recipe = MixedRecipe(1);
  // The value is 0x123, and masking with 0x1F leaves 3.
  recipe.patchHeader = [](Header& h) { h.sectorShift = 3 | 0x20 | 0x100; };  // only the low five bits count
  EXPECT_EQ(Check(Build(recipe).bytes).sectorSize, 4096u);
}

TEST(KarvelFixtureArchive, LookupThroughDeletedAndEmptySlots) {
  ArchiveRecipe recipe;
  // No internal files, so "x" is the only real entry and cannot be displaced by them.
  recipe.listFile = recipe.attributes = false;
  recipe.hashTableSize = 4;
  const uint32_t start = StartSlot("x", 4);
  // The deleted entry carries the hashes of "x" itself. Lookup therefore has to reject it by its
  // block index, as a comparison of hashes alone would accept it.
  recipe.hashSlots = {{start, HashEntryFor("x", kHashDeleted)}};
  recipe.files = {{.name = "x", .data = TextBytes(10), .flags = kFlagExists}};
  const BuiltArchive built = Build(recipe);
  // The builder puts "x" one slot further on; the mask wraps slot 3 round to 0.
  EXPECT_EQ(built.files[0].hashIndex, (start + 1) & 3);
  const CheckedArchive checked = Check(built.bytes);
  ASSERT_TRUE(checked.ok()) << Problems(checked);
  EXPECT_EQ(checked.Lookup("x"), (start + 1) & 3) << "a deleted entry does not end the probe";

  // An empty start slot ends it at once.
  recipe.hashSlots = {};
  // With no planted entry the builder puts "x" in its start slot. The swap moves it one slot on
  // and leaves the start slot empty, a layout the probe cannot follow.
  recipe.patchHashTable = [&](std::vector<HashEntry>& t) {
    std::swap(t[start], t[(start + 1) & 3]);
  };
  const CheckedArchive moved = Check(Build(recipe).bytes);
  EXPECT_EQ(moved.Lookup("x"), kHashEmpty);
}

TEST(KarvelFixtureArchive, LookupByLocaleAndPlatform) {
  ArchiveRecipe recipe;
  // Entries of one name are probed in recipe order, so for both names that occur twice the neutral
  // entry comes first. The last two lookups depend on that.
  recipe.files = {
      {.name = "text.txt", .data = TextBytes(10, 1)},
      {.name = "text.txt", .data = TextBytes(10, 2), .locale = 0x409},
      {.name = "other.txt", .data = TextBytes(10, 3), .locale = 0x407, .platform = 2},
      {.name = "both.txt", .data = TextBytes(10, 4)},
      {.name = "both.txt", .data = TextBytes(10, 5), .platform = 3},
  };
  const CheckedArchive a = Check(Build(recipe).bytes);
  ASSERT_TRUE(a.ok()) << Problems(a);
  EXPECT_EQ(a.Find("text.txt", 0x409)->data, TextBytes(10, 2));
  EXPECT_EQ(a.Find("text.txt")->data, TextBytes(10, 1));
  // 0x40C matches neither entry exactly, but the entry with locale 0 becomes the candidate, while
  // the one with 0x409 does not qualify.
  EXPECT_EQ(a.Find("text.txt", 0x40C)->data, TextBytes(10, 1)) << "the neutral entry serves other locales";
  EXPECT_EQ(a.Find("other.txt"), nullptr) << "another locale and platform only";
  // The locale fits, but platform 2 is neither 0 nor the platform asked for, which is 0 by
  // default. Both have to fit.
  EXPECT_EQ(a.Find("other.txt", 0x407), nullptr);
  EXPECT_EQ(a.Find("other.txt", 0x407, 2)->data, TextBytes(10, 3));
  EXPECT_EQ(a.Lookup("other.txt", 0x407, 0, false), kHashEmpty);
  // Locale L, neutral allowed, entries (0, 0) then (0, P): the later one in
  // probe order wins.
  EXPECT_EQ(a.Find("both.txt", 0x409, 3)->data, TextBytes(10, 5));
  EXPECT_EQ(a.Find("both.txt", 0, 0)->data, TextBytes(10, 4)) << "an exact match ends the search";
}

TEST(KarvelFixtureArchive, DeleteMarkersAndFreeBlocks) {
  ArchiveRecipe recipe;
  recipe.files = {
      {.name = "gone.txt", .flags = kFlagExists | kFlagDeleteMarker},
      {.name = "free", .data = TextBytes(300), .flags = kFlagCompressed, .listed = false, .hashEntry = false},
      {.name = "kept.txt", .data = TextBytes(300)},
  };
  const BuiltArchive built = Build(recipe);
  // A delete marker has no data, so position and both sizes are 0 and the flags alone carry the
  // meaning.
  EXPECT_EQ(built.blockTable[0], (BlockEntry{0, 0, 0, kFlagExists | kFlagDeleteMarker}));
  EXPECT_EQ(built.blockTable[1].flags, kFlagCompressed) << "a block that owns space but holds no file";
  const CheckedArchive a = Check(built.bytes);
  ASSERT_TRUE(a.ok()) << Problems(a);
  // Find asks only for the exists flag and so returns delete markers too; a caller has to test the
  // marker flag itself.
  ASSERT_NE(a.Find("gone.txt"), nullptr);
  EXPECT_TRUE(a.Find("gone.txt")->block.flags & kFlagDeleteMarker);
  // The four are the marker, the kept file, the list file and the attributes. Files are gathered
  // through the hash table, so block 1 is not visited.
  EXPECT_EQ(a.files.size(), 4u) << "the free block has no hash entry";
}

TEST(KarvelFixtureArchive, HiBlockTable) {
  ArchiveRecipe recipe = MixedRecipe(1);
  recipe.hiBlockTable = true;
  const BuiltArchive built = Build(recipe);
  EXPECT_NE(built.header.hiBlockPosition, 0u);
  // One 16-bit word per block, placed last in the file.
  EXPECT_EQ(built.hiBlockTableAt + 2 * built.blockTable.size(), built.bytes.size());
  ExpectAllFilesRead(recipe, Check(built.bytes));

  // A high word of 1 for block 0 at low position 0x2C: 0x10000002C, which
  // lies beyond a file this small, so the tables are refused.
  recipe.patchHiBlockTable = [](std::vector<uint16_t>& high) { high[0] = 1; };
  const CheckedArchive far = Check(Build(recipe).bytes);
  // The range check runs after the high words have been added and skips entries that store
  // nothing. Block 0 has to hold data for this error to appear.
  EXPECT_EQ(far.error, "block table: block 0 lies beyond the end of the file");
}

// Counts and tables that do not hold up: the archive then has no tables.
TEST(KarvelFixtureArchive, TableFaults) {
  struct Case {
    const char* label;
    // Takes the whole recipe and not just the header, so a case can also switch the version, the
    // MD5 chunks or the hi-block table.
    std::function<void(ArchiveRecipe&)> fault;
    const char* error;
  };
  // Each fault has to pass the header checks first, or the error would be about a missing header.
  // A doubled hash count passes because the block table then lies well within the allowed range;
  // the stored table is now half the expected size, is taken for a compressed one and fails to
  // decompress. Cutting off one byte shortens the block table, which ends a version-1 file.
  const Case cases[] = {
      {"hash count 0",
       [](ArchiveRecipe& s) {
         // The block table position has to move as well: with 0 entries its old place would count
         // as a gap after the hash table, and the header would be refused before the tables are
         // looked at.
         s.patchHeader = [](Header& h) { h.hashCount = 0, h.blockTablePosition = h.hashTablePosition; };
       },
       "hash or block count 0"},
      {"block count 0", [](ArchiveRecipe& s) { s.patchHeader = [](Header& h) { h.blockCount = 0; }; },
       "hash or block count 0"},
      {"hash count not a power of two", [](ArchiveRecipe& s) { s.patchHeader = [](Header& h) { h.hashCount = 48; }; },
       "not a power of two"},
      {"hash count too large",
       [](ArchiveRecipe& s) { s.patchHeader = [](Header& h) { h.hashCount *= 2; }; },
       "hash table: does not decompress"},
      {"block index out of range",
       [](ArchiveRecipe& s) {
         // The first file in the recipe finds the table empty and so sits in its own start slot.
         // Index 99 lies beyond the block count and below the values that mean deleted or empty.
         s.patchHashTable = [](std::vector<HashEntry>& t) { t[StartSlot("plain.txt", t.size())].blockIndex = 99; };
       },
       "names block 99"},
      {"block table cut short", [](ArchiveRecipe& s) { s.patchFile = [](Bytes& b) { b.resize(b.size() - 1); }; },
       "block table: beyond the end of the file"},
      {"hash table MD5 with MD5 chunks",
       [](ArchiveRecipe& s) {
         // Table digests exist from version 3 on and are compared only when the chunk size is
         // above 0, so both settings are needed.
         s.version = 3;
         s.md5ChunkSize = 4096;
         // The expected digest is altered, not the table. The header MD5 is renewed afterwards, so
         // the header still opens and the table check is reached.
         s.patchHeader = [](Header& h) { h.hashTableMd5.bytes[0] ^= 1; };
       },
       "hash table: MD5 does not match"},
      {"block table MD5 with MD5 chunks",
       [](ArchiveRecipe& s) {
         s.version = 3;
         s.md5ChunkSize = 4096;
         s.patchHeader = [](Header& h) { h.blockTableMd5.bytes[0] ^= 1; };
       },
       "block table: MD5 does not match"},
      {"hi-block table MD5 with MD5 chunks",
       [](ArchiveRecipe& s) {
         s.version = 3;
         s.md5ChunkSize = 4096;
         // Without this there would be no hi-block table, and its digest would not be compared.
         s.hiBlockTable = true;
         s.patchHeader = [](Header& h) { h.hiBlockMd5.bytes[0] ^= 1; };
       },
       "hi-block table: MD5 does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ArchiveRecipe recipe = MixedRecipe(1);
    c.fault(recipe);
    const CheckedArchive a = Check(Build(recipe).bytes);
    EXPECT_NE(a.error.find(c.error), std::string::npos) << a.error;
    // On a table error Check clears what was already loaded and returns before any file is read,
    // so callers do not see half an archive.
    EXPECT_TRUE(a.hashTable.empty() && a.blockTable.empty() && a.files.empty());
  }

  // Without MD5 chunks the table digests are not looked at.
  ArchiveRecipe recipe = MixedRecipe(3);
  // This recipe leaves the chunk size at 0.
  recipe.patchHeader = [](Header& h) { h.hashTableMd5.bytes[0] ^= 1, h.blockTableMd5.bytes[0] ^= 1; };
  ExpectAllFilesRead(recipe, Check(Build(recipe).bytes));
  // A hash table naming deleted blocks loads.
  recipe.patchHashTable = [](std::vector<HashEntry>& t) { t.back() = HashEntryFor("x", kHashDeleted); };
  ExpectAllFilesRead(recipe, Check(Build(recipe).bytes));
}

// Damage the checker reports per file, the archive's tables being sound.
TEST(KarvelFixtureArchive, FileFaults) {
  ArchiveRecipe recipe = MixedRecipe(3);
  recipe.md5ChunkSize = 1024;
  // Built once undamaged to learn where the file lies. The second build uses the same recipe and
  // so has the same layout, and the position stays valid.
  const BuiltArchive clean = Build(recipe);
  const PlacedFile* target = clean.Find("Data\\sectored.txt");
  // Offset 100 falls in the first 1024-byte chunk of the stored data, hence chunk 0 in the
  // message.
  const uint64_t at = clean.archiveStart + target->block.position + 100;
  recipe.patchFile = [at](Bytes& b) { b[at] ^= 0x40; };
  const CheckedArchive a = Check(Build(recipe).bytes);
  EXPECT_TRUE(a.error.empty());
  // One damaged byte gives one problem, because the comparison with the CRC and MD5 attributes is
  // skipped for a file that already has an error.
  ASSERT_EQ(a.problems.size(), 1u) << Problems(a);
  EXPECT_EQ(a.problems[0], "\"Data\\sectored.txt\": MD5 of chunk 0 does not match");

  // A plain-stored entry whose sizes differ, and a name the list file lacks.
  recipe = MixedRecipe(1);
  // The entry then says 2999 stored bytes for a plain file of 3000.
  recipe.files[0].patchBlock = [](BlockEntry& b) { b.storedSize -= 1; };
  recipe.files[1].listed = false;
  const CheckedArchive b = Check(Build(recipe).bytes);
  ASSERT_EQ(b.problems.size(), 2u) << Problems(b);
  EXPECT_NE(b.problems[0].find("\"plain.txt\": stored plain"), std::string::npos);
  EXPECT_NE(Problems(b).find("the list file does not name it"), std::string::npos);
  // Unnamed encrypted files cannot be read; a name given to the checker helps.
  recipe.files[1].flags |= kFlagEncrypted;
  EXPECT_NE(Problems(Check(Build(recipe).bytes)).find("no known name"), std::string::npos);
  // Only the unnamed encrypted file is left as a fault. The name passed in the options supplies
  // its key and also settles the complaint about the list file, so nothing remains to report.
  recipe.files[0].patchBlock = nullptr;
  EXPECT_EQ(Problems(Check(Build(recipe).bytes, {.names = {"Data\\single.bin"}})), "");
}

// An "(attributes)" file of an archive of 3 blocks with CRCs and MD5s has
// 8 + 12 + 48 bytes; with delta bits as well, one byte more.
TEST(KarvelFixtureArchive, AttributesSizes) {
  ArchiveRecipe recipe;
  recipe.files = {{.name = "a", .data = TextBytes(50), .delta = true}};
  // 5 is 1 for CRCs plus 4 for MD5s, leaving out the times.
  recipe.attributeArrays = 5;
  BuiltArchive built = Build(recipe);
  ASSERT_EQ(built.files.size(), 3u);
  EXPECT_EQ(built.files[2].block.fileSize, 68u);
  CheckedArchive a = Check(built.bytes);
  ASSERT_TRUE(a.ok()) << Problems(a);
  EXPECT_EQ(a.attributes->flags, 5u);
  EXPECT_EQ(a.attributes->crcs[0], a.files.empty() ? 0 : a.Find("a")->crc);
  // A file cannot contain its own digest. Zero means that none was recorded, and the checker skips
  // the comparison.
  EXPECT_EQ(a.attributes->md5s[2], Digest::k_invalid) << "its own entry is zero";

  // 13 adds 8 for the delta bits. Three blocks take (3 + 6) / 8 = 1 byte.
  recipe.attributeArrays = 13;
  built = Build(recipe);
  EXPECT_EQ(built.files[2].block.fileSize, 69u);
  a = Check(built.bytes);
  ASSERT_TRUE(a.ok()) << Problems(a);
  // ParseAttributes returns a bit for each block but the last, so three blocks give two values.
  EXPECT_EQ(a.attributes->delta, (std::vector<bool>{true, false}));

  // Nothing to record: no file at all.
  recipe.files = {{.name = "a", .flags = kFlagExists}};
  recipe.listFile = false;
  EXPECT_EQ(Build(recipe).files.size(), 1u);

  // Refused attributes leave the files readable.
  recipe.attributesBytes = Bytes(7, 0);
  a = Check(Build(recipe).bytes);
  EXPECT_FALSE(a.attributes);
  ASSERT_EQ(a.problems.size(), 1u);
  EXPECT_NE(a.problems[0].find("(attributes)"), std::string::npos);
}

TEST(KarvelFixtureArchive, ListFileLines) {
  // Text behind the last line end is not a line, so "c" is dropped. A second line feed in a row is
  // swallowed, while a carriage return at the start of a line stays part of the name.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a\r\nb\r\nc", {"a", "b"}},
      {"a\n\nb\n", {"a", "b"}},
      {"a\r\rb\n", {"a", "\rb"}},
      {"a\r\n\r\nb\r\n", {"a", "\r", "b"}},
      {"", {}},
      {"\n", {""}},
  };
  for (const auto& [text, names] : cases) {
    EXPECT_EQ(Detail::ParseListFileLines(Bytes(text.begin(), text.end())), names);
    ArchiveRecipe recipe;
    recipe.listFileText = Bytes(text.begin(), text.end());
    recipe.files = {{.name = "a", .data = {1}, .flags = kFlagExists}};
    // Only the lines are compared. Names such as "b" are not in the archive, so the checker also
    // records problems here, as it should.
    EXPECT_EQ(Check(Build(recipe).bytes).listFile, names);
  }
}

// The extended tables agree with the classic ones for every name, and keep
// the sizes the format gives as examples.
TEST(KarvelFixtureArchive, ExtendedTables) {
  ArchiveRecipe recipe;
  recipe.version = 3;
  recipe.extendedTables = true;
  // 998 files and the two internal ones make 1000 entries, and 1000 * 4 / 3 gives the 1333 slots
  // expected below.
  for (int i = 0; i < 998; ++i)
    recipe.files.push_back({.name = "dir\\file" + std::to_string(i), .data = {uint8_t(i)}, .flags = kFlagExists});
  const BuiltArchive built = Build(recipe);
  const CheckedArchive a = Check(built.bytes);
  ASSERT_TRUE(a.ok()) << Problems(a);
  ASSERT_TRUE(a.extended.present);
  EXPECT_EQ(a.extended.entryCount, 1000u);
  EXPECT_EQ(a.extended.slots.size(), 1333u);
  EXPECT_EQ(a.extended.keyWidth, 64u);
  // Case and the kind of slash make no difference to the hash. The result is a block index, equal
  // to the file's place in the recipe.
  EXPECT_EQ(a.extended.Lookup("DIR/FILE17"), 17u);
  // The list file's block follows those of the 998 recipe files, numbered 0 to 997.
  EXPECT_EQ(a.extended.Lookup(kListFileName), 998u);
  EXPECT_EQ(a.extended.Lookup("dir\\missing"), kHashEmpty);
  EXPECT_EQ(a.extended.flagValues.size(), 2u) << "plain files and the internal files' flags";

  // The extended tables are checked against their digests and magic.
  ArchiveRecipe damaged = recipe;
  // The position comes from the undamaged build, whose layout the copy shares. The digest is
  // compared before the table is unwrapped, so a single flipped bit is reported as an MD5
  // mismatch.
  damaged.patchFile = [&](Bytes& b) { b[built.hetAt] ^= 1; };
  EXPECT_NE(Problems(Check(Build(damaged).bytes)).find("extended hash table: MD5"), std::string::npos);
}

TEST(KarvelFixtureArchive, ExtendedTableLayouts) {
  using namespace Detail;
  std::vector<std::pair<std::string, uint32_t>> names;
  for (uint32_t i = 0; i < 1000; ++i) names.emplace_back(Format("n%u", i), i);
  // Block indices up to 999 need 10 bits. 1333 slots of 10 bits are 13330 bits, which round up to
  // 1667 bytes.
  const HetBuild het = BuildHetData(names, 1000);
  EXPECT_EQ(Get32(het.data.data() + 8), 1333u);   // slots
  EXPECT_EQ(Get32(het.data.data() + 16), 10u);    // index stride
  EXPECT_EQ(Get32(het.data.data() + 24), 10u);    // index width
  EXPECT_EQ(Get32(het.data.data() + 28), (1333u * 10 + 7) / 8);
  EXPECT_EQ(Get32(het.data.data()), het.data.size());

  // Each field is as wide as its largest value requires: 17 bits for 0x1FFFF, 5 for 20 and 4 for
  // 10. Together they take 26 bits, which is where a flag index starts.
  std::vector<BlockEntry> blocks = {{0x1FFFF, 10, 20, kFlagExists}, {0x100, 5, 5, kFlagExists}};
  Bytes bet = BuildBetData(blocks, het.hashChecks, 0x10);
  EXPECT_EQ(Get32(bet.data() + 36), 17u) << "position width of 0x1FFFF";
  EXPECT_EQ(Get32(bet.data() + 40), 5u);  // file size 20
  EXPECT_EQ(Get32(bet.data() + 44), 4u);  // stored size 10
  EXPECT_EQ(Get32(bet.data() + 48), 0u) << "one flag value: no flag index";
  EXPECT_EQ(Get32(bet.data() + 64), 56u) << "check values of a 64-bit key";
  blocks[1].flags |= kFlagCompressed;
  bet = BuildBetData(blocks, het.hashChecks, 0x10);
  EXPECT_EQ(Get32(bet.data() + 48), 2u) << "two flag values: a 2-bit flag index";
  ExtendedTables parsed;
  // Parsing has to restore both entries from the packed bits before the damage below is tried.
  ASSERT_EQ(ParseBetData(bet.data(), bet.size(), parsed), "");
  EXPECT_EQ(parsed.blocks, blocks);

  // A flag index beyond the flag values is refused: entry 0's 2-bit index
  // lies at bits 26 and 27 of the packed entries, behind 76 + 2 * 4 bytes.
  bet[84 + 3] |= 0x0C;
  EXPECT_EQ(ParseBetData(bet.data(), bet.size(), parsed), "BET entry 0: flag index 3 of 2");
}

TEST(KarvelFixtureArchive, FilesOnDisk) {
  // A writable array and not a pointer to a literal, since mkdtemp replaces the X characters in
  // place.
  char folder[] = "/tmp/karvel-fixture-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/archive.kvl";
  const ArchiveRecipe recipe = MixedRecipe(3);
  const BuiltArchive built = Build(recipe);
  ASSERT_TRUE(WriteFileBytes(path, built.bytes));
  EXPECT_EQ(ReadFileBytes(path), built.bytes);
  ExpectAllFilesRead(recipe, CheckFile(path));
  EXPECT_EQ(CheckFile(std::string(folder) + "/missing").error, std::string("cannot read ") + folder + "/missing");
  // A file that cannot be read gives no value at all, which keeps it apart from an empty file.
  EXPECT_FALSE(ReadFileBytes(std::string(folder) + "/missing"));
  // rmdir removes only empty folders, so the archive has to go first.
  unlink(path.c_str());
  rmdir(folder);
}
