// Many files stored at once through the pipeline: the archive is byte for
// byte the one the same files make when created and written one after the
// other (and, for the stock codings, the very bytes such archives have
// always had), whatever the coding, sector size, MD5 chunks and file sizes:
// many small files, files over several pieces with a short last sector,
// files of exactly one sector or one piece, empty files. A file that cannot
// be read or named is reported in its place and the others are stored.
#include "Karvel/Codecs/CoderInputs.h"
#include "Karvel/Support/WrittenArchives.h"

#include "Tarnwick/Karvel/AddFiles.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/String.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace KarvelTest;
using Tarnwick::Karvel::AddOutcome;
using Tarnwick::Karvel::CompressionAlgorithm;
using Tarnwick::Karvel::FileToAdd;

namespace {

constexpr uint32_t kSectored = System_SFile::kBlockCompressed;
constexpr size_t kMiB = 1 << 20;

enum class Tree {
  kFew,    // small files and empty ones
  kSmall,  // and a file of a piece and a bit
  kLarge,  // and files of exactly one piece, of a piece and a sector, of several pieces
};

// Small files of every shape around the sector size, then the large ones,
// in name order as the archive tool stores a folder.
std::vector<Expected> TreeFiles(Tree tree) {
  std::vector<Expected> files;
  const size_t sizes[] = {1, 2, 100, 4095, 4096, 4097, 16383, 16384, 16385, 32768, 40000, 65536, 70001};
  const size_t count = tree == Tree::kFew ? std::size(sizes) : 60;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = sizes[i % std::size(sizes)] + i / std::size(sizes);
    const uint32_t seed = static_cast<uint32_t>(i + 1);
    files.push_back({"small\\" + std::to_string(i) + (i % 3 ? ".txt" : ".pak"),
                     i % 3 ? TextBytes(size, seed) : RandomBytes(size, seed)});
  }
  files.push_back({"empty\\first", {}});
  files.push_back({"empty\\second", {}});
  if (tree != Tree::kFew) files.push_back({"large\\piece and a bit.dat", TextBytes(kMiB + 5, 100)});
  if (tree == Tree::kLarge) {
    files.push_back({"large\\one piece.pak", RandomBytes(kMiB, 101)});
    files.push_back({"large\\piece and a sector.dat", RecordBytes(kMiB + 16384, 102)});
    files.push_back({"large\\several pieces.dat", TextBytes(2 * kMiB + kMiB / 2 + 3, 103)});
  }
  std::sort(files.begin(), files.end(), [](const Expected& a, const Expected& b) { return a.name < b.name; });
  return files;
}

struct Layout {
  const char* name;
  CompressionAlgorithm coding;
  uint32_t flags;
  Tree tree;
  uint32_t sectorSize;
  int32_t md5Chunk;
  const char* digest;  // of the archive
};

// The digests are those of the archives the archive tool made of the same
// tree before the pipeline existed.
const Layout kLayouts[] = {
    {"zlib", {Tarnwick::Karvel::kTypeZlib, 0}, kSectored, Tree::kLarge, 16384, 0, "97c26c05a7838a360d8f608580eb0a5a"},
    {"bzip2", {Tarnwick::Karvel::kTypeBzip2, 0}, kSectored, Tree::kFew, 16384, 0, "19e4807177f672da29f65231b2418c4d"},
    {"lzma", {Tarnwick::Karvel::kTypeLzma, 0}, kSectored, Tree::kFew, 16384, 0, "95c80ef951a974c5748e1f8cf31b7b0a"},
    {"zero-run and zlib, 4 KiB sectors", {Tarnwick::Karvel::kTypeZeroRunZlib, 0}, kSectored, Tree::kSmall, 4096, 0,
     "0eb01553c20d5837a1a6aa7a0928e509"},
    {"zlib with MD5 chunks", {Tarnwick::Karvel::kTypeZlib, 0}, kSectored, Tree::kSmall, 16384, 4096,
     "85bd1d51a7854f34cdc305c0178bb20b"},
    {"sectors larger than a piece", {Tarnwick::Karvel::kTypeZlib, 0}, kSectored, Tree::kSmall, 4u << 20, 0,
     "2da43d139f1d722dd4313d075e64b66c"},
    {"stored plain", {Tarnwick::Karvel::kTypeZlib, 0}, 0, Tree::kSmall, 16384, 0, "132e846e755142574af947de9279c0dd"},
};

std::string Hex(const Tarnwick::Util::Digest<16>& digest) {
  std::string text;
  char pair[3];
  for (uint8_t byte : digest.bytes) {
    Tarnwick::String::Format(pair, sizeof(pair), "%02x", byte);
    text += pair;
  }
  return text;
}

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

class AddFilesTest : public WrittenArchiveTest {
 protected:
  // Lays the files out below "tree" and lists them as the pipeline takes them.
  std::vector<FileToAdd> WriteTree(const std::vector<Expected>& files) {
    std::vector<FileToAdd> list;
    for (const Expected& file : files) {
      std::string relative = file.name;
      std::replace(relative.begin(), relative.end(), '\\', '/');
      const std::string path = Path("tree/" + relative);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data.data()),
                                                  static_cast<std::streamsize>(file.data.size()));
      list.push_back({path, file.name});
    }
    return list;
  }

  uint64_t Create(const std::string& name, const Layout& layout) {
    Tarnwick::Karvel::ArchiveOptions options;
    options.sectorSize = layout.sectorSize;
    options.md5Frequency = layout.md5Chunk;
    const uint64_t archive = TryCreate(name, 0, &options);
    if (archive) SFileSetArchiveCompressionAlgorithms(archive, 1, &layout.coding);
    return archive;
  }
};

class AddFilesLayoutTest : public AddFilesTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(AddFilesLayoutTest, StoresTheBytesTheFilesMakeOneAfterTheOther) {
  const Layout& layout = GetParam();
  const std::vector<Expected> files = TreeFiles(layout.tree);
  const std::vector<FileToAdd> list = WriteTree(files);

  const uint64_t alone = Create("alone.kvl", layout);
  ASSERT_NE(alone, 0u);
  for (const Expected& file : files) ASSERT_TRUE(AddFile(alone, file.name, file.data, layout.flags)) << file.name;
  ASSERT_TRUE(Close(alone));

  const uint64_t piped = Create("piped.kvl", layout);
  ASSERT_NE(piped, 0u);
  std::vector<size_t> reported;
  EXPECT_TRUE(SFileAddFiles(piped, list, layout.flags, [&](size_t index, AddOutcome outcome) {
    EXPECT_EQ(outcome, AddOutcome::kAdded) << list[index].name;
    reported.push_back(index);
  }));
  ASSERT_TRUE(Close(piped));
  ASSERT_EQ(reported.size(), files.size());
  for (size_t i = 0; i < reported.size(); ++i) EXPECT_EQ(reported[i], i);

  const std::optional<Bytes> expected = KarvelFixtures::ReadFileBytes(Path("alone.kvl"));
  const std::optional<Bytes> made = KarvelFixtures::ReadFileBytes(Path("piped.kvl"));
  ASSERT_TRUE(expected && made);
  EXPECT_TRUE(*made == *expected) << made->size() << " bytes, " << expected->size() << " expected";
  EXPECT_EQ(Hex(MD5Of(*made)), layout.digest);
  ExpectCheckerAgrees(Path("piped.kvl"), files);
}

INSTANTIATE_TEST_SUITE_P(Layouts, AddFilesLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

TEST_F(AddFilesTest, AFileThatCannotBeReadOrNamedIsReportedAndTheOthersAreStored) {
  const std::vector<Expected> kept = {{"first.txt", TextBytes(30000, 1)}, {"second.pak", RandomBytes(kMiB + 7, 2)}};
  std::vector<FileToAdd> list = WriteTree(kept);
  ASSERT_EQ(symlink(list[0].path.c_str(), Path("link").c_str()), 0);
  list.insert(list.begin() + 1, {{Path("missing"), "missing"},
                                 {Path("link"), "link"},
                                 {Path("tree"), "folder"},
                                 {list[0].path, "first.txt"}});  // the name is taken by then
  const uint64_t archive = Create("archive.kvl", kLayouts[0]);
  ASSERT_NE(archive, 0u);
  std::vector<AddOutcome> outcomes;
  EXPECT_FALSE(SFileAddFiles(archive, list, kSectored, [&](size_t index, AddOutcome outcome) {
    EXPECT_EQ(index, outcomes.size());
    outcomes.push_back(outcome);
  }));
  const std::vector<AddOutcome> expected = {AddOutcome::kAdded,      AddOutcome::kUnreadable, AddOutcome::kUnreadable,
                                            AddOutcome::kUnreadable, AddOutcome::kNotCreated, AddOutcome::kAdded};
  EXPECT_EQ(outcomes, expected);
  ASSERT_TRUE(Close(archive));

  const uint64_t reopened = OpenByPath("archive.kvl", 0);
  ExpectFiles(reopened, kept);
  for (const char* name : {"missing", "link", "folder"}) EXPECT_FALSE(Load(reopened, name)) << name;
}

TEST_F(AddFilesTest, NamesNoArchiveOrNoFiles) {
  EXPECT_FALSE(SFileAddFiles(0, {{Path("x"), "x"}}, kSectored, nullptr));
  const uint64_t archive = Create("archive.kvl", kLayouts[0]);
  ASSERT_NE(archive, 0u);
  EXPECT_TRUE(SFileAddFiles(archive, {}, kSectored, nullptr));
}

}  // namespace
