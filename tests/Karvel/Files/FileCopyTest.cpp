// Copying files: fast copies of stored bytes between archives that store
// alike, slow copies that re-encode, the choice between them, copies to
// disk, and the clean-up after a failed copy.
#include "Karvel/Codecs/CoderInputs.h"
#include "Karvel/Support/Diagnostics.h"
#include "Karvel/Support/WrittenArchives.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KarvelTest;
using namespace System_SFile;
using Tarnwick::Karvel::ArchiveOptions;

constexpr uint32_t kSectored = kBlockCompressed;

class FileCopyTest : public WrittenArchiveTest {
 protected:
  uint64_t Create(const std::string& name, uint32_t sectorSize = 4096, int32_t md5 = 0) {
    ArchiveOptions options;
    options.sectorSize = sectorSize;
    options.md5Frequency = md5;
    const uint64_t handle = TryCreate(name, 0, &options);
    EXPECT_NE(handle, 0u) << name;
    return handle;
  }
  uint64_t Open(const std::string& name, uint32_t flags = 0) { return OpenByPath(name, flags); }
  OpenFile OpenIn(uint64_t archive, const std::string& name) {
    HSFILERecord* file = nullptr;
    EXPECT_EQ(SFileOpenFileEx(archive, name.c_str(), 0, &file), Tarnwick::Karvel::kOpenedInArchive) << name;
    return OpenFile(file);
  }
};

// A source archive holding a compressed text, a plain file and an
// incompressible file whose stored bytes (sector table included) outgrow it
// across the copy's piece boundary at 256 KiB.
struct Sources {
  Bytes text = TextBytes(300000, 1);
  Bytes plain = RandomBytes(300000, 2);
  Bytes noise = RandomBytes(2 * 131072 - 20, 3);
};

TEST_F(FileCopyTest, AFastCopyTakesTheStoredBytesAndTheEntry) {
  const Sources sources;
  uint64_t source = Create("source.kvl");
  ASSERT_TRUE(AddFile(source, "text.txt", sources.text, kSectored));
  ASSERT_TRUE(AddFile(source, "plain.bin", sources.plain, 0));
  ASSERT_TRUE(AddFile(source, "noise.bin", sources.noise, kSectored));
  ASSERT_TRUE(Close(source));
  source = Open("source.kvl");
  // The destination has MD5 chunks: the copy gets an MD5 list of its own.
  const uint64_t destination = Create("destination.kvl", 4096, 4096);

  for (const char* name : {"text.txt", "plain.bin", "noise.bin"}) {
    SCOPED_TRACE(name);
    OpenFile file = OpenIn(source, name);
    ASSERT_TRUE(file);
    ASSERT_TRUE(SFileCanCopyFast(file.get(), destination, kSectored, 0));
    EXPECT_FALSE(SFileCanCopyFast(file.get(), destination, kSectored, 1));
    EXPECT_FALSE(SFileCanCopyFast(file.get(), destination, kSectored | kBlockDelta, 0));
    ASSERT_TRUE(SFileCopyFileInternal(file.get(), destination, (std::string("copy\\") + name).c_str(), kSectored, 0));
    const EntryView from = Entry(source, name);
    const EntryView copy = Entry(destination, std::string("copy\\") + name);
    EXPECT_EQ(copy.flags, from.flags);
    EXPECT_EQ(copy.storedSize, from.storedSize);
    EXPECT_EQ(copy.fileSize, from.fileSize);
    EXPECT_EQ(copy.crc, from.crc);
    EXPECT_EQ(copy.md5, from.md5);
  }
  EXPECT_GT(Entry(destination, "copy\\noise.bin").storedSize, sources.noise.size());
  const std::vector<Expected> copies = {
      {"copy\\text.txt", sources.text}, {"copy\\plain.bin", sources.plain}, {"copy\\noise.bin", sources.noise}};
  ExpectFiles(destination, copies);
  ASSERT_TRUE(Close(destination));
  ExpectCheckerAgrees(Path("destination.kvl"), copies);
}

TEST_F(FileCopyTest, ASlowCopyReencodesWithTheGivenFlags) {
  const Bytes text = TextBytes(300000, 4);
  uint64_t source = Create("source.kvl", 4096);
  ASSERT_TRUE(AddFile(source, "text.txt", text, kSectored));
  ASSERT_TRUE(Close(source));
  source = Open("source.kvl");
  // Another sector size: the copy cannot be fast.
  const uint64_t destination = Create("destination.kvl", 16384);
  OpenFile file = OpenIn(source, "text.txt");
  EXPECT_FALSE(SFileCanCopyFast(file.get(), destination, 0, 0));
  EXPECT_FALSE(SFileCopyFileInternal(file.get(), destination, "never", 0, 0));
  ASSERT_TRUE(SFileCopyFile(file.get(), destination, "plain-copy.txt", 0, 0));
  ASSERT_TRUE(SFileCopyFileSlow(file.get(), destination, "sectored-copy.txt", kSectored, 0));
  EXPECT_EQ(Entry(destination, "plain-copy.txt").flags & kBlockSectored, 0u);
  EXPECT_EQ(Entry(destination, "plain-copy.txt").storedSize, text.size());
  EXPECT_EQ(Entry(destination, "sectored-copy.txt").flags & kBlockSectored, kSectored);
  const std::vector<Expected> copies = {{"plain-copy.txt", text}, {"sectored-copy.txt", text}};
  ExpectFiles(destination, copies);
  ASSERT_TRUE(Close(destination));
  ExpectCheckerAgrees(Path("destination.kvl"), copies);
}

// An encrypted source is keyed by where its data lies: it is always copied
// the slow way, and the copy is stored unencrypted.
TEST_F(FileCopyTest, AnEncryptedSourceTakesTheSlowWay) {
  KarvelFixtures::ArchiveRecipe recipe;
  const Bytes secret = TextBytes(20000, 5);
  recipe.files.push_back({.name = "secret.txt", .data = secret,
                        .flags = KarvelFixtures::kFlagExists | KarvelFixtures::kFlagCompressed |
                                 KarvelFixtures::kFlagEncrypted});
  ArchiveFiles fixtures;
  const uint64_t source = fixtures.Open(KarvelFixtures::Build(recipe).bytes);
  ASSERT_NE(source, 0u);
  const uint64_t destination = Create("destination.kvl");
  OpenFile file = OpenIn(source, "secret.txt");
  ASSERT_TRUE(file);
  EXPECT_FALSE(SFileCanCopyFast(file.get(), destination, kSectored, 0));
  ASSERT_TRUE(SFileCopyFile(file.get(), destination, "secret.txt", kSectored, 0));
  EXPECT_EQ(Entry(destination, "secret.txt").flags & kBlockEncryptedMask, 0u);
  ExpectFiles(destination, {{"secret.txt", secret}});
}

TEST_F(FileCopyTest, CopiesWithinOneArchiveAndToDisk) {
  const Bytes text = TextBytes(50000, 6);
  const uint64_t archive = Create("one.kvl");
  ASSERT_TRUE(AddFile(archive, "original.txt", text, kSectored));
  OpenFile file = OpenIn(archive, "original.txt");
  ASSERT_TRUE(SFileCopyFile(file.get(), archive, "duplicate.txt", kSectored, 0));
  using Tarnwick::Karvel::kCreateOnDisk;
  const std::string onDisk = Path("out/copy.txt");
  EXPECT_FALSE(SFileCopyFileInternal(file.get(), 0, onDisk.c_str(), kCreateOnDisk, 0));
  ASSERT_TRUE(SFileCopyFile(file.get(), 0, onDisk.c_str(), kCreateOnDisk, 0));
  EXPECT_EQ(KarvelFixtures::ReadFileBytes(onDisk), text);
  // A copy from a start offset holds the bytes from there on.
  ASSERT_TRUE(SFileCopyFileSlow(file.get(), archive, "tail.txt", kSectored, 40000));
  file.Close();
  ExpectFiles(archive,
              {{"original.txt", text}, {"duplicate.txt", text}, {"tail.txt", Bytes(text.begin() + 40000, text.end())}});
}

// A copy whose writes fail reports 2003 and leaves no file of its name.
TEST_F(FileCopyTest, AFailedWriteLeavesNoCopy) {
  const Bytes text = TextBytes(40000, 7);
  const uint64_t source = Create("source.kvl");
  ASSERT_TRUE(AddFile(source, "text.txt", text, kSectored));
  // The destination lies in a file opened for reading only.
  ASSERT_TRUE(KarvelFixtures::WriteFileBytes(Path("readonly.kvl"), {}));
  HSFILERecord readOnly = OpenPlainFile(Path("readonly.kvl"));
  uint64_t destination = 0;
  ASSERT_TRUE(SFileCreateArchive(&readOnly, "readonly", 1, 0, &destination, nullptr));
  OpenFile file = OpenIn(source, "text.txt");
  CapturedDiagnostics captured;
  EXPECT_FALSE(SFileCopyFileSlow(file.get(), destination, "copy.txt", kSectored, 0));
  EXPECT_EQ(SFileGetLastError(), Tarnwick::Karvel::kErrorCopyWriteFailed);
  EXPECT_NE(captured.Text().find("InternalCopyFileSlow: Write() failed"), std::string::npos);
  EXPECT_EQ(SFileFileExists(destination, "copy.txt", 0, nullptr), Tarnwick::Karvel::kFileNotFound);
  SFileAbandonOpenArchive(destination);
}

}  // namespace
