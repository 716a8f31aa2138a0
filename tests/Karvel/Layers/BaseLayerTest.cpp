// The plain-file stacks over the core file layer, on real files.
#include "System/FileTestSupport.h"
#include "Karvel/Layers/LayerProbe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace System_Karvel;
using namespace KarvelTest;
using FileTest::ReadFile;
using FileTest::TempDir;
using FileTest::WriteFile;

namespace {

constexpr uint32_t kReadMustExist = Tarnwick::File::kOpenRead | Tarnwick::File::kOpenMustExist;
constexpr uint32_t kReadWrite = Tarnwick::File::kOpenRead | Tarnwick::File::kOpenWrite;

// A plain file opened on the stack of `flags` the way the disk openers do.
KvlHandleRecord* OpenDisk(int flags, const std::string& name, uint32_t mode, const char* path = nullptr) {
  // The flags pick the stack and the open request runs through it. A null path leaves the name as
  // the file to open; a path takes its place.
  return OpenNamed(FindIOStackManager(flags), name.c_str(), mode, path);
}

// Keeps the length and any zero bytes, so the result compares directly with what ReadFile returns.
std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(KarvelBaseLayer, ReadsWritesAndSizesARealFile) {
  TempDir dir;
  const std::string path = dir / "plain.bin";
  WriteFile(path, "0123456789");
  HSFILERecord file(OpenDisk(kStackBase, path, kReadWrite));
  ASSERT_TRUE(file);
  EXPECT_STREQ(file.GetFileName(), path.c_str());
  EXPECT_NE(file.GetFileHandle(), nullptr);
  // A plain file has no separate compressed size, so the open sets both sizes to its length.
  EXPECT_EQ(file->blockEntry.fileSize, 10u);
  EXPECT_EQ(file->blockEntry.storedSize, 10u);
  EXPECT_EQ(file.GetFileSize(), 10);

  char out[16] = {};
  uint32_t read = 0;
  ASSERT_TRUE(file.Read(out, 4, 16, &read));  // the end of the file: fewer bytes, no failure
  EXPECT_EQ(std::string(out, read), "456789");
  // Starts two bytes past the end: bytes 10 and 11 become a zero gap and the size is 12 + 3 = 15.
  ASSERT_TRUE(file.Write("abc", 12, 3));
  EXPECT_EQ(file.GetFileSize(), 15);
  EXPECT_TRUE(file.Flush());
  EXPECT_TRUE(file->Flush());
  // The length is passed because the literal holds zero bytes, at which the one-argument
  // constructor would stop.
  EXPECT_EQ(ReadFile(path), std::string("0123456789\0\0abc", 15));

  EXPECT_TRUE(file.SetFileSize(4));
  EXPECT_EQ(file.GetFileSize(), 4);
  // The read after these two calls names offset 0 itself and gets all 4 bytes, so neither the
  // position set here nor the reload may shift it.
  EXPECT_TRUE(Call(file.get(), &Kvlsystem::setposition, nullptr, 2));
  EXPECT_TRUE(Call(file.get(), &Kvlsystem::reload));
  ASSERT_NE(file.GetFileHandle(), nullptr);
  ASSERT_TRUE(file.Read(out, 0, 16, &read));
  EXPECT_EQ(std::string(out, read), "0123");
  EXPECT_FALSE(Call(file.get(), &Kvlsystem::abandon));  // no layer implements it
}

TEST(KarvelBaseLayer, PathIsOpenedAndReportedInsteadOfTheName) {
  TempDir dir;
  const std::string path = dir / "real.txt";
  WriteFile(path, "by path");
  // The test makes no file under the logical name, so the open depends on the path; 7 is the
  // length of its contents.
  HSFILERecord file(OpenDisk(kStackBase, "Logical\\Name.txt", kReadMustExist, path.c_str()));
  ASSERT_TRUE(file);
  EXPECT_STREQ(file.GetFileName(), path.c_str());
  EXPECT_EQ(file.GetFileSize(), 7);
}

TEST(KarvelBaseLayer, MissingFileFailsTheOpen) {
  TempDir dir;
  EXPECT_EQ(OpenDisk(kStackBase, dir / "absent", kReadMustExist), nullptr);
  EXPECT_EQ(Tarnwick::File::GetLastError(), Tarnwick::File::kErrorOpenFailed);
  // A refused open must not leave an empty file behind.
  EXPECT_FALSE(Tarnwick::File::IsFile((dir / "absent").c_str()));
}

// An archive behind a user-data block: positions and the size count from
// where the archive starts.
TEST(KarvelBaseLayer, FilePastUserDataCountsFromItsStart) {
  TempDir dir;
  const std::string path = dir / "with-user-data.bin";
  const std::string userData(1024, 'U');
  WriteFile(path, userData + "ARCHIVE-BYTES");
  HSFILERecord file(OpenDisk(kStackBase, path, kReadWrite));
  ASSERT_TRUE(file);
  // Set by hand after the open. From here offset 0 means byte 1024, and the size is 1037 - 1024 =
  // 13.
  file->userDataOffset = 1024;
  EXPECT_EQ(file.GetFileSize(), 13);
  char out[8] = {};
  uint32_t read = 0;
  ASSERT_TRUE(file.Read(out, 0, 7, &read));
  EXPECT_EQ(std::string(out, read), "ARCHIVE");
  ASSERT_TRUE(file.Write("archive", 0, 7));
  // Cuts the real file to 1024 + 9 = 1033 bytes; the user data in front must stay as it was.
  ASSERT_TRUE(file.SetFileSize(9));
  EXPECT_EQ(ReadFile(path), userData + "archive-B");
}

TEST(KarvelBaseLayer, CacheOverARealFile) {
  TempDir dir;
  const std::string path = dir / "cached.bin";
  const std::vector<uint8_t> original = Pattern(3 * 0x100000 + 77);
  WriteFile(path, AsText(original));
  // Layers are listed from the bottom up; requests enter at the top, here the cache.
  TestStack stack{&s_basestack, &s_userdatastack, &s_cachestack};
  auto* record = new KvlHandleRecord();
  record->stack = stack.top();
  KvlParams open;
  open.operation = &Kvlsystem::open;
  open.name = path.c_str();
  open.openFlags = kReadWrite;
  ASSERT_TRUE(CallStack(record, &open));
  HSFILERecord file(record);

  std::vector<uint8_t> expected = original;
  const std::vector<uint8_t> patch = Pattern(5000, 3);
  // The first patch lies inside block 0, the second crosses its end with 100 bytes before the
  // border and 4900 after, and the third overlaps the last 7 bytes of the file and grows it by
  // 4993.
  for (int64_t offset : {int64_t{10}, int64_t{0x100000 - 100}, int64_t{3 * 0x100000 + 70}}) {
    ASSERT_TRUE(file.Write(patch.data(), offset, static_cast<uint32_t>(patch.size())));
    if (expected.size() < offset + patch.size()) expected.resize(offset + patch.size());
    std::copy(patch.begin(), patch.end(), expected.begin() + offset);
  }
  std::vector<uint8_t> back(expected.size());
  uint32_t read = 0;
  ASSERT_TRUE(file.Read(back.data(), 0, static_cast<uint32_t>(back.size()), &read));
  EXPECT_EQ(read, back.size());
  EXPECT_EQ(back, expected);
  file.Release();  // the close writes back what is left
  EXPECT_EQ(ReadFile(path), AsText(expected));
}

TEST(KarvelBaseLayer, LockedStackSharesOneFileBetweenThreads) {
  TempDir dir;
  const std::string path = dir / "shared.bin";
  WriteFile(path, AsText(Pattern(64 * 1024)));
  HSFILERecord file(OpenDisk(kStackBase | kStackLock, path, kReadMustExist));
  ASSERT_TRUE(file);
  ASSERT_NE(file->lock, nullptr);
  const std::vector<uint8_t> bytes = Pattern(64 * 1024);
  auto reader = [&](int seed) {
    HSFILERecord mine(file);  // copies on other threads share the file
    std::vector<uint8_t> out(1000);
    for (int i = 0; i < 200; ++i) {
      // The offset stays below 64536, so 1000 bytes fit before the end at 65536 and a short read
      // is an error. Seed 1 starts at 7919, then goes to 48112.
      const int64_t offset = (seed * 7919 + i * 104729) % (64 * 1024 - 1000);
      uint32_t read = 0;
      ASSERT_TRUE(mine.Read(out.data(), offset, 1000, &read));
      ASSERT_EQ(read, 1000u);
      ASSERT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + offset));
    }
  };
  std::thread a(reader, 1), b(reader, 2), c(reader, 3);
  a.join();
  b.join();
  c.join();
  // Each thread's copy gave back its reference when the lambda returned, so after the joins this
  // handle is the last.
  EXPECT_EQ(file->refCount.load(), 1);
}
