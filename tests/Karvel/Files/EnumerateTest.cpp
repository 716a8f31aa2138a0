// Enumerating archives: files and made-up directories below a sub-path, with
// and without recursion, in list and in block order; delete markers; names
// too long for the buffer; lists that name missing files or miss names; and
// directory-backed archives walked on disk.
#include "Karvel/Support/ArchiveFiles.h"
#include "Karvel/Support/Diagnostics.h"

#include "Packages/Karvel/Archive/ArchiveOpen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace KarvelFixtures;
using namespace KarvelTest;
using namespace Tarnwick::Karvel;

namespace {

using Listing = std::vector<std::pair<std::string, int>>;

// Every (name, result) up to the end, and the ending result last with an
// empty name.
Listing List(uint64_t archive, const char* subPath, uint32_t flags, unsigned long size = 260) {
  // Turns a whole enumeration into one value, so a test compares names, their order and the way it
  // ended in a single check. A failed open gives a one-entry listing with -1, which no enumeration
  // result equals.
  Enumerator* enumerator = nullptr;
  if (!SFileOpenArchiveEnumerator(archive, subPath, flags, &enumerator)) return {{"<not opened>", -1}};
  Listing out;
  std::vector<char> buffer(size);
  // The bound keeps an enumeration that never ends from hanging the test. Such a listing lacks the
  // closing entry with the empty name, so it matches no expected one.
  for (int i = 0; i < 100; ++i) {
    const int result = SFileEnumerateArchive(enumerator, buffer.data(), size);
    if (result == kEnumFile || result == kEnumDirectory || result == kEnumDeleteMarker) {
      out.emplace_back(buffer.data(), result);
      continue;
    }
    out.emplace_back("", result);
    // Once ended, it stays ended.
    const int again = SFileEnumerateArchive(enumerator, buffer.data(), size);
    // This holds for every ending, also after a name that did not fit: the next call reports an
    // end instead of trying that name again.
    EXPECT_TRUE(again == kEnumEnd || again == kEnumEndNoList) << again;
    break;
  }
  EXPECT_TRUE(SFileCloseArchiveEnumerator(enumerator));
  return out;
}

// One stored byte is enough, as these tests look at names and results and never read the contents.
FileRecipe Plain(std::string name) {
  return {.name = std::move(name), .data = Bytes{'x'}, .flags = kFlagExists};
}

class EnumerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    System_KVLGlobals::Destroy();
    SFileDisableRepairOnDemand(true);
    // Errors left by an earlier test must go, because a test here checks the last error code and
    // the newest message.
    ClearErrors();
  }

  uint64_t OpenTree() {
    ArchiveRecipe recipe;
    // Only files are given. The directories A and A\B exist solely as parts of these names, and
    // the enumerator has to derive them.
    recipe.files = {Plain("A\\B\\c.txt"), Plain("A\\d.txt"), Plain("top.txt")};
    return files.Open(Build(recipe).bytes);
  }

  ArchiveFiles files;
};

}  // namespace

TEST_F(EnumerateTest, TheExamplesBelowASubPath) {
  const uint64_t archive = OpenTree();
  ASSERT_NE(archive, 0u);
  // The flags add up: 1 goes into subdirectories, 2 returns files, 4 returns directories. So 0x7
  // gives everything below A, while 0x6 drops the 1 and with it B\c.txt. Names are relative to the
  // sub-path, and a directory comes before its contents.
  EXPECT_EQ(List(archive, "A", 0x7), (Listing{{"B", 3}, {"B\\c.txt", 2}, {"d.txt", 2}, {"", 0}}));
  EXPECT_EQ(List(archive, "A", 0x6), (Listing{{"B", 3}, {"d.txt", 2}, {"", 0}}));
  EXPECT_EQ(List(archive, "A", 0x2), (Listing{{"d.txt", 2}, {"", 0}}));
  EXPECT_EQ(List(archive, "A", 0x3), (Listing{{"B\\c.txt", 2}, {"d.txt", 2}, {"", 0}}));
  EXPECT_EQ(List(archive, "a\\", 0x5), (Listing{{"B", 3}, {"", 0}}));  // case and trailing separator
  EXPECT_EQ(List(archive, "A/B", 0x7), (Listing{{"c.txt", 2}, {"", 0}}));
}

TEST_F(EnumerateTest, TheWholeArchiveReturnsItsTopDirectoriesToo) {
  const uint64_t archive = OpenTree();
  // A null sub-path and an empty one both stand for the archive's root.
  EXPECT_EQ(List(archive, nullptr, 0x7),
            (Listing{{"A", 3}, {"A\\B", 3}, {"A\\B\\c.txt", 2}, {"A\\d.txt", 2}, {"top.txt", 2}, {"", 0}}));
  EXPECT_EQ(List(archive, "", 0x6), (Listing{{"A", 3}, {"top.txt", 2}, {"", 0}}));
}

TEST_F(EnumerateTest, ANameThatDoesNotFitEndsTheEnumeration) {
  const uint64_t archive = OpenTree();
  // "d.txt" needs 6 bytes; "B" and "B\c.txt" (8) would need more than 5 too.
  EXPECT_EQ(List(archive, "A", 0x2, 6), (Listing{{"d.txt", 2}, {"", 0}}));
  EXPECT_EQ(List(archive, "A", 0x2, 5), (Listing{{"", 6}}));
  // B\c.txt needs 8 bytes with its terminator and comes first, so the enumeration ends there.
  // d.txt would fit in 7 but is never reached.
  EXPECT_EQ(List(archive, "A", 0x3, 7), (Listing{{"", 6}}));
  // One byte holds only the terminator, so even B, which needs 2, ends it at once.
  EXPECT_EQ(List(archive, "A", 0x7, 1), (Listing{{"", 6}}));
}

TEST_F(EnumerateTest, DeleteMarkersAreSkippedOrReturned) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("A\\kept.txt"), {.name = "A\\d.txt", .flags = kFlagExists | kFlagDeleteMarker}};
  const uint64_t archive = files.Open(Build(recipe).bytes);
  EXPECT_EQ(List(archive, "A", 0x2), (Listing{{"kept.txt", 2}, {"", 0}}));
  // 0xA is 2 for files plus 8 for delete markers. A marker has its own result, 4, and takes its
  // place in name order, ahead of kept.txt.
  EXPECT_EQ(List(archive, "A", 0xA), (Listing{{"d.txt", 4}, {"kept.txt", 2}, {"", 0}}));
}

TEST_F(EnumerateTest, ListedNamesTheArchiveLacksAreNeverReturned) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("real.txt")};
  // The ghost stands first, so the enumeration must step over it to reach the real file and cannot
  // simply end there.
  const std::string list = "ghost.txt\r\nreal.txt\r\n";
  recipe.listFileText = Bytes(list.begin(), list.end());
  const uint64_t archive = files.Open(Build(recipe).bytes);
  const CapturedDiagnostics quiet;  // what the engine says is not looked at here
  EXPECT_EQ(List(archive, "", 0x3), (Listing{{"real.txt", 2}, {"", 0}}));
}

TEST_F(EnumerateTest, BlockOrderFollowsTheFilesData) {
  ArchiveRecipe recipe;
  // Added in reverse alphabetical order, so that block order (0x10 added to the flags) and list
  // order give different listings.
  recipe.files = {Plain("zz.txt"), Plain("mm.txt"), Plain("aa.txt")};
  const uint64_t archive = files.Open(Build(recipe).bytes);
  EXPECT_EQ(List(archive, "", 0x12), (Listing{{"zz.txt", 2}, {"mm.txt", 2}, {"aa.txt", 2}, {"", 0}}));
  EXPECT_EQ(List(archive, "", 0x2), (Listing{{"aa.txt", 2}, {"mm.txt", 2}, {"zz.txt", 2}, {"", 0}}));
}

TEST_F(EnumerateTest, AnIncompleteListOpensOnlyInBlockOrder) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("listed.txt"), Plain("unlisted.txt")};
  recipe.files[1].listed = false;
  const uint64_t archive = files.Open(Build(recipe).bytes);
  const CapturedDiagnostics quiet;  // what the engine says is not looked at here
  EXPECT_EQ(List(archive, "", 0x2), (Listing{{"<not opened>", -1}}));
  // The unlisted file has no name to return. It shows only in the ending result, 1 instead of 0.
  EXPECT_EQ(List(archive, "", 0x12), (Listing{{"listed.txt", 2}, {"", 1}}));
}

TEST_F(EnumerateTest, BadRequestsOpenNothing) {
  const uint64_t archive = OpenTree();
  // Starts as a non-null value to show that a failed open sets the pointer to null.
  Enumerator* enumerator = reinterpret_cast<Enumerator*>(1);
  // 0x9 is recursion plus delete markers, with neither files nor directories asked for.
  EXPECT_FALSE(SFileOpenArchiveEnumerator(archive, "", 0x9, &enumerator));
  EXPECT_EQ(enumerator, nullptr);
  EXPECT_EQ(SFileGetLastError(), kErrorInvalidParameter);
  EXPECT_EQ(NewestError(), "SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER");
  // Flipping one bit of the open handle gives a value that names no open archive.
  EXPECT_FALSE(SFileOpenArchiveEnumerator(archive ^ 0x100, "", 0x2, &enumerator));
  EXPECT_TRUE(SFileCloseArchiveEnumerator(nullptr));
  EXPECT_TRUE(SFileArchiveCanEnumerate(archive));
  EXPECT_FALSE(SFileArchiveCanEnumerate(archive ^ 0x100));
}

TEST_F(EnumerateTest, AnEnumeratorOutlivesItsArchiveAndResets) {
  const uint64_t archive = OpenTree();
  Enumerator* enumerator = nullptr;
  ASSERT_TRUE(SFileOpenArchiveEnumerator(archive, "A", 0x2, &enumerator));
  ASSERT_TRUE(files.Close(archive));
  char name[64];
  EXPECT_EQ(SFileEnumerateArchive(enumerator, name, sizeof(name)), kEnumFile);
  EXPECT_STREQ(name, "d.txt");
  EXPECT_EQ(SFileEnumerateArchive(enumerator, name, sizeof(name)), kEnumEnd);
  // The reset works after the end was reached and with the archive's handle closed. It takes only
  // a path, so the flags of the open, files without recursion, still apply.
  ASSERT_TRUE(SFileResetArchiveEnumerator(enumerator, "A\\B"));
  EXPECT_EQ(SFileEnumerateArchive(enumerator, name, sizeof(name)), kEnumFile);
  EXPECT_STREQ(name, "c.txt");
  EXPECT_TRUE(SFileCloseArchiveEnumerator(enumerator));
}

TEST_F(EnumerateTest, DirectoryBackedArchivesAreWalkedOnDisk) {
  std::filesystem::create_directories(files.dir() / "tree/sub");
  FileTest::WriteFile(files.dir() / "tree/x.txt", "x");
  FileTest::WriteFile(files.dir() / "tree/sub/y.txt", "y");
  uint64_t directory = 0;
  ASSERT_TRUE(System_SFile::OpenDirectPathAsArchive((files.dir() / "tree").c_str(), 1, 0, &directory));
  // The walk returns a directory's files before its subdirectories: x.txt precedes sub, which
  // sorting by name would reverse.
  EXPECT_EQ(List(directory, "", 0x7), (Listing{{"x.txt", 2}, {"sub", 3}, {"sub\\y.txt", 2}, {"", 0}}));
  EXPECT_EQ(List(directory, "", 0x2), (Listing{{"x.txt", 2}, {"", 0}}));
  EXPECT_EQ(List(directory, "sub", 0x3), (Listing{{"y.txt", 2}, {"", 0}}));
  EXPECT_EQ(List(directory, "", 0x7, 4), (Listing{{"", 6}}));
  // Answers false although enumerators do open on this archive, so it cannot serve as a test for
  // that.
  EXPECT_FALSE(SFileArchiveCanEnumerate(directory));
  Enumerator* enumerator = nullptr;
  ASSERT_TRUE(SFileOpenArchiveEnumerator(directory, "", 0x2, &enumerator));
  EXPECT_FALSE(SFileResetArchiveEnumerator(enumerator, ""));
  SFileCloseArchiveEnumerator(enumerator);
  // On disk the sub-path must exist for the enumerator to open.
  EXPECT_EQ(List(directory, "missing", 0x2), (Listing{{"<not opened>", -1}}));
  EXPECT_TRUE(SFileCloseArchive(directory));
}
