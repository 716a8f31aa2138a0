// The implode decoder against streams built by the test encoder from the
// format's tables: round trips in every mode, the window, and every result
// code of the decoder.
#include "Karvel/Codecs/ImplodeWriter.h"
#include "Packages/Karvel/Codecs/BlockCompression.h"
#include "Packages/Karvel/Codecs/Coders.h"
#include "Karvel/Codecs/CoderInputs.h"

#include <gtest/gtest.h>

#include <optional>

using namespace System_SComp;
using KarvelTest::Bytes;
using KarvelTest::ImplodeWriter;

namespace {

// Decodes implode streams by two routes: Blast calls blast itself and keeps its result code with
// the bytes the sink took, while Explode goes through PkwareDecompress, which tells only success
// and a length. The streams come from ImplodeWriter, item by item or through the greedy Implode,
// and a few bad or short headers are typed in as bytes. The last two tests move on to Decompress
// and Compress, which select a coder by its type value.
struct Decoded {
  int result;
  Bytes data;
};

Decoded Blast(const Bytes& stream, uint32_t capacity = 1 << 20) {
  Bytes out(capacity);
  PkwareSource source{stream.data(), static_cast<unsigned>(stream.size()), false};
  PkwareSink sink{out.data(), capacity, 0};
  const int result = blast(PkwareBufferRead, &source, PkwareBufferWrite, &sink);
  out.resize(sink.written);
  return {result, out};
}

// Gives no value when decoding fails; an empty optional equals no vector, so comparing the result
// with the expected bytes catches a failure as well.
std::optional<Bytes> Explode(const Bytes& stream, uint32_t capacity) {
  Bytes out(capacity + 1);
  // Goes in as the room for output and comes back as the decoded size.
  uint32_t length = capacity;
  if (!PkwareDecompress(out.data(), &length, stream.data(), static_cast<uint32_t>(stream.size())))
    return std::nullopt;
  out.resize(length);
  return out;
}

}  // namespace

TEST(KarvelImplode, RoundTripsInEveryModeAndDictionarySize) {
  const Bytes text = KarvelTest::TextBytes(30000);
  const Bytes binary = KarvelTest::SparseBytes(30000);
  for (const Bytes* data : {&text, &binary}) {
    for (uint8_t mode : {0, 1}) {
      for (uint8_t k : {4, 5, 6}) {
        SCOPED_TRACE(testing::Message() << "mode " << int{mode} << " k " << int{k});
        const Bytes stream = KarvelTest::Implode(*data, mode, k);
        // In mode 0 a literal costs 9 bits, so 30000 of them would take 33750 bytes; a shorter
        // stream shows that copies were used.
        EXPECT_LT(stream.size(), data->size());
        EXPECT_EQ(Explode(stream, 30000), *data);
      }
    }
  }
}

TEST(KarvelImplode, CopiesAtTheLimitsOfLengthAndDistance) {
  ImplodeWriter w(1, 6);
  Bytes expect;
  auto literal = [&](uint8_t b) {
    w.Literal(b);
    expect.push_back(b);
  };
  // Copies one byte at a time because source and target may overlap: with distance 1 each step
  // reads the byte just pushed.
  auto copy = [&](unsigned length, unsigned distance) {
    w.Copy(length, distance);
    for (unsigned i = 0; i < length; ++i) expect.push_back(expect[expect.size() - distance]);
  };
  // 7 is odd, so i * 7 modulo 256 takes each byte value once.
  for (int i = 0; i < 256; ++i) literal(static_cast<uint8_t>(i * 7));  // every literal code
  copy(2, 256);                                                          // farthest length-2 copy
  copy(518, 1);                                                          // longest copy, overlapping
  copy(3, expect.size());                                                // back to the first byte
  // Fourteen copies, of 2 to 483 bytes, bring the output from 779 to 4174 bytes. The next loop
  // needs more than 4096 there, or its far copies would start before the first byte.
  for (unsigned length = 2; length <= 518; length += 37) copy(length, 1 + length % 250);
  while (expect.size() < 9000) copy(300, 4096 - expect.size() % 7);  // far copies across window wraps
  copy(100, 4096);
  const Bytes stream = w.Finish();
  EXPECT_EQ(Explode(stream, static_cast<uint32_t>(expect.size())), expect);
}

TEST(KarvelImplode, ResultCodes) {
  struct Case {
    const char* name;
    Bytes stream;
    int result;
  };
  ImplodeWriter tooFar(0, 4);
  tooFar.Copy(3, 5);
  // Two literals and a copy of 4 make six bytes, so distance 7 is too far by exactly one.
  ImplodeWriter tooFarLater(0, 4);
  tooFarLater.Literal('a');
  tooFarLater.Literal('b');
  tooFarLater.Copy(4, 2);  // fine: reaches the first byte
  tooFarLater.Copy(3, 7);  // six bytes produced
  ImplodeWriter open(1, 5);
  for (char c : std::string("no end code")) open.Literal(static_cast<uint8_t>(c));
  ImplodeWriter ok(0, 6);
  ok.Literal('z');

  // Each bad header has one invalid byte beside a valid one, so only one result code fits it.
  const Case cases[] = {
      {"literal mode 2", {2, 4, 0, 0}, kBlastBadLiteralMode},
      {"literal mode 255", {255, 6}, kBlastBadLiteralMode},
      {"dictionary bits 3", {0, 3, 0, 0}, kBlastBadDictionary},
      {"dictionary bits 7", {1, 7, 0, 0}, kBlastBadDictionary},
      {"distance 5 first", tooFar.Finish(), kBlastDistanceTooFar},
      {"distance past the start", tooFarLater.Finish(), kBlastDistanceTooFar},
      {"empty", {}, kBlastInputExhausted},
      {"header only", {0, 6}, kBlastInputExhausted},
      {"one header byte", {0}, kBlastInputExhausted},
      {"no end code", open.Bytes(), kBlastInputExhausted},
      {"one literal", ok.Finish(), kBlastOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Blast(c.stream).result, c.result);
    EXPECT_EQ(Explode(c.stream, 4096).has_value(), c.result == kBlastOk);
  }
}

TEST(KarvelImplode, OutputNeverPassesTheCapacity) {
  const Bytes data = KarvelTest::TextBytes(10000);
  const Bytes stream = KarvelTest::Implode(data, 1, 6);
  // Two windows of 4096 bytes fit, but the remaining 1808 bring the total to 10000, one over.
  EXPECT_EQ(Blast(stream, 9999).result, kBlastOutputRefused);  // refused at the final flush
  EXPECT_EQ(Blast(stream, 4095).result, kBlastOutputRefused);  // refused at the first full window
  EXPECT_FALSE(Explode(stream, 9999));
  EXPECT_EQ(Explode(stream, 10000), data);
  EXPECT_EQ(Explode(stream, 20000), data) << "room to spare is fine";
}

TEST(KarvelImplode, DecodesInPlaceAndThroughTheDispatcher) {
  const Bytes data = KarvelTest::TextBytes(8192);
  const Bytes stream = KarvelTest::Implode(data, 1, 6);

  Bytes buffer(data.size());
  // The stream sits at the end of the buffer and output grows from the front, so output must not
  // overtake input still unread. This needs a stream no longer than the data.
  const size_t at = buffer.size() - stream.size();
  std::copy(stream.begin(), stream.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  uint32_t length = static_cast<uint32_t>(buffer.size());
  ASSERT_TRUE(PkwareDecompress(buffer.data(), &length, buffer.data() + at, static_cast<uint32_t>(stream.size())));
  EXPECT_EQ(buffer, data);

  Bytes block = {Tarnwick::Karvel::kTypeImplode};
  block.insert(block.end(), stream.begin(), stream.end());
  Bytes out(data.size());
  length = static_cast<uint32_t>(out.size());
  ASSERT_TRUE(Decompress(out.data(), &length, block.data(), static_cast<uint32_t>(block.size())));
  EXPECT_EQ(out, data);
}

TEST(KarvelImplode, IsNeverChosenByCompress) {
  const Bytes data = KarvelTest::TextBytes(4096);
  Bytes dst(data.size());
  uint32_t length = static_cast<uint32_t>(dst.size());
  bool wants = false;
  const Tarnwick::Karvel::CompressionAlgorithm implode{Tarnwick::Karvel::kTypeImplode, 0};
  ASSERT_TRUE(Compress(dst.data(), &length, &wants, data.data(), length, 1, &implode));
  // The output is the source itself, with no type byte in front.
  EXPECT_EQ(dst, data);
  EXPECT_TRUE(wants);
}
