// Handle records: the single block and its parts, initialisation, archive
// references, and the counted handle with its close at the last release.
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Layers/ArchiveFileLayer.h"

#include "Karvel/Layers/LayerProbe.h"

#include "Tarnwick/Karvel/ErrorHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace System_Karvel;
using namespace KarvelTest;
using System_SFile::ARCHIVEREC;
using System_SFile::BLOCKENTRY;
using Part = KvlHandleRecordPrealloc::Part;

namespace {

BLOCKENTRY Entry(uint32_t flags, uint64_t fileSize, uint64_t storedSize) {
  BLOCKENTRY entry{};
  entry.position = 0x400;
  entry.flags = flags;
  entry.fileSize = fileSize;
  entry.storedSize = storedSize;
  return entry;
}

// Compressed without the single-unit bit, so the data is split into sectors and needs a sector
// table.
constexpr uint32_t kZlibSectors = System_SFile::kBlockExists | System_SFile::kBlockCompressed;

// Gives a test fresh engine globals and archive records that exist in memory alone. Each record
// sits in the global table with one reference, which TearDown gives back before it destroys the
// globals; a test returns the references it adds itself.
class ArchiveFixture : public ::testing::Test {
 protected:
  void SetUp() override { System_KVLGlobals::Destroy(); }
  void TearDown() override {
    for (ARCHIVEREC* record : m_records) EXPECT_TRUE(record->RemoveInternalArchiveRef());
    System_KVLGlobals::Destroy();
  }

  ARCHIVEREC* NewArchive(uint32_t sectorSize = 4096) {
    ARCHIVEREC* record = Tarnwick::Memory::NewZerofill<ARCHIVEREC>();
    record->priority = 1;
    record->subpriority = System_SFile::NextSubpriority();
    record->options.sectorSize = sectorSize;
    std::strcpy(record->name, "test.kvl");
    // Enters the record in the table under a handle. The reference count, which starts at 1, is
    // kept in the table's slot, so Count looks it up by that handle.
    EXPECT_TRUE(System_KVLGlobals::GetArchiveTable().Add(record));
    m_records.push_back(record);
    return record;
  }

  static int32_t Count(const ARCHIVEREC* record) {
    return System_KVLGlobals::GetArchiveTable().Get(record->handle).count.load();
  }

 private:
  std::vector<ARCHIVEREC*> m_records;
};

}  // namespace

// A sectored file needs one 4-byte entry per sector, rounded up, plus two: 10000 bytes in sectors
// of 4096 make 3 sectors, 5 entries and 20 bytes. An empty file keeps the two extra entries, 8
// bytes, though it stores nothing. The last row would mean 2^28 sectors and a table of about 1 GiB
// against 1000 stored bytes, so it gets none.
TEST_F(ArchiveFixture, SectorTableSizes) {
  ARCHIVEREC* archive = NewArchive(4096);
  struct Case {
    BLOCKENTRY entry;
    uint32_t openFlags;
    size_t bytes;
    const char* what;
  } cases[] = {
      {Entry(System_SFile::kBlockExists, 10000, 10000), 0, 0, "stored plain: no table"},
      {Entry(kZlibSectors | System_SFile::kBlockSingleUnit, 10000, 900), 0, 12, "single unit: 3 entries"},
      {Entry(kZlibSectors, 10000, 3000), 0, 20, "3 sectors: 5 entries"},
      {Entry(kZlibSectors, 4096, 100), 0, 12, "exactly one sector"},
      {Entry(kZlibSectors, 4097, 100), 0, 16, "one byte into a second sector"},
      {Entry(kZlibSectors, 0, 0), 0, 8, "empty file: 2 entries"},
      {Entry(kZlibSectors, 10000, 3000), 0x20000, 0, "local only: the handler allocates"},
      {Entry(kZlibSectors | System_SFile::kBlockSingleUnit, 10000, 900), 0x20000, 12, "local only keeps 3"},
      {Entry(kZlibSectors, 1ull << 40, 1000), 0, 0, "a table that cannot fit its stored bytes"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KvlHandleRecordPrealloc::GetSectorTableSize_(archive, &c.entry, c.openFlags), c.bytes) << c.what;
  // The terminator counts, so a three-letter name takes 4 bytes and a null name still takes 1.
  EXPECT_EQ(KvlHandleRecordPrealloc::GetFilenameSize_("abc"), 4u);
  EXPECT_EQ(KvlHandleRecordPrealloc::GetFilenameSize_(nullptr), 1u);
}

TEST_F(ArchiveFixture, OneBlockHoldsThePartsInOrder) {
  ARCHIVEREC* archive = NewArchive(4096);
  const BLOCKENTRY entry = Entry(kZlibSectors, 10000, 3000);
  const char* name = "Data\\Interface\\Glue.txt";
  void* block = KvlHandleRecordPrealloc::GetPrealloc(name, archive, &entry, 0);
  ASSERT_NE(block, nullptr);
  // Global placement new constructs the record in the block and allocates nothing; the form with
  // name, archive, entry and flags, used further down, obtains the block itself.
  auto* record = ::new (block) Tarnwick::Karvel::KvlHandleRecord();
  EXPECT_EQ(static_cast<void*>(record), KvlHandleRecordPrealloc::GetPreallocPart(record, 0, Part::kRecord));

  // Memory order: record, name, sector table, I/O handler, error handler;
  // every part aligned and sized by the rules.
  const Part order[] = {Part::kRecord, Part::kName, Part::kSectorTable, Part::kIOHandler, Part::kErrorHandler};
  // The name is 23 characters and a terminator, 24 bytes; the table is 20, for 3 sectors plus two
  // entries. The handler's size follows from its kind, here the sector reader, as the entry is
  // compressed and the open flags are 0.
  const size_t expected[] = {sizeof(Tarnwick::Karvel::KvlHandleRecord), std::strlen(name) + 1, 20,
                             IOHandlerSize(IOHandlerKind::SectorRead), sizeof(Tarnwick::Karvel::KvlErrorHandler)};
  const uint8_t* last = nullptr;
  for (size_t i = 0; i < std::size(order); ++i) {
    EXPECT_EQ(KvlHandleRecordPrealloc::GetPreallocPartSize(record, order[i]), expected[i]) << i;
    auto* part = static_cast<const uint8_t*>(KvlHandleRecordPrealloc::GetPreallocPart(record, 0, order[i]));
    if (expected[i] == 0) {
      EXPECT_EQ(part, nullptr) << i;
      continue;
    }
    ASSERT_NE(part, nullptr) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(part) % alignof(std::max_align_t), 0u) << i;
    if (last) {
      EXPECT_GT(part, last) << i;
    }
    last = part;
    // The record is left out because its constructor has already run over it; the other parts must
    // still be as allocated.
    if (i > 0) {
      for (size_t b = 0; b < expected[i]; ++b) ASSERT_EQ(part[b], 0) << i;  // zero-filled
    }
  }
  EXPECT_EQ(KvlHandleRecordPrealloc::GetPreallocPart(record, 0, 5), nullptr);
  delete record;
}

// The choice depends on the entry, the open flags and whether the archive is writable. A raw open
// takes the plain reader even for a compressed entry. A write open in a read-only archive falls
// back to a reading handler, while an in-place open gets a writing handler even there.
TEST(KarvelHandleRecord, ChooseIOHandler) {
  ARCHIVEREC readOnly, writable;
  writable.openFlags = System_SFile::kArchiveWritable;
  const BLOCKENTRY sectored = Entry(kZlibSectors, 100, 50);
  const BLOCKENTRY plain = Entry(System_SFile::kBlockExists, 100, 100);
  struct Case {
    const ARCHIVEREC* archive;
    const BLOCKENTRY* entry;
    uint32_t flags;
    IOHandlerKind kind;
  } cases[] = {
      {&readOnly, &sectored, 0, IOHandlerKind::SectorRead},
      {&readOnly, &plain, 0, IOHandlerKind::KarvelRead},
      {&readOnly, &sectored, kOpenRaw, IOHandlerKind::KarvelRead},
      {&readOnly, &sectored, kOpenWrite, IOHandlerKind::SectorRead},  // the archive may not be changed
      {&writable, &sectored, kOpenWrite, IOHandlerKind::SectorReadWrite},
      {&writable, &plain, kOpenWrite, IOHandlerKind::KarvelReadWrite},
      {&writable, &sectored, kOpenInPlace, IOHandlerKind::SectorInPlaceReadWrite},
      {&readOnly, &plain, kOpenInPlace, IOHandlerKind::KarvelInPlaceReadWrite},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseIOHandler(c.archive, c.entry, c.flags), c.kind) << c.flags;
}

TEST_F(ArchiveFixture, InitializeHandleCopiesTheOpenParameters) {
  ARCHIVEREC* archive = NewArchive();
  const BLOCKENTRY entry = Entry(kZlibSectors, 10000, 3000);
  // This form of new needs the name and entry to size the parts behind the record. The name part
  // gets 15 characters plus a terminator, 16 bytes, which limits any name set later.
  auto* record = new ("Sound\\Music.wav", archive, &entry, 0) Tarnwick::Karvel::KvlHandleRecord();
  ASSERT_NE(record, nullptr);
  record->position = 77;
  KvlParams params;
  params.name = "Sound\\Music.wav";
  params.blockEntry = &entry;
  params.blockIndex = 12;
  InitializeHandle(record, &params);
  EXPECT_STREQ(record->name, "Sound\\Music.wav");
  EXPECT_EQ(static_cast<void*>(record->name), KvlHandleRecordPrealloc::GetPreallocPart(record, 0, Part::kName));
  EXPECT_EQ(record->blockEntry.fileSize, 10000u);
  EXPECT_EQ(record->blockIndex, 12u);
  EXPECT_EQ(record->position, 0);

  // Already initialised: nothing changes.
  KvlParams again;
  // The flag belongs to the request, not to the record: the call after this one leaves it out and
  // sets the name again.
  again.openFlags = kOpenInitialized;
  again.blockIndex = 99;
  again.name = "other";
  InitializeHandle(record, &again);
  EXPECT_EQ(record->blockIndex, 12u);
  EXPECT_STREQ(record->name, "Sound\\Music.wav");

  // A longer name than the block was made for is cut to its part.
  KvlParams longer;
  longer.name = "Sound\\Music.wav and a lot more";
  InitializeHandle(record, &longer);
  EXPECT_STREQ(record->name, "Sound\\Music.wav");
  delete record;
}

// A file refers to the archive that holds it and to the handle it was opened through. If both name
// one archive, one reference is enough; if not, each archive gets its own. The counts start at 1
// from the table, so 2 means that the file holds a reference.
TEST_F(ArchiveFixture, ArchiveReferencesOfAFile) {
  ARCHIVEREC* archive = NewArchive();
  ARCHIVEREC* view = NewArchive();
  Tarnwick::Karvel::KvlHandleRecord record;
  KvlParams params;

  // Through the archive's own handle: one reference on it.
  record.archive = archive;
  record.archiveHandle = archive->handle;
  ASSERT_TRUE(AddArchiveRef(&record, &params));
  EXPECT_EQ(Count(archive), 2);
  RemoveArchiveRef(&record);
  EXPECT_EQ(Count(archive), 1);
  EXPECT_EQ(record.archive, nullptr);
  EXPECT_EQ(record.archiveHandle, 0u);

  // Through a view: one reference on each.
  record.archive = archive;
  record.archiveHandle = view->handle;
  ASSERT_TRUE(AddArchiveRef(&record, &params));
  EXPECT_EQ(Count(archive), 2);
  EXPECT_EQ(Count(view), 2);
  RemoveArchiveRef(&record);
  EXPECT_EQ(Count(archive), 1);
  EXPECT_EQ(Count(view), 1);

  // A handle that names nothing any more refuses the open.
  record.archive = archive;
  // The changed handle matches no table entry. The archive's count must still be 1 afterwards: a
  // refused open may not keep a reference.
  record.archiveHandle = view->handle ^ 0x100;
  EXPECT_FALSE(AddArchiveRef(&record, &params));
  EXPECT_EQ(Count(archive), 1);

  // Already referenced: nothing taken.
  params.openFlags = kOpenInitialized;
  EXPECT_TRUE(AddArchiveRef(&record, &params));
  EXPECT_EQ(Count(archive), 1);
}

// The record starts without references and the first handle makes the count 1; the copy and the
// assignment raise it to 3. Releasing one handle and overwriting another leave 1, so the write
// still works, and the end of the inner block drops the last reference and closes the file.
TEST(KarvelHandleRecord, CloseRunsExactlyAtTheLastRelease) {
  Probe probe;
  MemoryBuffer bytes;
  TestStack stack{&s_memorystack, &kProbeLayer};
  auto* record = OpenRecord(stack.top(), &bytes);
  ASSERT_NE(record, nullptr);
  {
    HSFILERecord first(record);
    EXPECT_EQ(record->refCount.load(), 1);
    HSFILERecord copy(first);
    HSFILERecord assigned;
    assigned = copy;
    HSFILERecord& same = assigned;
    assigned = same;  // a handle assigned to itself keeps the file
    EXPECT_EQ(record->refCount.load(), 3);
    EXPECT_TRUE(first.Release());
    EXPECT_FALSE(first);
    EXPECT_TRUE(first.Release());  // empty: nothing more to give back
    copy = HSFILERecord();
    EXPECT_EQ(probe.closes, 0);
    EXPECT_TRUE(assigned.Write("hi", 0, 2));
  }
  EXPECT_EQ(probe.closes, 1);
}

// Reads, writes and queries on an empty handle fail or give -1, null or an empty string, while
// SetFileSize, Flush and Release have nothing to do and succeed.
TEST(KarvelHandleRecord, EmptyHandle) {
  HSFILERecord empty;
  char buffer[4];
  uint32_t read = 9;
  EXPECT_FALSE(empty.Read(buffer, 0, 4, &read));
  // The failed read leaves the count untouched, so a caller has to check the result before using
  // it.
  EXPECT_EQ(read, 9u);
  EXPECT_FALSE(empty.Write(buffer, 0, 4));
  EXPECT_EQ(empty.GetFileSize(), -1);
  EXPECT_TRUE(empty.SetFileSize(10));
  EXPECT_TRUE(empty.Flush());
  EXPECT_STREQ(empty.GetFileName(), "");
  EXPECT_EQ(empty.GetFileHandle(), nullptr);
  EXPECT_EQ(empty.GetArchiveFileHandle(), nullptr);
  EXPECT_FALSE(empty.GetIsDelta());
  int64_t offset = 0;
  int length = 0;
  EXPECT_FALSE(empty.GetPhysicalAddressSpan(&offset, &length, false));
  EXPECT_TRUE(empty.Release());
}

TEST(KarvelHandleRecord, MemoryFiles) {
  // Its own buffer: 32768 zero bytes at once.
  HSFILERecord* own = nullptr;
  CreateMemoryFile(&own, nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->GetFileSize(), 32768);
  // Filled with another value first, so the zeros compared below must come from the read.
  std::vector<uint8_t> bytes(32768, 0xEE);
  uint32_t read = 0;
  ASSERT_TRUE(own->Read(bytes.data(), 0, 32768, &read));
  EXPECT_EQ(read, 32768u);
  EXPECT_EQ(bytes, std::vector<uint8_t>(32768, 0));
  delete own;

  // The caller's buffer receives the writes and outlives the file.
  MemoryBuffer buffer;
  HSFILERecord* file = nullptr;
  CreateMemoryFile(&file, &buffer);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->GetFileSize(), 0);
  // Starts 3 bytes into an empty file: the gap reads as zeros and the size becomes 3 + 7 = 10.
  EXPECT_TRUE(file->Write("payload", 3, 7));
  EXPECT_EQ(file->GetFileSize(), 10);
  EXPECT_TRUE(file->Flush());
  delete file;
  ASSERT_EQ(buffer.Count(), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Data()), 10), std::string("\0\0\0payload", 10));
}

TEST(KarvelHandleRecord, ReadsAboveInt32AreRefused) {
  HSFILERecord* file = nullptr;
  CreateMemoryFile(&file, nullptr);
  ASSERT_NE(file, nullptr);
  char byte;
  // The count is one more than the largest int32. The buffer is a single byte, so the refusal has
  // to come before anything is copied.
  EXPECT_FALSE(file->Read(&byte, 0, 0x80000000u));
  EXPECT_FALSE(file->Write(&byte, 0, 0x80000000u));
  delete file;
}
