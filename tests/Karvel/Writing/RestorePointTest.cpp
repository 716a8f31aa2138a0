// Restore points, on archive files laid out by the fixture builder and
// records set up over them by hand.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Karvel/Support/HandMadeRecords.h"

#include "Packages/Karvel/Writing/RestorePoint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

// The records of these suites are set up by hand and driven by the test
// alone, one step at a time, reaching past the calls that take the record's
// lock: the thread-safety analysis of that lock is off here.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#pragma clang diagnostic ignored "-Wthread-safety-reference"
#endif

using namespace System_SFile;
using namespace KarvelTest;
using FileTest::PathExists;
using FileTest::TempDir;
using KarvelFixtures::Bytes;

namespace {

// A writable record over the built archive in `path`, with its tables.
Record RecordOver(const std::string& path, const KarvelFixtures::BuiltArchive& built) {
  // The archive is described twice, as bytes in the file and as fields copied here from the
  // builder's result, so the file at `path` must already hold `built.bytes`. The test that changes
  // a field later changes only the record and not the file.
  Record record = NewRecord();
  record->openFlags = kArchiveWritable;
  record->archiveStart = built.archiveStart;
  record->archiveEnd = built.archiveEnd;
  // Passing the archive's start makes positions in this record count from the archive's header,
  // not from byte 0 of the file. The two differ once user data comes first, and `Apply` opens its
  // file without a start.
  record->archiveFile = OpenArchiveFile(path, kReadWrite, static_cast<int64_t>(built.archiveStart));
  const Bytes header = KarvelFixtures::SerializeHeader(built.header);
  std::memcpy(&record->header, header.data(), sizeof(record->header));
  for (const auto& entry : built.hashTable)
    record->hashEntries.push_back(
        {entry.nameA, entry.nameB, entry.locale, entry.platform, entry.reserved, entry.blockIndex});
  // The value-initialised entry leaves zero in every field the builder's entry does not supply.
  for (const auto& entry : built.blockTable) {
    BLOCKENTRY widened{};
    widened.position = entry.position;
    widened.storedSize = entry.storedSize;
    widened.fileSize = entry.fileSize;
    widened.flags = entry.flags;
    record->blockEntries.push_back(widened);
  }
  record->tablesInitialised = true;
  return record;
}

// With the default version 1 the header is 44 bytes long, the figure the size checks below count
// on. The second file carries the exists flag alone, while the first takes the builder's default
// flags.
KarvelFixtures::ArchiveRecipe TwoFiles(uint16_t version = 1) {
  KarvelFixtures::ArchiveRecipe recipe;
  recipe.version = version;
  recipe.files.push_back({.name = "Data\\first.txt", .data = Bytes(3000, 'a')});
  recipe.files.push_back({.name = "second.bin", .data = Bytes(200, 'b'), .flags = KarvelFixtures::kFlagExists});
  return recipe;
}

// The suffix goes behind the whole file name, extension included, so "a.kvl" gets
// "a.kvl.writeCacheBackup" beside it in the same folder.
std::string RestorePointOf(const std::string& path) { return path + ArchiveCheckpoint::kRestorePointSuffix; }

// What a writing phase does to the regions a restore point keeps: the magic
// zeroed, the tail overwritten and the file grown.
void DamageLikeAWritingPhase(const std::string& path, uint64_t archiveStart, uint64_t tail) {
  // `tail` and `archiveStart` are both positions in the file here, so a caller holding an offset
  // within the archive must add the archive's start first.
  Bytes bytes = *KarvelFixtures::ReadFileBytes(path);
  std::memset(bytes.data() + archiveStart, 0, 4);
  // XOR with a nonzero value changes every byte of the tail, so a byte that is not written back
  // always shows up in the later comparison.
  for (size_t i = tail; i < bytes.size(); ++i) bytes[i] ^= 0x5A;
  // The extra 5000 bytes make sure that undoing the phase also has to cut the file back: writing
  // the saved regions alone would leave the file too long to equal the built bytes.
  bytes.resize(bytes.size() + 5000, 0x77);
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, bytes));
}

// Opens the archive file afresh, as a later run would, and applies whatever restore point lies
// beside it. The result is false both when the file cannot be opened and when nothing was applied,
// so callers also compare the bytes on disk.
bool Apply(const std::string& path, uint32_t mode = kReadWrite) {
  std::unique_ptr<HSFILERecord> file(OpenArchiveFile(path, mode));
  return file && ArchiveCheckpoint::ApplyRestorePoint(file.get());
}

}  // namespace

TEST(KarvelRestorePoint, KeepsHeaderAndTailAndUndoesAWritingPhase) {
  TempDir dir;
  const std::string path = dir / "two.kvl";
  const auto built = KarvelFixtures::Build(TwoFiles());
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, built.bytes));
  Record record = RecordOver(path, built);

  const auto* listfile = built.Find("(listfile)");
  const auto* attributes = built.Find("(attributes)");
  ASSERT_TRUE(listfile && attributes);
  // The builder may put either internal file first, so the tail starts at the lower of the two
  // positions. Everything from there to the archive's end is what a writing phase may overwrite.
  const uint64_t tail = std::min(listfile->block.position, attributes->block.position);
  EXPECT_EQ(record->GetMetadataOffset(), static_cast<int64_t>(tail));
  EXPECT_EQ(record->GetRestoreTailOffset(), static_cast<int64_t>(tail));

  ASSERT_TRUE(ArchiveCheckpoint::CreateRestorePoint(record.get()));
  const std::string saved = RestorePointOf(path);
  // A restore point is a 24-byte head, the archive header, the tail and 16 closing bytes that end
  // in the digest. The 40 is the head and the closing bytes together, and the 44 is the version 1
  // header.
  EXPECT_EQ(FileSize(saved), static_cast<int64_t>(40 + 44 + built.archiveEnd - tail));

  DamageLikeAWritingPhase(path, 0, tail);
  // The record that made the restore point is let go first, so the file is put back through a
  // newly opened one that knows nothing of the earlier offsets.
  record.reset();
  EXPECT_TRUE(Apply(path));
  EXPECT_EQ(*KarvelFixtures::ReadFileBytes(path), built.bytes);
  EXPECT_FALSE(PathExists(saved));
  EXPECT_TRUE(KarvelFixtures::CheckFile(path).ok());
  EXPECT_FALSE(Apply(path));  // none left: nothing changes
  EXPECT_EQ(*KarvelFixtures::ReadFileBytes(path), built.bytes);
}

TEST(KarvelRestorePoint, ATailOfSeveralMegabytesIsSavedAndWrittenBackWhole) {
  // A hash table of 2^18 slots puts 4 MiB and some odd bytes behind the
  // internal files: the tail is copied and digested in several pieces.
  TempDir dir;
  const std::string path = dir / "wide.kvl";
  auto recipe = TwoFiles();
  // A hash entry takes 16 bytes, so 2^18 slots make 2^22 bytes, exactly 4 MiB. The internal files
  // and the block table come on top, which is why the check below can ask for strictly more than 4
  // MiB.
  recipe.hashTableSize = 1u << 18;
  const auto built = KarvelFixtures::Build(recipe);
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, built.bytes));
  Record record = RecordOver(path, built);
  const int64_t tail = record->GetRestoreTailOffset();
  ASSERT_GT(static_cast<int64_t>(built.archiveEnd) - tail, int64_t{4} << 20);
  ASSERT_TRUE(record->CreateRestorePoint());
  EXPECT_EQ(FileSize(RestorePointOf(path)), static_cast<int64_t>(40 + 44 + built.archiveEnd - tail));

  DamageLikeAWritingPhase(path, 0, static_cast<uint64_t>(tail));
  record.reset();
  EXPECT_TRUE(Apply(path));
  EXPECT_EQ(*KarvelFixtures::ReadFileBytes(path), built.bytes);
  EXPECT_FALSE(PathExists(RestorePointOf(path)));
}

TEST(KarvelRestorePoint, SavedHeaderLengthFollowsTheVersion) {
  for (const auto& [version, length] : {std::pair{0, 32}, {1, 44}, {3, 208}}) {
    // Each version gets a folder of its own, because the restore point of the round before is
    // never applied or deleted and would block the next one under the same name.
    TempDir dir;
    const std::string path = dir / "v.kvl";
    const auto built = KarvelFixtures::Build(TwoFiles(static_cast<uint16_t>(version)));
    ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, built.bytes));
    Record record = RecordOver(path, built);
    ASSERT_TRUE(record->CreateRestorePoint());
    const Bytes saved = *KarvelFixtures::ReadFileBytes(RestorePointOf(path));
    uint32_t headerLength = 0;
    // The head holds the header's position at byte 0, the header's length at byte 8, the tail's
    // position at byte 12 and the tail's length at byte 20. The saved header follows at byte 24.
    std::memcpy(&headerLength, saved.data() + 8, 4);
    EXPECT_EQ(headerLength, static_cast<uint32_t>(length)) << "version " << version;
    // The archive starts at byte 0 of this file, so the saved header must equal the first `length`
    // bytes of the file.
    EXPECT_TRUE(std::equal(saved.begin() + 24, saved.begin() + 24 + length, built.bytes.begin()));
  }
}

TEST(KarvelRestorePoint, ArchiveWithoutInternalFilesKeepsItsTables) {
  // Its tables lie behind its last file, where a writing phase appends.
  TempDir dir;
  const std::string path = dir / "bare.kvl";
  auto recipe = TwoFiles();
  recipe.listFile = false;
  recipe.attributes = false;
  const auto built = KarvelFixtures::Build(recipe);
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, built.bytes));
  Record record = RecordOver(path, built);
  // INT64_MAX stands for "no internal files". It cannot serve as a tail position, so the restore
  // tail falls back to the end of the last file's stored data.
  EXPECT_EQ(record->GetMetadataOffset(), INT64_MAX);
  const uint64_t usedEnd = built.files[1].block.position + built.files[1].block.storedSize;
  EXPECT_EQ(record->GetRestoreTailOffset(), static_cast<int64_t>(usedEnd));
  ASSERT_TRUE(record->CreateRestorePoint());
  EXPECT_EQ(FileSize(RestorePointOf(path)), static_cast<int64_t>(40 + 44 + built.archiveEnd - usedEnd));

  DamageLikeAWritingPhase(path, 0, usedEnd);
  record.reset();
  EXPECT_TRUE(Apply(path));
  EXPECT_EQ(*KarvelFixtures::ReadFileBytes(path), built.bytes);
}

TEST(KarvelRestorePoint, EmptyArchiveCutsBackToItsHeader) {
  // A new archive right after its first header: an empty tail, and applying
  // leaves the header alone in the file.
  TempDir dir;
  const std::string path = dir / "new.kvl";
  Bytes header(44, 0);
  header[0] = 'K';
  header[1] = 'V';
  header[2] = 'L';
  header[3] = 0x1A;
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, header));
  Record record = NewRecord();
  record->openFlags = kArchiveWritable;
  // The archive ends where its header ends, so the tail starts at 44 and has no bytes. The restore
  // point is then 40 + 44 = 84 bytes long.
  record->archiveEnd = 44;
  record->header.formatVersion = 1;
  record->header.headerSize = 44;
  record->archiveFile = OpenArchiveFile(path);
  record->tablesInitialised = true;
  ASSERT_TRUE(record->CreateRestorePoint());
  EXPECT_EQ(FileSize(RestorePointOf(path)), 40 + 44);

  // Even the header is overwritten here, and the file grows from 44 to 20000 bytes. Applying has
  // to write the 44 bytes back and cut off the other 19956.
  Bytes grown(20000, 1);
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, grown));
  record.reset();
  EXPECT_TRUE(Apply(path));
  EXPECT_EQ(*KarvelFixtures::ReadFileBytes(path), header);
}

TEST(KarvelRestorePoint, ArchiveBehindUserDataIsRestoredInPlace) {
  TempDir dir;
  const std::string path = dir / "user.kvl";
  auto recipe = TwoFiles(3);
  recipe.userData = Bytes(700, 'u');
  const auto built = KarvelFixtures::Build(recipe);
  // The 700 bytes of user data push the archive to byte 1024. The expected positions below rest on
  // this value, so the test stops here if the builder lays the file out differently.
  ASSERT_EQ(built.archiveStart, 1024u);
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, built.bytes));
  Record record = RecordOver(path, built);
  const uint64_t tail = static_cast<uint64_t>(record->GetMetadataOffset());
  ASSERT_TRUE(record->CreateRestorePoint());
  const Bytes saved = *KarvelFixtures::ReadFileBytes(RestorePointOf(path));
  uint64_t headerPosition = 0, tailPosition = 0;
  std::memcpy(&headerPosition, saved.data(), 8);
  // The field lies at byte 12, which is not aligned for a 64-bit integer, so it is copied out
  // instead of read through a pointer.
  std::memcpy(&tailPosition, saved.data() + 12, 8);
  EXPECT_EQ(headerPosition, 1024u);  // positions in the file
  EXPECT_EQ(tailPosition, 1024u + tail);

  DamageLikeAWritingPhase(path, built.archiveStart, built.archiveStart + tail);
  record.reset();
  EXPECT_TRUE(Apply(path));  // a fresh record addresses the file from byte 0
  EXPECT_EQ(*KarvelFixtures::ReadFileBytes(path), built.bytes);
  EXPECT_TRUE(KarvelFixtures::CheckFile(path).ok());
}

TEST(KarvelRestorePoint, DamagedRestorePointIsDeletedWithoutBeingApplied) {
  // Each case changes a valid restore point in one way. Byte 30 is byte 6 of the saved header,
  // since that starts at 24, and a cut to 12 bytes ends the file inside the 24-byte head.
  const struct {
    const char* what;
    void (*damage)(Bytes&);
  } cases[] = {
      {"one byte longer", [](Bytes& b) { b.push_back(0); }},
      {"one byte shorter", [](Bytes& b) { b.pop_back(); }},
      {"wrong digest", [](Bytes& b) { b.back() ^= 1; }},
      {"changed data", [](Bytes& b) { b[30] ^= 1; }},
      {"head only half there", [](Bytes& b) { b.resize(12); }},
      {"tail length beyond the file", [](Bytes& b) { b[20] = 0xFF; }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "a.kvl";
    const auto built = KarvelFixtures::Build(TwoFiles());
    ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, built.bytes));
    Record record = RecordOver(path, built);
    ASSERT_TRUE(record->CreateRestorePoint());
    record.reset();
    Bytes saved = *KarvelFixtures::ReadFileBytes(RestorePointOf(path));
    c.damage(saved);
    ASSERT_TRUE(KarvelFixtures::WriteFileBytes(RestorePointOf(path), saved));
    Bytes changed = built.bytes;
    // The archive is made to differ from the saved state, since otherwise a restore point applied
    // by mistake would write back the same bytes and go unnoticed.
    changed[0] = 0;
    ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, changed));

    EXPECT_FALSE(Apply(path)) << c.what;
    EXPECT_EQ(*KarvelFixtures::ReadFileBytes(path), changed) << c.what;
    // A damaged restore point must go, because one left in place would block every later
    // `CreateRestorePoint` for this archive.
    EXPECT_FALSE(PathExists(RestorePointOf(path))) << c.what;
  }
}

TEST(KarvelRestorePoint, ArchiveOpenedForReadingIsRestoredThroughItsPath) {
  // The record cannot write; the file is restored through a writable stream
  // of its own, and the record, opened again, sees the restored file.
  TempDir dir;
  const std::string path = dir / "a.kvl";
  const auto built = KarvelFixtures::Build(TwoFiles());
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, built.bytes));
  Record record = RecordOver(path, built);
  const uint64_t tail = static_cast<uint64_t>(record->GetRestoreTailOffset());
  ASSERT_TRUE(record->CreateRestorePoint());
  record.reset();
  DamageLikeAWritingPhase(path, 0, tail);

  std::unique_ptr<HSFILERecord> file(OpenArchiveFile(path, kReadOnly));
  ASSERT_TRUE(file);
  EXPECT_TRUE(ArchiveCheckpoint::ApplyRestorePoint(file.get()));
  EXPECT_EQ(*KarvelFixtures::ReadFileBytes(path), built.bytes);
  EXPECT_FALSE(PathExists(RestorePointOf(path)));
  // The damaged file was 5000 bytes longer, so a size still held from before the restore would
  // fail here.
  EXPECT_EQ(file->GetFileSize(), static_cast<int64_t>(built.bytes.size()));
  uint8_t magic[4] = {};
  ASSERT_TRUE(file->Read(magic, 0, 4));
  EXPECT_EQ(std::memcmp(magic, "KVL\x1A", 4), 0);
}

TEST(KarvelRestorePoint, FailedWriteBackKeepsTheRestorePoint) {
  // Neither the record (read-only) nor the path (a folder now) can be
  // written: the restore point is the only copy of the last commit and stays
  // for a later open.
  TempDir dir;
  const std::string path = dir / "a.kvl";
  const auto built = KarvelFixtures::Build(TwoFiles());
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, built.bytes));
  Record record = RecordOver(path, built);
  ASSERT_TRUE(record->CreateRestorePoint());
  record.reset();
  Bytes changed = built.bytes;
  changed[0] = 0;
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, changed));

  std::unique_ptr<HSFILERecord> file(OpenArchiveFile(path, kReadOnly));
  ASSERT_TRUE(file);
  const std::string moved = dir / "moved.kvl";
  // The open record keeps its hold on the renamed file, while the path it was opened by now leads
  // to a folder. The restore point keeps its own name and can still be found from that path.
  ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(Tarnwick::File::CreateDirectory(path.c_str(), false));
  EXPECT_FALSE(ArchiveCheckpoint::ApplyRestorePoint(file.get()));
  EXPECT_TRUE(PathExists(RestorePointOf(path)));
  EXPECT_EQ(*KarvelFixtures::ReadFileBytes(moved), changed);

  file.reset();
  // The folder has to go before the rename, as a file cannot be renamed over a directory.
  ASSERT_TRUE(Tarnwick::File::RemoveDirectory(path.c_str()));
  ASSERT_EQ(std::rename(moved.c_str(), path.c_str()), 0);
  EXPECT_TRUE(Apply(path));
  EXPECT_EQ(*KarvelFixtures::ReadFileBytes(path), built.bytes);
}

TEST(KarvelRestorePoint, OnlyOneRestorePointPerArchiveAndOnlyForWritableRecords) {
  TempDir dir;
  const std::string path = dir / "a.kvl";
  const auto built = KarvelFixtures::Build(TwoFiles());
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(path, built.bytes));
  Record record = RecordOver(path, built);
  EXPECT_TRUE(ArchiveCheckpoint::CanCreateRestorePoint(record.get()));
  ASSERT_TRUE(record->CreateRestorePoint());
  const Bytes first = *KarvelFixtures::ReadFileBytes(RestorePointOf(path));

  // One left from an earlier phase blocks a new one and stays as it was.
  record->header.formatVersion = 3;
  // The refusal alone would not show that the old file was left alone, so its bytes are compared
  // as well.
  EXPECT_FALSE(record->CreateRestorePoint());
  EXPECT_EQ(*KarvelFixtures::ReadFileBytes(RestorePointOf(path)), first);

  // From here one condition at a time is broken and then mended, so each refusal has a single
  // cause: a `finalise` callback that is set, a record not opened for writing, and no archive
  // file.
  record->finalise = [](ARCHIVEREC*) { return true; };
  EXPECT_FALSE(ArchiveCheckpoint::CanCreateRestorePoint(record.get()));
  record->finalise = nullptr;
  record->openFlags = 0;
  EXPECT_FALSE(ArchiveCheckpoint::CanCreateRestorePoint(record.get()));
  record->openFlags = kArchiveWritable;
  // The restore point made above is still on disk at this moment, so this answer depends on the
  // record alone. An existing restore point is refused only by `CreateRestorePoint` itself.
  EXPECT_TRUE(ArchiveCheckpoint::CanCreateRestorePoint(record.get()));
  record->archiveFile.reset();
  EXPECT_FALSE(ArchiveCheckpoint::CanCreateRestorePoint(record.get()));
  EXPECT_FALSE(ArchiveCheckpoint::CanCreateRestorePoint(nullptr));

  ArchiveCheckpoint::DeleteRestorePoint(path.c_str());
  EXPECT_FALSE(PathExists(RestorePointOf(path)));
  ArchiveCheckpoint::DeleteRestorePoint(path.c_str());  // none: nothing happens

  Tarnwick::string name;
  ArchiveCheckpoint::GetRestorePointName(name, "dir/x.kvl");
  EXPECT_EQ(name, "dir/x.kvl.writeCacheBackup");
}
