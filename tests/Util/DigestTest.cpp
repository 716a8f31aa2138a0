/*
 * Checks MD5, SHA-1, CRC-32, Adler-32 and RC4 against published results, then checks that input
 * given in pieces leads to the same answer as input given whole. Hex turns digests into text, so a
 * failure prints something comparable with the published string. A digest object goes through
 * Prepare, then Process for each piece, then Finish, while the static Hash does it in one call.
 * The SHA-1 transform in use is shared by the whole process, so the test that switches it also
 * puts it back.
 */
#include "Tarnwick/Util/Digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace Util = Tarnwick::Util;

#include "Packages/Util/SHA1Transforms.h"

namespace {

// Writes two lower-case digits per byte, high half first, so 0x0c becomes "0c" and keeps its zero.
// The expected strings are compared letter by letter and must be lower-case too.
template <size_t N>
std::string Hex(const Util::Digest<N>& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d.bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string MD5Hex(const std::string& s) {
  Util::Digest<16> d;
  Util::MD5::Hash(d, s.data(), static_cast<uint32_t>(s.size()));
  return Hex(d);
}

std::string SHA1Hex(const std::string& s) {
  Util::Digest<20> d;
  Util::SHA1::Hash(d, s.data(), static_cast<uint32_t>(s.size()));
  return Hex(d);
}

// The C++ standard fixes the output of std::mt19937, so a seed gives the same bytes on each run
// and a failure can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace

// The test suite of RFC 1321.
TEST(DigestMD5, RFC1321Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, hex] : cases) {
    EXPECT_EQ(MD5Hex(text), hex) << text;
    // The same text again through the form without a length, which has to find the end at the
    // terminating zero.
    Util::Digest<16> d;
    Util::MD5::Hash(d, text.c_str());
    EXPECT_EQ(Hex(d), hex) << text;
  }
}

// FIPS 180-1's examples and the empty message.
TEST(DigestSHA1, FIPS180Vectors) {
  EXPECT_EQ(SHA1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(SHA1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // A million bytes are exactly 15625 blocks of 64, so the padding falls in a block of its own.
  EXPECT_EQ(SHA1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  Util::Digest<20> d;
  Util::SHA1::Hash(d, "abc");
  EXPECT_EQ(Hex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(DigestMD5, MillionAs) { EXPECT_EQ(MD5Hex(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21"); }

// Pieces of 1, 63, 64 and 65 bytes (and mixes of them) give the digest of the
// whole, for message lengths around the padding boundaries.
TEST(DigestPieces, PiecesGiveTheDigestOfTheWhole) {
  const std::vector<uint8_t> data = RandomBytes(1000, 7);
  // Both digests append one byte and an 8-byte length. 55 + 1 + 8 = 64 still fits one block, while
  // 56 needs a second; 119 and 120 are the same step one block later.
  for (size_t total : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    Util::Digest<16> md5Whole;
    Util::Digest<20> sha1Whole;
    Util::MD5::Hash(md5Whole, data.data(), static_cast<uint32_t>(total));
    Util::SHA1::Hash(sha1Whole, data.data(), static_cast<uint32_t>(total));
    // {1, 63, 64, 65} completes a partly filled block, then passes a whole one, then leaves a byte
    // over. {0, 3} puts an empty call before each piece of 3.
    for (std::vector<size_t> pieces : {std::vector<size_t>{1}, {63}, {64}, {65}, {1, 63, 64, 65}, {0, 3}}) {
      Util::MD5 md5;
      Util::SHA1 sha1;
      md5.Prepare();
      sha1.Prepare();
      // k counts calls, not bytes, so a piece of 0 still moves on to the next size; a list holding
      // just 0 would loop for ever. With a total of 0, Finish directly follows Prepare.
      for (size_t done = 0, k = 0; done < total; ++k) {
        // Cuts the last piece to what is left: 65 bytes in pieces of 63 go in as 63 and 2.
        const size_t piece = std::min(pieces[k % pieces.size()], total - done);
        md5.Process(data.data() + done, static_cast<uint32_t>(piece));
        sha1.Process(data.data() + done, static_cast<uint32_t>(piece));
        done += piece;
      }
      Util::Digest<16> md5Pieces;
      Util::Digest<20> sha1Pieces;
      md5.Finish(md5Pieces);
      sha1.Finish(sha1Pieces);
      EXPECT_EQ(md5Pieces, md5Whole) << total << " in pieces of " << pieces[0];
      EXPECT_EQ(sha1Pieces, sha1Whole) << total << " in pieces of " << pieces[0];
    }
  }
}

TEST(DigestPieces, TextFormsAndNull) {
  Util::Digest<16> empty, fromNull, fromText;
  Util::MD5::Hash(empty, "", 0);
  Util::MD5::Hash(fromNull, static_cast<const char*>(nullptr));
  EXPECT_EQ(fromNull, empty);

  Util::MD5 md5;
  md5.Prepare();
  md5.Process("mess");
  // A null piece in mid-stream adds nothing, so the digest is still that of "message digest".
  md5.Process(static_cast<const char*>(nullptr));
  md5.Process("age digest");
  md5.Finish(fromText);
  EXPECT_EQ(Hex(fromText), "f96b697d7cb7938d525a2f31aaf161d0");

  Util::Digest<20> sha1Empty, sha1Null;
  Util::SHA1::Hash(sha1Empty, "", 0);
  Util::SHA1::Hash(sha1Null, static_cast<const char*>(nullptr));
  EXPECT_EQ(sha1Null, sha1Empty);
}

// Every transform this processor can run (the SHA extensions, the vector
// schedule) computes the scalar rounds' compression, over single blocks and
// runs of them, and gives the published digests when the process uses it.
TEST(DigestSHA1, EveryTransformAgrees) {
  const std::vector<uint8_t> data = RandomBytes(64 * 17, 11);
  const struct {
    const char* name;
    System_Util::SHA1BlockTransform transform;
  } transforms[] = {
      {"chosen", System_Util::SHA1TransformChosen},
      {"sha", System_Util::SHA1TransformSHANI()},
      {"vector schedule", System_Util::SHA1TransformVectorSchedule()},
      {"vector schedule, AVX", System_Util::SHA1TransformVectorScheduleAVX()},
  };
  for (const auto& t : transforms) {
    if (!t.transform) continue;  // not on this processor
    for (size_t blocks : {0u, 1u, 2u, 3u, 4u, 9u, 16u, 17u}) {
      uint32_t a[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
      uint32_t b[5];
      std::memcpy(b, a, sizeof a);
      System_Util::SHA1TransformScalar(a, data.data(), blocks);
      t.transform(b, data.data(), blocks);
      EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << t.name << " " << blocks;
    }
    // (The chosen one calls the transform in use: it cannot be set itself.)
    System_Util::SHA1UseTransform(t.transform == System_Util::SHA1TransformChosen ? nullptr : t.transform);
    EXPECT_EQ(SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d") << t.name;
    EXPECT_EQ(SHA1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f") << t.name;
    // Undoes the switch, so that hashes made later in the process do not depend on the transform
    // tried last.
    System_Util::SHA1UseTransform(nullptr);
  }
  // A state other than SHA-1's own shows that CryptoSHA1::Process compresses one block from the
  // state it is given, with no padding or start value added.
  uint32_t c[5] = {1, 2, 3, 4, 5}, d[5] = {1, 2, 3, 4, 5};
  Util::CryptoSHA1::Process(c, data.data());
  System_Util::SHA1TransformScalar(d, data.data(), 1);
  EXPECT_EQ(0, std::memcmp(c, d, sizeof c));
}

TEST(DigestValue, InvalidIsAllZeroAndValuesCompare) {
  for (uint8_t b : Util::Digest<16>::k_invalid.bytes) EXPECT_EQ(b, 0);
  for (uint8_t b : Util::Digest<20>::k_invalid.bytes) EXPECT_EQ(b, 0);
  static_assert(sizeof(Util::Digest<16>) == 16 && sizeof(Util::Digest<20>) == 20);
  Util::Digest<16> d;
  Util::MD5::Hash(d, "");
  EXPECT_NE(d, Util::Digest<16>::k_invalid);
  // The all-zero value sorts before the digest of the empty text, which begins with 0xd4.
  EXPECT_LT(Util::Digest<16>::k_invalid, d);
}

TEST(Checksum, ZlibVectorsAndContinuation) {
  const char* digits = "123456789";
  EXPECT_EQ(Util::CRC32(digits, 9, 0), 0xCBF43926u);
  EXPECT_EQ(Util::Adler32("Wikipedia", 9, 1), 0x11E60398u);
  // The low half is 1 + 97 + 98 + 99 = 295 = 0x0127, the high half the sum of the running values,
  // 98 + 196 + 295 = 589 = 0x024D.
  EXPECT_EQ(Util::Adler32("abc", 3, 1), 0x024D0127u);
  EXPECT_EQ(Util::Adler32("", 0, 1), 1u);
  EXPECT_EQ(Util::CRC32("", 0, 0), 0u);

  // Continuing from a previous value equals one pass over the whole.
  EXPECT_EQ(Util::CRC32(digits + 4, 5, Util::CRC32(digits, 4, 0)), 0xCBF43926u);
  // Here the second sum is computed on its own from 0, so the combining step needs the length of
  // the second part, 5, to place the first sum before it.
  EXPECT_EQ(Util::CRC32Combine(Util::CRC32(digits, 4, 0), Util::CRC32(digits + 4, 5, 0), 5), 0xCBF43926u);
  EXPECT_EQ(Util::CRC32Combine(Util::CRC32(digits, 9, 0), 0, 0), 0xCBF43926u);
  const uint32_t first = Util::Adler32("Wiki", 4, 1);
  EXPECT_EQ(Util::Adler32("pedia", 5, first), 0x11E60398u);
  EXPECT_EQ(Util::Adler32Combine(first, Util::Adler32("pedia", 5, 1), 5), 0x11E60398u);
}

TEST(RC4, PublishedVectors) {
  struct Case {
    std::string key, plain;
    std::vector<uint8_t> cipher;
  };
  const Case cases[] = {
      {"Key", "Plaintext", {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
      {"Wiki", "pedia", {0x10, 0x21, 0xBF, 0x04, 0x20}},
      {"Secret", "Attack at dawn", {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}},
      // RFC 6229, 40-bit key 0x0102030405, keystream at offset 0.
      {std::string("\x01\x02\x03\x04\x05"),
       std::string(16, '\0'),
       {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52, 0x4a, 0x0a, 0x11, 0x18, 0xa8}},
  };
  for (const Case& c : cases) {
    Util::ARC4 rc4;
    ASSERT_TRUE(rc4.Prepare(c.key.data(), static_cast<uint32_t>(c.key.size())));
    // Process works in place, so the plain text is copied first. The RFC 6229 case has zero bytes
    // as plain text, which leaves the bare keystream in the buffer.
    std::vector<uint8_t> buf(c.plain.begin(), c.plain.end());
    rc4.Process(buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_EQ(buf, c.cipher) << c.key;
  }
}

TEST(RC4, PiecesContinueTheStreamAndTheSameStateRestores) {
  const std::vector<uint8_t> plain = RandomBytes(700, 3);
  const char key[] = "archive key";
  Util::ARC4 whole, pieces;
  // The array ends with a terminating zero that is not part of the key, hence the minus one.
  ASSERT_TRUE(whole.Prepare(key, sizeof key - 1));
  ASSERT_TRUE(pieces.Prepare(key, sizeof key - 1));
  std::vector<uint8_t> a = plain, b = plain;
  whole.Process(a.data(), static_cast<uint32_t>(a.size()));
  pieces.Process(b.data(), 1);
  pieces.Process(b.data() + 1, 299);
  pieces.Process(b.data() + 300, 400);
  EXPECT_EQ(a, b);
  // Guards against a cipher that changes nothing, which would pass the comparison above.
  EXPECT_NE(a, plain);

  // The ciphertext processed again from the same prepared state is the
  // plaintext.
  Util::ARC4 prepared;
  // A fresh state is needed because the two used above have already moved 700 bytes along their
  // keystreams.
  ASSERT_TRUE(prepared.Prepare(key, sizeof key - 1));
  prepared.Process(a.data(), static_cast<uint32_t>(a.size()));
  EXPECT_EQ(a, plain);
}

TEST(RC4, EmptyKeyIsRefused) {
  Util::ARC4 rc4;
  // Either fault alone is enough for a refusal: a length of 0 with a valid pointer, or a null
  // pointer with a length.
  EXPECT_FALSE(rc4.Prepare("x", 0));
  EXPECT_FALSE(rc4.Prepare(nullptr, 5));
}
