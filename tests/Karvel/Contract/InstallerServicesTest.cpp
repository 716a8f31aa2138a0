// What the installer, the streaming system and the version library call of
// the archive engine, one test per group of operations, each checked for
// the behaviour those callers rely on: the engine's switches; opening,
// viewing and closing archives; enumerating them; loading, opening and
// creating files; the details of a file with its archive record and block
// entry; and the open file's record. Archives are laid out by the fixtures
// and opened from files, as the installer opens the setup archive.
#include "Karvel/Support/ArchiveFiles.h"
#include "Karvel/Support/DeltaFiles.h"
#include "Karvel/Support/WrittenArchives.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Files/FileAccess.h"

#include "Tarnwick/Karvel/DeltaFiles.h"
#include "Tarnwick/Karvel/ErrorHandler.h"
#include "Tarnwick/Karvel/SFile.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <typeinfo>
#include <vector>

using namespace KarvelFixtures;
using namespace KarvelTest;
using namespace Tarnwick::Karvel;

namespace {

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A setup archive: files in folders, plain and compressed.
ArchiveRecipe SetupArchive(uint16_t version = 1, uint32_t md5Chunk = 0) {
  ArchiveRecipe recipe;
  recipe.version = version;
  recipe.md5ChunkSize = md5Chunk;
  recipe.files = {{.name = "Agent.app\\Contents\\Info.plist", .data = Text("<plist/>"), .flags = kFlagExists},
                  {.name = "Agent.app\\Contents\\MacOS\\Agent", .data = Bytes(20000, 'A')},
                  {.name = "Setup.db", .data = Text("key=value\n")}};
  return recipe;
}

class InstallerServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    System_KVLGlobals::Destroy();
    ClearErrors();
  }
  void TearDown() override { SFileDisableRepairOnDemand(true); }

  std::string Write(const ArchiveRecipe& recipe, const std::string& name) { return m_files.Write(Build(recipe).bytes, name); }

  ArchiveFiles m_files;
};

TEST_F(InstallerServicesTest, EngineSwitches) {
  // Repair on demand off: a file of an archive with MD5 chunks gets the base
  // handler; on: the repair-on-demand one.
  const std::string path = Write(SetupArchive(3, 4096), "chunks.kvl");
  uint64_t archive = 0;
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, kArchiveLoadTables, &archive));
  for (const bool off : {true, false}) {
    SFileDisableRepairOnDemand(off);
    HSFILERecord* file = nullptr;
    ASSERT_EQ(SFileOpenFileEx(archive, "Setup.db", 0, &file), kOpenedInArchive);
    const KvlErrorHandler& handler = *file->get()->errorHandler;
    EXPECT_EQ(typeid(handler) == typeid(KvlRepairOnDemandErrorHandler), !off);
    SFileCloseFile(file);
  }
  EXPECT_TRUE(SFileEnableRawRead(false));
  EXPECT_TRUE(System_KVLGlobals::GetKarvelGlobals().rawReadOff);
  EXPECT_TRUE(SFileEnableRawRead(true));
  EXPECT_FALSE(System_KVLGlobals::GetKarvelGlobals().rawReadOff);
  SFileCloseArchive(archive);
}

TEST_F(InstallerServicesTest, OpeningViewingAndClosingArchives) {
  const std::string path = Write(SetupArchive(), "SetupOSX.kvl");
  // The installer's open: priority 1, tables read at once.
  uint64_t setup = 0;
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, kArchiveLoadTables, &setup));
  {
    System_SFile::ArchivePtr record(setup);
    EXPECT_TRUE(record->tablesInitialised.load());
  }
  // The version library's: 0 and 0.
  uint64_t plain = 0;
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &plain));
  EXPECT_EQ(SFileGetArchiveHandle(path.c_str(), nullptr), setup) << "the first open of that path";
  EXPECT_EQ(SFileGetArchiveHandle("/no/such.kvl", nullptr), 0u);

  // An archive stored in an open file; the caller may close its file.
  HSFILERecord file = OpenPlainFile(path);
  uint64_t inFile = 0;
  ASSERT_TRUE(SFileOpenArchive(&file, "downloaded", 2, 0, &inFile));
  file.Release();
  EXPECT_EQ(Load(inFile, "Setup.db"), Text("key=value\n"));

  // A view: the folder as the archive's root, with a reference of its own.
  uint64_t view = 0;
  ASSERT_TRUE(SFileOpenArchiveView(setup, "Agent.app", 1, &view));
  EXPECT_EQ(Load(view, "Contents\\Info.plist"), Text("<plist/>"));
  uint64_t none = 99;
  EXPECT_FALSE(SFileOpenArchiveView(0x12345678, "x", 1, &none));
  EXPECT_EQ(none, 0u);

  // A second close of a handle is refused as stale.
  EXPECT_TRUE(SFileCloseArchive(plain));
  EXPECT_FALSE(SFileCloseArchive(plain));
  EXPECT_TRUE(SFileCloseArchive(setup));
  EXPECT_EQ(Load(view, "Contents\\Info.plist"), Text("<plist/>")) << "the view keeps the archive's data";
  EXPECT_TRUE(SFileCloseArchive(view));
  EXPECT_TRUE(SFileCloseArchive(inFile));
}

TEST_F(InstallerServicesTest, EnumeratingArchives) {
  const std::string path = Write(SetupArchive(), "SetupOSX.kvl");
  uint64_t archive = 0;
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, kArchiveLoadTables, &archive));
  auto enumerate = [&](const char* subPath, uint32_t flags) {
    std::set<std::pair<std::string, int>> seen;
    Enumerator* enumerator = nullptr;
    EXPECT_TRUE(SFileOpenArchiveEnumerator(archive, subPath, flags, &enumerator));
    char name[260];
    int result;
    while ((result = SFileEnumerateArchive(enumerator, name, sizeof(name))) == 2 || result == 3)
      seen.insert({name, result});
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(SFileCloseArchiveEnumerator(enumerator));
    return seen;
  };
  // 7: every level, files (2) and folders (3), names relative to the path.
  EXPECT_EQ(enumerate("", 7), (std::set<std::pair<std::string, int>>{{"Agent.app", 3},
                                                                     {"Agent.app\\Contents", 3},
                                                                     {"Agent.app\\Contents\\Info.plist", 2},
                                                                     {"Agent.app\\Contents\\MacOS", 3},
                                                                     {"Agent.app\\Contents\\MacOS\\Agent", 2},
                                                                     {"Setup.db", 2}}));
  // 5: folders only, below a path.
  EXPECT_EQ(enumerate("Agent.app", 5), (std::set<std::pair<std::string, int>>{{"Contents", 3}, {"Contents\\MacOS", 3}}));
  // A buffer too small for a name: 6.
  Enumerator* enumerator = nullptr;
  ASSERT_TRUE(SFileOpenArchiveEnumerator(archive, "", 7, &enumerator));
  char tiny[4];
  EXPECT_EQ(SFileEnumerateArchive(enumerator, tiny, sizeof(tiny)), 6);
  SFileCloseArchiveEnumerator(enumerator);
  SFileCloseArchive(archive);
}

TEST_F(InstallerServicesTest, LoadingOpeningAndCreatingFiles) {
  const std::string path = Write(SetupArchive(), "SetupOSX.kvl");
  uint64_t archive = 0;
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, kArchiveLoadTables, &archive));

  // A text loaded with one zero byte behind it.
  void* data = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(archive, "Setup.db", &data, &size, 1, 0));
  EXPECT_EQ(size, 10u);
  EXPECT_STREQ(static_cast<const char*>(data), "key=value\n");
  EXPECT_TRUE(SFileUnloadFile(data));
  EXPECT_FALSE(SFileLoadFile(archive, "missing", &data, &size, 0, 0));
  EXPECT_EQ(data, nullptr);
  // Archive 0 and flags 9: the plain file system, here with four zero bytes.
  const std::string plainPath = m_files.dir() / "plain.txt";
  TestSupport::WriteFile(plainPath, "plain");
  ASSERT_TRUE(SFileLoadFile(0, plainPath.c_str(), &data, &size, 4, kFileByPath));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(static_cast<const char*>(data), 9), std::string("plain\0\0\0\0", 9));
  EXPECT_TRUE(SFileUnloadFile(data));

  // 1 in an archive, 2 a plain disk file (archive 0, flags 9: through the
  // file-system stack), 0 a failure.
  HSFILERecord* file = nullptr;
  EXPECT_EQ(SFileOpenFileEx(archive, "Agent.app\\Contents\\MacOS\\Agent", 0, &file), kOpenedInArchive);
  EXPECT_EQ(SFileGetFileSize(file), 20000);
  Tarnwick::Util::Digest<16> md5;
  EXPECT_TRUE(SFileGetFileMD5(file, &md5));
  EXPECT_EQ(md5, MD5Of(Bytes(20000, 'A')));
  EXPECT_TRUE(SFileCloseFile(file));
  EXPECT_EQ(SFileOpenFileEx(0, path.c_str(), kFileByPath, &file), kOpenedOnDisk);
  EXPECT_EQ(SFileGetFileSize(file), static_cast<int64_t>(Build(SetupArchive()).bytes.size()));
  SFileCloseFile(file);
  EXPECT_EQ(SFileOpenFileEx(archive, "missing", 0, &file), kOpenFailed);
  EXPECT_EQ(file, nullptr);
  // The long form with a digest: the file of that digest only.
  EXPECT_EQ(SFileOpenFileEx(archive, "Setup.db", MD5Of(Text("key=value\n")), 0, &file, nullptr, -1), kOpenedInArchive);
  SFileCloseFile(file);
  EXPECT_EQ(SFileOpenFileEx(archive, "Setup.db", MD5Of(Text("other")), 0, &file, nullptr, -1), kOpenFailed);

  // A plain file created (flags 3, as the extractor does) and written.
  const std::string made = m_files.dir() / "folder/Agent";
  ASSERT_TRUE(SFileCreateFile(0, made.c_str(), 6, 3, &file));
  EXPECT_TRUE(SFileWriteFile(file, "agent!", 6));
  SFileCloseFile(file);
  EXPECT_EQ(TestSupport::ReadFile(made), "agent!");
  SFileCloseArchive(archive);
}

TEST_F(InstallerServicesTest, ADeltaFileOpenedWithItsPatchData) {
  const std::string base(5000, 'b'), next = base + "more";
  ArchiveRecipe baseRecipe;
  baseRecipe.files = {{.name = "game.bin", .data = Bytes(base.begin(), base.end()), .flags = kFlagExists}};
  ArchiveRecipe deltas;
  deltas.files = {DeltaFile({.name = "game.bin", .source = base, .dest = next})};
  ASSERT_NE(m_files.Open(Build(baseRecipe).bytes, 0, 1), 0u);
  const uint64_t patch = m_files.Open(Build(deltas).bytes, 0, 2);
  HSFILERecord* file = nullptr;
  ASSERT_EQ(SFileOpenFileEx(patch, "game.bin", Tarnwick::Util::Digest<16>{}, kFileReadMetadata, &file, nullptr, -1),
            kOpenedInArchive);
  Tarnwick::Util::Digest<16> before, after;
  ASSERT_TRUE(GetPatchChainInfo(file, &before, &after));
  EXPECT_EQ(before, TestSupport::MD5Of(base));
  EXPECT_EQ(after, TestSupport::MD5Of(next));
  EXPECT_TRUE(file->GetIsDelta());
  SFileCloseFile(file);
}

TEST_F(InstallerServicesTest, DetailsOfAFileWithItsArchiveRecord) {
  const std::string path = Write(SetupArchive(3, 4096), "SetupOSX.kvl");
  uint64_t first = 0, second = 0;
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, kArchiveLoadTables, &first));
  ArchiveRecipe tome = SetupArchive();
  tome.files[2].data = Text("tome=1\n");
  const std::string tomePath = Write(tome, "Tome.kvl");
  ASSERT_TRUE(SFileOpenArchive(tomePath.c_str(), 2, kArchiveLoadTables, &second));

  // Handle 0 searches every archive in the engine's order: the tome first.
  uint64_t found = 0;
  System_SFile::ARCHIVEREC* record = nullptr;
  System_SFile::BLOCKENTRY entry{};
  ASSERT_TRUE(SFileGetFileDetails(0, "Setup.db", Tarnwick::Util::Digest<16>{}, 0, &found, record, &entry));
  EXPECT_EQ(found, second);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->handle, second);
  EXPECT_EQ(entry.fileSize, 7u);
  EXPECT_EQ(entry.md5, MD5Of(Text("tome=1\n")));
  EXPECT_TRUE(entry.flags & System_SFile::kBlockExists);
  EXPECT_TRUE((entry.flags & 0xFF00) != 0) << "compressed: a non-zero second byte";
  EXPECT_FALSE(entry.isDelta);
  EXPECT_TRUE(record->RemoveInternalArchiveRef());
  // A digest picks the entry of that digest, in whichever archive.
  ASSERT_TRUE(SFileGetFileDetails(0, "Setup.db", MD5Of(Text("key=value\n")), 0, &found, record, &entry));
  EXPECT_EQ(found, first);
  EXPECT_TRUE(record->RemoveInternalArchiveRef());
  EXPECT_FALSE(SFileGetFileDetails(0, "Setup.db", MD5Of(Text("neither")), 0, &found, record, &entry));
  // A stored (uncompressed) file's bytes lie at its position, its stored
  // size long.
  ASSERT_TRUE(SFileGetFileDetails(second, "Agent.app\\Contents\\Info.plist", Tarnwick::Util::Digest<16>{}, 0, &found,
                                  record, &entry));
  EXPECT_EQ(entry.storedSize, 8u);
  EXPECT_EQ(TestSupport::ReadFile(tomePath).substr(record->archiveStart + entry.position, entry.storedSize), "<plist/>");
  EXPECT_TRUE(record->RemoveInternalArchiveRef());
  // 0x1000: the archives after the given one.
  ASSERT_TRUE(SFileGetFileDetails(second, "Setup.db", Tarnwick::Util::Digest<16>{}, kFileAfterArchive, &found, record,
                                  &entry));
  EXPECT_EQ(found, first);
  // The record's fields the callers read.
  EXPECT_EQ(record->handle, first);
  ASSERT_NE(record->archiveFile, nullptr);
  EXPECT_NE(record->archiveFile->GetFileHandle(), nullptr) << "the archive's disk file";
  EXPECT_EQ(record->parentHandle, 0u);
  EXPECT_EQ(static_cast<int64_t>(record->archiveEnd - record->archiveStart),
            static_cast<int64_t>(SFileGetArchiveSize(first)));
  EXPECT_EQ(record->MD5ChunkSize(), 4096);
  EXPECT_EQ(record->options.sectorSize, 4096u);
  EXPECT_EQ(record->GetBlockEntry(2).fileSize, entry.fileSize);
  EXPECT_TRUE(record->RemoveInternalArchiveRef());

  // The guard holds a reference for its life, moved by `Set`; a closed
  // handle has none.
  {
    System_SFile::ArchivePtr held(first);
    EXPECT_EQ(held->handle, first);
    held.Set(second);
    EXPECT_EQ(held->handle, second);
    EXPECT_EQ(System_SFile::GetArchivePtr(second, false), held.get());
  }
  SFileCloseArchive(first);
  System_SFile::ArchivePtr gone(first);
  EXPECT_FALSE(gone);
  SFileCloseArchive(second);
}

TEST_F(InstallerServicesTest, TheOpenFilesRecord) {
  const std::string path = Write(SetupArchive(), "SetupOSX.kvl");
  uint64_t archive = 0;
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, kArchiveLoadTables, &archive));
  HSFILERecord* file = nullptr;
  ASSERT_EQ(SFileOpenFileEx(archive, "Agent.app\\Contents\\MacOS\\Agent", 0, &file), kOpenedInArchive);
  EXPECT_STREQ(file->GetFileName(), "Agent.app\\Contents\\MacOS\\Agent");
  EXPECT_EQ(file->GetFileSize(), 20000);
  EXPECT_EQ(file->GetFileHandle(), nullptr) << "inside an archive";
  EXPECT_NE(file->GetArchiveFileHandle(), nullptr);
  EXPECT_EQ(file->GetLogicalArchive(), archive);
  // The span of stored data that holds a logical range of a compressed file.
  int64_t offset = 4096;
  int length = 100;
  ASSERT_TRUE(file->GetPhysicalAddressSpan(&offset, &length, false));
  EXPECT_GT(offset, 0);
  EXPECT_GT(length, 0);
  // Every table of a plain disk archive is local: the same span.
  int64_t localOffset = 4096;
  int localLength = 100;
  ASSERT_TRUE(file->GetPhysicalAddressSpan(&localOffset, &localLength, true));
  EXPECT_EQ(std::pair(localOffset, localLength), std::pair(offset, length));
  // The record's block entry.
  uint64_t found = 0;
  System_SFile::ARCHIVEREC* record = nullptr;
  System_SFile::BLOCKENTRY entry{};
  ASSERT_TRUE(SFileGetFileDetails(archive, "Agent.app\\Contents\\MacOS\\Agent", Tarnwick::Util::Digest<16>{}, 0, &found,
                                  record, &entry));
  EXPECT_EQ(file->GetFileStartingLocation(), entry.position);
  EXPECT_EQ(file->GetFileCompressedSize(), static_cast<int64_t>(entry.storedSize));
  EXPECT_EQ(file->GetFlags(), entry.flags);
  EXPECT_EQ(file->get()->archive, record);
  record->RemoveInternalArchiveRef();
  SFileCloseFile(file);

  ASSERT_EQ(SFileOpenFileEx(0, path.c_str(), kFileByPath, &file), kOpenedOnDisk);
  EXPECT_NE(file->GetFileHandle(), nullptr) << "a plain disk file";
  EXPECT_EQ(file->GetLogicalArchive(), 0u);
  SFileCloseFile(file);
  SFileCloseArchive(archive);
}

}  // namespace
