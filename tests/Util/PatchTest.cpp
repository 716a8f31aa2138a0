// Patches: the two containers from their bytes to a class or an error text,
// the transforms applied to real sources (patches made by the test-only
// writer from the format), and the refusals of damaged bsdiff data, legacy
// headers and zero-run input.
#include "Tarnwick/File.h"
#include "Tarnwick/Patch.h"

#include "Support/PatchWriter.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Tarnwick::Patch;
using TestSupport::BSDiffData;
using TestSupport::BSDiffTriple;
using TestSupport::ChunkedPatch;
using TestSupport::LegacyPatch;
using TestSupport::ZeroRunCode;

namespace {

// The pointer leads into the string itself, so the string has to stay alive and unchanged for as
// long as the pointer is used.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t Size(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// Starts from 0, which is the CRC that a legacy header holds for its source.
uint32_t Crc(const std::string& s) { return Tarnwick::Util::CRC32(s.data(), Size(s), 0); }

// Gives an empty string both when there is no record and when the record has no text. The record
// stays until it is replaced or cleared, so a test that expects an empty text must clear it first
// with SetLastErrorStack(nullptr).
std::string TopError() {
  const Tarnwick::Debug::ErrorStackRecord* top = Tarnwick::File::GetLastErrorStack();
  return top && top->text ? top->text : "";
}

// What `CreatePatch` makes of the bytes: the class name, or the error text.
std::string Parse(const std::string& bytes) {
  Tarnwick::string error;
  std::unique_ptr<Patch> patch(Patch::CreatePatch(new PatchBuffer(Bytes(bytes), Size(bytes)), error));
  // The error text is read just when no patch came back, and the prefix keeps it apart from a
  // class name.
  return patch ? patch->GetPatchClass() : std::string("error: ") + error.c_str();
}

// Applies the patch to the source; the destination when it succeeds, else
// "<failed>".
std::string Applied(const std::string& patch, const std::string& source, size_t destSize) {
  // Filled with 0xEE rather than zeros, so that a byte the patch leaves unwritten does not pass
  // for a decoded zero.
  std::string dest(destSize, '\xEE');
  if (!Apply(Bytes(patch), Size(patch), reinterpret_cast<uint8_t*>(dest.data()), Size(dest), Bytes(source),
             Size(source)))
    return "<failed>";
  return dest;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// Local edits of a source: bytes changed in place, a block inserted, one
// removed, one moved ahead.
std::string Edited(const std::string& source, uint32_t seed) {
  std::mt19937 random(seed);
  std::string dest = source;
  // The XOR value lies between 1 and 255 and is never 0, so each step really changes the byte it
  // hits. The emptiness test comes first because the remainder by a size of 0 is undefined.
  for (int i = 0; i < 40 && !dest.empty(); ++i) dest[random() % dest.size()] ^= static_cast<char>(1 + random() % 255);
  // The block edits need room: from 3001 bytes the insertion makes 3701, the 900 removed from the
  // middle leave 2801, and the last 1000 can still be moved. Shorter sources keep their length and
  // get byte changes alone.
  if (dest.size() > 3000) {
    dest.insert(dest.size() / 3, RandomBytes(700, seed + 1));
    dest.erase(dest.size() / 2, 900);
    // Copied before the erase, since the tail is gone from the string afterwards.
    const std::string moved = dest.substr(dest.size() - 1000);
    dest.erase(dest.size() - 1000);
    dest.insert(100, moved);
  }
  return dest;
}

TEST(PatchContainers, BytesToClassOrErrorText) {
  const std::string source = "the source bytes", dest = "the destination bytes";
  const std::string data = BSDiffData(source, dest);
  // A chunk between "MD5_" and "XFRM", and one with a size of 0 (which ends
  // every search).
  const std::string extraChunk = std::string("NOTE") + std::string("\x0c\0\0\0abcd", 8);
  // A chunk's size counts its own 8-byte head, so the 12 above covers the name, the size and
  // "abcd". A size of 0 gives no step to a next chunk. The explicit string lengths keep the zero
  // bytes, which would otherwise end the text.
  const std::string zeroChunk = std::string("NOTE") + std::string(4, '\0');
  std::string noMD5 = ChunkedPatch(source, dest, "BSDP", data);
  noMD5.erase(16, 40);  // "PTCH" then "XFRM" at once
  std::string noTransform = ChunkedPatch(source, dest, "BSDP", data);
  // Keeps the first 16 bytes and the 40 of "MD5_", so the data stops exactly where "XFRM" would
  // begin.
  noTransform.resize(16 + 40);
  std::string transformTooLong = ChunkedPatch(source, dest, "BSDP", data);
  transformTooLong[56 + 4] = '\x7F';  // the "XFRM" size reaches past the end
  // A whole legacy patch in spite of its name: a 24-byte header followed by the data. The first
  // header byte is the header size, byte 2 the version and byte 3 the transform flag.
  const std::string legacyHeader = LegacyPatch(2, Crc(source), Size(source), Size(dest), data);
  auto withByte = [&](size_t at, char value) {
    // Works on a copy, so each case differs from the good patch in one byte.
    std::string bytes = legacyHeader;
    bytes[at] = value;
    return bytes;
  };

  const struct {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"chunked", ChunkedPatch(source, dest, "BSDP", data), "v2patch"},
      {"chunked with another chunk before XFRM", ChunkedPatch(source, dest, "BSDP", data, extraChunk), "v2patch"},
      {"a chunk of size 0 ends the search", ChunkedPatch(source, dest, "BSDP", data, zeroChunk),
       "error: New style patch - couldn't find transform chunk"},
      {"PTCH and XFRM without MD5_", noMD5, "error: New style patch - couldn't find MD5 chunk"},
      {"PTCH and MD5_ without XFRM", noTransform, "error: New style patch - couldn't find transform chunk"},
      {"XFRM past the end", transformTooLong, "error: New style patch - transform chunk out of bounds"},
      {"legacy", legacyHeader, "legacy"},
      {"legacy too short", legacyHeader.substr(0, 23), "error: Failed to read old-style header - too short?"},
      {"legacy header size 23", withByte(0, 23), "error: Old style patch - header size mismatch"},
      {"legacy version 3", withByte(2, 3), "error: Old style patch - version mismatch"},
      {"legacy flag 8", withByte(3, 8), "error: Old style patch - Invalid flag for transform type"},
      {"legacy flag 0", withByte(3, 0), "error: Old style patch - Invalid flag for transform type"},
      {"empty", "", "error: Failed to read old-style header - too short?"},
  };
  // Bytes that do not begin with "PTCH" are taken for a legacy patch, which is why empty input
  // reports a short old-style header. A cut at 23 bytes is one below the header size.
  for (const auto& c : cases) EXPECT_EQ(Parse(c.bytes), c.expected) << c.what;

  // The legacy flags and the transform type each names.
  const struct {
    uint8_t flag;
    uint32_t type;
  } flags[] = {{1, kTransformCopy}, {2, kTransformBSDiff}, {4, kTransformRLEBSDiff},
               {16, kTransformCopyLegacy}, {32, kTransformCourgette}};
  // Each flag is a single bit. The gap at 8 is deliberate in the table, since that value is
  // refused above.
  for (const auto& f : flags) {
    const std::string bytes = withByte(3, static_cast<char>(f.flag));
    std::unique_ptr<Patch> patch(Patch::GetPatch(Bytes(bytes), Size(bytes)));
    // Stops the test here, because the lines below go through the pointer.
    ASSERT_TRUE(patch) << int(f.flag);
    EXPECT_EQ(patch->GetTransformType(), f.type);
    EXPECT_EQ(patch->GetSourceSize(), Size(source));
    EXPECT_EQ(patch->GetDestSize(), Size(dest));
    EXPECT_EQ(patch->GetPatchDataOffset(), 24u);
    uint32_t length = 0;
    EXPECT_NE(patch->GetPatchData(&length), nullptr);
    EXPECT_EQ(length, Size(data));
  }
  // The data is not zero-run coded although "BSD0" names that type. Parsing goes by the name alone
  // and does not look into the data.
  const std::string chunked = ChunkedPatch(source, dest, "BSD0", data, extraChunk);
  std::unique_ptr<Patch> patch(Patch::GetPatch(Bytes(chunked), Size(chunked)));
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->GetTransformType(), kTransformRLEBSDiff);
  // 16 bytes to the first chunk, 40 for "MD5_", 12 for the extra chunk and 12 for the head of
  // "XFRM": the data starts at 80.
  EXPECT_EQ(patch->GetPatchDataOffset(), 16u + 40u + 12u + 12u);
  uint32_t length = 0;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(patch->GetPatchData(&length)), data.size()), data);
  EXPECT_EQ(length, Size(data));
}

TEST(PatchContainers, ChunkSearchSkipsSixteenBytesAfterPTCH) {
  // "PTCH" claims the whole patch in its size field; the next chunk is
  // still 16 bytes on.
  std::string bytes = ChunkedPatch("a", "b", "COPY", "");
  MemoryStream memory{Bytes(bytes), Size(bytes)};
  PatchStream<MemoryStream> stream(memory);
  uint32_t offset = 0;
  ASSERT_TRUE(stream.Search(kTagMD5, offset));
  EXPECT_EQ(offset, 16u);
  ASSERT_TRUE(stream.Search(kTagTransform, offset));
  EXPECT_EQ(offset, 56u);
  MD5Chunk md5;
  // The search before this stopped at "XFRM", yet the "MD5_" chunk is read: ReadChunk does not
  // depend on where the last search ended.
  ASSERT_TRUE(stream.ReadChunk(md5));
  EXPECT_EQ(md5.md5After, TestSupport::MD5Of("b"));
  // A chunk cut short cannot be read whole.
  memory.size = 16 + 39;
  // 55 bytes are one short of the end of "MD5_" at 56. The stream sees the new size because it
  // reads through the MemoryStream changed above.
  EXPECT_FALSE(stream.ReadChunk(md5));
  offset = 0;
  EXPECT_FALSE(stream.Search(FourCC("ABCD"), offset));
}

TEST(PatchApplication, TransformsTurnTheSourceIntoTheDestination) {
  const std::string big = RandomBytes(200000, 7);
  // An empty source leaves nothing to add differences to, and an empty destination leaves nothing
  // to write; both must still count as success.
  const struct {
    const char* what;
    std::string source, dest;
  } pairs[] = {
      {"edited", big, Edited(big, 1)},
      {"identical", big, big},
      {"from nothing", "", RandomBytes(5000, 2)},
      {"to nothing", RandomBytes(5000, 3), ""},
      {"unrelated", RandomBytes(3000, 4), RandomBytes(4000, 5)},
      {"appended", big.substr(0, 100000), big},
      {"text", "The quick brown fox jumps over the lazy dog, twice over the lazy dog.",
       "The quick red fox jumps over the lazy cat, twice over the lazy dog!"},
  };
  for (const auto& p : pairs) {
    const std::string data = BSDiffData(p.source, p.dest);
    // The uncoded data holds a difference or extra byte for each destination byte, so it is about
    // as large as the file. Where source and destination match the differences are zero, and
    // coding those runs is what makes the patch small.
    const std::string coded = ZeroRunCode(data);
    EXPECT_EQ(Applied(ChunkedPatch(p.source, p.dest, "BSDP", data), p.source, p.dest.size()), p.dest) << p.what;
    EXPECT_EQ(Applied(ChunkedPatch(p.source, p.dest, "BSD0", coded), p.source, p.dest.size()), p.dest) << p.what;
    const uint32_t crc = Crc(p.source);
    EXPECT_EQ(Applied(LegacyPatch(2, crc, Size(p.source), Size(p.dest), data), p.source, p.dest.size()), p.dest)
        << p.what;
    // In the legacy form the declared length of the coded data also counts the 24 header bytes, so
    // the writer is told to add them. The chunked form above declares the length of the data
    // alone.
    EXPECT_EQ(Applied(LegacyPatch(4, crc, Size(p.source), Size(p.dest), ZeroRunCode(data, 24)), p.source,
                      p.dest.size()),
              p.dest)
        << p.what;
  }
  // The edited file's patch is a small part of it.
  EXPECT_LT(ZeroRunCode(BSDiffData(big, Edited(big, 1))).size(), big.size() / 10);
}

TEST(PatchApplication, CopyTransforms) {
  const std::string source = "0123456789";
  // Chunked "COPY": the destination is the source, sizes equal.
  EXPECT_EQ(Applied(ChunkedPatch(source, source, "COPY", ""), source, 10), source);
  // Clears what earlier tests may have left, so the text read below belongs to this failure.
  Tarnwick::File::SetLastErrorStack(nullptr);
  EXPECT_EQ(Applied(ChunkedPatch(source, source, "COPY", ""), source, 11), "<failed>");
  // The numbers are the transform type, the patch data length, the destination size and the source
  // size. 1498435395 is 0x59504F43, the letters "COPY" read as a little-endian integer.
  EXPECT_EQ(TopError(), "ApplyTransform - apply patch error 1498435395 0 11 10");
  EXPECT_EQ(Tarnwick::File::GetLastErrorStack()->code, 1006);
  // "CPOG" and unknown types are errors in a chunked patch; "COUP" fails
  // without one.
  EXPECT_EQ(Applied(ChunkedPatch(source, source, "CPOG", "xyz"), source, 10), "<failed>");
  // The 3 is the length of "xyz", which shows that the second number counts the patch data.
  EXPECT_EQ(TopError(), "ApplyTransform - apply patch error 1196380227 3 10 10");
  EXPECT_EQ(Applied(ChunkedPatch(source, source, "ABCD", ""), source, 10), "<failed>");
  EXPECT_EQ(TopError(), "ApplyTransform - apply patch error 1145258561 0 10 10");
  // Without this the text of the "ABCD" failure would still be on top, and the empty text expected
  // below could not be told from an old one.
  Tarnwick::File::SetLastErrorStack(nullptr);
  EXPECT_EQ(Applied(ChunkedPatch(source, source, "COUP", "xyz"), source, 10), "<failed>");
  EXPECT_EQ(TopError(), "");

  // Legacy flags 1 and 16 copy the patch data; 32 fails.
  const uint32_t crc = Crc(source);
  // Unlike the chunked "COPY", these flags take the destination from the patch data and not from
  // the source, so a 10-byte source may become 5 bytes.
  EXPECT_EQ(Applied(LegacyPatch(1, crc, 10, 5, "hello"), source, 5), "hello");
  EXPECT_EQ(Applied(LegacyPatch(16, crc, 10, 5, "hello"), source, 5), "hello");
  EXPECT_EQ(Applied(LegacyPatch(32, crc, 10, 5, "hello"), source, 5), "<failed>");
  // Copy data longer than the destination is refused, not written past it.
  EXPECT_EQ(Applied(LegacyPatch(1, crc, 10, 3, "hello"), source, 3), "<failed>");
  // The copy functions on their own.
  uint8_t out[5];
  // The lengths must be equal: 4 bytes of data for a destination of 5 are refused just as too many
  // are. The source is not needed and may be null.
  EXPECT_TRUE(ApplyCopyPatch(Bytes(source), 5, out, 5, nullptr, 0));
  EXPECT_FALSE(ApplyCopyPatch(Bytes(source), 4, out, 5, nullptr, 0));
  // Fails even with matching lengths, where the copy function would succeed.
  EXPECT_FALSE(ApplyCourgettePatch(Bytes(source), 5, out, 5, nullptr, 0));
  EXPECT_FALSE(BSDiff::PTCApply_Courgette(Bytes(source), 5, out, 5, nullptr, 0));
}

TEST(PatchApplication, LegacyHeaderMustFitTheSource) {
  const std::string source = RandomBytes(1000, 9), dest = Edited(source, 3);
  const std::string data = BSDiffData(source, dest);
  const uint32_t crc = Crc(source);
  // The correct header passes first, so each refusal below can be put down to the one field that
  // differs.
  EXPECT_EQ(Applied(LegacyPatch(2, crc, 1000, Size(dest), data), source, dest.size()), dest);
  // Flips the lowest bit of the checksum while both sizes stay right.
  EXPECT_EQ(Applied(LegacyPatch(2, crc ^ 1, 1000, Size(dest), data), source, dest.size()), "<failed>");
  EXPECT_EQ(Applied(LegacyPatch(2, crc, 999, Size(dest), data), source, dest.size()), "<failed>");
  // The header asks for one byte more than the destination buffer has.
  EXPECT_EQ(Applied(LegacyPatch(2, crc, 1000, Size(dest) + 1, data), source, dest.size()), "<failed>");
}

TEST(PatchApplication, DamagedBSDiffDataFails) {
  const std::string source = "abcdefghij";
  // A good base: add 4 at 0 (zero diffs), copy 2 extra, seek 1; then add 3.
  const std::vector<BSDiffTriple> good = {{4, 2, 1}, {3, 0, 0}};
  // Trace of the good patch: 4 bytes from old position 0 give "abcd", then "XY" is copied. The old
  // position moves from 4 to 5, where 3 more bytes give "fgh". That uses 4 + 3 = 7 difference
  // bytes and 2 extra bytes for a destination of 9.
  const std::string diff(7, '\0'), extra = "XY";
  ASSERT_EQ(Applied(ChunkedPatch(source, "abcdXYfgh", "BSDP", BSDiffData(good, diff, extra, 9)), source, 9),
            "abcdXYfgh");

  // Calls the bsdiff step directly, without a container, so a refusal comes from the data itself
  // and not from a header or digest check.
  auto run = [&](const std::string& data, uint32_t destSize) {
    std::string dest(destSize, '\0');
    return ApplyBSDiffPatch(Bytes(data), Size(data), reinterpret_cast<uint8_t*>(dest.data()), destSize,
                            Bytes(source), Size(source));
  };
  const std::string base = BSDiffData(good, diff, extra, 9);
  auto patched = [&](size_t at, uint32_t value) {
    std::string bytes = base;
    // Overwrites the low 4 bytes of an 8-byte header field: the control length is at 8 and the
    // difference length at 16. The top bit of those 4 bytes is the sign, so 0x80000018 stands for
    // -24 where the good value is 24.
    std::memcpy(bytes.data() + at, &value, 4);
    return bytes;
  };
  // Success needs all three blocks to be used up exactly when the destination is full, so there
  // are cases for too little and for too much of each. The length 0x7FFFFFF0 is chosen so that
  // adding the 32-byte header and 24 control bytes goes beyond a signed 32-bit integer; a bounds
  // check must not wrap there.
  const struct {
    const char* what;
    std::string data;
    uint32_t destSize;
  } cases[] = {
      {"shorter than the header", base.substr(0, 31), 9},
      {"not BSDIFF40", "BSDIFF41" + base.substr(8), 9},
      {"negative control length", patched(8, 0x80000018), 9},
      {"negative diff length", patched(16, 0x80000007), 9},
      {"destination size field", base, 10},
      {"blocks past the data", patched(16, 0x7FFFFFF0), 9},
      {"control runs out", BSDiffData({{4, 2, 1}}, "\0\0\0\0", "XY", 9), 9},
      {"negative add", BSDiffData({{-4, 0, 0}}, "", "", 9), 9},
      {"negative copy", BSDiffData({{0, -4, 0}}, "", "", 9), 9},
      {"add past the destination", BSDiffData({{10, 0, 0}}, std::string(10, '\0'), "", 9), 9},
      {"diff block too short", BSDiffData({{4, 2, 1}, {3, 0, 0}}, std::string(6, '\0'), "XY", 9), 9},
      {"copy past the destination", BSDiffData({{4, 6, 0}}, std::string(4, '\0'), "XYZWVU", 9), 9},
      {"extra block too short", BSDiffData({{4, 2, 1}, {3, 0, 0}}, diff, "X", 9), 9},
      {"diff bytes left over", BSDiffData(good, std::string(8, '\0'), extra, 9), 9},
      {"extra bytes left over", BSDiffData(good, diff, "XYZ", 9), 9},
      {"control left over", BSDiffData({{4, 2, 1}, {3, 0, 0}, {0, 0, 0}}, diff, extra, 9), 9},
  };
  for (const auto& c : cases) EXPECT_FALSE(run(c.data, c.destSize)) << c.what;
  // The undamaged base passes through the same call, so the failures above come from the damage.
  EXPECT_TRUE(run(base, 9));
  // "BSDIFF40" data whose destination-size field is 100 fails at once on a
  // 99-byte destination.
  EXPECT_FALSE(run(BSDiffData({{0, 100, 0}}, "", std::string(100, 'z'), 100), 99));
}

TEST(PatchApplication, AddsOnlyWhereTheOldPositionIsInsideTheSource) {
  // Seek to -3 first: the first 3 bytes take the diff bytes alone, the next
  // add to the source; later the old position runs past the end.
  const std::string source = "\x10\x20\x30\x40";
  const std::string diff = "\x01\x01\x01\x01\x01\x01\x01\x01";
  // The first triple writes nothing and just seeks. The 8 bytes then come from old positions -3 to
  // 4: three times 01 alone, then 11, 21, 31 and 41 from the source, and 01 alone again once
  // position 4 is past the end.
  const std::string data = BSDiffData({{0, 0, -3}, {8, 0, 0}}, diff, "", 8);
  EXPECT_EQ(Applied(ChunkedPatch(source, std::string(8, ' '), "BSDP", data), source, 8),
            std::string("\x01\x01\x01\x11\x21\x31\x41\x01", 8));
}

TEST(PatchApplication, SignMagnitudeIntegers) {
  // The value is a magnitude with the sign in the top bit of the fourth byte, so -3 is 3 plus that
  // bit. In two's complement the first byte would be 0xFD.
  const uint8_t minusThree[8] = {3, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t three[8] = {3, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};  // the upper 4 bytes are not read
  EXPECT_EQ(BSDiff::offtin(minusThree), -3);
  EXPECT_EQ(BSDiff::offtin(three), 3);
}

TEST(PatchZeroRun, DecodesRunsUpToTheirEnd) {
  // The size goes in as the length of the input and comes back as the length of the output. The
  // memory has to be released with Tarnwick::Memory::Free, hence the deleter that travels with the
  // pointer.
  auto decode = [](const std::string& input, uint32_t skip, uint32_t* size) {
    *size = Size(input);
    return std::unique_ptr<uint8_t, void (*)(uint8_t*)>(BSDiff::DecodeRLE(Bytes(input), size, skip),
                                                        [](uint8_t* p) { Tarnwick::Memory::Free(p); });
  };
  // The input starts with the little-endian decoded length. After it, a code below 0x80 stands for
  // that many zeros plus one, so 0x02 gives 3. A code with the top bit set announces its low 7
  // bits plus one literal bytes, so 0x81 gives 2. The literals below are split before "ab" because
  // a hex escape would otherwise swallow those letters as further digits.
  uint32_t size = 0;
  // 8 bytes: declared 14, 3 zeros, 2 literals; the runs end before 14.
  auto out = decode(std::string("\x0e\0\0\0\x02\x81" "ab", 8), 0, &size);
  ASSERT_TRUE(out);
  // The size is the declared length, not the 5 bytes that the runs produce.
  ASSERT_EQ(size, 14u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), 5), std::string("\0\0\0ab", 5));

  // The declared length minus the skip: 14 − 10 = 4 bytes, the literals cut.
  out = decode(std::string("\x0e\0\0\0\x02\x81" "ab", 8), 10, &size);
  ASSERT_TRUE(out);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), 4), std::string("\0\0\0a", 4));

  // A literal run announcing more than the input holds takes what is there.
  out = decode(std::string("\x06\0\0\0\x85" "ab", 7), 0, &size);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), 6), std::string("ab\0\0\0\0", 6));

  // 0x10 is 16, below the skip of 24, so the subtraction would go under 0. In the last case two
  // codes of 0x7f make 256 zeros at most, far from the declared 4294967295, whereas the declared
  // 14 above was accepted with 5 bytes of runs.
  const struct {
    const char* what;
    std::string input;
    uint32_t skip;
  } refused[] = {
      {"declared below the skip", std::string("\x10\0\0\0\x01", 5), 24},
      {"no declared length", std::string("\x10\0\0", 3), 0},
      {"more than the runs can fill", std::string("\xff\xff\xff\xff\x7f\x7f", 6), 0},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(decode(r.input, r.skip, &size)) << r.what;
    // The variable held the input length before the call, so 0 shows that a refusal resets it.
    EXPECT_EQ(size, 0u) << r.what;
  }
  // The coder of the test writer and the decoder agree.
  const std::string data = std::string(1000, '\0') + "xyz" + std::string(3, '\0') + RandomBytes(500, 3);
  // 1000 zeros need several codes, since one code covers 128 at most. The same 24 goes to both
  // sides: the coder adds it to the declared length and the decoder takes it off.
  out = decode(ZeroRunCode(data, 24), 24, &size);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), size), data);
}

TEST(PatchContainers, ValidateSourceSaysBothValues) {
  const std::string source = "source", other = "Source";
  const std::string legacyBytes = LegacyPatch(1, Crc(source), 6, 1, "x");
  std::unique_ptr<Patch> legacy(Patch::GetPatch(Bytes(legacyBytes), Size(legacyBytes)));
  Tarnwick::string error;
  EXPECT_TRUE(legacy->ValidateSource(Bytes(source), 6, error));
  // Both texts have 6 bytes, so the sizes agree and the checksum alone decides.
  EXPECT_FALSE(legacy->ValidateSource(Bytes(other), 6, error));
  char expected[80];
  std::snprintf(expected, sizeof(expected), "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", Crc(source), Crc(other));
  EXPECT_STREQ(error.c_str(), expected);

  const std::string chunkedBytes = ChunkedPatch(source, "x", "COPY", "");
  std::unique_ptr<Patch> chunked(Patch::GetPatch(Bytes(chunkedBytes), Size(chunkedBytes)));
  // The same string is used for each call, so the comparison below also shows that the new message
  // replaced the CRC one.
  EXPECT_TRUE(chunked->ValidateSource(Bytes(source), 6, error));
  EXPECT_FALSE(chunked->ValidateSource(Bytes(other), 6, error));
  // MD5 of "source" and of "Source", upper-case.
  EXPECT_STREQ(error.c_str(),
               "(MD5 mismatch: expected 0x36CD38F49B9AFA08222C0DC9EBFE35EB, actual "
               "0xF31BBDD1B3E85BCCD652680E16935819.)");
}

TEST(PatchContainers, ByteSwapHeaderCopiesEachField) {
  const std::string bytes = LegacyPatch(4, 0xA1B2C3D4, 7, 9, "");
  BSDiff::_PATCHHDR in, out{};
  // Copied into a real header variable, because the bytes of a string need not be aligned for its
  // fields.
  std::memcpy(&in, bytes.data(), sizeof(in));
  BSDiff::ByteSwapHeader(&in, &out);
  // In spite of its name the function gives back the same bytes here. The four bytes of 0xA1B2C3D4
  // are all different, so a reversed field would show.
  EXPECT_EQ(std::memcmp(&in, &out, sizeof(in)), 0);
}

// A stream that serves a patch and counts the bytes asked of it.
class CountingStream final : public IStream {
 public:
  explicit CountingStream(std::string bytes) : m_bytes(std::move(bytes)) {}
  uint32_t GetSize() override { return Size(m_bytes); }
  // Serves the whole range or nothing, and a refused read is not added to the count.
  bool ReadP(uint32_t offset, uint8_t* dest, uint32_t length) override {
    // A read that ends exactly at failAfter still succeeds. The sum is made in 64 bits so that a
    // large offset cannot wrap round to a small one.
    if (failAfter >= 0 && static_cast<int64_t>(offset) + length > failAfter) return false;
    if (uint64_t{offset} + length > m_bytes.size()) return false;
    std::memcpy(dest, m_bytes.data() + offset, length);
    read += length;
    return true;
  }
  // Total of the bytes served. A range read twice counts twice, which is how the test notices
  // repeated reads.
  uint64_t read = 0;
  // End of the readable part in bytes from the start; a negative value sets no limit.
  int64_t failAfter = -1;

 private:
  std::string m_bytes;
};

TEST(PatchContainers, StreamBuffersPageInOnlyWhatIsParsed) {
  const std::string source = RandomBytes(100000, 5), dest = Edited(source, 8);
  const std::string bytes = ChunkedPatch(source, dest, "BSDP", BSDiffData(source, dest));
  CountingStream stream(bytes);
  Tarnwick::string error;
  std::unique_ptr<Patch> patch(Patch::CreatePatch(new PatchBuffer(&stream), error));
  ASSERT_TRUE(patch) << error.c_str();
  // The heads and the three chunks: at most the first 68 bytes.
  EXPECT_LE(stream.read, 68u);
  std::string out(dest.size(), '\0');
  // The transform data is fetched at this point, as the parse stopped within the first 68 bytes:
  // 16, then 40 for "MD5_" and 12 for the head of "XFRM".
  EXPECT_TRUE(patch->ApplyPatch(Bytes(source), Size(source), reinterpret_cast<uint8_t*>(out.data()), Size(out)));
  EXPECT_EQ(out, dest);
  // The total is exactly the patch size, so what was read while parsing is kept and not fetched
  // again.
  EXPECT_EQ(stream.read, bytes.size());

  // A stream that fails past the chunks: parsing succeeds, applying fails.
  CountingStream failing(bytes);
  // 100 lies beyond the 68 bytes of heads and inside the transform data, so the fault shows up
  // during application.
  failing.failAfter = 100;
  patch.reset(Patch::CreatePatch(new PatchBuffer(&failing), error));
  ASSERT_TRUE(patch);
  EXPECT_FALSE(patch->ApplyPatch(Bytes(source), Size(source), reinterpret_cast<uint8_t*>(out.data()), Size(out)));
  // Failing within the chunks: no patch.
  CountingStream early(bytes);
  // 40 falls inside the "MD5_" chunk, which covers bytes 16 to 55, so parsing itself cannot
  // finish.
  early.failAfter = 40;
  EXPECT_EQ(Patch::CreatePatch(new PatchBuffer(&early), error), nullptr);
}

}  // namespace
