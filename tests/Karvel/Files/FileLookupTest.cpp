// Finding and opening names: the locale and platform rules of the hash
// table, probe chains through deleted entries, the search order over several
// open archives with delete markers, disabled archives and MD5 constraints,
// the disk checks of the lookup flags, directory-backed archives, and the
// open's error codes.
#include "Karvel/Support/ArchiveFiles.h"

#include "Packages/Karvel/Archive/ArchiveOpen.h"
#include "Packages/Karvel/Files/FileAccess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

using namespace KarvelFixtures;
using namespace KarvelTest;
using namespace Tarnwick::Karvel;

namespace {

// The flags hold kFlagExists alone, so the text is stored without a compression or encryption
// flag. Locale 0 and platform 0 are the neutral values that the lookup tests fall back on.
FileRecipe Plain(std::string name, std::string text, uint16_t locale = 0, uint8_t platform = 0) {
  FileRecipe recipe{.name = std::move(name), .data = Bytes(text.begin(), text.end()), .flags = kFlagExists};
  recipe.locale = locale;
  recipe.platform = platform;
  return recipe;
}

// A marker has a name and flags but no data. With kFlagExists set as well, a lookup can find the
// entry and then treat the name as deleted.
FileRecipe DeleteMarker(std::string name) {
  return {.name = std::move(name), .flags = kFlagExists | kFlagDeleteMarker};
}

// Hashes exactly the text's characters, without a terminating zero, so the digest equals that of a
// file built or written from the same string.
Tarnwick::Util::Digest<16> MD5Of(const std::string& text) {
  Tarnwick::Util::Digest<16> md5;
  Tarnwick::Util::MD5::Hash(md5, text.data(), static_cast<uint32_t>(text.size()));
  return md5;
}

// The text of a name as `SFileLoadFile` reads it; "<failed>" when it fails.
std::string Load(uint64_t archive, const char* name, uint32_t flags = 0) {
  void* data = nullptr;
  uint32_t size = 0;
  // The marker string comes back before the buffer is touched, so a failed load is told apart from
  // an empty file, which gives an empty string.
  if (!SFileLoadFile(archive, name, &data, &size, 0, flags)) return "<failed>";
  // The text is copied by its size, since the buffer need not end in a zero, and the copy must be
  // made before the buffer is given back.
  std::string text(static_cast<const char*>(data), size);
  SFileUnloadFile(data);
  return text;
}

// The block index a lookup in one archive finds; kNoBlockIndex when none.
uint32_t FoundBlock(uint64_t archive, const char* name) {
  // The preset value is what the caller gets when the lookup finds nothing and leaves the output
  // alone. Block indices tell apart entries that share a name, which the name itself cannot do.
  uint32_t block = System_SFile::kNoBlockIndex;
  SFileFileExists(archive, name, Tarnwick::Util::Digest<16>::k_invalid, 0, nullptr, &block, -1);
  return block;
}

// Lookups with archive handle 0 search the open archives together, so one left over from an
// earlier test would change the results. The fixture therefore starts each test from fresh global
// state and gives it its own file helper.
class FileLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    System_KVLGlobals::Destroy();
    SFileDisableRepairOnDemand(true);
    // The error stack is emptied last, so that the messages a test looks for come from its own
    // calls and not from the set-up.
    ClearErrors();
  }

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next call looks for it. The stream creates no directories: a name with folders needs them made
  // first.
  void WriteDisk(const std::string& name, const std::string& text) {
    std::ofstream(files.dir() / name) << text;
  }

  ArchiveFiles files;
};

}  // namespace

TEST_F(FileLookupTest, TheArchiveLocaleAndPlatformChooseAmongEntries) {
  ArchiveRecipe recipe;
  // Three entries share one name and differ only in locale and platform, so the block index shows
  // which was chosen. The fourth has neither field neutral and can be found only by matching both.
  recipe.files = {Plain("text.txt", "neutral"), Plain("text.txt", "german", 0x407),
                  Plain("text.txt", "german mac", 0x407, 2), Plain("only.txt", "french", 0x40C, 1)};
  const BuiltArchive built = Build(recipe);
  const uint64_t archive = files.Open(built.bytes);
  ASSERT_NE(archive, 0u);
  // The result of Find is dereferenced unchecked, so the lambda may be called only with locale and
  // platform pairs that the recipe contains.
  const auto block = [&](uint16_t locale, uint8_t platform) { return built.Find("text.txt", locale, platform)->blockIndex; };

  EXPECT_EQ(FoundBlock(archive, "text.txt"), block(0, 0));  // neutral taken at once
  SFileSetArchiveLocale(archive, 0x407);
  // The upper-case spelling also shows that names are matched without regard to case.
  EXPECT_EQ(FoundBlock(archive, "TEXT.TXT"), block(0x407, 0));
  SFileSetArchivePlatform(archive, 2);
  EXPECT_EQ(FoundBlock(archive, "text.txt"), block(0x407, 2));  // the exact match
  // The platform is still 2 here. The German mac entry matches that but not locale 0x409, so it is
  // passed over, and the entry neutral in both fields is taken.
  SFileSetArchiveLocale(archive, 0x409);
  EXPECT_EQ(FoundBlock(archive, "text.txt"), block(0, 0));  // another language: the neutral one
  // Another locale and platform entirely: not found, neutral entries allowed or not.
  EXPECT_EQ(SFileFileExists(archive, "only.txt", 0, nullptr), kFileNotFound);
  // Both fields have to be set before the load: the entry is stored under locale 0x40C and
  // platform 1, and the settings so far were 0x409 and 2.
  SFileSetArchiveLocale(archive, 0x40C);
  SFileSetArchivePlatform(archive, 1);
  EXPECT_EQ(Load(archive, "only.txt"), "french");
}

TEST_F(FileLookupTest, OfTwoNeutralCandidatesTheLaterInProbeOrderWins) {
  ArchiveRecipe recipe;
  // Both entries have the neutral locale. One is neutral in platform too, the other names platform
  // 3, which the archive is set to below, and still this gives it no preference.
  recipe.files = {Plain("x", "platform neutral"), Plain("x", "platform 3", 0, 3)};
  const BuiltArchive built = Build(recipe);
  const uint64_t archive = files.Open(built.bytes);
  SFileSetArchiveLocale(archive, 0x407);
  SFileSetArchivePlatform(archive, 3);
  const PlacedFile* first = built.Find("x", 0, 0);
  const PlacedFile* second = built.Find("x", 0, 3);
  // Both entries start probing from the same slot, so the greater hash index stands for the later
  // probe. This holds as long as the chain does not wrap past the end of the table.
  const uint32_t later = first->hashIndex > second->hashIndex ? first->blockIndex : second->blockIndex;
  // Neither matches locale 0x407 exactly; both are acceptable neutrals.
  EXPECT_EQ(FoundBlock(archive, "x"), later);
}

TEST_F(FileLookupTest, DeletedEntriesDoNotEndAProbe) {
  ArchiveRecipe recipe;
  // Four slots keep the layout predictable: the deleted entry takes the start slot, the file takes
  // the next one, and two stay empty to end the search for an absent name.
  recipe.hashTableSize = 4;
  const uint32_t start = StartSlot("probed.txt", 4);
  HashEntry deleted = HashEntryFor("probed.txt", kHashDeleted);
  recipe.hashSlots = {{start, deleted}};
  recipe.files = {Plain("probed.txt", "found past the deleted entry")};
  // The list file and the attributes would be files of their own and would take slots in this
  // small table.
  recipe.listFile = recipe.attributes = false;
  const BuiltArchive built = Build(recipe);
  // Checks the set-up itself. If the file sat in its start slot, the lookups below would succeed
  // without ever passing a deleted entry. The remainder covers the wrap: a start slot of 3 puts
  // the file in slot 0.
  ASSERT_EQ(built.Find("probed.txt")->hashIndex, (start + 1) % 4);
  const uint64_t archive = files.Open(built.bytes);
  EXPECT_EQ(SFileFileExists(archive, "probed.txt", 0, nullptr), kFileInArchive);
  EXPECT_EQ(Load(archive, "probed.txt"), "found past the deleted entry");
  // An empty entry does end it.
  EXPECT_EQ(SFileFileExists(archive, "absent.txt", 0, nullptr), kFileNotFound);
}

TEST_F(FileLookupTest, ArchivesAreSearchedInPriorityThenOpenOrder) {
  ArchiveRecipe low, mid, high;
  low.files = {Plain("shared.txt", "low"), Plain("low.txt", "only low")};
  mid.files = {Plain("shared.txt", "mid")};
  high.files = {Plain("shared.txt", "high")};
  // The last argument is the priority. With 1, 5 and 1 for low, high and mid, the search order is
  // high, mid, low: among equals, the archive opened later comes first.
  const uint64_t lowArchive = files.Open(Build(low).bytes, 0, 1);
  const uint64_t highArchive = files.Open(Build(high).bytes, 0, 5);
  const uint64_t midArchive = files.Open(Build(mid).bytes, 0, 1);  // same priority as low, opened later
  ASSERT_TRUE(lowArchive && highArchive && midArchive);

  uint64_t found = 0;
  EXPECT_EQ(SFileFileExists(0, "shared.txt", 0, &found), kFileInArchive);
  EXPECT_EQ(found, highArchive);
  EXPECT_EQ(Load(0, "shared.txt"), "high");
  // The name is missing from the two archives searched first, so the search has to go on to the
  // last one.
  EXPECT_EQ(Load(0, "low.txt"), "only low");

  // The archives after a handle only.
  EXPECT_EQ(SFileFileExists(highArchive, "shared.txt", Tarnwick::Util::Digest<16>::k_invalid, kFileAfterArchive, &found, nullptr, -1),
            kFileInArchive);
  EXPECT_EQ(found, midArchive);
  EXPECT_EQ(SFileFileExists(midArchive, "shared.txt", Tarnwick::Util::Digest<16>::k_invalid, kFileAfterArchive, &found, nullptr, -1),
            kFileInArchive);
  EXPECT_EQ(found, lowArchive);

  // An MD5 that only the lowest entry has moves the search on.
  EXPECT_EQ(SFileFileExists(0, "shared.txt", MD5Of("low"), 0, &found, nullptr, -1), kFileInArchive);
  EXPECT_EQ(found, lowArchive);
  EXPECT_EQ(SFileFileExists(0, "shared.txt", MD5Of("nothing"), 0, &found, nullptr, -1), kFileNotFound);

  // The names are compared by the archives they are found in: shared.txt is in the archive of
  // priority 5, low.txt only in one of priority 1. A name that is found also ranks above one that
  // is not, as the last two checks show.
  EXPECT_TRUE(SFileHasHigherPriority("shared.txt", "low.txt"));
  EXPECT_FALSE(SFileHasHigherPriority("low.txt", "shared.txt"));
  EXPECT_TRUE(SFileHasHigherPriority("low.txt", "absent.txt"));
  EXPECT_FALSE(SFileHasHigherPriority("absent.txt", "low.txt"));
}

TEST_F(FileLookupTest, ADeleteMarkerHidesTheNameInLowerArchives) {
  ArchiveRecipe base, patch;
  base.files = {Plain("gone.txt", "old")};
  patch.files = {DeleteMarker("gone.txt")};
  const uint64_t baseArchive = files.Open(Build(base).bytes, 0, 1);
  // The marker's archive needs the higher priority, 2 against 1, because a marker hides only names
  // in archives searched after it.
  const uint64_t patchArchive = files.Open(Build(patch).bytes, 0, 2);

  HSFILERecord* file = nullptr;
  EXPECT_EQ(SFileOpenFileEx(0, "gone.txt", 0, &file), kOpenFailed);
  // A failed open sets the caller's pointer to null, so there is no record to close.
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(SFileGetLastError(), kErrorFileNotFound);
  EXPECT_EQ(NewestError(), "SFileOpenFileEx - gone.txt");
  // The existence check below answers kFileNotFound just as for a name that was never there. This
  // call is what tells a deleted name from an unknown one.
  EXPECT_TRUE(SFileFileIsDeleted(0, "gone.txt", 0));
  EXPECT_EQ(SFileFileExists(0, "gone.txt", 0, nullptr), kFileNotFound);
  // Past the marker's archive the file is there.
  EXPECT_EQ(Load(patchArchive, "gone.txt", kFileAfterArchive), "old");
  // A search limited to the base archive does not meet the marker in the patch archive.
  EXPECT_EQ(Load(baseArchive, "gone.txt"), "old");
}

TEST_F(FileLookupTest, DisabledAndClosedArchivesAreSkippedUnlessAsked) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("a.txt", "a")};
  const uint64_t archive = files.Open(Build(recipe).bytes);
  ASSERT_TRUE(SFileEnableArchive(archive, false));
  EXPECT_EQ(SFileFileExists(0, "a.txt", 0, nullptr), kFileNotFound);
  // Naming the disabled archive by its handle does not bring it back into the search; only
  // kFileAnyArchive does.
  EXPECT_EQ(SFileFileExists(archive, "a.txt", 0, nullptr), kFileNotFound);
  EXPECT_EQ(SFileFileExists(0, "a.txt", kFileAnyArchive, nullptr), kFileInArchive);
  ASSERT_TRUE(SFileEnableArchive(archive, true));
  EXPECT_EQ(SFileFileExists(archive, "a.txt", 0, nullptr), kFileInArchive);

  // A file keeps a closed archive alive; lookups no longer see it.
  HSFILERecord* file = nullptr;
  ASSERT_EQ(SFileOpenFileEx(archive, "a.txt", 0, &file), kOpenedInArchive);
  // The close succeeds although a file is still open. The handle is gone for normal lookups, but
  // the open file holds a reference that keeps the archive's data readable.
  EXPECT_TRUE(files.Close(archive));
  EXPECT_EQ(SFileFileExists(0, "a.txt", 0, nullptr), kFileNotFound);
  EXPECT_EQ(SFileFileExists(0, "a.txt", kFileAnyArchive, nullptr), kFileInArchive);
  char byte = 0;
  uint32_t read = 0;
  EXPECT_TRUE(SFileReadFile(file, &byte, 1, &read));
  EXPECT_EQ(byte, 'a');
  SFileCloseFile(file);
  // Closing the file dropped the last reference, so the archive is now really gone and even
  // kFileAnyArchive finds nothing.
  EXPECT_EQ(SFileFileExists(0, "a.txt", kFileAnyArchive, nullptr), kFileNotFound);
}

TEST_F(FileLookupTest, TheDiskFlagsLookUnderTheBasePath) {
  WriteDisk("disk.txt", "on disk");
  std::filesystem::create_directories(files.dir() / "folder");
  ASSERT_TRUE(SFileSetBasePath(files.dir().path().c_str()));
  ArchiveRecipe recipe;
  // The same name is on disk and in the archive with different texts, so the loaded text shows
  // where it came from.
  recipe.files = {Plain("disk.txt", "in the archive")};
  const uint64_t archive = files.Open(Build(recipe).bytes);
  ASSERT_NE(archive, 0u);

  char path[System_SFile::kDiskPathSize];
  EXPECT_EQ(System_SFile::GetFileBlockEntry(0, "disk.txt", Tarnwick::Util::Digest<16>::k_invalid, kFileByPath, nullptr, nullptr,
                                            nullptr, path, -1),
            kFileOnDisk);
  EXPECT_EQ(std::string(path), files.dir() / "disk.txt");
  EXPECT_EQ(Load(0, "disk.txt", kFileByPath), "on disk");
  // An absolute path works with the same flag and is not joined to the base path.
  EXPECT_EQ(Load(0, (files.dir() / "disk.txt").c_str(), kFileByPath), "on disk");
  // kFileDiskName drops the folders and looks for disk.txt directly under the base path. The next
  // check keeps the folders, which exist neither on disk nor in the archive, and so fails.
  EXPECT_EQ(Load(0, "elsewhere\\deep\\disk.txt", kFileDiskName | kFileDiskOnly), "on disk");
  EXPECT_EQ(Load(0, "elsewhere\\deep\\disk.txt", kFileByPath), "<failed>");
  // A directory is never a file, and kFileDiskOnly searches no archive.
  EXPECT_EQ(SFileFileExists(0, "folder", kFileByPath, nullptr), kFileNotFound);
  EXPECT_EQ(Load(0, "folder", kFileByPath), "<failed>");
  EXPECT_EQ(SFileGetLastError(), kErrorFileNotFound);
  EXPECT_EQ(SFileFileExists(archive, "disk.txt", kFileDiskOnly, nullptr), kFileNotFound);
  // The disk comes before any archive.
  HSFILERecord* file = nullptr;
  EXPECT_EQ(SFileOpenFileEx(0, "disk.txt", kFileDiskPath, &file), kOpenedOnDisk);
  SFileCloseFile(file);
  EXPECT_EQ(Load(0, "disk.txt"), "in the archive");
  // Details exist only for names found in an archive.
  System_SFile::ARCHIVEREC* record = reinterpret_cast<System_SFile::ARCHIVEREC*>(1);
  System_SFile::BLOCKENTRY entry{};
  // The name does exist on disk, yet the call fails because there is no block entry to return. The
  // record starts as a non-null dummy, so the check after it proves that a failure resets the
  // pointer.
  EXPECT_FALSE(SFileGetFileDetails(0, "disk.txt", Tarnwick::Util::Digest<16>::k_invalid, kFileByPath, nullptr, record, &entry));
  EXPECT_EQ(record, nullptr);
}

TEST_F(FileLookupTest, DetailsCarryTheEntryAndAReference) {
  ArchiveRecipe recipe;
  recipe.files = {{.name = "packed.bin", .data = Bytes(10000, 7)}};
  const BuiltArchive built = Build(recipe);
  const uint64_t archive = files.Open(built.bytes);
  uint64_t found = 0;
  System_SFile::ARCHIVEREC* record = nullptr;
  System_SFile::BLOCKENTRY entry{};
  // The record is passed by reference and comes back with a reference counted for the caller, who
  // has to release it.
  ASSERT_TRUE(SFileGetFileDetails(0, "packed.bin", Tarnwick::Util::Digest<16>::k_invalid, 0, &found, record, &entry));
  EXPECT_EQ(found, archive);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->handle, archive);
  const BlockEntry& placed = built.Find("packed.bin")->block;
  EXPECT_EQ(entry.position, placed.position);
  EXPECT_EQ(entry.storedSize, placed.storedSize);
  EXPECT_EQ(entry.fileSize, 10000u);
  EXPECT_EQ(entry.flags, placed.flags);
  EXPECT_TRUE(files.Close(archive));
  EXPECT_EQ(record->handle, archive);  // still alive: the details' reference
  // Gives back the reference taken by the details call. The archive was already closed, so the
  // record must not be used after this.
  EXPECT_TRUE(record->RemoveInternalArchiveRef());
}

TEST_F(FileLookupTest, BlocksAreFoundByTheirMD5) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("a.txt", "same"), Plain("b.txt", "other"), Plain("c.txt", "same"), Plain("d.txt", "same")};
  const uint64_t archive = files.Open(Build(recipe).bytes);
  // Looks the record up from its handle and holds it for the rest of the test, because the MD5
  // search takes a record and not a handle.
  System_SFile::ArchivePtr record(archive);
  ASSERT_TRUE(record);
  const uint32_t a = FoundBlock(archive, "a.txt"), c = FoundBlock(archive, "c.txt"), d = FoundBlock(archive, "d.txt");
  // The cases below rely on the three equal files having rising block indices, so the order is
  // checked first.
  ASSERT_LT(a, c);
  ASSERT_LT(c, d);
  using System_SFile::kNoBlockIndex;
  using System_SFile::SearchMD5MapTable;
  // The start index is inclusive, and kNoBlockIndex means from the beginning. If the files lay in
  // blocks 0 to 3, starting at 0 would give 0, starting at 1 would skip b.txt and give 2, starting
  // at 3 would give 3, and starting at 4 would give none.
  const struct {
    uint32_t from;
    uint32_t found;
  } cases[] = {{kNoBlockIndex, a}, {0, a}, {a, a}, {a + 1, c}, {c + 1, d}, {d + 1, kNoBlockIndex}};
  for (const auto& k : cases)
    EXPECT_EQ(SearchMD5MapTable(record.get(), MD5Of("same"), k.from), k.found) << "from " << k.from;
  const uint32_t any = kNoBlockIndex;
  EXPECT_EQ(SearchMD5MapTable(record.get(), MD5Of("other"), any), FoundBlock(archive, "b.txt"));
  EXPECT_EQ(SearchMD5MapTable(record.get(), MD5Of("nowhere"), any), kNoBlockIndex);
  EXPECT_EQ(SearchMD5MapTable(nullptr, MD5Of("same"), any), kNoBlockIndex);
}

TEST_F(FileLookupTest, OpenFailuresReportTheirCodes) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("short.txt", "0123456789")};
  // The file is stored plain, so its two sizes must agree. Taking one byte off leaves a stored
  // size of 9 against a file size of 10, and the open rejects the entry as invalid.
  recipe.files[0].patchBlock = [](BlockEntry& block) { block.storedSize -= 1; };
  const uint64_t archive = files.Open(Build(recipe).bytes);
  HSFILERecord* file = reinterpret_cast<HSFILERecord*>(1);
  EXPECT_EQ(SFileOpenFileEx(archive, "short.txt", 0, &file), kOpenFailed);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(SFileGetLastError(), kErrorFileInvalid);
  EXPECT_EQ(NewestErrorCode(), kErrorFileInvalid);

  // The stack is cleared so that the messages checked next can only come from the second open.
  ClearErrors();
  // Flipping one bit gives a handle that belongs to no open archive. The inner calls put their own
  // messages on the stack, while the last error the caller sees is the plain file-not-found code.
  EXPECT_EQ(SFileOpenFileEx(archive ^ 0x100, "short.txt", 0, &file), kOpenFailed);
  EXPECT_EQ(SFileGetLastError(), kErrorFileNotFound);
  EXPECT_TRUE(ErrorStackHolds("GetArchivePtr - SFILE_ERROR_INVALID_HANDLE"));
  EXPECT_TRUE(ErrorStackHolds("GetFileBlockEntry - Null archive handle"));
  EXPECT_TRUE(ErrorStackHolds("SFileOpenFileEx - short.txt"));

  // No message for an empty name; the code all the same.
  ClearErrors();
  EXPECT_EQ(SFileOpenFileEx(archive, "", 0, &file), kOpenFailed);
  EXPECT_EQ(SFileGetLastError(), kErrorFileNotFound);
  EXPECT_EQ(NewestError(), "");
}

// Writing in place prepares the archive for writing; the rewritten bytes and
// their sums are committed with the archive.
TEST_F(FileLookupTest, FilesAreRewrittenInPlace) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("note.txt", "0123456789"), {.name = "big.txt", .data = Bytes(9000, 'b')}};
  // The archive is written to a path because it is opened three times: for reading only, for
  // writing, and again to check what was committed.
  const std::string path = files.Write(Build(recipe).bytes);
  const uint32_t inPlace = kFileWrite | kFileInPlace;

  // An archive that may not be changed opens no file for writing.
  const uint64_t readOnly = files.OpenPath(path);
  HSFILERecord* file = nullptr;
  EXPECT_EQ(SFileOpenFileEx(readOnly, "note.txt", inPlace, &file), kOpenFailed);
  EXPECT_EQ(SFileGetLastError(), kErrorFileIO);
  // The read-only handle is closed before the same file is opened for writing.
  EXPECT_TRUE(files.Close(readOnly));

  uint64_t writable = 0;
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, kArchiveWritable, &writable));
  // Each new text is as long as the old one, 10 and 9000 characters, so the file's size in its
  // entry stays the same. One file is stored plain, the other with the recipe's default flags.
  for (const auto& [name, text] : {std::pair<const char*, std::string>{"note.txt", "ABCDEFGHIJ"},
                                   {"big.txt", std::string(9000, 'c')}}) {
    ASSERT_EQ(SFileOpenFileEx(writable, name, inPlace, &file), kOpenedInArchive) << name << ": " << NewestError();
    EXPECT_TRUE(SFileWriteFile(file, text.data(), static_cast<uint32_t>(text.size()))) << name;
    SFileCloseFile(file);
  }
  ASSERT_TRUE(SFileCloseArchive(writable));  // commits

  // Opening the archive afresh means that the checks read what was committed to disk, not what the
  // writing handle still had in memory.
  const uint64_t reopened = files.OpenPath(path);
  for (const auto& [name, text] : {std::pair<const char*, std::string>{"note.txt", "ABCDEFGHIJ"},
                                   {"big.txt", std::string(9000, 'c')}}) {
    EXPECT_EQ(Load(reopened, name), text) << name;
    ASSERT_EQ(SFileOpenFileEx(reopened, name, 0, &file), kOpenedInArchive);
    Tarnwick::Util::Digest<16> md5;
    EXPECT_TRUE(SFileGetFileMD5(file, &md5));
    // The digest has to be that of the new text: had only the bytes been rewritten, the old sum
    // would show up here.
    EXPECT_EQ(md5, MD5Of(text)) << name;
    SFileCloseFile(file);
  }
}

TEST_F(FileLookupTest, OpenFilesKnowTheirArchiveAndOpenAgain) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("a.txt", "first")};
  const uint64_t archive = files.Open(Build(recipe).bytes);
  HSFILERecord* file = nullptr;
  ASSERT_EQ(SFileOpenFileEx(archive, "a.txt", 0, &file), kOpenedInArchive);
  uint64_t logical = 0, owner = 0;
  EXPECT_TRUE(SFileGetLogicalArchive(file, &logical));
  EXPECT_TRUE(SFileGetFileArchive(file, &owner));
  EXPECT_EQ(logical, archive);
  EXPECT_EQ(owner, archive);
  HSFILERecord* again = nullptr;
  // This overload opens the file behind an existing record once more. The result is a record of
  // its own, and each of the two needs its own close.
  EXPECT_EQ(SFileOpenFile(file, &again), kOpenedInArchive);
  EXPECT_STREQ(again->GetActualName(), "a.txt");
  SFileCloseFile(again);
  SFileCloseFile(file);

  WriteDisk("plain.txt", "x");
  const std::string path = files.dir() / "plain.txt";
  ASSERT_EQ(SFileOpenFileEx(0, path.c_str(), kFileByPath, &file), kOpenedOnDisk);
  // A file opened from disk belongs to no archive, so the query fails. It can still be opened
  // again through its record, and again from disk.
  EXPECT_FALSE(SFileGetLogicalArchive(file, &logical));
  EXPECT_EQ(SFileOpenFile(file, &again), kOpenedOnDisk);
  SFileCloseFile(again);
  SFileCloseFile(file);
}

TEST_F(FileLookupTest, DirectoryBackedArchivesFindTheirFilesOnDisk) {
  // The folders have to exist before WriteDisk puts a file into them.
  std::filesystem::create_directories(files.dir() / "tree/sub");
  WriteDisk("tree/sub/inner.txt", "inside");
  uint64_t directory = 0;
  ASSERT_TRUE(System_SFile::OpenDirectPathAsArchive((files.dir() / "tree").c_str(), 3, 0, &directory));
  EXPECT_EQ(SFileFileExists(directory, "sub\\inner.txt", 0, nullptr), kFileInDirectory);
  uint64_t found = 0;
  // Handle 0 reaches the directory along with other open archives, and a forward slash in the name
  // works as well as a backslash.
  EXPECT_EQ(SFileFileExists(0, "sub/inner.txt", 0, &found), kFileInDirectory);
  EXPECT_EQ(found, directory);
  HSFILERecord* file = nullptr;
  // The directory was named by an archive handle, but the result is kOpenedOnDisk, since the data
  // comes from an ordinary file.
  EXPECT_EQ(SFileOpenFileEx(directory, "sub\\inner.txt", 0, &file), kOpenedOnDisk);
  SFileCloseFile(file);
  EXPECT_EQ(Load(directory, "sub\\inner.txt"), "inside");
  EXPECT_EQ(SFileFileExists(directory, "sub\\missing.txt", 0, nullptr), kFileNotFound);
  EXPECT_TRUE(SFileCloseArchive(directory));
}

TEST_F(FileLookupTest, DefaultOpensFollowTheDirectAccessFlags) {
  WriteDisk("direct.txt", "direct");
  ASSERT_TRUE(SFileSetBasePath(files.dir().path().c_str()));
  // Direct access is off after the set-up, so the default flags are empty and the open below fails
  // although the file lies under the base path.
  EXPECT_EQ(BuildDefaultOpenFlags(), 0u);
  HSFILERecord* file = nullptr;
  EXPECT_EQ(SFileOpenFile("direct.txt", &file), kOpenFailed);
  ASSERT_TRUE(SFileEnableDirectAccess(0xFF));
  // Of the eight bits switched on, only these two flags reach the default open, and they are
  // enough for the same call to find the file on disk.
  EXPECT_EQ(BuildDefaultOpenFlags(), kFileDiskPath | kFileDiskName);
  EXPECT_EQ(SFileOpenFile("direct.txt", &file), kOpenedOnDisk);
  SFileCloseFile(file);
}
