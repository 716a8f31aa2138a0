// The reading commands on files of many pieces: kvl reads a file larger
// than half a MiB in pieces on several threads, so these suites hold files
// of several pieces beside small and empty ones, and check that the pieces
// come back whole and in order (cat, extract, verify, for each compression),
// that `cat` writes several names one after the other, and that a file
// damaged in a later piece fails alone, with one error, leaving nothing
// half-written.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "KvlRun.h"
#include "Support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using KvlTestSupport::Kvl;
using KvlTestSupport::Result;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using TestSupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Text that every coder shrinks, so each sector is stored coded and damage
// to it is found when it is decoded.
std::string Text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"piece", "sector", "thread", "order", "buffer", "stream", "file", "archive"};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) {
    text += kWords[rng() % 8];
    text += std::to_string(rng() % 1000);
    text += rng() % 9 == 0 ? "\n" : " ";
  }
  text.resize(size);
  return text;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

struct File {
  std::string path;  // below the tree, '/' between folders
  std::string bytes;
};

class KvlPieceReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.path().empty());
    for (const File& file : m_files) {
      const fs::path path = fs::path(m_dir / "tree") / file.path;
      fs::create_directories(path.parent_path());
      WriteFile(path, file.bytes);
    }
  }

  std::string Create(const std::string& compression) {
    const std::string archive = m_dir / (compression + ".kvl");
    const Result made = Kvl(m_dir, {"create", archive, m_dir / "tree", "--compression", compression});
    EXPECT_EQ(made.status, 0) << made.err;
    return archive;
  }

  const File& Named(const std::string& path) const {
    for (const File& file : m_files)
      if (file.path == path) return file;
    ADD_FAILURE() << path;
    return m_files.front();
  }

  TempDir m_dir;
  // Three pieces and a tail, two pieces exactly, one piece and a byte, and
  // small and empty files around them.
  const std::vector<File> m_files = {
      {"big.txt", Text((3u << 19) + 777, 1)},
      {"data/two.txt", Text(1u << 20, 2)},
      {"data/just-over.txt", Text((1u << 19) + 1, 3)},
      {"empty.dat", ""},
      {"data/small.txt", Text(3000, 4)},
      {"a.txt", Text(10, 5)},
  };
};

TEST_F(KvlPieceReadTest, FilesOfManyPiecesComeBackWholeWithEachCompression) {
  for (const char* compression : {"zlib", "bzip2", "lzma"}) {
    SCOPED_TRACE(compression);
    const std::string archive = Create(compression);

    const Result verify = Kvl(m_dir, {"verify", archive});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_THAT(verify.out, HasSubstr("verified 6 files: all good"));

    const std::string out = m_dir / (std::string("out-") + compression);
    const Result extract = Kvl(m_dir, {"extract", archive, out});
    EXPECT_EQ(extract.status, 0) << extract.err;
    for (const File& file : m_files) EXPECT_EQ(ReadFile(fs::path(out) / file.path), file.bytes) << file.path;
  }
}

TEST_F(KvlPieceReadTest, CatWritesTheNamedFilesOneAfterTheOtherInTheOrderNamed) {
  const std::string archive = Create("zlib");
  // A name twice, '/' and '\' between folders, an empty file between others.
  const Result cat = Kvl(m_dir, {"cat", archive, "data/two.txt", "big.txt", "empty.dat", "a.txt", "data\\just-over.txt",
                                 "big.txt"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, Named("data/two.txt").bytes + Named("big.txt").bytes + Named("a.txt").bytes +
                         Named("data/just-over.txt").bytes + Named("big.txt").bytes);
  EXPECT_EQ(cat.err, "");
}

TEST_F(KvlPieceReadTest, CatNamesEachFileItCannotOpenAndWritesTheRest) {
  const std::string archive = Create("zlib");
  const Result cat = Kvl(m_dir, {"cat", archive, "a.txt", "missing.txt", "big.txt", "data/none.txt"});
  EXPECT_EQ(cat.status, 1);
  EXPECT_EQ(cat.out, Named("a.txt").bytes + Named("big.txt").bytes);
  EXPECT_EQ(cat.err, "kvl: cannot read missing.txt (error 2)\nkvl: cannot read data/none.txt (error 2)\n");
}

// The stored bytes of big.txt damaged well inside its last full piece.
TEST_F(KvlPieceReadTest, AFileDamagedInALaterPieceFailsAloneWithOneError) {
  const std::string archive = Create("zlib");
  const KarvelFixtures::CheckedArchive checked = KarvelFixtures::CheckFile(archive);
  const KarvelFixtures::CheckedFile* big = checked.Find("big.txt");
  ASSERT_NE(big, nullptr);
  std::string bytes = ReadFile(archive);
  const uint64_t at = checked.archiveStart + big->block.position + big->block.storedSize * 3 / 4;
  ASSERT_LT(at + 64, bytes.size());
  for (uint64_t i = at; i < at + 64; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  WriteFile(archive, bytes);

  const Result verify = Kvl(m_dir, {"verify", archive});
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(Count(verify.out, "BAD  "), 1u) << verify.out;
  EXPECT_THAT(verify.out, HasSubstr("BAD  big.txt: unreadable\n"));
  EXPECT_THAT(verify.out, HasSubstr("verified 6 files: PROBLEMS FOUND"));

  const std::string out = m_dir / "out";
  const Result extract = Kvl(m_dir, {"extract", archive, out});
  EXPECT_EQ(extract.status, 1);
  EXPECT_EQ(Count(extract.err, "kvl: "), 1u) << extract.err;
  EXPECT_THAT(extract.err, HasSubstr("kvl: cannot read big.txt (error"));
  EXPECT_THAT(extract.out, HasSubstr("extracted 5 files and 1 folder into " + out + "; 1 failed"));
  for (const File& file : m_files) {
    if (file.path != "big.txt") {
      EXPECT_EQ(ReadFile(fs::path(out) / file.path), file.bytes) << file.path;
    }
  }
  // Neither the damaged file nor a part of it is left.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("data", "empty.dat", "a.txt"));

  // cat writes the damaged file up to the piece that failed, says so once,
  // and goes on with the next name.
  const Result cat = Kvl(m_dir, {"cat", archive, "big.txt", "a.txt"});
  EXPECT_EQ(cat.status, 1);
  EXPECT_EQ(Count(cat.err, "kvl: "), 1u) << cat.err;
  EXPECT_THAT(cat.err, HasSubstr("kvl: cannot read big.txt (error"));
  EXPECT_LT(cat.out.size(), Named("big.txt").bytes.size());
  EXPECT_EQ(cat.out.substr(0, 1u << 19), Named("big.txt").bytes.substr(0, 1u << 19));
  EXPECT_THAT(cat.out, ::testing::EndsWith(Named("a.txt").bytes));
  EXPECT_THAT(cat.out, Not(HasSubstr(Named("big.txt").bytes.substr((3u << 19) - 100, 100))));
}

}  // namespace
