// The archive cipher, the name hashes and their constants.
#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Cipher/KeyTable.h"
#include "Karvel/Codecs/CoderInputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

using namespace System_KVLEncrypt;
using KarvelTest::Bytes;

namespace {

// The kinds also serve as array indexes below, in listfile[kind] and values[kind], so their values
// must stay within 0 to 3.
constexpr HashType::HashKind kKinds[] = {HashType::TablePosition, HashType::NameCheckA, HashType::NameCheckB,
                                         HashType::FileKey};

// Word i of a buffer, little-endian as the cipher reads it.
uint32_t WordAt(const Bytes& b, size_t i) {
  // Each byte is widened to uint32_t before the shift; a plain byte would become a signed int, and
  // 0x80 or more shifted by 24 would reach its sign bit. Bytes 78 56 34 12 give 0x12345678.
  return uint32_t{b[4 * i]} | uint32_t{b[4 * i + 1]} << 8 | uint32_t{b[4 * i + 2]} << 16 | uint32_t{b[4 * i + 3]} << 24;
}

}  // namespace

// Rows that repeat words would make hashes of different names collide.
TEST(KarvelKeyTable, AllWordsAndConstantsAreDistinct) {
  std::set<uint32_t> words;
  for (const auto& row : kKeyTable) words.insert(row.begin(), row.end());
  // Five rows of 256 words make 1280, and a repeated word would leave the set smaller.
  EXPECT_EQ(words.size(), 1280u);
  // The five constants join the same set, so 1285 is reached only if none equals another or any
  // word of the table.
  for (uint32_t c : {kHashSeed1, kHashSeed2, kKeyScheduleAddend, kHashTableKey, kBlockTableKey}) words.insert(c);
  EXPECT_EQ(words.size(), 1285u);
}

TEST(KarvelKeyTable, WordsAreWellMixed) {
  // Every bit position is set in about half of the words.
  for (int bit = 0; bit < 32; ++bit) {
    int set = 0;
    for (const auto& row : kKeyTable)
      for (uint32_t w : row) set += (w >> bit) & 1;
    // The two limits are 512 and 768 of the 1280 words, both exclusive.
    EXPECT_GT(set, 1280 * 4 / 10) << bit;
    EXPECT_LT(set, 1280 * 6 / 10) << bit;
  }
}

// The values are part of the archive format: archives already written can
// only be read while they stay exactly these.
TEST(KarvelKeyTable, ValuesAreFixed) {
  EXPECT_EQ(kKeyTable[0][0], 0x4BFA61F8u);
  EXPECT_EQ(kKeyTable[4][255], 0x53D9F24Bu);
  EXPECT_EQ(kHashSeed1, 0x098CCA7Bu);
  EXPECT_EQ(kHashSeed2, 0x8867A66Cu);
  EXPECT_EQ(kKeyScheduleAddend, 0x56D16A35u);
  EXPECT_EQ(kHashTableKey, 0xF67F581Cu);
  EXPECT_EQ(kBlockTableKey, 0xAA4E3A85u);

  // The expected hashes stand in the order of the kinds' values, since kind is the index.
  const uint32_t listfile[] = {0x98844CED, 0x7865BD6F, 0x4F21CF7B, 0x7FA437ED};
  for (auto kind : kKinds) EXPECT_EQ(Hash("(listfile)", kind), listfile[kind]) << kind;
  EXPECT_EQ(Hash("", HashType::FileKey), kHashSeed1);

  Bytes block(16);
  for (uint8_t i = 0; i < 16; ++i) block[i] = i;
  Encrypt(block.data(), 16, kHashTableKey);
  // Fixed ciphertext catches what a round trip cannot: a change made alike to Encrypt and Decrypt
  // would still restore the data but could not read existing archives.
  const uint32_t cipher[] = {0xED36D6CE, 0x9F875C3B, 0x5F10B58D, 0x3370E12F};
  for (size_t w = 0; w < 4; ++w) EXPECT_EQ(WordAt(block, w), cipher[w]) << w;
}

TEST(KarvelNameHash, CaseAndSlashKindDoNotMatter) {
  const std::pair<const char*, const char*> same[] = {
      {"data/file.txt", "DATA\\FILE.TXT"},
      {"Interface/Glue/Main.xml", "interface\\glue\\main.XML"},
      {"a", "A"},
      {"/", "\\"},
      {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
  };
  for (const auto& [a, b] : same)
    for (auto kind : kKinds) EXPECT_EQ(Hash(a, kind), Hash(b, kind)) << a << " kind " << kind;
}

TEST(KarvelNameHash, OnlyAsciiLettersAndSlashAreFolded) {
  for (int b = 0; b < 256; ++b) {
    const bool lower = b >= 'a' && b <= 'z';
    // The whole table is compared byte by byte: 'a' (97) maps to 'A' (65), the forward slash to
    // the backslash, and other bytes to themselves.
    const int expected = lower ? b - 32 : b == '/' ? '\\' : b;
    EXPECT_EQ(s_fixpath[b], expected) << b;
  }
  // Latin-1 and UTF-8 letters above 127 keep their case.
  for (auto kind : kKinds) {
    EXPECT_NE(Hash("\xE9t\xE9", kind), Hash("\xC9T\xC9", kind));
    EXPECT_NE(Hash("caf\xC3\xA9", kind), Hash("CAF\xC3\x89", kind));
    // Only the ASCII letters differ here, so the hashes agree even with the two bytes of the
    // accented letter in the name.
    EXPECT_EQ(Hash("caf\xC3\xA9", kind), Hash("CAF\xC3\xA9", kind));
    EXPECT_NE(Hash("a-b", kind), Hash("a_b", kind));
  }
}

TEST(KarvelNameHash, KindsAndNamesSpread) {
  std::set<uint32_t> values[4];
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "Data\\Maps\\Tile" + std::to_string(i) + ".blp";
    for (auto kind : kKinds) values[kind].insert(Hash(name.c_str(), kind));
  }
  // At most nine of the 20000 names may share a value with another. Evenly spread 32-bit hashes
  // would be expected to collide less than once.
  for (const auto& v : values) EXPECT_GT(v.size(), 19990u);
  // The same name under different kinds gives different values.
  std::set<uint32_t> perKind;
  for (auto kind : kKinds) perKind.insert(Hash("(attributes)", kind));
  EXPECT_EQ(perKind.size(), 4u);
}

TEST(KarvelCipher, RoundTripLeavesTailBytes) {
  const Bytes original = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Bytes b = original;
  // Only whole 4-byte words are coded: of 10 bytes the first 8 change, and the last 2 must stay as
  // they were in both directions.
  Encrypt(b.data(), 10, 0x12345678);
  EXPECT_NE(Bytes(b.begin(), b.begin() + 8), Bytes(original.begin(), original.begin() + 8));
  EXPECT_EQ(b[8], 9);
  EXPECT_EQ(b[9], 10);
  Decrypt(b.data(), 10, 0x12345678);
  EXPECT_EQ(b, original);

  Bytes three = {7, 8, 9};
  // Three bytes hold no whole word, so both calls must leave the buffer alone.
  Decrypt(three.data(), 3, 42);
  EXPECT_EQ(three, (Bytes{7, 8, 9}));
  Encrypt(three.data(), 3, 42);
  EXPECT_EQ(three, (Bytes{7, 8, 9}));
}

TEST(KarvelCipher, RoundTripsLargeBuffersUnderManyKeys) {
  // 65539 is 16384 words and 3 bytes over, so the long runs cover the uncoded tail as well.
  const Bytes original = KarvelTest::RandomBytes(65539);
  for (uint32_t key : {0u, 1u, 0xFFFFFFFFu, kHashTableKey, kBlockTableKey, 0x80000000u}) {
    Bytes b = original;
    Encrypt(b.data(), static_cast<uint32_t>(b.size()), key);
    Decrypt(b.data(), static_cast<uint32_t>(b.size()), key);
    EXPECT_EQ(b, original) << key;
  }
  Bytes a = original, b = original;
  // Just the first 4096 bytes are coded; the rest stays equal in a and b, so the difference must
  // come from the keys.
  Encrypt(a.data(), 4096, 1);
  Encrypt(b.data(), 4096, 2);
  EXPECT_NE(a, b);
  Bytes wrong = a;
  Decrypt(wrong.data(), 4096, 2);
  EXPECT_NE(wrong, original);
}

TEST(KarvelCipher, EachWordDependsOnThePlaintextBeforeIt) {
  const Bytes base = KarvelTest::RandomBytes(64);
  Bytes encrypted = base;
  Encrypt(encrypted.data(), 64, 0xC0FFEE);
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    Bytes changed = base;
    // One bit of word i is flipped. For i = 3 that is in byte 13: words 0 to 2 must encrypt as
    // before, while words 3 to 15 must all differ, which shows that the change is carried on to
    // the end of the buffer.
    changed[4 * i + 1] ^= 0x40;
    Encrypt(changed.data(), 64, 0xC0FFEE);
    for (size_t w = 0; w < i; ++w) EXPECT_EQ(WordAt(changed, w), WordAt(encrypted, w)) << w;
    for (size_t w = i; w < 16; ++w) EXPECT_NE(WordAt(changed, w), WordAt(encrypted, w)) << w;
  }
}
