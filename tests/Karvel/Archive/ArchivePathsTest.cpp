// Archives opened by path: paths resolved against the base path, the
// opener's codes when a path leads nowhere or cannot be opened, directories
// opened as archives, views of archives and of views, and the consistency
// check of an archive's tables in archive-relative positions.
#include "Karvel/Support/ArchiveFiles.h"
#include "Karvel/Support/Diagnostics.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace KarvelFixtures;
using namespace KarvelTest;
using System_SFile::ArchivePtr;

namespace {

// Writes small archives to a scratch directory and opens them through the engine's public calls,
// then compares the handles, names, error codes and records that come back. The fixture resets the
// engine's global state before each test and keeps the handles it opened in a list, so a test that
// stops early still has them closed. Tests that close a handle themselves go through Close, which
// takes it off that list first. Where the public calls don't show enough, a test takes a guard on
// the record or reads its slot. Such guards count as references, so their scope decides when a
// closed archive really goes.
class ArchivePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first because it also puts the settings back to their defaults. A base path
    // set by one test is gone for the next, and a setting made before this call would be lost.
    System_KVLGlobals::Destroy();
    SFileDisableRepairOnDemand(true);
    ClearErrors();
  }
  // Guards local to the test body are already gone here, so these closes can drop the last
  // references while the files still exist.
  void TearDown() override { m_open.clear(); }

  // Opens by path; 0 on failure. Archives opened here are closed at the end.
  uint64_t Open(const std::string& path, uint32_t flags = 0, int priority = 1) {
    // Starts non-zero so that the check below proves a failed open writes 0 itself.
    uint64_t handle = 7;
    if (!SFileOpenArchive(path.c_str(), priority, flags, &handle)) {
      EXPECT_EQ(handle, 0u);
      return 0;
    }
    m_open.emplace_back(handle);
    return handle;
  }
  uint64_t View(uint64_t archive, const char* subPath, int priority = 1) {
    uint64_t handle = 7;
    if (!SFileOpenArchiveView(archive, subPath, priority, &handle)) {
      EXPECT_EQ(handle, 0u);
      return 0;
    }
    m_open.emplace_back(handle);
    return handle;
  }
  bool Close(uint64_t handle) {
    // The wrapper gives up the handle before it is erased. Otherwise erasing it would close the
    // archive, and the explicit close below would be a second one.
    std::erase_if(m_open, [handle](Tarnwick::Karvel::ScopedArchive& open) {
      return open.get() == handle && open.Release();
    });
    return SFileCloseArchive(handle);
  }

  // An archive gives its path, a view gives the path, a # and its prefix, and a directory gives
  // its prefix alone.
  static std::string FullName(uint64_t handle) {
    char name[1024];
    EXPECT_TRUE(SFileGetArchiveFullName(handle, name, sizeof(name)));
    return name;
  }

  ArchiveFiles files;

 private:
  // Declared after the files, so it is destroyed before them.
  std::vector<Tarnwick::Karvel::ScopedArchive> m_open;
};

}  // namespace

// ---- Paths ----------------------------------------------------------------------

TEST_F(ArchivePathsTest, AbsoluteAndMissingPaths) {
  const std::string path = files.Write(Build(SmallArchive()).bytes);
  const uint64_t first = Open(path);
  ASSERT_NE(first, 0u);
  char name[1024];
  SFileGetArchiveName(first, name, sizeof(name));
  EXPECT_EQ(path, name);
  // Two opens of one path: two records, each closed on its own.
  const uint64_t second = Open(path);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(Close(first));
  // Starts as the opposite of the expected answer, so a call that succeeds without writing it is
  // caught.
  bool isArchive = false;
  EXPECT_TRUE(SFileIsArchiveKVL(second, &isArchive));
  EXPECT_TRUE(isArchive);

  const std::string missing = files.dir() / "missing.kvl";
  ClearErrors();
  EXPECT_EQ(Open(missing), 0u);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorFileNotFound);
  EXPECT_EQ(NewestError(), "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - " + missing);
  // A file that holds no archive.
  const std::string text = files.Write(Bytes(5000, 'x'), "text.kvl");
  EXPECT_EQ(Open(text), 0u);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorNotArchive);
  // The file is found and opened, so the failure comes from a later step than for the missing
  // file, and the message names OpenArchive instead of SFileOpenArchive.
  EXPECT_EQ(NewestError(), "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - " + text);
}

TEST_F(ArchivePathsTest, RelativePathsResolveUnderTheBasePath) {
  const std::string path = files.Write(Build(SmallArchive()).bytes, "relative.kvl");
  ASSERT_TRUE(SFileSetBasePath(files.dir().path().c_str()));
  const uint64_t handle = Open("relative.kvl");
  ASSERT_NE(handle, 0u);
  char name[1024];
  SFileGetArchiveName(handle, name, sizeof(name));
  EXPECT_EQ(path, name);  // the resolved absolute path
  EXPECT_EQ(SFileGetArchiveHandle(path.c_str()), handle);
  // Lookup compares with the stored absolute path and does not resolve its argument against the
  // base path.
  EXPECT_EQ(SFileGetArchiveHandle("relative.kvl"), 0u);

  ClearErrors();
  EXPECT_EQ(Open("elsewhere.kvl"), 0u);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorFileNotFound);
  EXPECT_EQ(NewestError(), "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - " + (files.dir() / "elsewhere.kvl"));
}

TEST_F(ArchivePathsTest, AFileTheSystemRefusesToOpen) {
  const std::string path = files.Write(Build(SmallArchive()).bytes, "locked.kvl");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // Run without privileges because root can open a file whatever its mode bits say. The result
  // tells which step went wrong: 1 the open succeeded, 2 the code was wrong, 3 the message was
  // wrong.
  const int result = FileTest::RunUnprivileged(files.dir().path(), [&] {
    uint64_t handle = 0;
    if (SFileOpenArchive(path.c_str(), 1, 0, &handle)) return 1;
    if (SFileGetLastError() != Tarnwick::Karvel::kErrorOpenFailed) return 2;
    return NewestError() == "SFileOpenArchive - Open Failed - " + path ? 0 : 3;
  });
  EXPECT_EQ(result, 0);
}

// ---- Directories ------------------------------------------------------------------

TEST_F(ArchivePathsTest, ADirectoryOpensAsAnArchiveOfItsFiles) {
  const std::string folder = files.dir() / "tree";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
  const uint64_t handle = Open(folder);
  ASSERT_NE(handle, 0u);
  bool isArchive = true;
  EXPECT_TRUE(SFileIsArchiveKVL(handle, &isArchive));
  EXPECT_FALSE(isArchive);
  HSFILERecord* file = nullptr;
  EXPECT_FALSE(SFileGetArchiveFileHandle(handle, &file));
  ArchivePtr record(handle);
  EXPECT_EQ(record->name[0], '\0');
  EXPECT_EQ(record->pathPrefix.c_str(), folder + "/");
  EXPECT_EQ(FullName(handle), folder + "/");  // only the prefix is set
  EXPECT_EQ(SFileGetArchiveHandle("", (folder + "/").c_str()), handle);

  // A view of it is the sub-directory opened the same way.
  const uint64_t sub = View(handle, "sub");
  ASSERT_NE(sub, 0u);
  ArchivePtr subRecord(sub);
  // Unlike a view of an archive, this record stands alone and refers to no parent. Its prefix also
  // keeps forward slashes.
  EXPECT_EQ(subRecord->parentHandle, 0u);
  EXPECT_EQ(subRecord->pathPrefix.c_str(), folder + "/sub/");
}

// ---- Views --------------------------------------------------------------------------

TEST_F(ArchivePathsTest, ViewsOfArchivesAndOfViews) {
  const std::string path = files.Write(Build(SmallArchive()).bytes);
  const uint64_t archive = Open(path);
  const uint64_t view = View(archive, "data/");
  ASSERT_NE(view, 0u);
  bool isView = false;
  EXPECT_TRUE(SFileIsArchiveView(view, &isView));
  EXPECT_TRUE(isView);
  EXPECT_EQ(FullName(view), path + "#data\\");
  EXPECT_EQ(SFileGetArchiveHandle(path.c_str(), "DATA\\"), view);
  // The view shares the archive's path, yet a lookup without a prefix must find the archive
  // itself.
  EXPECT_EQ(SFileGetArchiveHandle(path.c_str()), archive);
  {
    ArchivePtr record(view);
    EXPECT_EQ(record->parentHandle, archive);
    EXPECT_EQ(record->archiveFile->get(), ArchivePtr(archive)->archiveFile->get());  // the same open file
  }

  // A view of the view is a view of the archive with the joined sub-path.
  const uint64_t nested = View(view, "inner");
  ASSERT_NE(nested, 0u);
  ArchivePtr nestedRecord(nested);
  EXPECT_EQ(nestedRecord->parentHandle, archive);
  EXPECT_EQ(nestedRecord->pathPrefix.c_str(), std::string("data\\inner\\"));

  // The views keep the archive alive after its close, and load its tables.
  EXPECT_TRUE(Close(archive));
  EXPECT_TRUE(nestedRecord->InitializeTables());
  // Read straight from the slot, which takes no reference and so leaves the count under test
  // alone.
  System_SFile::ARCHIVEREC* parent = System_KVLGlobals::GetArchiveTable().Get(archive).record.load();
  ASSERT_NE(parent, nullptr);
  EXPECT_TRUE(parent->tablesInitialised.load());
  EXPECT_TRUE(Close(view));
  EXPECT_TRUE(Close(nested));
  // Both views are closed, but nestedRecord is still in scope. Its reference keeps the nested view
  // from being finalised, and that view keeps its reference on the archive.
  EXPECT_NE(System_KVLGlobals::GetArchiveTable().Get(archive).count.load(), 0);  // the guard
}

TEST_F(ArchivePathsTest, TheLastViewsCloseFreesTheViewedArchive) {
  const uint64_t archive = Open(files.Write(Build(SmallArchive()).bytes));
  const uint64_t view = View(archive, "data");
  EXPECT_TRUE(Close(archive));
  EXPECT_NE(System_KVLGlobals::GetArchiveTable().Get(archive).count.load(), 0);
  // Finalising the view gives back its reference on the archive. That is the last one, so both
  // slots become free in this one call.
  EXPECT_TRUE(Close(view));
  EXPECT_EQ(System_KVLGlobals::GetArchiveTable().Get(archive).count.load(), 0);
  EXPECT_EQ(System_KVLGlobals::GetArchiveTable().Get(view).count.load(), 0);
  EXPECT_EQ(View(archive, "data"), 0u);  // the handle names nothing now
}

// ---- The consistency check -------------------------------------------------------------

TEST_F(ArchivePathsTest, CheckingTheTables) {
  struct Case {
    const char* what;
    std::function<void(ArchiveRecipe&)> apply;
    bool consistent;
  };
  // Each case changes the recipe before the archive is built, and patchBlock alters the finished
  // block entry. Moving a position back by one byte is enough to overlap the file before it, while
  // adding 1 << 20 puts the data 1048576 bytes further on.
  const Case cases[] = {
      {"a clean archive", [](ArchiveRecipe&) {}, true},
      {"behind user data (positions are archive-relative)",
       [](ArchiveRecipe& s) {
         // With the leading bytes, the archive no longer starts at the beginning of the file. A
         // check that used file positions would fail here.
         s.userData = Bytes(3000, 0x42);
         s.leading = Bytes(512, 0);
       },
       true},
      {"an empty file between others",
       [](ArchiveRecipe& s) { s.files.insert(s.files.begin() + 1, FileRecipe{.name = "empty", .flags = kFlagExists}); },
       true},
      {"a deleted hash entry",
       [](ArchiveRecipe& s) { s.hashSlots = {{0, HashEntryFor("gone", kHashDeleted)}}; }, false},
      {"data overlapping the previous file's",
       [](ArchiveRecipe& s) { s.files[1].patchBlock = [](BlockEntry& b) { b.position -= 1; }; }, false},
      {"data beyond the archive's end",
       [](ArchiveRecipe& s) { s.files[2].patchBlock = [](BlockEntry& b) { b.position += 1 << 20; }; }, false},
      {"files out of index order",
       [](ArchiveRecipe& s) { s.files[0].patchBlock = [](BlockEntry& b) { b.position += 200; }; }, false},
      {"a delete marker anywhere",
       [](ArchiveRecipe& s) {
         s.files.push_back({.name = "marker", .flags = kFlagExists | kFlagDeleteMarker});
         // Position 0 with 5 stored bytes would break the order of any ordinary file. The check
         // must pass over delete markers.
         s.files.back().patchBlock = [](BlockEntry& b) {
           b.position = 0;
           b.storedSize = 5;
         };
       },
       true},
      {"no list file", [](ArchiveRecipe& s) { s.listFile = false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh recipe for each case, so no change carries over to the next.
    ArchiveRecipe recipe = SmallArchive(1);
    c.apply(recipe);
    const uint64_t handle = Open(files.Write(Build(recipe).bytes));
    // Inconsistent archives open all the same; only the check tells them apart.
    ASSERT_NE(handle, 0u);
    const CapturedDiagnostics quiet;  // what the engine says is not looked at here
    EXPECT_EQ(SFileCheckArchiveTables(handle), c.consistent);
    Close(handle);
  }
  // The low byte, 0x34, picks slot 52, but that slot does not hold this handle, so the check
  // answers false.
  EXPECT_FALSE(SFileCheckArchiveTables(0x1234));
}

TEST_F(ArchivePathsTest, CheckingTheTablesOfAView) {
  const uint64_t archive = Open(files.Write(Build(SmallArchive(3)).bytes));
  const uint64_t view = View(archive, "data");
  EXPECT_TRUE(SFileCheckArchiveTables(view));
}

// ---- Patch metadata and signatures -------------------------------------------------

TEST_F(ArchivePathsTest, PatchMetadataIsLoadedOnceWithItsTerminator) {
  ArchiveRecipe recipe = SmallArchive(1);
  const std::string text = "base=1.2.3.4\npatch=1.2.3.5\n";
  recipe.files.push_back({.name = "(patch_metadata)", .data = Bytes(text.begin(), text.end()), .flags = kFlagExists});
  const uint64_t handle = Open(files.Write(Build(recipe).bytes));
  Tarnwick::Util::Buffer<4096ul, char> out;
  ASSERT_TRUE(SFileGetPatchMetadata(handle, out));
  // The text is 27 characters, so the buffer holds 28 with the terminator. The next line relies on
  // it to read the data as a C string.
  ASSERT_EQ(out.Count(), text.size() + 1);
  EXPECT_EQ(std::string(out.Data()), text);
  {
    ArchivePtr record(handle);
    // The flag is read under its own mutex, and the block ends before the next call so that the
    // lock is not held across it.
    Tarnwick::Lock::ScopedMutex held(record->patchMetadataLock.mutex);
    EXPECT_TRUE(record->patchMetadataLoaded);
  }
  ASSERT_TRUE(SFileGetPatchMetadata(handle, out));

  const uint64_t without = Open(files.Write(Build(SmallArchive(1)).bytes));
  EXPECT_FALSE(SFileGetPatchMetadata(without, out));
  // The metadata was added last, so back() is its entry.
  recipe.files.back().data.clear();  // an empty one does not load
  const uint64_t empty = Open(files.Write(Build(recipe).bytes));
  EXPECT_FALSE(SFileGetPatchMetadata(empty, out));
  EXPECT_FALSE(SFileGetPatchMetadata(0x1234, out));
}

TEST_F(ArchivePathsTest, FileSignaturesMarkTheirEntries) {
  const uint64_t handle = Open(files.Write(Build(SmallArchive(1)).bytes));
  Tarnwick::Util::Digest<16> md5;
  Tarnwick::Util::MD5::Hash(md5, "readme");
  EXPECT_FALSE(IsFileSignatureChecked("readme.txt"));
  // The signature calls take only a name, so they depend on the archive opened above still being
  // open.
  EXPECT_TRUE(SetFileSignature("readme.txt", md5));
  EXPECT_TRUE(IsFileSignatureChecked("README.TXT"));
  Tarnwick::Util::Digest<16> stored;
  {
    // The digests are read with the record locked, and the lock is dropped before the next lookups
    // by name.
    System_SFile::ArchivePtrLocked record(handle);
    record->AssertLocked();
    EXPECT_TRUE(record->signatureHashes.GetEntry("readme.txt", &stored));
  }
  EXPECT_EQ(stored, md5);
  // The mark belongs to one entry; another file of the same archive stays unchecked.
  EXPECT_FALSE(IsFileSignatureChecked("data\\one.bin"));
  ClearBlockTableMD5Checks();
  EXPECT_FALSE(IsFileSignatureChecked("readme.txt"));

  ClearErrors();
  EXPECT_FALSE(SetFileSignature("missing.txt", md5));
  EXPECT_EQ(NewestError(), "SetFileSignature - GetFileBlockEntry returns 0");
}
