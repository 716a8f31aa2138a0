// The extended hash and block tables: bit packing, the name hash and key,
// insertion and lookup, packing block entries, the stored layouts (round
// trips and forged data), agreement with the fixture library's own reading
// of the same layouts, and the signature hash table.
#include "Packages/Karvel/Cipher/KeyTable.h"
#include "Packages/Karvel/Tables/ExtendedTables.h"

#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Karvel/Fixtures/FixtureDetail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace System_SFile;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPlain = kBlockExists;
// Together with kPlain and the single-unit variant in SomeEntries, this gives the flag words that
// most tests mix, so that a block table has more than one flag value to index.
constexpr uint32_t kSectored = kBlockExists | kBlockCompressed | kBlockSectorChecksums;

// Distinct numbers give distinct names, because the file part carries the whole number; only the
// folder repeats. NameOf(100) is "Data\Folder3\file100.dat". Tests use numbers past the inserted
// range as names that must not be found.
std::string NameOf(uint32_t i) { return "Data\\Folder" + std::to_string(i % 97) + "\\file" + std::to_string(i) + ".dat"; }

// Block entries as an archive has them: ascending positions, a few flag
// values, sizes up to `largest`.
Vector<BLOCKENTRY> SomeEntries(uint32_t count, uint64_t largest = 1 << 20, uint32_t seed = 7) {
  // The fixed seed makes the same arguments give the same entries on every run, so saved bytes can
  // be compared and a failure can be repeated.
  std::mt19937_64 rng(seed);
  Vector<BLOCKENTRY> entries(count, BLOCKENTRY{});
  uint64_t position = 208;
  const uint32_t flags[] = {kPlain, kSectored, kSectored | kBlockSingleUnit};
  for (BLOCKENTRY& e : entries) {
    e.fileSize = rng() % largest;
    // The stored size lies between 1 and the file size. An empty file gets 0, and the test for it
    // also keeps the modulo from dividing by zero.
    e.storedSize = e.fileSize ? rng() % e.fileSize + 1 : 0;
    e.position = position;
    e.flags = flags[rng() % 3];
    // Each entry starts where the previous one's stored data ends, so the last entry has the
    // largest position. An empty entry shares its position with the one after it.
    position += e.storedSize;
  }
  return entries;
}

// The tables as the conversion builds them: entries packed in order, the
// check values of a 64-bit key, the names inserted in order.
struct Tables {
  Owned<BlockEntryTable> blocks;
  Owned<HashEntryTable> names;
};

// The order of calls matters. The field widths come from all the entries before the first is
// packed, and the check-value array must exist before a name is added, because AddEntry works with
// the block table's check values. There may be fewer names than entries; name i always goes to
// block i. Failures are only recorded, so the caller still gets the tables.
Tables Build(const Vector<BLOCKENTRY>& entries, const std::vector<std::string>& names, uint32_t flags = 0x10) {
  Tables t;
  t.blocks = NewBlockEntryTable(static_cast<uint32_t>(entries.size()), flags);
  t.blocks->InitializeBlockTable(entries);
  t.blocks->InitializeHashCheckTable(64);
  for (uint32_t i = 0; i < entries.size(); ++i) EXPECT_TRUE(t.blocks->PackEntry(i, &entries[i])) << i;
  // The 64 has to equal the key width given to InitializeHashCheckTable above. A name table of
  // another key width cannot add a name against those check values, as
  // RefusedInsertionsChangeNothing shows with 63. The table is sized by the number of entries, not
  // of names.
  t.names = NewHashEntryTable(static_cast<uint32_t>(entries.size()), 64);
  for (uint32_t i = 0; i < names.size(); ++i) EXPECT_TRUE(t.names->AddEntry(names[i].c_str(), i, t.blocks.get()));
  return t;
}

// The buffer has exactly the size the table reports, so a save that needed more would be refused
// here. Tests compare the resulting bytes to see whether two tables are equal or whether one has
// changed.
Bytes Save(const HashEntryTable& t) {
  Bytes out(t.GetHashEntryTableBytes());
  EXPECT_TRUE(t.SaveHashEntryTableToBuffer(reinterpret_cast<char*>(out.data()), static_cast<uint32_t>(out.size())));
  return out;
}

Bytes Save(const BlockEntryTable& t) {
  Bytes out(t.GetBlockTableBytes());
  EXPECT_TRUE(t.SaveBlockTableToBuffer(reinterpret_cast<char*>(out.data()), static_cast<uint32_t>(out.size())));
  return out;
}

// The length of the vector is passed as the buffer's limit. The result is null when the layout is
// refused, which the tests check by treating it as a boolean.
Owned<HashEntryTable> ParseHash(const Bytes& b) {
  return HashEntryTable::CreateHashEntryTableFromBuffer(reinterpret_cast<const char*>(b.data()),
                                                        static_cast<uint32_t>(b.size()));
}

Owned<BlockEntryTable> ParseBlocks(const Bytes& b, uint32_t flags = 0x10) {
  return BlockEntryTable::CreateBlockTableFromBuffer(reinterpret_cast<const char*>(b.data()),
                                                     static_cast<uint32_t>(b.size()), flags);
}

// The offset counts bytes from the start of the layout, size field included. Nothing is checked
// against the vector's length, so callers pass only offsets inside the saved head.
uint32_t Get32(const Bytes& b, size_t at) { return KarvelFixtures::Detail::Get32(b.data() + at); }
void Put32(Bytes& b, size_t at, uint32_t v) { KarvelFixtures::Detail::Put32(b.data() + at, v); }

BLOCKENTRY Entry(uint64_t position, uint64_t storedSize, uint64_t fileSize, uint32_t flags) {
  BLOCKENTRY e{};
  e.position = position;
  e.storedSize = storedSize;
  e.fileSize = fileSize;
  e.flags = flags;
  return e;
}

// Only the four fields that are packed into the entry bits are compared. CRC, time and digest are
// kept apart from them and come from GetAttributes.
bool SameEntry(const BLOCKENTRY& a, const BLOCKENTRY& b) {
  return a.position == b.position && a.storedSize == b.storedSize && a.fileSize == b.fileSize && a.flags == b.flags;
}

}  // namespace

// ---- Bit packing -----------------------------------------------------------------

TEST(KarvelBitPacked, FieldsAreLittleEndianFromTheLowBit) {
  BitPacked bits(24, 0);
  ASSERT_TRUE(bits.WriteBits(4, 12, 0xABC));
  EXPECT_EQ(bits.Bytes()[0], 0xC0);  // bits 4-7: the value's low nibble
  EXPECT_EQ(bits.Bytes()[1], 0xAB);
  EXPECT_EQ(bits.Bytes()[2], 0x00);
  EXPECT_EQ(bits.ReadBits(4, 12), 0xABCu);
  // Bit 8 is the low bit of the second byte, 0xAB, so four bits from there give its low nibble,
  // 0xB.
  EXPECT_EQ(bits.ReadBits(8, 4), 0xBu);

  // The second constructor argument is a fill byte. Twelve bits round up to two bytes.
  BitPacked filled(12, 0xFF);
  EXPECT_EQ(filled.ByteCount(), 2u);
  EXPECT_EQ(filled.ReadBits(0, 12), 0xFFFu);
}

// Every width at offsets that straddle byte and word boundaries: the field
// reads back and its neighbours keep their bits.
TEST(KarvelBitPacked, EveryWidthAtEveryAlignment) {
  std::mt19937_64 rng(3);
  for (uint32_t width = 0; width <= 64; ++width) {
    for (uint64_t offset : {0ull, 1ull, 7ull, 57ull, 63ull, 64ull, 71ull, 127ull}) {
      // The 70 spare bits leave room for the 64-bit read behind the field. The 0xA5 fill puts both
      // ones and zeros around it, so a stray write of either kind would show.
      BitPacked bits(offset + width + 70, 0xA5);
      const uint64_t before = bits.ReadBits(offset + width, 64);
      // A read returns at most 64 bits, so for offsets 71 and 127 only the first 64 bits of the
      // array are compared. Offset 0 has nothing below it.
      const uint64_t below = offset ? bits.ReadBits(0, static_cast<uint32_t>(std::min<uint64_t>(offset, 64))) : 0;
      const uint64_t value = rng();
      ASSERT_TRUE(bits.WriteBits(offset, width, value));
      // Shifting a 64-bit value by 64 is undefined in C++, hence the separate case. The value
      // written is not masked first, so the test also shows that bits above the width are dropped:
      // at width 0 nothing is stored and 0 is read back.
      const uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
      EXPECT_EQ(bits.ReadBits(offset, width), value & mask) << width << "@" << offset;
      EXPECT_EQ(bits.ReadBits(offset + width, 64), before) << width << "@" << offset;
      if (offset) {
        EXPECT_EQ(bits.ReadBits(0, static_cast<uint32_t>(std::min<uint64_t>(offset, 64))), below);
      }
    }
  }
}

// The byte-buffer form: little-endian bytes, the last one cut at the width,
// never more bytes than the buffer holds.
TEST(KarvelBitPacked, FieldsThroughByteBuffers) {
  BitPacked bits(40, 0);
  const uint8_t in[3] = {0x34, 0x12, 0xFF};
  // The three bytes form 0xFF1234, and 20 bits keep 0xF1234. Offset 3 makes the field start in the
  // middle of a byte.
  ASSERT_TRUE(bits.WriteBits(3, 20, in, sizeof(in)));
  EXPECT_EQ(bits.ReadBits(3, 20), 0xF1234u);
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  bits.ReadBits(3, 20, out, sizeof(out));
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(out[2], 0x0F);  // bits beyond the width are 0
  EXPECT_EQ(out[3], 0xEE);  // beyond ⌈20 / 8⌉ bytes nothing is written
  bits.ReadBits(3, 20, out, 1);
  EXPECT_EQ(out[1], 0x12);
  const uint8_t one = 0x05;
  ASSERT_TRUE(bits.WriteBits(3, 20, &one, 1));  // missing bytes read as 0
  // The whole 20-bit field is rewritten, not just the byte supplied: the earlier 0xF1234 leaves no
  // bits behind.
  EXPECT_EQ(bits.ReadBits(3, 20), 5u);
  // Bits 30 to 49 would be needed, but the array has only 40.
  EXPECT_FALSE(bits.WriteBits(30, 20, in, sizeof(in)));
}

TEST(KarvelBitPacked, WritesBeyondTheArrayAreRefused) {
  BitPacked bits(100, 0);
  // 36 + 64 is exactly 100, the last place where a full-width field fits; one bit further is
  // refused.
  EXPECT_TRUE(bits.WriteBits(36, 64, ~0ull));
  EXPECT_FALSE(bits.WriteBits(37, 64, 1));
  // This field would fit in the 100 bits, but 64 is the widest that can be passed as one value.
  EXPECT_FALSE(bits.WriteBits(0, 65, 1));
  // The offset is 2^64 - 4, so adding 8 gives 4, which would look like a valid end to a check that
  // just compares the sum with 100.
  EXPECT_FALSE(bits.WriteBits(~0ull - 3, 8, 1));  // the offset's sum wraps
  // An empty field may start right at the end of the array, since it touches no bit.
  EXPECT_TRUE(bits.WriteBits(100, 0, 1));
  // None of the refused writes changed anything: the upper 64 bits are still ones and the lower 36
  // still zeros.
  EXPECT_EQ(bits.ReadBits(36, 64), ~0ull);
  EXPECT_EQ(bits.ReadBits(0, 36), 0u);
}

// ---- The extended hash table -------------------------------------------------------

TEST(KarvelExtendedHashTable, SizesFollowTheEntryCount) {
  // The slot count is the entry count times 4/3, rounded down, so 1000 gives 1333. The index width
  // is the number of bits in the count itself, not in the highest index: 4 entries need 3 bits
  // although their indices end at 3.
  const struct {
    uint32_t entries, slots, indexWidth;
  } cases[] = {{1000, 1333, 10}, {1, 1, 1}, {3, 4, 2}, {4, 5, 3}, {300000, 400000, 19}};
  for (const auto& c : cases) {
    const Owned<HashEntryTable> t = NewHashEntryTable(c.entries, 64);
    EXPECT_EQ(t->slotCount, c.slots) << c.entries;
    EXPECT_EQ(t->slots.size(), c.slots);
    EXPECT_EQ(t->indexWidth, c.indexWidth);
    EXPECT_EQ(t->indexStride, c.indexWidth);
    // The layout is a 32-byte head, one byte for each slot, then the indices packed as bits and
    // rounded up to a byte. For 1000 entries that is 32 + 1333 + 1667 = 3032 bytes.
    EXPECT_EQ(t->GetHashEntryTableBytes(), 32 + c.slots + (uint64_t{c.slots} * c.indexWidth + 7) / 8);
  }
  BlockEntryTable blocks(1000, 0);
  blocks.InitializeHashCheckTable(64);
  // Eight of the 64 key bits are held in the name table's slot byte, which leaves 56 for the block
  // table. For 1000 entries the check values take 7000 bytes.
  EXPECT_EQ(blocks.hashCheckWidth, 56u) << "check values of a 64-bit key";
  EXPECT_EQ(blocks.HashCheckBytes(), 1000u * 56 / 8);

  const Owned<HashEntryTable> narrow = NewHashEntryTable(10, 20);
  EXPECT_EQ(narrow->keyMask, 0xFFFFFu);
  EXPECT_EQ(narrow->topBit, 0x80000u);
  // A key of 8 bits would fill the slot byte and leave no check value, and a key of 65 bits is
  // wider than the 64-bit hash. Both give null instead of a table.
  EXPECT_FALSE(NewHashEntryTable(10, 8));
  EXPECT_FALSE(NewHashEntryTable(10, 65));
}

TEST(KarvelExtendedHashTable, NameHashFoldsCaseAndSlashes) {
  const uint64_t h = HashEntryTable::CalculateHash("Data\\Sub\\File.TXT");
  EXPECT_EQ(HashEntryTable::CalculateHash("data/sub/file.txt"), h);
  EXPECT_EQ(HashEntryTable::CalculateHash("DATA\\SUB/FILE.txt"), h);
  EXPECT_NE(HashEntryTable::CalculateHash("Data\\Sub\\File.TXU"), h);
  // Bytes above 127 are not folded.
  EXPECT_NE(HashEntryTable::CalculateHash("\xC4.txt"), HashEntryTable::CalculateHash("\xE4.txt"));
  EXPECT_EQ(HashEntryTable::CalculateHash(nullptr), HashEntryTable::CalculateHash(""));
  // Names are cut at 259 characters.
  const std::string name259(259, 'x');
  EXPECT_EQ(HashEntryTable::CalculateHash((name259 + "yz").c_str()), HashEntryTable::CalculateHash(name259.c_str()));
  // The name without its first character is 258 long, under the cut, so it must hash differently.
  // This shows that the equality above comes from the cut at 259 and not from ignoring length.
  EXPECT_NE(HashEntryTable::CalculateHash(name259.substr(1).c_str()), HashEntryTable::CalculateHash(name259.c_str()));
  // The fixture library computes the same hash on its own.
  for (const char* name : {"", "(listfile)", "Data\\Sub\\File.TXT", "a/b\\C"})
    EXPECT_EQ(HashEntryTable::CalculateHash(name), KarvelFixtures::ExtendedNameHash(name)) << name;
}

TEST(KarvelExtendedHashTable, EveryInsertedNameIsFound) {
  constexpr uint32_t kCount = 20000;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < kCount; ++i) names.push_back(NameOf(i));
  // 20000 names go into 26666 slots, so about three quarters are full and many searches have to
  // step past other names.
  const Tables t = Build(SomeEntries(kCount), names);
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(t.names->GetEntry(names[i].c_str(), t.blocks.get()), i) << names[i];
    // Case and slashes do not matter; the precomputed hash gives the same.
    std::string other = names[i];
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (char& c : other) c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(t.names->GetEntry(HashEntryTable::CalculateHash(other.c_str()), t.blocks.get()), i);
  }
  for (uint32_t i = kCount; i < kCount + 2000; ++i)
    EXPECT_EQ(t.names->GetEntry(NameOf(i).c_str(), t.blocks.get()), kNoBlockIndex);
  EXPECT_EQ(t.names->GetEntry(names[0].c_str(), nullptr), kNoBlockIndex) << "no block table, no check value";
}

TEST(KarvelExtendedHashTable, RefusedInsertionsChangeNothing) {
  const Vector<BLOCKENTRY> entries = SomeEntries(4);
  // Three names leave a free block and two free slots out of five, so the refusals below cannot be
  // put down to a full table.
  Tables t = Build(entries, {"a", "b", "c"});
  const Bytes names = Save(*t.names), blocks = Save(*t.blocks);
  EXPECT_FALSE(t.names->AddEntry("B", 3, t.blocks.get())) << "present already";
  // Four entries allow indices 0 to 3.
  EXPECT_FALSE(t.names->AddEntry("d", 4, t.blocks.get())) << "no such block";
  EXPECT_FALSE(t.names->AddEntry("d", 3, nullptr));
  // Both tables are compared because an insertion involves both: the slot and index in the name
  // table and the check value in the block table. A refusal halfway through would show up in one
  // of them.
  EXPECT_EQ(Save(*t.names), names);
  EXPECT_EQ(Save(*t.blocks), blocks);

  // 4 entries give 5 slots; the sixth name finds no free slot.
  Owned<BlockEntryTable> many = NewBlockEntryTable(6, 0);
  // Six blocks are made so that index 5 is valid and the sixth refusal can only come from the
  // slots. The entries are never packed, because lookups by name need just the check values.
  many->InitializeHashCheckTable(64);
  Owned<HashEntryTable> small = NewHashEntryTable(4, 64);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(small->AddEntry(NameOf(i).c_str(), i, many.get()));
  EXPECT_FALSE(small->AddEntry(NameOf(5).c_str(), 5, many.get())) << "full";
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(small->GetEntry(NameOf(i).c_str(), many.get()), i);

  // A check-value array of another key width cannot confirm a match.
  Owned<HashEntryTable> wide = NewHashEntryTable(6, 63);
  EXPECT_FALSE(wide->AddEntry("a", 0, many.get()));
}

// Narrow keys collide: names whose keys share slot byte and check value
// cannot both go in, and every name that went in is found.
TEST(KarvelExtendedHashTable, NarrowKeysCollide) {
  Owned<BlockEntryTable> blocks = NewBlockEntryTable(2000, 0);
  blocks->InitializeHashCheckTable(12);
  Owned<HashEntryTable> t = NewHashEntryTable(2000, 12);
  // This mirrors the table's key: the hash cut to 12 bits with the top bit forced on. Eleven bits
  // stay free, so there are 2048 possible keys for 2000 names and collisions are practically
  // certain.
  auto keyOf = [](uint32_t i) { return (HashEntryTable::CalculateHash(NameOf(i).c_str()) & 0xFFF) | 0x800; };
  std::set<uint64_t> keys;
  uint32_t refused = 0;
  for (uint32_t i = 0; i < 2000; ++i) {
    const bool added = t->AddEntry(NameOf(i).c_str(), i, blocks.get());
    // The set serves as a model of the table. Inserting into it succeeds exactly when the key is
    // new, and AddEntry has to give the same answer for each name.
    EXPECT_EQ(added, keys.insert(keyOf(i)).second) << i;
    refused += !added;
  }
  EXPECT_GT(refused, 0u);
  // Refused names are looked up too. They still find something, since the table cannot tell them
  // from the name that took the key first, so the key of the found block is compared and not its
  // index.
  for (uint32_t i = 0; i < 2000; ++i) {
    const uint32_t found = t->GetEntry(NameOf(i).c_str(), blocks.get());
    ASSERT_NE(found, kNoBlockIndex);
    EXPECT_EQ(keyOf(found), keyOf(i)) << "the first name of that key";
  }
}

// ---- The extended block table ------------------------------------------------------

TEST(KarvelExtendedBlockTable, LayoutFromTheLargestValues) {
  Vector<BLOCKENTRY> entries(2, BLOCKENTRY{});
  entries[0] = Entry(0x1FFFF, 10, 20, kPlain);
  entries[1] = Entry(0x100, 5, 5, kPlain);
  BlockEntryTable one(2, 0);
  one.InitializeBlockTable(entries);
  // Each field is as wide as the largest value in any entry needs: 0x1FFFF takes 17 bits, file
  // size 20 takes 5 and stored size 10 takes 4.
  EXPECT_EQ(one.fieldWidth[BlockEntryTable::kPosition], 17u) << "0x1FFFF";
  EXPECT_EQ(one.fieldWidth[BlockEntryTable::kFileSize], 5u);
  EXPECT_EQ(one.fieldWidth[BlockEntryTable::kStoredSize], 4u);
  EXPECT_EQ(one.fieldWidth[BlockEntryTable::kFlagIndex], 0u) << "one flag value needs no index";
  // Position and file size come first, 17 + 5 = 22 bits, and the stored size follows them. Its 4
  // bits bring the entry to 26, as the flag index adds none.
  EXPECT_EQ(one.fieldOffset[BlockEntryTable::kStoredSize], 22u);
  EXPECT_EQ(one.entryWidth, 26u);
  for (uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(one.PackEntry(i, &entries[i]));
  BLOCKENTRY out;
  ASSERT_TRUE(one.UnpackEntry(1, &out));
  EXPECT_TRUE(SameEntry(out, entries[1]));
  EXPECT_EQ(out.flags, kPlain) << "the single value applies to every entry";

  // With more than one flag value, the width is the number of bits in the count of values. Two
  // values therefore get 2 bits and four get 3, so the field can hold indices that name no value;
  // the test of a bad flag index relies on this.
  const struct {
    uint32_t values, width;
  } flagIndex[] = {{2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}};
  for (const auto& c : flagIndex) {
    Vector<BLOCKENTRY> several(c.values, BLOCKENTRY{});
    for (uint32_t i = 0; i < c.values; ++i) several[i].flags = kBlockExists | i;
    BlockEntryTable t(c.values, 0);
    t.InitializeBlockTable(several);
    EXPECT_EQ(t.fieldWidth[BlockEntryTable::kFlagIndex], c.width) << c.values;
    EXPECT_EQ(t.flagValues.size(), c.values);
  }

  // Positions beyond 4 GiB take more than 32 bits.
  entries[0].position = 0x123456789ABull;
  BlockEntryTable wide(2, 0);
  wide.InitializeBlockTable(entries);
  // 0x123456789AB has ten hex digits after the leading 1, which makes 40 + 1 bits.
  EXPECT_EQ(wide.fieldWidth[BlockEntryTable::kPosition], 41u);
  ASSERT_TRUE(wide.PackEntry(0, &entries[0]));
  ASSERT_TRUE(wide.UnpackEntry(0, &out));
  EXPECT_EQ(out.position, 0x123456789ABull);
}

TEST(KarvelExtendedBlockTable, PackingRefusesWhatTheLayoutCannotHold) {
  Vector<BLOCKENTRY> entries = SomeEntries(3);
  BlockEntryTable t(3, 0);
  t.InitializeBlockTable(entries);
  BLOCKENTRY e = entries[0];
  // The last entry has the largest position and so sets the field's width. Four times that value
  // needs two bits more.
  e.position = entries[2].position * 4;
  EXPECT_FALSE(t.PackEntry(0, &e)) << "position wider than its field";
  e = entries[0];
  e.flags = 0x80000001;
  EXPECT_FALSE(t.PackEntry(0, &e)) << "flags not among the values";
  EXPECT_FALSE(t.PackEntry(3, &entries[0])) << "index beyond the table";
  BLOCKENTRY out;
  // The three refused calls above do not count as packing, and InitializeBlockTable alone does not
  // make an entry readable.
  EXPECT_FALSE(t.UnpackEntry(0, &out)) << "nothing packed yet";
}

TEST(KarvelExtendedBlockTable, FlagIndexBeyondTheValuesFailsToUnpack) {
  Vector<BLOCKENTRY> entries = SomeEntries(8);
  // The random flags are replaced so that exactly two values exist. Their index field is 2 bits
  // wide and can hold the 2 written below, while only 0 and 1 name a value.
  entries[0].flags = kPlain;
  entries[1].flags = kSectored;
  for (uint32_t i = 2; i < 8; ++i) entries[i].flags = kPlain;
  BlockEntryTable t(8, 0);
  t.InitializeBlockTable(entries);
  ASSERT_EQ(t.flagValues.size(), 2u);
  for (uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(t.PackEntry(i, &entries[i]));
  // A field's bit position is the entry's index times the entry width plus the field's offset in
  // the entry.
  const uint64_t at = 5ull * t.entryWidth + t.fieldOffset[BlockEntryTable::kFlagIndex];
  ASSERT_TRUE(t.entries->WriteBits(at, t.fieldWidth[BlockEntryTable::kFlagIndex], 2));
  BLOCKENTRY out;
  EXPECT_FALSE(t.UnpackEntry(5, &out));
  // The bad index harms only its own entry; the one before it still unpacks.
  EXPECT_TRUE(t.UnpackEntry(4, &out));
}

// The open flags choose which attributes the table keeps; the others are
// dropped quietly.
TEST(KarvelExtendedBlockTable, AttributesKeptByTheOpenFlags) {
  const Tarnwick::Util::Digest<16> md5{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  const Vector<BLOCKENTRY> entries = SomeEntries(12);
  // The three rounds keep no attributes, all five kinds, and only the delta flags. The last shows
  // that each kind depends on its own flag.
  for (uint32_t flags : {0u, kKeepMD5s | kKeepCRCs | kKeepTimes | kKeepMD5Checks | kKeepDeltas, kKeepDeltas}) {
    BlockEntryTable t(12, flags);
    t.InitializeBlockTable(entries);
    for (uint32_t i = 0; i < 12; ++i) ASSERT_TRUE(t.PackEntry(i, &entries[i]));
    t.SetCrc(3, 0xC0FFEE);
    t.SetTimestamp(3, 0x01D9000000000000);
    t.SetMD5(3, md5);
    t.SetMD5Check(3, true);
    t.SetIsDelta(9, true);
    t.SetIsDelta(9, false);  // only ever sets
    t.SetCrc(12, 1);         // beyond the table: nothing
    BLOCKENTRY e;
    ASSERT_TRUE(t.UnpackEntry(3, &e));
    // UnpackEntry fills in the packed fields and GetAttributes adds the kept arrays' values. A
    // kind that is not kept reads as zero or false, even though its setter was called.
    t.GetAttributes(3, &e);
    EXPECT_EQ(e.crc, flags & kKeepCRCs ? 0xC0FFEEu : 0u);
    EXPECT_EQ(e.fileTime, flags & kKeepTimes ? 0x01D9000000000000u : 0u);
    EXPECT_EQ(e.md5, flags & kKeepMD5s ? md5 : Tarnwick::Util::Digest<16>{});
    EXPECT_EQ(e.md5Check, (flags & kKeepMD5Checks) != 0);
    EXPECT_EQ(t.GetMD5Check(3), (flags & kKeepMD5Checks) != 0);
    EXPECT_FALSE(t.GetMD5Check(2));
    BLOCKENTRY nine;
    ASSERT_TRUE(t.UnpackEntry(9, &nine));
    t.GetAttributes(9, &nine);
    EXPECT_EQ(nine.isDelta, (flags & kKeepDeltas) != 0);
    if (flags & kKeepDeltas) {
      // Twelve flags take two bytes. They are numbered from the high bit, unlike the fields of
      // BitPacked: entry 9 is the second flag of byte 1, so 0x80 >> 1 = 0x40.
      ASSERT_EQ(t.deltaFlags.size(), 2u);
      EXPECT_EQ(t.deltaFlags[1], 0x40) << "entry 9: bit 0x40 of the second byte";
    }
  }
}

// ---- Stored layouts ----------------------------------------------------------------

TEST(KarvelExtendedTables, RoundTripKeepsBytesAndFindsEveryName) {
  // One and two entries give one and two slots, so those tables are completely full and the search
  // for the missing name at the end has to stop without meeting a free slot.
  for (uint32_t count : {1u, 2u, 9u, 1000u, 12345u}) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) names.push_back(NameOf(i));
    const Vector<BLOCKENTRY> entries = SomeEntries(count, count * 1000ull, count);
    const Tables t = Build(entries, names);
    const Bytes hashBytes = Save(*t.names), blockBytes = Save(*t.blocks);
    // The first 32-bit value of either layout is its total size in bytes, head included.
    EXPECT_EQ(Get32(hashBytes, 0), hashBytes.size());
    EXPECT_EQ(Get32(blockBytes, 0), blockBytes.size());

    const Owned<HashEntryTable> hash = ParseHash(hashBytes);
    const Owned<BlockEntryTable> blocks = ParseBlocks(blockBytes);
    ASSERT_TRUE(hash && blocks) << count;
    // Saving the parsed tables again must give the same bytes, which shows that parsing loses no
    // stored field. The lookups below then show that the parsed pair also works together.
    EXPECT_EQ(Save(*hash), hashBytes) << count;
    EXPECT_EQ(Save(*blocks), blockBytes) << count;
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(hash->GetEntry(names[i].c_str(), blocks.get()), i) << names[i];
      BLOCKENTRY e;
      ASSERT_TRUE(blocks->UnpackEntry(i, &e));
      ASSERT_TRUE(SameEntry(e, entries[i])) << i;
    }
    EXPECT_EQ(hash->GetEntry("not\\there", blocks.get()), kNoBlockIndex);
  }
}

// Buffers too small for the layout are refused; the size field is what the
// parser bounds everything by, so trailing bytes are ignored.
TEST(KarvelExtendedTables, BufferSizes) {
  const Tables t = Build(SomeEntries(50), {"a", "b"});
  Bytes hashBytes = Save(*t.names), blockBytes = Save(*t.blocks);
  char small[8];
  EXPECT_FALSE(t.names->SaveHashEntryTableToBuffer(nullptr, 1 << 20));
  // The buffer really has 8 bytes while the call claims one less than needed, so the refusal has
  // to come before anything is written.
  EXPECT_FALSE(t.names->SaveHashEntryTableToBuffer(small, t.names->GetHashEntryTableBytes() - 1));
  EXPECT_FALSE(t.blocks->SaveBlockTableToBuffer(nullptr, 1 << 20));
  EXPECT_FALSE(t.blocks->SaveBlockTableToBuffer(small, t.blocks->GetBlockTableBytes() - 1));

  EXPECT_FALSE(HashEntryTable::CreateHashEntryTableFromBuffer(nullptr, 100));
  EXPECT_FALSE(BlockEntryTable::CreateBlockTableFromBuffer(nullptr, 100, 0));
  // The last cut leaves 31 bytes, one less than the hash table's head. The block table's last cut
  // likewise leaves 75 bytes of its 76-byte head.
  for (size_t cut : {size_t{1}, size_t{10}, hashBytes.size() - 31})
    EXPECT_FALSE(ParseHash(Bytes(hashBytes.begin(), hashBytes.end() - static_cast<ptrdiff_t>(cut)))) << cut;
  for (size_t cut : {size_t{1}, size_t{10}, blockBytes.size() - 75})
    EXPECT_FALSE(ParseBlocks(Bytes(blockBytes.begin(), blockBytes.end() - static_cast<ptrdiff_t>(cut)))) << cut;
  hashBytes.resize(hashBytes.size() + 5, 0xEE);
  blockBytes.resize(blockBytes.size() + 5, 0xEE);
  EXPECT_TRUE(ParseHash(hashBytes));
  EXPECT_TRUE(ParseBlocks(blockBytes));
}

// Every count, width and length of the stored layouts is checked before it
// sizes or reads anything: each forged field makes the data refused.
TEST(KarvelExtendedTables, ForgedHashTableFieldsAreRefused) {
  const Tables t = Build(SomeEntries(1000), {"a", "b", "c"});
  const Bytes good = Save(*t.names);
  // For 1000 entries these are 1333 slots, a stride of 10 bits and 1667 index bytes. The forged
  // values stay close to them: 999 entries would give 1332 slots, and a stride of 11 would need
  // 1833 index bytes.
  const uint32_t slots = Get32(good, 8), stride = Get32(good, 16), indexBytes = Get32(good, 28);
  const struct {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"size beyond the buffer", 0, static_cast<uint32_t>(good.size() + 1)},
      {"size below the head", 0, 31},
      {"no entries", 4, 0},
      {"entry count that does not give the slot count", 4, 999},
      {"huge entry count", 4, 0xFFFFFFFF},
      {"slot count above the entry count's", 8, slots + 1},
      {"slot count below the entry count's", 8, slots - 1},
      {"key width 8", 12, 8},
      {"key width 65", 12, 65},
      {"key width far beyond 64", 12, 0x80000000},
      {"stride beyond 64", 16, 65},
      {"index width beyond the stride", 24, stride + 1},
      {"index width beyond 32", 24, 33},
      {"index array larger than the slots need", 28, indexBytes + 1},
      {"index array smaller than the slots need", 28, indexBytes - 1},
      {"stride larger than the index array", 16, stride + 1},
  };
  // The untouched data must parse first; otherwise the refusals below would prove nothing about
  // the forged fields.
  ASSERT_TRUE(ParseHash(good));
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so exactly one field is wrong at a time.
    Bytes forged = good;
    Put32(forged, c.at, c.value);
    EXPECT_FALSE(ParseHash(forged)) << c.what;
    // The fixture library's own reader refuses the same data.
    KarvelFixtures::ExtendedTables parsed;
    // The fixture's parser returns an error text, and an empty one means success.
    EXPECT_NE(KarvelFixtures::Detail::ParseHetData(forged.data(), forged.size(), parsed), "") << c.what;
  }
}

TEST(KarvelExtendedTables, ForgedBlockTableFieldsAreRefused) {
  const Vector<BLOCKENTRY> entries = SomeEntries(1000);
  const Tables t = Build(entries, {"a"});
  const Bytes good = Save(*t.blocks);
  // The check stride is 56 bits and the array is 7000 bytes for 1000 entries, so a count of 1001
  // would need 7007. One bit more of entry width would likewise ask for 125 more bytes of packed
  // entries than are stored.
  const uint32_t width = Get32(good, 12), checkStride = Get32(good, 56), checkBytes = Get32(good, 68);
  const uint32_t flags = Get32(good, 72);
  const struct {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"size beyond the buffer", 0, static_cast<uint32_t>(good.size() + 1)},
      {"size below the head", 0, 75},
      {"no entries", 4, 0},
      {"more entries than the arrays hold", 4, 1001},
      {"huge entry count", 4, 0xFFFFFFFF},
      {"entry width below its fields", 12, width - 1},
      {"entry width beyond the packed entries", 12, width + 1},
      {"position width beyond 64", 36, 65},
      {"position field beyond the entry", 36, width + 1},
      {"file-size offset beyond the entry", 20, width},
      {"further field beyond the entry", 32, width + 1},
      {"hash-check width beyond its stride", 64, checkStride + 1},
      {"hash-check width beyond 64", 64, 65},
      {"hash-check offset beyond its stride", 60, 1},
      {"hash-check array larger than the entries need", 68, checkBytes + 1},
      {"hash-check array smaller than the entries need", 68, checkBytes - 1},
      {"no flag values", 72, 0},
      {"flag values beyond the data", 72, flags + 1000},
      {"huge flag-value count", 72, 0x40000000},
  };
  ASSERT_TRUE(ParseBlocks(good));
  for (const auto& c : cases) {
    Bytes forged = good;
    Put32(forged, c.at, c.value);
    EXPECT_FALSE(ParseBlocks(forged)) << c.what;
    KarvelFixtures::ExtendedTables parsed;
    EXPECT_NE(KarvelFixtures::Detail::ParseBetData(forged.data(), forged.size(), parsed), "") << c.what;
  }

  // Entries of no bits at all would let a few bytes claim any count.
  Vector<BLOCKENTRY> zero(4, BLOCKENTRY{});
  // Position and sizes are all 0 and the single flag value needs no index, so every field has
  // width 0 and so has the entry. Packing such entries works; it is the parser that turns them
  // away, with the true count as well as with a huge one.
  for (BLOCKENTRY& e : zero) e.flags = kPlain;
  BlockEntryTable empty(4, 0);
  empty.InitializeBlockTable(zero);
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(empty.PackEntry(i, &zero[i]));
  Bytes nothing = Save(empty);
  EXPECT_EQ(Get32(nothing, 12), 0u);
  EXPECT_FALSE(ParseBlocks(nothing));
  Put32(nothing, 4, 0x7FFFFFFF);
  EXPECT_FALSE(ParseBlocks(nothing));
}

// A stored index that names no block of the block table is never followed.
TEST(KarvelExtendedTables, IndicesBeyondTheBlockTableAreNotFollowed) {
  const Tables t = Build(SomeEntries(100), {"a"});
  Bytes hashBytes = Save(*t.names);
  const Owned<BlockEntryTable> blocks = ParseBlocks(Save(*t.blocks));
  // The slot of "a" names block 0; point it at 127 (the 7-bit field's
  // largest value) and give block 0's check value to nothing.
  const Owned<HashEntryTable> hash = ParseHash(hashBytes);
  // Just one name was inserted and a zero slot byte means free, so the first nonzero slot belongs
  // to "a".
  uint32_t slot = 0;
  while (hash->slots[slot] == 0) ++slot;
  // Only the index changes. The slot byte still matches "a", so the search reads the index and has
  // to reject 127 by comparing it with the 100 blocks.
  ASSERT_TRUE(hash->indices->WriteBits(uint64_t{slot} * hash->indexStride, hash->indexWidth, 127));
  EXPECT_EQ(hash->GetEntry("a", blocks.get()), kNoBlockIndex);
  // A table of all-full slots whose indices name nothing ends its probe.
  std::fill(hash->slots.begin(), hash->slots.end(), hash->slots[slot]);
  EXPECT_EQ(hash->GetEntry("a", blocks.get()), kNoBlockIndex);
  // With no free slot left to stop it, a search has to end by itself after going through the slots
  // once.
  EXPECT_EQ(hash->GetEntry("b", blocks.get()), kNoBlockIndex);
}

// ---- Agreement with the fixture library ----------------------------------------------

// The fixture builds extended tables on its own from the same layouts: ours
// built from the same entries and names are the same bytes, and each side
// reads the other's.
TEST(KarvelExtendedTables, AgreeWithTheFixtureLibrary) {
  namespace kf = KarvelFixtures;
  kf::ArchiveRecipe recipe;
  recipe.version = 3;
  recipe.extendedTables = true;
  recipe.md5ChunkSize = 4096;
  for (int i = 0; i < 700; ++i)
    recipe.files.push_back({.name = NameOf(i), .data = Bytes(i % 50, uint8_t(i)),
                          .flags = i % 3 ? kf::kFlagExists : kf::kFlagExists | kf::kFlagCompressed});
  for (bool compress : {false, true}) {
    recipe.compressTables = compress;
    const kf::BuiltArchive built = kf::Build(recipe);
    const kf::CheckedArchive checked = kf::Check(built.bytes);
    ASSERT_TRUE(checked.ok() && checked.extended.present);

    Bytes het, bet;
    // Unwrapping gives the bare layout in the form that ParseHash and ParseBlocks take. An empty
    // return text means success, and each table has its own magic and key.
    ASSERT_EQ(kf::Detail::UnwrapExtendedTable(built.bytes.data() + built.hetAt, built.hetStored, kf::kHetMagic,
                                              System_KVLEncrypt::kHashTableKey, het),
              "");
    ASSERT_EQ(kf::Detail::UnwrapExtendedTable(built.bytes.data() + built.betAt, built.betStored, kf::kBetMagic,
                                              System_KVLEncrypt::kBlockTableKey, bet),
              "");
    const Owned<HashEntryTable> hash = ParseHash(het);
    const Owned<BlockEntryTable> blocks = ParseBlocks(bet);
    ASSERT_TRUE(hash && blocks);
    // Parsing the fixture's bytes and saving them again must change nothing, so both sides agree
    // on every stored field and not only on lookup results.
    EXPECT_EQ(Save(*hash), het);
    EXPECT_EQ(Save(*blocks), bet);
    ASSERT_EQ(blocks->entryCount, built.blockTable.size());
    for (uint32_t i = 0; i < blocks->entryCount; ++i) {
      BLOCKENTRY e;
      ASSERT_TRUE(blocks->UnpackEntry(i, &e));
      const kf::BlockEntry& b = built.blockTable[i];
      ASSERT_TRUE(e.position == b.position && e.storedSize == b.storedSize && e.fileSize == b.fileSize &&
                  e.flags == b.flags)
          << i;
    }
    for (const kf::PlacedFile& f : built.files)
      EXPECT_EQ(hash->GetEntry(f.name.c_str(), blocks.get()), checked.extended.Lookup(f.name)) << f.name;

    // Ours, built from the fixture's block table and its names in list-file
    // order (the internal files last), are the fixture's bytes.
    Vector<BLOCKENTRY> entries;
    std::vector<std::string> names;
    for (const kf::BlockEntry& b : built.blockTable)
      entries.push_back(Entry(b.position, b.storedSize, b.fileSize, b.flags));
    // The Build helper is not used because it gives name i to block i, while here each name goes
    // to the block that the checker found for it. The name table is filled in once the block table
    // is ready.
    Tables ours{NewBlockEntryTable(static_cast<uint32_t>(entries.size()), 0x10), nullptr};
    ours.blocks->InitializeBlockTable(entries);
    ours.blocks->InitializeHashCheckTable(64);
    for (uint32_t i = 0; i < entries.size(); ++i) ASSERT_TRUE(ours.blocks->PackEntry(i, &entries[i]));
    ours.names = NewHashEntryTable(static_cast<uint32_t>(entries.size()), 64);
    // The order of insertion shows in the bytes: when names compete for a slot, the earlier one
    // takes it and the later one moves on. Another order could find every name and still fail the
    // comparison.
    for (const std::string& name : checked.listFile)
      ASSERT_TRUE(ours.names->AddEntry(name.c_str(), checked.Find(name)->blockIndex, ours.blocks.get()));
    for (const char* special : {kf::kSignatureName, kf::kListFileName, kf::kAttributesName})
      if (const kf::CheckedFile* f = checked.Find(special);
          f && std::find(checked.listFile.begin(), checked.listFile.end(), special) == checked.listFile.end()) {
        // An internal file is added only if the archive has it and the list file does not name it
        // already, since a second insertion of the same name would be refused.
        ASSERT_TRUE(ours.names->AddEntry(special, f->blockIndex, ours.blocks.get()));
      }
    EXPECT_EQ(Save(*ours.names), het);
    EXPECT_EQ(Save(*ours.blocks), bet);
  }
}

// ---- The signature hash table ---------------------------------------------------------

TEST(KarvelSignatureHashTable, DigestsByNameWithoutRegardToCase) {
  const Tarnwick::Util::Digest<16> one{{1}}, two{{2}};
  SignatureHashTable table;
  EXPECT_TRUE(table.AddEntry("Data\\File.TXT", one));
  Tarnwick::Util::Digest<16> out{};
  ASSERT_TRUE(table.GetEntry("data\\file.txt", &out));
  EXPECT_EQ(out, one);
  // The entry exists, but without a place for the digest the call reports failure.
  EXPECT_FALSE(table.GetEntry("data\\file.txt", nullptr));
  EXPECT_FALSE(table.GetEntry("data/file.txt", &out)) << "slashes are part of the name here";

  // Adding a name that is already there succeeds and overwrites its digest, whereas HashEntryTable
  // refuses the second insertion.
  EXPECT_TRUE(table.AddEntry("DATA\\FILE.TXT", two)) << "replaces";
  ASSERT_TRUE(table.GetEntry("Data\\File.txt", &out));
  EXPECT_EQ(out, two);

  // Names are cut at 259 characters.
  const std::string name259(259, 'q');
  EXPECT_TRUE(table.AddEntry((name259 + "tail").c_str(), one));
  ASSERT_TRUE(table.GetEntry(name259.c_str(), &out));
  EXPECT_EQ(out, one);

  EXPECT_TRUE(table.DelEntry("data\\FILE.txt"));
  // The result tells whether something was removed, so deleting the same name again gives false.
  EXPECT_FALSE(table.DelEntry("data\\FILE.txt"));
  EXPECT_FALSE(table.GetEntry("Data\\File.TXT", &out));
  // Deleting one name leaves the others in place.
  EXPECT_TRUE(table.GetEntry(name259.c_str(), &out));
  table.Clear();
  EXPECT_FALSE(table.GetEntry(name259.c_str(), &out));
  // The table can be filled again after Clear.
  EXPECT_TRUE(table.AddEntry("again", two));
  EXPECT_TRUE(table.GetEntry("AGAIN", &out));
}
