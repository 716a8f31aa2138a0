// The block dispatcher and the library coders: round trips of every type,
// the stored-or-smaller rule, candidate lists, in-place coding, unknown
// types, the LZMA wrapper, the per-thread arena and the kept coder blocks.
#include "Packages/Karvel/Codecs/BlockCompression.h"
#include "Packages/Karvel/Codecs/Coders.h"
#include "Karvel/Codecs/CoderInputs.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"

#include <gtest/gtest.h>

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

using namespace System_SComp;
using namespace Tarnwick::Karvel;
using KarvelTest::Bytes;

namespace {

struct Compressed {
  bool ok = false;
  Bytes block;
  bool wantsChecksum = false;
};

Compressed CompressWith(const Bytes& src, const std::vector<CompressionAlgorithm>& list) {
  Compressed result;
  Bytes dst(src.size() + 1);
  uint32_t length = static_cast<uint32_t>(src.size());
  result.ok = Compress(dst.data(), &length, &result.wantsChecksum, src.data(), static_cast<uint32_t>(src.size()),
                       static_cast<uint32_t>(list.size()), list.data());
  if (result.ok) result.block.assign(dst.begin(), dst.begin() + length);
  return result;
}

std::optional<Bytes> DecompressTo(const Bytes& block, uint32_t capacity) {
  Bytes out(capacity + 1);
  uint32_t length = capacity;
  if (!Decompress(out.data(), &length, block.data(), static_cast<uint32_t>(block.size()))) return std::nullopt;
  out.resize(length);
  return out;
}

struct TypeCase {
  const char* name;
  uint8_t type;
  bool checked;  // carries its own integrity check
};

const TypeCase kTypes[] = {
    {"zlib", kTypeZlib, true},           {"bzip2", kTypeBzip2, true},
    {"lzma", kTypeLzma, true},           {"zero-run", kTypeZeroRun, false},
    {"zero-run+zlib", kTypeZeroRunZlib, false}, {"zero-run+bzip2", kTypeZeroRunBzip2, false},
};

struct InputCase {
  const char* name;
  Bytes data;
  // Types expected to shrink it; every other type stores it.
  std::vector<uint8_t> shrunkBy;
};

const std::vector<InputCase>& Inputs() {
  static const std::vector<InputCase> inputs = {
      {"empty", {}, {}},
      {"1 byte", {0x41}, {}},
      {"4 KiB text", KarvelTest::TextBytes(4096), {kTypeZlib, kTypeBzip2, kTypeLzma}},
      {"1 MiB random", KarvelTest::RandomBytes(1 << 20), {}},
      {"1 MiB zero",
       Bytes(1 << 20, 0),
       {kTypeZlib, kTypeBzip2, kTypeLzma, kTypeZeroRun, kTypeZeroRunZlib, kTypeZeroRunBzip2}},
      {"64 KiB records",
       KarvelTest::RecordBytes(1 << 16),
       {kTypeZlib, kTypeBzip2, kTypeLzma, kTypeZeroRun, kTypeZeroRunZlib, kTypeZeroRunBzip2}},
  };
  return inputs;
}

// The newest record of the calling thread's error stack, as one line.
std::string TopError() {
  const Tarnwick::Debug::ErrorStackRecord* top = Tarnwick::File::GetLastErrorStack();
  if (!top) return "none";
  return std::to_string(top->code) + " " + top->text + " (" + std::to_string(top->category) + ")";
}

int ErrorDepth() {
  const Tarnwick::Debug::ErrorStackRecord* top = Tarnwick::File::GetLastErrorStack();
  return top ? top->depth : -1;
}

}  // namespace

TEST(KarvelCompress, EveryTypeRoundTripsOrStoresEveryInput) {
  for (const InputCase& input : Inputs()) {
    for (const TypeCase& type : kTypes) {
      SCOPED_TRACE(std::string(type.name) + " on " + input.name);
      const auto L = static_cast<uint32_t>(input.data.size());
      const Compressed c = CompressWith(input.data, {{type.type, 0}});
      ASSERT_TRUE(c.ok);
      const bool shrinks =
          std::find(input.shrunkBy.begin(), input.shrunkBy.end(), type.type) != input.shrunkBy.end();
      if (shrinks) {
        ASSERT_LE(c.block.size(), L - 1u);
        EXPECT_EQ(c.block[0], type.type);
        EXPECT_EQ(c.wantsChecksum, !type.checked);
      } else {
        EXPECT_EQ(c.block, input.data) << "stored plain";
        EXPECT_TRUE(c.wantsChecksum);
      }
      if (L == 0) {
        // An empty block is stored as nothing; a reader never decodes it.
        EXPECT_FALSE(DecompressTo(c.block, 0));
        continue;
      }
      const auto back = DecompressTo(c.block, L);
      ASSERT_TRUE(back);
      EXPECT_TRUE(*back == input.data);
    }
  }
}

// The coders on their own, with room to expand, on every input.
TEST(KarvelCoders, EachCoderRoundTripsEveryInput) {
  struct CoderCase {
    const char* name;
    Encoder encode;
    Decoder decode;
  };
  const CoderCase coders[] = {{"zero-run", RLEZeroCompress, RLEZeroDecompress},
                              {"zlib", ZlibCompress, ZlibDecompress},
                              {"bzip2", Bzip2Compress, Bzip2Decompress},
                              {"lzma", LzmaCompress, LzmaDecompress}};
  for (const InputCase& input : Inputs()) {
    for (const CoderCase& coder : coders) {
      SCOPED_TRACE(std::string(coder.name) + " on " + input.name);
      const auto L = static_cast<uint32_t>(input.data.size());
      // A zero-run block is at least a header and one code; the dispatcher
      // never codes an empty block.
      if (L == 0 && coder.encode == RLEZeroCompress) continue;
      Bytes coded(L + L / 2 + 1024);
      uint32_t codedLength = static_cast<uint32_t>(coded.size());
      const uint8_t none = 0;  // the libraries refuse a null source, even an empty one
      ASSERT_TRUE(coder.encode(coded.data(), &codedLength, L ? input.data.data() : &none, L, 0));
      Bytes back(L + 1);
      uint32_t backLength = L;
      ASSERT_TRUE(coder.decode(back.data(), &backLength, coded.data(), codedLength));
      ASSERT_EQ(backLength, L);
      EXPECT_TRUE(std::equal(input.data.begin(), input.data.end(), back.begin()));
    }
  }
}

TEST(KarvelCompress, ZlibOnZerosAndRandomSector) {
  const Compressed zeros = CompressWith(Bytes(4096, 0), {{kTypeZlib, 0}});
  ASSERT_TRUE(zeros.ok);
  EXPECT_EQ(zeros.block[0], kTypeZlib);
  EXPECT_LT(zeros.block.size(), 4096u);
  EXPECT_FALSE(zeros.wantsChecksum);

  const Bytes random = KarvelTest::RandomBytes(4096);
  const Compressed stored = CompressWith(random, {{kTypeZlib, 0}});
  ASSERT_TRUE(stored.ok);
  EXPECT_EQ(stored.block, random);
  EXPECT_TRUE(stored.wantsChecksum);
}

// A result of L - 1 bytes, type byte included, is kept; one of L is not.
TEST(KarvelCompress, StoredExactlyWhenNothingShrinks) {
  // Random bytes followed by zeros: zlib's output grows by one byte for
  // roughly every zero added, which walks its total across the boundary.
  auto zlibTotal = [](const Bytes& data) {
    Bytes out(data.size() + 64);
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_TRUE(ZlibCompress(out.data(), &length, data.data(), static_cast<uint32_t>(data.size()), 0));
    return length + 1;
  };
  bool sawKept = false, sawStored = false;
  for (size_t zeros = 0; zeros < 64 && !(sawKept && sawStored); ++zeros) {
    Bytes data = KarvelTest::RandomBytes(300);
    data.insert(data.end(), zeros, 0);
    const size_t L = data.size();
    const size_t total = zlibTotal(data);
    if (total != L - 1 && total != L) continue;
    SCOPED_TRACE(L);
    const Compressed c = CompressWith(data, {{kTypeZlib, 0}});
    ASSERT_TRUE(c.ok);
    if (total == L - 1) {
      sawKept = true;
      EXPECT_EQ(c.block.size(), L - 1);
      EXPECT_EQ(c.block[0], kTypeZlib);
    } else {
      sawStored = true;
      EXPECT_EQ(c.block, data);
      EXPECT_TRUE(c.wantsChecksum);
    }
  }
  EXPECT_TRUE(sawKept);
  EXPECT_TRUE(sawStored);
}

TEST(KarvelCompress, KeepsTheSmallestCandidateAndLaterWinsTies) {
  const Bytes data = KarvelTest::RecordBytes(8192);
  const std::vector<CompressionAlgorithm> all = {
      {kTypeZeroRun, 0}, {kTypeZlib, 0}, {kTypeBzip2, 0}, {kTypeLzma, 0}, {kTypeZeroRunZlib, 0}};
  size_t smallest = data.size();
  for (const auto& entry : all) smallest = std::min(smallest, CompressWith(data, {entry}).block.size());
  const Compressed best = CompressWith(data, all);
  ASSERT_TRUE(best.ok);
  EXPECT_EQ(best.block.size(), smallest);
  EXPECT_EQ(DecompressTo(best.block, 8192), data);

  // The same coding listed twice, the second with a better level: the
  // result is never worse than the better level alone.
  const Bytes text = KarvelTest::TextBytes(8192);
  const size_t fast = CompressWith(text, {{kTypeZlib, 2}}).block.size();
  const size_t best9 = CompressWith(text, {{kTypeZlib, 1}}).block.size();
  EXPECT_LE(best9, fast);
  EXPECT_EQ(CompressWith(text, {{kTypeZlib, 2}, {kTypeZlib, 1}}).block.size(), best9);
}

// Two entries giving blocks of the same length: the later one is kept. (Zero-
// run alone and zero-run + zlib never tie: the second stage must shrink the
// first one's output by at least two bytes. zlib and zero-run + zlib do.)
TEST(KarvelCompress, TieGoesToTheLaterEntry) {
  auto total = [](const Bytes& data, uint8_t type) { return CompressWith(data, {{type, 0}}).block.size(); };
  for (uint32_t seed = 1; seed < 200; ++seed) {
    const Bytes data = KarvelTest::RecordBytes(200 + 3 * seed, seed);
    const size_t a = total(data, kTypeZlib), b = total(data, kTypeZeroRunZlib);
    if (a != b || a >= data.size()) continue;
    SCOPED_TRACE(seed);
    EXPECT_EQ(CompressWith(data, {{kTypeZlib, 0}, {kTypeZeroRunZlib, 0}}).block[0], kTypeZeroRunZlib);
    EXPECT_EQ(CompressWith(data, {{kTypeZeroRunZlib, 0}, {kTypeZlib, 0}}).block[0], kTypeZlib);
    return;
  }
  FAIL() << "no input with a tie found";
}

TEST(KarvelCompress, EmptyListCopiesAndAsksForChecksum) {
  const Bytes data = KarvelTest::TextBytes(1000);
  const Compressed c = CompressWith(data, {});
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.block, data);
  EXPECT_TRUE(c.wantsChecksum);
}

TEST(KarvelCompress, UnknownTypeFailsAndLeavesDestination) {
  const Bytes data(4096, 0);
  for (uint8_t type : {0x00, 0x01, 0x04, 0x21, 0x40, 0xFF}) {
    SCOPED_TRACE(int{type});
    Bytes dst(4096, 0xEE);
    uint32_t length = 4096;
    bool wants = true;
    const CompressionAlgorithm list[] = {{kTypeZlib, 0}, {type, 0}};
    EXPECT_FALSE(Compress(dst.data(), &length, &wants, data.data(), 4096, 2, list));
    EXPECT_EQ(dst, Bytes(4096, 0xEE));
    EXPECT_EQ(TopError(), std::to_string(type) + " System_SComp::Compress - Unrecognized Compression Type (4)");
  }
}

TEST(KarvelCompress, RefusesDestinationSmallerThanSource) {
  const Bytes data(4096, 0);
  Bytes dst(100);
  uint32_t length = 100;
  bool wants;
  const CompressionAlgorithm zlib{kTypeZlib, 0};
  EXPECT_FALSE(Compress(dst.data(), &length, &wants, data.data(), 4096, 1, &zlib));
  EXPECT_EQ(TopError(), "87 Compress - size error 100 4096 1 (4)");
}

TEST(KarvelCompress, InPlaceGivesTheSameBlocks) {
  const Bytes data = KarvelTest::RecordBytes(20000);
  const std::vector<CompressionAlgorithm> lists[] = {
      {{kTypeZlib, 0}}, {{kTypeZeroRunBzip2, 0}}, {{kTypeZeroRun, 0}, {kTypeLzma, 0}, {kTypeZeroRunZlib, 0}}};
  for (const auto& list : lists) {
    const Compressed apart = CompressWith(data, list);
    ASSERT_TRUE(apart.ok);
    Bytes buffer = data;
    uint32_t length = static_cast<uint32_t>(buffer.size());
    bool wants;
    ASSERT_TRUE(Compress(buffer.data(), &length, &wants, buffer.data(), length, static_cast<uint32_t>(list.size()),
                         list.data()));
    buffer.resize(length);
    EXPECT_EQ(buffer, apart.block);
    // Shifted by one byte: dst and src overlap without being equal.
    Bytes shifted(data.size() + 1);
    std::copy(data.begin(), data.end(), shifted.begin() + 1);
    length = static_cast<uint32_t>(data.size());
    ASSERT_TRUE(Compress(shifted.data(), &length, &wants, shifted.data() + 1, length,
                         static_cast<uint32_t>(list.size()), list.data()));
    shifted.resize(length);
    EXPECT_EQ(shifted, apart.block);
  }
}

// The sector reader's layout: the stored bytes sit at the tail of the output
// buffer and decode over themselves.
TEST(KarvelDecompress, DecodesInPlaceFromTheBufferTail) {
  const Bytes data = KarvelTest::RecordBytes(4096);
  for (const TypeCase& type : kTypes) {
    SCOPED_TRACE(type.name);
    const Compressed c = CompressWith(data, {{type.type, 0}});
    ASSERT_TRUE(c.ok);
    ASSERT_LT(c.block.size(), data.size());
    Bytes buffer(data.size());
    const size_t at = buffer.size() - c.block.size();
    std::copy(c.block.begin(), c.block.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    uint32_t length = static_cast<uint32_t>(buffer.size());
    ASSERT_TRUE(Decompress(buffer.data(), &length, buffer.data() + at, static_cast<uint32_t>(c.block.size())));
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(buffer, data);
  }
}

TEST(KarvelDecompress, SourceAsLongAsCapacityIsStored) {
  Bytes block = KarvelTest::RandomBytes(512);
  block[0] = kTypeZlib;  // looks like a type byte
  EXPECT_EQ(DecompressTo(block, 512), block);
  Bytes same = block;
  uint32_t length = 512;
  EXPECT_TRUE(Decompress(same.data(), &length, same.data(), 512));
  EXPECT_EQ(same, block);
}

TEST(KarvelDecompress, SizeAndTypeErrors) {
  EXPECT_FALSE(DecompressTo({}, 16));
  EXPECT_EQ(TopError(), "87 Decompress - size error 16 0 0 (4)");
  EXPECT_FALSE(DecompressTo(Bytes(17, 0x12), 16));
  EXPECT_EQ(TopError(), "87 Decompress - size error 16 17 18 (4)");
  for (uint8_t type : {0x00, 0x01, 0x03, 0x11, 0x21, 0x40, 0x80, 0xFF}) {
    SCOPED_TRACE(int{type});
    Bytes block(64, 0x55);
    block[0] = type;
    EXPECT_FALSE(DecompressTo(block, 4096));
    EXPECT_EQ(TopError(), std::to_string(type) + " System_SComp::Decompress - Unrecognized Compression Type (4)");
  }
  // A coder that rejects its data fails the call without a record of its own.
  const int depth = ErrorDepth();
  EXPECT_FALSE(DecompressTo({kTypeZlib, 1, 2, 3, 4}, 4096));
  EXPECT_EQ(ErrorDepth(), depth);
}

// A damaged block either fails or decodes to a length the caller can see is
// wrong; the output never passes the capacity (ASan watches the edge).
TEST(KarvelDecompress, DamagedBlocksNeverPassAsWhole) {
  const Bytes data = KarvelTest::RecordBytes(4096);
  for (const TypeCase& type : kTypes) {
    SCOPED_TRACE(type.name);
    Bytes block = CompressWith(data, {{type.type, 0}}).block;
    ASSERT_LT(block.size(), data.size());
    auto wrong = [&](const Bytes& b, uint32_t capacity) {
      Bytes out(capacity);
      uint32_t length = capacity;
      return !Decompress(out.data(), &length, b.data(), static_cast<uint32_t>(b.size())) || length != data.size();
    };
    EXPECT_TRUE(wrong(block, 4000)) << "too little room";
    EXPECT_TRUE(wrong(Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(block.size() / 2)), 4096))
        << "cut short";
  }
}

TEST(KarvelDecompress, TwoStageRunsZlibThenZeroRun) {
  const Bytes data = KarvelTest::SparseBytes(5000);
  Bytes rle(data.size());
  uint32_t rleLength = static_cast<uint32_t>(rle.size());
  ASSERT_TRUE(RLEZeroCompress(rle.data(), &rleLength, data.data(), 5000, 0));
  Bytes block(rleLength + 64);
  block[0] = kTypeZeroRunZlib;
  uLongf zlength = static_cast<uLongf>(block.size() - 1);
  ASSERT_EQ(compress(block.data() + 1, &zlength, rle.data(), rleLength), Z_OK);
  block.resize(zlength + 1);
  EXPECT_EQ(DecompressTo(block, 5000), data);
}

TEST(KarvelLzma, WrapperHeaderIsChecked) {
  const Bytes data = KarvelTest::TextBytes(4096);
  Bytes block = CompressWith(data, {{kTypeLzma, 0}}).block;
  ASSERT_EQ(block[0], kTypeLzma);
  EXPECT_EQ(block[1], 0);
  uint64_t recorded = 0;
  for (int i = 0; i < 8; ++i) recorded |= uint64_t{block[7 + i]} << (8 * i);
  EXPECT_EQ(recorded, 4096u);

  Bytes badLead = block;
  badLead[1] = 1;
  EXPECT_FALSE(DecompressTo(badLead, 4096));
  Bytes badProperties = block;
  badProperties[2] = 225;  // lc/lp/pb beyond their ranges
  EXPECT_FALSE(DecompressTo(badProperties, 4096));
  // 13 bytes after the type byte: one short of the wrapper header.
  EXPECT_FALSE(DecompressTo(Bytes(block.begin(), block.begin() + 14), 4096));
}

namespace {
std::atomic<size_t> g_largestAllocation{0};
void* CountingAlloc(size_t size) {
  size_t seen = g_largestAllocation.load();
  while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
  }
  return std::malloc(size);
}
void CountingFree(void* block) { std::free(block); }
}  // namespace

// The decoder works in the destination: a block announcing a 4 GiB
// dictionary decodes with a small model allocation only.
TEST(KarvelLzma, ForgedDictionarySizeCannotForceAllocation) {
  const Bytes data = KarvelTest::TextBytes(8192);
  Bytes block(9000);
  uint32_t produced = 0;
  ASSERT_EQ(LzmaMemEncode(data.data(), data.size(), block.data(), block.size(), &produced, CountingAlloc,
                          CountingFree),
            0);
  block.resize(produced);
  std::fill(block.begin() + 2, block.begin() + 6, 0xFF);
  g_largestAllocation = 0;
  Bytes out(8192);
  uint32_t decoded = 0;
  ASSERT_TRUE(LzmaMemDecode(block.data(), produced, out.data(), 8192, &decoded, CountingAlloc, CountingFree));
  EXPECT_EQ(out, data);
  EXPECT_LT(g_largestAllocation.load(), size_t{64} << 10);
}

TEST(KarvelLzma, OverflowAndEmptySource) {
  const Bytes data = KarvelTest::RandomBytes(2000);
  Bytes small(100);
  uint32_t produced = 0;
  EXPECT_EQ(LzmaMemEncode(data.data(), data.size(), small.data(), small.size(), &produced, alloc_wrap, free_wrap),
            1);
  EXPECT_EQ(LzmaMemEncode(data.data(), data.size(), small.data(), 0, &produced, alloc_wrap, free_wrap), 1);

  Bytes block(64);
  ASSERT_EQ(LzmaMemEncode(data.data(), 0, block.data(), block.size(), &produced, alloc_wrap, free_wrap), 0);
  uint8_t none[1];
  uint32_t decoded = 99;
  EXPECT_TRUE(LzmaMemDecode(block.data(), produced, none, 0, &decoded, alloc_wrap, free_wrap));
  EXPECT_EQ(decoded, 0u);
}

TEST(KarvelArena, BumpsWithinAndFallsBackToHeap) {
  ZlibAllocBuffer* arena = StartZlibAllocBuffer();
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(arena, GetThreadSafeZlibAllocBuffer());
  void* a = ZlibAlloc(arena, 3, 5);
  void* b = ZlibAlloc(arena, 1, 1);
  EXPECT_TRUE(arena->Owns(a) && arena->Owns(b));
  EXPECT_EQ(static_cast<uint8_t*>(b) - static_cast<uint8_t*>(a), 16);  // 15 bytes rounded up
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  void* big = ZlibAlloc(arena, 1, ZlibAllocBuffer::kSize);
  EXPECT_FALSE(arena->Owns(big));
  ZlibFree(arena, a);  // ignored
  ZlibFree(arena, big);
  ZlibFree(arena, nullptr);
  EXPECT_EQ(StartZlibAllocBuffer()->next, arena->arena);

  // Each thread has its own, freed when the thread ends.
  ZlibAllocBuffer* other = nullptr;
  std::thread([&] { other = GetThreadSafeZlibAllocBuffer(); }).join();
  EXPECT_NE(other, arena);

  // Deleted on request; the next use makes a fresh one.
  DeleteZlibAllocBuffer();
  ZlibAllocBuffer* fresh = GetThreadSafeZlibAllocBuffer();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->next, fresh->arena);
  EXPECT_EQ(DecompressTo(CompressWith(Bytes(4096, 0), {{kTypeZlib, 0}}).block, 4096), Bytes(4096, 0));
}

TEST(KarvelCoderBlocks, AGivenBackBlockServesTheNextRequestOfItsSize) {
  void* first = TakeCoderBlock(1 << 20);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
  std::memset(first, 0xA5, 1 << 20);
  GiveBackCoderBlock(first);
  void* other = TakeCoderBlock(1000);  // another size: a block of its own
  EXPECT_NE(other, first);
  EXPECT_EQ(TakeCoderBlock(1 << 20), first);
  GiveBackCoderBlock(other);
  GiveBackCoderBlock(first);
  GiveBackCoderBlock(nullptr);

  // More blocks than are kept: the oldest go back to the heap, the newest stay.
  std::vector<void*> many;
  for (int i = 0; i < 12; ++i) many.push_back(TakeCoderBlock(4096));
  for (void* block : many) GiveBackCoderBlock(block);
  EXPECT_EQ(TakeCoderBlock(4096), many.back());
  GiveBackCoderBlock(many.back());
}

// bzip2 codes with its state kept by the thread: the stream is the one the
// library's one-call functions make, whatever came before on the thread.
TEST(KarvelBzip2, KeptStateCodesAsTheOneCallFunctions) {
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"16 KiB text", KarvelTest::TextBytes(16384)}, {"16 KiB random", KarvelTest::RandomBytes(16384)},
      {"one byte", Bytes(1, 7)},                     {"zeros", Bytes(100000, 0)},
      {"records", KarvelTest::RecordBytes(65536)},   {"16 KiB text again", KarvelTest::TextBytes(16384, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t size = static_cast<uint32_t>(c.data.size());
    Bytes expected(size + size / 100 + 600);
    unsigned expectedLength = static_cast<unsigned>(expected.size());
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(expected.data()), &expectedLength,
                                       reinterpret_cast<char*>(const_cast<uint8_t*>(c.data.data())), size, 9, 0, 0),
              BZ_OK);
    expected.resize(expectedLength);

    Bytes coded(size);
    uint32_t length = size;
    const bool shrank = Bzip2Compress(coded.data(), &length, c.data.data(), size, 0);
    EXPECT_EQ(shrank, expectedLength < size);
    if (!shrank) continue;  // did not fit: the caller stores the data plain
    coded.resize(length);
    EXPECT_EQ(coded, expected);

    Bytes decoded(size);
    uint32_t decodedLength = size;
    ASSERT_TRUE(Bzip2Decompress(decoded.data(), &decodedLength, coded.data(), length));
    EXPECT_EQ(decodedLength, size);
    EXPECT_EQ(decoded, c.data);
    // A capacity one byte short is refused, not cut.
    decodedLength = size - 1;
    EXPECT_FALSE(Bzip2Decompress(decoded.data(), &decodedLength, coded.data(), length));
  }
}

TEST(KarvelCompress, ThreadsCodeConcurrently) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      const Bytes data = KarvelTest::RecordBytes(16384, t + 10);
      const std::vector<CompressionAlgorithm> list = {{kTypeZlib, 0}, {kTypeLzma, 0}, {kTypeZeroRunBzip2, 0}, {kTypeBzip2, 0}};
      for (int i = 0; i < 10; ++i) {
        const Compressed c = CompressWith(data, list);
        if (!c.ok || DecompressTo(c.block, 16384) != data) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}
