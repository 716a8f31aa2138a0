// Writing and deleting files: whole writing phases through commit and
// reopen (every stored form and compression type, deletes, the freed block
// taken again), checked through the engine and through the independent
// checker; the hash table's growth past 65,536 names; and the rules of
// creating, replacing and deleting in archives and on disk.
#include "Karvel/Codecs/CoderInputs.h"
#include "Karvel/Support/WrittenArchives.h"
#include "Support/Waiting.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Files/ArchiveChanges.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"

#include "System/File/FileStack.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace KarvelTest;
using namespace System_SFile;
using Tarnwick::Karvel::ArchiveOptions;
using Tarnwick::Karvel::CompressionAlgorithm;

constexpr uint32_t kSectored = kBlockCompressed;

class FileWriteTest : public WrittenArchiveTest {
 protected:
  std::string Path(const std::string& name = "archive.kvl") const { return WrittenArchiveTest::Path(name); }
  uint64_t Create(const ArchiveOptions* options = nullptr, const std::string& name = "archive.kvl") {
    const uint64_t handle = TryCreate(name, 0, options);
    EXPECT_NE(handle, 0u) << name;
    return handle;
  }
  uint64_t Open(uint32_t flags = kWritable, const std::string& name = "archive.kvl", int priority = 1) {
    return OpenByPath(name, flags, priority);
  }
};

void UseCompression(uint64_t archive, uint8_t type) {
  const CompressionAlgorithm coding{type, 0};
  SFileSetArchiveCompressionAlgorithms(archive, 1, &coding);
}

// ---- Whole writing phases ------------------------------------------------------------

// Create, add every stored form and compression type, commit, reopen,
// delete, commit, reopen, add again into the freed block, commit, reopen:
// every file reads back with its bytes, CRC and MD5, and the independent
// checker agrees after each commit.
TEST_F(FileWriteTest, FilesSurviveCommitsDeletesAndReuse) {
  ArchiveOptions options;
  options.sectorSize = 4096;
  uint64_t archive = Create(&options);
  ASSERT_NE(archive, 0u);

  std::vector<Expected> files;
  auto add = [&](const std::string& name, Bytes data, uint32_t flags) {
    ASSERT_TRUE(AddFile(archive, name, data, flags)) << name;
    files.push_back({name, std::move(data)});
  };
  add("plain.bin", RandomBytes(10000, 11), 0);
  add("keep\\plain-text.txt", TextBytes(3000, 12), 0);
  const struct {
    uint8_t type;
    const char* name;
  } codings[] = {{Tarnwick::Karvel::kTypeZlib, "zlib"},       {Tarnwick::Karvel::kTypeBzip2, "bzip2"},
                 {Tarnwick::Karvel::kTypeLzma, "lzma"},       {Tarnwick::Karvel::kTypeZeroRun, "zerorun"},
                 {Tarnwick::Karvel::kTypeZeroRunZlib, "zerorun-zlib"},
                 {Tarnwick::Karvel::kTypeZeroRunBzip2, "zerorun-bzip2"}};
  for (const auto& coding : codings) {
    UseCompression(archive, coding.type);
    add(std::string("sectored\\") + coding.name + ".txt", TextBytes(20000, coding.type), kSectored);
    add(std::string("sparse\\") + coding.name + ".dat", SparseBytes(9000, coding.type), kSectored);
  }
  UseCompression(archive, Tarnwick::Karvel::kTypeZlib);
  add("single.bin", TextBytes(9000, 13), kSectored | kBlockSingleUnit);
  add("noise.bin", RandomBytes(12000, 14), kSectored);  // sectors stored as they are
  add("small.txt", TextBytes(100, 15), kSectored);      // one sector: a single unit
  add("empty", {}, kSectored);
  ExpectFiles(archive, files);
  EXPECT_EQ(Entry(archive, "small.txt").flags & kBlockSingleUnit, kBlockSingleUnit);
  ASSERT_TRUE(Close(archive));
  ExpectCheckerAgrees(Path(), files);

  archive = Open();
  ASSERT_NE(archive, 0u);
  ExpectFiles(archive, files);
  const EntryView freed = Entry(archive, "plain.bin");
  ASSERT_TRUE(freed.found);
  EXPECT_EQ(SFileDeleteFile(archive, "plain.bin", 0), Tarnwick::Karvel::kDeletedInArchive);
  EXPECT_EQ(SFileDeleteFile(archive, "sectored/lzma.txt", 0), Tarnwick::Karvel::kDeletedInArchive);
  std::erase_if(files, [](const Expected& e) { return e.name == "plain.bin" || e.name == "sectored\\lzma.txt"; });
  EXPECT_EQ(SFileFileExists(archive, "plain.bin", 0, nullptr), Tarnwick::Karvel::kFileNotFound);
  ASSERT_TRUE(Close(archive));
  ExpectCheckerAgrees(Path(), files);

  // The freed block is taken by the next plain file that fits it.
  archive = Open();
  ASSERT_NE(archive, 0u);
  add("again.bin", RandomBytes(6000, 16), 0);
  EXPECT_EQ(Entry(archive, "again.bin").position, freed.position);
  add("later.txt", TextBytes(30000, 17), kSectored);
  ExpectFiles(archive, files);
  ASSERT_TRUE(Close(archive));
  ExpectCheckerAgrees(Path(), files);

  archive = Open(0);
  ASSERT_NE(archive, 0u);
  ExpectFiles(archive, files);
}

// The same writing phases in every form an archive can be created in:
// other sector sizes, MD5 chunks (also ones that are no power of two),
// extended tables, and user data in front, which no write of the archive
// touches. The freed block is taken again after the commit that freed it.
TEST_F(FileWriteTest, EveryArchiveFormKeepsItsFiles) {
  struct Form {
    const char* label;
    uint32_t sectorSize;
    int32_t md5Frequency;
    bool extendedTables;
    uint32_t userData;
  } const forms[] = {
      {"16 KiB sectors", 16384, 0, false, 0},  {"MD5 chunks", 4096, 4096, false, 0},
      {"odd MD5 chunks", 4096, 1000, false, 0}, {"extended tables", 4096, 0, true, 0},
      {"user data", 4096, 0, false, 100},       {"user data and MD5 chunks", 4096, 4096, false, 5000},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.label);
    const std::string name = std::string(form.label) + ".kvl";
    ArchiveOptions options;
    options.sectorSize = form.sectorSize;
    options.md5Frequency = form.md5Frequency;
    options.extendedTables = form.extendedTables;
    uint64_t archive = TryCreate(name, form.userData, &options);
    ASSERT_NE(archive, 0u);
    const Bytes userData = RandomBytes(form.userData, 5);
    if (form.userData) {
      HSFILERecord* created = nullptr;
      ASSERT_TRUE(SFileCreateArchiveUserData(archive, form.userData, &created));
      OpenFile file(created);
      ASSERT_TRUE(SFileWriteFile(file.get(), userData.data(), form.userData));
    }
    std::vector<Expected> files;
    auto add = [&](const std::string& file, Bytes data, uint32_t flags) {
      ASSERT_TRUE(AddFile(archive, file, data, flags)) << file;
      files.push_back({file, std::move(data)});
    };
    add("plain.bin", RandomBytes(9000, 1), 0);
    add("text\\sectored.txt", TextBytes(40000, 2), kSectored);
    add("text\\unit.txt", TextBytes(7000, 3), kSectored | kBlockSingleUnit);
    add("empty", {}, 0);
    ASSERT_TRUE(Close(archive));
    ExpectCheckerAgrees(Path(name), files);

    archive = Open(kWritable, name);
    ASSERT_NE(archive, 0u);
    ExpectFiles(archive, files);
    const EntryView freed = Entry(archive, "plain.bin");
    ASSERT_EQ(SFileDeleteFile(archive, "plain.bin", 0), Tarnwick::Karvel::kDeletedInArchive);
    std::erase_if(files, [](const Expected& e) { return e.name == "plain.bin"; });
    ASSERT_TRUE(Close(archive));
    ExpectCheckerAgrees(Path(name), files);

    archive = Open(kWritable, name);
    ASSERT_NE(archive, 0u);
    add("again.bin", RandomBytes(5000, 4), 0);
    EXPECT_EQ(Entry(archive, "again.bin").position, freed.position);
    ASSERT_TRUE(Close(archive));
    ExpectCheckerAgrees(Path(name), files);

    archive = Open(0, name);
    ASSERT_NE(archive, 0u);
    ExpectFiles(archive, files);
    const bool version3 = form.md5Frequency > 0 || form.extendedTables;
    EXPECT_EQ(SFileGetArchiveVersion(archive), version3 ? 3 : 1);
    // A version-3 archive carries extended tables, and every name is found
    // through them (which keep the CRCs and MD5s when asked to).
    if (version3) {
      const KarvelFixtures::Header header = KarvelFixtures::CheckFile(Path(name)).header;
      EXPECT_TRUE(header.hetPosition != 0 && header.betPosition != 0);
      using namespace Tarnwick::Karvel;
      const uint64_t extended = Open(kArchiveExtendedTables | kArchiveKeepCRCs | kArchiveKeepMD5s, name, 2);
      ASSERT_NE(extended, 0u);
      {
        ArchivePtrLocked record(extended);
        record->AssertLocked();
        ASSERT_TRUE(record->InitializeTables());
        EXPECT_TRUE(record->extendedHashTable && record->extendedBlockTable);
      }
      ExpectFiles(extended, files);
    }
    const Bytes bytes = KarvelFixtures::ReadFileBytes(Path(name)).value();
    if (form.userData) {
      ASSERT_GE(bytes.size(), 12 + userData.size());
      EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.begin() + 12 + userData.size()), userData);
    }
  }
}

// Space a delete gives back is not written again in the same writing
// phase: until the commit, the last committed tables still name it.
TEST_F(FileWriteTest, FreedSpaceWaitsForTheCommit) {
  uint64_t archive = Create();
  ASSERT_TRUE(AddFile(archive, "first.bin", RandomBytes(8000, 1), 0));
  ASSERT_TRUE(AddFile(archive, "second.bin", RandomBytes(8000, 2), 0));
  ASSERT_TRUE(Close(archive));

  archive = Open();
  const EntryView first = Entry(archive, "first.bin");
  ASSERT_EQ(SFileDeleteFile(archive, "first.bin", 0), Tarnwick::Karvel::kDeletedInArchive);
  ASSERT_TRUE(AddFile(archive, "third.bin", RandomBytes(4000, 3), 0));
  EXPECT_NE(Entry(archive, "third.bin").position, first.position);
  // Replacing is a delete too.
  const EntryView second = Entry(archive, "second.bin");
  ASSERT_TRUE(AddFile(archive, "second.bin", RandomBytes(100, 4), Tarnwick::Karvel::kCreateReplace));
  EXPECT_NE(Entry(archive, "second.bin").position, second.position);
  ASSERT_TRUE(Close(archive));
  ExpectCheckerAgrees(Path(), {{"second.bin", RandomBytes(100, 4)}, {"third.bin", RandomBytes(4000, 3)}});
}

// A file created and deleted in the same phase gives its space straight
// back: it was never committed.
TEST_F(FileWriteTest, AFileDeletedInItsOwnPhaseReturnsItsSpace) {
  const uint64_t archive = Create();
  ASSERT_TRUE(AddFile(archive, "kept.bin", RandomBytes(1000, 1), 0));
  ASSERT_TRUE(AddFile(archive, "gone.bin", RandomBytes(5000, 2), 0));
  const EntryView gone = Entry(archive, "gone.bin");
  ASSERT_EQ(SFileDeleteFile(archive, "gone.bin", 0), Tarnwick::Karvel::kDeletedInArchive);
  ASSERT_TRUE(AddFile(archive, "next.bin", RandomBytes(300, 3), 0));
  EXPECT_EQ(Entry(archive, "next.bin").position, gone.position);
  ASSERT_TRUE(Close(archive));
  ExpectCheckerAgrees(Path(), {{"kept.bin", RandomBytes(1000, 1)}, {"next.bin", RandomBytes(300, 3)}});
}

// The 65537th name makes the table twice as large; every name stays
// reachable, before and after the commit.
TEST_F(FileWriteTest, TheHashTableGrowsPast65536Names) {
  uint64_t archive = Create();
  constexpr int kNames = 65537;
  auto nameOf = [](int i) { return "n\\" + std::to_string(i); };
  for (int i = 0; i < kNames; ++i) {
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, nameOf(i).c_str(), 0, 0, &file)) << i;
    SFileCloseFile(file);
    if (i == kNames - 2) {
      ArchivePtrLocked record(archive);
      record->AssertLocked();
      EXPECT_EQ(record->hashEntries.size(), 65536u);
    }
  }
  {
    ArchivePtrLocked record(archive);
    record->AssertLocked();
    EXPECT_EQ(record->hashEntries.size(), 131072u);
  }
  for (int i = 0; i < kNames; i += 997)
    EXPECT_EQ(SFileFileExists(archive, nameOf(i).c_str(), 0, nullptr), Tarnwick::Karvel::kFileInArchive) << i;
  EXPECT_EQ(SFileFileExists(archive, nameOf(kNames - 1).c_str(), 0, nullptr), Tarnwick::Karvel::kFileInArchive);
  ASSERT_TRUE(Close(archive));

  archive = Open(0);
  for (int i = 0; i < kNames; i += 991)
    EXPECT_EQ(SFileFileExists(archive, nameOf(i).c_str(), 0, nullptr), Tarnwick::Karvel::kFileInArchive) << i;
  const KarvelFixtures::CheckedArchive checked = KarvelFixtures::CheckFile(Path());
  EXPECT_TRUE(checked.ok()) << checked.error;
  EXPECT_EQ(checked.listFile.size(), static_cast<size_t>(kNames));
}

// ---- Creating -----------------------------------------------------------------------------

TEST_F(FileWriteTest, ANameIsCreatedOnceUnlessReplaced) {
  const uint64_t archive = Create();
  ASSERT_TRUE(AddFile(archive, "twice.txt", TextBytes(500, 1), kSectored));
  HSFILERecord* file = nullptr;
  EXPECT_FALSE(SFileCreateFile(archive, "TWICE.TXT", 10, kSectored, &file));
  EXPECT_EQ(file, nullptr);
  ASSERT_TRUE(AddFile(archive, "Twice.txt", TextBytes(700, 2), kSectored | Tarnwick::Karvel::kCreateReplace));
  EXPECT_EQ(Load(archive, "twice.txt"), TextBytes(700, 2));
  {
    ArchivePtrLocked record(archive);
    record->AssertLocked();
    size_t listed = 0;
    for (const ListfileEntry& entry : record->listfileEntries)
      listed += entry.name && SameEntryName(entry.name, "twice.txt");
    EXPECT_EQ(listed, 1u);
  }
  ASSERT_TRUE(Close(archive));
  ExpectCheckerAgrees(Path(), {{"Twice.txt", TextBytes(700, 2)}});
}

// A replace that cannot go ahead (no room for the announced size in a
// version-0 archive, whose tables address 32 bits) leaves the old file in
// place, before and after the commit.
TEST_F(FileWriteTest, ARefusedReplaceKeepsTheOldFile) {
  KarvelFixtures::ArchiveRecipe recipe;
  recipe.version = 0;
  const Bytes old = TextBytes(3000, 5);
  recipe.files.push_back({.name = "kept.txt", .data = old});
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(Path(), KarvelFixtures::Build(recipe).bytes));
  uint64_t archive = Open();
  ASSERT_NE(archive, 0u);
  HSFILERecord* file = nullptr;
  EXPECT_FALSE(SFileCreateFile(archive, "kept.txt", 0xFFFFFFFF, Tarnwick::Karvel::kCreateReplace, &file));
  EXPECT_EQ(file, nullptr);
  ExpectFiles(archive, {{"kept.txt", old}});
  ASSERT_TRUE(Close(archive));
  ExpectCheckerAgrees(Path(), {{"kept.txt", old}});
}

// A file layer whose writes fail while `failing` is set, as on a full disk.
struct FailingWrites {
  static inline bool failing = false;
  static bool Write(const Tarnwick::File::FileSystemPtr& self, System_File::Stacked::FileParms* parms) {
    if (!failing) return System_File::Stacked::PassDown(self, parms);
    Tarnwick::File::SetLastError(Tarnwick::File::kErrorNoSpace);
    return false;
  }
  static const Tarnwick::File::FileSystem::Functions* Table() {
    static const Tarnwick::File::FileSystem::Functions table = [] {
      Tarnwick::File::FileSystem::Functions t{};
      t.slots[System_File::Stacked::SlotOf(System_File::Stacked::kOpWrite)] = &Write;
      t.slots[System_File::Stacked::SlotOf(System_File::Stacked::kOpWriteP)] = &Write;
      return t;
    }();
    return &table;
  }
};

// A replacing file whose writing fails (the disk was full for a moment)
// never holds the name: the commit keeps the committed file it was to
// replace, also when a second attempt fails as well.
TEST_F(FileWriteTest, AReplaceWhoseWritingFailsKeepsTheOldFile) {
  const struct {
    const char* name;
    uint32_t flags;
    int attempts;
    bool extendedTables;
  } cases[] = {{"plain", 0, 1, false},
               {"sectored", kSectored, 1, false},
               {"single-unit", kSectored | kBlockSingleUnit, 1, false},
               {"sectored-twice", kSectored, 2, false},
               {"extended-tables", kSectored, 1, true}};
  Tarnwick::File::Exists("/");  // the live stack, under the layer
  System_File::Stacked::Push(FailingWrites::Table());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(c.name) + ".kvl";
    ArchiveOptions options;
    options.sectorSize = 4096;
    options.extendedTables = c.extendedTables;
    uint64_t archive = Create(&options, path);
    const Bytes old = TextBytes(6000, 1);
    ASSERT_TRUE(AddFile(archive, "kept.txt", old, kSectored));
    ASSERT_TRUE(AddFile(archive, "other.txt", TextBytes(700, 2), 0));
    ASSERT_TRUE(Close(archive));

    archive = Open(kWritable, path);
    ASSERT_NE(archive, 0u);
    const Bytes data = RandomBytes(20000, 3);
    for (int attempt = 0; attempt < c.attempts; ++attempt) {
      HSFILERecord* created = nullptr;
      ASSERT_TRUE(SFileCreateFile(archive, "kept.txt", static_cast<uint32_t>(data.size()),
                                  c.flags | Tarnwick::Karvel::kCreateReplace, &created));
      OpenFile file(created);
      FailingWrites::failing = true;
      EXPECT_FALSE(SFileWriteFile(file.get(), data.data(), static_cast<uint32_t>(data.size())));
      FailingWrites::failing = false;
    }
    ASSERT_TRUE(AddFile(archive, "new.txt", TextBytes(300, 4), 0));
    EXPECT_TRUE(Close(archive));
    ExpectCheckerAgrees(Path(path), {{"kept.txt", old}, {"other.txt", TextBytes(700, 2)}, {"new.txt", TextBytes(300, 4)}});
    archive = Open(0, path);
    ExpectFiles(archive, {{"kept.txt", old}});
  }
  EXPECT_TRUE(System_File::Stacked::Pop(FailingWrites::Table()));
}

TEST_F(FileWriteTest, CreationIsRefusedWithoutAWritableArchive) {
  uint64_t archive = Create();
  ASSERT_TRUE(AddFile(archive, "a.txt", TextBytes(100, 1), 0));
  ASSERT_TRUE(Close(archive));
  const Bytes before = KarvelFixtures::ReadFileBytes(Path()).value();
  archive = Open(0);
  HSFILERecord* file = nullptr;
  EXPECT_FALSE(SFileCreateFile(archive, "b.txt", 10, 0, &file));
  EXPECT_EQ(SFileDeleteFile(archive, "a.txt", 0), Tarnwick::Karvel::kDeleteFailed);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorFileIO);
  ASSERT_TRUE(Close(archive));
  EXPECT_EQ(KarvelFixtures::ReadFileBytes(Path()).value(), before);
  EXPECT_FALSE(SFileCreateFile(0, "b.txt", 10, 0, &file));  // no archive, not on disk
  EXPECT_FALSE(SFileCreateFile(archive, "line\nend", 10, 0, &file));
}

// A compressed file is announced with sector checksums unless it is a
// single unit; written, the sectored one keeps them and the single unit is
// stored as one sector however long it is.
TEST_F(FileWriteTest, CompressedFilesGetSectorChecksumsUnlessSingleUnits) {
  const uint64_t archive = Create();
  const Bytes data = TextBytes(10000, 4);
  const struct {
    const char* name;
    uint32_t flags;
    uint32_t announced;  // sector checksums and single unit in the table at creation
    uint32_t stored;     // the same once written
  } cases[] = {
      {"sectored", kSectored, kBlockSectorChecksums, kBlockSectorChecksums},
      {"unit", kSectored | kBlockSingleUnit, kBlockSingleUnit, kBlockSingleUnit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HSFILERecord* created = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, c.name, static_cast<uint32_t>(data.size()), c.flags, &created));
    OpenFile file(created);
    const uint32_t index = file->get()->blockIndex;
    const auto formOf = [&] {
      ArchivePtrLocked record(archive);
      return record->GetBlockEntry(index).flags & (kBlockSectorChecksums | kBlockSingleUnit);
    };
    EXPECT_EQ(formOf(), c.announced);
    ASSERT_TRUE(SFileWriteFile(file.get(), data.data(), static_cast<uint32_t>(data.size())));
    file.Close();
    EXPECT_EQ(formOf(), c.stored);
  }
  ExpectFiles(archive, {{"sectored", data}, {"unit", data}});
}

// A writer closed before the announced size keeps what was written.
TEST_F(FileWriteTest, AFileClosedEarlyKeepsWhatWasWritten) {
  uint64_t archive = Create();
  const Bytes data = TextBytes(50000, 3);
  HSFILERecord* created = nullptr;
  ASSERT_TRUE(SFileCreateFile(archive, "short.txt", 80000, kSectored, &created));
  {
    OpenFile file(created);
    for (size_t at = 0; at < data.size(); at += 7000) {
      const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(7000, data.size() - at));
      ASSERT_TRUE(SFileWriteFile(file.get(), data.data() + at, piece));
    }
  }
  ASSERT_TRUE(Close(archive));
  archive = Open(0);
  ExpectFiles(archive, {{"short.txt", data}});
}

TEST_F(FileWriteTest, PlainFilesAreCreatedUnderTheBasePath) {
  ASSERT_TRUE(SFileSetBasePath(m_dir.path().c_str()));
  HSFILERecord* created = nullptr;
  using Tarnwick::Karvel::kCreateOnDisk;
  using Tarnwick::Karvel::kCreateReplace;
  ASSERT_TRUE(SFileCreateFile(0, "made/below/file.bin", 10, kCreateOnDisk | kCreateReplace, &created));
  {
    OpenFile file(created);
    EXPECT_TRUE(SFileWriteFile(file.get(), "0123456789", 10));
  }
  const std::string path = m_dir / "made/below/file.bin";
  EXPECT_EQ(KarvelFixtures::ReadFileBytes(path), Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  // Exclusive without kCreateReplace.
  EXPECT_FALSE(SFileCreateFile(0, path.c_str(), 10, kCreateOnDisk, &created));
  EXPECT_EQ(created, nullptr);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorFileInvalid);
  // Deleting a plain file by path: kFileByPath, and nothing else.
  EXPECT_EQ(SFileDeleteFile(0, path.c_str(), 0), Tarnwick::Karvel::kDeleteFailed);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorInvalidParameter);
  EXPECT_EQ(SFileDeleteFile(0, path.c_str(), Tarnwick::Karvel::kFileByPath), Tarnwick::Karvel::kDeletedOnDisk);
  EXPECT_FALSE(Tarnwick::File::IsFile(path.c_str()));
  EXPECT_EQ(SFileDeleteFile(0, path.c_str(), Tarnwick::Karvel::kFileByPath), Tarnwick::Karvel::kDeleteFailed);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorFileNotFound);
  SFileSetBasePath(nullptr);
}

// ---- Deleting -----------------------------------------------------------------------------

// A deleted slot followed by an empty one becomes empty; followed by one in
// use it becomes a deleted marker, so the probe chain stays whole.
TEST_F(FileWriteTest, DeletingKeepsProbeChainsWhole) {
  const uint64_t archive = Create();
  // Names whose probes start in the same slot of the 65,536-entry table.
  std::vector<std::string> names;
  const uint32_t target = KarvelFixtures::StartSlot("chain0", 65536);
  names.push_back("chain0");
  for (int i = 1; names.size() < 3; ++i) {
    const std::string name = "chain" + std::to_string(i);
    if (KarvelFixtures::StartSlot(name, 65536) == target) names.push_back(name);
  }
  for (const std::string& name : names) ASSERT_TRUE(AddFile(archive, name, TextBytes(10, 1), 0));
  ArchivePtrLocked record(archive);
  record->AssertLocked();
  const uint32_t first = SearchHashTable(record.get(), names[0].c_str(), true);
  const uint32_t last = SearchHashTable(record.get(), names[2].c_str(), true);
  ASSERT_EQ(first, target);
  ASSERT_EQ(last, (target + 2) & 0xFFFF);
  ASSERT_TRUE(InternalDeleteFile(record.get(), names[0].c_str(), kHashEntryEmpty));
  EXPECT_EQ(record->hashEntries[first].blockIndex, kHashEntryDeleted);
  ASSERT_TRUE(InternalDeleteFile(record.get(), names[2].c_str(), kHashEntryEmpty));
  EXPECT_EQ(record->hashEntries[last].blockIndex, kHashEntryEmpty);
  EXPECT_NE(SearchHashTable(record.get(), names[1].c_str(), true), kHashEntryEmpty);
  EXPECT_EQ(record->GetBlockEntry(0).flags & kBlockExists, 0u);
}

// A damaged table holds a second entry of a name for the same language,
// first in the name's probe chain and naming another file's block. Deleting
// or replacing the name takes both entries out; the other file keeps its
// block.
TEST_F(FileWriteTest, ChangingANameWithASecondEntrySparesTheFileItNames) {
  using namespace KarvelFixtures;
  ArchiveRecipe recipe;
  recipe.files = {{.name = "a.txt", .data = TextBytes(100, 1), .flags = kFlagExists},
                  {.name = "b.txt", .data = TextBytes(200, 2), .flags = kFlagExists}};
  const BuiltArchive plain = Build(recipe);
  recipe.hashSlots = {
      {StartSlot("a.txt", plain.header.hashCount), HashEntryFor("a.txt", plain.Find("b.txt")->blockIndex)}};
  const Bytes damaged = Build(recipe).bytes;
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "delete");
    ASSERT_TRUE(WriteFileBytes(Path(), damaged));
    const uint64_t archive = Open();
    if (replace) {
      ASSERT_TRUE(AddFile(archive, "a.txt", TextBytes(300, 3), Tarnwick::Karvel::kCreateReplace));
    } else {
      EXPECT_EQ(SFileDeleteFile(archive, "a.txt", 0), Tarnwick::Karvel::kDeletedInArchive);
    }
    std::vector<Expected> expected = {{"b.txt", TextBytes(200, 2)}};
    if (replace) expected.push_back({"a.txt", TextBytes(300, 3)});
    ExpectFiles(archive, expected);
    EXPECT_EQ(Load(archive, "a.txt").has_value(), replace);
    EXPECT_TRUE(Close(archive));
    ExpectCheckerAgrees(Path(), expected);
  }
}

// A file the caller names "(listfile)" or "(attributes)" is taken over by
// the commit, which writes its own there; the commit succeeds and every
// other file of the phase is kept.
TEST_F(FileWriteTest, TheCommitTakesOverTheNamesOfItsInternalFiles) {
  for (const char* internal : {"(listfile)", "(attributes)"}) {
    SCOPED_TRACE(internal);
    const std::string path = std::string("taken") + internal + ".kvl";
    uint64_t archive = Create(nullptr, path);
    ASSERT_TRUE(AddFile(archive, "a.txt", TextBytes(100, 1), 0));
    ASSERT_TRUE(AddFile(archive, internal, TextBytes(50, 2), 0));
    EXPECT_TRUE(Close(archive));
    ExpectCheckerAgrees(Path(path), {{"a.txt", TextBytes(100, 1)}});
    archive = Open(0, path);
    ExpectFiles(archive, {{"a.txt", TextBytes(100, 1)}});
    EXPECT_NE(Load(archive, internal), TextBytes(50, 2));
  }
}

// A delete marker in a higher archive hides the name in the lower ones.
TEST_F(FileWriteTest, ADeleteMarkerHidesTheNameBelow) {
  uint64_t lower = Create(nullptr, "lower.kvl");
  ASSERT_TRUE(AddFile(lower, "hidden.txt", TextBytes(100, 1), 0));
  ASSERT_TRUE(Close(lower));
  uint64_t upper = Create(nullptr, "upper.kvl");
  ASSERT_TRUE(SFileCreateDeleteMarker(upper, "hidden.txt"));
  ASSERT_TRUE(Close(upper));

  lower = Open(0, "lower.kvl", 1);
  upper = Open(0, "upper.kvl", 2);
  EXPECT_EQ(SFileFileExists(lower, "hidden.txt", 0, nullptr), Tarnwick::Karvel::kFileInArchive);
  EXPECT_TRUE(SFileFileIsDeleted(0, "hidden.txt", 0));
  EXPECT_EQ(SFileFileExists(0, "hidden.txt", 0, nullptr), Tarnwick::Karvel::kFileNotFound);
  EXPECT_EQ(SFileDeleteFile(upper, "hidden.txt", 0), Tarnwick::Karvel::kDeleteFailed);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorFileNotFound);
}

// Through a view, names are those below its sub-path: a file created there
// lands in the viewed archive under the sub-path, and one deleted there
// goes from it.
TEST_F(FileWriteTest, AViewWritesAndDeletesBelowItsSubPath) {
  const uint64_t archive = Create();
  ASSERT_TRUE(AddFile(archive, "dir\\old.txt", TextBytes(500, 1), 0));
  uint64_t view = 0;
  ASSERT_TRUE(SFileOpenArchiveView(archive, "dir", 2, &view));
  Keep(view);
  ASSERT_TRUE(AddFile(view, "new.txt", TextBytes(700, 2), kSectored));
  EXPECT_EQ(SFileDeleteFile(view, "old.txt", 0), Tarnwick::Karvel::kDeletedInArchive);
  EXPECT_EQ(SFileFileExists(archive, "dir\\old.txt", 0, nullptr), Tarnwick::Karvel::kFileNotFound);
  ASSERT_TRUE(Close(view));
  ASSERT_TRUE(Close(archive));
  ExpectCheckerAgrees(Path(), {{"dir\\new.txt", TextBytes(700, 2)}});
}

TEST_F(FileWriteTest, DeletingWithAnArchiveRefusesTheDiskNameFlag) {
  const uint64_t archive = Create();
  ASSERT_TRUE(AddFile(archive, "x", TextBytes(10, 1), 0));
  EXPECT_EQ(SFileDeleteFile(archive, "x", Tarnwick::Karvel::kFileDiskName), Tarnwick::Karvel::kDeleteFailed);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorInvalidParameter);
  EXPECT_EQ(SFileDeleteFile(archive, "y", 0), Tarnwick::Karvel::kDeleteFailed);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorFileNotFound);
}

// Several files of one archive written from several threads at once, each
// in pieces, sectored and plain: the reservations keep them apart, and the
// commit has every one whole.
TEST_F(FileWriteTest, FilesWrittenFromSeveralThreadsStayApart) {
  const uint64_t archive = Create();
  constexpr int kThreads = 4;
  constexpr int kFilesEach = 12;
  std::vector<std::vector<Expected>> written(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFilesEach; ++i) {
        const int seed = t * 100 + i;
        char name[32];
        std::snprintf(name, sizeof(name), "t%d\\f%d", t, i);
        Expected file{name, i % 2 ? RandomBytes(3000 + 700 * i, seed) : TextBytes(9000 + 1500 * i, seed)};
        HSFILERecord* created = nullptr;
        if (!SFileCreateFile(archive, file.name.c_str(), static_cast<uint32_t>(file.data.size()),
                             i % 2 ? 0 : kSectored, &created))
          return;
        OpenFile open(created);
        for (size_t at = 0; at < file.data.size(); at += 2500) {
          const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(2500, file.data.size() - at));
          if (!SFileWriteFile(open.get(), file.data.data() + at, piece)) return;
        }
        written[t].push_back(std::move(file));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<Expected> files;
  for (auto& each : written) {
    EXPECT_EQ(each.size(), static_cast<size_t>(kFilesEach));
    files.insert(files.end(), each.begin(), each.end());
  }
  ASSERT_TRUE(Close(archive));
  ExpectCheckerAgrees(Path(), files);
  ExpectFiles(Open(0), files);
}

// A creation grows the block table under the archive's lock, which may move
// it in memory; a writer that finishes its file on another thread meanwhile
// waits for the lock before it records its entry, so the update cannot land
// in the table's old storage and be lost.
TEST_F(FileWriteTest, AWriterRecordsItsEntryUnderTheArchiveLock) {
  const uint64_t archive = Create();
  const Bytes data = RandomBytes(5000, 7);
  HSFILERecord* created = nullptr;
  ASSERT_TRUE(SFileCreateFile(archive, "late.bin", static_cast<uint32_t>(data.size()), 0, &created));
  OpenFile file(created);
  ASSERT_TRUE(SFileWriteFile(file.get(), data.data(), 4000));
  std::atomic<bool> finished{false};
  std::atomic<pid_t> writing{0};
  std::thread writer;
  {
    ArchivePtrLocked record(archive);
    record->AssertLocked();
    writer = std::thread([&] {
      writing = TestSupport::ThreadId();
      EXPECT_TRUE(SFileWriteFile(file.get(), data.data() + 4000, 1000));
      finished = true;
    });
    // The writer comes to wait for the lock (or, wrongly, finishes).
    EXPECT_TRUE(TestSupport::Eventually(
        [&] { return finished.load() || (writing.load() && TestSupport::WaitingInTheKernel(writing.load())); }));
    EXPECT_FALSE(finished);
    record->blockEntries.reserve(2 * record->blockEntries.capacity() + 16);  // as a creation's growth may
  }
  writer.join();
  file.Close();
  ASSERT_TRUE(Close(archive));
  ExpectCheckerAgrees(Path(), {{"late.bin", data}});
}

// A committed file is rewritten in place only in an archive opened to be
// changed; the rewrite is committed with the new CRC and MD5. An archive
// opened for reading refuses the open and stays as it was.
TEST_F(FileWriteTest, AFileIsRewrittenInPlaceOnlyInAWritableArchive) {
  using Tarnwick::Karvel::kFileInPlace;
  const Bytes old = TextBytes(20000, 1);
  Bytes rewritten = old;
  std::fill(rewritten.begin(), rewritten.begin() + 3000, 'z');  // compresses at least as well
  uint64_t archive = Create();
  ASSERT_TRUE(AddFile(archive, "text.txt", old, kSectored));
  ASSERT_TRUE(AddFile(archive, "plain.bin", RandomBytes(5000, 2), 0));
  ASSERT_TRUE(Close(archive));
  const Bytes before = KarvelFixtures::ReadFileBytes(Path()).value();

  archive = Open(0);
  HSFILERecord* file = nullptr;
  EXPECT_EQ(SFileOpenFileEx(archive, "text.txt", kFileInPlace, &file), Tarnwick::Karvel::kFileNotFound);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorFileIO);
  ASSERT_TRUE(Close(archive));
  EXPECT_EQ(KarvelFixtures::ReadFileBytes(Path()).value(), before);

  archive = Open();
  ASSERT_EQ(SFileOpenFileEx(archive, "text.txt", kFileInPlace, &file), Tarnwick::Karvel::kOpenedInArchive);
  {
    OpenFile rewrite(file);
    EXPECT_TRUE(SFileWriteFile(rewrite.get(), rewritten.data(), static_cast<uint32_t>(rewritten.size())));
  }
  ASSERT_TRUE(Close(archive));
  const std::vector<Expected> files = {{"text.txt", rewritten}, {"plain.bin", RandomBytes(5000, 2)}};
  ExpectCheckerAgrees(Path(), files);
  ExpectFiles(Open(0), files);
}

// ---- File times ---------------------------------------------------------------------------

TEST_F(FileWriteTest, FileTimesReachTheAttributes) {
  uint64_t archive = Create();
  HSFILERecord* created = nullptr;
  ASSERT_TRUE(SFileCreateFile(archive, "timed.txt", 4, 0, &created));
  {
    OpenFile file(created);
    EXPECT_TRUE(SFileSetFileTime(file.get(), 0x01D2C3B4A5968778ull));
    EXPECT_TRUE(SFileWriteFile(file.get(), "time", 4));
  }
  ASSERT_TRUE(Close(archive));
  archive = Open(0);
  HSFILERecord* opened = nullptr;
  ASSERT_EQ(SFileOpenFileEx(archive, "timed.txt", 0, &opened), Tarnwick::Karvel::kOpenedInArchive);
  OpenFile file(opened);
  uint64_t time = 0;
  EXPECT_TRUE(SFileGetFileTime(file.get(), &time));
  EXPECT_EQ(time, 0x01D2C3B4A5968778ull);
}

}  // namespace
