// The POSIX base layer, reached through the file interface on real files:
// open modes, end of file, error codes and texts, root characters, absolute
// paths, free space, file information and attributes, directories, move,
// copy and the directory walk.
#include "System/FileTestSupport.h"

#include "System/File/PosixLayer.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Time.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/statvfs.h>
#include <vector>

namespace File = Tarnwick::File;
using FileTest::FileSize;
using FileTest::NewestErrorText;
using FileTest::Opened;
using FileTest::PathExists;
using FileTest::Permissions;
using FileTest::ReadFile;
using FileTest::TempDir;
using FileTest::WriteFile;

namespace {

// Without the must-exist bit even a read-only open creates a missing file, so tests that only mean
// to read ask for it.
constexpr uint32_t kReadExisting = File::kOpenRead | File::kOpenMustExist;
constexpr uint32_t kReadWriteExisting = File::kOpenRead | File::kOpenWrite | File::kOpenMustExist;

// The process umask for the scope.
class Umask {
 public:
  // umask() sets the new mask and returns the old one in a single call. The destructor puts it
  // back even when a failed ASSERT leaves the test early.
  explicit Umask(mode_t mask) : m_previous(umask(mask)) {}
  ~Umask() { umask(m_previous); }

 private:
  mode_t m_previous;
};

// A layer on the process-wide stack that counts the positioned reads it
// passes down, for the scope.
int g_passedReads = 0;
// Has to pass the request down after counting, or the read would end here and never reach the base
// layer.
bool CountingReadP(const File::FileSystemPtr& self, System_File::Stacked::FileParms* parms) {
  ++g_passedReads;
  return System_File::Stacked::PassDown(self, parms);
}
// Starts from the table's default state and fills only the positioned read slot, so this layer
// adds a function of its own for no other operation.
constexpr File::FileSystem::Functions MakePassingTable() {
  File::FileSystem::Functions table{};
  table.slots[System_File::Stacked::SlotOf(System_File::Stacked::kOpReadP)] = &CountingReadP;
  return table;
}
// Push and Pop both name the layer by this address, so the two calls must be given the same table.
const File::FileSystem::Functions kPassingTable = MakePassingTable();

class PassingLayer {
 public:
  PassingLayer() {
    // The slot function has no object to count in, so the counter is global and must be reset for
    // each scope.
    g_passedReads = 0;
    System_File::Stacked::Push(&kPassingTable);
  }
  // The stack is shared by the whole process, so a layer left behind would also see the calls of
  // later code. Hence the check that the pop worked.
  ~PassingLayer() { EXPECT_TRUE(System_File::Stacked::Pop(&kPassingTable)); }
  int reads() const { return g_passedReads; }
};

// GoogleTest builds a new fixture for each test, so no test sees files that another made in its
// directory.
class PosixLayer : public FileTest::FreshStack {
 protected:
  TempDir dir;
};

}  // namespace

// ---- Open -----------------------------------------------------------------

TEST_F(PosixLayer, OpenOfAMissingFileCreatesItUnlessItMustExist) {
  // With an empty mask the permission bits arrive as the layer asked for them, so the 0644 below
  // is the layer's own choice and not the effect of the environment.
  Umask clear(0);
  const std::string path = dir / "new";
  {
    Opened file;
    ASSERT_TRUE(File::Open(path.c_str(), File::kOpenRead, file.record));
    EXPECT_EQ(file.record->info.size, 0);
    EXPECT_STREQ(file.record->path, path.c_str());
    // Compares pointers, not text: the name in the information is the record's own path, so it
    // must not be used after the record is gone.
    EXPECT_EQ(file.record->info.name, file.record->path);
    EXPECT_EQ(file.record->mode, File::kOpenRead);
    EXPECT_EQ(file.record->streamData, nullptr);
  }
  EXPECT_EQ(Permissions(path), 0644u) << "never world-writable, even with umask 0";

  const std::string missing = dir / "missing";
  File::StreamRecord* record = nullptr;
  // A failed open leaves the record null and sets two values: the library's code and the system's
  // error number. ENOENT is 2, the number in the brackets of the text.
  EXPECT_FALSE(File::Open(missing.c_str(), kReadExisting, record));
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(File::GetLastError(), File::kErrorOpenFailed);
  EXPECT_EQ(File::GetLastExternalError(), ENOENT);
  EXPECT_EQ(NewestErrorText(), "Posix Open (2) - " + missing);
  EXPECT_EQ(FileTest::NewestErrorCategory(), Tarnwick::Debug::kCategoryFileLayer);
  EXPECT_FALSE(PathExists(missing));
}

// The mode must hold read or write access; truncate alone is not access. The refusal comes before
// any file is made, and its text has no system error number.
TEST_F(PosixLayer, OpenWithoutAccessIsABadMode) {
  const std::string path = dir / "f";
  for (uint32_t mode : {0u, File::kOpenTruncate}) {
    // Cleared on each pass so that the second mode cannot pass on the error left by the first.
    File::SetLastError(0);
    File::StreamRecord* record = nullptr;
    EXPECT_FALSE(File::Open(path.c_str(), mode, record));
    EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
    EXPECT_EQ(NewestErrorText(), "Posix Open - Bad file mode - " + path);
  }
  EXPECT_FALSE(PathExists(path)) << "nothing was opened";
}

// POSIX lets a directory be opened read-only, so open() alone does not refuse it. The failure is
// reported as one of reading, with kErrorNotFound and not kErrorOpenFailed.
TEST_F(PosixLayer, OpenOfADirectoryIsNotFound) {
  File::StreamRecord* record = nullptr;
  EXPECT_FALSE(File::Open(dir.path().c_str(), kReadExisting, record));
  EXPECT_EQ(File::GetLastError(), File::kErrorNotFound);
  const std::string text = NewestErrorText();
  // A search backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the number in the brackets open.
  EXPECT_EQ(text.rfind("Posix Read (", 0), 0u) << text;
  EXPECT_NE(text.find(") - File not found - " + dir.path()), std::string::npos) << text;
}

TEST_F(PosixLayer, OpenModesOnAnExistingFile) {
  struct Case {
    uint32_t mode;
    bool opens;
    off_t sizeAfter;
  };
  // A size of 3 afterwards means the content survived, 0 that it was truncated. The exclusive row
  // must fail on an existing file without truncating it, although its mode asks for both.
  const Case cases[] = {
      {File::kOpenRead | File::kOpenMustExist, true, 3},
      {File::kOpenWrite | File::kOpenTruncate, true, 0},
      {File::kOpenWrite | File::kOpenCreateTruncate, true, 0},
      {File::kOpenWrite | File::kOpenCreateTruncate | File::kOpenExclusive, false, 3},
      {File::kOpenReadShared | File::kOpenWriteRefresh, true, 3},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "f";
    // Written again for each row, because two of the modes empty the file.
    WriteFile(path, "abc");
    Opened file;
    EXPECT_EQ(File::Open(path.c_str(), c.mode, file.record), c.opens) << std::hex << c.mode;
    if (!c.opens) {
      EXPECT_EQ(File::GetLastError(), File::kErrorOpenFailed);
    }
    EXPECT_EQ(FileSize(path), c.sizeAfter) << std::hex << c.mode;
  }
}

// Append mode only decides where the position starts, here 100 for a file of 100 bytes. A read
// with its own offset still reaches byte 0.
TEST_F(PosixLayer, AppendStartsAtTheEndButPositionedReadsAreFree) {
  const std::string path = dir / "f";
  std::string content(100, '.');
  content[0] = 'A';
  WriteFile(path, content);
  Opened file;
  ASSERT_TRUE(File::Open(path.c_str(), kReadWriteExisting | File::kOpenAppend, file.record));
  int64_t position = -1;
  ASSERT_TRUE(File::GetPos(file.record, position));
  EXPECT_EQ(position, 100);
  char first = 0;
  EXPECT_TRUE(File::Read(file.record, &first, 0, 1));
  EXPECT_EQ(first, 'A');
}

// POSIX keeps an unlinked file alive while a descriptor is open on it. The name is gone at once,
// yet the record can still write "J" over the 'h' and read the result.
TEST_F(PosixLayer, DeleteOnOpenKeepsTheRecordUsable) {
  const std::string path = dir / "f";
  WriteFile(path, "hello");
  Opened file;
  ASSERT_TRUE(File::Open(path.c_str(), kReadWriteExisting | File::kOpenDeleteOnOpen, file.record));
  EXPECT_EQ(File::Exists(path.c_str()), File::kMissing);
  EXPECT_TRUE(File::Write(file.record, "J", 0, 1));
  char text[5];
  EXPECT_TRUE(File::Read(file.record, text, 0, 5));
  EXPECT_EQ(std::string(text, 5), "Jello");
}

// To POSIX a backslash is an ordinary character in a name, so without the conversion these calls
// would make entries with backslashes in their names. The record stores the converted path.
TEST_F(PosixLayer, BackslashesAreSeparators) {
  ASSERT_TRUE(File::CreateDirectory((dir.path() + "\\sub").c_str(), false));
  EXPECT_TRUE(PathExists(dir / "sub"));
  Opened file;
  ASSERT_TRUE(File::Open((dir.path() + "\\sub\\f").c_str(), File::kOpenWrite, file.record));
  EXPECT_STREQ(file.record->path, (dir / "sub/f").c_str());
  EXPECT_TRUE(PathExists(dir / "sub/f"));
}

// Both opens come from one process and still conflict, so the lock belongs to the open file.
// Record locks from fcntl() belong to the process and would let the second writer in.
TEST_F(PosixLayer, FileLockingTakesAnExclusiveLockForWriters) {
  const std::string path = dir / "f";
  WriteFile(path, "x");
  // Returns the previous setting, hence false here and true when it is switched off below. It
  // outlives the records opened under it, so it must be switched off before the last two opens.
  ASSERT_FALSE(System_File::EnableFileLocking(true));
  {
    Opened first, second, shared;
    ASSERT_TRUE(File::Open(path.c_str(), File::kOpenWrite, first.record));
    EXPECT_FALSE(File::Open(path.c_str(), File::kOpenWrite, second.record));
    EXPECT_EQ(File::GetLastError(), File::kErrorOpenFailed);
    // An exact match: a refused lock gives neither an error number nor the path, unlike a missing
    // file.
    EXPECT_EQ(NewestErrorText(), "Posix Open");
    EXPECT_TRUE(File::Open(path.c_str(), File::kOpenWrite | File::kOpenReadShared, shared.record))
        << "a writer with the shared-read bit takes no lock";
  }
  EXPECT_TRUE(System_File::EnableFileLocking(false));
  Opened a, b;
  EXPECT_TRUE(File::Open(path.c_str(), File::kOpenWrite, a.record));
  EXPECT_TRUE(File::Open(path.c_str(), File::kOpenWrite, b.record));
}

// ---- Reads and writes -------------------------------------------------------

TEST_F(PosixLayer, ReadingPastTheEndSucceedsWithFewerBytes) {
  const std::string path = dir / "f";
  WriteFile(path, std::string(100, 'r'));
  Opened file;
  ASSERT_TRUE(File::Open(path.c_str(), kReadExisting, file.record));
  File::SetLastError(0);
  char buffer[10];
  int32_t count = 10;
  EXPECT_TRUE(File::Read(file.record, buffer, 95, &count));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(File::GetLastError(), File::kErrorEndOfFile);
  EXPECT_EQ(NewestErrorText().find("Posix Read ("), 0u);
  EXPECT_NE(NewestErrorText().find(") - End of File - " + path), std::string::npos);
}

// From position 4 the two reads take "45" and "67" and leave the position at 8. The writes then
// put "AB" at 8 and "C" at 10, so the file and the position both end at 11.
TEST_F(PosixLayer, OffsetMinusOneUsesTheCurrentPosition) {
  const std::string path = dir / "f";
  WriteFile(path, "0123456789");
  Opened file;
  ASSERT_TRUE(File::Open(path.c_str(), kReadWriteExisting, file.record));
  ASSERT_TRUE(File::SetPos(file.record, 4, File::kFromStart));
  char two[2];
  EXPECT_TRUE(File::Read(file.record, two, -1, 2));
  EXPECT_EQ(std::string(two, 2), "45");
  EXPECT_TRUE(File::Read(file.record, two, 2));
  EXPECT_EQ(std::string(two, 2), "67");
  EXPECT_TRUE(File::Write(file.record, "AB", -1, 2));
  EXPECT_TRUE(File::Write(file.record, "C", 1));
  EXPECT_EQ(ReadFile(path), "01234567ABC");
  int64_t position = 0;
  ASSERT_TRUE(File::GetPos(file.record, position));
  EXPECT_EQ(position, 11);
}

// Bit 0 of the flags marks the record's information as fresh. A write that moves no bytes must
// leave it set; a real one clears it.
TEST_F(PosixLayer, WritingNothingLeavesTheInformationFresh) {
  const std::string path = dir / "f";
  WriteFile(path, "abc");
  Opened file;
  ASSERT_TRUE(File::Open(path.c_str(), kReadWriteExisting, file.record));
  EXPECT_EQ(file.record->flags & 1, 1);
  EXPECT_TRUE(File::Write(file.record, "", 0, 0));
  EXPECT_EQ(file.record->flags & 1, 1);
  EXPECT_TRUE(File::Write(file.record, "defg", 3, 4));
  EXPECT_EQ(file.record->flags & 1, 0) << "a write makes the information stale";
  // The cleared bit makes this call query the file again: four bytes written at offset 3 give a
  // size of 7.
  EXPECT_EQ(File::GetFileInfo(file.record)->size, 7) << "and the next query refreshes it";
}

// The last error is the system's number plus 100, while the external error holds the plain number.
// A failed open differs: it gives kErrorOpenFailed.
TEST_F(PosixLayer, SystemFailuresReportTheErrorNumberPlusOneHundred) {
  const std::string path = dir / "f";
  WriteFile(path, "abc");
  Opened readOnly, writeOnly;
  ASSERT_TRUE(File::Open(path.c_str(), kReadExisting, readOnly.record));
  ASSERT_TRUE(File::Open(path.c_str(), File::kOpenWrite | File::kOpenMustExist, writeOnly.record));

  EXPECT_FALSE(File::Write(readOnly.record, "x", 0, 1));
  EXPECT_EQ(File::GetLastError(), EBADF + 100);
  EXPECT_EQ(File::GetLastExternalError(), EBADF);
  EXPECT_EQ(NewestErrorText(), "Posix Write (" + std::to_string(EBADF) + ") - " + path);

  char c;
  int32_t count = 1;
  EXPECT_FALSE(File::Read(writeOnly.record, &c, 0, &count));
  // A failed read sets the count to 0, so the requested number is not mistaken for bytes received.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(File::GetLastError(), EBADF + 100);
  EXPECT_EQ(NewestErrorText(), "Posix Read (" + std::to_string(EBADF) + ") - " + path);
}

// Each call leaves the position at the new end, and the next one builds on it: 4 from the start,
// then 4 + 6 = 10, which grows the file, then 10 - 2 = 8.
TEST_F(PosixLayer, EndOfFileSetsTheSizeAndThePosition) {
  const std::string path = dir / "f";
  WriteFile(path, "0123456789");
  Opened file;
  ASSERT_TRUE(File::Open(path.c_str(), kReadWriteExisting, file.record));
  EXPECT_TRUE(File::SetEOF(file.record, 4, File::kFromStart));
  EXPECT_EQ(FileSize(path), 4);
  EXPECT_TRUE(File::SetEOF(file.record, 6, File::kFromCurrent));
  EXPECT_EQ(FileSize(path), 10);
  EXPECT_TRUE(File::SetEOF(file.record, -2, File::kFromEnd));
  EXPECT_EQ(FileSize(path), 8);
  int64_t position = 0;
  EXPECT_TRUE(File::GetPos(file.record, position));
  EXPECT_EQ(position, 8);
  // A target before the start of the file is refused as a bad argument, not reported as a system
  // error plus 100.
  EXPECT_FALSE(File::SetPos(file.record, -5, File::kFromStart));
  EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
  EXPECT_TRUE(File::Flush(file.record));
  EXPECT_TRUE(File::SetCacheMode(file.record, File::kCacheModeNoCache));
  EXPECT_TRUE(File::SetCacheMode(file.record, 0));
}

// ---- Information and attributes ---------------------------------------------

TEST_F(PosixLayer, InformationByPathAndByRecord) {
  const std::string path = dir / "f";
  WriteFile(path, "12345");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const int64_t mtime = Tarnwick::Time::FromUnixTime64(st.st_mtime);

  File::FileInfo info{};
  ASSERT_TRUE(File::GetFileInfo(path.c_str(), &info));
  EXPECT_EQ(info.name, nullptr);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.localSize, 5);
  EXPECT_EQ(info.times[0], mtime);
  EXPECT_EQ(info.times[1], mtime);
  EXPECT_EQ(info.attributes, File::kAttributeFile);
  EXPECT_EQ(info.exists, File::kIsFile);
  EXPECT_EQ(info.isFile, 1);

  // Uses the same structure again, so the directory's answer must replace the attributes, exists
  // and isFile fields left by the file.
  ASSERT_TRUE(File::GetFileInfo(dir.path().c_str(), &info));
  EXPECT_EQ(info.attributes, File::kAttributeDirectory);
  EXPECT_EQ(info.exists, File::kIsDirectory);
  EXPECT_EQ(info.isFile, 0);

  File::FileInfo untouched{};
  // The 77 is a marker: a failed query must not write to the caller's structure.
  untouched.size = 77;
  EXPECT_FALSE(File::GetFileInfo((dir / "missing").c_str(), &untouched));
  EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
  EXPECT_EQ(untouched.size, 77);

  Opened file;
  ASSERT_TRUE(File::Open(path.c_str(), kReadWriteExisting, file.record));
  const File::FileInfo* own = File::GetFileInfo(file.record);
  // The result is the record's own information and not a copy, so later calls on the record can
  // change what it shows.
  EXPECT_EQ(own, &file.record->info);
  EXPECT_STREQ(own->name, path.c_str());
  EXPECT_EQ(own->size, 5);
  EXPECT_EQ(own->attributes, 0u);
  EXPECT_EQ(own->times[1], mtime);

  const int64_t then = Tarnwick::Time::FromUnixTime64(1'000'000'000);
  // The file keeps whole seconds, so the extra 123 is lost there, but the record keeps the exact
  // value it was given, as the last check shows.
  ASSERT_TRUE(File::SetFileModTime(file.record, then + 123));  // whole seconds are kept
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'000'000'000);
  EXPECT_EQ(file.record->info.times[1], then + 123);
}

// The file layer's own rule for the seconds a modification time gives: at
// either end of 32 bits it saturates, in between it truncates toward zero.
TEST_F(PosixLayer, ModificationTimeSecondsSaturateAtTheFileLayersThresholds) {
  const std::string path = dir / "f";
  WriteFile(path, "12345");
  Opened file;
  ASSERT_TRUE(File::Open(path.c_str(), kReadWriteExisting, file.record));
  // The times are nanoseconds counted from the start of 2000, which is 946'684'800 seconds after
  // the Unix epoch. So the second row is 1'200'798'847 + 946'684'800 = 2'147'483'647, the largest
  // signed 32-bit value, and the sixth is -3'094'168'448 + 946'684'800 = -2'147'483'648, the
  // smallest.
  const struct {
    int64_t time;
    time_t seconds;
  } cases[] = {
      {1'200'798'846'999'999'999, 2'147'483'646},  // the last time below the upper threshold
      {1'200'798'847'000'000'000, 2'147'483'647},
      {4'000'000'000'000'000'000, 2'147'483'647},
      {-946'684'800'500'000'000, 0},  // half a second before 1970 truncates toward zero
      {-3'094'168'447'999'999'999, -2'147'483'647},
      {-3'094'168'448'000'000'000, -2'147'483'648},
      {INT64_MIN, -2'147'483'648},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    ASSERT_TRUE(File::SetFileModTime(file.record, c.time));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, c.seconds);
    // The record holds the time as passed, without the limit, so for the extreme rows it differs
    // from what the file system has.
    EXPECT_EQ(file.record->info.times[1], c.time);
  }
}

TEST_F(PosixLayer, ReadOnlyAttributeTakesAndGivesWritePermission) {
  struct Case {
    mode_t before;
    uint32_t attributes;
    mode_t after;
  };
  // Only write permission changes. Read-only turns 0644 into 0444 and 0600 into 0400, and it wins
  // when kAttributeFile is given with it. Read bits are never added.
  const Case cases[] = {
      {0644, File::kAttributeFile, 0644},      // writable already
      {0444, File::kAttributeFile, 0644},      // the owner's write bit only
      {0644, File::kAttributeReadOnly, 0444},
      {0600, File::kAttributeReadOnly | File::kAttributeFile, 0400},
  };
  const std::string path = dir / "f";
  WriteFile(path, "x");
  for (const Case& c : cases) {
    // chmod() ignores the umask, so each row starts from exactly the mode it names.
    ASSERT_EQ(chmod(path.c_str(), c.before), 0);
    EXPECT_TRUE(File::SetAttributes(path.c_str(), c.attributes));
    EXPECT_EQ(Permissions(path), c.after) << std::oct << c.before << " with " << c.attributes;
  }
  EXPECT_FALSE(File::SetAttributes((dir / "missing").c_str(), File::kAttributeFile));
}

// Root may write to a file without write permission, which would make the locked file look
// writable. So the checks run as another user, and each returns its own number to show which one
// failed.
TEST_F(PosixLayer, ReadOnlyQueryAsAnUnprivilegedUser) {
  const std::string writable = dir / "writable";
  const std::string locked = dir / "locked";
  const int result = FileTest::RunUnprivileged(dir.path(), [&] {
    WriteFile(writable, "w");
    WriteFile(locked, "r");
    if (chmod(locked.c_str(), 0444) != 0) return 1;
    if (!File::IsReadOnly(locked.c_str())) return 2;
    if (File::GetLastError() != File::kErrorOpenFailed) return 3;  // the failed open said why
    File::SetLastError(0);
    // A writable file and a missing one both give false with kErrorBadArgument, so this query
    // cannot tell a caller which of the two it met.
    if (File::IsReadOnly(writable.c_str()) || File::GetLastError() != File::kErrorBadArgument) return 4;
    File::SetLastError(0);
    if (File::IsReadOnly((dir / "missing").c_str()) || File::GetLastError() != File::kErrorBadArgument) return 5;
    if (File::IsReadOnly(dir.path().c_str())) return 6;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// ---- Root characters, absolute paths and free space ---------------------------

TEST_F(PosixLayer, RootCharacters) {
  // A leading separator counts 1. Below "/Volumes/", in either case and style, the root runs
  // through the volume's name and the separator after it: 9 + 4 + 1 = 14 for "/Volumes/Data/x",
  // and 13 when nothing follows the name.
  const std::pair<const char*, int32_t> cases[] = {
      {"relative/x", 0}, {"/Users/x", 1},       {"\\x", 1},        {"/Volumes/Data/x", 14},
      {"/volumes/Data", 13}, {"/Volumes", 1}, {"\\Volumes\\D\\", 11}, {"", 0},
  };
  for (const auto& [path, count] : cases) EXPECT_EQ(File::GetRootChars(path), count) << path;
  EXPECT_EQ(File::GetRootChars(nullptr), 0);
  EXPECT_TRUE(File::IsAbsolutePath("/x"));
  EXPECT_TRUE(File::IsAbsolutePath("\\x"));
  EXPECT_FALSE(File::IsAbsolutePath("x/"));
  EXPECT_FALSE(File::IsAbsolutePath(nullptr));
}

TEST_F(PosixLayer, MakeAbsolutePathNormalises) {
  // The working directory belongs to the whole process, so it is saved here and set back at the
  // end of the test.
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_TRUE(File::SetWorkingDirectory(dir.path().c_str()));
  char cwd[PATH_MAX];
  // The expected paths start from what the system reports, because the temporary path may be
  // spelled through a link and then differs from it.
  ASSERT_TRUE(File::GetWorkingDirectory(cwd, sizeof cwd));
  const std::string here = cwd;

  // A "." or ".." is removed only when a separator follows it, so a final one stays. A ".." with
  // nothing before it to remove also stays, as in "/../a". Repeated separators shrink to one,
  // except that a leading pair is kept: "///x/" gives "//x/".
  const std::pair<const char*, std::string> cases[] = {
      {"a/./b/../c/", here + "/a/c/"},
      {"/x//y", "/x/y"},
      {"//x", "//x"},
      {"/a/.", "/a/."},  // a final "/." stays
      {"/a/b/..", "/a/b/.."},
      {"/../a", "/../a"},
      {"/a/b/../../c", "/c"},
      {"/a/b/.././c", "/a/c"},
      {"/./a", "/a"},
      {"///x/", "//x/"},
      {"/", "/"},
      {"\\x\\.\\y", "/x/y"},
      {"name", here + "/name"},
  };
  char out[PATH_MAX];
  for (const auto& [path, expected] : cases) {
    ASSERT_TRUE(File::MakeAbsolutePath(path, out, sizeof out, false)) << path;
    EXPECT_EQ(out, expected) << path;
  }

  // Links resolve in the existing leading part; a missing tail stays.
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  char resolvedDir[PATH_MAX];
  // The temporary directory may itself lie behind a link, so the expected text needs its resolved
  // form too.
  ASSERT_NE(realpath(dir.path().c_str(), resolvedDir), nullptr);
  // realpath() fails on a path that does not exist, so the tail "not/yet" has to be set aside
  // while "link" resolves to "real", and then be put back.
  ASSERT_TRUE(File::MakeAbsolutePath((dir / "link/not/yet").c_str(), out, sizeof out, true));
  EXPECT_EQ(out, std::string(resolvedDir) + "/real/not/yet");
  ASSERT_TRUE(File::MakeAbsolutePath((dir / "link/").c_str(), out, sizeof out, true));
  EXPECT_EQ(out, std::string(resolvedDir) + "/real/");

  // A result that does not fit is refused, not cut.
  char small[8];
  EXPECT_FALSE(File::MakeAbsolutePath("/abcdefgh", small, sizeof small, false));
  EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
  // Seven characters and the NUL fill the eight bytes exactly. The path refused above would need
  // ten.
  EXPECT_TRUE(File::MakeAbsolutePath("/abcdef", small, sizeof small, false));
  EXPECT_STREQ(small, "/abcdef");

  ASSERT_TRUE(File::SetWorkingDirectory(saved));
  EXPECT_FALSE(File::SetWorkingDirectory(nullptr));
  EXPECT_FALSE(File::GetWorkingDirectory(cwd, 0));
}

TEST_F(PosixLayer, FreeSpaceOfAPathNotYetMadeIsItsAncestors) {
  struct statvfs volume;
  ASSERT_EQ(statvfs(dir.path().c_str(), &volume), 0);
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Using f_bfree would
  // include the blocks kept for root.
  const int64_t expected = static_cast<int64_t>(volume.f_frsize) * static_cast<int64_t>(volume.f_bavail);
  // Nothing below the temporary directory exists here, so the answer comes from the nearest
  // ancestor that does.
  const int64_t free = File::GetFreeSpace((dir / "not/yet/created/file").c_str());
  EXPECT_GT(free, 0);
  // The volume is shared with other processes: allow for their writes.
  EXPECT_NEAR(static_cast<double>(free), static_cast<double>(expected), 64.0 * 1024 * 1024);
  EXPECT_GT(File::GetFreeSpace("/"), 0);
  // This form returns 0 for a failed query, the same answer as a full volume. The two-argument
  // form below keeps them apart.
  EXPECT_EQ(File::GetFreeSpace("no-such-relative-name"), 0);
  EXPECT_EQ(File::GetFreeSpace(""), 0);
  EXPECT_EQ(File::GetFreeSpace(nullptr), 0);

  // The reporting form tells the failed queries from a volume's answer.
  int64_t bytes = -5;
  EXPECT_TRUE(File::GetFreeSpace(dir.path().c_str(), bytes));
  EXPECT_NEAR(static_cast<double>(bytes), static_cast<double>(expected), 64.0 * 1024 * 1024);
  // The cast gives all three elements the type const char*; a bare nullptr would keep the compiler
  // from deducing the list's type.
  for (const char* failing : {"no-such-relative-name", "", static_cast<const char*>(nullptr)}) {
    bytes = -5;
    EXPECT_FALSE(File::GetFreeSpace(failing, bytes)) << (failing ? failing : "(null)");
    EXPECT_EQ(bytes, -5) << "a failed query leaves the answer alone";
  }
}

// ---- Directories --------------------------------------------------------------

TEST_F(PosixLayer, CreateDirectoryWithParents) {
  // With nothing masked, 0755 on every level shows that parents get the same permissions as the
  // last directory.
  Umask clear(0);
  const std::string deep = dir / "p/q/r";
  EXPECT_FALSE(File::CreateDirectory(deep.c_str(), false)) << "a single level needs its parent";
  ASSERT_TRUE(File::CreateDirectory(deep.c_str(), true));
  for (const char* level : {"p", "p/q", "p/q/r"}) {
    EXPECT_TRUE(File::IsDirectory((dir / level).c_str())) << level;
    EXPECT_EQ(Permissions(dir / level), 0755u) << level;
  }
  EXPECT_TRUE(File::CreateDirectory(deep.c_str(), true)) << "an existing directory counts";
  EXPECT_TRUE(File::CreateDirectory(deep.c_str(), false));

  WriteFile(dir / "file", "x");
  File::SetLastError(0);
  // A file in the middle of the path cannot become a parent, so this fails even when parents are
  // to be made.
  EXPECT_FALSE(File::CreateDirectory((dir / "file/q/r").c_str(), true));
  EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
  // An existing entry counts as success only when it is a directory.
  EXPECT_FALSE(File::CreateDirectory((dir / "file").c_str(), false));
  // Removes the last level only. The second call then fails, because the directory is already
  // gone.
  EXPECT_TRUE(File::RemoveDirectory(deep.c_str()));
  EXPECT_FALSE(File::RemoveDirectory(deep.c_str()));
  EXPECT_FALSE(File::RemoveDirectory(nullptr));
}

TEST_F(PosixLayer, ClearingTheUmaskWhileCreating) {
  Umask strict(077);
  ASSERT_TRUE(File::CreateDirectory((dir / "strict").c_str(), false, false));
  // 0755 with the bits of 077 taken away leaves 0700. The last argument lifts the mask for the
  // second directory.
  EXPECT_EQ(Permissions(dir / "strict"), 0700u);
  ASSERT_TRUE(File::CreateDirectory((dir / "cleared").c_str(), false, true));
  EXPECT_EQ(Permissions(dir / "cleared"), 0755u);
  // The mask can only be read by setting it, so this sets the value it expects to get back.
  EXPECT_EQ(umask(077), 077u) << "the umask is restored";
}

TEST_F(PosixLayer, PathsLongerThanTheBuffersAreRefusedNotCut) {
  // A real path of about 1100 characters, made by the standard library.
  std::string deep = dir.path();
  while (deep.size() < 1100) deep += "/" + std::string(200, 'd');
  // Each name has 200 characters, below the usual limit of 255 for one name, so only the length of
  // the whole path is tested.
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  const std::string file = deep + "/f";

  Opened opened;
  EXPECT_TRUE(File::Open(file.c_str(), File::kOpenWrite, opened.record)) << "open takes any length";
  EXPECT_EQ(File::Exists(file.c_str()), File::kIsFile);
  File::SetLastError(0);
  EXPECT_FALSE(File::CreateDirectory((deep + "/sub").c_str(), false));
  EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
  EXPECT_FALSE(PathExists(deep + "/sub"));
  // Cut to 1023 characters, this would name an existing ancestor.
  EXPECT_FALSE(File::RemoveDirectory(deep.c_str()));
  EXPECT_TRUE(PathExists(deep));
  // The callback would let the walk go on and succeed, so a false result can only come from the
  // refused path.
  EXPECT_FALSE(File::ProcessDirFast(deep.c_str(), nullptr, [](const File::ProcessDirParms&) { return true; },
                                    false));
  EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
  EXPECT_TRUE(File::Delete(file.c_str())) << "unlink takes any length";
}

// ---- Move and copy ------------------------------------------------------------

TEST_F(PosixLayer, MoveRenamesButNeverReplaces) {
  const std::string a = dir / "a";
  const std::string b = dir / "b";
  WriteFile(a, "A");
  WriteFile(b, "B");
  EXPECT_FALSE(File::Move(a.c_str(), b.c_str()));
  EXPECT_EQ(File::GetLastError(), File::kErrorBadArgument);
  EXPECT_EQ(ReadFile(a), "A");
  EXPECT_EQ(ReadFile(b), "B");
  EXPECT_TRUE(File::Move(a.c_str(), (dir / "c").c_str()));
  EXPECT_FALSE(PathExists(a));
  EXPECT_EQ(ReadFile(dir / "c"), "A");
  EXPECT_FALSE(File::Move((dir / "missing").c_str(), (dir / "d").c_str()));
}

// rename() cannot cross file systems, so this move has to copy the bytes and then delete the
// source.
TEST_F(PosixLayer, MoveAcrossFileSystemsCopiesAndDeletes) {
  TempDir other("/dev/shm");
  struct stat here, there;
  ASSERT_EQ(stat(dir.path().c_str(), &here), 0);
  ASSERT_EQ(stat(other.path().c_str(), &there), 0);
  // On a shared file system a plain rename would succeed and the copying route would not run, so
  // there would be nothing to test.
  if (here.st_dev == there.st_dev) GTEST_SKIP() << "/tmp and /dev/shm share a file system here";
  const std::string from = dir / "moving";
  const std::string to = other / "moved";
  WriteFile(from, std::string(300'000, 'm'));
  EXPECT_TRUE(File::Move(from.c_str(), to.c_str()));
  EXPECT_FALSE(PathExists(from));
  EXPECT_EQ(ReadFile(to), std::string(300'000, 'm'));
}

TEST_F(PosixLayer, CopyCarriesTheBytes) {
  const std::string source = dir / "source";
  std::string content(10 * 1024 * 1024 + 12345, '\0');
  // The product alone repeats every 256 bytes. The shifted term changes every 8192 bytes, so a
  // block written in its neighbour's place is noticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + (i >> 13));
  WriteFile(source, content);
  const std::string copy = dir / "copy";
  ASSERT_TRUE(File::Copy(source.c_str(), copy.c_str(), false));
  // Compared inside EXPECT_TRUE so that a failure does not print ten megabytes of content.
  EXPECT_TRUE(ReadFile(copy) == content) << "copied by the kernel: only the base layer is there";
  {
    // With another layer on the stack every chunk goes through it.
    PassingLayer passing;
    const std::string chunked = dir / "chunked";
    ASSERT_TRUE(File::Copy(source.c_str(), chunked.c_str(), false));
    EXPECT_TRUE(ReadFile(chunked) == content) << "in more than one chunk";
    // Two reads cover all 10'498'105 bytes, so the copy stops at the known size without a further
    // read to find the end.
    EXPECT_EQ(passing.reads(), 2);
  }

  // Without overwrite an existing destination stays as it is.
  WriteFile(copy, "keep");
  // Fails on opening the destination, before any byte is written, so "keep" survives.
  EXPECT_FALSE(File::Copy(source.c_str(), copy.c_str(), false));
  EXPECT_EQ(File::GetLastError(), File::kErrorOpenFailed);
  EXPECT_EQ(ReadFile(copy), "keep");
  EXPECT_TRUE(File::Copy(source.c_str(), copy.c_str(), true));
  EXPECT_EQ(FileSize(copy), static_cast<off_t>(content.size()));

  // Overwriting is allowed here, so only the missing source can be the cause, and no empty
  // destination may be left behind.
  EXPECT_FALSE(File::Copy((dir / "missing").c_str(), (dir / "x").c_str(), true));
  EXPECT_EQ(File::GetLastError(), File::kErrorNotFound);
  EXPECT_FALSE(PathExists(dir / "x"));

  // An empty file copies to an empty file.
  WriteFile(dir / "empty", "");
  // There is no byte to move, yet the destination must still be created.
  EXPECT_TRUE(File::Copy((dir / "empty").c_str(), (dir / "empty2").c_str(), false));
  EXPECT_EQ(FileSize(dir / "empty2"), 0);
}

// Opening the destination for overwriting would empty the source. The second path is spelled
// differently but names the same file, so comparing the two strings would not catch it.
TEST_F(PosixLayer, CopyOntoItselfLeavesTheFileAlone) {
  const std::string path = dir / "self";
  WriteFile(path, "precious");
  EXPECT_FALSE(File::Copy(path.c_str(), path.c_str(), true));
  EXPECT_FALSE(File::Copy(path.c_str(), (dir.path() + "/./self").c_str(), true));
  EXPECT_EQ(ReadFile(path), "precious");
}

// ---- Directory walk -------------------------------------------------------------

namespace {

// What a walk reported. Record fills it through the context pointer, and the directory stays empty
// if no entry was seen.
struct Seen {
  std::vector<std::pair<std::string, bool>> entries;
  std::string directory;
};

// Copies the name and the directory into strings of its own, so the entries can be examined after
// the walk has ended. Returning true asks for the next entry.
bool Record(const File::ProcessDirParms& parms) {
  auto* seen = static_cast<Seen*>(parms.context);
  seen->entries.emplace_back(parms.name, parms.isDirectory);
  seen->directory = parms.directory;
  return true;
}

// Looks an entry up by name, because a directory is read in no fixed order. The flag is written
// only when the entry is found.
bool Kind(const Seen& seen, const std::string& name, bool& isDirectory) {
  for (const auto& [entry, directory] : seen.entries) {
    if (entry == name) {
      isDirectory = directory;
      return true;
    }
  }
  return false;
}

}  // namespace

TEST_F(PosixLayer, WalkReportsEntriesAndFollowsLinksWhenAsked) {
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  WriteFile(dir / "file", "f");
  ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "to-dir").c_str()), 0);
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "to-file").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);

  Seen followed;
  // The last argument tells the walk to report links as themselves; false follows them. Of the six
  // entries made above, "sub", "file" and the two links with targets remain.
  ASSERT_TRUE(File::ProcessDirFast(dir.path().c_str(), &followed, &Record, false));
  EXPECT_EQ(followed.directory, dir.path()) << "the directory as passed";
  EXPECT_EQ(followed.entries.size(), 4u) << "the pipe and the dangling link are skipped";
  bool isDirectory = false;
  // Kind has to stand on the left: it sets the flag that the right side reads.
  EXPECT_TRUE(Kind(followed, "to-dir", isDirectory) && isDirectory);
  EXPECT_TRUE(Kind(followed, "to-file", isDirectory) && !isDirectory);
  EXPECT_TRUE(Kind(followed, "sub", isDirectory) && isDirectory);
  EXPECT_FALSE(Kind(followed, "dangling", isDirectory));

  Seen plain;
  ASSERT_TRUE(File::ProcessDirFast(dir.path().c_str(), &plain, &Record, true));
  // The dangling link now counts, since its target no longer matters. The pipe is still left out.
  EXPECT_EQ(plain.entries.size(), 5u);
  EXPECT_TRUE(Kind(plain, "to-dir", isDirectory) && !isDirectory) << "a link is an entry of its own";
  EXPECT_TRUE(Kind(plain, "dangling", isDirectory) && !isDirectory);
}

TEST_F(PosixLayer, WalkStopsWhenTheCallbackSaysSo) {
  WriteFile(dir / "a", "");
  WriteFile(dir / "b", "");
  int calls = 0;
  // Stopping from the callback makes the walk return false as well, so the return value alone does
  // not separate a stop from a failure.
  EXPECT_FALSE(File::ProcessDirFast(dir.path().c_str(), &calls, [](const File::ProcessDirParms& parms) {
    ++*static_cast<int*>(parms.context);
    return false;
  }, true));
  EXPECT_EQ(calls, 1);

  TempDir empty;
  calls = 0;
  // No calls for an empty directory also means that "." and ".." are not reported.
  EXPECT_TRUE(File::ProcessDirFast(empty.path().c_str(), &calls, [](const File::ProcessDirParms& parms) {
    ++*static_cast<int*>(parms.context);
    return true;
  }, true));
  EXPECT_EQ(calls, 0);

  const std::string missing = dir / "missing";
  EXPECT_FALSE(File::ProcessDirFast(missing.c_str(), nullptr, &Record, true));
  // A directory that cannot be opened gives the system's number plus 100, so 102 here, where a
  // failed file open gives kErrorOpenFailed.
  EXPECT_EQ(File::GetLastError(), ENOENT + 100);
  EXPECT_EQ(File::GetLastExternalError(), ENOENT);
  EXPECT_EQ(NewestErrorText(), "Posix ProcessDirFast (2) - " + missing);
}

// Some file systems return DT_UNKNOWN for the type of an entry, and it must then be looked up.
// Calling ClassifyEntry directly tests this on a file system that does report types.
TEST_F(PosixLayer, EntriesOfUnknownTypeAreNotFollowedByAccident) {
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);
  WriteFile(dir / "file", "");
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  using System_File::ClassifyEntry;
  using System_File::EntryKind;
  const char* d = dir.path().c_str();
  EXPECT_EQ(ClassifyEntry(fd, d, "sub", DT_UNKNOWN, true), EntryKind::kDirectory);
  EXPECT_EQ(ClassifyEntry(fd, d, "file", DT_UNKNOWN, true), EntryKind::kFile);
  // A link of unknown type is examined itself, then treated as a link.
  EXPECT_EQ(ClassifyEntry(fd, d, "link", DT_UNKNOWN, true), EntryKind::kFile);
  // With false the link is followed, so the same entry is now classed as the directory it points
  // to.
  EXPECT_EQ(ClassifyEntry(fd, d, "link", DT_UNKNOWN, false), EntryKind::kDirectory);
  // An entry can vanish between being listed and being examined. That is a failure with its own
  // error, and the text joins the directory path and the name.
  EXPECT_EQ(ClassifyEntry(fd, d, "gone", DT_UNKNOWN, true), EntryKind::kFailed);
  EXPECT_EQ(File::GetLastError(), ENOENT + 100);
  EXPECT_EQ(NewestErrorText(), "Posix ProcessDirFast (2) - " + dir.path() + "/gone");
  close(fd);
}

// ---- Odd slots ------------------------------------------------------------------

TEST_F(PosixLayer, UnsupportedSlots) {
  System_File::Stacked::FileParms parms;
  parms.op = System_File::Stacked::kOpCreate;
  // Built from the base stack's template, so the request goes to the base layer and not through
  // the process-wide stack.
  const File::FileSystemPtr base(File::FileSystem::CreateFromTemplate(&System_File::Stacked::s_basestack));
  // The create operation is refused with an error, while the sparse file calls below only return
  // false.
  EXPECT_FALSE(System_File::Stacked::Execute(base, &parms));
  EXPECT_EQ(File::GetLastError(), File::kErrorNotSupported);
  // Cleared because the later check expects 0 after the sparse calls. The open in between must
  // succeed without setting an error.
  File::SetLastError(0);
  EXPECT_FALSE(File::CheckSparseFileSupport(dir.path().c_str()));
  Opened file;
  ASSERT_TRUE(File::Open((dir / "f").c_str(), File::kOpenWrite, file.record));
  EXPECT_FALSE(File::SetSparseFile(file.record, true));
  EXPECT_FALSE(File::SetSparseRange(file.record, 0, 100));
  EXPECT_EQ(File::GetLastError(), 0) << "declined without an error";
  // The same parameters serve again with another operation, which the base layer accepts.
  parms.op = System_File::Stacked::kOpShutdown;
  EXPECT_TRUE(System_File::Stacked::Execute(base, &parms));
}
