// The list file (line splitting, the name parser, the order of its entries,
// its arenas), the pairing of listed names with block indices, "(attributes)"
// read into the block entries, and the safe-name rule for extraction.
#include "Karvel/Support/ArchiveFiles.h"
#include "Karvel/Support/Diagnostics.h"

#include "Packages/Karvel/Files/FileAccess.h"
#include "Packages/Karvel/Tables/ListFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace KarvelFixtures;
using namespace KarvelTest;
using System_SFile::ListfileEntry;

namespace {

std::vector<std::string> Split(std::string text) {
  System_SFile::Vector<const char*> names;
  System_SFile::ParseListfileLines(names, text.data(), static_cast<int64_t>(text.size()));
  return {names.begin(), names.end()};
}

std::vector<std::string> Parsed(const std::string& text) {
  System_SFile::Listfile listfile;
  EXPECT_TRUE(listfile.Init(text.data(), static_cast<int64_t>(text.size())));
  System_SFile::ListFileParser parser(&listfile);
  std::vector<std::string> out;
  while (!parser.EndOfFile()) out.push_back(std::string(parser.IsSpecialFile() ? "*" : "") + parser.GetNextFile());
  return out;
}

using Names = std::vector<std::string>;

}  // namespace

TEST(KarvelListFile, LineEndsSplitNames) {
  const struct {
    std::string text;
    Names names;
  } cases[] = {
      {"a\r\nb\r\nc", {"a", "b"}},          // text after the last line end is no name
      {"a\n\nb\n", {"a", "b"}},             // LF LF is one line end
      {"a\r\rb\n", {"a", "\rb"}},           // CR CR is not: the CR opens the next name
      {"a\r\n\r\nb\r\n", {"a", "\r", "b"}}, // an empty CR LF line gives a name of one CR
      {"\nx\n", {"", "x"}},
      {"", {}},
      {"only", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text), c.names) << '"' << c.text << '"';
  System_SFile::Vector<const char*> names;
  char text[] = "a\n";
  System_SFile::ParseListfileLines(names, text, -1);
  EXPECT_TRUE(names.empty());
}

TEST(KarvelListFile, TheParserAddsTheInternalFilesNotListed) {
  EXPECT_EQ(Parsed("x\r\n(listfile)\r\ny\r\n"),
            (Names{"x", "*(listfile)", "y", "*(signature)", "*(attributes)"}));
  EXPECT_EQ(Parsed(""), (Names{"*(signature)", "*(listfile)", "*(attributes)"}));
  // A name listed twice is special both times; a near miss is not special.
  EXPECT_EQ(Parsed("(signature)\n(SIGNATURE)\n(signature)\n"),
            (Names{"*(signature)", "(SIGNATURE)", "*(signature)", "*(listfile)", "*(attributes)"}));

  System_SFile::Listfile listfile;
  listfile.Init("a\n", 2);
  System_SFile::ListFileParser parser(&listfile);
  ASSERT_FALSE(parser.EndOfFile());
  ASSERT_FALSE(parser.EndOfFile());  // (signature)
  parser.Reset();
  EXPECT_FALSE(parser.EndOfFile());
  EXPECT_STREQ(parser.GetNextFile(), "a");
  EXPECT_FALSE(parser.EndOfFile());
  EXPECT_STREQ(parser.GetNextFile(), "(listfile)");  // (signature) stays yielded
}

TEST(KarvelListFile, EntriesSortWithoutRegardToCaseThenByBlock) {
  const char* b = "b";
  std::vector<ListfileEntry> entries = {{"B", 3}, {"a", 9}, {b, 2}, {nullptr, 5}, {b, 1}, {"C", 0}};
  std::sort(entries.begin(), entries.end());
  std::vector<std::pair<std::string, uint32_t>> order;
  for (const auto& e : entries) order.emplace_back(e.name ? e.name : "<null>", e.blockIndex);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, uint32_t>>{
                       {"<null>", 5}, {"a", 9}, {"b", 1}, {"b", 2}, {"B", 3}, {"C", 0}}));
}

TEST(KarvelListFile, ArenasKeepAZeroByteBehindEachName) {
  const std::unique_ptr<System_SFile::Listfile::Arena> arena = System_SFile::Listfile::Arena::Create(8);
  ASSERT_NE(arena, nullptr);
  char* first = arena->Add("abc", 3);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "abc");
  EXPECT_EQ(arena->Add("abc", 3), nullptr);  // 4 bytes left: not more than 3 + 1
  char* second = arena->Add("xy", 2);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second, "xy");
  EXPECT_EQ(second, first + 4);
}

TEST(KarvelSafeNames, OnlyNamesThatStayInsideTheirFolder) {
  const struct {
    const char* name;
    bool safe;
  } cases[] = {
      {"a.txt", true},         {"dir\\sub\\a.txt", true}, {"dir/sub/a.txt", true}, {"a..b", true},
      {"...", true},           {".\\a", true},            {nullptr, false},        {"", false},
      {"/etc/passwd", false},  {"\\abs", false},          {"..", false},           {"a\\..\\..\\b", false},
      {"a/../b", false},       {"..\\a", false},          {"a\\\\b", false},       {"a//b", false},
      {"dir\\", false},        {"dir/", false},
  };
  for (const auto& c : cases) {
    const char* reason = nullptr;
    EXPECT_EQ(SFileIsSafeEntryName(c.name, &reason), c.safe) << (c.name ? c.name : "<null>");
    EXPECT_EQ(reason != nullptr, !c.safe) << (c.name ? c.name : "<null>");
  }
  const char* reason = nullptr;
  SFileIsSafeEntryName("a/../b", &reason);
  EXPECT_NE(std::strstr(reason, ".."), nullptr);
}

// ---- Over archives ------------------------------------------------------------

namespace {

class ListFileArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    System_KVLGlobals::Destroy();
    SFileDisableRepairOnDemand(true);
    ClearErrors();
  }

  // The record's list-file entries as (name, block index), acquired once.
  std::vector<std::pair<std::string, uint32_t>> Entries(uint64_t archive, bool* complete = nullptr) {
    System_SFile::ArchivePtrLocked record(archive);
    record->AssertLocked();
    const bool full = record->AcquireListfile();
    if (complete) *complete = full;
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const auto& e : record->listfileEntries) out.emplace_back(e.name, e.blockIndex);
    record->ReleaseListfile();
    EXPECT_TRUE(record->listfileEntries.empty());
    return out;
  }

  ArchiveFiles files;
};

FileRecipe Plain(std::string name, std::string text) {
  return {.name = std::move(name), .data = Bytes(text.begin(), text.end()), .flags = kFlagExists};
}

}  // namespace

TEST_F(ListFileArchiveTest, ListedNamesPairWithTheirBlocks) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("Zeta.txt", "z"), Plain("alpha.txt", "a"), Plain("Beta\\x.txt", "b")};
  recipe.listFileText = Bytes();
  for (const char* line : {"Zeta.txt\r\n", "missing.txt\r\n", "alpha.txt\r\n", "Beta\\x.txt\r\n"})
    recipe.listFileText->insert(recipe.listFileText->end(), line, line + std::strlen(line));
  const BuiltArchive built = Build(recipe);
  const uint64_t archive = files.Open(built.bytes);
  ASSERT_NE(archive, 0u);

  bool complete = false;
  CapturedDiagnostics captured;
  const auto entries = Entries(archive, &complete);
  const std::string said = captured.Text();
  EXPECT_TRUE(complete);
  EXPECT_NE(said.find("Listfile references unknown file \"missing.txt\"!"), std::string::npos);
  const auto block = [&](const char* name) { return built.Find(name)->blockIndex; };
  // Internal files first in name order too: '(' sorts before letters.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, uint32_t>>{
                         {"(attributes)", System_SFile::kNoBlockIndex},
                         {"(listfile)", System_SFile::kNoBlockIndex},
                         {"alpha.txt", block("alpha.txt")},
                         {"Beta\\x.txt", block("Beta\\x.txt")},
                         {"Zeta.txt", block("Zeta.txt")}}));
}

TEST_F(ListFileArchiveTest, AnUnlistedFileMakesTheListIncomplete) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("listed.txt", "1"), Plain("hidden.txt", "2")};
  recipe.files[1].listed = false;
  const uint64_t archive = files.Open(Build(recipe).bytes);
  ASSERT_NE(archive, 0u);
  bool complete = true;
  CapturedDiagnostics captured;
  const auto entries = Entries(archive, &complete);
  const std::string said = captured.Text();
  EXPECT_FALSE(complete);
  EXPECT_NE(said.find("has an incomplete listfile!"), std::string::npos);
  EXPECT_EQ(entries.size(), 3u);  // the two internal files and listed.txt
}

// A lookup stops at the first entry of a name for its language and
// platform, so a second such entry (a damaged table's) is never found: the
// list is incomplete and says which name. An entry of the name for another
// language is found by lookups in that language, and counts.
TEST_F(ListFileArchiveTest, ASecondEntryOfANameForOneLanguageMakesTheListIncomplete) {
  for (const uint16_t locale : {0, 0x407}) {
    SCOPED_TRACE(locale);
    ArchiveRecipe recipe;
    recipe.files = {Plain("a.txt", "1"), Plain("b.txt", "2")};
    const BuiltArchive plain = Build(recipe);
    recipe.hashSlots = {{StartSlot("a.txt", plain.header.hashCount),
                         HashEntryFor("a.txt", plain.Find("b.txt")->blockIndex, locale)}};
    const uint64_t archive = files.Open(Build(recipe).bytes);
    ASSERT_NE(archive, 0u);
    bool complete = false;
    CapturedDiagnostics captured;
    Entries(archive, &complete);
    const std::string said = captured.Text();
    EXPECT_EQ(complete, locale != 0);
    EXPECT_EQ(said.find("has more than one entry for \"a.txt\"!") != std::string::npos, locale == 0)
        << said;
  }
}

TEST_F(ListFileArchiveTest, NoListFileMeansAnIncompleteList) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("a.txt", "1")};
  recipe.listFile = false;
  const uint64_t archive = files.Open(Build(recipe).bytes);
  bool complete = true;
  const CapturedDiagnostics quiet;  // what the engine says is not looked at here
  Entries(archive, &complete);
  EXPECT_FALSE(complete);
}

TEST_F(ListFileArchiveTest, AListFarLongerThanTheArchiveIsNotRead) {
  // Two files and the list file itself: room for about 1 KiB per entry.
  ArchiveRecipe recipe;
  recipe.files = {Plain("a.txt", "1"), Plain("b.txt", "2")};
  std::string list = "a.txt\r\nb.txt\r\n";
  list.resize(20000, 'x');
  list += "\r\n";
  recipe.listFileText = Bytes(list.begin(), list.end());
  const uint64_t archive = files.Open(Build(recipe).bytes);
  bool complete = true;
  const CapturedDiagnostics quiet;  // what the engine says is not looked at here
  const auto entries = Entries(archive, &complete);
  EXPECT_FALSE(complete);
  EXPECT_EQ(entries.size(), 2u);  // the internal files only
}

TEST_F(ListFileArchiveTest, AttributesFillTheBlockEntries) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("one.txt", "one"), Plain("two.txt", "two"), Plain("three.txt", "three")};
  recipe.files[0].fileTime = 0x01D2000000000001ull;
  recipe.files[1].delta = true;
  recipe.files[2].crc = 0xCAFEF00Du;
  const BuiltArchive built = Build(recipe);
  const uint64_t archive = files.Open(built.bytes);
  ASSERT_NE(archive, 0u);
  System_SFile::ArchivePtrLocked record(archive);
  ASSERT_TRUE(record->InitializeTables());
  EXPECT_EQ(record->attributeFlags, 0xFu);
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
    const PlacedFile* placed = built.Find(name);
    const System_SFile::BLOCKENTRY entry = record->GetBlockEntry(placed->blockIndex);
    const Bytes& data = recipe.files[placed->blockIndex].data;
    Tarnwick::Util::Digest<16> md5;
    Tarnwick::Util::MD5::Hash(md5, data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(entry.md5, md5) << name;
    EXPECT_EQ(entry.fileTime, recipe.files[placed->blockIndex].fileTime) << name;
    EXPECT_EQ(entry.isDelta, recipe.files[placed->blockIndex].delta) << name;
    EXPECT_FALSE(entry.md5Check);
  }
  EXPECT_EQ(record->GetBlockEntry(built.Find("three.txt")->blockIndex).crc, 0xCAFEF00Du);
}

TEST_F(ListFileArchiveTest, AttributeSizesAreCheckedAgainstTheirFlags) {
  // Three block entries (two files and the list file), then the attributes'
  // own: m = 4 when the builder adds "(attributes)" itself, so the bodies
  // here are written for the m the engine sees.
  auto attributes = [](uint32_t flags, size_t body) {
    Bytes bytes(8 + body, 0x11);
    const uint32_t words[2] = {100, flags};
    std::memcpy(bytes.data(), words, 8);
    return bytes;
  };
  const struct {
    uint32_t flags;
    size_t body;
    bool accepted;
  } cases[] = {
      {5, 4 * 4 + 16 * 4, true},          // CRCs and MD5s
      {13, 4 * 4 + 16 * 4 + 1, true},     // and (4 + 6) / 8 = 1 byte of delta bits
      {13, 4 * 4 + 16 * 4 + 4 * 4, true}, // the four-bytes-per-entry delta part
      {5, 4 * 4 + 16 * 4 + 1, false},     // a byte too many for known flags only
      {5 | 0x100, 4 * 4 + 16 * 4 + 7, true},  // other flag bits allow a longer body
      {5, 4 * 4 + 16 * 4 - 1, false},
      {0, 0, true},
      {1, 3, false},
  };
  for (const auto& c : cases) {
    ArchiveRecipe recipe;
    recipe.files = {Plain("a", "1"), Plain("b", "2")};
    recipe.attributesBytes = attributes(c.flags, c.body);
    const uint64_t archive = files.Open(Build(recipe).bytes);
    ASSERT_NE(archive, 0u);
    System_SFile::ArchivePtrLocked record(archive);
    CapturedDiagnostics captured;
    EXPECT_TRUE(record->InitializeTables());
    const std::string said = captured.Text();
    ASSERT_EQ(System_SFile::LoadedBlockCount(record.get()), 4u);
    EXPECT_EQ(said.find("Unable to read extra attributes") == std::string::npos, c.accepted)
        << c.flags << " " << c.body;
    const uint32_t crc = record->GetBlockEntry(0).crc;
    EXPECT_EQ(crc, c.accepted && (c.flags & 1) ? 0x11111111u : 0u) << c.flags << " " << c.body;
  }
}

TEST_F(ListFileArchiveTest, ShortAttributesAreRefused) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("a", "1")};
  recipe.attributesBytes = Bytes{100, 0, 0};
  const uint64_t archive = files.Open(Build(recipe).bytes);
  System_SFile::ArchivePtrLocked record(archive);
  CapturedDiagnostics captured;
  EXPECT_TRUE(record->InitializeTables());
  EXPECT_NE(captured.Text().find("Unable to read extra attributes"), std::string::npos);
  EXPECT_EQ(record->GetBlockEntry(0).md5, Tarnwick::Util::Digest<16>::k_invalid);
}

TEST_F(ListFileArchiveTest, AnArchiveWithoutAttributesLoadsQuietly) {
  ArchiveRecipe recipe;
  recipe.files = {Plain("a", "1")};
  recipe.attributes = false;
  const uint64_t archive = files.Open(Build(recipe).bytes);
  System_SFile::ArchivePtrLocked record(archive);
  CapturedDiagnostics captured;
  EXPECT_TRUE(record->InitializeTables());
  EXPECT_EQ(captured.Text(), "");
  EXPECT_EQ(record->attributeFlags, 0u);
}
