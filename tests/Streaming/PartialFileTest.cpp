// Partial files on disk: the one-file layout byte by byte, the writes it
// takes and refuses, what it keeps of an earlier file, its lock against a
// second process (a forked child) and the takeover of a stale lock, and the
// split layout with its metadata file.
#include "Packages/Streaming/PartialFiles/PartialFileState.h"
#include "Support/Files.h"
#include "Support/Forked.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/Storage.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

namespace File = Tarnwick::File;
namespace Storage = Tarnwick::Storage;
using TestSupport::TempDir;

namespace {

constexpr int64_t kSize = 40'000;  // three chunks, the last of 7232 bytes
constexpr int32_t kChunk = 16384;

// `substr` stops at the end of the data, so chunk 2 comes back with its 7232 bytes instead of a
// full 16384.
std::string Chunk(int64_t chunk, const std::string& data) {
  return data.substr(static_cast<size_t>(chunk * kChunk), static_cast<size_t>(kChunk));
}

// Takes bytes as numbers, so zeros and values above 0x7F can be written plainly. A zero in a
// string literal would end the string.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

class PartialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    data.resize(static_cast<size_t>(kSize));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    path = dir / "game.bin";
  }

  // The caller owns the result. Destroying it closes the file and gives up the lock, which is why
  // the tests reset it before they read the disk. Null means that the file could not be opened at
  // all; a file locked by someone else still opens, but read-only.
  std::unique_ptr<Storage::PartialFile> Open(int32_t version = 7) {
    return std::unique_ptr<Storage::PartialFile>(Storage::PartialFile::CreateShared(path.c_str(), kSize, version, nullptr));
  }

  TempDir dir;
  std::string data;
  std::string path;
};

}  // namespace

TEST_F(PartialFiles, TheOneFileLayoutByteByByte) {
  auto file = Open();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->IsReadOnly());
  EXPECT_TRUE(TestSupport::PathExists(path + ".lock"));
  // Three chunks need three bits, which fit in one byte. The trailer's 24 bytes are 4 of tag, 4 of
  // format, 4 of version, 8 of size and 4 of chunk size.
  EXPECT_EQ(TestSupport::FileSize(path), kSize + 1 + 24) << "laid out at once: data, bit field, trailer";
  // The file has its full length from the start, so length says nothing about content; the bits
  // alone do.
  EXPECT_FALSE(file->IsAvailable(0, 1));

  EXPECT_TRUE(file->Write(Chunk(0, data).data(), 0, kChunk));
  EXPECT_TRUE(file->Write(data.data() + 2 * kChunk, 2 * kChunk, static_cast<int32_t>(kSize - 2 * kChunk)))
      << "a write that ends at the file's end may be short";
  EXPECT_TRUE(file->IsAvailable(0, kChunk));
  EXPECT_FALSE(file->IsAvailable(0, kChunk + 1));
  // The range runs from 100 to 32867 and the gap at chunk 1 does not end the count. Chunk 0 gives
  // 16284 bytes and chunk 2 gives 100, together 16384.
  EXPECT_EQ(file->AmountAvailable(100, 2 * kChunk), kChunk - 100 + (2 * kChunk + 100 - 1) % kChunk + 1);
  // 16384 + 7232 = 23616: the last chunk counts with its real length.
  EXPECT_EQ(file->GetTotalLocalSize(), kChunk + (kSize - 2 * kChunk));
  EXPECT_TRUE(file->Write(Chunk(1, data).data(), kChunk, kChunk));
  EXPECT_TRUE(file->IsCompleted());
  EXPECT_EQ(file->AmountAvailable(0, 2 * kChunk), 2 * kChunk);
  std::string back(static_cast<size_t>(kSize), '\0');
  EXPECT_TRUE(file->Read(back.data(), 0, kSize));
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(file->Close());
  file.reset();

  const std::string disk = TestSupport::ReadFile(path);
  ASSERT_EQ(disk.size(), static_cast<size_t>(kSize + 1 + 24));
  EXPECT_TRUE(disk.substr(0, static_cast<size_t>(kSize)) == data);
  // Bits 0, 1 and 2 are set, one for each chunk, with the lowest bit for the first.
  EXPECT_EQ(disk.substr(static_cast<size_t>(kSize), 1), Bytes({0x07}));
  // All numbers are little-endian: format 3, version 7, size 0x9C40 = 40000 and chunk size 0x4000
  // = 16384.
  EXPECT_EQ(disk.substr(static_cast<size_t>(kSize) + 1),
            "ptv3" + Bytes({3, 0, 0, 0, 7, 0, 0, 0, 0x40, 0x9C, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0}));
  EXPECT_FALSE(TestSupport::PathExists(path + ".lock")) << "the lock goes with the file";

  // Opened again, everything is there; another version starts afresh.
  file = Open();
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->IsCompleted());
  file.reset();
  // A version that differs discards even a complete file: its bits are cleared and the trailer is
  // written with the new version.
  file = Open(8);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->IsAvailable(0, 1));
  file.reset();
  // Skips the data, the bit field byte, and the 8 bytes of tag and format, to land on the version.
  EXPECT_EQ(TestSupport::ReadFile(path).substr(static_cast<size_t>(kSize) + 1 + 8, 4), Bytes({8, 0, 0, 0}));
}

TEST_F(PartialFiles, WritesMustCoverWholeChunks) {
  auto file = Open();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->Write(data.data(), 100, kChunk)) << "not at a chunk boundary";
  EXPECT_FALSE(file->Write(data.data(), 0, 100)) << "short, and not at the end";
  // 32768 + 16384 = 49152, beyond the 40000 bytes of the file. A short write is taken at the end,
  // but a long one is not cut to fit.
  EXPECT_FALSE(file->Write(data.data(), 2 * kChunk, kChunk)) << "past the end";
  EXPECT_FALSE(file->Write(data.data(), 0, 0));
  // None of the refused writes may have marked a chunk.
  EXPECT_EQ(file->GetTotalLocalSize(), 0);
  // Unaligned bytes count once their chunk is whole.
  EXPECT_TRUE(file->WriteUnaligned(data.data(), 0, 1000));
  EXPECT_FALSE(file->IsAvailable(0, 1));
  // Continues at byte 1000 and runs ten bytes into chunk 1. Chunk 0 is whole now and counts, while
  // the ten bytes leave chunk 1 unavailable.
  EXPECT_TRUE(file->WriteUnaligned(data.data() + 1000, 1000, kChunk - 1000 + 10));
  EXPECT_TRUE(file->IsAvailable(0, kChunk));
  EXPECT_FALSE(file->IsAvailable(kChunk, 1));
}

TEST_F(PartialFiles, AFileOfTheRightLengthWithoutATrailerIsNotTakenOnTrust) {
  // Say, a copy that was never finished, or another file of that size.
  TestSupport::WriteFile(path, std::string(static_cast<size_t>(kSize), 'x'));
  auto file = Open();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->IsAvailable(0, 1)) << "every chunk is fetched again";
  EXPECT_EQ(file->GetTotalLocalSize(), 0);
  EXPECT_EQ(TestSupport::FileSize(path), kSize + 1 + 24) << "a trailer is laid out";
}

TEST_F(PartialFiles, TrailersThatDoNotFitAreRefused) {
  // Writes the bytes, opens them and returns whether the trailer parses. With `withBits` the bit
  // field is asked for as well, which adds the check that data, bit field and trailer fit
  // together.
  const auto parse = [&](const std::string& bytes, bool withBits) {
    TestSupport::WriteFile(path, bytes);
    File::StreamRecord* record = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenMustExist, record)) return false;
    Tarnwick::Util::BitField* bits = nullptr;
    int64_t size = -1;
    const bool parsed = Storage::PartialFile::ParseFileFromHeader(record, withBits ? &bits : nullptr, nullptr, &size, nullptr);
    // A bit field that was handed out must go back to the factory, even if the parse failed after
    // making it.
    if (bits) Storage::g_bitfieldFactory->ReleaseSharedLocality(bits);
    File::Close(record);
    return parsed;
  };
  // 35 bytes: ten of data, one of bits and the 24 of the trailer, so the trailer starts at index
  // 11.
  const std::string good = std::string(10, 'd') + Bytes({0x01}) + "ptv3" +
                           Bytes({3, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0});
  EXPECT_TRUE(parse(good, true));
  std::string zeroChunk = good;
  // The chunk size fills the last four bytes, 00 40 00 00. This clears the 0x40, which leaves 0.
  zeroChunk[zeroChunk.size() - 3] = 0;
  EXPECT_FALSE(parse(zeroChunk, false)) << "chunk size 0";
  std::string otherFormat = good;
  // Index 15 is the first byte of the format, right after the tag: 3 becomes 2.
  otherFormat[15] = 2;
  EXPECT_FALSE(parse(otherFormat, false));
  // The extra byte pushes the trailer to index 12, while ten bytes of data and one of bits still
  // end at 11. The trailer is found from the end of the file, so without the bits it still parses.
  EXPECT_FALSE(parse("x" + good, true)) << "the bit field must end where the trailer begins";
  EXPECT_TRUE(parse("x" + good, false)) << "the trailer alone is fine";
  std::string huge = good;
  // This is the lowest byte of the size, so 10 becomes 127 in a file of 35 bytes.
  huge[good.size() - 12] = 0x7F;  // a size far beyond the file
  EXPECT_FALSE(parse(huge, true));
  EXPECT_FALSE(parse("short", false));
}

TEST_F(PartialFiles, ASecondOpenerInAnotherProcessStaysReadOnly) {
  auto file = Open();
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Write(Chunk(0, data).data(), 0, kChunk));
  // Brings the chunk and its bit to the disk, where the second process looks for them.
  ASSERT_TRUE(file->Flush());
  const std::string before = TestSupport::ReadFile(path);

  // A failed check in a forked child would not be counted in this process, so the child reports by
  // exit code, with a different number for each step.
  const int result = TestSupport::RunForked([&] {
    std::unique_ptr<Storage::PartialFile> second(Storage::PartialFile::CreateShared(path.c_str(), kSize, 7, nullptr));
    if (!second) return 1;
    if (!second->IsReadOnly()) return 2;
    if (!second->IsAvailable(0, kChunk) || second->IsAvailable(kChunk, 1)) return 3;
    std::string chunk(static_cast<size_t>(kChunk), '\0');
    if (!second->Read(chunk.data(), 0, kChunk) || chunk != Chunk(0, data)) return 4;
    if (second->Write(Chunk(1, data).data(), kChunk, kChunk)) return 5;  // the data is the lock holder's to write
    second.reset();
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(TestSupport::ReadFile(path) == before) << "the reader wrote nothing";
  EXPECT_TRUE(TestSupport::PathExists(path + ".lock")) << "nor took the holder's lock away";
}

TEST_F(PartialFiles, AStaleLockIsTakenOverWithWhatItsHolderWrote) {
  // The pipe tells the parent when the child holds the lock and has flushed its chunk. Without it,
  // the parent could open the file first and take the lock itself.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = TestSupport::StartForked([&] {
    close(ready[0]);
    // A plain pointer, never deleted: the kill must find the file open and leave the lock file
    // behind.
    Storage::PartialFile* first = Storage::PartialFile::CreateShared(path.c_str(), kSize, 7, nullptr);
    if (!first || first->IsReadOnly() || !first->Write(Chunk(0, data).data(), 0, kChunk) || !first->Flush()) return 1;
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) return 2;
    for (;;) pause();  // until killed, lock and all
  });
  // The parent's copy of the write end has to go before the read. Otherwise, if the child failed
  // early, the read would wait forever instead of returning 0.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  auto file = Open();
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->IsReadOnly());
  EXPECT_TRUE(file->IsAvailable(0, kChunk)) << "what the holder wrote is known";
  kill(holder, SIGKILL);
  // Waits for the child to end, so that the holder is really gone before the next write.
  TestSupport::ExitCodeOf(holder);
  // The holder is gone, but its lock file is fresh: it might be coming back.
  EXPECT_FALSE(file->Write(Chunk(1, data).data(), kChunk, kChunk));
  EXPECT_TRUE(file->IsReadOnly());

  // Untouched for more than 50 seconds, the lock is stale.
  const time_t old = std::time(nullptr) - 60;
  // Both the access and the modification time are set 60 seconds back, past the limit of 50.
  utimbuf times{old, old};
  ASSERT_EQ(utime((path + ".lock").c_str(), &times), 0);
  // The takeover happens inside the write. The object that was refused above becomes writable
  // without being opened again.
  EXPECT_TRUE(file->Write(Chunk(1, data).data(), kChunk, kChunk));
  EXPECT_FALSE(file->IsReadOnly());
  // Chunk 0 was written by the holder and chunk 1 by this process; taking over the lock keeps the
  // first.
  EXPECT_TRUE(file->IsAvailable(0, 2 * kChunk));
  file.reset();
  const std::string disk = TestSupport::ReadFile(path);
  EXPECT_EQ(disk.substr(static_cast<size_t>(kSize), 1), Bytes({0x03})) << "both processes' chunks";
  EXPECT_FALSE(TestSupport::PathExists(path + ".lock"));
}

TEST_F(PartialFiles, AnOpenThatCannotSucceedEndsAtOnce) {
  TestSupport::WriteFile(dir / "plain", "x");
  // "plain" is a file, so a path that goes through it cannot be created.
  const std::string below = dir / "plain/game.bin";
  EXPECT_EQ(Storage::PartialFile::CreateShared(below.c_str(), kSize, 1, nullptr), nullptr)
      << "no folder can be made there";
  EXPECT_FALSE(TestSupport::PathExists(below + ".lock"));
}

TEST_F(PartialFiles, TheSplitLayoutKeepsItsBitsBeside) {
  std::unique_ptr<Storage::SplitPartialFile> file(
      Storage::SplitPartialFile::CreateShared(File::GetFilesystem<false>(), path.c_str(), kSize, 5, nullptr));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(TestSupport::FileSize(path), kSize) << "the data file has its final size";
  std::string meta = TestSupport::ReadFile(path + ".meta");
  // 8 bytes of tag, 8 of size, 4 of version, 4 of chunk size and 1 of bits.
  ASSERT_EQ(meta.size(), 25u);
  EXPECT_EQ(meta.substr(0, 8), "PARTIAL1");
  // Unlike in the one-file trailer, the size comes before the version and the bits come last.
  EXPECT_EQ(meta.substr(8), Bytes({0x40, 0x9C, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0x40, 0, 0, 0}));

  EXPECT_TRUE(file->Write(Chunk(1, data).data(), kChunk, kChunk));
  // Read while the file is still open and without a flush. Byte 24 holds the bits, and 0x02 is
  // chunk 1.
  EXPECT_EQ(TestSupport::ReadFile(path + ".meta")[24], 0x02) << "every write reaches the metadata";
  EXPECT_FALSE(file->Write(data.data(), 1, kChunk));
  file.reset();
  EXPECT_FALSE(TestSupport::PathExists(path + ".lock"));

  file.reset(Storage::SplitPartialFile::CreateShared(File::GetFilesystem<false>(), path.c_str(), kSize, 5, nullptr));
  ASSERT_NE(file, nullptr);
  // The bits come back from the metadata file, since the data file has nothing but data.
  EXPECT_TRUE(file->IsAvailable(kChunk, kChunk));
  EXPECT_FALSE(file->IsAvailable(0, 1));
  std::string chunk(static_cast<size_t>(kChunk), '\0');
  EXPECT_TRUE(file->Read(chunk.data(), kChunk, kChunk));
  EXPECT_TRUE(chunk == Chunk(1, data));

  int64_t size = 0;
  int32_t chunkSize = 0, version = 0;
  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open((path + ".meta").c_str(), File::kOpenRead | File::kOpenMustExist, record));
  EXPECT_TRUE(Storage::SplitPartialFile::ReadMetaData(record, &size, &chunkSize, &version, nullptr));
  File::Close(record);
  EXPECT_EQ(size, kSize);
  EXPECT_EQ(chunkSize, kChunk);
  EXPECT_EQ(version, 5);
}

TEST(LocalityMaps, FactoriesAndTheOpenFileLimit) {
  // Three bits round up to one byte, and a new map starts with no bit set.
  Tarnwick::Util::BitField* bits = Storage::localBitfields.GetTempLocality(3);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(bits->ByteCount(), 1);
  EXPECT_EQ(bits->Bits()[0], 0);
  Storage::localBitfields.ReleaseSharedLocality(bits);
  Storage::InitializeLocalityMap(Storage::kLocalityLocal);
  EXPECT_EQ(Storage::g_bitfieldFactory, &Storage::localBitfields);

  // The limit raise, in a child so that this process keeps its own.
  const int result = TestSupport::RunForked([] {
    // Lowering the hard limit cannot be undone without privileges, so it would otherwise bind the
    // rest of the test run.
    rlimit limits{1024, 4096};
    if (setrlimit(RLIMIT_NOFILE, &limits) != 0) return 1;
    if (!Tarnwick::Memory::InitMemoryResources()) return 2;
    getrlimit(RLIMIT_NOFILE, &limits);
    // The soft limit must have risen from 1024 to the hard limit, 4096.
    return limits.rlim_cur == 4096 ? 0 : 3;
  });
  EXPECT_EQ(result, 0);

  // Two shared maps of one path are one map.
  TempDir dir;
  const std::string path = dir / "shared.bin";
  Storage::SharedLocalityFactory* shared = Storage::SharedLocalityFactory::Create();
  // The first user of a path sets up the region. Later calls with the same path and bit count get
  // that region, and the temporary map passed in does not change it.
  Tarnwick::Util::BitField* first = shared->GetSharedLocality(path.c_str(), 20, shared->GetTempLocality(20));
  Tarnwick::Util::BitField* temporary = shared->GetTempLocality(20);
  temporary->Set(5);  // a later user brings bits that the region does not take
  Tarnwick::Util::BitField* second = shared->GetSharedLocality(path.c_str(), 20, temporary);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->IsSet(5));
  // Set through one map and seen through the other: both stand on the same memory, not on copies.
  first->Set(9);
  EXPECT_TRUE(second->IsSet(9));
  // Both maps go back before the factory that made them is deleted.
  shared->ReleaseSharedLocality(first);
  shared->ReleaseSharedLocality(second);
  delete shared;
}
