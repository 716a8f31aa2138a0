// The archive tool as its users run it: the built kvl program on trees of
// real files in a temporary folder. What it writes is read back three ways:
// by kvl itself (list, cat, verify, extract), by the independent archive
// checker of the fixtures, and by comparing the extracted tree with the
// source tree byte for byte.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "KvlRun.h"
#include "Support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using KarvelFixtures::CheckedArchive;
using KvlTestSupport::Kvl;
using KvlTestSupport::Result;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using TestSupport::WriteFile;
using ::testing::HasSubstr;

// Every regular file below a folder: its path relative to the folder, with
// '/' between components, and its bytes.
using Tree = std::map<std::string, std::string>;

Tree TreeOf(const std::string& folder) {
  Tree tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_regular_file()) tree[it->path().lexically_relative(folder).string()] = ReadFile(it->path());
  }
  return tree;
}

void MakeTree(const std::string& folder, const Tree& tree) {
  for (const auto& [name, bytes] : tree) {
    const fs::path path = fs::path(folder) / name;
    fs::create_directories(path.parent_path());
    WriteFile(path, bytes);
  }
}

// The name a path of a tree has inside an archive.
std::string ArchiveName(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string Text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"sector", "table", "block", "quest", "value", "render", "patch", "archive"};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) {
    text += kWords[rng() % 8];
    text += rng() % 9 == 0 ? "\n" : " ";
  }
  text.resize(size);
  return text;
}

std::string Noise(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// A small tree with what tends to break a writer: an empty file, a file of
// exactly one sector, files of many sectors, incompressible data, long zero
// runs, names with spaces, folders three deep.
Tree SampleTree() {
  std::string sparse(70000, '\0');
  for (size_t i = 0; i < sparse.size(); i += 5000) sparse[i] = 'x';
  return {
      {"readme.txt", "A sample tree for the archive tool.\n"},
      {"empty.dat", ""},
      {"docs/guide.txt", Text(40000, 1)},
      {"docs/release notes.txt", Text(1500, 2)},
      {"data/levels/deep/map.bin", Text(100000, 3)},
      {"data/noise.bin", Noise(20000, 4)},
      {"data/exact.bin", Noise(16384, 5)},
      {"data/sparse.bin", sparse},
  };
}

// What the checker finds in an archive file, with every problem it has
// with it in the failure message.
CheckedArchive Checked(const std::string& archive) {
  CheckedArchive checked = KarvelFixtures::CheckFile(archive);
  EXPECT_TRUE(checked.ok()) << archive << ": " << checked.error << " "
                            << ::testing::PrintToString(checked.problems);
  return checked;
}

// The archive holds exactly the tree: for the checker, for kvl's list and
// verify, and as extracted again into a new folder.
void ExpectHoldsTree(const TempDir& scratch, const std::string& archive, const Tree& tree) {
  const CheckedArchive checked = Checked(archive);
  for (const auto& [name, bytes] : tree) {
    const KarvelFixtures::CheckedFile* file = checked.Find(ArchiveName(name));
    ASSERT_NE(file, nullptr) << name;
    EXPECT_TRUE(file->ok()) << name << ": " << file->error;
    EXPECT_EQ(std::string(file->data.begin(), file->data.end()), bytes) << name;
  }
  const Result list = Kvl(scratch, {"list", archive});
  EXPECT_EQ(list.status, 0) << list.err;
  for (const auto& entry : tree) EXPECT_THAT(list.out, HasSubstr(ArchiveName(entry.first) + "\n"));

  const Result verify = Kvl(scratch, {"verify", archive});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, HasSubstr("verified " + std::to_string(tree.size()) + " files: all good"));

  const TempDir out(scratch.path().c_str());
  const Result extract = Kvl(scratch, {"extract", archive, out / "tree"});
  EXPECT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(TreeOf(out / "tree"), tree);
}

class KvlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.path().empty());
    MakeTree(m_dir / "tree", m_tree);
  }

  TempDir m_dir;
  const Tree m_tree = SampleTree();
};

// ---- create ------------------------------------------------------------------------

struct CreateCase {
  const char* label;
  std::vector<std::string> options;
  uint16_t version;
  uint32_t sectorSize;
  uint32_t md5Chunk;
  uint64_t archiveStart;
  uint64_t userData;  // as the user-data header announces it
  bool tablesCompressed;
};

TEST_F(KvlTest, CreateWithEachOptionMakesTheArchiveAskedForAndRoundTrips) {
  const std::vector<CreateCase> cases = {
      {"defaults", {}, 1, 16384, 0, 0, 0, false},
      {"smallest sectors", {"--sector-size", "512"}, 1, 512, 0, 0, 0, false},
      {"large sectors", {"--sector-size", "65536"}, 1, 65536, 0, 0, 0, false},
      {"MD5 chunks", {"--md5-chunk", "4096"}, 3, 16384, 4096, 0, 0, false},
      {"extended tables", {"--extended-tables"}, 3, 16384, 0, 0, 0, false},
      {"compressed tables", {"--compress-tables"}, 1, 16384, 0, 0, 0, true},
      // 100 bytes behind the 12-byte user-data header: the archive starts at the next 512.
      {"user data", {"--user-data", "100"}, 1, 16384, 0, 512, 100, false},
      // 5000 bytes with 512-byte chunks: ten chunks of the area in front are covered by
      // MD5s as well, which the header announces and the start makes room for.
      {"user data with MD5 chunks", {"--user-data", "5000", "--md5-chunk", "512"}, 3, 16384, 512, 5632, 5160, false},
      {"everything",
       {"--sector-size", "1024", "--compression", "bzip2", "--compress-tables", "--md5-chunk", "1024", "--user-data",
        "3000", "--extended-tables"},
       3, 1024, 1024, 3072, 3000 + 16 * 3, true},
  };
  int n = 0;
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Built by appending: g++ 12 warns falsely (-Wrestrict) on "a" + std::string.
    std::string name = "a";
    name += std::to_string(n++);
    name += ".kvl";
    const std::string archive = m_dir / name;
    std::vector<std::string> args = {"create", archive, m_dir / "tree"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result created = Kvl(m_dir, args);
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_THAT(created.out, HasSubstr("with " + std::to_string(m_tree.size()) + " files"));

    const CheckedArchive checked = Checked(archive);
    EXPECT_EQ(checked.header.version, c.version);
    EXPECT_EQ(checked.sectorSize, c.sectorSize);
    EXPECT_EQ(checked.header.md5ChunkSize, c.md5Chunk);
    EXPECT_EQ(checked.archiveStart, c.archiveStart);
    EXPECT_EQ(checked.userDataSize, c.userData);
    EXPECT_EQ(checked.tablesCompressed, c.tablesCompressed);
    EXPECT_EQ(checked.extended.present, c.version == 3);
    if (checked.extended.present) {
      for (const auto& entry : m_tree) {
        EXPECT_NE(checked.extended.Lookup(ArchiveName(entry.first)), KarvelFixtures::kHashEmpty) << entry.first;
      }
    }
    ExpectHoldsTree(m_dir, archive, m_tree);

    const Result info = Kvl(m_dir, {"info", archive});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("user data     " + std::to_string(c.userData) + " bytes"));
  }
}

TEST_F(KvlTest, EveryCompressionStoresTheTreeAsAsked) {
  const std::vector<std::string> codings = {"zlib", "bzip2", "lzma", "zerorun", "zerorun-zlib", "zerorun-bzip2",
                                            "none"};
  for (const std::string& coding : codings) {
    SCOPED_TRACE(coding);
    const std::string archive = m_dir / (coding + ".kvl");
    const Result created = Kvl(m_dir, {"create", archive, m_dir / "tree", "--compression", coding});
    ASSERT_EQ(created.status, 0) << created.err;
    const CheckedArchive checked = Checked(archive);
    const KarvelFixtures::CheckedFile* text = checked.Find("docs\\guide.txt");
    ASSERT_NE(text, nullptr);
    if (coding == "none") {
      EXPECT_EQ(text->block.flags & KarvelFixtures::kStoredFormMask, 0u);
      EXPECT_EQ(text->block.storedSize, 40000u);
    } else {
      EXPECT_NE(text->block.flags & KarvelFixtures::kFlagCompressed, 0u);
    }
    ExpectHoldsTree(m_dir, archive, m_tree);
  }
}

TEST_F(KvlTest, OneOfAThingReadsAsEnglish) {
  fs::create_directories(m_dir / "single");
  WriteFile(m_dir / "single/only.txt", "the only file\n");
  const std::string archive = m_dir / "single.kvl";
  const Result created = Kvl(m_dir, {"create", archive, m_dir / "single"});
  EXPECT_THAT(created.out, HasSubstr("with 1 file\n"));
  EXPECT_THAT(Kvl(m_dir, {"verify", archive}).out, HasSubstr("verified 1 file: all good\n"));
  EXPECT_THAT(Kvl(m_dir, {"extract", archive, m_dir / "out"}).out, HasSubstr("extracted 1 file and 0 folders into "));
}

TEST_F(KvlTest, TheSameTreeGivesTheSameArchive) {
  ASSERT_EQ(Kvl(m_dir, {"create", m_dir / "one.kvl", m_dir / "tree"}).status, 0);
  ASSERT_EQ(Kvl(m_dir, {"create", m_dir / "two.kvl", m_dir / "tree"}).status, 0);
  const std::string one = ReadFile(m_dir / "one.kvl");
  EXPECT_FALSE(one.empty());
  EXPECT_TRUE(one == ReadFile(m_dir / "two.kvl"));
}

// ---- add, delete, copy -------------------------------------------------------------------

TEST_F(KvlTest, AddDeleteAndCopyChangeTheArchivesAsAsked) {
  const std::string base = m_dir / "base.kvl";
  ASSERT_EQ(Kvl(m_dir, {"create", base, m_dir / "tree", "--sector-size", "4096"}).status, 0);
  Tree expected = m_tree;

  // A file under its own name; the same name again is refused and changes nothing.
  WriteFile(m_dir / "extra.txt", "first\n");
  EXPECT_EQ(Kvl(m_dir, {"add", base, m_dir / "extra.txt"}).status, 0);
  WriteFile(m_dir / "extra.txt", Text(30000, 7));
  const Result again = Kvl(m_dir, {"add", base, m_dir / "extra.txt"});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("\"extra.txt\" is in the archive already"));
  EXPECT_EQ(Kvl(m_dir, {"cat", base, "extra.txt"}).out, "first\n");
  // --replace stores the new content, here with another compression.
  ASSERT_EQ(Kvl(m_dir, {"add", base, m_dir / "extra.txt", "--replace", "--compression", "lzma"}).status, 0);
  expected["extra.txt"] = Text(30000, 7);
  // A file under a name of its own, and a folder below a prefix.
  ASSERT_EQ(Kvl(m_dir, {"add", base, m_dir / "extra.txt", "--name", "notes/renamed.txt"}).status, 0);
  expected["notes/renamed.txt"] = Text(30000, 7);
  ASSERT_EQ(Kvl(m_dir, {"add", base, m_dir / "tree/docs", "--name", "more"}).status, 0);
  expected["more/guide.txt"] = m_tree.at("docs/guide.txt");
  expected["more/release notes.txt"] = m_tree.at("docs/release notes.txt");
  ExpectHoldsTree(m_dir, base, expected);

  // Deleting names, with '/' or '\'; a missing name fails the command, the others still go.
  const Result deleted = Kvl(m_dir, {"delete", base, "readme.txt", "docs/guide.txt", "data\\noise.bin", "missing"});
  EXPECT_EQ(deleted.status, 1);
  EXPECT_THAT(deleted.err, HasSubstr("cannot delete \"missing\""));
  for (const char* gone : {"readme.txt", "docs/guide.txt", "data/noise.bin"}) {
    expected.erase(gone);
    EXPECT_EQ(Kvl(m_dir, {"cat", base, gone}).status, 1) << gone;
  }
  ExpectHoldsTree(m_dir, base, expected);

  // Copies into another archive of the same sector size keep the stored bytes and the entry.
  const std::string other = m_dir / "other.kvl";
  fs::create_directories(m_dir / "small");
  WriteFile(m_dir / "small/own.txt", "own file\n");
  ASSERT_EQ(Kvl(m_dir, {"create", other, m_dir / "small", "--sector-size", "4096"}).status, 0);
  const Result fast = Kvl(m_dir, {"copy", base, "data\\levels\\deep\\map.bin", other});
  ASSERT_EQ(fast.status, 0) << fast.err;
  EXPECT_THAT(fast.out, HasSubstr("(stored bytes)"));
  // Into an archive of another sector size the copy is coded again, as asked.
  const std::string wide = m_dir / "wide.kvl";
  ASSERT_EQ(Kvl(m_dir, {"create", wide, m_dir / "small", "--sector-size", "65536"}).status, 0);
  const Result slow = Kvl(m_dir, {"copy", base, "extra.txt", wide, "--as", "copied.txt", "--compression", "bzip2"});
  ASSERT_EQ(slow.status, 0) << slow.err;
  EXPECT_THAT(slow.out, HasSubstr("(re-encoded)"));
  // A copy inside one archive.
  ASSERT_EQ(Kvl(m_dir, {"copy", base, "extra.txt", base, "--as", "twin.txt"}).status, 0);
  expected["twin.txt"] = expected["extra.txt"];
  // A copy onto an existing name needs --replace.
  EXPECT_EQ(Kvl(m_dir, {"copy", base, "extra.txt", other, "--as", "own.txt"}).status, 1);

  const CheckedArchive source = Checked(base);
  const CheckedArchive target = Checked(other);
  const KarvelFixtures::CheckedFile* from = source.Find("data\\levels\\deep\\map.bin");
  const KarvelFixtures::CheckedFile* to = target.Find("data\\levels\\deep\\map.bin");
  ASSERT_TRUE(from && to);
  EXPECT_EQ(to->block.flags, from->block.flags);
  EXPECT_EQ(to->block.storedSize, from->block.storedSize);
  EXPECT_EQ(to->block.fileSize, from->block.fileSize);
  EXPECT_EQ(to->md5, from->md5);
  ExpectHoldsTree(m_dir, base, expected);
  ExpectHoldsTree(m_dir, other, {{"own.txt", "own file\n"}, {"data/levels/deep/map.bin", m_tree.at("data/levels/deep/map.bin")}});
  ExpectHoldsTree(m_dir, wide, {{"own.txt", "own file\n"}, {"copied.txt", expected["extra.txt"]}});
}

// ---- what is refused --------------------------------------------------------------------

TEST_F(KvlTest, BadCommandsAreRefusedWithAReasonAndTheirExitCode) {
  const std::string archive = m_dir / "made.kvl";
  ASSERT_EQ(Kvl(m_dir, {"create", archive, m_dir / "tree"}).status, 0);
  const std::string made = ReadFile(archive);
  WriteFile(m_dir / "plain.txt", "not an archive");
  const std::string tree = m_dir / "tree", fresh = m_dir / "fresh.kvl";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{}, 2, "usage: kvl"},
      {{"create", fresh}, 2, "create takes an archive and a folder"},
      {{"create", fresh, tree, "--sector-size"}, 2, "--sector-size needs a value"},
      {{"create", fresh, tree, "--level", "9"}, 2, "unknown option --level"},
      {{"create", fresh, tree, "--sector-size", "1000"}, 2, "power of two"},
      {{"create", fresh, tree, "--sector-size", "256"}, 2, "power of two"},
      {{"create", fresh, tree, "--md5-chunk", "8"}, 2, "MD5 chunk size"},
      {{"create", fresh, tree, "--md5-chunk", "-1"}, 2, "MD5 chunk size"},
      {{"create", fresh, tree, "--user-data", "100", "--md5-chunk", "256"}, 2, "at least 512"},
      {{"create", fresh, tree, "--user-data", "lots"}, 2, "user-data size"},
      {{"create", fresh, tree, "--compression", "zip"}, 2, "unknown compression zip"},
      {{"create", fresh, m_dir / "plain.txt"}, 1, "is not a folder"},
      {{"create", archive, tree}, 1, "exists already"},
      {{"add", m_dir / "plain.txt", m_dir / "plain.txt"}, 1, "cannot open"},
      {{"add", archive, m_dir / "nothing-here"}, 1, "not a regular file or a folder"},
      {{"delete", archive}, 2, "one or more names"},
      {{"copy", archive, "readme.txt"}, 2, "copy takes"},
      {{"copy", archive, "nothing.txt", archive, "--as", "x"}, 1, "no \"nothing.txt\""},
      {{"frobnicate", archive}, 2, "usage: kvl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result result = Kvl(m_dir, c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.says));
  }
  // Nothing refused left a file behind or touched the archive.
  EXPECT_FALSE(TestSupport::PathExists(fresh));
  EXPECT_TRUE(ReadFile(archive) == made);
}

TEST_F(KvlTest, ATreeWithANameAnArchiveCannotHoldIsNotCreated) {
  // '\' separates folders inside an archive: "a\b" would come back as b in a.
  WriteFile(m_dir / "tree/a\\b.txt", "ambiguous");
  const std::string archive = m_dir / "refused.kvl";
  const Result result = Kvl(m_dir, {"create", archive, m_dir / "tree"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("a\\b.txt"));
  EXPECT_FALSE(TestSupport::PathExists(archive));
}

TEST_F(KvlTest, VerifyNamesAFileWhoseStoredBytesWereDamaged) {
  const std::string archive = m_dir / "damaged.kvl";
  ASSERT_EQ(Kvl(m_dir, {"create", archive, m_dir / "tree"}).status, 0);
  const CheckedArchive checked = Checked(archive);
  const KarvelFixtures::CheckedFile* file = checked.Find("docs\\guide.txt");
  ASSERT_NE(file, nullptr);
  std::string bytes = ReadFile(archive);
  const uint64_t middle = checked.archiveStart + file->block.position + file->block.storedSize / 2;
  ASSERT_LT(middle, bytes.size());
  bytes[middle] = static_cast<char>(bytes[middle] ^ 0x5A);
  WriteFile(archive, bytes);

  const Result verify = Kvl(m_dir, {"verify", archive});
  EXPECT_EQ(verify.status, 1);
  EXPECT_THAT(verify.out, HasSubstr("BAD  docs\\guide.txt"));
  EXPECT_THAT(verify.out, HasSubstr("PROBLEMS FOUND"));
}

// ---- the build's own archive -----------------------------------------------------------------

TEST(KvlBuild, TheSampleArchiveOfTheBuildHoldsItsFolder) {
  const TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const Tree sample = TreeOf(SAMPLE_TREE);
  ASSERT_FALSE(sample.empty());
  ExpectHoldsTree(scratch, SAMPLE_ARCHIVE, sample);
}

}  // namespace
