// Reading open files and loading whole ones: the end-of-file rules, the read
// position, whole-file loads with their zeroed extra bytes, loads that must
// fail, the getters of an open file, and a failing read's repairs and pauses
// on an injected clock.
#include "Karvel/Support/ArchiveFiles.h"

#include "Packages/Karvel/Files/FileAccess.h"
#include "Support/StreamingStorage.h"
#include "System/Time/TimerClock.h"

#include "Tarnwick/Log.h"
#include "Tarnwick/Repair.h"
#include "Tarnwick/Storage.h"
#include "Tarnwick/Streaming.h"
#include "Tarnwick/Time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace KarvelFixtures;
using namespace KarvelTest;
using namespace Tarnwick::Karvel;
namespace Storage = Tarnwick::Storage;
namespace Streaming = Tarnwick::Streaming;

namespace {

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7919) >> 3);
  return bytes;
}

class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    System_KVLGlobals::Destroy();
    SFileDisableRepairOnDemand(true);
    ClearErrors();
  }

  // An archive of a few files: a compressed one of several sectors, a plain
  // text and an empty file.
  uint64_t OpenSample() {
    ArchiveRecipe recipe;
    recipe.files = {{.name = "big.bin", .data = Pattern(50000)},
                  {.name = "note.txt", .data = Bytes{'h', 'i', '!'}, .flags = kFlagExists},
                  {.name = "empty", .flags = kFlagExists}};
    recipe.files[1].fileTime = 0x01D0000000000042ull;
    return files.Open(Build(recipe).bytes);
  }

  ArchiveFiles files;
};

}  // namespace

TEST_F(FileReadTest, LoadsAppendZeroedExtraBytes) {
  const uint64_t archive = OpenSample();
  ASSERT_NE(archive, 0u);
  void* data = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(archive, "big.bin", &data, &size, 7, 0));
  ASSERT_EQ(size, 50000u);
  EXPECT_EQ(std::memcmp(data, Pattern(50000).data(), size), 0);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(data) + size, static_cast<uint8_t*>(data) + size + 7), Bytes(7, 0));
  EXPECT_TRUE(SFileUnloadFile(data));

  ASSERT_TRUE(SFileLoadFile(archive, "note.txt", &data, &size, 1, 0));
  EXPECT_STREQ(static_cast<const char*>(data), "hi!");
  SFileUnloadFile(data);

  // An empty file with one extra byte: one zero byte.
  ASSERT_TRUE(SFileLoadFile(archive, "empty", &data, &size, 1, 0));
  EXPECT_EQ(size, 0u);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(static_cast<char*>(data)[0], 0);
  SFileUnloadFile(data);

  // Into a caller buffer.
  char buffer[8];
  std::memset(buffer, 'x', sizeof(buffer));
  ASSERT_TRUE(SFileLoadFile(archive, "note.txt", static_cast<void*>(buffer), &size, 2, 0));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::string(buffer, 6), std::string("hi!\0\0x", 6));

  data = reinterpret_cast<void*>(1);
  size = 99;
  EXPECT_FALSE(SFileLoadFile(archive, "absent", &data, &size, 1, 0));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(SFileUnloadFile(nullptr));
}

TEST_F(FileReadTest, ALoadFailsUnlessEveryByteIsRead) {
  ArchiveRecipe recipe;
  recipe.files = {{.name = "damaged.bin", .data = Pattern(20000)}};
  // A flipped byte in the last sector: its checksum no longer matches.
  recipe.files[0].store.patchStored = [](Bytes& stored) { stored[stored.size() - 3] ^= 0x40; };
  const uint64_t archive = files.Open(Build(recipe).bytes);
  void* data = reinterpret_cast<void*>(1);
  uint32_t size = 5;
  EXPECT_FALSE(SFileLoadFile(archive, "damaged.bin", &data, &size, 1, 0));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(FileReadTest, ALoadFailsWhenSizeAndExtraDoNotFit) {
  const std::string path = files.dir() / "huge.bin";
  FileTest::WriteFile(path, "");
  ASSERT_EQ(truncate(path.c_str(), 0xFFFFFFFFll), 0);  // sparse: nothing is written
  void* data = reinterpret_cast<void*>(1);
  uint32_t size = 5;
  EXPECT_FALSE(SFileLoadFile(0, path.c_str(), &data, &size, 1, kFileByPath));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(truncate(path.c_str(), 0x100000000ll), 0);
  EXPECT_FALSE(SFileLoadFile(0, path.c_str(), &data, &size, 0, kFileByPath));
}

TEST_F(FileReadTest, LargePlainFilesLoadWhole) {
  // Larger than one first piece: the block grows with the bytes read.
  const std::string path = files.dir() / "large.bin";
  const Bytes bytes = Pattern((20u << 20) + 123);
  ASSERT_TRUE(WriteFileBytes(path, bytes));
  void* data = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(0, path.c_str(), &data, &size, 3, kFileByPath));
  ASSERT_EQ(size, bytes.size());
  EXPECT_EQ(std::memcmp(data, bytes.data(), size), 0);
  EXPECT_EQ(static_cast<uint8_t*>(data)[size + 2], 0);
  SFileUnloadFile(data);
}

TEST_F(FileReadTest, ReadsStopAtTheEndOfTheFile) {
  const uint64_t archive = OpenSample();
  HSFILERecord* file = nullptr;
  ASSERT_EQ(SFileOpenFileEx(archive, "big.bin", 0, &file), kOpenedInArchive);
  std::vector<uint8_t> buffer(60000);
  uint32_t read = 0;
  ASSERT_TRUE(SFileReadFile(file, buffer.data(), 1000, &read));
  EXPECT_EQ(read, 1000u);
  EXPECT_EQ(file->GetCursor(), 1000);
  ASSERT_TRUE(SFileReadFile(file, buffer.data() + 1000, 4000, &read));
  EXPECT_EQ(std::memcmp(buffer.data(), Pattern(5000).data(), 5000), 0);

  EXPECT_EQ(SFileSetFilePointer(file, 0, 2), 50000);
  SFileSetLastError(kErrorNone);
  read = 77;
  EXPECT_TRUE(SFileReadFile(file, buffer.data(), 10, &read));
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(SFileGetLastError(), kErrorHandleEOF);
  EXPECT_FALSE(SFileReadFile(file, buffer.data(), 10, nullptr));

  EXPECT_EQ(SFileSetFilePointer(file, -10, 0), 0);
  EXPECT_EQ(SFileSetFilePointer(file, 40000, 1), 40000);
  EXPECT_EQ(SFileSetFilePointer(file, -50000, 1), 0);
  EXPECT_EQ(SFileSetFilePointer(file, -100, 2), 49900);
  EXPECT_EQ(SFileSetFilePointer(file, 10, 7), 10);  // any other method counts from the start
  EXPECT_EQ(SFileSetFilePointer(file, 60000, 0), 60000);  // beyond the end: the next read is at its end
  EXPECT_TRUE(SFileReadFile(file, buffer.data(), 10, &read));
  EXPECT_EQ(read, 0u);
  SFileCloseFile(file);

  // More than remains of a plain file: whatever the layers read, and 38.
  const std::string path = files.dir() / "ten.bin";
  FileTest::WriteFile(path, "0123456789");
  ASSERT_EQ(SFileOpenFileEx(0, path.c_str(), kFileByPath, &file), kOpenedOnDisk);
  SFileSetFilePointer(file, 4, 0);
  SFileSetLastError(kErrorNone);
  read = 0;
  SFileReadFile(file, buffer.data(), 100, &read);
  EXPECT_LE(read, 6u);
  EXPECT_EQ(SFileGetLastError(), kErrorHandleEOF);
  SFileCloseFile(file);
}

TEST_F(FileReadTest, GettersReportTheBlockEntry) {
  const uint64_t archive = OpenSample();
  HSFILERecord* file = nullptr;
  ASSERT_EQ(SFileOpenFileEx(archive, "note.txt", 0, &file), kOpenedInArchive);
  EXPECT_EQ(SFileGetFileSize(file), 3);
  EXPECT_EQ(SFileGetFileCompressedSize(file), 3);
  EXPECT_EQ(SFileGetFileFlags(file), kFlagExists);
  EXPECT_FALSE(SFileFileIsCompressed(file));
  Tarnwick::Util::Digest<16> md5{};
  Tarnwick::Util::Digest<16> expected;
  Tarnwick::Util::MD5::Hash(expected, "hi!");
  EXPECT_TRUE(SFileGetFileMD5(file, &md5));
  EXPECT_EQ(md5, expected);
  EXPECT_EQ(SFileGetFileCrc(file), Tarnwick::Util::CRC32("hi!", 3, 0));
  uint64_t time = 0;
  EXPECT_TRUE(SFileGetFileTime(file, &time));
  EXPECT_EQ(time, 0x01D0000000000042ull);
  char name[4];
  EXPECT_TRUE(SFileGetActualFileName(file, name, sizeof(name)));
  EXPECT_STREQ(name, "not");  // cut to the buffer
  EXPECT_EQ(SFileGetSectorSize(file), 4096u);
  EXPECT_GT(SFileGetFileStartingLocation(file), 0u);
  // The handler of a plain open keeps no list of bad sectors.
  std::vector<uint32_t> bad{7};
  EXPECT_FALSE(SFileGetBadSectorList(file, bad));
  EXPECT_EQ(bad, std::vector<uint32_t>{7});
  SFileCloseFile(file);

  ASSERT_EQ(SFileOpenFileEx(archive, "big.bin", 0, &file), kOpenedInArchive);
  EXPECT_TRUE(SFileFileIsCompressed(file));
  EXPECT_LT(SFileGetFileCompressedSize(file), 50000);
  EXPECT_EQ(SFileGetMultiFileApproximateSize(file), static_cast<uint32_t>(SFileGetFileCompressedSize(file)));
  SFileCloseFile(file);

  HSFILERecord empty;
  EXPECT_EQ(SFileGetFileSize(&empty), -1);
  EXPECT_FALSE(SFileGetFileMD5(&empty, &md5));
  EXPECT_EQ(md5, Tarnwick::Util::Digest<16>::k_invalid);
  EXPECT_EQ(SFileGetFileCrc(&empty), 0u);
  EXPECT_EQ(SFileGetFileCompressedSize(&empty), -1);
  EXPECT_EQ(SFileGetFileCompressedSize(&empty, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(SFileGetFileFlags(&empty), 0u);
  EXPECT_EQ(SFileGetFileStartingLocation(&empty), 0u);
  EXPECT_FALSE(SFileGetFileTime(&empty, &time));
  EXPECT_EQ(empty.GetCursor(), -1);
  EXPECT_EQ(SFileSetFilePointer(&empty, 5, 1), 4);  // from the missing position -1
  EXPECT_STREQ(empty.GetActualName(), "");
  EXPECT_FALSE(SFileReadFile(&empty, name, 1, nullptr));
  EXPECT_FALSE(SFileGetBadSectorList(&empty, bad));
}

TEST_F(FileReadTest, StreamedSizesCountTheInterleavedMD5s) {
  ArchiveRecipe recipe;
  recipe.version = 3;
  recipe.md5ChunkSize = 4096;
  recipe.files = {{.name = "a.bin", .data = Pattern(9000), .flags = kFlagExists}};
  const BuiltArchive built = Build(recipe);
  const uint64_t archive = files.Open(built.bytes);
  ASSERT_NE(archive, 0u);
  const uint32_t block = built.Find("a.bin")->blockIndex;
  EXPECT_EQ(SFileGetStreamedFileSize(archive, block), 9000u + 3 * 16);
  EXPECT_EQ(SFileGetStreamedFileSize(archive, 999), 0u);
  EXPECT_EQ(SFileGetInterleavedMd5Size(archive, 8192), 32u);
  EXPECT_EQ(SFileGetInterleavedMd5Size(archive, 8193), 48u);
  EXPECT_EQ(SFileGetInterleavedMd5Size(0, 8193), 0u);
}

// ---- Repairs and retries --------------------------------------------------------

namespace {

// A clock that notes the pauses the watched thread asks of it instead of
// pausing. Other threads (the repair log's writer) sleep for real. It lives
// to the end of the process: a timer thread keeps the clock it started with.
class RecordingClock final : public System_Time::TimerClock {
 public:
  static RecordingClock& Get() {
    static auto* clock = new RecordingClock;
    return *clock;
  }
  int64_t Now() override { return Tarnwick::Time::GetTimestamp(); }
  void Sleep(uint32_t milliseconds) override {
    {
      std::lock_guard<std::mutex> held(m_mutex);
      if (std::this_thread::get_id() == m_watched) {
        m_pauses.push_back(milliseconds);
        return;
      }
    }
    System_Time::SleepMicroseconds(uint64_t{milliseconds} * 1000);
  }
  // Watches the calling thread from now on, with no pauses noted yet.
  void Watch() {
    std::lock_guard<std::mutex> held(m_mutex);
    m_watched = std::this_thread::get_id();
    m_pauses.clear();
  }
  std::vector<uint32_t> Pauses() {
    std::lock_guard<std::mutex> held(m_mutex);
    return m_pauses;
  }

 private:
  std::mutex m_mutex;
  std::thread::id m_watched;
  std::vector<uint32_t> m_pauses;
};

// A backing store that forgets whatever it is asked to.
struct ForgettingStore : Storage::BackingStore {
  bool IsAvailable(int64_t, int64_t) override { return true; }
  bool Invalidate(int64_t offset, int64_t size) override {
    invalidated.push_back({offset, size});
    return true;
  }
  std::vector<std::pair<int64_t, int64_t>> invalidated;
};

// An archive whose file is streamed (its stream has a storage unit with a
// backing store), holding a file whose last sector is damaged, read on a
// recording clock.
class RetryTest : public FileReadTest {
 protected:
  void SetUp() override {
    FileReadTest::SetUp();
    RecordingClock::Get().Watch();
    System_Time::SetTimerClock(&RecordingClock::Get());
    Tarnwick::Log::SetPref(Tarnwick::Repair::kRepairLogClass, Tarnwick::Log::kPrefLogDir, m_logs.path().c_str());
    ArchiveRecipe recipe;
    recipe.files = {{.name = "bad.bin", .data = Pattern(10000)}};
    recipe.files[0].store.patchStored = [](Bytes& stored) { stored[stored.size() - 1] ^= 1; };
    m_path = files.Write(Build(recipe).bytes);
    m_archive = files.OpenPath(m_path);
    ASSERT_NE(m_archive, 0u);
  }
  void TearDown() override {
    if (m_streamed) {
      System_SFile::ArchivePtr record(m_archive);
      record->archiveFile->get()->stream->streamData = nullptr;
      m_streamed.reset();
      m_storage.reset();
    }
    System_Time::SetTimerClock(nullptr);
  }

  void Stream() {
    m_storage.emplace();
    m_store = new ForgettingStore;
    m_streamed.emplace(9, m_store);
    System_SFile::ArchivePtr record(m_archive);
    record->archiveFile->get()->stream->streamData = &m_streamed->info;
  }

  bool ReadAll() {
    HSFILERecord* file = nullptr;
    EXPECT_EQ(SFileOpenFileEx(m_archive, "bad.bin", 0, &file), kOpenedInArchive);
    if (!file) return true;  // fails the test's expectations
    std::vector<uint8_t> buffer(10000);
    uint32_t read = 0;
    const bool ok = SFileReadFile(file, buffer.data(), 10000, &read);
    m_repaired = file->get()->repaired;
    SFileCloseFile(file);
    return ok;
  }

  FileTest::TempDir m_logs;
  std::optional<TestSupport::RunningStorage> m_storage;
  ForgettingStore* m_store = nullptr;
  std::optional<TestSupport::StreamedFileData> m_streamed;
  bool m_repaired = false;
  std::string m_path;
  uint64_t m_archive = 0;
};

}  // namespace

TEST_F(RetryTest, RepairedReadsRetryWithGrowingPauses) {
  Stream();
  SFileDisableRepairOnDemand(false);
  EXPECT_FALSE(ReadAll());
  // Six reads: every retry follows a successful repair, each failure a pause.
  EXPECT_EQ(RecordingClock::Get().Pauses(), (std::vector<uint32_t>{100, 200, 500, 1000, 1000}));
  EXPECT_EQ(m_store->invalidated.size(), 5u);
  EXPECT_TRUE(m_repaired);
  EXPECT_EQ(NewestError(), "SFileReadFile - bad.bin - " + m_path);
  EXPECT_EQ(NewestErrorCode(), 0);
}

TEST_F(RetryTest, WithRepairOffNothingPauses) {
  Stream();
  EXPECT_FALSE(ReadAll());
  EXPECT_TRUE(RecordingClock::Get().Pauses().empty());
  EXPECT_TRUE(m_store->invalidated.empty());
  EXPECT_FALSE(m_repaired);
  // Raw reads off as well: the one read and no other.
  SFileEnableRawRead(false);
  EXPECT_FALSE(ReadAll());
  EXPECT_TRUE(RecordingClock::Get().Pauses().empty());
}

// A file of a cache archive that fails to read is deleted from the cache,
// and the handle goes on with the copy found further down the search order:
// the read succeeds without a pause.
TEST_F(RetryTest, ACacheCopyThatFailsIsDroppedForTheOneBelow) {
  SFileDisableRepairOnDemand(false);
  ArchiveRecipe good;
  good.files = {{.name = "bad.bin", .data = Pattern(10000)}};
  const uint64_t below = files.Open(Build(good).bytes, 0, 1);
  const uint64_t cache = files.OpenPath(m_path, kArchiveCache, 5);
  ASSERT_NE(below, 0u);
  ASSERT_NE(cache, 0u);
  HSFILERecord* file = nullptr;
  ASSERT_EQ(SFileOpenFileEx(cache, "bad.bin", 0, &file), kOpenedInArchive);
  EXPECT_EQ(file->get()->archive->handle, cache);
  std::vector<uint8_t> buffer(10000);
  uint32_t read = 0;
  EXPECT_TRUE(SFileReadFile(file, buffer.data(), 10000, &read));
  EXPECT_EQ(read, 10000u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), Pattern(10000));
  EXPECT_TRUE(file->get()->repaired);
  EXPECT_EQ(file->get()->archive->handle, below);
  SFileCloseFile(file);
  EXPECT_TRUE(RecordingClock::Get().Pauses().empty());
  // The cache no longer holds it; the one below still does.
  EXPECT_EQ(SFileFileExists(cache, "bad.bin", 0, nullptr), kFileNotFound);
  EXPECT_EQ(SFileFileExists(below, "bad.bin", 0, nullptr), kFileInArchive);
}

TEST_F(RetryTest, AFileThatCannotBePurgedIsNotRetried) {
  SFileDisableRepairOnDemand(false);  // on, but the archive is not streamed
  EXPECT_FALSE(ReadAll());
  EXPECT_TRUE(RecordingClock::Get().Pauses().empty());
  EXPECT_FALSE(m_repaired);
}
