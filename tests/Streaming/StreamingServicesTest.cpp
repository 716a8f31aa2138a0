// What the core library and the archive engine ask of streaming and storage:
// the answers while streaming is not running, the locality of a streamed
// record's range and its invalidation once a storage unit with a partial
// file stands behind it, the unit handles, and the process-wide objects.
#include "System/FileTestSupport.h"

#include "Packages/Streaming/Storage/StorageState.h"
#include "Support/StreamingStorage.h"
#include "System/File/FileStack.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Storage.h"
#include "Tarnwick/Streaming.h"
#include "Tarnwick/Time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace File = Tarnwick::File;
namespace Storage = Tarnwick::Storage;
namespace Streaming = Tarnwick::Streaming;
using FileTest::TempDir;

namespace {

// Chunks start at 0, 16384 and 32768, so the last one holds only 7232 bytes. The tests use that
// short tail to tell the end of the file from the end of the last chunk.
constexpr int64_t kFileSize = 40'000;  // three chunks of 16384

// A partial file of kFileSize bytes whose chunks are all present.
Storage::PartialFileBase* CompleteStore() {
  // One bit stands for one chunk, so the 3 here and in the loop has to follow kFileSize: a larger
  // file would need more bits, all set, to count as complete.
  auto* bits = Storage::g_bitfieldFactory->GetTempLocality(3);
  for (int i = 0; i < 3; ++i) bits->Set(i);
  return new Storage::PartialFileBase(kFileSize, Storage::s_Chunk_Size, 7, bits);
}

// A record of the streaming layer's kind: its streaming data refers to the
// unit of `unitId`.
struct StreamedRecord {
  Streaming::StreamingInfo info;
  // calloc leaves every field zero or null, and the constructor fills in just what matters here.
  // The block is declared before the reference because members are initialized in that order and
  // `record` binds to `*block`.
  File::StreamRecord* block = static_cast<File::StreamRecord*>(std::calloc(1, sizeof(File::StreamRecord)));
  File::StreamRecord& record = *block;

  explicit StreamedRecord(uint32_t unitId) {
    // With false the unit is created when it does not exist yet. While storage is off the handle
    // stays empty instead, which the first test relies on.
    info.unitHandle.Set(unitId, false);
    // A zeroed descriptor would be 0, which is a valid one; -1 says that no file is open.
    record.fd = -1;
    record.streamData = &info;
  }
  ~StreamedRecord() { std::free(block); }
  // A copy would free the same block twice, and its record would still point at the `info` of the
  // first object.
  StreamedRecord(const StreamedRecord&) = delete;
  StreamedRecord& operator=(const StreamedRecord&) = delete;
};

// The storage system switched on as the streaming subsystem's start does it,
// without its thread.
class StorageRunning : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so storage is switched on before the body
  // runs and ends with the object.
  TestSupport::RunningStorage m_storage;
};

}  // namespace

TEST(StreamingServices, AnswersWhileStreamingIsNotRunning) {
  // Both switches are process-wide, so these assertions stop the test if something earlier in the
  // process left them on.
  ASSERT_FALSE(Streaming::s_streamingReady.load());
  ASSERT_FALSE(Storage::IsInitialized());
  StreamedRecord streamed(5);
  auto* block = static_cast<File::StreamRecord*>(std::calloc(1, sizeof(File::StreamRecord)));
  File::StreamRecord& plain = *block;
  File::StreamRecord* none = nullptr;
  // A null record and a record without streaming data get the same answers: the bytes count as
  // local, and there is nothing that could be made remote.
  EXPECT_EQ(Streaming::IsLocal(none, 0, 100), 1);
  EXPECT_EQ(Streaming::IsLocal(&plain, 0, 100), 1);
  EXPECT_FALSE(Streaming::MakeRemote(none, 0, 100));
  EXPECT_FALSE(Streaming::MakeRemote(&plain, 0, 100));
  EXPECT_FALSE(Streaming::IsStreamedFile(none));
  EXPECT_FALSE(Streaming::IsStreamedFile(&plain));
  std::free(block);

  // Without the storage system no handle refers to a unit.
  EXPECT_EQ(streamed.info.unitHandle.unit, nullptr);
  // Unit 5 was asked for, yet the id reads 0: a handle that gets no unit does not keep the
  // requested id.
  EXPECT_EQ(streamed.info.unitHandle.unitId, 0u);
  EXPECT_FALSE(Streaming::MakeRemote(&streamed.record, 0, 100));
  Storage::StorageUnitHandle handle(&streamed.record);
  EXPECT_EQ(handle.unit, nullptr);
}

TEST_F(StorageRunning, LocalityFollowsTheBackingStore) {
  StreamedRecord streamed(5);
  ASSERT_NE(streamed.info.unitHandle.unit, nullptr);
  Storage::StorageUnit* unit = streamed.info.unitHandle.unit;
  EXPECT_TRUE(Streaming::IsStreamedFile(&streamed.record));
  EXPECT_EQ(Streaming::IsLocal(&streamed.record, 0, 100), 0) << "a unit without a backing store has nothing";
  EXPECT_FALSE(Streaming::MakeRemote(&streamed.record, 0, 100));

  unit->backingStore = CompleteStore();
  EXPECT_EQ(Streaming::IsLocal(&streamed.record, 0, kFileSize), 1);
  // The one remaining count belongs to the handle inside `streamed`. A higher number would mean
  // that IsLocal kept a reference and the unit could never go away.
  EXPECT_EQ(unit->refCount.load(), 1) << "the call's reference is gone again";

  // Making the middle of the second chunk remote clears that chunk only.
  EXPECT_TRUE(Streaming::MakeRemote(&streamed.record, 20'000, 10));
  // Offset 20,000 lies in chunk 1, since 20,000 / 16384 rounds down to 1. Ten bytes therefore cost
  // the whole span from 16384 to 32767, while its neighbours stay local.
  EXPECT_EQ(Streaming::IsLocal(&streamed.record, 0, 16384), 1);
  EXPECT_EQ(Streaming::IsLocal(&streamed.record, 16384, 1), 0);
  EXPECT_EQ(Streaming::IsLocal(&streamed.record, 32768, kFileSize - 32768), 1);
  // The range runs from 10,000 to 29,999 and touches chunks 0 and 1. One missing chunk is enough
  // to make the whole range not local.
  EXPECT_EQ(Streaming::IsLocal(&streamed.record, 10'000, 20'000), 0);
  EXPECT_EQ(Streaming::IsLocal(&streamed.record, 16384, 0), 1) << "an empty range is always local";

  // Only the flag changes; the chunk's bit is still clear. The same query answered 0 a few lines
  // above, so the 1 comes from the flag alone.
  Streaming::s_streamingReady = false;
  EXPECT_EQ(Streaming::IsLocal(&streamed.record, 16384, 1), 1) << "streaming off: everything counts as local";
}

TEST(PartialFileBase, InvalidateClearsEveryChunkOfTheRange) {
  Storage::PartialFileBase* store = CompleteStore();
  EXPECT_TRUE(store->IsCompleted());
  EXPECT_TRUE(store->IsAvailable(0, kFileSize));
  // The last byte of the range is 16384, the first byte of chunk 1. One byte less and chunk 1
  // would have stayed present.
  EXPECT_TRUE(store->Invalidate(0, 16385));  // chunks 0 and 1
  EXPECT_FALSE(store->IsCompleted());
  EXPECT_FALSE(store->IsChunkPresent(0));
  EXPECT_FALSE(store->IsChunkPresent(1));
  EXPECT_TRUE(store->IsChunkPresent(2));
  EXPECT_TRUE(store->IsAvailable(32768, 100));
  // The range ends at byte 49,152, which would belong to a chunk 3 that does not exist.
  // Availability refuses such a range, whereas Invalidate below cuts it short and still succeeds.
  EXPECT_FALSE(store->IsAvailable(32768, 16385)) << "past the last chunk";
  EXPECT_TRUE(store->Invalidate(32768, 1'000'000)) << "a range past the end stops at the last chunk";
  EXPECT_FALSE(store->IsChunkPresent(2));
  EXPECT_TRUE(store->Invalidate(0, 0));
  delete store;
}

TEST_F(StorageRunning, HandlesCountTheirUnit) {
  Storage::StorageUnitHandle none(9, true);
  EXPECT_EQ(none.unit, nullptr) << "only an existing unit was asked for";
  EXPECT_EQ(none.unitId, 0u);
  {
    Storage::StorageUnitHandle first(9, false);
    ASSERT_NE(first.unit, nullptr);
    EXPECT_EQ(first.unitId, 9u);
    EXPECT_EQ(first.unit->refCount.load(), 1);
    EXPECT_EQ(first.unit->chunkSize, 16384);
    // Copying a handle takes a reference of its own, so each live handle accounts for exactly one
    // count.
    Storage::StorageUnitHandle second(first);
    EXPECT_EQ(second.unit, first.unit);
    EXPECT_EQ(first.unit->refCount.load(), 2);
    Storage::StorageUnitHandle third(9, true);
    EXPECT_EQ(first.unit->refCount.load(), 3);
    // Assigning an empty handle gives up the reference `third` held, which takes the count from 3
    // back to 2.
    third = none;
    EXPECT_EQ(third.unit, nullptr);
    EXPECT_EQ(first.unit->refCount.load(), 2);
  }
  EXPECT_FALSE(Storage::HasStorageInfo(9)) << "the last reference removed the unit";
}

TEST(StreamingServices, TheBaseLayerLeavesAStreamedFilesSizesAlone) {
  System_File::Stacked::Reset();
  TempDir dir;
  const std::string path = dir / "part";
  // The file on disk has 10 bytes while the record claims 1,000,000, so an open that took the size
  // from disk would show at once.
  FileTest::WriteFile(path, "0123456789");
  Storage::StorageUnit unit;  // referred to without a count: storage is off
  // The path is stored behind the record in the same allocation, hence the extra bytes for the
  // text and its terminating zero.
  auto* record = static_cast<File::StreamRecord*>(std::calloc(1, sizeof(File::StreamRecord) + path.size() + 1));
  record->path = record->text;
  std::memcpy(record->text, path.c_str(), path.size() + 1);
  record->mode = File::kOpenRead | File::kOpenMustExist;
  Streaming::StreamingInfo info;
  info.unitHandle.unit = &unit;
  info.info = File::FileInfo{};
  info.info.size = 1'000'000;  // the file's logical size
  record->streamData = &info;
  record->info.size = record->info.localSize = 1'000'000;

  System_File::Stacked::FileParms parms;
  parms.op = System_File::Stacked::kOpOpen;
  parms.path = path.c_str();
  parms.mode = record->mode;
  parms.stream = record;
  ASSERT_TRUE(System_File::Stacked::Execute(*System_File::Stacked::GetStack(), &parms));
  EXPECT_EQ(parms.stream, record) << "the given record is filled";
  EXPECT_EQ(record->info.size, 1'000'000);
  EXPECT_EQ(record->info.localSize, 1'000'000);
  // This field started at zero, so it proves that the open did fill the record and left the two
  // sizes out.
  EXPECT_EQ(record->info.exists, File::kIsFile);
  EXPECT_EQ(File::GetFileStreamingInfo(record), &info.info);
  EXPECT_TRUE(Streaming::IsStreamedFile(record));
  // The unit lives on the stack and was never counted, so the handle must let go of it before the
  // record is closed and `info` is destroyed.
  info.unitHandle.unit = nullptr;
  EXPECT_TRUE(File::Close(record));
  System_File::Stacked::Reset();
}

TEST(StorageObjects, AreBuiltAtStartUp) {
  Storage::StorageSystem& pool = Storage::g_StorageSystem;
  EXPECT_EQ(pool.chunkCount, 128);
  EXPECT_EQ(pool.chunkBytes, 16384);
  ASSERT_NE(pool.buffer, nullptr);
  EXPECT_EQ(pool.ChunksInUse(), 0);
  pool.buffer[128 * 16384 - 1] = 1;  // the whole pool is addressable
  {
    // The list is shared by the process, so its mutex is held while it is read; the inner scope
    // releases it before the remaining checks.
    Tarnwick::Lock::ScopedMutex hold(Storage::s_listmap.mutex.mutex);
    EXPECT_TRUE(Storage::s_listmap.entries.empty());
  }

  const auto& stats = Streaming::StreamingX::Statistics::ms_stats;
  EXPECT_EQ(stats.downloadedAmount, 0);
  EXPECT_EQ(stats.speedIndex, 0u);
  EXPECT_LE(Tarnwick::Time::Milliseconds() - stats.startTimeMs, 3'600'000u) << "started at start-up";

  ASSERT_EQ(Storage::g_bitfieldFactory, &Storage::localBitfields);
  Tarnwick::Util::BitField* bits = Storage::localBitfields.GetTempLocality(20);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(bits->BitCount(), 20);
  EXPECT_EQ(bits->GetCountOfBitsSet(), 0u);
  // The field passed in comes back as the shared one, so the caller goes on with the returned
  // pointer and releases it once through ReleaseSharedLocality.
  EXPECT_EQ(Storage::localBitfields.GetSharedLocality("/any/path", 20, bits), bits);
  Storage::localBitfields.ReleaseSharedLocality(bits);
  Storage::localBitfields.ReleaseSharedLocality(nullptr);
  EXPECT_EQ(Storage::localBitfields.GetTempLocality(-1), nullptr);
}
