// Purging a file's local copy from streaming storage, logged to the repair
// log.
#include "System/FileTestSupport.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Support/StreamingStorage.h"

#include "Tarnwick/Log.h"
#include "Tarnwick/Repair.h"
#include "Tarnwick/Storage.h"
#include "Tarnwick/Streaming.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Storage = Tarnwick::Storage;
namespace Streaming = Tarnwick::Streaming;
using FileTest::ReadFile;
using FileTest::TempDir;
using System_SFile::ARCHIVEREC;
using Tarnwick::Karvel::KvlHandleRecord;

namespace {

// A backing store that notes what it is asked to invalidate.
struct RecordingStore : Storage::BackingStore {
  bool IsAvailable(int64_t, int64_t) override { return true; }
  bool Invalidate(int64_t offset, int64_t size) override {
    calls.push_back({offset, size});
    return true;
  }
  std::vector<std::pair<int64_t, int64_t>> calls;
};

// Streaming storage switched on, with one streamed archive file whose unit
// has a recording store; an archive record over it.
class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_stream = static_cast<Tarnwick::File::StreamRecord*>(std::calloc(1, sizeof(Tarnwick::File::StreamRecord)));
    m_stream->fd = -1;
    m_stream->streamData = &m_streamed.info;
    Tarnwick::Log::SetPref(Tarnwick::Repair::kRepairLogClass, Tarnwick::Log::kPrefLogDir, m_logs.path().c_str());

    System_KVLGlobals::Destroy();
    m_archive = Tarnwick::Memory::NewZerofill<ARCHIVEREC>();
    m_archive->priority = 1;
    m_archive->subpriority = System_SFile::NextSubpriority();
    ASSERT_TRUE(System_KVLGlobals::GetArchiveTable().Add(m_archive));
    // The archive file: a record over the streamed stream, without a stack
    // (nothing here reads it).
    auto* archiveFile = new KvlHandleRecord();
    archiveFile->stream = m_stream;
    m_archive->archiveFile = std::make_unique<HSFILERecord>(archiveFile);
  }
  void TearDown() override {
    m_file.Release();
    EXPECT_TRUE(m_archive->RemoveInternalArchiveRef());
    System_KVLGlobals::Destroy();
    std::free(m_stream);
  }

  // A file of the archive stored at `position` with `storedSize` bytes.
  void OpenFile(uint64_t position, uint64_t storedSize) {
    auto* record = new ("Data\\file.bin", m_archive, nullptr, 0) KvlHandleRecord();
    static char name[] = "Data\\file.bin";
    record->name = name;
    record->archive = m_archive;
    record->blockEntry.position = position;
    record->blockEntry.storedSize = storedSize;
    m_file = HSFILERecord(record);
  }

  std::string RepairLog() const { return ReadFile(m_logs / "Logs/repair-on-demand.log"); }

  TempDir m_logs;
  TestSupport::RunningStorage m_storage;
  RecordingStore* m_store = new RecordingStore;
  TestSupport::StreamedFileData m_streamed{9, m_store};
  Tarnwick::File::StreamRecord* m_stream = nullptr;
  ARCHIVEREC* m_archive = nullptr;
  HSFILERecord m_file;
};

}  // namespace

TEST_F(PurgeTest, ForgetsTheStoredBytesAndTheMD5List) {
  m_archive->header.md5ChunkSize = 65536;
  OpenFile(0x400, 100000);
  EXPECT_TRUE(System_Karvel::PurgeLocalFile(&m_file));
  ASSERT_EQ(m_store->calls.size(), 1u);
  EXPECT_EQ(m_store->calls[0], (std::pair<int64_t, int64_t>{0x400, 100000 + 32}));
  EXPECT_NE(RepairLog().find("Repair of Data\\file.bin: success, 1024, 100000\n"), std::string::npos) << RepairLog();
}

// The stream's positions are the archive file's: behind user data the
// archive starts further in.
TEST_F(PurgeTest, ArchiveBehindUserData) {
  m_archive->archiveStart = 512;
  OpenFile(0x400, 5000);
  EXPECT_TRUE(System_Karvel::PurgeLocalFile(&m_file));
  ASSERT_EQ(m_store->calls.size(), 1u);
  EXPECT_EQ(m_store->calls[0], (std::pair<int64_t, int64_t>{512 + 0x400, 5000}));
}

TEST_F(PurgeTest, NothingToPurge) {
  HSFILERecord empty;
  EXPECT_FALSE(System_Karvel::PurgeLocalFile(nullptr));
  EXPECT_FALSE(System_Karvel::PurgeLocalFile(&empty));
  // A file without an archive and without a stream of its own.
  auto* loose = new KvlHandleRecord();
  HSFILERecord looseFile(loose);
  EXPECT_FALSE(System_Karvel::PurgeLocalFile(&looseFile));
  // An archive that is gone by the handle the file was opened through.
  OpenFile(0, 10);
  m_file->archiveHandle = m_archive->handle ^ 0x100;
  EXPECT_FALSE(System_Karvel::PurgeLocalFile(&m_file));
  EXPECT_TRUE(m_store->calls.empty());
  EXPECT_EQ(RepairLog(), "");
}

TEST_F(PurgeTest, StoreThatCannotForgetFails) {
  m_streamed.info.unitHandle.unit->backingStore = nullptr;  // the unit has no backing store
  delete m_store;
  m_store = nullptr;
  OpenFile(64, 10);
  EXPECT_FALSE(System_Karvel::PurgeLocalFile(&m_file));
  EXPECT_NE(RepairLog().find("Repair of Data\\file.bin: failed, 64, 10\n"), std::string::npos) << RepairLog();
}
