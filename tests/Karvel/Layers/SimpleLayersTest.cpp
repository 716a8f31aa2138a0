// The memory, user-data, lock and metadata layers.
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"

#include "Karvel/Layers/LayerProbe.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace System_Karvel;
using namespace KarvelTest;
using System_SFile::ARCHIVEREC;
using System_SFile::BLOCKENTRY;

// ---- Memory layer ------------------------------------------------------------

TEST(KarvelMemoryLayer, ReadsWithinTheBuffer) {
  MemoryBuffer buffer;
  Fill(buffer, Pattern(100));
  HSFILERecord file(OpenRecord(FindIOStackManager(kStackMemory), &buffer));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->position, 0);
  uint8_t out[64];
  uint32_t read = 0;
  ASSERT_TRUE(file.Read(out, 90, 64, &read));
  EXPECT_EQ(read, 10u);
  EXPECT_EQ(0, std::memcmp(out, buffer.Data() + 90, 10));
  ASSERT_TRUE(file.Read(out, 100, 64, &read));  // at the size: nothing, and fine
  EXPECT_EQ(read, 0u);
  EXPECT_FALSE(file.Read(out, 101, 1, &read));
  EXPECT_FALSE(file.Read(out, -1, 1, &read));
}

TEST(KarvelMemoryLayer, WritesGrowTheFileWithZeros) {
  MemoryBuffer buffer;
  Fill(buffer, Pattern(10));
  HSFILERecord file(OpenRecord(FindIOStackManager(kStackMemory), &buffer));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file.Write("xy", 20, 2));
  ASSERT_EQ(buffer.Count(), 22u);
  for (int i = 10; i < 20; ++i) EXPECT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(buffer[20], 'x');

  EXPECT_TRUE(file.SetFileSize(5));
  EXPECT_EQ(file.GetFileSize(), 5);
  EXPECT_TRUE(file.SetFileSize(8));
  EXPECT_EQ(buffer[6], 0);

  // Sizes stay below 2^32.
  EXPECT_FALSE(file.Write("z", 0xFFFFFFFFll, 1));
  EXPECT_FALSE(file.SetFileSize(0x100000000ll));
  EXPECT_FALSE(file.SetFileSize(-1));
  EXPECT_EQ(file.GetFileSize(), 8);
}

// ---- User-data layer ---------------------------------------------------------

TEST(KarvelUserDataLayer, PositionsAndSizeCountFromTheArchiveStart) {
  MemoryBuffer buffer;
  Fill(buffer, Pattern(5000));
  HSFILERecord file(OpenRecord(FindIOStackManager(kStackMemory), &buffer));
  ASSERT_TRUE(file);
  file->userDataOffset = 1024;
  EXPECT_EQ(file.GetFileSize(), 3976);
  uint8_t byte = 0;
  ASSERT_TRUE(file.Read(&byte, 0, 1));
  EXPECT_EQ(byte, buffer[1024]);
  ASSERT_TRUE(file.Write("Q", 10, 1));
  EXPECT_EQ(buffer[1034], 'Q');
  ASSERT_TRUE(file.SetFileSize(100));
  EXPECT_EQ(buffer.Count(), 1124u);
  EXPECT_EQ(file.GetFileSize(), 100);

  // Without the layer the offset changes nothing.
  HSFILERecord direct(OpenRecord(FindIOStackManager(kStackMemory | kStackNoUserData), &buffer));
  ASSERT_TRUE(direct);
  direct->userDataOffset = 1024;
  EXPECT_EQ(direct.GetFileSize(), 1124);
}

// ---- Lock layer --------------------------------------------------------------

namespace {

// A layer that notes how many reads are inside it at once. A read stays
// inside until the other reader has come in too, or has come to wait (on a
// lock layer above), or is done (for at most two seconds), so a loaded
// machine cannot hide that reads overlap. With g_awaitCompany only the
// other's coming in ends the wait.
std::atomic<int> g_inside{0};
std::atomic<int> g_mostInside{0};
std::atomic<bool> g_awaitCompany{false};
// The readers' thread ids, and how many readers are done.
std::atomic<pid_t> g_readers[2];
std::atomic<int> g_readersDone{0};

bool OtherReaderWaits() {
  const pid_t self = TestSupport::ThreadId();
  for (const std::atomic<pid_t>& reader : g_readers) {
    const pid_t other = reader.load();
    if (other && other != self && TestSupport::WaitingInTheKernel(other)) return true;
  }
  return false;
}

bool SlowRead(Kvlsystem* self, KvlParams* params) {
  const int now = g_inside.fetch_add(1) + 1;
  int most = g_mostInside.load();
  while (now > most && !g_mostInside.compare_exchange_weak(most, now)) {
  }
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_mostInside.load() < 2 && g_readersDone.load() == 0 && std::chrono::steady_clock::now() < giveUp &&
         (g_awaitCompany.load() || !OtherReaderWaits()))
    std::this_thread::yield();
  g_inside.fetch_sub(1);
  return PassDown(self, params);
}

Kvlsystem SlowLayer() {
  Kvlsystem table{};
  table.read = SlowRead;
  return table;
}
const Kvlsystem kSlowLayer = SlowLayer();

int MostConcurrentReads(Kvlsystem* top, bool awaitCompany) {
  MemoryBuffer buffer;
  Fill(buffer, Pattern(64));
  HSFILERecord file(OpenRecord(top, &buffer));
  EXPECT_TRUE(file);
  g_mostInside = 0;
  g_awaitCompany = awaitCompany;
  g_readersDone = 0;
  for (std::atomic<pid_t>& reader : g_readers) reader = 0;
  std::atomic<int> ready{0};
  auto reader = [&] {
    g_readers[ready.fetch_add(1)] = TestSupport::ThreadId();
    while (ready.load() < 2) std::this_thread::yield();
    uint8_t out[8];
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(file.Read(out, i, 8));
    ++g_readersDone;
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  return g_mostInside.load();
}

}  // namespace

TEST(KarvelLockLayer, SerialisesTheOperationsOfOneHandle) {
  TestStack locked{&s_memorystack, &kSlowLayer, &s_lockstack};
  EXPECT_EQ(MostConcurrentReads(locked.top(), false), 1);
  TestStack unlocked{&s_memorystack, &kSlowLayer};
  EXPECT_EQ(MostConcurrentReads(unlocked.top(), true), 2);
}

TEST(KarvelLockLayer, MutexLivesFromOpenToClose) {
  Probe probe;
  TestStack stack{&s_memorystack, &kProbeLayer, &s_lockstack};
  KvlHandleRecord* record = OpenRecord(stack.top());
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record->lock, nullptr);
  HSFILERecord file(record);
  EXPECT_TRUE(file.Flush());
  file.Release();
  EXPECT_EQ(probe.closes, 1);
  // A failed open below leaves no mutex behind (ASan would see it leak).
  TestStack failing{&kProbeLayer, &s_lockstack};
  EXPECT_EQ(OpenRecord(failing.top()), nullptr);
}

// ---- Metadata layer ------------------------------------------------------------

namespace {

class MetadataLayerTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kDataPosition = 100;

  void SetUp() override {
    System_KVLGlobals::Destroy();
    m_archive = Tarnwick::Memory::NewZerofill<ARCHIVEREC>();
    m_archive->priority = 1;
    m_archive->subpriority = System_SFile::NextSubpriority();
    std::strcpy(m_archive->name, "patch.kvl");
    ASSERT_TRUE(System_KVLGlobals::GetArchiveTable().Add(m_archive));
    m_bytes = Pattern(400);
  }
  void TearDown() override {
    EXPECT_EQ(Count(), 1);  // every file gave its reference back
    EXPECT_TRUE(m_archive->RemoveInternalArchiveRef());
    System_KVLGlobals::Destroy();
  }

  // The archive file: m_bytes in memory, with the header written at the
  // file's data position.
  void SetHeader(uint8_t byte2, uint32_t marker) {
    m_bytes[kDataPosition + 2] = byte2;
    std::memcpy(&m_bytes[kDataPosition + 4], &marker, 4);
  }

  // A delta file of the archive on the stack an archive file opener gives it.
  KvlHandleRecord* OpenDelta(uint32_t openFlags = 0, size_t fileBytes = 400) {
    m_bytes.resize(fileBytes);
    Fill(m_buffer, m_bytes);
    HSFILERecord* archiveFile = nullptr;
    CreateMemoryFile(&archiveFile, &m_buffer);
    m_archive->archiveFile.reset(archiveFile);

    m_entry = BLOCKENTRY{};
    m_entry.position = kDataPosition;
    m_entry.storedSize = 300;
    m_entry.fileSize = 5000;
    m_entry.flags = System_SFile::kBlockExists | System_SFile::kBlockDelta;
    auto* record = new ("Data\\patched.bin", m_archive, &m_entry, openFlags) KvlHandleRecord();
    record->archive = m_archive;
    record->archiveHandle = m_archive->handle;
    record->stack = FindIOStackManager(kStackKarvel | kStackMetadata);
    KvlParams open;
    open.operation = &Kvlsystem::open;
    open.name = "Data\\patched.bin";
    open.openFlags = openFlags;
    open.blockEntry = &m_entry;
    open.blockIndex = 3;
    if (!CallStack(record, &open)) {
      delete record;
      return nullptr;
    }
    return record;
  }

  int32_t Count() const { return System_KVLGlobals::GetArchiveTable().Get(m_archive->handle).count.load(); }

  ARCHIVEREC* m_archive = nullptr;
  std::vector<uint8_t> m_bytes;
  MemoryBuffer m_buffer;
  BLOCKENTRY m_entry{};
};

}  // namespace

TEST_F(MetadataLayerTest, OpenTakesTheRecordAndItsReferenceOnly) {
  HSFILERecord file(OpenDelta());
  ASSERT_TRUE(file);
  EXPECT_STREQ(file.GetFileName(), "Data\\patched.bin");
  EXPECT_EQ(file->blockIndex, 3u);
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(file.GetFileSize(), 5000);  // the file's size, before any switch
  EXPECT_TRUE(file->stack->bits & kLayerMetadata);
}

TEST_F(MetadataLayerTest, HeaderChecks) {
  struct Case {
    uint8_t byte2;
    uint32_t marker;
    size_t fileBytes;
    int32_t code;
    const char* text;
    bool switched;  // the header passed: the delta layer's failed open left the empty stack
  } cases[] = {
      // A good header whose patch is no patch: the delta layer refuses it.
      {0, 0x80000000, 400, 131, "delta_open - error and close", true},
      {0, 0x7FFFFFFF, 400, 131, "ReadAndInitializeMetadata - meta corrupted 0 2147483647", false},
      {5, 0x80000000, 400, 131, "ReadAndInitializeMetadata - meta corrupted 5 -2147483648", false},
      {0, 0x80000000, kDataPosition + 4, 104, "ReadAndInitializeMetadata - read incomplete 4", false},
  };
  for (const Case& c : cases) {
    SetHeader(c.byte2, c.marker);
    HSFILERecord file(OpenDelta(0, c.fileBytes));
    ASSERT_TRUE(file);
    uint8_t out[16];
    System_SFile::SetLastFileError(0);
    EXPECT_FALSE(file.Read(out, 0, sizeof(out)));
    EXPECT_EQ(System_SFile::s_lastfileerror.load(), c.code);
    EXPECT_STREQ(LastErrorText(), c.text);
    // The handle stays on its stack (or the empty one) and fails again.
    EXPECT_EQ((file->stack->bits & kLayerMetadata) != 0, !c.switched);
    EXPECT_FALSE(file.Read(out, 0, sizeof(out)));
    EXPECT_STREQ(LastErrorText(), c.text);
  }
}

TEST_F(MetadataLayerTest, ReadAtOpenWhenAsked) {
  SetHeader(0, 0x7FFFFFFF);
  EXPECT_EQ(OpenDelta(kOpenReadMetadata), nullptr);
  EXPECT_EQ(LastErrorCode(), 131);
  EXPECT_EQ(Count(), 1);  // the failed open kept no reference

  m_archive->openFlags = System_SFile::kArchiveDeltaRead;  // the archive asks for it too
  EXPECT_EQ(OpenDelta(), nullptr);
  EXPECT_EQ(Count(), 1);
}
