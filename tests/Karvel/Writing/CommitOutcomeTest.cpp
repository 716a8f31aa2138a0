// What the commit of a writing phase leaves in the archive file when the
// phase came to nothing: a phase whose changes were all refused or undone
// leaves the file byte for byte as it was, and a commit that fails at any of
// its writes, size changes or flushes (made to fail as on a full disk) puts
// the archive back as it was before the phase at once. Neither leaves a
// restore point behind.
#include "Karvel/Codecs/CoderInputs.h"
#include "Karvel/Support/WrittenArchives.h"
#include "Karvel/Writing/FaultPoints.h"

#include "Tarnwick/Karvel/SFile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace KarvelTest;

namespace {

using Tarnwick::Karvel::kCreateReplace;

constexpr uint32_t kSectored = System_SFile::kBlockCompressed;

class CommitOutcomeTest : public WrittenArchiveTest {
 protected:
  void SetUp() override {
    WrittenArchiveTest::SetUp();
    SFileDisableRepairOnDemand(true);
    const uint64_t made = TryCreate("archive.kvl", 0, nullptr);
    ASSERT_NE(made, 0u);
    for (const Expected& file : m_files) ASSERT_TRUE(AddFile(made, file.name, file.data, kSectored)) << file.name;
    ASSERT_TRUE(Close(made));
    const std::optional<Bytes> bytes = KarvelFixtures::ReadFileBytes(Path("archive.kvl"));
    ASSERT_TRUE(bytes);
    m_before = *bytes;
  }

  // The archive file is what it was before the phase and opens with its files.
  void ExpectAsBefore() {
    const std::optional<Bytes> bytes = KarvelFixtures::ReadFileBytes(Path("archive.kvl"));
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(*bytes == m_before) << bytes->size() << " bytes, " << m_before.size() << " before";
    EXPECT_FALSE(FileTest::PathExists(Path("archive.kvl.writeCacheBackup")));
    const uint64_t reopened = OpenByPath("archive.kvl", 0);
    ExpectFiles(reopened, m_files);
    EXPECT_FALSE(Load(reopened, "new.bin"));
    Close(reopened);
  }

  const std::vector<Expected> m_files = {{"readme.txt", TextBytes(900, 1)},
                                         {"data\\one.bin", RandomBytes(20000, 2)},
                                         {"data\\two.bin", TextBytes(40000, 3)}};
  Bytes m_before;
};

TEST_F(CommitOutcomeTest, APhaseThatChangesNothingWritesNothing) {
  const uint64_t archive = OpenByPath("archive.kvl", Tarnwick::Karvel::kArchiveWritable);
  HSFILERecord* file = nullptr;
  // An existing name without replacing, a name that is not there, the
  // engine's own files.
  EXPECT_FALSE(SFileCreateFile(archive, "readme.txt", 10, kSectored, &file));
  EXPECT_EQ(SFileDeleteFile(archive, "missing.txt", 0), Tarnwick::Karvel::kDeleteFailed);
  EXPECT_EQ(SFileDeleteFile(archive, "(listfile)", 0), Tarnwick::Karvel::kDeleteFailed);
  // A file created and taken out again, as a copy that fails does.
  ASSERT_TRUE(AddFile(archive, "new.bin", TextBytes(5000, 4), kSectored));
  EXPECT_EQ(SFileDeleteFile(archive, "new.bin", 0), Tarnwick::Karvel::kDeletedInArchive);
  EXPECT_TRUE(Close(archive));
  ExpectAsBefore();
}

TEST_F(CommitOutcomeTest, APhaseThatChangesSomethingIsCommitted) {
  const uint64_t archive = OpenByPath("archive.kvl", Tarnwick::Karvel::kArchiveWritable);
  HSFILERecord* opened = nullptr;
  ASSERT_EQ(SFileOpenFileEx(archive, "readme.txt", 0, &opened), Tarnwick::Karvel::kOpenedInArchive);
  OpenFile file(opened);
  EXPECT_TRUE(SFileSetFileTime(file.get(), 0x01D2'0000'0000'0000));
  file.Close();
  EXPECT_TRUE(Close(archive));
  const std::optional<Bytes> bytes = KarvelFixtures::ReadFileBytes(Path("archive.kvl"));
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(*bytes == m_before);
  EXPECT_FALSE(FileTest::PathExists(Path("archive.kvl.writeCacheBackup")));
}

// Every operation of the commit that changes the file is made to fail in
// turn; the phase adds, replaces and deletes.
TEST_F(CommitOutcomeTest, ACommitThatFailsAnywhereLeavesTheArchiveAsItWas) {
  auto change = [this](int64_t failAt, int64_t* counted) {
    const uint64_t archive = OpenByPath("archive.kvl", Tarnwick::Karvel::kArchiveWritable);
    EXPECT_TRUE(AddFile(archive, "new.bin", RandomBytes(30000, 5), kSectored));
    EXPECT_TRUE(AddFile(archive, "data\\two.bin", TextBytes(7000, 6), kSectored | kCreateReplace));
    EXPECT_EQ(SFileDeleteFile(archive, "data\\one.bin", 0), Tarnwick::Karvel::kDeletedInArchive);
    Forget(archive);
    FaultPoints::Failing failing(failAt);
    const bool committed = SFileCloseArchive(archive);
    if (counted) *counted = FaultPoints::Count();
    return committed;
  };
  // A phase that commits, to count the commit's operations; then the file
  // as it was.
  int64_t operations = 0;
  ASSERT_TRUE(change(-1, &operations));
  ASSERT_GT(operations, 4);
  for (int64_t failAt = 1; failAt <= operations; ++failAt) {
    SCOPED_TRACE(failAt);
    ASSERT_TRUE(KarvelFixtures::WriteFileBytes(Path("archive.kvl"), m_before));
    EXPECT_FALSE(change(failAt, nullptr));
    ExpectAsBefore();
  }
}

}  // namespace
