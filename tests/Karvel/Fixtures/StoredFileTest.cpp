// The fixture's stored-file layouts: the fixed bytes the format gives, round
// trips of every stored form through the fixture's own reader, and the
// reader's refusals of damaged files.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Karvel/Codecs/CoderInputs.h"

#include "Packages/Karvel/Cipher/Cipher.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace KarvelFixtures;
using KarvelTest::RandomBytes;
using KarvelTest::SparseBytes;
using KarvelTest::TextBytes;
using namespace Tarnwick::Karvel;

namespace {

// Copies the word out, so the offset need not be aligned. There is no bounds check: the caller
// must know that 4 bytes lie at `offset`. The value comes out in the host's byte order.
uint32_t WordAt(const Bytes& b, size_t offset) {
  uint32_t w;
  std::memcpy(&w, b.data() + offset, 4);
  return w;
}

// Places a stored file at its data position in an otherwise empty archive
// area, with more bytes behind it as an archive's tables would be, and reads
// it back. (An older sector table is read as n + 2 entries, 4 bytes more
// than it has.)
StoredRead ReadBack(const StoredFile& s, std::string_view name, uint32_t flags, size_t fileSize,
                    const FileContext& context) {
  // Filler up to the data position, so a reader that ignored the entry's position would land on
  // 0xEE bytes and not on the file.
  Bytes area(context.dataPosition, 0xEE);
  area.insert(area.end(), s.stored.begin(), s.stored.end());
  area.insert(area.end(), s.md5List.begin(), s.md5List.end());
  // A one-byte file behind an older table takes 8 + 1 = 9 bytes, while the reader asks for 4 * (1
  // + 2) = 12 at once; without this tail it would report the table as beyond the archive.
  area.insert(area.end(), 16, 0xEE);
  // The stored size leaves out the MD5 list, because the reader looks for the list right at that
  // offset. The exists flag is added here, so callers pass just the flags they gave to StoreFile.
  const BlockEntry entry{context.dataPosition, s.stored.size(), fileSize, flags | kFlagExists};
  return ReadStored(area.data(), area.size(), entry, name, context.sectorSize, context.archiveStart,
                    context.md5ChunkSize, context.adjustedKey);
}

// The flags go to both writer and reader, but the options reach the writer alone: whatever they
// change, the reader must work out from the flags and the stored bytes.
struct Form {
  const char* label;
  uint32_t flags;
  StoreOptions options;
};

// Both sides treat the sectored bits as typed compression when kFlagCompressed stands alone under
// the mask. With both bits set they take the raw implode path, which is why "implode-both-bits"
// pairs them with an untyped coding, and "implode-typed" keeps just the compressed bit.
std::vector<Form> AllForms() {
  auto with = [](std::vector<CompressionAlgorithm> list) {
    StoreOptions o;
    o.compression = std::move(list);
    return o;
  };
  // Mode and dictionary bits matter to the implode codings alone. With Auto, the writer picks the
  // coding from the flags, so kFlagImplode with Auto still uses them.
  auto coding = [](SectorCoding c, uint8_t mode = 0, uint8_t bits = 6) {
    StoreOptions o;
    o.coding = c;
    o.implodeLiteralMode = mode;
    o.implodeDictionaryBits = bits;
    return o;
  };
  // All takes a checksum for each sector, including those whose coding would not ask for one, and
  // does not look at kFlagSectorChecksums.
  StoreOptions all;
  all.checksums = ChecksumTable::All;
  // An older table has no entry for the end of a checksum table, so the forms using it leave
  // kFlagSectorChecksums out.
  StoreOptions old;
  old.oldSectorTable = true;
  // The checksum flag steers the writer in Auto mode. The reader never looks at it: it goes by the
  // room in the table and the gap between the last two entries.
  const uint32_t sectored = kFlagCompressed | kFlagSectorChecksums;
  return {
      {"plain", 0, {}},
      {"single-zlib", kFlagCompressed | kFlagSingleUnit, {}},
      {"single-implode", kFlagImplode | kFlagSingleUnit, {}},
      {"single-encrypted", kFlagCompressed | kFlagSingleUnit | kFlagEncrypted, {}},
      {"single-adjusted", kFlagCompressed | kFlagSingleUnit | kFlagEncrypted | kFlagAdjustedKey, {}},
      {"zlib", sectored, {}},
      {"zlib-no-checksums", kFlagCompressed, {}},
      {"bzip2", sectored, with({{kTypeBzip2, 0}})},
      {"lzma", sectored, with({{kTypeLzma, 0}})},
      {"zero-run", sectored, with({{kTypeZeroRun, 0}})},
      {"zero-run-zlib", sectored, with({{kTypeZeroRunZlib, 0}})},
      {"zero-run-bzip2", sectored, with({{kTypeZeroRunBzip2, 0}})},
      {"candidates", sectored, with({{kTypeZeroRun, 0}, {kTypeZlib, 1}, {kTypeBzip2, 0}})},
      {"stored-sectors", sectored, coding(SectorCoding::Stored)},
      {"every-checksum", sectored, all},
      {"old-table", kFlagCompressed, old},
      {"implode-binary", kFlagImplode, coding(SectorCoding::Auto, 0, 6)},
      {"implode-ascii", kFlagImplode, coding(SectorCoding::Auto, 1, 4)},
      {"implode-typed", sectored, coding(SectorCoding::TypedImplode, 0, 5)},
      {"implode-both-bits", kFlagImplode | kFlagCompressed, coding(SectorCoding::Implode)},
      {"encrypted", sectored | kFlagEncrypted, {}},
      {"encrypted-adjusted", sectored | kFlagEncrypted | kFlagAdjustedKey, {}},
      {"encrypted-old-table", kFlagCompressed | kFlagEncrypted, old},
      {"encrypted-implode", kFlagImplode | kFlagEncrypted | kFlagAdjustedKey, {}},
      {"encrypted-every-checksum", sectored | kFlagEncrypted, all},
  };
}

}  // namespace

// A file of 10000 bytes in 4096-byte sectors: 3 sectors, an offset table of
// 5 entries starting with 20, a last sector of 1808 bytes.
TEST(KarvelFixtureStoredFile, SectorTableOfTheFormatsExample) {
  const Bytes data = RandomBytes(10000);
  StoreOptions options;
  // Uncoded sectors have known lengths, so the offsets can be worked out by hand: 4 * 5 = 20, 20 +
  // 4096 = 4116, 4116 + 4096 = 8212, 8212 + 1808 = 10020.
  options.coding = SectorCoding::Stored;
  // With no checksum table the last entry repeats the one before it, which is how a reader learns
  // there is none.
  options.checksums = ChecksumTable::None;
  const StoredFile s = StoreFile("f", data, kFlagCompressed, options, {});
  EXPECT_EQ(s.sectorTable, (std::vector<uint32_t>{20, 4116, 8212, 10020, 10020}));
  ASSERT_EQ(s.stored.size(), 10020u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(WordAt(s.stored, 4 * i), s.sectorTable[i]);
  EXPECT_EQ(s.sectorTable[3] - s.sectorTable[2], 1808u);
  EXPECT_EQ(0, std::memcmp(s.stored.data() + 20, data.data(), data.size()));
  EXPECT_TRUE(s.checksums.empty());
}

// The older table has n + 1 entries: entry 0 leaves no room for entry n + 1.
TEST(KarvelFixtureStoredFile, OldSectorTableHasNoChecksumEntry) {
  StoreOptions options;
  options.oldSectorTable = true;
  options.checksums = ChecksumTable::All;  // the old form cannot carry one
  const Bytes data = TextBytes(10000);
  const StoredFile s = StoreFile("f", data, kFlagCompressed | kFlagSectorChecksums, options, {});
  ASSERT_EQ(s.sectorTable.size(), 4u);
  EXPECT_EQ(s.sectorTable[0], 16u);
  // Entry n is where the last sector ends, and nothing follows the sectors in this form.
  EXPECT_EQ(s.sectorTable[3], s.stored.size());
  EXPECT_TRUE(s.checksums.empty());
  // The reader's fifth word is really the first 4 bytes of sector 0. It is ignored because 16 - 4
  // * (3 + 1) = 0 leaves less than the 4 bytes a further entry needs.
  EXPECT_TRUE(ReadBack(s, "f", kFlagCompressed, data.size(), {}).ok());
}

// Checksums are Adler-32 from 0 of the stored sector; 0 is kept as
// 0xFFFFFFFF, and the table is zero-run coded behind the last sector.
TEST(KarvelFixtureStoredFile, ChecksumTableLayout) {
  Bytes data = RandomBytes(3 * 4096);
  std::fill(data.begin() + 4096, data.begin() + 8192, 0);  // Adler-32 from 0 of zeros is 0
  StoreOptions options;
  options.coding = SectorCoding::Stored;
  options.checksums = ChecksumTable::All;
  const StoredFile s = StoreFile("f", data, kFlagCompressed | kFlagSectorChecksums, options, {});
  ASSERT_EQ(s.checksums.size(), 3u);
  EXPECT_EQ(s.checksums[0], Tarnwick::Util::Adler32(data.data(), 4096, 0));
  // A checksum of 0 tells the reader to skip the check, so without the replacement a sector of
  // zeros would go unchecked.
  EXPECT_EQ(s.checksums[1], 0xFFFFFFFFu);
  EXPECT_EQ(s.checksums[2], SectorChecksum(data.data() + 8192, 4096));
  const auto& t = s.sectorTable;
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0], 20u);
  EXPECT_EQ(t[3], 20u + 3 * 4096);
  // Entry n + 1 marks the end of the checksum table, which is also the end of the stored bytes.
  EXPECT_EQ(t[4], s.stored.size());
  // 12 bytes of checksums that do not shrink are stored as they are.
  EXPECT_EQ(t[4] - t[3], 12u);
  // The second word belongs to sector 1. It can be read directly because this table was neither
  // shrunk nor encrypted.
  EXPECT_EQ(WordAt(s.stored, t[3] + 4), 0xFFFFFFFFu);
}

// The writer's rule: only sectors without a check of their own get an entry.
TEST(KarvelFixtureStoredFile, AutoChecksumsFollowTheSectorsCoding) {
  Bytes data = TextBytes(4096);  // zlib shrinks it: no entry
  const Bytes random = RandomBytes(4096, 9);
  data.insert(data.end(), random.begin(), random.end());  // stored plain: an entry
  const StoredFile s = StoreFile("f", data, kFlagCompressed | kFlagSectorChecksums, {}, {});
  ASSERT_EQ(s.checksums.size(), 2u);
  // Once one sector asks for a checksum the table holds an entry for each sector; those that did
  // not ask keep 0.
  EXPECT_EQ(s.checksums[0], 0u);
  EXPECT_EQ(s.checksums[1], SectorChecksum(random.data(), random.size()));

  // 9000 bytes make 3 sectors, so entries 3 and 4 bound the checksum table.
  const StoredFile text = StoreFile("f", TextBytes(9000), kFlagCompressed | kFlagSectorChecksums, {}, {});
  ASSERT_EQ(text.sectorTable.size(), 5u);
  EXPECT_EQ(text.sectorTable[4], text.sectorTable[3]) << "no sector asked for a checksum: no table";
  // The same data with its plain sector, but Auto takes no checksum without the flag. There are 2
  // sectors here, so entries 2 and 3 are the pair to compare.
  const StoredFile unflagged = StoreFile("f", data, kFlagCompressed, {}, {});
  EXPECT_EQ(unflagged.sectorTable[3], unflagged.sectorTable[2]);
}

// Whole words are encrypted with key + i, the last 1 to 3 bytes stay plain;
// the table with key - 1.
TEST(KarvelFixtureStoredFile, EncryptedSectorLayout) {
  // 4097 bytes are 1024 whole words and one byte over, the smallest way past 4096 to leave a plain
  // tail.
  const Bytes data = RandomBytes(4097);
  StoreOptions options;
  options.coding = SectorCoding::Stored;
  options.checksums = ChecksumTable::None;
  FileContext context;
  // Larger than the data, so there is a single sector and a table of 3 entries, 12 bytes.
  context.sectorSize = 8192;
  const uint32_t flags = kFlagCompressed | kFlagEncrypted;
  const StoredFile s = StoreFile("Data\\Sub/file.bin", data, flags, options, context);
  // Both kinds of slash end a directory, and just the last part of the name is hashed. Position
  // and archive start can be 0 here since the key is not adjusted.
  EXPECT_EQ(s.key, FileKey("file.bin", flags, 0, 0, 4097));
  ASSERT_EQ(s.stored.size(), 12u + 4097);

  Bytes table(s.stored.begin(), s.stored.begin() + 12);
  System_KVLEncrypt::Decrypt(table.data(), 12, s.key - 1);
  EXPECT_EQ(WordAt(table, 0), 12u);
  EXPECT_EQ(WordAt(table, 4), 12u + 4097);
  EXPECT_EQ(WordAt(table, 8), 12u + 4097);

  Bytes sector(s.stored.begin() + 12, s.stored.end());
  EXPECT_EQ(sector.back(), data.back()) << "the byte after the last whole word is stored plain";
  EXPECT_NE(0, std::memcmp(sector.data(), data.data(), 4096));
  // Sector 0 uses key + 0, so the file key itself opens it.
  System_KVLEncrypt::Decrypt(sector.data(), 4097, s.key);
  EXPECT_EQ(sector, data);
}

// The adjustment hangs on kFlagAdjustedKey alone: FileKey does not look at kFlagEncrypted, and
// without the adjusting flag it ignores position, archive start and size.
TEST(KarvelFixtureStoredFile, FileKeyForms) {
  const uint32_t base = FileKey("file.bin", kFlagEncrypted, 0, 0, 0);
  EXPECT_EQ(FileKey("Data\\file.bin", kFlagEncrypted, 0x1234, 512, 5000), base);
  EXPECT_EQ(FileKey("a/b\\FILE.BIN", kFlagEncrypted, 0, 0, 0), base) << "case does not matter to the hash";
  // The position is added first and the size XORed in after; swapping the two steps would give a
  // different key. The sum wraps at 32 bits.
  EXPECT_EQ(FileKey("x/file.bin", kFlagEncrypted | kFlagAdjustedKey, 0x1234, 512, 5000), (base + 0x1234) ^ 5000u);
  EXPECT_EQ(FileKey("x/file.bin", kFlagEncrypted | kFlagAdjustedKey, 0x1234, 512, 5000, AdjustedKey::MinusArchiveStart),
            (base + 0x1234 - 512) ^ 5000u);
  // Subtracting an archive start of 0 changes nothing.
  EXPECT_EQ(FileKey("x/file.bin", kFlagAdjustedKey, 0x1234, 0, 5000, AdjustedKey::MinusArchiveStart),
            FileKey("x/file.bin", kFlagAdjustedKey, 0x1234, 0, 5000)) << "the readings agree at the file's start";
}

// The adjusted key depends on where the file lies and how long it is.
TEST(KarvelFixtureStoredFile, AdjustedKeyFollowsPositionAndSize) {
  const Bytes data = TextBytes(6000);
  const uint32_t flags = kFlagCompressed | kFlagEncrypted | kFlagAdjustedKey;
  FileContext at100;
  at100.dataPosition = 100;
  FileContext at200 = at100;
  at200.dataPosition = 200;
  const StoredFile a = StoreFile("f", data, flags, {}, at100);
  const StoredFile b = StoreFile("f", data, flags, {}, at200);
  EXPECT_NE(a.key, b.key);
  EXPECT_TRUE(ReadBack(a, "f", flags, data.size(), at100).ok());
  // The reader cannot tell that a key is wrong. It only sees table or sector bytes that fail a
  // later check, and which check fails first depends on the garbled values, so no message is
  // expected here.
  EXPECT_FALSE(ReadBack(a, "f", flags, data.size(), at200).ok()) << "read with the key of another position";
  EXPECT_FALSE(ReadBack(a, "g", flags, data.size(), at100).ok()) << "read with the key of another name";

  // Behind user data the two readings of the adjustment differ.
  FileContext moved = at100;
  // This lies above the data position of 100, so the literal reading computes 100 - 1024 below
  // zero. The unsigned wrap is harmless: cut to 32 bits, it adds the same as subtracting 924.
  moved.archiveStart = 1024;
  const StoredFile relative = StoreFile("f", data, flags, {}, moved);
  moved.adjustedKey = AdjustedKey::MinusArchiveStart;
  const StoredFile literal = StoreFile("f", data, flags, {}, moved);
  EXPECT_NE(relative.key, literal.key);
  EXPECT_TRUE(ReadBack(literal, "f", flags, data.size(), moved).ok());
}

TEST(KarvelFixtureStoredFile, SingleUnitAndEmptyFiles) {
  const Bytes data = TextBytes(100);
  const StoredFile s = StoreFile("f", data, kFlagCompressed | kFlagSingleUnit, {}, {});
  EXPECT_TRUE(s.sectorTable.empty());
  EXPECT_LT(s.stored.size(), data.size());
  // The unit begins with the type byte naming its coder, as a typed sector does.
  EXPECT_EQ(s.stored[0], kTypeZlib);

  // The reader tells plain from coded by length alone: 100 stored bytes for a 100-byte file are
  // taken as they are.
  const StoredFile incompressible = StoreFile("f", RandomBytes(100), kFlagCompressed | kFlagSingleUnit, {}, {});
  EXPECT_EQ(incompressible.stored, RandomBytes(100)) << "a unit that does not shrink is stored plain";

  // Plain, sectored and encrypted single-unit flags in turn. The reader returns on file size 0
  // before it looks for a table, an MD5 list or a key.
  for (uint32_t flags : {0u, kFlagCompressed | kFlagSectorChecksums, kFlagCompressed | kFlagSingleUnit | kFlagEncrypted}) {
    const StoredFile empty = StoreFile("f", {}, flags, {}, {});
    EXPECT_TRUE(empty.stored.empty() && empty.sectorTable.empty()) << flags;
    EXPECT_TRUE(ReadBack(empty, "f", flags, 0, {}).ok()) << flags;
  }
}

// This needs text that shrinks: a sector that did not would be stored plain, and the bytes
// examined would be text and not a header.
TEST(KarvelFixtureStoredFile, ImplodeSectorsAreRawStreams) {
  const Bytes data = TextBytes(5000);
  StoreOptions options;
  options.checksums = ChecksumTable::None;
  const StoredFile s = StoreFile("f", data, kFlagImplode, options, {});
  // Sector 0 starts with the implode header: literal mode 0, 6 dictionary bits.
  EXPECT_EQ(s.stored[s.sectorTable[0]], 0);
  EXPECT_EQ(s.stored[s.sectorTable[0] + 1], 6);
  options.coding = SectorCoding::TypedImplode;
  const StoredFile typed = StoreFile("f", data, kFlagCompressed, options, {});
  // Under kFlagCompressed the sector has to name its coder, so one type byte precedes the implode
  // stream.
  EXPECT_EQ(typed.stored[typed.sectorTable[0]], kTypeImplode);
}

// With B = 4096 and S = 10000: three entries, the last over 1808 bytes.
TEST(KarvelFixtureStoredFile, Md5ListOfTheFormatsExample) {
  const Bytes stored = RandomBytes(10000);
  // Chunks start at 0, 4096 and 8192, giving 3 * 16 = 48 bytes, with the last digest at 32.
  const Bytes list = Md5List(stored.data(), stored.size(), 4096);
  ASSERT_EQ(list.size(), 48u);
  Digest last;
  Tarnwick::Util::MD5::Hash(last, stored.data() + 8192, 1808);
  EXPECT_EQ(0, std::memcmp(list.data() + 32, last.bytes, 16));

  FileContext context;
  context.md5ChunkSize = 4096;
  // The writer hashes the stored bytes, not the file's. With flags 0 the two are the same, so the
  // lists can be compared.
  const StoredFile s = StoreFile("f", stored, 0, {}, context);
  EXPECT_EQ(s.md5List, list);
}

// Every stored form at sizes around the sector boundaries reads back.
TEST(KarvelFixtureStoredFile, EveryFormRoundTrips) {
  // 1 and 3 are shorter than a word, so encryption leaves such a sector plain. 4097 ends in a
  // sector of one byte, and 3 * 4096 + 5 in one of 5 bytes, a whole word and a plain byte.
  const size_t sizes[] = {1, 3, 4095, 4096, 4097, 10000, 3 * 4096 + 5};
  for (const Form& form : AllForms()) {
    for (size_t size : sizes) {
      for (const Bytes& data : {TextBytes(size), RandomBytes(size, 7), SparseBytes(size)}) {
        FileContext context;
        context.dataPosition = 0x2C0;
        // The even sizes, 4096 and 10000, get an MD5 list; the odd ones are read without one.
        context.md5ChunkSize = size % 2 ? 0 : 1024;
        const StoredFile s = StoreFile("Dir\\name.dat", data, form.flags, form.options, context);
        // Read under another directory, slash and case than it was stored, which must lead to the
        // same key.
        const StoredRead read = ReadBack(s, "dir/NAME.dat", form.flags, data.size(), context);
        ASSERT_TRUE(read.ok()) << form.label << " " << size << ": " << read.error;
        ASSERT_EQ(read.data, data) << form.label << " " << size;
      }
    }
  }
}

TEST(KarvelFixtureStoredFile, OtherSectorSizes) {
  for (uint32_t sectorSize : {512u, 65536u}) {
    FileContext context;
    context.sectorSize = sectorSize;
    const Bytes data = TextBytes(70000);
    const uint32_t flags = kFlagCompressed | kFlagSectorChecksums | kFlagEncrypted;
    const StoredFile s = StoreFile("f", data, flags, {}, context);
    // This is n + 2: 512-byte sectors give 136 + 3 = 139 entries for 137 sectors, and 65536-byte
    // sectors give 1 + 3 = 4 for 2.
    EXPECT_EQ(s.sectorTable.size(), (70000 - 1) / sectorSize + 3);
    // A refused read returns no data, so this comparison fails on an error as well.
    EXPECT_EQ(ReadBack(s, "f", flags, data.size(), context).data, data);
  }
}

// The reader refuses what the engine's sector handler refuses.
TEST(KarvelFixtureStoredFile, ReaderRefusesDamage) {
  struct Case {
    const char* label;
    // Sets one of the writer's patch hooks. Checksums are patched before their table is coded, the
    // sector table once its offsets are final but before encryption, and the stored bytes last,
    // just before the MD5 list is made.
    std::function<void(StoreOptions&)> damage;
    const char* message;
  };
  // The undamaged table begins 20, 4116, 8212, 10020, and the expected numbers follow from it:
  // raising entry 1 to 4117 makes sector 0 take 4117 - 20 = 4097 bytes. The reader checks the
  // order and range of all entries first, then the checksum table, then the sectors, so each case
  // must pass the earlier checks to reach its message.
  const Case cases[] = {
      {"flipped byte in a checked sector", [](StoreOptions& o) { o.patchStored = [](Bytes& b) { b[20 + 4096 + 7] ^= 1; }; },
       "sector 1: checksum mismatch"},
      {"entry 2 equal to entry 1",
       [](StoreOptions& o) { o.patchSectorTable = [](std::vector<uint32_t>& t) { t[2] = t[1]; }; },
       "entry 2 (4116) not above entry 1"},
      {"sector longer than it may be",
       [](StoreOptions& o) { o.patchSectorTable = [](std::vector<uint32_t>& t) { t[1] += 1; }; },
       "sector 0 stored in 4097 bytes, more than its 4096"},
      {"entry beyond the stored size",
       [](StoreOptions& o) { o.patchSectorTable = [](std::vector<uint32_t>& t) { t[3] = t[4] + 100; }; },
       "beyond the stored size"},
      {"checksum table longer than 4n",
       [](StoreOptions& o) { o.patchSectorTable = [](std::vector<uint32_t>& t) { t[4] = t[3] + 13; }; },
       "checksum table of 13 bytes for 3 sectors"},
      {"wrong checksum value",
       [](StoreOptions& o) { o.patchChecksums = [](std::vector<uint32_t>& c) { c[2] ^= 0x100; }; },
       "sector 2: checksum mismatch"},
  };
  const Bytes data = RandomBytes(10000);
  for (const Case& c : cases) {
    StoreOptions options;
    options.coding = SectorCoding::Stored;
    // Needed because the flags below lack kFlagSectorChecksums, so Auto would write no checksums.
    // The reader still verifies them, as it goes by the table.
    options.checksums = ChecksumTable::All;
    c.damage(options);
    const StoredFile s = StoreFile("f", data, kFlagCompressed, options, {});
    const StoredRead read = ReadBack(s, "f", kFlagCompressed, data.size(), {});
    EXPECT_NE(read.error.find(c.message), std::string::npos) << c.label << ": " << read.error;
  }

  // A checksum entry of 0 is not checked: the flipped byte passes.
  StoreOptions unchecked;
  unchecked.coding = SectorCoding::Stored;
  unchecked.checksums = ChecksumTable::All;
  // Zeroed before the table is coded, so the table itself stays well formed and the other sectors
  // are still checked.
  unchecked.patchChecksums = [](std::vector<uint32_t>& c) { c[1] = 0; };
  unchecked.patchStored = [](Bytes& b) { b[20 + 4096 + 7] ^= 1; };
  const StoredRead read =
      ReadBack(StoreFile("f", data, kFlagCompressed, unchecked, {}), "f", kFlagCompressed, data.size(), {});
  EXPECT_TRUE(read.ok()) << read.error;
  // The damage reaches the caller as file data.
  EXPECT_EQ(read.data[4096 + 7], data[4096 + 7] ^ 1);
}

TEST(KarvelFixtureStoredFile, ReaderRefusesBadEntries) {
  const Bytes data = TextBytes(3000);
  const StoredFile unit = StoreFile("f", data, kFlagCompressed | kFlagSingleUnit, {}, {});
  Bytes area = unit.stored;
  area.resize(area.size() + 4096, 0);
  // Stored size 3001 against a file size of 3000. The reader compares the two before it looks at
  // the bytes.
  BlockEntry entry{0, data.size() + 1, data.size(), kFlagExists | kFlagCompressed | kFlagSingleUnit};
  EXPECT_NE(ReadStored(area.data(), area.size(), entry, "f", 4096, 0, 0).error.find("more than its"),
            std::string::npos);

  const Bytes plain = TextBytes(100);
  // No sectored flag could explain the missing byte: plain storage needs both sizes equal.
  BlockEntry plainEntry{0, 99, 100, kFlagExists};
  EXPECT_NE(ReadStored(plain.data(), plain.size(), plainEntry, "f", 4096, 0, 0).error.find("stored plain"),
            std::string::npos);
  plainEntry.storedSize = 100;
  EXPECT_TRUE(ReadStored(plain.data(), plain.size(), plainEntry, "f", 4096, 0, 0).ok());
  // The exists flag is tested before anything else, so sizes that passed a moment ago do not help.
  plainEntry.flags = 0;
  EXPECT_FALSE(ReadStored(plain.data(), plain.size(), plainEntry, "f", 4096, 0, 0).ok()) << "no exists flag";
  // Just 50 of the 100 bytes lie behind position 50.
  plainEntry = {50, 100, 100, kFlagExists};
  EXPECT_NE(ReadStored(plain.data(), plain.size(), plainEntry, "f", 4096, 0, 0).error.find("beyond"),
            std::string::npos);

  // An MD5 list that does not match its chunk.
  FileContext context;
  context.md5ChunkSize = 1024;
  const Bytes random = RandomBytes(3000);
  StoredFile s = StoreFile("f", random, kFlagCompressed | kFlagSectorChecksums, {}, context);
  // The list covers the sector table too: 12 bytes of table and 3000 of data, still under 3 * 1024
  // = 3072 with a checksum entry added.
  ASSERT_EQ(s.md5List.size(), 16u * 3);
  // The first byte of the second digest. Chunk 0 still matches, so the error must name chunk 1.
  s.md5List[16 * 1] ^= 1;
  EXPECT_NE(ReadBack(s, "f", kFlagCompressed, random.size(), context).error.find("MD5 of chunk 1"), std::string::npos);
  // One digest and the 16 filler bytes leave 32 of the 48 bytes needed. The size of the list is
  // checked before any digest is compared.
  s.md5List.resize(16);
  EXPECT_NE(ReadBack(s, "f", kFlagCompressed, random.size(), context).error.find("MD5 list beyond"),
            std::string::npos);
}
