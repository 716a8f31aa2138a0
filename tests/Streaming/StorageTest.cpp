// The storage system: the chunk pool's runs and references, how a read is
// cut into pieces, reads while the pool is full, a deferred fetch past the
// unit, and the download statistics.
#include "StreamingSession.h"

#include "Support/StreamingStorage.h"

#include "Tarnwick/Time.h"

#include <vector>

namespace File = Tarnwick::File;
namespace Storage = Tarnwick::Storage;
namespace Streaming = Tarnwick::Streaming;
using Storage::g_StorageSystem;

// The pool is one global object shared by the whole test program, so the test begins and ends with
// no chunk in use. A failed allocation shows as a handle whose chunk count is 0.
TEST(ChunkPool, RunsAndReferences) {
  Storage::StorageSystem& pool = g_StorageSystem;
  ASSERT_EQ(pool.ChunksInUse(), 0);
  EXPECT_EQ(Storage::ChunkCount(pool.AllocateChunks(128)), 0u) << "128 chunks never fit a handle";
  EXPECT_EQ(Storage::ChunkCount(pool.AllocateChunks(0)), 0u);

  // 100 and 28 chunks add up to the pool's 128, so after the second run not even a single chunk
  // can be had.
  const Storage::BufferHandle first = pool.AllocateChunks(100);
  ASSERT_EQ(Storage::ChunkCount(first), 100u);
  EXPECT_EQ(Storage::FirstChunk(first), 0u);
  const Storage::BufferHandle rest = pool.AllocateChunks(28);
  ASSERT_EQ(Storage::ChunkCount(rest), 28u) << "a run may end at the last chunk";
  EXPECT_EQ(Storage::FirstChunk(rest), 100u);
  EXPECT_EQ(pool.ChunksInUse(), 128);
  EXPECT_EQ(Storage::ChunkCount(pool.AllocateLargestAvailableChunk(1)), 0u);

  // A queued write holds its own reference on the chunks it covers.
  const Storage::BufferHandle write = pool.AllocateSubChunks(first, 16384 * 10, 16384 * 2 + 1);
  // Byte offset 163,840 / 16384 is chunk 10, and 32,769 bytes are one more than two chunks hold,
  // so the handle covers chunks 10 to 12.
  EXPECT_EQ(Storage::FirstChunk(write), 10u);
  EXPECT_EQ(Storage::ChunkCount(write), 3u);
  pool.ReleaseChunks(first);
  // Releasing the run of 100 drops its own reference; chunks 10 to 12 stay in use through the
  // write's handle, beside the 28 of the second run.
  EXPECT_EQ(pool.ChunksInUse(), 28 + 3);
  // The longest free run up to the count asked.
  const Storage::BufferHandle largest = pool.AllocateLargestAvailableChunk(50);
  // Free now are chunks 0 to 9 and 13 to 99. The longer run serves the request from its start,
  // taking 13 to 62 and leaving 63 to 99, which are the 37 of the next call.
  EXPECT_EQ(Storage::ChunkCount(largest), 50u);
  EXPECT_EQ(Storage::FirstChunk(largest), 13u);
  const Storage::BufferHandle small = pool.AllocateLargestAvailableChunk(127);
  EXPECT_EQ(Storage::ChunkCount(small), 37u) << "the 37 free after the write's, not the 10 before";
  for (Storage::BufferHandle handle : {write, rest, largest, small}) pool.ReleaseChunks(handle);
  EXPECT_EQ(pool.ChunksInUse(), 0);
}

TEST(FetchPieces, AReadIsCutAtTheAbsentRange) {
  struct Case {
    const char* name;
    int64_t offset, size;
    // Offset and length of the absent range; a length of 0 means that nothing is absent.
    Storage::RangeInfo unavailable;
    int32_t kind;
    // Bytes of the read that the piece serves, which can be fewer than the chunk it lies in.
    int64_t pieceSize;
  };
  // The first read stops at the absent run: 32768 - 100 = 32668. The aligned one keeps two whole
  // chunks of its 40,000 bytes, and the last one runs to the boundary: 16384 - 100 = 16284.
  const Case cases[] = {
      {"present up to the absent run", 100, 50'000, {32768, 7232}, Storage::FetchChunk::kLocal, 32668},
      {"nothing absent", 100, 50'000, {50'100, 0}, Storage::FetchChunk::kLocal, 50'000},
      {"an aligned run", 0, 40'000, {0, 40'000}, Storage::FetchChunk::kAligned, 32768},
      {"the short last chunk", 32768, 7232, {32768, 7232}, Storage::FetchChunk::kUnaligned, 7232},
      {"inside a chunk", 100, 50, {0, 16384}, Storage::FetchChunk::kUnaligned, 50},
      {"to the next boundary", 100, 50'000, {0, 49152}, Storage::FetchChunk::kUnaligned, 16284},
  };
  for (const Case& c : cases) {
    Storage::FetchChunk piece;
    piece.chunkSize = 16384;
    piece.Determine(c.offset, c.size, c.unavailable);
    EXPECT_EQ(piece.kind, c.kind) << c.name;
    EXPECT_EQ(piece.size, c.pieceSize) << c.name;
  }
}

namespace {

// A store that has no range locally, so a request cannot be answered from it.
struct Empty : Storage::BackingStore {
  bool IsAvailable(int64_t, int64_t) override { return false; }
  bool Invalidate(int64_t, int64_t) override { return true; }
};

}  // namespace

// The request covers bytes 995 to 1004 of a unit of 1000. Both failures return the same 2, so the
// store is added between the calls to get past the first cause and reach the second.
TEST(DeferredFetches, ARangePastTheUnitFails) {
  TestSupport::RunningStorage storage;
  Storage::StorageUnitHandle unit(3, false);
  unit.unit->size = 1000;
  Streaming::Request* request = Streaming::Request::RequestFactory(unit, 995, 10);
  EXPECT_EQ(unit.unit->FetchDeferData(request), 2) << "no backing store";
  unit.unit->backingStore = new Empty;
  EXPECT_EQ(unit.unit->FetchDeferData(request), 2) << "past the end";
  request->Release();
}

namespace {

// Adds nothing to the session fixture; it gives the test a suite name of its own.
class FullPool : public StreamingTest::StreamingSession {};

}  // namespace

TEST_F(FullPool, AnAlignedReadWritesStraightThrough) {
  const std::string data = StreamingTest::SourceBytes(1 << 20, 13);
  remote->Add("game.bin", data, StreamingTest::kPlain);
  StreamingTest::ManifestText manifest(server.Url(""));
  manifest.File("game.bin", "game.bin", 1 << 20, StreamingTest::kPlain);
  ASSERT_TRUE(Start(manifest.Text()));
  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open(LocalPath("game.bin").c_str(), File::kOpenRead, record));

  // Every chunk of the pool is held, as by queued writes.
  std::vector<Storage::BufferHandle> held;
  // A request for 127 returns the longest run left, so an empty pool is used up in a run of 127
  // and one of 1; a count of 0 ends the loop.
  for (Storage::BufferHandle run; Storage::ChunkCount(run = g_StorageSystem.AllocateLargestAvailableChunk(127));) {
    held.push_back(run);
  }
  ASSERT_EQ(g_StorageSystem.ChunksInUse(), 128);
  EXPECT_TRUE(ReadAt(record, 0, 65536) == data.substr(0, 65536));
  EXPECT_EQ(Streaming::IsLocal(record, 0, 65536), 1) << "written before the read returned";
  // So does a piece inside a chunk, through a buffer of its own.
  EXPECT_TRUE(ReadAt(record, 70'000, 100) == data.substr(70'000, 100));
  // Offset 70,000 lies in chunk 4, which starts at 65536. The whole chunk became local although
  // 100 bytes were asked for.
  EXPECT_EQ(Streaming::IsLocal(record, 65536, 16384), 1);
  for (Storage::BufferHandle run : held) g_StorageSystem.ReleaseChunks(run);
  EXPECT_EQ(g_StorageSystem.ChunksInUse(), 0);
  File::Close(record);
}

TEST(Statistics, SamplesAreTakenAtMostEvery101Milliseconds) {
  using Streaming::StreamingX::Statistics;
  // The statistics are static and may hold amounts of earlier tests; the stop with true clears
  // them, as the last check shows.
  Statistics::StopTiming(true);
  Statistics::StartTiming();
  const uint32_t index = Statistics::ms_stats.speedIndex;
  Statistics::AddDownloadedAmount(10'000'000);
  Statistics::AddDownloadedAmount(10'000'000);
  EXPECT_EQ(Statistics::ms_stats.speedIndex, index) << "two amounts within 100 ms, no new sample";
  EXPECT_EQ(Statistics::ms_stats.downloadedAmount, 20'000'000);
  const uint32_t start = Tarnwick::Time::Milliseconds();
  // The unsigned difference stays right when the millisecond counter wraps.
  ASSERT_TRUE(TestSupport::Eventually([&] { return Tarnwick::Time::Milliseconds() - start > 110; }));
  Statistics::AddDownloadedAmount(10'000'000);
  // The index runs round a ring of samples, hence the modulo.
  EXPECT_EQ(Statistics::ms_stats.speedIndex, (index + 1) % Statistics::kSpeedSamples);
  EXPECT_GT(Statistics::GetDownloadSpeed(), 0u);
  char text[32];
  Statistics::GetDownloadSpeedString(text, sizeof text);
  // Searching backwards from position 0 can match there alone, so this tests that the text begins
  // with "b,".
  EXPECT_EQ(std::string(text).rfind("b,", 0), 0u);
  Statistics::StopTiming(true);
  EXPECT_EQ(Statistics::ms_stats.downloadedAmount, 0);
}
