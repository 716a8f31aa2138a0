// Write reservations, the free-block list and the MD5-list size arithmetic,
// on archive records set up by hand.
#include "Karvel/Support/HandMadeRecords.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// The records of these suites are set up by hand and driven by the test
// alone, one step at a time, reaching past the calls that take the record's
// lock: the thread-safety analysis of that lock is off here.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#pragma clang diagnostic ignored "-Wthread-safety-reference"
#endif

using namespace System_SFile;
using namespace KarvelTest;

namespace {

// A writable archive of the given MD5 chunk size with loaded (empty) tables.
Record MakeRecord(uint32_t md5ChunkSize = 0, uint16_t version = 1) {
  Record record = NewRecord();
  record->openFlags = kArchiveWritable;
  record->header.formatVersion = version;
  record->header.headerSize = version == 0 ? 32 : 44;
  record->header.md5ChunkSize = md5ChunkSize;
  record->hashEntries.assign(16, HashEntry{kHashEntryEmpty, kHashEntryEmpty, 0xFFFF, 0xFF, 0xFF, kHashEntryEmpty});
  record->tablesInitialised = true;
  return record;
}

}  // namespace

TEST(KarvelMD5Size, OccupiedAndTotalSizes) {
  struct Case {
    int64_t total;
    int32_t chunk;
    int64_t md5;
    bool fits;
  } const cases[] = {
      {4112, 4096, 16, true},  {4113, 4096, 32, false}, {0, 4096, 0, true},     {-5, 4096, 0, true},
      {5000, 0, 0, true},      {17, 4096, 16, true},    {16, 4096, 16, false},  {8224, 4096, 32, true},
      {8225, 4096, 48, false},  {80, 4096, 16, true},    {4128, 4096, 32, false}, {4129, 4096, 32, true},
  };
  for (const Case& c : cases) {
    int64_t md5 = -1;
    EXPECT_EQ(CalculateMD5SizeForTotalSize(c.total, md5, c.chunk), c.fits) << c.total << "/" << c.chunk;
    EXPECT_EQ(md5, c.md5) << c.total << "/" << c.chunk;
  }
  EXPECT_EQ(OccupiedSize(100, 4096), 116);
  EXPECT_EQ(OccupiedSize(4096, 4096), 4112);
  EXPECT_EQ(OccupiedSize(4097, 4096), 4129);
  EXPECT_EQ(OccupiedSize(100, 0), 100);
  EXPECT_EQ(OccupiedSize(0, 4096), 0);
  // Every occupied size is a total that fits, and gives its data size back.
  for (int32_t chunk : {16, 512, 4096})
    for (int64_t size = 1; size < 3 * chunk; size += 7) {
      int64_t md5 = 0;
      ASSERT_TRUE(CalculateMD5SizeForTotalSize(OccupiedSize(size, chunk), md5, chunk));
      EXPECT_EQ(OccupiedSize(size, chunk) - md5, size);
    }
}

TEST(KarvelWriteReservation, AppendsBehindHeaderAndBlocksInArchivePositions) {
  Record record = MakeRecord(4096);
  // An archive behind 512 bytes of user data: positions stay relative to
  // its start, so the append position is the end of its last block.
  record->archiveStart = 512;
  record->blockEntries = {BlockAt(44, 100, true), BlockAt(300, 50, true), BlockAt(160, 20, true)};
  record->InitializeWriteReservations(44);
  EXPECT_EQ(record->reservations.appendPosition, 300 + 50 + 16);
  record->InitializeWriteReservations(44);  // seeds once
  EXPECT_EQ(record->reservations.appendPosition, 366);

  EXPECT_EQ(record->RequestWriteReservation(100, false, false), 366);  // 116 bytes with the MD5 list
  EXPECT_EQ(record->reservations.appendPosition, 482);
  EXPECT_EQ(record->RequestWriteReservation(10, false, true), 482);  // size already with its list
  EXPECT_EQ(record->reservations.appendPosition, 492);

  // The unused part of the latest appended reservation comes back; that of
  // an earlier one does not.
  record->AdjustWriteReservation(482, 10, 4, true);
  EXPECT_EQ(record->reservations.appendPosition, 486);
  record->AdjustWriteReservation(366, 100, 0, false);
  EXPECT_EQ(record->reservations.appendPosition, 486);
}

TEST(KarvelWriteReservation, AnEmptyArchiveAppendsBehindItsHeader) {
  Record record = MakeRecord();
  record->InitializeWriteReservations(44);
  EXPECT_EQ(record->reservations.appendPosition, 44);
  EXPECT_EQ(record->reservations.floor, 44);
  EXPECT_EQ(record->RequestWriteReservation(10, true, false), 44);
}

TEST(KarvelWriteReservation, RefusedBeforeSeeding) {
  Record record = MakeRecord();
  EXPECT_EQ(record->RequestWriteReservation(10, false, false), -1);
  EXPECT_EQ(record->RequestUnboundedWriteReservation(), -1);
  EXPECT_FALSE(record->PreRequestWriteReservation(10));
}

TEST(KarvelWriteReservation, SeedingGoesPastFreeBlocks) {
  // A free block behind the last file is handed out again: appended data
  // must not reach into it.
  Record record = MakeRecord();
  record->blockEntries = {BlockAt(44, 100, true), BlockAt(144, 64, false)};
  record->InitializeWriteReservations(44);
  EXPECT_EQ(record->reservations.appendPosition, 208);
  EXPECT_EQ(record->RequestWriteReservation(64, true, false), 144);
  EXPECT_EQ(record->RequestWriteReservation(64, true, false), 208);
}

TEST(KarvelFreeBlocks, FreeBlockServesSmallerRequestAndKeepsRemainder) {
  Record record = MakeRecord(4096);
  record->blockEntries = {BlockAt(44, 5000, false), BlockAt(10000, 10, true)};
  record->InitializeWriteReservations(44);
  ASSERT_EQ(record->reservations.freeBlocks.size(), 1u);
  EXPECT_EQ(record->reservations.freeBlocks.begin()->first, 5032u);

  EXPECT_EQ(record->RequestWriteReservation(1000, true, true), 44);
  const BLOCKENTRY& rest = record->blockEntries[0];
  EXPECT_EQ(rest.position, 1044u);
  EXPECT_EQ(rest.storedSize, 4016u);
  ASSERT_EQ(record->reservations.freeBlocks.size(), 1u);
  EXPECT_EQ(record->reservations.freeBlocks.begin()->first, 4032u);
  EXPECT_EQ(record->reservations.freeBlocks.begin()->second, 0u);

  // A request of exactly the capacity takes the whole block.
  EXPECT_EQ(record->RequestWriteReservation(4016, true, false), 1044);
  EXPECT_EQ(record->blockEntries[0].storedSize, 0u);
  EXPECT_TRUE(record->reservations.freeBlocks.empty());
}

TEST(KarvelFreeBlocks, BlockWhoseRemainderCannotExistIsPassedOver) {
  // One byte takes 17 with its MD5; a block of capacity 4130 would keep
  // 4113, a size no data plus list fills exactly. The larger block serves,
  // and without the list the request appends.
  Record record = MakeRecord(4096);
  record->blockEntries = {BlockAt(44, 4098, false), BlockAt(4500, 10, true), BlockAt(5000, 8000, false),
                          BlockAt(20000, 10, true)};
  record->InitializeWriteReservations(44);
  EXPECT_EQ(record->RequestWriteReservation(1, true, false), 5000);
  EXPECT_EQ(record->blockEntries[0].storedSize, 4098u);
  EXPECT_EQ(record->RequestWriteReservation(1, false, false), 20026);
}

TEST(KarvelFreeBlocks, CondenseMergesRunsUntilAnExistingBlock) {
  Record record = MakeRecord(4096);
  // Capacities 32 and 48 in position order, then a file, then a lone block;
  // an entry that owns nothing neither joins nor ends the run.
  record->blockEntries = {BlockAt(76, 32, false), BlockAt(44, 16, false), BlockAt(~0ull, 0, false),
                          BlockAt(200, 10, true), BlockAt(300, 84, false)};
  record->CondenseFreeBlocks();
  EXPECT_EQ(record->blockEntries[1].position, 44u);
  EXPECT_EQ(record->blockEntries[1].storedSize, 64u);  // capacity 80
  EXPECT_EQ(record->blockEntries[0].position, 124u);   // merged away
  EXPECT_EQ(record->blockEntries[0].storedSize, 0u);
  EXPECT_EQ(record->blockEntries[2].position, ~0ull);  // left alone
  EXPECT_EQ(record->blockEntries[4].storedSize, 84u);
  const FreeBlockList& list = record->reservations.freeBlocks;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.begin()->first, 80u);
  EXPECT_EQ(list.begin()->second, 1u);
  EXPECT_EQ(std::next(list.begin())->first, 100u);
  EXPECT_EQ(std::next(list.begin())->second, 4u);
}

TEST(KarvelFreeBlocks, CondenseSplitsOffABlockWhenTheSumCannotHoldItsList) {
  // Capacities 4100 and 17 sum to 4117 = 4112 + 5: no block of that size
  // holds data plus list, so 32 bytes become a block of their own.
  Record record = MakeRecord(4096);
  record->blockEntries = {BlockAt(44, 4084, false), BlockAt(4144, 1, false)};
  record->CondenseFreeBlocks();
  EXPECT_EQ(record->blockEntries[0].storedSize, 4069u);  // capacity 4085
  EXPECT_EQ(record->blockEntries[1].position, 44u + 4085);
  EXPECT_EQ(record->blockEntries[1].storedSize, 16u);
  const FreeBlockList& list = record->reservations.freeBlocks;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.begin()->first, 32u);
  EXPECT_EQ(list.begin()->second, 1u);
  EXPECT_EQ(std::next(list.begin())->first, 4085u);
}

TEST(KarvelFreeBlocks, WithoutMD5ChunksRunsMergeWhole) {
  Record record = MakeRecord(0);
  record->blockEntries = {BlockAt(44, 10, false), BlockAt(54, 20, false), BlockAt(74, 30, false)};
  record->CondenseFreeBlocks();
  EXPECT_EQ(record->blockEntries[0].storedSize, 60u);
  EXPECT_EQ(record->blockEntries[1].storedSize, 0u);
  EXPECT_EQ(record->blockEntries[2].storedSize, 0u);
  ASSERT_EQ(record->reservations.freeBlocks.size(), 1u);
}

TEST(KarvelWriteReservation, CommittedFilesBelowTheFloorAreNotOverwritten) {
  // A committed file A, then "(listfile)" and "(attributes)". The phase drops
  // the internal files (their space lies in the restore point's tail and is
  // taken back), then deletes A: its space is not handed out again before the
  // commit, since the restore point does not hold it.
  Record record = MakeRecord();
  record->blockEntries = {BlockAt(44, 100, true), BlockAt(144, 30, true), BlockAt(174, 20, true)};
  AddHashEntry(*record, "A", 0);
  AddHashEntry(*record, "(listfile)", 1);
  AddHashEntry(*record, "(attributes)", 2);
  record->InitializeWriteReservations(44);
  EXPECT_EQ(record->reservations.floor, 144);
  EXPECT_EQ(record->reservations.appendPosition, 194);

  // Each answer says whether the space was taken back, so that a delete
  // knows at once whether its entry still owns it.
  EXPECT_TRUE(record->AdjustWriteReservation(174, 20, 0, false));
  EXPECT_TRUE(record->AdjustWriteReservation(144, 30, 0, false));
  EXPECT_EQ(record->reservations.appendPosition, 144);
  EXPECT_FALSE(record->AdjustWriteReservation(44, 100, 0, false));
  EXPECT_EQ(record->reservations.appendPosition, 144);
  EXPECT_FALSE(record->AdjustWriteReservation(10, 20, 0, false));  // not the latest reservation
  EXPECT_EQ(record->RequestWriteReservation(100, true, false), 144);
}

TEST(KarvelWriteReservation, ArchiveWithoutInternalFilesKeepsItsTablesBehindTheFloor) {
  Record record = MakeRecord();
  record->blockEntries = {BlockAt(44, 100, true), BlockAt(144, 50, true)};
  record->InitializeWriteReservations(44);
  EXPECT_EQ(record->reservations.floor, 194);
  record->AdjustWriteReservation(144, 50, 0, false);
  EXPECT_EQ(record->reservations.appendPosition, 194);
}

TEST(KarvelWriteReservation, BlocksFreedDuringThePhaseStayOutOfTheFreeList) {
  // Built once per phase: a file deleted now (its entry loses the exists
  // flag) is not listed until a commit has made that change.
  Record record = MakeRecord();
  record->blockEntries = {BlockAt(44, 100, false), BlockAt(144, 100, true), BlockAt(244, 10, true)};
  record->InitializeWriteReservations(44);
  ASSERT_EQ(record->reservations.freeBlocks.size(), 1u);
  record->blockEntries[1].flags &= ~kBlockExists;
  record->AdjustWriteReservation(144, 100, 0, false);
  EXPECT_EQ(record->RequestWriteReservation(100, true, false), 44);
  EXPECT_EQ(record->RequestWriteReservation(100, true, false), 254);
}

TEST(KarvelWriteReservation, UnboundedReservationOwnsTheAppendPosition) {
  Record record = MakeRecord(4096);
  record->InitializeWriteReservations(44);
  ASSERT_TRUE(record->PreRequestWriteReservation(10000));
  EXPECT_EQ(record->reservations.preReserved, OccupiedSize(10000, 4096));

  EXPECT_EQ(record->RequestUnboundedWriteReservation(), 44);
  // On the holder's thread every further reservation is refused, and a
  // give-back leaves the append position alone.
  EXPECT_EQ(record->RequestUnboundedWriteReservation(), -1);
  EXPECT_EQ(record->RequestWriteReservation(10, false, false), -1);
  record->AdjustWriteReservation(0, 44, 0, true);
  EXPECT_EQ(record->reservations.appendPosition, 44);

  // Another thread waits until the reservation is closed.
  std::atomic<int64_t> other{-2};
  std::atomic<pid_t> waiting{0};
  std::thread waiter([&] {
    waiting = TestSupport::ThreadId();
    other = record->RequestWriteReservation(10, false, true);
  });
  EXPECT_TRUE(TestSupport::Eventually(
      [&] { return other.load() != -2 || (waiting.load() && TestSupport::WaitingInTheKernel(waiting.load())); }));
  EXPECT_EQ(other.load(), -2);
  record->CloseUnboundedWriteReservation(6000, 10000);
  waiter.join();
  EXPECT_EQ(other.load(), 44 + OccupiedSize(6000, 4096));
  EXPECT_EQ(record->reservations.appendPosition, 44 + OccupiedSize(6000, 4096) + 10);
  EXPECT_EQ(record->reservations.preReserved, 0);
  record->CloseUnboundedWriteReservation(1, 1);  // none held: nothing
  EXPECT_EQ(record->reservations.appendPosition, 44 + OccupiedSize(6000, 4096) + 10);
}

TEST(KarvelWriteReservation, UnboundedReservationMayBeClosedOnAnotherThread) {
  Record record = MakeRecord();
  record->InitializeWriteReservations(44);
  EXPECT_EQ(record->RequestUnboundedWriteReservation(), 44);
  std::thread([&] { record->CloseUnboundedWriteReservation(100, 100); }).join();
  EXPECT_EQ(record->RequestUnboundedWriteReservation(), 144);
  record->CloseUnboundedWriteReservation(0, 0);
}

TEST(KarvelWriteReservation, PromisesStayWithinWhatTheTablesAddress) {
  struct Case {
    uint16_t version;
    int64_t size;
    bool fits;
  } const cases[] = {
      {0, 0xFFFF0000, false}, {0, 0xF0000000, true}, {1, 0xFFFE0000, true}, {1, int64_t{1} << 48, false},
  };
  for (const Case& c : cases) {
    Record record = MakeRecord(0, c.version);
    record->InitializeWriteReservations(record->header.headerSize);
    EXPECT_EQ(record->PreRequestWriteReservation(c.size), c.fits) << c.version << " " << c.size;
  }
  // What is promised counts against later promises until it is taken.
  Record record = MakeRecord(0, 0);
  record->InitializeWriteReservations(32);
  ASSERT_TRUE(record->PreRequestWriteReservation(0x80000000));
  EXPECT_FALSE(record->PreRequestWriteReservation(0x80000000));
  EXPECT_EQ(record->RequestWriteReservation(0x80000000, false, false), 32);
  EXPECT_EQ(record->reservations.preReserved, 0);
  EXPECT_FALSE(record->PreRequestWriteReservation(0x80000000));  // the data is in now
  EXPECT_TRUE(record->PreRequestWriteReservation(0x70000000));
}
