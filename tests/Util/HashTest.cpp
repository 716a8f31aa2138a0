/*
 * Pins the values of the FNV, lookup2 and lookup3 hashes and of the hex digit helpers, so that a
 * change in any of them shows as a failed comparison. Published or independently computed results
 * come first for each family. After them, the forms of a function are compared with each other:
 * text against pointer and length, bytes against words, and case-insensitive against already
 * folded text. Null and empty input must give back the start value in the FNV and lookup families.
 */
#include "Tarnwick/Util/Hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Util = Tarnwick::Util;

namespace {

// The standard FNV start values, 0x811c9dc5 here and 0xcbf29ce484222325 below. They are also the
// hashes of empty text, as the first row of the vectors shows.
constexpr uint32_t kBasis32 = 2166136261u;
constexpr uint64_t kBasis64 = 14695981039346656037ull;

uint32_t Len(const char* s) { return static_cast<uint32_t>(std::strlen(s)); }

}  // namespace

// The FNV reference vectors (FNV-1 and FNV-1a, 32 and 64 bits).
TEST(HashFNV, PublishedVectors) {
  struct Case {
    const char* text;
    uint32_t fnv1_32, fnv1a_32;
    uint64_t fnv1a_64;
  };
  const Case cases[] = {
      {"", 0x811c9dc5u, 0x811c9dc5u, 0xcbf29ce484222325ull},
      {"a", 0x050c5d7eu, 0xe40c292cu, 0xaf63dc4c8601ec8cull},
      {"foobar", 0x31f0b262u, 0xbf9cf968u, 0x85944171f73967e8ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // FNV1 and FNV1a take the start value from the caller, while Hash32 and Hash64 supply the
    // standard one themselves.
    EXPECT_EQ(Util::FNV1(c.text, kBasis32), c.fnv1_32);
    EXPECT_EQ(Util::FNV1(c.text, Len(c.text), kBasis32), c.fnv1_32);
    EXPECT_EQ(Util::FNV1a(c.text, kBasis32), c.fnv1a_32);
    EXPECT_EQ(Util::Hash32(c.text), c.fnv1a_32);
    EXPECT_EQ(Util::Hash32(c.text, Len(c.text)), c.fnv1a_32);
    EXPECT_EQ(Util::Hash64(c.text), c.fnv1a_64);
    EXPECT_EQ(Util::Hash64(c.text, Len(c.text)), c.fnv1a_64);
    EXPECT_EQ(Util::FNV1a_64(c.text, kBasis64), c.fnv1a_64);
  }
}

TEST(HashFNV, ThreeInputFormsAgreeAndNullIsEmpty) {
  // A plain array is passed as char*, a different argument type from const char*, so both must be
  // tried for the text forms to be known to agree.
  char writable[] = "Data/Textures/Stone.blp";
  const char* constant = writable;
  const uint32_t n = Len(writable);
  EXPECT_EQ(Util::Hash32(writable), Util::Hash32(constant));
  EXPECT_EQ(Util::Hash32(writable), Util::Hash32(writable, n));
  EXPECT_EQ(Util::Hash32I(writable), Util::Hash32I(writable, n));
  EXPECT_EQ(Util::Hash64(writable), Util::Hash64(writable, n));
  EXPECT_EQ(Util::Hash64I(writable), Util::Hash64I(constant));
  // A start value other than the standard one shows that the argument is really used in both
  // forms.
  EXPECT_EQ(Util::FNV1(writable, 7u), Util::FNV1(constant, n, 7u));
  EXPECT_EQ(Util::FNV1a_64(writable, 7ull), Util::FNV1a_64(constant, n, 7ull));
  EXPECT_EQ(Util::Hash128(writable), Util::Hash128(constant, n));

  const char* none = nullptr;
  EXPECT_EQ(Util::Hash32(none), kBasis32);
  EXPECT_EQ(Util::Hash32I(none), kBasis32);
  EXPECT_EQ(Util::Hash64(none), kBasis64);
  EXPECT_EQ(Util::Hash64I(none), kBasis64);
  EXPECT_EQ(Util::Hash64(nullptr, 0), kBasis64);
  // With no text nothing is mixed in, so the start value comes back untouched.
  EXPECT_EQ(Util::FNV1a(none, 1234u), 1234u);
  EXPECT_EQ(Util::FNV1(none, 99u), 99u);
  EXPECT_EQ(Util::Hash128(none), Util::Hash128("", 0));
}

TEST(HashFNV, CaseFoldingOfTheInsensitiveForms) {
  // The FNV forms fold to upper case, whereas BurtleBobI folds to lower case. Swapping the
  // direction would change the hash of each name that holds a letter.
  EXPECT_EQ(Util::Hash32I("abc"), Util::Hash32("ABC"));
  EXPECT_EQ(Util::Hash64I("Game Data 7"), Util::Hash64("GAME DATA 7"));
  EXPECT_NE(Util::Hash32I("abc"), Util::Hash32("abc"));
  // Only ASCII letters fold: neighbours of the ranges and high bytes do not.
  EXPECT_EQ(Util::Hash32I("`{@[\xe9"), Util::Hash32("`{@[\xe9"));
  EXPECT_EQ(Util::FNV1a("some action", kBasis32), Util::Hash32("some action"));
}

TEST(HashFNV, Hash128IsTheMD5Digest) {
  const Util::Digest<16> d = Util::Hash128("abc");
  const uint8_t expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(0, std::memcmp(d.bytes, expected, 16));
}

// Bob Jenkins' published lookup3 results for "Four score and seven years ago".
TEST(HashLookup3, PublishedVectors) {
  // 30 characters: two blocks of 12 and a tail of 6, so both the block loop and the tail handling
  // take part.
  const char* text = "Four score and seven years ago";
  const size_t n = std::strlen(text);
  EXPECT_EQ(Util::hashlittle(text, n, 0), 0x17770551u);
  EXPECT_EQ(Util::hashlittle(text, n, 1), 0xcd628161u);

  struct Case {
    uint32_t primaryIn, secondaryIn, primaryOut, secondaryOut;
  };
  const Case cases[] = {
      {0, 0, 0x17770551u, 0xce7226e6u},
      {0, 1, 0xe3607caeu, 0xbd371de4u},
      {1, 0, 0xcd628161u, 0x6cbea4b3u},
  };
  for (const Case& c : cases) {
    // hashlittle2 reads its two seeds from these variables and writes its two results over them,
    // so each case needs fresh copies.
    uint32_t primary = c.primaryIn, secondary = c.secondaryIn;
    Util::hashlittle2(text, n, &primary, &secondary);
    EXPECT_EQ(primary, c.primaryOut);
    EXPECT_EQ(secondary, c.secondaryOut);
  }
}

// A length of 0 returns the seed: stored keys of empty names rely on it.
TEST(HashLookup3, ZeroLengthReturnsTheSeed) {
  EXPECT_EQ(Util::hashlittle("", 0, 0), 0u);
  EXPECT_EQ(Util::hashlittle("", 0, 0xdeadbeef), 0xdeadbeefu);
  EXPECT_EQ(Util::hashbig("", 0, 77), 77u);
  // A null pointer is allowed here because no word is read.
  EXPECT_EQ(Util::hashword(nullptr, 0, 5), 5u);
  // Two different values, so that a swap of primary and secondary would show as well as a change.
  uint32_t primary = 2, secondary = 1;
  Util::hashlittle2("", 0, &primary, &secondary);
  EXPECT_EQ(primary, 2u);
  EXPECT_EQ(secondary, 1u);
  Util::hashword2(nullptr, 0, &primary, &secondary);
  EXPECT_EQ(primary, 2u);
  EXPECT_EQ(secondary, 1u);
  EXPECT_EQ(Util::BurtleBob("", 0u), 0u);
  EXPECT_EQ(Util::BurtleBob(static_cast<const char*>(nullptr), 9u), 9u);
  EXPECT_EQ(Util::BurtleBobI("", 0, 9u), 9u);
}

// hashlittle, hashbig and hashword read the same words in different byte
// orders; every length around the 12-byte blocks, at every alignment.
TEST(HashLookup3, ByteAndWordFormsAgreeAtAnyAlignment) {
  std::vector<uint8_t> base(64);
  // 37 is odd, so the 64 bytes are all different and a byte read from the wrong place changes the
  // input.
  for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t>(i * 37 + 11);
  // Eight spare bytes: the largest offset, 7, plus 64 bytes ends at 71.
  std::vector<uint8_t> shifted(base.size() + 8);

  for (size_t words = 1; words <= 12; ++words) {
    std::vector<uint32_t> little(words), big(words);
    for (size_t w = 0; w < words; ++w) {
      const uint8_t* p = &base[4 * w];
      // A byte is promoted to int before a shift, so the one that lands in the top bits is widened
      // to uint32_t first; 0x80 or more would otherwise reach the sign bit. Bytes 0b 30 55 7a give
      // 0x7a55300b here and 0x0b30557a in the big form.
      little[w] = p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
      big[w] = uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
    }
    EXPECT_EQ(Util::hashlittle(base.data(), 4 * words, 3), Util::hashword(little.data(), words, 3)) << words;
    EXPECT_EQ(Util::hashbig(base.data(), 4 * words, 3), Util::hashword(big.data(), words, 3)) << words;
    uint32_t p1 = 5, s1 = 6, p2 = 5, s2 = 6;
    Util::hashlittle2(base.data(), 4 * words, &p1, &s1);
    Util::hashword2(little.data(), words, &p2, &s2);
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(s1, s2);
  }

  for (size_t length = 1; length <= 40; ++length) {
    // The results at the vector's own address are the reference; the loop below moves the same
    // bytes to the seven other offsets within 8 bytes.
    const uint32_t expectLittle = Util::hashlittle(base.data(), length, 17);
    const uint32_t expectBig = Util::hashbig(base.data(), length, 17);
    const uint32_t expectBob = Util::BurtleBob(base.data(), static_cast<uint32_t>(length), 17);
    for (size_t offset = 1; offset < 8; ++offset) {
      std::copy(base.begin(), base.end(), shifted.begin() + static_cast<std::ptrdiff_t>(offset));
      const uint8_t* p = shifted.data() + offset;
      EXPECT_EQ(Util::hashlittle(p, length, 17), expectLittle) << length << "/" << offset;
      EXPECT_EQ(Util::hashbig(p, length, 17), expectBig) << length << "/" << offset;
      EXPECT_EQ(Util::BurtleBob(p, static_cast<uint32_t>(length), 17), expectBob) << length << "/" << offset;
    }
  }

  // hashlittle2's primary result is hashlittle's when the secondary seed is 0.
  uint32_t primary = 17, secondary = 0;
  // 29 bytes leave a tail of 5, so the equality is checked with a length that is not a whole
  // number of words.
  Util::hashlittle2(base.data(), 29, &primary, &secondary);
  EXPECT_EQ(primary, Util::hashlittle(base.data(), 29, 17));
}

// lookup2 results of the published code with initial value 0, as an
// independent implementation computes them; the lengths straddle the 12-byte
// block and every position of the tail.
TEST(HashLookup2, KnownValues) {
  struct Case {
    const char* text;
    uint32_t initval, expected;
  };
  const Case cases[] = {
      {"a", 0, 0x29eec818u},
      {"Four score and seven years ago", 0, 0x50f2424bu},
      {"abcdefghijk", 0, 0xe52b8e4cu},
      {"abcdefghijkl", 0, 0x0b1b3ea5u},
      {"abcdefghijklm", 0, 0x3122b031u},
      {"Data/Textures/Stone.blp", 0, 0x2d400529u},
      {"(listfile)", 0, 0xa2636100u},
      {"interface\\glues\\models\\ui_mainmenu.m2", 0, 0x013c393bu},
  };
  // Texts of 11, 12 and 13 letters cover a tail with no block, a block with no tail, and a block
  // with one byte over.
  for (const Case& c : cases) {
    EXPECT_EQ(Util::BurtleBob(c.text, c.initval), c.expected) << c.text;
    EXPECT_EQ(Util::BurtleBob(c.text, Len(c.text), c.initval), c.expected) << c.text;
  }
}

TEST(HashLookup2, InsensitiveFormFoldsCapitalsToLowerCase) {
  EXPECT_EQ(Util::BurtleBobI("ABC", 3, 0), Util::BurtleBob("abc", 0));
  const char* mixed = "Interface/GLUES/Models/UI_MainMenu.M2";
  const char* lower = "interface/glues/models/ui_mainmenu.m2";
  // Just the letters fold: the slashes are the same in both texts and are not turned into
  // backslashes.
  EXPECT_EQ(Util::BurtleBobI(mixed, Len(mixed), 42), Util::BurtleBob(lower, 42));
  EXPECT_NE(Util::BurtleBob(mixed, 42), Util::BurtleBob(lower, 42));
  // '@', '[' and high bytes are not letters.
  EXPECT_EQ(Util::BurtleBobI("@[\xc9", 3, 1), Util::BurtleBob("@[\xc9", 1));
}

TEST(HashHexDigits, ValuesAndDigits) {
  const std::string digits = "0123456789ABCDEFabcdef";
  // Capitals sit at positions 10 to 15, which are their values. Small letters start at 16, so 6 is
  // taken off: 'a' gives 16 - 6 = 10.
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(Util::xtoi(digits[i]), i < 16 ? int(i) : int(i) - 6);
  // A character that is no hex digit gives 0, the same as '0', so a caller cannot tell the two
  // apart. Most of these are direct neighbours of the digit and letter ranges.
  for (char c : std::string("gG/:@`zZ \x80\xff")) EXPECT_EQ(Util::xtoi(c), 0) << int(c);
  // The low four bits alone choose the digit, so 0xAB gives 'B' and 0x90 gives '0'. Letters come
  // out as capitals.
  EXPECT_EQ(Util::itox(0xAB), 'B');
  EXPECT_EQ(Util::itox(0x0F), 'F');
  EXPECT_EQ(Util::itox(0x90), '0');
  EXPECT_EQ(Util::itox(9), '9');
}
