// The archive tool `kvl`, run as a process on archives built byte by byte:
// what `info` and `list` show, `cat` writing a file's exact bytes,
// `extract` writing a tree with fixed modes and refusing (with the reason)
// every name that would leave the destination, `verify` comparing the
// recorded sums, and the exit statuses: 0 success, 1 failure or refusal, 2
// usage.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "KvlRun.h"
#include "Support/Files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace KarvelFixtures;
using TestSupport::PathExists;
using TestSupport::Permissions;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using KvlTestSupport::Result;

namespace {

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

class KvlReadTest : public ::testing::Test {
 protected:
  Result Kvl(const std::vector<std::string>& arguments) { return KvlTestSupport::Kvl(m_scratch, arguments); }

  // Writes a built archive into the work folder; its path.
  std::string Archive(const ArchiveRecipe& recipe, const std::string& name) {
    const std::string path = m_work / name;
    EXPECT_TRUE(WriteFileBytes(path, Build(recipe).bytes));
    return path;
  }

  // Three files in two folders: one stored plain, two compressed in sectors
  // (one of them binary, with zero bytes), behind user data.
  ArchiveRecipe Sample() {
    ArchiveRecipe recipe;
    recipe.userData = Bytes(300, 0x11);
    Bytes binary(9000);
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i % 7 == 0 ? 0 : i * 13);
    recipe.files = {{.name = "readme.txt", .data = Text("Read me.\n"), .flags = kFlagExists},
                  {.name = "docs\\guide.txt", .data = Text(std::string(5000, 'g'))},
                  {.name = "docs\\deep\\table.bin", .data = binary}};
    return recipe;
  }

  TempDir m_scratch;
  TempDir m_work;
};

TEST_F(KvlReadTest, InfoAndListShowWhatTheArchiveHolds) {
  const std::string archive = Archive(Sample(), "sample.kvl");
  const Result info = Kvl({"info", archive});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("version       1\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("header        44 bytes at 512\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("listed files  3\n"), std::string::npos) << info.out;

  const Result list = Kvl({"list", archive});
  EXPECT_EQ(list.status, 0) << list.err;
  const std::vector<std::string> lines = TestSupport::Lines(list.out);
  ASSERT_EQ(lines.size(), 4u) << list.out;
  EXPECT_NE(lines[1].find("9000"), std::string::npos);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 19), "docs\\deep\\table.bin");
  EXPECT_NE(lines[3].find("           9            9  readme.txt"), std::string::npos) << lines[3];

  const Result below = Kvl({"list", archive, "docs\\deep"});
  EXPECT_EQ(below.status, 0) << below.err;
  ASSERT_EQ(TestSupport::Lines(below.out).size(), 2u) << below.out;
  EXPECT_NE(below.out.find("  table.bin\n"), std::string::npos) << below.out;
}

TEST_F(KvlReadTest, CatWritesTheFilesExactBytes) {
  const ArchiveRecipe recipe = Sample();
  const std::string archive = Archive(recipe, "sample.kvl");
  const Result cat = Kvl({"cat", archive, "docs/deep/table.bin"});  // '/' is accepted
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, std::string(recipe.files[2].data.begin(), recipe.files[2].data.end()));

  const Result missing = Kvl({"cat", archive, "nothing.txt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("cannot read nothing.txt (error 2)"), std::string::npos) << missing.err;
}

TEST_F(KvlReadTest, ExtractWritesTheTreeWithFixedModes) {
  const ArchiveRecipe recipe = Sample();
  const std::string archive = Archive(recipe, "sample.kvl");
  const std::string into = m_work / "out";
  const mode_t mask = umask(077);  // the tool's modes do not follow the umask
  const Result run = Kvl({"extract", archive, into});
  umask(mask);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("extracted 3 files and 2 folders into " + into + "\n"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(into + "/readme.txt"), "Read me.\n");
  EXPECT_EQ(ReadFile(into + "/docs/guide.txt"), std::string(5000, 'g'));
  EXPECT_EQ(ReadFile(into + "/docs/deep/table.bin"),
            std::string(recipe.files[2].data.begin(), recipe.files[2].data.end()));
  EXPECT_EQ(Permissions(into + "/docs/deep/table.bin"), 0644u);
  EXPECT_EQ(Permissions(into + "/docs/deep"), 0755u);

  // A sub-tree lands at the top of the destination.
  const Result below = Kvl({"extract", archive, m_work / "part", "docs"});
  EXPECT_EQ(below.status, 0) << below.err;
  EXPECT_TRUE(PathExists(m_work / "part/deep/table.bin"));
  EXPECT_FALSE(PathExists(m_work / "part/readme.txt"));
}

TEST_F(KvlReadTest, ExtractRefusesNamesThatLeaveTheFolderAndSaysWhy) {
  const std::string absolute = m_work / "absolute.txt";
  ArchiveRecipe recipe;
  recipe.files = {{.name = "kept.txt", .data = Text("kept"), .flags = kFlagExists},
                {.name = "..\\escaped.txt", .data = Text("out"), .flags = kFlagExists},
                {.name = "inner\\..\\..\\climbed.txt", .data = Text("out"), .flags = kFlagExists},
                {.name = absolute, .data = Text("out"), .flags = kFlagExists},
                {.name = "gap\\\\empty.txt", .data = Text("out"), .flags = kFlagExists}};
  const std::string archive = Archive(recipe, "hostile.kvl");
  const std::string into = m_work / "a/b";
  const Result run = Kvl({"extract", archive, into});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(into + "/kept.txt"), "kept");
  for (const std::string& outside : {m_work / "a/escaped.txt", m_work / "a/climbed.txt", absolute})
    EXPECT_FALSE(PathExists(outside)) << outside;
  // No folder is left empty for names that were all refused.
  EXPECT_FALSE(PathExists(into + "/gap"));
  EXPECT_FALSE(PathExists(into + "/inner"));
  const std::string refusals[] = {"refusing \"..\\escaped.txt\": ", "refusing \"inner\\..\\..\\climbed.txt\": ",
                                  "refusing \"" + absolute + "\": the name is an absolute path",
                                  "refusing \"gap\\\\empty.txt\": "};
  for (const std::string& refusal : refusals)
    EXPECT_NE(run.err.find(refusal), std::string::npos) << refusal << "\n" << run.err;
  // The made-up folders of the climbing names are refused as well.
  EXPECT_NE(run.out.find("extracted 1 file and 0 folders into " + into + "; refused 8 unsafe names\n"),
            std::string::npos)
      << run.out;
}

// A folder that holds a file that was written stays, beside a refused name;
// and one of each reads as English.
TEST_F(KvlReadTest, ARefusedNameLeavesAFolderThatHoldsAFile) {
  ArchiveRecipe recipe;
  recipe.files = {{.name = "docs\\kept.txt", .data = Text("kept"), .flags = kFlagExists},
                  {.name = "docs\\..\\..\\out.txt", .data = Text("out"), .flags = kFlagExists}};
  const std::string into = m_work / "out";
  const Result run = Kvl({"extract", Archive(recipe, "climbs.kvl"), into});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(into + "/docs/kept.txt"), "kept");
  EXPECT_NE(run.out.find("extracted 1 file and 1 folder into " + into + "; refused 3 unsafe names\n"),
            std::string::npos)
      << run.out;

  recipe.files = {{.name = "kept.txt", .data = Text("kept"), .flags = kFlagExists},
                  {.name = "/absolute.txt", .data = Text("out"), .flags = kFlagExists}};
  const std::string archive = Archive(recipe, "absolute.kvl");
  const Result one = Kvl({"extract", archive, m_work / "one"});
  EXPECT_NE(one.out.find("extracted 1 file and 0 folders into " + m_work / "one" + "; refused 1 unsafe name\n"),
            std::string::npos)
      << one.out;
  EXPECT_NE(Kvl({"verify", archive}).out.find("verified 2 files"), std::string::npos);
}

// A name 400 folders deep costs time in proportion to its depth, not to its
// square: each folder is opened a few times, not once for every folder
// below it. The folders are there already (an extraction over an earlier
// one); each opening of one shows as an event on its own inotify watch.
TEST_F(KvlReadTest, ExtractOpensEachFolderOfADeepNameAFewTimesOnly) {
  constexpr int kDepth = 400;
  std::string name, relative;
  for (int i = 0; i < kDepth; ++i) {
    name += "d\\";
    relative += "/d";
  }
  ArchiveRecipe recipe;
  recipe.files = {{.name = name + "deep.txt", .data = Text("deep"), .flags = kFlagExists}};
  const std::string archive = Archive(recipe, "deep.kvl");
  const std::string into = m_work / "out";
  ASSERT_TRUE(std::filesystem::create_directories(into + relative));

  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  std::string folder = into;
  for (int i = 0; i < kDepth; ++i) {
    folder += "/d";
    ASSERT_GE(inotify_add_watch(watcher, folder.c_str(), IN_OPEN), 0);
  }
  const Result run = Kvl({"extract", archive, into});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(into + relative + "/deep.txt"), "deep");

  // Events of a folder opened itself carry no name.
  size_t opened = 0;
  bool overflowed = false;
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t got; (got = read(watcher, events, sizeof(events))) > 0;) {
    for (const char* at = events; at < events + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->mask & IN_Q_OVERFLOW) overflowed = true;
      if ((event->mask & IN_OPEN) && event->len == 0) ++opened;
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watcher);
  EXPECT_FALSE(overflowed) << "more openings than the event queue holds";
  EXPECT_GE(opened, size_t{kDepth}) << opened;
  EXPECT_LE(opened, size_t{4 * kDepth}) << opened;
}

// Control bytes in a name would be acted on by the terminal showing it: the
// tool shows them as \xNN, and the file on disk keeps the name's own bytes.
TEST_F(KvlReadTest, NamesWithControlBytesAreShownEscaped) {
  const std::string odd = "odd\x1b]0;title\x07.txt";
  ArchiveRecipe recipe;
  recipe.files = {{.name = odd, .data = Text("odd"), .flags = kFlagExists},
                {.name = "..\\\x1b[2J.txt", .data = Text("out"), .flags = kFlagExists}};
  const std::string archive = Archive(recipe, "odd.kvl");
  const std::string into = m_work / "out";
  const Result list = Kvl({"list", archive});
  const Result extract = Kvl({"extract", archive, into});
  const Result verify = Kvl({"verify", archive});
  EXPECT_NE(list.out.find("odd\\x1b]0;title\\x07.txt\n"), std::string::npos) << list.out;
  EXPECT_NE(extract.err.find("refusing \"..\\\\x1b[2J.txt\""), std::string::npos) << extract.err;
  EXPECT_EQ(ReadFile(into + "/" + odd), "odd");
  for (const Result* run : {&list, &extract, &verify})
    for (const std::string& shown : {run->out, run->err})
      EXPECT_EQ(shown.find_first_of("\x1b\x07"), std::string::npos) << shown;
}

// Damaged stored bytes are found by the tool tests over archives it makes;
// here the data reads but does not match what "(attributes)" recorded.
TEST_F(KvlReadTest, VerifyComparesTheRecordedSums) {
  EXPECT_EQ(Kvl({"verify", Archive(Sample(), "good.kvl")}).out,
            "verified 3 files: all good\nsignature     not signed\n");
  for (const bool md5 : {false, true}) {
    ArchiveRecipe recipe = Sample();
    if (md5) {
      recipe.files[2].md5 = Digest{};
      recipe.files[2].md5->bytes[0] = 1;
    } else {
      recipe.files[0].crc = 0x12345678;
    }
    const Result run = Kvl({"verify", Archive(recipe, "bad.kvl")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(md5 ? "BAD  docs\\deep\\table.bin: MD5 differs\n" : "BAD  readme.txt: CRC differs\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("verified 3 files: PROBLEMS FOUND\n"), std::string::npos) << run.out;
  }
}

// Besides the tool tests' usage errors: wrong argument counts of the reading
// commands, and files that are not archives.
TEST_F(KvlReadTest, ExitStatuses) {
  const std::string notArchive = m_work / "plain.txt";
  TestSupport::WriteFile(notArchive, std::string(2000, 'x'));
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* says;
  } cases[] = {
      {{"list"}, 2, "usage:"},
      {{"cat", notArchive}, 2, "usage:"},
      {{"info", notArchive, "extra"}, 2, "usage:"},
      {{"info", notArchive}, 1, "is not an archive (error 108)"},
      {{"info", m_work / "missing.kvl"}, 1, "cannot open"},
  };
  for (const auto& c : cases) {
    const Result run = Kvl(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

}  // namespace
