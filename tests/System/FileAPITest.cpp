// The file interface over the live stack: the read variants, information on
// failure, whole-file loading, creation with preallocation, directory
// processing and tree removal, pattern matching, and the no-space and
// short-read paths produced by a fault-injecting layer pushed on the stack.
#include "System/FileTestSupport.h"

#include "System/File/PosixLayer.h"
#include "Tarnwick/File.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace File = Tarnwick::File;
namespace Stacked = System_File::Stacked;
using FileTest::FileSize;
using FileTest::NewestErrorText;
using FileTest::Opened;
using FileTest::PathExists;
using FileTest::Permissions;
using FileTest::ReadFile;
using FileTest::TempDir;
using FileTest::WriteFile;
using Stacked::FileParms;

namespace {

constexpr uint32_t kReadExisting = File::kOpenRead | File::kOpenMustExist;

// Base of the cases that work on real files. googletest builds a new fixture object for each case,
// so each has a directory of its own.
class FileAPI : public FileTest::FreshStack {
 protected:
  TempDir dir;
};

// Decides the super-user question for the scope.
class SuperUser {
 public:
  // 1 and 0 force the answer, and the destructor's -1 takes the override away. It does not bring
  // back an earlier override, so an inner object would also end the effect of an outer one.
  explicit SuperUser(bool yes) { System_File::OverrideSuperUser(yes ? 1 : 0); }
  ~SuperUser() { System_File::OverrideSuperUser(-1); }
};

}  // namespace

// ---- Entries ------------------------------------------------------------------

TEST_F(FileAPI, ExistsOfNullRunsNothing) {
  // Must come before any call with a real path: the stack is built on first use, and the next line
  // checks that a null path did not cause that.
  EXPECT_EQ(File::Exists(nullptr), File::kMissing);
  EXPECT_EQ((*Stacked::GetStack())->source, &Stacked::s_fileinit) << "the stack was not even built";
  WriteFile(dir / "f", "");
  EXPECT_TRUE(File::IsFile((dir / "f").c_str()));
  EXPECT_FALSE(File::IsDirectory((dir / "f").c_str()));
  EXPECT_TRUE(File::IsDirectory(dir.path().c_str()));
  EXPECT_FALSE(File::IsFile(dir.path().c_str()));
  // The overload that takes a stack answers with the kind of entry, just as the plain one does.
  EXPECT_EQ(File::Exists(File::GetFilesystem<true>(), (dir / "f").c_str()), File::kIsFile);
}

TEST_F(FileAPI, ReadVariants) {
  const std::string path = dir / "f";
  // Byte i holds the value i, so the first byte of a read shows the offset it came from.
  std::string content(100, '\0');
  for (int i = 0; i < 100; ++i) content[i] = static_cast<char>(i);
  WriteFile(path, content);
  Opened file;
  ASSERT_TRUE(File::Open(path.c_str(), kReadExisting, file.record));
  char buffer[100];

  // The form with a plain length demands all of it: from offset 50 of a 100-byte file only 50 of
  // the 100 bytes can come.
  EXPECT_FALSE(File::Read(file.record, buffer, 50, 100)) << "only 50 bytes arrived";
  int32_t count = 100;
  // With a pointer, the count is the wish going in and the number of bytes read coming out, and a
  // shortfall is no failure.
  EXPECT_TRUE(File::Read(file.record, buffer, 50, &count));
  EXPECT_EQ(count, 50);
  EXPECT_EQ(buffer[0], 50);

  // At the current position.
  ASSERT_TRUE(File::SetPos(file.record, 90, File::kFromStart));
  // Position 90 leaves 10 of the 20 bytes asked for.
  count = 20;
  EXPECT_TRUE(File::Read(file.record, buffer, &count));
  EXPECT_EQ(count, 10);
  ASSERT_TRUE(File::SetPos(file.record, 0, File::kFromStart));
  EXPECT_TRUE(File::Read(file.record, buffer, 100));
  EXPECT_FALSE(File::Read(file.record, buffer, 1)) << "at the end";

  // On a given stack only the executor's answer counts.
  const File::FileSystemPtr stack = File::GetFilesystem<false>();
  // The same short read that failed above succeeds here, so a caller that passes a stack has to
  // use the count form to notice a shortfall.
  EXPECT_TRUE(File::Read(stack, file.record, buffer, 50, 100));
  count = 100;
  EXPECT_TRUE(File::Read(stack, file.record, buffer, 50, &count));
  EXPECT_EQ(count, 50);

  // A failed count read reports 0 bytes; a failed count write leaves the count.
  Opened writeOnly;
  // A descriptor opened for writing only makes the read fail below, and the read-only `file` does
  // the same for the write.
  ASSERT_TRUE(File::Open(path.c_str(), File::kOpenWrite | File::kOpenMustExist, writeOnly.record));
  count = 10;
  EXPECT_FALSE(File::Read(writeOnly.record, buffer, 0, &count));
  EXPECT_EQ(count, 0);
  count = 10;
  EXPECT_FALSE(File::Write(file.record, buffer, 0, &count));
  EXPECT_EQ(count, 10);
  count = 10;
  EXPECT_TRUE(File::Write(stack, writeOnly.record, buffer, 0, &count));
  EXPECT_EQ(count, 10);
  EXPECT_TRUE(File::Flush(stack, writeOnly.record));
}

TEST_F(FileAPI, FailedQueriesAnswerTheFailureRecord) {
  const std::string path = dir / "f";
  WriteFile(path, "abc");
  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenMustExist, record));
  // One byte at offset 3 makes the file 4 bytes long. Since the stored information no longer fits,
  // the next query has to ask the descriptor again, which is what lets the -1 below have an
  // effect.
  ASSERT_TRUE(File::Write(record, "d", 3, 1));  // the information is stale now
  const int fd = record->fd;
  record->fd = -1;  // the record's descriptor is gone
  // Failure is told by a record with size -1, not by a null pointer, so the result can be read
  // without a check. The form with an output argument returns false instead.
  EXPECT_EQ(File::GetFileInfo(record)->size, -1);
  EXPECT_EQ(File::GetFileStreamingInfo(record)->size, -1);
  File::FileInfo info{};
  EXPECT_FALSE(File::GetFileInfo(record, &info));
  // The real descriptor has to be back before Close, or it would stay open.
  record->fd = fd;
  EXPECT_EQ(File::GetFileInfo(record)->size, 4);
  EXPECT_EQ(File::GetFileStreamingInfo(record), &record->info) << "a plain record's own information";
  EXPECT_TRUE(File::Close(record));
}

TEST_F(FileAPI, ReopenReplacesTheRecord) {
  const std::string path = dir / "f";
  WriteFile(path, "abc");
  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), kReadExisting, record));
  // Reopen takes the pointer by reference and may put another record there, so copies of the old
  // pointer must not be used afterwards. Path and mode carry over.
  ASSERT_TRUE(File::Reopen(record));
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->path, path.c_str());
  EXPECT_EQ(record->mode, kReadExisting);
  char text[3];
  EXPECT_TRUE(File::Read(record, text, 0, 3));
  // With the name gone, a mode that demands an existing file cannot open it again. The record is
  // null after that, so the test has nothing to close.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_FALSE(File::Reopen(record));
  EXPECT_EQ(record, nullptr) << "never a closed record";
}

// ---- Loading ------------------------------------------------------------------

TEST_F(FileAPI, LoadFileAddsAZeroByte) {
  const std::string path = dir / "ten";
  WriteFile(path, "0123456789");
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(Tarnwick::File::LoadFile(path.c_str(), buffer, &size, File::kOpenReadShared));
  EXPECT_EQ(size, 10u);
  // Eleven bytes are compared: the literal's own terminator stands for the zero byte added after
  // the data. The size reported stays 10 and does not count it.
  EXPECT_EQ(std::memcmp(buffer, "0123456789", 11), 0) << "ten bytes and a NUL";
  EXPECT_TRUE(Tarnwick::File::UnloadFile(buffer));
  EXPECT_TRUE(Tarnwick::File::UnloadFile(nullptr));

  WriteFile(dir / "empty", "");
  // Set to something other than null, so the check below proves that the failed load cleared it.
  // An empty file counts as a failure, too.
  buffer = &size;
  EXPECT_FALSE(Tarnwick::File::LoadFile((dir / "empty").c_str(), buffer, &size));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_FALSE(Tarnwick::File::LoadFile((dir / "missing").c_str(), buffer, nullptr));
  EXPECT_FALSE(PathExists(dir / "missing"));
}

// ---- Creation and preallocation -----------------------------------------------

TEST_F(FileAPI, CreateWithoutPreallocation) {
  const std::string path = dir / "created";
  File::PreallocParms parms;
  // A fresh parameter block already holds the outcome for a failed open, and a chunk size of
  // 1'000'000.
  EXPECT_EQ(parms.outcome, File::kPreallocOpenFailed);
  EXPECT_EQ(parms.chunkSize, 1'000'000);
  ASSERT_TRUE(File::Create(path.c_str(), File::kOpenCreateTruncate | File::kOpenWrite, &parms));
  EXPECT_EQ(parms.outcome, File::kPreallocNone);
  EXPECT_EQ(FileSize(path), 0);
  // Cleared first, so that the value found afterwards must have been written by the failing
  // Create.
  parms.outcome = 0;
  EXPECT_FALSE(File::Create((dir / "no/such/dir/f").c_str(), File::kOpenWrite, &parms));
  EXPECT_EQ(parms.outcome, File::kPreallocOpenFailed);
}

namespace {

struct Progress {
  std::vector<int64_t> reports;
  size_t allow = SIZE_MAX;  // reports answered true
};

// Records the report before deciding, so `allow` is the number of reports answered true: with 0
// the first one is already refused, yet still listed.
bool Report(int64_t done, void* context) {
  auto* progress = static_cast<Progress*>(context);
  progress->reports.push_back(done);
  return progress->reports.size() <= progress->allow;
}

}  // namespace

TEST_F(FileAPI, SlowPreallocationWritesZerosWithProgress) {
  // As a normal user the fast way is refused, which leaves the slow way to do the work.
  SuperUser no(false);
  const std::string path = dir / "slow";
  WriteFile(path, "xyz");
  Progress progress;
  File::PreallocParms parms;
  parms.size = 2'500'000;
  parms.chunkSize = 10;  // raised to the smallest chunk
  parms.callback = &Report;
  parms.context = &progress;
  const uint32_t mode = File::kOpenWrite | File::kOpenPreallocFast | File::kOpenPreallocSlow;
  ASSERT_TRUE(File::Preallocate(path.c_str(), mode, &parms)) << "the fast way declines, the slow way writes";
  EXPECT_EQ(parms.outcome, File::kPreallocZeroFilled);
  EXPECT_EQ(FileSize(path), 2'500'000);
  // Reports give the file's size so far, not the bytes added: 3 existing bytes and a chunk of
  // 1'000'000 give 1'000'003, a second chunk 2'000'003, and the last one is cut to the 499'997
  // bytes missing.
  EXPECT_EQ(progress.reports, (std::vector<int64_t>{1'000'003, 2'000'003, 2'500'000}));
  const std::string content = ReadFile(path);
  EXPECT_EQ(content.substr(0, 3), "xyz") << "from the current end";
  EXPECT_EQ(content.find_first_not_of('\0', 3), std::string::npos);

  // A longer file is cut to the size.
  parms.size = 1000;
  parms.callback = nullptr;
  ASSERT_TRUE(File::Preallocate(path.c_str(), mode, &parms));
  EXPECT_EQ(parms.outcome, File::kPreallocZeroFilled);
  EXPECT_EQ(FileSize(path), 1000);

  // Fast only, as a normal user: declined.
  parms.outcome = 0;
  // Unlike a failed open, a declined request leaves the outcome alone, so the 0 set before is
  // still there.
  EXPECT_FALSE(File::Preallocate(path.c_str(), File::kOpenWrite | File::kOpenPreallocFast, &parms));
  EXPECT_EQ(parms.outcome, 0u);
}

TEST_F(FileAPI, CancelledPreallocationLeavesAPartialFile) {
  SuperUser no(false);
  const std::string path = dir / "cancelled";
  Progress progress;
  // Refuses the first report. It comes after a whole chunk has been written, so 1'000'000 of the
  // 3'000'000 bytes remain in the file.
  progress.allow = 0;
  File::PreallocParms parms;
  parms.size = 3'000'000;
  parms.callback = &Report;
  parms.context = &progress;
  EXPECT_FALSE(File::Create(path.c_str(), File::kOpenWrite | File::kOpenCreateTruncate | File::kOpenPreallocSlow,
                            &parms));
  EXPECT_EQ(parms.outcome, File::kPreallocCancelled);
  EXPECT_EQ(File::GetLastError(), File::kErrorNotSupported);
  EXPECT_EQ(NewestErrorText(), "PreallocateSlow - canceled - " + path);
  EXPECT_EQ(FileSize(path), 1'000'000);
}

TEST_F(FileAPI, FastPreallocationReservesForTheSuperUser) {
  SuperUser yes(true);
  const std::string path = dir / "fast";
  File::StreamRecord* record = nullptr;
  // The preallocation flag only takes effect later: the overload that takes a record has no mode
  // argument and goes by the one the file was opened with.
  ASSERT_TRUE(File::Open(path.c_str(), File::kOpenWrite | File::kOpenPreallocFast, record));
  File::PreallocParms parms;
  parms.size = 5'000'000;
  EXPECT_TRUE(File::Preallocate(record, &parms)) << "the record's mode decides the ways";
  EXPECT_EQ(parms.outcome, File::kPreallocReserved);
  EXPECT_EQ(File::GetFileInfo(record)->size, 5'000'000);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes really allocated. A sparse file would have the right size
  // above and still fail here.
  EXPECT_GE(st.st_blocks * 512, 5'000'000) << "the space is allocated";
  EXPECT_TRUE(File::Close(record));

  File::PreallocParms none;
  EXPECT_FALSE(File::Preallocate(path.c_str(), File::kOpenWrite, &none)) << "no way allowed";
}

// ---- Directories ----------------------------------------------------------------

namespace {

// A layer whose walk lists b, d, a and c (d and c directories) in that order.
bool ScriptedWalk(const File::FileSystemPtr&, FileParms* parms) {
  const std::pair<const char*, bool> entries[] = {{"b", false}, {"d", true}, {"a", false}, {"c", true}};
  for (const auto& [name, isDirectory] : entries) {
    if (!parms->callback(File::ProcessDirParms{"normalised/", name, parms->context, isDirectory})) return false;
  }
  return true;
}

constexpr File::FileSystem::Functions MakeScriptedTable() {
  File::FileSystem::Functions table{};
  table.slots[Stacked::SlotOf(Stacked::kOpDirWalk)] = &ScriptedWalk;
  return table;
}
const File::FileSystem::Functions kScriptedTable = MakeScriptedTable();

struct Calls {
  std::vector<std::string> seen;
  std::string stopAt;
};

// Notes the entry as "directory|name", with a slash after directories, and then answers false if
// it is the one to stop at. The entry that stops the walk is therefore the last in `seen`.
bool Collect(const File::ProcessDirParms& parms) {
  auto* calls = static_cast<Calls*>(parms.context);
  calls->seen.push_back(std::string(parms.directory) + "|" + parms.name + (parms.isDirectory ? "/" : ""));
  return calls->stopAt != parms.name;
}

}  // namespace

TEST_F(FileAPI, ProcessDirGivesFilesFirstThenDirectories) {
  // This query makes sure the stack is built before the scripted layer is pushed on top of it.
  ASSERT_EQ(File::Exists(dir.path().c_str()), File::kIsDirectory);
  Stacked::Push(&kScriptedTable);
  Calls calls;
  EXPECT_TRUE(File::ProcessDir("as\\passed", &calls, &Collect, false));
  // The walk gives b, d, a, c. Files are passed on first and directories after them, each group in
  // walk order, under the directory string the caller gave, backslash included.
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"as\\passed|b", "as\\passed|a", "as\\passed|d/", "as\\passed|c/"}));

  // Stopping at a file means no directory is reported at all; stopping at d below still leaves out
  // c.
  Calls stopFile{{}, "a"};
  EXPECT_FALSE(File::ProcessDir("p", &stopFile, &Collect, false));
  EXPECT_EQ(stopFile.seen, (std::vector<std::string>{"p|b", "p|a"}));
  Calls stopDirectory{{}, "d"};
  EXPECT_FALSE(File::ProcessDir("p", &stopDirectory, &Collect, false));
  EXPECT_EQ(stopDirectory.seen, (std::vector<std::string>{"p|b", "p|a", "p|d/"}));
  // The scripted layer must be gone before the part on the disk, or its four names would be listed
  // again.
  EXPECT_TRUE(Stacked::Pop(&kScriptedTable));

  // On the disk, files and directories each keep the walk's order.
  WriteFile(dir / "file", "");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  Calls real;
  EXPECT_TRUE(File::ProcessDir(dir.path().c_str(), &real, &Collect, true));
  // One entry of each kind, so the result does not depend on the order in which the file system
  // lists them.
  EXPECT_EQ(real.seen, (std::vector<std::string>{dir.path() + "|file", dir.path() + "|sub/"}));
  EXPECT_FALSE(File::ProcessDir((dir / "missing").c_str(), &real, &Collect, true));
}

TEST_F(FileAPI, DirectoryEmptiness) {
  EXPECT_TRUE(File::IsDirectoryEmpty(dir.path().c_str()));
  WriteFile(dir / ".hidden", "");
  EXPECT_FALSE(File::IsDirectoryEmpty(dir.path().c_str()));
  const std::string missing = dir / "missing";
  // A missing directory also answers false, so only the last error tells it from one that has
  // entries.
  EXPECT_FALSE(File::IsDirectoryEmpty(missing.c_str()));
  // System errors are reported as errno + 100: ENOENT is 2 and gives 102, while the text keeps the
  // plain 2.
  EXPECT_EQ(File::GetLastError(), ENOENT + 100);
  EXPECT_EQ(NewestErrorText(), "Posix ProcessDirFast (2) - " + missing);
}

TEST_F(FileAPI, TreeRemovalStaysInsideTheTree) {
  TempDir outside;
  WriteFile(outside / "keep", "keep");
  const std::string tree = dir / "tree";
  ASSERT_TRUE(File::CreateDirectory((tree + "/a/b").c_str(), true));
  WriteFile(tree + "/top", "t");
  WriteFile(tree + "/a/b/deep", "d");
  WriteFile(tree + "/a/locked", "l");
  ASSERT_EQ(chmod((tree + "/a/locked").c_str(), 0444), 0);
  // A hard link shares the inode, so the mode given to the file during removal can still be read
  // here once the tree is gone.
  ASSERT_EQ(link((tree + "/a/locked").c_str(), (outside / "locked-link").c_str()), 0);  // shares the mode
  ASSERT_EQ(symlink(outside.path().c_str(), (tree + "/a/out").c_str()), 0);

  EXPECT_FALSE(File::RemoveDirectoryContents((tree + "/top").c_str(), true)) << "not a directory";
  ASSERT_TRUE(File::RemoveDirectoryAndContents(tree.c_str(), true));
  EXPECT_FALSE(PathExists(tree));
  EXPECT_EQ(ReadFile(outside / "keep"), "keep") << "the link was removed, not followed";
  // 0444 with the owner's write bit 0200 added gives 0644; group and others gain nothing.
  EXPECT_EQ(Permissions(outside / "locked-link"), 0644u) << "made writable (owner only) before deletion";

  // Without clearing, the read-only file keeps its mode until it goes.
  ASSERT_TRUE(File::CreateDirectory(tree.c_str(), false));
  WriteFile(tree + "/locked", "l");
  ASSERT_EQ(chmod((tree + "/locked").c_str(), 0444), 0);
  ASSERT_EQ(link((tree + "/locked").c_str(), (outside / "second-link").c_str()), 0);
  // Unlinking needs write permission on the directory and not on the file, so a 0444 file goes
  // without a change of mode. The trailing slash is accepted as well.
  EXPECT_TRUE(File::RemoveDirectoryAndContents((tree + "/").c_str(), false));
  EXPECT_EQ(Permissions(outside / "second-link"), 0444u);
}

TEST_F(FileAPI, TreeRemovalRemovesWhatItCan) {
  const std::string tree = dir / "tree";
  // Permission bits do not hold back the super-user, so the body must run as another user for the
  // 0555 directory to block anything. Each step returns a number of its own, which tells in the
  // failure message where it ended.
  const int result = FileTest::RunUnprivileged(dir.path(), [&] {
    if (!File::CreateDirectory((tree + "/stuck").c_str(), true)) return 1;
    WriteFile(tree + "/stuck/inside", "i");
    WriteFile(tree + "/free", "f");
    if (chmod((tree + "/stuck").c_str(), 0555) != 0) return 2;  // its entries cannot go
    // Removal must report failure and still have deleted `free`: one entry that cannot go does not
    // end the work on its siblings.
    if (File::RemoveDirectoryAndContents(tree.c_str(), true)) return 3;
    if (PathExists(tree + "/free")) return 4;
    if (!PathExists(tree + "/stuck/inside")) return 5;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(FileAPI, EnsureFileDirectoryExists) {
  // A bare name has no directory part, so there is nothing to make and the call succeeds.
  EXPECT_TRUE(File::EnsureFileDirectoryExists("name"));
  EXPECT_FALSE(PathExists("name"));
  const std::string file = dir / "x/y/z/file";
  ASSERT_TRUE(File::EnsureFileDirectoryExists(file.c_str()));
  EXPECT_TRUE(File::IsDirectory((dir / "x/y/z").c_str()));
  EXPECT_FALSE(PathExists(file));
  // Asking again succeeds although the directories are already there.
  EXPECT_TRUE(File::EnsureFileDirectoryExists(file.c_str()));
}

// ---- Patterns ---------------------------------------------------------------------

TEST(SimpleGlob, MatchesWholeTextsIgnoringCase) {
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  };
  // A backslash makes the next character literal, and one at the pattern's end stands for itself.
  // "abcbd" against "a*bd" needs a second try: the first b after the star is followed by c, so the
  // star has to stretch to the next b.
  const Case cases[] = {
      {"File.TXT", "*.txt", true}, {"abc", "a?c", true},      {"ac", "a?c", false},
      {"a*c", "a\\*c", true},      {"abc", "a\\*c", false},   {"ABC", "*b*", true},
      {"", "*", true},             {"", "*?", false},         {"x", "*?", true},
      {"abc", "abc", true},        {"abc", "ab", false},      {"ab", "abc", false},
      {"a\\", "a\\", true},        {"ab", "a\\", false},      {"aXbXc", "a*b*c", true},
      {"abcbd", "a*bd", true},     {"abcbe", "a*bd", false},  {"abc", "***c", true},
      {"Setup.kvl", "setup.KV?", true}, {"x.kvl.bak", "*.kvl", false},
  };
  for (const Case& c : cases) EXPECT_EQ(File::SimpleGlob(c.text, c.pattern), c.matches) << c.text << " ~ " << c.pattern;
  // Backtracking stays cheap on patterns that fail late.
  const std::string text(4000, 'a');
  // The text has no b, so the match can fail only at the very end. A matcher that tried every
  // split between all the stars would practically not finish on 4000 characters.
  EXPECT_FALSE(File::SimpleGlob(text.c_str(), "*a*a*a*a*a*a*a*a*a*a*b"));
}

// ---- Faults -------------------------------------------------------------------------

namespace {

// A layer that can make reads short and run writes or size changes out of
// space; everything else passes to the layers below.
struct Faults {
  int32_t readLimit = -1;     // at most this many bytes per read (-1: no limit)
  // Shared by successive writes and counted down by each, so a limit can fall in the middle of a
  // longer operation.
  int64_t writeBudget = -1;   // bytes that still fit (-1: no limit)
  bool endOfFileNoSpace = false;
} g_faults;

// Asks the lower layers for less by way of a copy and then hands the smaller count back: 64 bytes
// wanted with a limit of 16 give 16. The error is set after the lower call, which could otherwise
// overwrite it, and the result stays that of the read, so a short read still counts as success.
bool FaultRead(const File::FileSystemPtr& self, FileParms* parms) {
  if (g_faults.readLimit < 0 || parms->count <= g_faults.readLimit) return Stacked::PassDown(self, parms);
  FileParms shorter = *parms;
  shorter.count = g_faults.readLimit;
  const bool result = Stacked::Execute(self->lower, &shorter);
  parms->count = shorter.count;
  File::SetLastError(File::kErrorEndOfFile);
  return result;
}

// Writes what still fits and fails once something is left over, with the count telling how much
// went through. With 40 bytes left, a write of 100 puts 40 on the disk, returns false and leaves a
// budget of 0; the next write does not reach the lower layers.
bool FaultWrite(const File::FileSystemPtr& self, FileParms* parms) {
  if (g_faults.writeBudget < 0) return Stacked::PassDown(self, parms);
  const int32_t wanted = parms->count;
  FileParms fitting = *parms;
  fitting.count = static_cast<int32_t>(wanted < g_faults.writeBudget ? wanted : g_faults.writeBudget);
  if (fitting.count > 0 && !Stacked::Execute(self->lower, &fitting)) return false;
  g_faults.writeBudget -= fitting.count;
  parms->count = fitting.count;
  if (fitting.count == wanted) return true;
  // Sets the three places a caller may look at: the last error with its base added, the plain
  // errno as external error, and a line on the error stack.
  File::SetLastError(ENOSPC + File::kErrorSystemBase);
  File::SetLastExternalError(ENOSPC);
  File::AddToLastErrorStack(ENOSPC + File::kErrorSystemBase, "Posix Write (28) - out of space",
                            Tarnwick::Debug::kCategoryFileLayer);
  return false;
}

// Sets only the last error and changes nothing in the file, so a caller has to pass this code on
// by itself.
bool FaultSetEOF(const File::FileSystemPtr& self, FileParms* parms) {
  if (!g_faults.endOfFileNoSpace) return Stacked::PassDown(self, parms);
  File::SetLastError(File::kErrorNoSpace);
  return false;
}

constexpr File::FileSystem::Functions MakeFaultTable() {
  File::FileSystem::Functions table{};
  // The read and write functions each serve two operations, so the limits hold for both of them.
  table.slots[Stacked::SlotOf(Stacked::kOpRead)] = &FaultRead;
  table.slots[Stacked::SlotOf(Stacked::kOpReadP)] = &FaultRead;
  table.slots[Stacked::SlotOf(Stacked::kOpWrite)] = &FaultWrite;
  table.slots[Stacked::SlotOf(Stacked::kOpWriteP)] = &FaultWrite;
  table.slots[Stacked::SlotOf(Stacked::kOpSetEOF)] = &FaultSetEOF;
  return table;
}
const File::FileSystem::Functions kFaultTable = MakeFaultTable();

class Faulty : public FileAPI {
 protected:
  void SetUp() override {
    FileAPI::SetUp();
    // The faults are global and outlive the fixture, so they are reset before and after each case.
    // The Exists call then has the stack built before the layer goes on top.
    g_faults = Faults{};
    ASSERT_EQ(File::Exists(dir.path().c_str()), File::kIsDirectory);
    Stacked::Push(&kFaultTable);
  }
  void TearDown() override {
    // Takes the layer off before the base class cleans up. EXPECT and not ASSERT, so the rest of
    // the teardown runs even if this fails.
    EXPECT_TRUE(Stacked::Pop(&kFaultTable));
    g_faults = Faults{};
    FileAPI::TearDown();
  }
};

}  // namespace

TEST_F(Faulty, ShortReads) {
  const std::string path = dir / "f";
  WriteFile(path, std::string(64, 's'));
  g_faults.readLimit = 16;
  Opened file;
  ASSERT_TRUE(File::Open(path.c_str(), kReadExisting, file.record));
  char buffer[64];
  EXPECT_FALSE(File::Read(file.record, buffer, 0, 64)) << "the exact form sees the shortfall";
  int32_t count = 64;
  EXPECT_TRUE(File::Read(file.record, buffer, 0, &count));
  EXPECT_EQ(count, 16);

  // Both start with recognisable values: a failed load must set the pointer to null but leave the
  // size at 99.
  void* loaded = &count;
  uint32_t size = 99;
  EXPECT_FALSE(Tarnwick::File::LoadFile(path.c_str(), loaded, &size));
  EXPECT_EQ(loaded, nullptr) << "no freed block is handed out";
  EXPECT_EQ(size, 99u);

  // A copy whose source reads short removes its partial destination.
  EXPECT_FALSE(File::Copy(path.c_str(), (dir / "copy").c_str(), false));
  // The code set by the fault layer is still the last error, so removing the partial copy did not
  // replace it.
  EXPECT_EQ(File::GetLastError(), File::kErrorEndOfFile);
  EXPECT_FALSE(PathExists(dir / "copy"));
}

TEST_F(Faulty, NoSpaceLeft) {
  const std::string source = dir / "source";
  WriteFile(source, std::string(100'000, 'c'));
  // Less than the 100'000 bytes of the source, so the copy runs out of space partway.
  g_faults.writeBudget = 40'000;
  EXPECT_FALSE(File::Copy(source.c_str(), (dir / "copy").c_str(), false));
  EXPECT_EQ(File::GetLastError(), ENOSPC + File::kErrorSystemBase);
  EXPECT_EQ(File::GetLastExternalError(), ENOSPC);
  EXPECT_FALSE(PathExists(dir / "copy")) << "the partial destination is removed";
  EXPECT_EQ(ReadFile(source), std::string(100'000, 'c'));

  // The slow preallocation reports its own failure over the write's.
  SuperUser no(false);
  // With the default chunk of 1'000'000 the first chunk fits and the second gets only 500'000
  // bytes. The file is left at 1'500'000: unlike a copy, a failed preallocation keeps what was
  // written.
  g_faults.writeBudget = 1'500'000;
  const std::string prealloc = dir / "prealloc";
  File::PreallocParms parms;
  parms.size = 3'000'000;
  EXPECT_FALSE(File::Preallocate(prealloc.c_str(), File::kOpenWrite | File::kOpenPreallocSlow, &parms));
  EXPECT_EQ(File::GetLastError(), File::kErrorNotSupported);
  EXPECT_EQ(NewestErrorText(), "PreallocateSlow - filewrite - " + prealloc);
  EXPECT_EQ(parms.outcome, File::kPreallocOpenFailed);
  EXPECT_EQ(FileSize(prealloc), 1'500'000);

  // Cutting a longer file that runs out of space fails with error 11.
  g_faults.writeBudget = -1;
  g_faults.endOfFileNoSpace = true;
  parms.size = 10;
  EXPECT_FALSE(File::Preallocate(prealloc.c_str(), File::kOpenWrite | File::kOpenPreallocSlow, &parms));
  EXPECT_EQ(File::GetLastError(), File::kErrorNoSpace);
}
