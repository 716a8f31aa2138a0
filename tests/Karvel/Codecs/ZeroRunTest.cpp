// The zero-run coding, byte for byte: its format is the engine's own, so the
// exact blocks are part of the archive format.
#include "Packages/Karvel/Codecs/BlockCompression.h"
#include "Packages/Karvel/Codecs/Coders.h"
#include "Karvel/Codecs/CoderInputs.h"

#include <gtest/gtest.h>

#include <optional>

using namespace System_SComp;
using KarvelTest::Bytes;

namespace {

// Checks RLEZeroCompress and RLEZeroDecompress through two wrappers, Encode and Decode, that turn
// a refusal into an empty optional and trim the buffer to the reported length. A block is a 4-byte
// length, high byte first, followed by codes. The tests compare whole blocks, then the splitting
// of long runs, the capacity limits and malformed blocks, and end with a round trip through
// Compress and Decompress.
std::optional<Bytes> Encode(const Bytes& src, uint32_t capacity) {
  Bytes out(capacity);
  uint32_t length = capacity;
  if (!RLEZeroCompress(out.data(), &length, src.data(), static_cast<uint32_t>(src.size()), 0)) return std::nullopt;
  out.resize(length);
  return out;
}

std::optional<Bytes> Decode(const Bytes& block, uint32_t capacity) {
  Bytes out(capacity + 1);
  uint32_t length = capacity;
  if (!RLEZeroDecompress(out.data(), &length, block.data(), static_cast<uint32_t>(block.size())))
    return std::nullopt;
  out.resize(length);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

TEST(KarvelZeroRun, EncodesTheFormatExamples) {
  struct Case {
    const char* name;
    Bytes source;
    Bytes block;
  };
  // A code with the high bit set announces its low seven bits plus 1 literals; otherwise it stands
  // for its value plus 3 zeros. So 131 zeros become 0x00 (3) and 0x7D (125 + 3 = 128). A last code
  // may promise more than is left: 0xFF means 128 literals, but the announced length cuts it to
  // the 3 of "abc".
  const Case cases[] = {
      {"abc", {'a', 'b', 'c'}, {0, 0, 0, 3, 0xFF, 'a', 'b', 'c'}},
      {"10 zeros, x", Cat({Bytes(10, 0), {'x'}}), {0, 0, 0, 0x0B, 0x07, 0xFF, 'x'}},
      {"ab, 5 zeros, cd", Cat({{'a', 'b'}, Bytes(5, 0), {'c', 'd'}}),
       {0, 0, 0, 0x09, 0x81, 'a', 'b', 0x02, 0xFF, 'c', 'd'}},
      {"a, 131 zeros, 5 b", Cat({{'a'}, Bytes(131, 0), Bytes(5, 'b')}),
       {0, 0, 0, 0x89, 0x80, 'a', 0x00, 0x7D, 0x84, 'b', 'b', 'b', 'b', 'b'}},
      // The tail rules: trailing zeros, however few, end as one 0x7F.
      {"abcd, 2 zeros", {'a', 'b', 'c', 'd', 0, 0}, {0, 0, 0, 6, 0x83, 'a', 'b', 'c', 'd', 0x7F}},
      {"4 zeros", Bytes(4, 0), {0, 0, 0, 4, 0x01}},
      {"3 zeros", Bytes(3, 0), {0, 0, 0, 3, 0x7F}},
      // Zero runs of 1 or 2 inside literals stay literals.
      {"a0b00c, 0000", {'a', 0, 'b', 0, 0, 'c', 0, 0, 0, 0}, {0, 0, 0, 10, 0x85, 'a', 0, 'b', 0, 0, 'c', 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.source, 64), c.block);
    EXPECT_EQ(Decode(c.block, static_cast<uint32_t>(c.source.size())), c.source);
  }
}

TEST(KarvelZeroRun, LongRunsSplitAtTheCodeLimits) {
  struct Case {
    size_t literals, zeros;
    Bytes codes;  // after the header and the literal bytes
  };
  // 130 literals: 0xFF + 128, then 0x81 + 2; 129: 0x80 + 1, then 0xFF + 128.
  const Bytes x = Bytes(300, 'x');
  // Three zeros are the shortest run with a code of its own, so they end the literals, and the 'y'
  // keeps them away from the tail rules. n may be at most 300, the size of x.
  auto literalBlock = [&](size_t n) {
    Bytes source(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
    source.push_back(0);
    source.push_back(0);
    source.push_back(0);
    source.push_back('y');
    return source;
  };
  {
    const auto block = Encode(literalBlock(130), 400);
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)[4], 0xFF);
    // The first code sits at 4, after the header, and its 128 literals fill 5 to 132, so the
    // second code is at 133.
    EXPECT_EQ((*block)[4 + 129], 0x81);
    EXPECT_EQ((*block)[4 + 129 + 3], 0x00);  // three zeros
  }
  {
    const auto block = Encode(literalBlock(129), 400);
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)[4], 0x80);
    EXPECT_EQ((*block)[6], 0xFF);
  }
  // Zero runs: 134 = 130 + 4 (0x7F, 0x01); 133 = 3 + 130 (0x00, 0x7F); 260 = 0x7F, 0x7F.
  const std::pair<size_t, Bytes> runs[] = {{134, {0x7F, 0x01}}, {133, {0x00, 0x7F}}, {260, {0x7F, 0x7F}},
                                           {130, {0x7F}},       {131, {0x00, 0x7D}}};
  for (const auto& [zeros, codes] : runs) {
    SCOPED_TRACE(zeros);
    // The 'z' keeps the zeros from being trailing ones, which are coded differently.
    const Bytes source = Cat({Bytes(zeros, 0), {'z'}});
    const auto block = Encode(source, 64);
    ASSERT_TRUE(block);
    // Drops the 4 header bytes and the final two, the code for 'z' and the 'z' itself.
    EXPECT_EQ(Bytes(block->begin() + 4, block->end() - 2), codes);
    EXPECT_EQ(Decode(*block, static_cast<uint32_t>(source.size())), source);
  }
}

TEST(KarvelZeroRun, GivesUpWhenTheOutputReachesCapacity) {
  const Bytes text = KarvelTest::TextBytes(100);
  EXPECT_FALSE(Encode(text, 4));
  // Header, one code and 100 literals: 105 bytes, which must stay below it.
  EXPECT_FALSE(Encode(text, 105));
  EXPECT_TRUE(Encode(text, 106));
  EXPECT_FALSE(Encode(Bytes(1000, 0), 5));
  // Seven codes of 130 zeros cover 910 and an eighth the other 90; with the header that is 12
  // bytes, just below 13.
  EXPECT_TRUE(Encode(Bytes(1000, 0), 13));
}

TEST(KarvelZeroRun, DecoderLimits) {
  EXPECT_FALSE(Decode({0, 0, 0, 0}, 16)) << "4 bytes are no block";
  EXPECT_EQ(Decode({0, 0, 0, 0, 0x7F}, 16), Bytes{}) << "header 0 decodes to nothing";
  EXPECT_FALSE(Decode({0, 0, 0, 20, 0x7F}, 16)) << "announces more than the capacity";
  // 0x84 asks for 5 literals and all 5 are within the announced length, so nothing is cut and the
  // two bytes present are too few.
  EXPECT_FALSE(Decode({0, 0, 0, 5, 0x84, 'a', 'b'}, 16)) << "literals past the end of the block";
  EXPECT_FALSE(Decode({0, 0, 0, 9, 0x01}, 16)) << "codes end before the announced length";
  // Codes after the block is complete are cut to nothing.
  EXPECT_EQ(Decode({0, 0, 0, 2, 0x81, 'a', 'b', 0x7F, 0x80}, 16), (Bytes{'a', 'b'}));
}

TEST(KarvelZeroRun, RoundTripsThroughTheDispatcherWithChecksum) {
  const Bytes table = KarvelTest::SparseBytes(4 * 1000);
  Bytes block(table.size());
  uint32_t length = static_cast<uint32_t>(block.size());
  bool wants = false;
  const Tarnwick::Karvel::CompressionAlgorithm zeroRun{Tarnwick::Karvel::kTypeZeroRun, 0};
  ASSERT_TRUE(Compress(block.data(), &length, &wants, table.data(), length, 1, &zeroRun));
  EXPECT_TRUE(wants);
  // Compress can also succeed by storing a plain copy, so the type byte is checked to show that
  // the coder was really used.
  EXPECT_EQ(block[0], Tarnwick::Karvel::kTypeZeroRun);
  // length now holds the size of the block, no longer the capacity; Decompress must be given
  // exactly this many bytes.
  block.resize(length);
  Bytes back(table.size());
  uint32_t backLength = static_cast<uint32_t>(back.size());
  ASSERT_TRUE(Decompress(back.data(), &backLength, block.data(), length));
  EXPECT_EQ(back, table);
}
