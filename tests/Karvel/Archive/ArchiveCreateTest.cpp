// Creating archives: the header a new archive starts with for each set of
// options, the user-data block in front of it, the three creators and their
// failures, the user data as a file, and a new archive's first commit.
#include "Karvel/Codecs/CoderInputs.h"
#include "Karvel/Support/WrittenArchives.h"

#include "Packages/Karvel/Archive/ArchiveOpen.h"
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Files/FileAccess.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace KarvelTest;
using Tarnwick::Karvel::ArchiveOptions;
using Tarnwick::Karvel::ArchiveOptionsEx;

uint32_t LE32(const Bytes& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}
uint16_t LE16(const Bytes& bytes, size_t at) {
  uint16_t value = 0;
  std::memcpy(&value, bytes.data() + at, 2);
  return value;
}

constexpr uint32_t kArchiveMagic = 0x1A4C564B;
constexpr uint32_t kUserDataMagic = 0x1B4C564B;

class ArchiveCreateTest : public WrittenArchiveTest {
 protected:
  // Creates by path; 0 on failure.
  uint64_t Create(const std::string& name, uint32_t userData, const ArchiveOptions* options) {
    return TryCreate(name, userData, options);
  }
  Bytes FileBytes(const std::string& name) const {
    return KarvelFixtures::ReadFileBytes(Path(name)).value_or(Bytes{});
  }
};

TEST_F(ArchiveCreateTest, WithoutOptionsTheFileHoldsAVersion1HeaderAlone) {
  const uint64_t archive = Create("new.kvl", 0, nullptr);
  ASSERT_NE(archive, 0u);
  EXPECT_EQ(SFileGetArchiveSectorSize(archive), 4096u);
  EXPECT_EQ(SFileGetArchiveVersion(archive), 1u);
  EXPECT_EQ(SFileGetArchiveHeaderSize(archive), 44u);
  const Bytes bytes = FileBytes("new.kvl");
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(LE32(bytes, 0), kArchiveMagic);
  EXPECT_EQ(LE32(bytes, 4), 44u);
  EXPECT_EQ(LE16(bytes, 12), 1u);  // version
  EXPECT_EQ(LE16(bytes, 14), 3u);  // 512 << 3
  // Both tables start where the archive ends and hold no entries yet.
  EXPECT_EQ(LE32(bytes, 16), 44u);
  EXPECT_EQ(LE32(bytes, 20), 44u);
  EXPECT_EQ(LE32(bytes, 24), 0u);
  EXPECT_EQ(LE32(bytes, 28), 0u);
  // The restore point holds that first header and an empty tail.
  const Bytes restore = FileBytes("new.kvl.writeCacheBackup");
  EXPECT_EQ(restore.size(), 40u + 44u);
}

TEST_F(ArchiveCreateTest, OptionsChooseSectorSizeAndVersion) {
  struct Case {
    ArchiveOptions options;
    uint32_t sectorSize;
    uint16_t version;
    uint32_t headerSize;
  };
  ArchiveOptions md5;
  md5.md5Frequency = 4096;
  ArchiveOptions extended;
  extended.extendedTables = true;
  extended.sectorSize = 512;
  const Case cases[] = {
      {ArchiveOptions{}, 16384, 1, 44},
      {md5, 16384, 3, 208},
      {extended, 512, 3, 208},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "options" + std::to_string(n++) + ".kvl";
    SCOPED_TRACE(name);
    const uint64_t archive = Create(name, 0, &c.options);
    ASSERT_NE(archive, 0u);
    EXPECT_EQ(SFileGetArchiveSectorSize(archive), c.sectorSize);
    EXPECT_EQ(SFileGetArchiveVersion(archive), c.version);
    const Bytes bytes = FileBytes(name);
    ASSERT_EQ(bytes.size(), c.headerSize);
    EXPECT_EQ(LE32(bytes, 4), c.headerSize);
    EXPECT_EQ(512u << LE16(bytes, 14), c.sectorSize);
    // The MD5 chunk size.
    if (c.version == 3) {
      EXPECT_EQ(LE32(bytes, 108), static_cast<uint32_t>(std::max(c.options.md5Frequency, 0)));
    }
  }
}

TEST_F(ArchiveCreateTest, BadOptionsAreRefused) {
  ArchiveOptions notPowerOfTwo;
  notPowerOfTwo.sectorSize = 5000;
  ArchiveOptions tooSmall;
  tooSmall.sectorSize = 256;
  ArchiveOptions tinyChunks;
  tinyChunks.md5Frequency = 8;
  for (const ArchiveOptions* options : {&notPowerOfTwo, &tooSmall, &tinyChunks}) {
    EXPECT_EQ(Create("bad.kvl", 0, options), 0u);
    EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorCreateFailed);
    EXPECT_FALSE(Tarnwick::File::IsFile(Path("bad.kvl").c_str()));
  }
}

// The user-data header and where the archive starts, for each size and MD5
// chunk size: the area in front of the archive gets room for its MD5 list
// once it is larger than one chunk.
TEST_F(ArchiveCreateTest, UserDataPlacesTheArchiveBehindIt) {
  struct Case {
    uint32_t size;
    int32_t md5;
    uint32_t start;
    uint32_t announced;
  };
  const Case cases[] = {{100, 0, 512, 100}, {100, 4096, 512, 100}, {5000, 4096, 5120, 5032}, {500, 0, 512, 500},
                        {501, 0, 1024, 501}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "user" + std::to_string(n++) + ".kvl";
    SCOPED_TRACE(name);
    ArchiveOptions options;
    options.md5Frequency = c.md5;
    const uint64_t archive = Create(name, c.size, &options);
    ASSERT_NE(archive, 0u);
    int64_t start = -1;
    EXPECT_TRUE(SFileGetArchiveStartingLocation(archive, &start));
    EXPECT_EQ(start, c.start);
    const Bytes bytes = FileBytes(name);
    ASSERT_GE(bytes.size(), c.start + 44u);
    EXPECT_EQ(LE32(bytes, 0), kUserDataMagic);
    EXPECT_EQ(LE32(bytes, 4), c.announced);
    EXPECT_EQ(LE32(bytes, 8), c.start);
    EXPECT_EQ(LE32(bytes, c.start), kArchiveMagic);
  }
}

TEST_F(ArchiveCreateTest, UserDataWithSmallMD5ChunksFailsTheCreation) {
  ArchiveOptions options;
  options.md5Frequency = 256;
  EXPECT_EQ(Create("small-chunks.kvl", 100, &options), 0u);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorCreateFailed);
  EXPECT_FALSE(Tarnwick::File::IsFile(Path("small-chunks.kvl").c_str()));
}

TEST_F(ArchiveCreateTest, CreatingByPathOverAnExistingFileLeavesItAlone) {
  const Bytes before(300, 0x5A);
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(Path("taken.kvl"), before));
  EXPECT_EQ(Create("taken.kvl", 0, nullptr), 0u);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorCreateFailed);
  EXPECT_EQ(NewestError(), "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - " + Path("taken.kvl"));
  EXPECT_EQ(FileBytes("taken.kvl"), before);
}

TEST_F(ArchiveCreateTest, WithoutAFreeSlotTheCreationFailsWith2201) {
  std::vector<System_SFile::ARCHIVEREC*> taken;
  while (System_SFile::ARCHIVEREC* record = System_SFile::NewArchiveRecord(0, "test", "slot")) taken.push_back(record);
  // Any file will do: nothing is written when no slot is free.
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(Path("slots.kvl"), {}));
  HSFILERecord target = OpenPlainFile(Path("slots.kvl"));
  uint64_t archive = 1;
  EXPECT_FALSE(SFileCreateArchive(&target, "slots", 1, 0, &archive, nullptr));
  EXPECT_EQ(archive, 0u);
  EXPECT_EQ(Tarnwick::File::GetLastError(), Tarnwick::Karvel::kErrorOutOfHandles);
  EXPECT_EQ(NewestError(), "SFileCreateArchive - Out of Archive Handles - slots");
  for (System_SFile::ARCHIVEREC* record : taken) record->RemoveInternalArchiveRef();
}

// The extended creator opens what it created, never another file of the
// same name that a lookup under the base path would find first.
TEST_F(ArchiveCreateTest, TheExtendedCreatorOpensThePathItCreated) {
  FileTest::TempDir base;
  const Bytes decoy(64, 0xDD);
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(base / "twin.kvl", decoy));
  ASSERT_TRUE(SFileSetBasePath(base.path().c_str()));
  ArchiveOptionsEx options;
  options.priority = 3;
  options.options.sectorSize = 8192;
  uint64_t archive = 0;
  ASSERT_TRUE(SFileCreateArchive(Path("twin.kvl").c_str(), &archive, options));
  Keep(archive);
  int priority = 0;
  EXPECT_TRUE(SFileGetArchivePriority(archive, &priority));
  EXPECT_EQ(priority, 3);
  EXPECT_EQ(KarvelFixtures::ReadFileBytes(base / "twin.kvl"), decoy);
  const Bytes created = FileBytes("twin.kvl");
  ASSERT_EQ(created.size(), 44u);
  EXPECT_EQ(LE32(created, 0), kArchiveMagic);
  EXPECT_EQ(LE16(created, 14), 4u);  // 8192
  SFileSetBasePath(nullptr);
}

TEST_F(ArchiveCreateTest, TheExtendedCreatorReportsFailuresAsTheFileLayer) {
  ArchiveOptionsEx options;
  uint64_t archive = 7;
  EXPECT_FALSE(SFileCreateArchive("", &archive, options));
  EXPECT_EQ(archive, 0u);
  const std::string path = Path("missing-folder/a.kvl");
  EXPECT_FALSE(SFileCreateArchive(path.c_str(), &archive, options));
  EXPECT_EQ(Tarnwick::File::GetLastError(), 3);
  EXPECT_EQ(NewestError(), "SFileCreateArchive - " + path);
  EXPECT_EQ(FileTest::NewestErrorCategory(), 1);
}

TEST_F(ArchiveCreateTest, TheUserDataIsAFileInFrontOfTheArchive) {
  const uint64_t plain = Create("plain.kvl", 0, nullptr);
  ASSERT_NE(plain, 0u);
  HSFILERecord* file = nullptr;
  EXPECT_FALSE(SFileOpenArchiveUserData(plain, &file));
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorFileNotFound);

  const uint64_t archive = Create("user.kvl", 100, nullptr);
  ASSERT_NE(archive, 0u);
  EXPECT_FALSE(SFileCreateArchiveUserData(archive, 101, &file));
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorInvalidParameter);
  ASSERT_TRUE(SFileCreateArchiveUserData(archive, 100, &file));
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  {
    OpenFile user(file);
    EXPECT_EQ(SFileGetFileSize(user.get()), 100);
    EXPECT_TRUE(SFileWriteFile(user.get(), data.data(), 100));
  }
  const Bytes bytes = FileBytes("user.kvl");
  ASSERT_GE(bytes.size(), 112u);
  EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.begin() + 112), data);

  ASSERT_TRUE(SFileOpenArchiveUserData(archive, &file));
  OpenFile user(file);
  Bytes read(100);
  uint32_t got = 0;
  EXPECT_TRUE(SFileReadFile(user.get(), read.data(), 100, &got));
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(read, data);
}

// A new archive committed without files is an empty archive that opens by
// path, and the committed change leaves no restore point behind.
TEST_F(ArchiveCreateTest, AnEmptyArchiveCommitsAndOpens) {
  const uint64_t archive = Create("empty.kvl", 0, nullptr);
  ASSERT_NE(archive, 0u);
  ASSERT_TRUE(Close(archive));
  EXPECT_FALSE(Tarnwick::File::IsFile(Path("empty.kvl.writeCacheBackup").c_str()));
  const uint64_t reopened = OpenByPath("empty.kvl", 0);
  ASSERT_NE(reopened, 0u);
  EXPECT_TRUE(SFileCheckArchiveTables(reopened));
  ExpectCheckerAgrees(Path("empty.kvl"), {});
}

// The commit sets the file's size to the archive's end, or to the minimum
// size asked for when that is larger (counted from the file's start, user
// data included); without truncation it leaves a longer file alone.
TEST_F(ArchiveCreateTest, TheCommitSetsTheFileSize) {
  struct Case {
    const char* label;
    uint32_t userData;
    bool truncate;
    uint64_t minimum;
    bool exact;  // the size is the minimum; else the archive's end
  } const cases[] = {
      {"truncated to the end", 0, true, 0, false},       {"grown to the minimum", 0, true, 200000, true},
      {"minimum below the end", 0, true, 100, false},    {"minimum with user data", 600, true, 200000, true},
      {"left alone", 0, false, 0, true},
  };
  constexpr uint64_t kLeftOver = 200000;  // bytes the file held before
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = Path(std::string(c.label) + ".kvl");
    ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, Bytes(kLeftOver, 0xEE)));
    HSFILERecord* target = nullptr;
    System_Karvel::OpenDiskFile(path.c_str(), Tarnwick::Karvel::kFileWrite, path.c_str(), nullptr, &target);
    ASSERT_NE(target, nullptr);
    ArchiveOptions options;
    options.truncateAtCommit = c.truncate;
    options.minimumFileSizeAtCommit = c.minimum;
    uint64_t archive = 0;
    const bool created = SFileCreateArchive(target, path.c_str(), 1, c.userData, &archive, &options);
    SFileCloseFile(target);  // the archive keeps its own reference
    ASSERT_TRUE(created);
    ASSERT_TRUE(AddFile(archive, "a.txt", TextBytes(3000, 1), System_SFile::kBlockCompressed));
    int64_t start = 0;
    ASSERT_TRUE(SFileGetArchiveStartingLocation(archive, &start));
    ASSERT_TRUE(Close(archive));
    const uint64_t size = KarvelFixtures::ReadFileBytes(path).value().size();
    uint64_t reopened = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, 0, &reopened));
    Keep(reopened);
    const uint64_t end = static_cast<uint64_t>(start) + SFileGetArchiveSize(reopened);
    EXPECT_EQ(size, c.exact ? std::max(c.minimum, kLeftOver * !c.truncate) : end);
    EXPECT_GE(size, end);
    EXPECT_EQ(Load(reopened, "a.txt"), TextBytes(3000, 1));
  }
}

// An archive abandoned before its first commit opens again as the empty
// archive it was just after its creation.
TEST_F(ArchiveCreateTest, AnAbandonedNewArchiveOpensEmpty) {
  const uint64_t archive = Create("abandoned.kvl", 0, nullptr);
  ASSERT_NE(archive, 0u);
  ASSERT_TRUE(AddFile(archive, "lost.txt", Bytes(5000, 'x'), System_SFile::kBlockCompressed));
  Forget(archive);
  SFileAbandonOpenArchive(archive);
  const uint64_t reopened = OpenByPath("abandoned.kvl", 0);
  ASSERT_NE(reopened, 0u);
  EXPECT_FALSE(Tarnwick::File::IsFile(Path("abandoned.kvl.writeCacheBackup").c_str()));
  EXPECT_EQ(SFileFileExists(reopened, "lost.txt", 0, nullptr), Tarnwick::Karvel::kFileNotFound);
  EXPECT_EQ(FileBytes("abandoned.kvl").size(), 44u);
}

}  // namespace
