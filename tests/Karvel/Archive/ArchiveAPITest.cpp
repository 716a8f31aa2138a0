// The archive interface as a whole: finding and listing open archives in
// search order, closing, the archive log, and the engine-wide and
// per-archive settings with their getters.
#include "Karvel/Support/ArchiveFiles.h"

#include "Tarnwick/Process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace KarvelFixtures;
using namespace KarvelTest;
using System_SFile::ArchivePtr;

namespace {

// Exercises the SFile functions on small archives that are built in memory and opened through the
// files helper. Results are checked from the outside, by return values, last error and newest
// error text, and from the inside, through an ArchivePtr on the record or the global settings.
// Slots and settings are shared by the whole process, so SetUp destroys them before each test. An
// ArchivePtr holds a reference of its own, so how long it lives decides when a closed record is
// finalised.
class ArchiveAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    System_KVLGlobals::Destroy();  // fresh settings and slots
    ClearErrors();
  }

  ArchiveFiles files;
};

// A file that can't be opened gives an empty string, so a missing log shows up as a failed
// comparison in the caller.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST_F(ArchiveAPITest, TheListIsInSearchOrder) {
  const Bytes archive = Build(SmallArchive()).bytes;
  // The last argument ranks the archives: 2 is searched before 1, and among equals the one opened
  // last comes first.
  const uint64_t low1 = files.Open(archive, 0, 1);
  const uint64_t high = files.Open(archive, 0, 2);
  const uint64_t low2 = files.Open(archive, 0, 1);  // opened later: searched before low1

  uint64_t list[256] = {};
  EXPECT_EQ(SFileEnumerateArchiveList(list, 256), 3u);
  EXPECT_EQ(list[0], high);
  EXPECT_EQ(list[1], low2);
  EXPECT_EQ(list[2], low1);
  // A buffer too small holds the handle of the lowest used slot.
  uint64_t one = 0;
  // Three archives don't fit in one entry, so the result is 256, the entry count that is enough,
  // and not the number of open archives. A null list or a size of zero gets the same answer.
  EXPECT_EQ(SFileEnumerateArchiveList(&one, 1), 256u);
  EXPECT_EQ(one, low1);
  EXPECT_EQ(SFileEnumerateArchiveList(nullptr, 8), 256u);
  EXPECT_EQ(SFileEnumerateArchiveList(list, 0), 256u);

  // The walk by "the next lower handle".
  std::vector<uint64_t> walked;
  // Zero starts the walk and a returned zero ends it; in between, each handle leads to the next in
  // search order.
  for (uint64_t h = SFileEnumerateArchiveList(uint64_t{0}); h; h = SFileEnumerateArchiveList(h)) walked.push_back(h);
  EXPECT_EQ(walked, (std::vector<uint64_t>{high, low2, low1}));

  files.Close(high);
  EXPECT_EQ(SFileEnumerateArchiveList(list, 256), 2u);
  EXPECT_EQ(list[0], low2);
}

TEST_F(ArchiveAPITest, HandlesAreFoundByName) {
  const std::string path = files.Write(Build(SmallArchive()).bytes, "Setup.KVL");
  // Opening one path twice gives two separate handles, so the name alone is ambiguous until the
  // first is closed.
  const uint64_t first = files.OpenPath(path);
  const uint64_t second = files.OpenPath(path);
  std::string upper = path;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(SFileGetArchiveHandle(upper.c_str()), first);  // the first slot, any case
  EXPECT_EQ(SFileGetArchiveHandle(path.c_str(), nullptr), first);
  EXPECT_EQ(SFileGetArchiveHandle(path.c_str(), "sub\\"), 0u);
  EXPECT_EQ(SFileGetArchiveHandle("elsewhere.kvl"), 0u);
  files.Close(first);
  EXPECT_EQ(SFileGetArchiveHandle(path.c_str()), second);
}

TEST_F(ArchiveAPITest, ClosingWhileAGuardHoldsTheRecord) {
  const uint64_t handle = files.Open(Build(SmallArchive()).bytes);
  // The guard's reference keeps the record alive past the close, which still succeeds and takes
  // the external count to 0.
  ArchivePtr guard(handle);
  EXPECT_TRUE(files.Close(handle));
  EXPECT_EQ(guard->externalRefCount.load(), 0);
  EXPECT_TRUE(guard->HasReferences());  // the guard's own
  // The handle still names the living record, but no open archive.
  EXPECT_EQ(SFileGetArchiveHandle(guard->name), 0u);
  uint64_t list[256];
  // The listing still counts the record while the guard holds it, unlike the search by name above.
  EXPECT_EQ(SFileEnumerateArchiveList(list, 256), 1u);
}

TEST_F(ArchiveAPITest, TheArchiveLogGetsOneBlockPerFinalisedRecord) {
  const std::string log = files.dir() / "archives.log";
  ASSERT_TRUE(SFileSetArchiveLogFile(log.c_str()));
  const std::string path = files.Write(Build(SmallArchive()).bytes);
  // No guard is held here, so each close drops the last reference and finalises the record, which
  // writes one block.
  files.Close(files.OpenPath(path));
  files.Close(files.OpenPath(path));
  const std::string text = ReadText(log);
  const std::string begin = "Deleting archive '" + path + "'\n";
  // Searching backwards from position 0 can only match at the very start, so this tests that the
  // log begins with the line.
  EXPECT_EQ(text.rfind(begin, 0), 0u) << text;
  const std::string dashes = "--------------------------\n";
  size_t blocks = 0;
  for (size_t at = text.find(dashes); at != std::string::npos; at = text.find(dashes, at + 1)) ++blocks;
  EXPECT_EQ(blocks, 2u);
  EXPECT_EQ(text.compare(text.size() - dashes.size(), dashes.size(), dashes), 0);
  // The first and last lines of two blocks make 4 newlines, so a fifth must come from what is
  // written between them.
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 4);  // the call stack in between

  // Null turns the log off: another archive is finalised, yet the text stays the same.
  ASSERT_TRUE(SFileSetArchiveLogFile(nullptr));
  files.Close(files.OpenPath(path));
  EXPECT_EQ(ReadText(log), text);

  EXPECT_FALSE(SFileSetArchiveLogFile(std::string(260, 'x').c_str()));
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorBadPathname);
  EXPECT_EQ(NewestError(), "SFileSetArchiveLogFile - SFILE_ERROR_BAD_PATHNAME");
  // The folder, one slash and the filler add up to 259 characters, the longest path accepted; the
  // 260 above are refused.
  const std::string longest = files.dir().path() + "/" + std::string(258 - files.dir().path().size(), 'x');
  EXPECT_TRUE(SFileSetArchiveLogFile(longest.c_str()));  // 259 characters
}

TEST_F(ArchiveAPITest, TheBasePath) {
  char directory[Tarnwick::Process::kPathSize];
  ASSERT_TRUE(Tarnwick::Process::GetProcessDirectory(directory, sizeof(directory)));
  char base[260];
  EXPECT_TRUE(SFileGetBasePath(base, sizeof(base)));
  EXPECT_STREQ(base, directory);

  EXPECT_TRUE(SFileSetBasePath("/data/games"));
  SFileGetBasePath(base, sizeof(base));
  EXPECT_STREQ(base, "/data/games/");  // ends in a separator
  // Six bytes hold five characters and the terminator, so "/data/games/" is cut to "/data".
  char small[6];
  SFileGetBasePath(small, sizeof(small));
  EXPECT_STREQ(small, "/data");

  // With the added separator this becomes 259 characters, which together with the terminator
  // exactly fill the 260 bytes of base. One more character is refused.
  const std::string longest = "/" + std::string(257, 'p');  // 258 characters
  EXPECT_TRUE(SFileSetBasePath(longest.c_str()));
  ClearErrors();
  EXPECT_FALSE(SFileSetBasePath((longest + "q").c_str()));
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorBadPathname);
  EXPECT_EQ(NewestError(), "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
  SFileGetBasePath(base, sizeof(base));
  EXPECT_EQ(std::string(base), longest + "/");  // unchanged by the refusal

  EXPECT_TRUE(SFileSetBasePath(""));
  SFileGetBasePath(base, sizeof(base));
  EXPECT_STREQ(base, directory);
  // Another path is set first, so that the reset by null can be told apart from the one by the
  // empty string.
  EXPECT_TRUE(SFileSetBasePath("/x"));
  EXPECT_TRUE(SFileSetBasePath(nullptr));
  SFileGetBasePath(base, sizeof(base));
  EXPECT_STREQ(base, directory);
}

TEST_F(ArchiveAPITest, EngineSwitches) {
  // This refers to the live settings, so each setter's effect can be read without fetching them
  // again.
  const System_SFile::KarvelGlobals& settings = System_KVLGlobals::GetKarvelGlobals();
  // The fields store the negative: enabling with false sets attributesOff and rawReadOff, while
  // the repair switch already takes the negative and is stored as given.
  EXPECT_TRUE(SFileEnableLoadAdditionalAttributes(false));
  EXPECT_TRUE(settings.attributesOff);
  EXPECT_TRUE(SFileEnableRawRead(false));
  EXPECT_TRUE(settings.rawReadOff);
  SFileDisableRepairOnDemand(true);
  EXPECT_TRUE(settings.repairOff);
  EXPECT_TRUE(SFileEnableDirectAccess(3));
  EXPECT_EQ(settings.directAccessFlags, 3u);
  SetSignatureCheckMode(Tarnwick::Karvel::kMD5ModeOn);
  EXPECT_EQ(GetSignatureCheckMode(), Tarnwick::Karvel::kMD5ModeOn);
  SFileSetLastError(Tarnwick::Karvel::kErrorCorrupted);
  EXPECT_EQ(SFileGetLastError(), 131);
  SFileEnableLoadAdditionalAttributes(true);
  SFileEnableRawRead(true);
  SFileDisableRepairOnDemand(false);
  EXPECT_FALSE(settings.attributesOff || settings.rawReadOff || settings.repairOff);
}

TEST_F(ArchiveAPITest, PerArchiveSettings) {
  const uint64_t handle = files.Open(Build(SmallArchive()).bytes);
  ArchivePtr record(handle);

  // Disabling counts: two calls make 2, the first enable leaves 1 and still returns true, and only
  // the second gets to 0.
  SFileEnableArchive(handle, false);
  SFileEnableArchive(handle, false);
  EXPECT_TRUE(SFileEnableArchive(handle, true));
  EXPECT_EQ(record->disableCount, 1);  // calls nest: still disabled
  SFileEnableArchive(handle, true);
  EXPECT_EQ(record->disableCount, 0);

  uint32_t flags = 0;
  // A flags value of 5 is what this archive has before anything is set.
  EXPECT_TRUE(SFileGetChecksumFlags(handle, &flags));
  EXPECT_EQ(flags, 5u);
  EXPECT_TRUE(SFileSetChecksumFlags(handle, 1));
  SFileGetChecksumFlags(handle, &flags);
  EXPECT_EQ(flags, 1u);

  const Tarnwick::Karvel::CompressionAlgorithm list[] = {{Tarnwick::Karvel::kTypeBzip2, 0},
                                                        {Tarnwick::Karvel::kTypeLzma, 0}};
  SFileSetArchiveCompressionAlgorithms(handle, 2, list);
  ASSERT_EQ(record->compression.size(), 2u);
  EXPECT_EQ(record->compression[1].type, Tarnwick::Karvel::kTypeLzma);

  SFileSetArchiveLocale(handle, 0x407);
  EXPECT_EQ(SFileGetArchiveLocale(handle), 0x407);
  SFileSetArchivePlatform(handle, 2);
  EXPECT_EQ(record->platform, 2);
  int value = 0;
  // The pointer comes back exactly as given, so the caller must keep what it points to alive for
  // as long as it is used.
  SFileSetArchiveRefCon(handle, &value);
  EXPECT_EQ(SFileGetArchiveRefCon(handle), &value);
}

TEST_F(ArchiveAPITest, InformationAboutAnArchive) {
  ArchiveRecipe recipe = SmallArchive(3);
  recipe.md5ChunkSize = 4096;
  recipe.sectorSize = 8192;
  const BuiltArchive built = Build(recipe);
  const std::string path = files.Write(built.bytes);
  const uint64_t handle = files.OpenPath(path, 0, 9);

  int priority = -1;
  EXPECT_TRUE(SFileGetArchivePriority(handle, &priority));
  EXPECT_EQ(priority, 9);
  char name[1024];
  EXPECT_TRUE(SFileGetArchiveName(handle, name, sizeof(name)));
  EXPECT_EQ(path, name);
  EXPECT_TRUE(SFileGetArchiveFullName(handle, name, sizeof(name)));
  EXPECT_EQ(path, name);
  // The flag holds the opposite of the expected answer before each of the two calls, which shows
  // that both write it.
  bool flag = false;
  EXPECT_TRUE(SFileIsArchiveKVL(handle, &flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(SFileIsArchiveView(handle, &flag));
  EXPECT_FALSE(flag);
  EXPECT_EQ(SFileGetArchiveSectorSize(handle), 8192u);
  EXPECT_EQ(SFileGetArchiveHeaderSize(handle), 208u);
  // The chunk size in the header is 4096 as built, but the archive's own frequency stays 0 because
  // it was opened, not created.
  EXPECT_EQ(SFileGetArchiveMD5FrequencyFromHeader(handle), 4096u);
  EXPECT_EQ(SFileGetArchiveMD5Frequency(handle), 0u);  // not created in this process
  EXPECT_EQ(SFileGetArchiveBlockCount(handle), built.header.blockCount);
  EXPECT_EQ(SFileGetArchiveSize(handle), built.header.archiveSize64);
  EXPECT_EQ(SFileGetArchiveVersion(handle), 3);
  EXPECT_FALSE(SFileGetArchiveHasDeltas(handle));

  HSFILERecord* file = nullptr;
  ASSERT_TRUE(SFileGetArchiveFileHandle(handle, &file));
  ASSERT_NE(file, nullptr);
  // The handle covers the whole file on disk, so its size is that of all the built bytes.
  EXPECT_EQ(file->GetFileSize(), static_cast<int64_t>(built.bytes.size()));
  EXPECT_TRUE(SFileGetFileName(file, name, sizeof(name)));
  EXPECT_EQ(path, name);
  EXPECT_TRUE(SFileFlushFile(file));
  // Closing this file handle leaves the archive open, as the flush, the refresh and the read after
  // it show.
  EXPECT_TRUE(SFileCloseFile(file));
  EXPECT_TRUE(SFileFlushArchive(handle));
  SFileRefreshArchive(handle);
  ArchivePtr record(handle);
  uint8_t magic[4];
  EXPECT_TRUE(record->archiveFile->Read(magic, 0, 4));  // reopened, still readable
  EXPECT_EQ(std::memcmp(magic, "KVL\x1A", 4), 0);
}

TEST_F(ArchiveAPITest, ABadHandleChangesNothingAndReportsItsValues) {
  // No archive is open in this test, so no handle can be valid. Each output starts with a value
  // that shows whether the call wrote to it.
  const uint64_t bad = 0x0001FF8000000077ull;
  int priority = 5;
  EXPECT_FALSE(SFileGetArchivePriority(bad, &priority));
  EXPECT_EQ(priority, 0);
  char name[16] = "x";
  EXPECT_FALSE(SFileGetArchiveName(bad, name, sizeof(name)));
  EXPECT_STREQ(name, "");
  bool flag = true;
  // This call returns true even for a bad handle and answers through the flag, whereas the view
  // query below returns false.
  EXPECT_TRUE(SFileIsArchiveKVL(bad, &flag));
  EXPECT_FALSE(flag);
  flag = true;
  EXPECT_FALSE(SFileIsArchiveView(bad, &flag));
  EXPECT_FALSE(flag);
  int64_t start = 77;
  EXPECT_FALSE(SFileGetArchiveStartingLocation(bad, &start));
  // The start and the checksum flags keep their 77, unlike the priority and the name, which are
  // cleared.
  EXPECT_EQ(start, 77);
  uint32_t flags = 77;
  EXPECT_FALSE(SFileGetChecksumFlags(bad, &flags));
  EXPECT_EQ(flags, 77u);
  // The sector size falls back to 4096 rather than to 0 as the other sizes do.
  EXPECT_EQ(SFileGetArchiveSectorSize(bad), 4096u);
  EXPECT_EQ(SFileGetArchiveHeaderSize(bad), 0u);
  EXPECT_EQ(SFileGetArchiveSize(bad), 0u);
  EXPECT_EQ(SFileGetArchiveVersion(bad), 0);
  EXPECT_EQ(SFileGetArchiveLocale(bad), 0);
  EXPECT_EQ(SFileGetArchiveRefCon(bad), nullptr);
  EXPECT_FALSE(SFileEnableArchive(bad, false));
  EXPECT_FALSE(SFileFlushArchive(bad));
  // A non-null start value shows that the failed call resets the pointer; it is never
  // dereferenced.
  HSFILERecord* file = reinterpret_cast<HSFILERecord*>(1);
  EXPECT_FALSE(SFileGetArchiveFileHandle(bad, &file));
  EXPECT_EQ(file, nullptr);
  ClearErrors();
  EXPECT_FALSE(SFileCloseArchive(bad));
  // The report names the shared handle lookup, not the close function that was called.
  EXPECT_EQ(NewestError(), "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorInvalidHandle);
  // Neither call has its result checked; the test only needs them to return when given a bad
  // handle.
  SFileAbandonOpenArchive(bad);
  SFileRefreshArchive(bad);
}

TEST_F(ArchiveAPITest, AbandoningAnArchiveDropsItsFinaliser) {
  const uint64_t handle = files.Open(Build(SmallArchive()).bytes);
  // The lambda captures nothing, so it needs a static counter. The reset below matters when the
  // test is repeated in one process.
  static int s_commits = 0;
  s_commits = 0;
  {
    // The inner scope releases this reference before the abandon; otherwise the slot's count could
    // not be 0 at the end.
    ArchivePtr record(handle);
    record->finalise = [](System_SFile::ARCHIVEREC*) {
      ++s_commits;
      return true;
    };
  }
  files.Forget(handle);
  SFileAbandonOpenArchive(handle);
  EXPECT_EQ(s_commits, 0);
  // A count of 0 shows that the record's last reference is gone, although the finaliser never ran.
  EXPECT_EQ(System_KVLGlobals::GetArchiveTable().Get(handle).count.load(), 0);
}

TEST_F(ArchiveAPITest, FilesThatAreNotStreamedAreLocal) {
  // A null file, an empty record and a plain disk file all give 1, and the second argument makes
  // no difference where both values are tried.
  EXPECT_EQ(SFileFileIsLocal(nullptr, true), 1);
  HSFILERecord empty;
  EXPECT_EQ(SFileFileIsLocal(&empty, false), 1);
  const std::string path = files.Write(Build(SmallArchive()).bytes);
  HSFILERecord plain = OpenPlainFile(path);
  ASSERT_TRUE(plain);
  EXPECT_EQ(SFileFileIsLocal(&plain, true), 1);
  EXPECT_EQ(SFileFileIsLocal(&plain, false), 1);
}
