// Repair on demand over a storage unit of the test's own (the damaged file,
// its pristine copy and a presence map; Karvel/Support/TestStorageUnit.h):
// the handler each file gets and its slots, an MD5 block made remote and
// read again with its log lines and report callbacks, the header and table
// repairs at their thresholds, the cached-file repair, and the standalone
// handler's list of bad sectors.
#include "Karvel/Support/ArchiveFiles.h"
#include "Karvel/Support/Diagnostics.h"
#include "Karvel/Support/TestStorageUnit.h"
#include "Karvel/Support/WrittenArchives.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Sectors/IOHandler.h"

#include "Tarnwick/Karvel/ErrorHandler.h"
#include "Tarnwick/Log.h"
#include "Tarnwick/Repair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

using namespace KarvelFixtures;
using namespace KarvelTest;
using namespace Tarnwick::Karvel;

namespace {

// Used for building, for opening and, spelled out again, in the expected log lines, so a change
// here has to be made in those strings too.
constexpr const char kName[] = "data\\file.bin";
// A file of 30000 bytes makes eight chunks of this size: seven full ones (28672 bytes) and a last
// one of 1328.
constexpr uint32_t kChunk = 4096;

// A fixed seed gives the same bytes on every run, so offsets and damage can be reproduced.
Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// What the report callbacks were told, one line each.
std::vector<std::string> g_reports;
// The number after the name is whatever the handler passes as the offset. For an MD5 block that is
// the block's index: damage in block #2 gives "start MD5block_corrupted 2 4096".
void OnStart(const char* what, int64_t offset, uint32_t length) {
  g_reports.push_back("start " + std::string(what) + " " + std::to_string(offset) + " " + std::to_string(length));
}
// Unlike the other two callbacks this one ends with a reason, such as "make_remote_error".
void OnFail(const char* key, int64_t offset, uint32_t length, const char* reason) {
  g_reports.push_back("fail " + std::string(key) + " " + std::to_string(offset) + " " + std::to_string(length) + " " +
                      reason);
}
// The first word tells the three kinds of line apart, and the tests search for it at the start of
// a line.
void OnSuccess(const char* key, int64_t offset, uint32_t length) {
  g_reports.push_back("success " + std::string(key) + " " + std::to_string(offset) + " " + std::to_string(length));
}

// Walks the whole stack, not just the newest record, and skips records without text. Comparing
// only the beginning lets a test leave out the part of a message that follows the file name.
bool StackHoldsPrefix(const std::string& prefix) {
  for (const Tarnwick::Debug::ErrorStackRecord* r = Tarnwick::File::GetLastErrorStack(); r; r = r->next)
    if (r->text && std::string(r->text).rfind(prefix, 0) == 0) return true;
  return false;
}

// A version-3 archive with MD5 chunks of 4096 bytes and one file of 30000
// bytes stored plain, written to a file; repair on demand switched on, its
// log in the test's folder, the report callbacks recording.
class RepairTest : public ::testing::Test {
 protected:
  // The global archive state, the error stack, the reports, the log folder, the callbacks and the
  // repair switch outlive a single test, so each is set anew before the archive is built.
  void SetUp() override {
    System_KVLGlobals::Destroy();
    ClearErrors();
    g_reports.clear();
    Tarnwick::Log::SetPref(Tarnwick::Repair::kRepairLogClass, Tarnwick::Log::kPrefLogDir, m_logs.path().c_str());
    Tarnwick::Log::Flush(Tarnwick::Repair::kRepairLogClass);
    Tarnwick::Repair::SetRepairReportCallbacks(OnStart, OnFail, OnSuccess);
    // The argument means "disable", so false switches repair on; TearDown passes true to switch it
    // off again.
    SFileDisableRepairOnDemand(false);
    m_content = RandomBytes(30000, 3);
    ArchiveRecipe recipe;
    recipe.version = 3;
    recipe.md5ChunkSize = kChunk;
    recipe.files = {{.name = kName, .data = m_content, .flags = kFlagExists}};
    m_built = Build(recipe);
    m_path = m_files.Write(m_built.bytes, "store.kvl");
  }
  // The archive is closed first, then the file handle is released, then the unit goes. A test that
  // closes the archive itself must set m_archive to 0, or it would be closed a second time here.
  void TearDown() override {
    if (m_archive) SFileCloseArchive(m_archive);
    m_file.Release();
    m_unit.reset();  // after the file that streams through it
    Tarnwick::Repair::SetRepairReportCallbacks(nullptr, nullptr, nullptr);
    SFileDisableRepairOnDemand(true);
  }

  // The file's stored data position in the archive file.
  uint64_t DataAt() const { return m_built.archiveStart + m_built.Find(kName)->block.position; }
  // Changes a byte of the file on disk.
  void Damage(uint64_t at) {
    // Starts from the pristine bytes each time, so a second call replaces the earlier damage
    // instead of adding to it. XOR with a nonzero value always changes the byte, and m_built stays
    // intact for comparison.
    Bytes bytes = m_built.bytes;
    bytes[at] ^= 0x5A;
    ASSERT_TRUE(WriteFileBytes(m_path, bytes));
  }
  // The archive file as a streamed one, its pristine bytes those built.
  TestStorageUnit& Streamed() {
    // The file at m_path may be damaged by now, while the unit gets the bytes as built and can
    // restore them. The returned reference is good until the unit is reset or this is called
    // again.
    m_unit.emplace(m_path, std::string(m_built.bytes.begin(), m_built.bytes.end()));
    return *m_unit;
  }
  // Opens the archive over the file, streamed through `unit` when given.
  bool Open(TestStorageUnit* unit, uint32_t flags = 0) {
    // The unit has to be attached before the archive is opened, because opening already reads the
    // header and may need it repaired.
    m_file = OpenPlainFile(m_path);
    if (!m_file) return false;
    if (unit) unit->Attach(m_file.GetFileHandle());
    return SFileOpenArchive(&m_file, "store.kvl", 1, flags, &m_archive);
  }
  std::string RepairLog() {
    // Lines still held in memory would be missing from the file without this flush.
    Tarnwick::Log::Flush(Tarnwick::Repair::kRepairLogClass);
    return TestSupport::ReadFile(m_logs / "Logs/repair-on-demand.log");
  }
  // Searches everything logged since the test began, so a line from an earlier step of the same
  // test also counts.
  bool Logged(const std::string& line) { return RepairLog().find(line) != std::string::npos; }

  FileTest::TempDir m_logs;
  ArchiveFiles m_files;
  Bytes m_content;
  BuiltArchive m_built;
  std::string m_path;
  // Declared ahead of the unit and the file, so it is destroyed after both.
  TestSupport::RunningStorage m_storage;
  std::optional<TestStorageUnit> m_unit;
  HSFILERecord m_file;
  // Zero stands for no open archive.
  uint64_t m_archive = 0;
};

TEST_F(RepairTest, AnMD5BlockIsMadeRemoteAndReadAgain) {
  // Block #2 covers the file's bytes 8192 to 12287, and this changes byte 8292.
  Damage(DataAt() + 2 * kChunk + 100);  // block #2
  TestStorageUnit& unit = Streamed();
  ASSERT_TRUE(Open(&unit));
  EXPECT_EQ(Load(m_archive, kName), m_content);

  // The block and then its entry in the MD5 list behind the data.
  const int64_t block = static_cast<int64_t>(DataAt()) + 2 * kChunk;
  // The MD5 list starts right behind the 30000 stored bytes with 16 bytes per entry, so the entry
  // of block #2 is at 30000 + 32 = 30032 within the file's data.
  const int64_t entry = static_cast<int64_t>(DataAt()) + 30000 + 2 * 16;
  // Exactly two ranges: the intact blocks and their entries must not be thrown away.
  ASSERT_EQ(unit.invalidated.size(), 2u);
  EXPECT_EQ(unit.invalidated[0], (std::pair<int64_t, int64_t>{block, kChunk}));
  EXPECT_EQ(unit.invalidated[1], (std::pair<int64_t, int64_t>{entry, 16}));
  // Only a lower bound, one for each invalidated range; how often the unit really refills is left
  // open.
  EXPECT_GE(unit.refilled, 2);

  const std::string name = "store.kvl # data\\file.bin";
  // The "mark" lines give positions in the archive file, the "re-read" lines positions within the
  // file's data: 2 * 4096 = 8192 for the block and 30032 for its entry. The space before the
  // newline in the "remote" lines is part of the text.
  for (const std::string& line :
       {"Detected corruption in " + name + " for MD5 block #2, amount = 4096\n",
        "Succeeded to mark data (file = " + name + ", offset = " + std::to_string(block) + ", length = 4096) remote \n",
        "Succeeded to re-read data (file = " + name + ", offset = 8192, length = 4096)\n",
        "Succeeded to mark data (file = " + name + ", offset = " + std::to_string(entry) + ", length = 16) remote \n",
        "Succeeded to re-read MD5 (file = " + name + ", offset = 30032, length = 16)\n"})
    EXPECT_TRUE(Logged(line)) << line << RepairLog();
  const std::string key = "M-A-store.kvl;F-data\\file.bin;";
  // The order matters: the damage is reported first, then the block's data, and the MD5 entry
  // last. The 2 is the block index in all three.
  EXPECT_EQ(g_reports, (std::vector<std::string>{"start MD5block_corrupted 2 4096", "success " + key + " 2 4096",
                                                 "success MD5block_repaired 2 16"}));
}

TEST_F(RepairTest, NothingIsRepairedWithRepairSwitchedOffOrOutsideStreamingStorage) {
  Damage(DataAt() + 5);
  // Must come before the file is opened, since the handler is picked at that moment. With repair
  // off the file gets the base handler, which refuses and reports nothing.
  SFileDisableRepairOnDemand(true);
  ASSERT_TRUE(Open(nullptr));
  EXPECT_FALSE(Load(m_archive, kName));
  EXPECT_TRUE(ErrorStackHolds("'HandleMD5BlockError' error handler disabled for 'store.kvl # data\\file.bin'."));
  EXPECT_TRUE(g_reports.empty());
  // Closed and zeroed by hand so that the archive can be opened again below and TearDown closes
  // only the second one.
  SFileCloseArchive(m_archive);
  m_archive = 0;

  // Switched on, but the archive file is no streamed one: detected, declined.
  SFileDisableRepairOnDemand(false);
  // Removes the refusal left by the first half.
  ClearErrors();
  ASSERT_TRUE(Open(nullptr));
  EXPECT_FALSE(Load(m_archive, kName));
  EXPECT_TRUE(Logged("Detected corruption in store.kvl # data\\file.bin for MD5 block #0, amount = 4096\n"));
  EXPECT_FALSE(Logged("Succeeded"));
  // Byte 5 lies in block #0, hence the 0.
  EXPECT_EQ(g_reports[0], "start MD5block_corrupted 0 4096");
  // Nothing but "start" lines: a declined repair is reported neither as a success nor as a
  // failure.
  EXPECT_EQ(std::count_if(g_reports.begin(), g_reports.end(), [](const std::string& r) { return r.rfind("start", 0) != 0; }),
            0);
}

TEST_F(RepairTest, AStoreThatCannotForgetFailsTheRepair) {
  Damage(DataAt() + 5);
  TestStorageUnit& unit = Streamed();
  // The damage is found as usual, but the store will not give up the bad bytes, so the repair ends
  // at its first step.
  unit.RefuseInvalidation();
  ASSERT_TRUE(Open(&unit));
  EXPECT_FALSE(Load(m_archive, kName));
  const std::string name = "store.kvl # data\\file.bin";
  // The damaged byte is in block #0, so the range to mark begins at the data's own position.
  EXPECT_TRUE(Logged("Failed to mark data (file = " + name + ", offset = " + std::to_string(DataAt()) +
                     ", length = 4096) remote \n"));
  EXPECT_TRUE(Logged("MarkOffsetRemote failed to mark the data as remote (file = " + name + ", block #0, amount = 4096)\n"));
  EXPECT_TRUE(StackHoldsPrefix("HandleMD5BlockError - MarkOffsetRemote error (file = " + name));
  // Searched for rather than indexed, as the place of the failure among the reports is not fixed.
  EXPECT_NE(std::find(g_reports.begin(), g_reports.end(), "fail M-A-store.kvl;F-data\\file.bin; 0 4096 make_remote_error"),
            g_reports.end());
}

// ---- The header and the tables ------------------------------------------------------------

TEST_F(RepairTest, ADamagedVersion3HeaderIsFetchedAgain) {
  Damage(m_built.archiveStart + 20);  // inside the digested bytes
  TestStorageUnit& unit = Streamed();
  // The repair happens during this call: the header is read and checked while the archive is being
  // opened.
  ASSERT_TRUE(Open(&unit));
  EXPECT_EQ(Load(m_archive, kName), m_content);
  // The texts stop at "file = " because what follows is not checked here.
  for (const char* line : {"Detected Karvel v3 header error: file = ", "Detected bad section: file = ",
                           "Repaired bad section: file = ", "Successfully re-read and verify the bad kvl header: file = "})
    EXPECT_TRUE(Logged(line)) << line << RepairLog();
  EXPECT_EQ(g_reports.at(0), "start Section_corrupted 0 4096");
}

// Calls the static header handlers directly, without opening an archive. The last argument
// decides: the version-3 handler refuses 207 and accepts 208, the plain one refuses 31 and accepts
// 32.
TEST_F(RepairTest, HeaderRepairsStopAtTheirThresholds) {
  const std::string pristine(m_built.bytes.begin(), m_built.bytes.end());
  TestStorageUnit unit(m_path, pristine);
  HSFILERecord file = OpenPlainFile(m_path);
  unit.Attach(file.GetFileHandle());
  uint8_t buffer[4096];
  EXPECT_FALSE(KvlRepairOnDemandErrorHandler::HandleKVLHeaderV3Error(&file, buffer, 0, 207));
  EXPECT_FALSE(KvlRepairOnDemandErrorHandler::HandleKVLHeaderError(&file, 0, 31));
  // A refusal has to come before anything is invalidated, otherwise good bytes would be dropped
  // for nothing.
  EXPECT_TRUE(unit.invalidated.empty());
  EXPECT_TRUE(KvlRepairOnDemandErrorHandler::HandleKVLHeaderError(&file, 0, 32));
  EXPECT_EQ(unit.invalidated.size(), 1u);
  EXPECT_TRUE(KvlRepairOnDemandErrorHandler::HandleKVLHeaderV3Error(&file, buffer, 0, 208));

  // A header read again whose version is 1 fails each attempt quietly.
  std::string old = pristine;
  // The version is stored low byte first, so 1 and 0 read as 1.
  old[12] = 1;
  old[13] = 0;
  // The file and the unit's pristine copy both carry the old version, so fetching again cannot
  // bring a better header.
  TestSupport::WriteFile(m_path, old);
  TestStorageUnit oldUnit(m_path, old, 22);
  HSFILERecord oldFile = OpenPlainFile(m_path);
  oldUnit.Attach(oldFile.GetFileHandle());
  ClearErrors();
  // The calls above have already written to this log; searching from its present size looks only
  // at what the next call adds.
  const size_t before = RepairLog().size();
  EXPECT_FALSE(KvlRepairOnDemandErrorHandler::HandleKVLHeaderV3Error(&oldFile, buffer, 0, 208));
  EXPECT_FALSE(StackHoldsPrefix("HandleKVLHeaderV3Error"));
  EXPECT_EQ(RepairLog().find("Failed to re-read and verify the bad kvl header", before), std::string::npos);
  // Both handles are released while the units they stream through still exist, the same order
  // TearDown keeps.
  oldFile.Release();
  file.Release();
}

TEST_F(RepairTest, ADamagedTableIsFetchedAgainAndAPlainFileIsReadOnly) {
  Damage(m_built.hashTableAt + 3);
  {
    // Not streamed: the "readonly" line and no repair; the tables do not load.
    const CapturedDiagnostics quiet;
    // Opening succeeds in spite of the damaged hash table; without kArchiveLoadTables the failure
    // only shows when a file is loaded.
    ASSERT_TRUE(Open(nullptr));
    EXPECT_FALSE(Load(m_archive, kName));
    EXPECT_TRUE(Logged("Detected Karvel B/H table error: file = "));
    EXPECT_TRUE(Logged("Could not repair because the storage file (\"" + m_path + "\") is readonly.\n")) << RepairLog();
    SFileCloseArchive(m_archive);
    m_archive = 0;
  }
  // The plain handle is dropped before the same damaged file is opened again through a unit.
  m_file.Release();
  TestStorageUnit& unit = Streamed();
  ASSERT_TRUE(Open(&unit, kArchiveLoadTables));
  EXPECT_EQ(Load(m_archive, kName), m_content);
  ASSERT_FALSE(unit.invalidated.empty());
  // Only the start of the first range is checked: the hash table is the first thing to be fetched
  // again. Its length and later ranges are left open.
  EXPECT_EQ(unit.invalidated[0].first, static_cast<int64_t>(m_built.hashTableAt));
  EXPECT_TRUE(Logged("Successfully re-read and verify the bad section: file = "));
}

// ---- Cached files --------------------------------------------------------------------------

// A cache archive with MD5 chunks above an archive holding the same file; the
// cache's copy lies past the end of its file (the file was cut), so its raw
// read fails.
class CachedFileRepairTest : public RepairTest {
 protected:
  // Opens the lower archive with priority 1 and the cache with 2, so the cache's copy is found
  // first and the lower one is next in line. Returns the handle of the cache.
  uint64_t OpenCacheOver(const std::string& name, uint32_t cacheFlags) {
    ArchiveRecipe lower;
    lower.files = {{.name = name, .data = m_content, .flags = kFlagExists}};
    m_files.Open(Build(lower).bytes, 0, 1);
    ArchiveRecipe cache;
    cache.version = 3;
    // Without MD5 chunks the file would get the base error handler and no repair would be tried.
    cache.md5ChunkSize = kChunk;
    cache.files = {{.name = name, .data = m_content, .flags = kFlagExists}};
    const BuiltArchive built = Build(cache);
    Bytes cut = built.bytes;
    // Keeps just the first 100 of the file's 30000 data bytes, so a read of the whole file runs
    // past the end.
    cut.resize(built.archiveStart + built.Find(name)->block.position + 100);
    // The tables stay readable: the archive keeps them in memory once loaded
    // from the whole file.
    const std::string path = m_files.Write(built.bytes, "cache.kvl");
    const uint64_t handle = m_files.OpenPath(path, cacheFlags | kArchiveLoadTables, 2);
    // The cut has to follow the opening, which still needs the whole file to load the tables.
    TestSupport::WriteFile(path, std::string(cut.begin(), cut.end()));
    return handle;
  }
};

TEST_F(CachedFileRepairTest, TheDamagedCopyGoesAndTheNextOneIsRead) {
  const uint64_t cache = OpenCacheOver(kName, kArchiveCache);
  ASSERT_NE(cache, 0u);
  HSFILERecord* opened = nullptr;
  ASSERT_EQ(SFileOpenFileEx(cache, kName, 0, &opened), kOpenedInArchive);
  OpenFile file(opened);
  const KvlErrorHandler& handler = *file->get()->errorHandler;
  // Through a reference, typeid gives the handler's actual class. This makes sure the result below
  // comes from the repairing handler and not from the base one.
  EXPECT_TRUE(typeid(handler) == typeid(KvlRepairOnDemandErrorHandler));
  Bytes read(m_content.size());
  uint32_t got = 0;
  // A single call covers it all: the cache's copy fails, is deleted, and the bytes come from the
  // lower archive. The caller only sees a successful read.
  ASSERT_TRUE(file->Read(read.data(), 0, static_cast<uint32_t>(read.size()), &got));
  EXPECT_EQ(read, m_content);
  EXPECT_TRUE(Logged("Successfully deleted "));
  EXPECT_TRUE(Logged("Successfully reloaded "));
  EXPECT_EQ(SFileFileExists(cache, kName, 0, nullptr), kFileNotFound) << "deleted from the cache";
  // A cached file's key begins with "A-", whereas the key of an MD5 block begins with "M-A-".
  EXPECT_NE(std::find_if(g_reports.begin(), g_reports.end(),
                         [](const std::string& r) { return r.rfind("success A-", 0) == 0; }),
            g_reports.end());
}

TEST_F(CachedFileRepairTest, AWavFileIsDeletedAndNotReadAgain) {
  // The extension is in capitals, and the file must still be treated as a WAV.
  const uint64_t cache = OpenCacheOver("sound\\Hit.WAV", kArchiveCache);
  HSFILERecord* opened = nullptr;
  ASSERT_EQ(SFileOpenFileEx(cache, "sound\\Hit.WAV", 0, &opened), kOpenedInArchive);
  OpenFile file(opened);
  Bytes read(m_content.size());
  uint32_t got = 0;
  // The lower archive holds an intact copy, yet the read fails: for this kind of file the repair
  // stops after the deletion.
  EXPECT_FALSE(file->Read(read.data(), 0, static_cast<uint32_t>(read.size()), &got));
  EXPECT_TRUE(Logged("Deleted and skipped reloading cached WAV file "));
  EXPECT_EQ(SFileFileExists(cache, "sound\\Hit.WAV", 0, nullptr), kFileNotFound);
}

TEST_F(CachedFileRepairTest, AnOrdinaryArchiveLosesNothing) {
  // The missing kArchiveCache flag is the one difference from the first cache test, and it alone
  // keeps the copy from being deleted.
  const uint64_t archive = OpenCacheOver(kName, 0);
  HSFILERecord* opened = nullptr;
  ASSERT_EQ(SFileOpenFileEx(archive, kName, 0, &opened), kOpenedInArchive);
  OpenFile file(opened);
  Bytes read(m_content.size());
  uint32_t got = 0;
  EXPECT_FALSE(file->Read(read.data(), 0, static_cast<uint32_t>(read.size()), &got));
  EXPECT_TRUE(Logged("Not deleting "));
  EXPECT_EQ(SFileFileExists(archive, kName, 0, nullptr), kFileInArchive) << "a transient failure deletes nothing";
}

// ---- The handlers' choice and their slots ---------------------------------------------------

TEST_F(RepairTest, EachFileGetsItsHandler) {
  ArchiveRecipe plain;
  plain.files = {{.name = kName, .data = m_content, .flags = kFlagExists}};
  const uint64_t noChunks = m_files.Open(Build(plain).bytes, 0, 1);
  const uint64_t chunks = m_files.OpenPath(m_path, 0, 2);
  // Opens the file, finds its error handler and returns the handler's actual class. Null means the
  // file did not open, or there was no verification handle or no handler. The type information
  // lives as long as the program, so the pointer stays valid after the file is closed.
  auto handlerOf = [](uint64_t archive, uint32_t flags, bool verification) -> const std::type_info* {
    HSFILERecord* opened = nullptr;
    if (SFileOpenFileEx(archive, kName, flags, &opened) != kOpenedInArchive) return nullptr;
    OpenFile file(opened);
    KvlHandleRecord* record = file->get();
    // The MD5 verification is a handle of its own beneath the file's IO handler, with its own
    // error handler.
    if (verification) record = record->ioHandler ? record->ioHandler->lower.get() : nullptr;
    if (!record || !record->errorHandler) return nullptr;
    const KvlErrorHandler& handler = *record->errorHandler;
    return &typeid(handler);
  };
  // The standalone flag wins over the MD5 chunks, which by themselves would give the repairing
  // handler. With the switch off, or without chunks, the base handler is left, and the
  // verification handle follows the same switch.
  const struct {
    const char* what;
    uint64_t archive;
    uint32_t flags;
    bool repairOff;
    bool verification;  // the MD5-verification handle's own handler
    const std::type_info& expected;
  } cases[] = {
      {"standalone repair", chunks, kFileStandaloneRepair, false, false, typeid(KvlStandaloneRepairErrorHandler)},
      {"MD5 chunks", chunks, 0, false, false, typeid(KvlRepairOnDemandErrorHandler)},
      {"MD5 chunks, repair off", chunks, 0, true, false, typeid(KvlErrorHandler)},
      {"no MD5 chunks", noChunks, 0, false, false, typeid(KvlErrorHandler)},
      {"the verification handle", chunks, 0, false, true, typeid(KvlRepairOnDemandErrorHandler)},
      {"the verification handle, repair off", chunks, 0, true, true, typeid(KvlErrorHandler)},
  };
  for (const auto& c : cases) {
    // Set before each opening, because the choice is made then; every case states its own value so
    // that none depends on the one before.
    SFileDisableRepairOnDemand(c.repairOff);
    const std::type_info* got = handlerOf(c.archive, c.flags, c.verification);
    ASSERT_NE(got, nullptr) << c.what;
    EXPECT_TRUE(*got == c.expected) << c.what << ": " << got->name();
  }
}

// Works on handlers created here, without streaming or an open archive. The record carries only
// the two names that the error texts need.
TEST(RepairHandlerSlots, QuietAnswersRefusalsAndTheSectorTable) {
  System_SFile::ARCHIVEREC archive;
  std::strcpy(archive.name, "cache.kvl");
  KvlHandleRecord record;
  char name[] = "a.bin";
  record.name = name;
  record.archive = &archive;
  uint8_t buffer[16] = {};
  uint32_t length = 16;

  KvlRepairOnDemandErrorHandler repair;
  // Starts from an empty stack, so the null check further down covers all the calls between.
  Tarnwick::File::SetLastErrorStack(nullptr);
  EXPECT_FALSE(repair.HandleDecompressSectorError(3));
  std::vector<uint32_t> list{9};
  EXPECT_FALSE(repair.GetBadSectorList(list));
  EXPECT_EQ(list, std::vector<uint32_t>{9});
  // It declines a sector table with a log line only.
  EXPECT_FALSE(repair.HandleInitSectorTableError(&record, buffer, 0, 16));
  // Here the repairing handler differs from the base one, which would have pushed an error for the
  // sector table.
  EXPECT_EQ(Tarnwick::File::GetLastErrorStack(), nullptr);
  // What it does not repair it refuses as the base handler does.
  EXPECT_FALSE(repair.HandleReadChecksumError(&record));
  EXPECT_STREQ(Tarnwick::File::GetLastErrorStack()->text, "'HandleReadChecksumError' error handler disabled for 'cache.kvl # a.bin'.");
  EXPECT_FALSE(repair.HandleReadKVLFileError(&record, buffer, 0, &length));
  EXPECT_FALSE(repair.HandleWriteFileError(&record, buffer, 0));

  KvlStandaloneRepairErrorHandler standalone;
  // True means the bad sector was accepted and noted, where the other two handlers answer false.
  EXPECT_TRUE(standalone.HandleDecompressSectorError(3));
  EXPECT_TRUE(standalone.HandleDecompressSectorError(7));
  EXPECT_TRUE(standalone.GetBadSectorList(list));
  // The 9 left from above is gone: the handler replaces the caller's list instead of adding to it.
  EXPECT_EQ(list, (std::vector<uint32_t>{3, 7}));
  // This handler collects bad sectors but does not repair MD5 blocks.
  EXPECT_FALSE(standalone.HandleMD5BlockError(&record, buffer, 0, 0, 16, 16, buffer));
}

TEST_F(RepairTest, TheStandaloneHandlerListsEverySectorThatFailed) {
  // A file of ten sectors, sectors 3 and 7 damaged behind their checksums.
  const Bytes data = RandomBytes(10 * 4096, 9);
  ArchiveRecipe recipe;
  FileRecipe file{.name = kName, .data = data};
  file.store.coding = SectorCoding::Stored;  // plain sectors: their checksums catch the damage
  file.store.checksums = ChecksumTable::All;
  // Changes the bytes as stored, after the table of 4 * 12 = 48 bytes. Sector 3 is hit at 48 +
  // 12288 + 10 = 12346 and sector 7 at 48 + 28672 + 10 = 28730, each inside its own sector, so the
  // others stay good.
  file.store.patchStored = [](Bytes& stored) {
    // The table of n + 2 entries comes first; each sector stores 4096 bytes.
    const size_t table = 4 * (10 + 2);
    stored[table + 3 * 4096 + 10] ^= 1;
    stored[table + 7 * 4096 + 10] ^= 1;
  };
  recipe.files = {file};
  const uint64_t archive = m_files.Open(Build(recipe).bytes);
  HSFILERecord* opened = nullptr;
  // The flag alone brings in the collecting handler; this archive has no MD5 chunks.
  ASSERT_EQ(SFileOpenFileEx(archive, kName, kFileStandaloneRepair, &opened), kOpenedInArchive);
  OpenFile handle(opened);
  Bytes read(data.size());
  uint32_t got = 0;
  // The read fails as a whole but does not stop at sector 3, otherwise sector 7 would be missing
  // from the list.
  EXPECT_FALSE(handle->Read(read.data(), 0, static_cast<uint32_t>(read.size()), &got));
  std::vector<uint32_t> sectors;
  ASSERT_TRUE(SFileGetBadSectorList(handle.get(), sectors));
  EXPECT_EQ(sectors, (std::vector<uint32_t>{3, 7}));
  EXPECT_FALSE(handle->Read(read.data(), 3 * 4096, 4096, &got));
  ASSERT_TRUE(SFileGetBadSectorList(handle.get(), sectors));
  // Asking for the list did not empty it, and a sector that fails again is added again, so callers
  // have to expect duplicates.
  EXPECT_EQ(sectors, (std::vector<uint32_t>{3, 7, 3}));
}

}  // namespace
