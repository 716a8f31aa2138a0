// Archive handles, the slot table, reference counts, finalisation and the
// guards.
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"

#include "Karvel/Layers/LayerProbe.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace System_SFile;
using KarvelTest::LastErrorCode;
using KarvelTest::LastErrorText;

namespace {

// Which records were finalised, in order, and what their finalise operation
// answered.
std::vector<uint64_t> g_finalised;
bool g_finaliseResult = true;
std::function<void(ARCHIVEREC*)> g_duringFinalise;

bool RecordFinalise(ARCHIVEREC* record) {
  g_finalised.push_back(record->handle);
  if (g_duringFinalise) g_duringFinalise(record);
  return g_finaliseResult;
}

class ArchiveTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    System_KVLGlobals::Destroy();  // a fresh table: the slot counter starts at 0
    g_finalised.clear();
    g_finaliseResult = true;
    g_duringFinalise = nullptr;
  }
  void TearDown() override {
    for (uint32_t i = 0; i < kArchiveSlots; ++i) EXPECT_EQ(Table().slots[i].count.load(), 0) << "slot " << i;
    System_KVLGlobals::Destroy();
  }

  static ArchiveTable& Table() { return System_KVLGlobals::GetArchiveTable(); }

  // A record in the table with the open's reference, finalised through
  // RecordFinalise.
  static ARCHIVEREC* Open(int32_t priority = 1) {
    ARCHIVEREC* record = Tarnwick::Memory::NewZerofill<ARCHIVEREC>();
    record->priority = priority;
    record->subpriority = NextSubpriority();
    record->finalise = RecordFinalise;
    if (!Table().Add(record)) {
      Tarnwick::Memory::DeleteZerofill(record);
      return nullptr;
    }
    return record;
  }

  static int32_t Count(uint64_t handle) { return Table().Get(handle).count.load(); }
};

}  // namespace

TEST_F(ArchiveTableTest, HandleLayout) {
  EXPECT_EQ(MakeArchiveHandle(1, INT32_MIN, 1), 0x0001FF8000000001ull);
  EXPECT_EQ(MakeArchiveHandle(255, -1, 0xFFFF), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(MakeArchiveHandle(7, 5, 2), 0x0002000000000507ull);
  // Later opens of one priority compare greater while the counter is negative.
  EXPECT_LT(MakeArchiveHandle(200, INT32_MIN, 1), MakeArchiveHandle(3, INT32_MIN + 1, 1));
  EXPECT_LT(MakeArchiveHandle(3, 1000, 1), MakeArchiveHandle(2, INT32_MIN, 2));
  const int32_t first = NextSubpriority();
  EXPECT_EQ(NextSubpriority(), first + 1);
}

TEST_F(ArchiveTableTest, FirstRecordTakesSlotOne) {
  ARCHIVEREC* record = Tarnwick::Memory::NewZerofill<ARCHIVEREC>();
  record->priority = 1;
  record->subpriority = INT32_MIN;
  uint32_t slot = 0;
  ASSERT_TRUE(Table().Add(record, &slot));
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(record->handle, 0x0001FF8000000001ull);
  EXPECT_EQ(Count(record->handle), 1);
  EXPECT_EQ(GetArchivePtr(record->handle, false), record);
  EXPECT_TRUE(record->RemoveInternalArchiveRef());
}

TEST_F(ArchiveTableTest, RecordDefaults) {
  ARCHIVEREC* record = Open();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->options.sectorSize, 16384u);
  EXPECT_TRUE(record->options.truncateAtCommit);
  {
    Tarnwick::Lock::StdGuard guard(record->reservations.lock);
    EXPECT_EQ(record->reservations.appendPosition, -1);
  }
  EXPECT_EQ(record->archiveFile, nullptr);
  EXPECT_EQ(record->MD5ChunkSize(), 0);
  EXPECT_TRUE(record->pathPrefix.empty());
  EXPECT_TRUE(record->RemoveInternalArchiveRef());
}

TEST_F(ArchiveTableTest, PriorityOutside16BitsGetsNoSlot) {
  for (int32_t priority : {-1, 0x10000}) {
    ARCHIVEREC* record = Tarnwick::Memory::NewZerofill<ARCHIVEREC>();
    record->priority = priority;
    EXPECT_FALSE(Table().Add(record));
    EXPECT_EQ(record->handle, 0u);
    Tarnwick::Memory::DeleteZerofill(record);
  }
}

TEST_F(ArchiveTableTest, TableHolds256AndFreesSlotsAtTheLastRelease) {
  std::vector<ARCHIVEREC*> records;
  for (int i = 0; i < 256; ++i) {
    ARCHIVEREC* record = Open();
    ASSERT_NE(record, nullptr) << i;
    records.push_back(record);
  }
  EXPECT_EQ(Open(), nullptr);

  // A reference beyond the open's keeps the slot taken.
  ARCHIVEREC* held = records[10];
  const uint64_t heldHandle = held->handle;
  held->AddInternalArchiveRef();
  EXPECT_TRUE(held->RemoveInternalArchiveRef());
  EXPECT_EQ(Open(), nullptr);
  EXPECT_TRUE(g_finalised.empty());

  EXPECT_TRUE(held->RemoveInternalArchiveRef());
  EXPECT_EQ(g_finalised, std::vector<uint64_t>{heldHandle});
  ARCHIVEREC* again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->handle & 0xFF, heldHandle & 0xFF);
  EXPECT_NE(again->handle, heldHandle);

  records[10] = again;
  for (ARCHIVEREC* record : records) EXPECT_TRUE(record->RemoveInternalArchiveRef());
  EXPECT_EQ(g_finalised.size(), 257u);
}

TEST_F(ArchiveTableTest, StaleHandleIsRefused) {
  ARCHIVEREC* first = Open();
  const uint64_t stale = first->handle;
  EXPECT_TRUE(first->RemoveInternalArchiveRef());

  Table().nextSlot.store(0);  // the next record reuses the same slot
  ARCHIVEREC* second = Open();
  ASSERT_EQ(second->handle & 0xFF, stale & 0xFF);

  SetLastFileError(0);
  EXPECT_EQ(GetArchivePtr(stale, true), nullptr);
  EXPECT_EQ(s_lastfileerror.load(), kErrorInvalidHandle);
  EXPECT_EQ(LastErrorCode(), 6);
  EXPECT_STREQ(LastErrorText(), "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
  EXPECT_EQ(GetArchivePtr(stale, false), nullptr);
  // The refused lookup left the new record's count as it was.
  EXPECT_EQ(Count(second->handle), 1);

  EXPECT_EQ(GetArchivePtr(second->handle, true), second);
  EXPECT_EQ(Count(second->handle), 2);
  EXPECT_TRUE(second->RemoveInternalArchiveRef());
  EXPECT_TRUE(second->RemoveInternalArchiveRef());

  // Handle 0 names no archive and is no error.
  SetLastFileError(0);
  EXPECT_EQ(GetArchivePtr(0, true), nullptr);
  EXPECT_EQ(s_lastfileerror.load(), 0);
}

TEST_F(ArchiveTableTest, LastReleaseFinalisesOnceAndReportsTheResult) {
  ARCHIVEREC* record = Open();
  const uint64_t handle = record->handle;
  record->AddExternalArchiveRef(true);
  EXPECT_TRUE(record->HasReferences());
  EXPECT_EQ(Count(handle), 2);
  EXPECT_TRUE(record->RemoveExternalArchiveRef());
  EXPECT_EQ(record->externalRefCount.load(), 0);
  EXPECT_TRUE(record->HasReferences());  // the open's internal reference
  g_finaliseResult = false;
  EXPECT_FALSE(record->RemoveInternalArchiveRef());
  EXPECT_EQ(g_finalised, std::vector<uint64_t>{handle});
  EXPECT_EQ(GetArchivePtr(handle, true), nullptr);
  EXPECT_EQ(Table().Get(handle).handle.load(), 0u);
}

TEST_F(ArchiveTableTest, FinaliserReachesItsOwnRecordOnly) {
  ARCHIVEREC* other = Open();
  ARCHIVEREC* record = Open();
  const uint64_t handle = record->handle;
  bool ownFound = false, otherThreadFound = true;
  g_duringFinalise = [&](ARCHIVEREC* finalising) {
    if (finalising != record) return;
    // Nested lookups of the finalising thread reach the record and their
    // references only count down.
    {
      ArchivePtrLocked nested(handle);
      ownFound = nested.get() == record;
      ArchivePtr second(handle);
    }
    EXPECT_LT(Count(handle), 0);
    std::thread([&] { otherThreadFound = GetArchivePtr(handle, true) != nullptr; }).join();
    // Records not being finalised are reached as usual.
    ArchivePtr plain(other->handle);
    EXPECT_EQ(plain.get(), other);
  };
  EXPECT_TRUE(record->RemoveInternalArchiveRef());
  EXPECT_TRUE(ownFound);
  EXPECT_FALSE(otherThreadFound);
  EXPECT_EQ(g_finalised, std::vector<uint64_t>{handle});
  EXPECT_EQ(Count(handle), 0);
  EXPECT_TRUE(other->RemoveInternalArchiveRef());
}

TEST_F(ArchiveTableTest, ViewKeepsItsParentUntilTheViewGoes) {
  ARCHIVEREC* parent = Open();
  ARCHIVEREC* view = Open();
  const uint64_t parentHandle = parent->handle, viewHandle = view->handle;
  view->parentHandle = parentHandle;
  parent->AddInternalArchiveRef();  // the view's

  EXPECT_TRUE(parent->RemoveInternalArchiveRef());  // the parent's own open goes
  EXPECT_TRUE(g_finalised.empty());
  // A view's finalisation reports false unless the parent lets go cleanly;
  // here the parent's finaliser succeeds.
  EXPECT_TRUE(view->RemoveInternalArchiveRef());
  EXPECT_EQ(g_finalised, (std::vector<uint64_t>{viewHandle, parentHandle}));
}

TEST_F(ArchiveTableTest, AttachedSigningKeyFailsTheFinalisation) {
  static int destroyed = 0;
  destroyed = 0;
  ARCHIVEREC* record = Open();
  Tarnwick::Lock::MutexEnter(record->lock.mutex);
  record->signingKey = Owned<DigitalSignatureKey>(reinterpret_cast<DigitalSignatureKey*>(new int(0)),
                                                  {[](DigitalSignatureKey* key) {
                                                    delete reinterpret_cast<int*>(key);
                                                    ++destroyed;
                                                  }});
  Tarnwick::Lock::MutexLeave(record->lock.mutex);
  EXPECT_FALSE(record->RemoveInternalArchiveRef());
  EXPECT_EQ(destroyed, 1);
}

TEST_F(ArchiveTableTest, GuardsHoldAReferenceAndTheLock) {
  ARCHIVEREC* a = Open();
  ARCHIVEREC* b = Open();
  auto lockedElsewhere = [](ARCHIVEREC* record) {
    bool free = false;
    std::thread([&] {
      if (Tarnwick::Lock::MutexEnter(0, record->lock.mutex)) {
        free = true;
        Tarnwick::Lock::MutexLeave(record->lock.mutex);
      }
    }).join();
    return !free;
  };
  {
    ArchivePtr guard(a->handle);
    EXPECT_EQ(guard.get(), a);
    EXPECT_EQ(Count(a->handle), 2);
    EXPECT_FALSE(lockedElsewhere(a));
    guard.Enter();
    EXPECT_TRUE(lockedElsewhere(a));
    guard.Set(b->handle);  // stays locked, on the other record
    EXPECT_FALSE(lockedElsewhere(a));
    EXPECT_TRUE(lockedElsewhere(b));
    EXPECT_EQ(Count(a->handle), 1);
    EXPECT_EQ(Count(b->handle), 2);
    guard.Leave();
    EXPECT_FALSE(lockedElsewhere(b));
  }
  EXPECT_EQ(Count(b->handle), 1);
  {
    ArchivePtrLocked locked(a->handle);
    EXPECT_TRUE(lockedElsewhere(a));
    ArchivePtrLocked none(0x0001000000000042ull);
    EXPECT_FALSE(none);
  }
  EXPECT_FALSE(lockedElsewhere(a));
  EXPECT_TRUE(a->RemoveInternalArchiveRef());
  EXPECT_TRUE(b->RemoveInternalArchiveRef());
}

// Many threads taking and dropping guards while the open's reference goes:
// the record is finalised exactly once, by whichever release is last.
TEST_F(ArchiveTableTest, ConcurrentReleasesFinaliseOnce) {
  for (int round = 0; round < 20; ++round) {
    g_finalised.clear();
    ARCHIVEREC* record = Open();
    const uint64_t handle = record->handle;
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i) record->AddInternalArchiveRef();
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int j = 0; j < 50; ++j) ArchivePtr guard(handle);
        ArchivePtr last(handle);  // still valid: this thread's reference is held
        last->RemoveInternalArchiveRef();
      });
    }
    go.store(1);
    record->RemoveInternalArchiveRef();  // the open's; the threads still hold theirs
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_finalised, std::vector<uint64_t>{handle});
    EXPECT_EQ(Count(handle), 0);
  }
}

// The steps of a lookup that loses its race, one by one: it checked the
// handle, the slot was freed and given to another record, then it counted
// its reference and found the handle changed. Giving the reference back
// touches no record of the stale handle; it finalises the new record only
// when every holder of that one let go in between.
TEST_F(ArchiveTableTest, AReferenceGivenBackOnTheSlotFinalisesOnlyAnAbandonedRecord) {
  ARCHIVEREC* first = Open();
  const uint64_t stale = first->handle;
  ArchiveSlot& slot = Table().Get(stale);
  EXPECT_TRUE(first->RemoveInternalArchiveRef());  // the slot is free

  // Counted on the free slot: giving it back frees the slot again.
  slot.count.fetch_add(1);
  EXPECT_TRUE(ReleaseSlotReference(slot));
  EXPECT_EQ(slot.count.load(), 0);
  EXPECT_EQ(g_finalised, std::vector<uint64_t>{stale});

  // Counted on a new record of the same slot.
  Table().nextSlot.store(static_cast<uint32_t>((stale & 0xFF) - 1));
  ARCHIVEREC* second = Open();
  ASSERT_EQ(&Table().Get(second->handle), &slot);
  slot.count.fetch_add(1);
  EXPECT_TRUE(ReleaseSlotReference(slot));  // its holder still holds it
  EXPECT_EQ(slot.count.load(), 1);
  EXPECT_EQ(g_finalised.size(), 1u);
  slot.count.fetch_add(1);
  EXPECT_TRUE(second->RemoveInternalArchiveRef());  // the holder lets go first
  EXPECT_EQ(g_finalised.size(), 1u);
  const uint64_t secondHandle = second->handle;
  EXPECT_TRUE(ReleaseSlotReference(slot));
  EXPECT_EQ(g_finalised, (std::vector<uint64_t>{stale, secondHandle}));
  EXPECT_EQ(slot.count.load(), 0);
  EXPECT_EQ(slot.record.load(), nullptr);
}

// A lookup that takes a reference just as its slot is freed and given to
// another record must give that reference back without finalising anything:
// one thread keeps opening and closing records in the only free slot while
// another looks up whatever handle the slot holds.
TEST_F(ArchiveTableTest, LookupsRacingSlotReuseReleaseNothingOfAnotherRecord) {
  static std::atomic<int> finalised;
  finalised = 0;
  std::vector<ARCHIVEREC*> others;
  while (others.size() < kArchiveSlots - 1) others.push_back(Open());
  uint32_t freeSlot = 0;
  while (Table().slots[freeSlot].count.load() != 0) ++freeSlot;

  std::atomic<bool> done{false};
  std::thread looker([&] {
    ArchiveSlot& slot = Table().slots[freeSlot];
    while (!done.load()) {
      const uint64_t handle = slot.handle.load();
      if (handle == 0) continue;
      if (ARCHIVEREC* record = GetArchivePtr(handle, true)) record->RemoveInternalArchiveRef();
    }
  });
  int opened = 0;
  for (int i = 0; i < 10000; ++i) {
    ARCHIVEREC* record = Tarnwick::Memory::NewZerofill<ARCHIVEREC>();
    record->priority = 1;
    record->subpriority = NextSubpriority();
    record->finalise = [](ARCHIVEREC*) { return ++finalised, true; };
    if (!Table().Add(record)) {  // the looker's reference holds the slot a moment
      Tarnwick::Memory::DeleteZerofill(record);
      continue;
    }
    ++opened;
    EXPECT_TRUE(record->RemoveInternalArchiveRef());
  }
  done.store(true);
  looker.join();
  EXPECT_GT(opened, 0);
  EXPECT_EQ(finalised.load(), opened) << "every record finalised once, by its own last reference";
  for (ARCHIVEREC* record : others) EXPECT_TRUE(record->RemoveInternalArchiveRef());
}

TEST_F(ArchiveTableTest, SettingsStartAtTheirDefaults) {
  const KarvelGlobals& settings = System_KVLGlobals::GetKarvelGlobals();
  char directory[Tarnwick::Process::kPathSize];
  ASSERT_TRUE(Tarnwick::Process::GetProcessDirectory(directory, sizeof(directory)));
  EXPECT_STREQ(settings.basePath, directory);
  EXPECT_STREQ(settings.archiveLogPath, "");
  EXPECT_EQ(settings.directAccessFlags, 0u);
  EXPECT_EQ(settings.signatureCheckMode, 0u);
  EXPECT_FALSE(settings.attributesOff || settings.rawReadOff || settings.repairOff);
  Tarnwick::DistributedTask* task = nullptr;
  EXPECT_EQ(System_KVLGlobals::GetDistributedTaskPool().GetTasks(1, &task), 1u);
  System_KVLGlobals::GetDistributedTaskPool().ReturnTasks(1, &task);
}
