// What the changing commands of kvl leave behind when they are refused or
// fail, and what it does with archives whose tables were made by hand or
// damaged: a command that changes nothing leaves the archive byte for byte
// as it was (compared with `cmp`), a commit that fails leaves the archive as
// it was before the command, a table that names bytes the file does not
// hold is refused, and what the engine says about an archive never carries
// the control bytes of its names to the terminal.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "KvlRun.h"
#include "Support/Files.h"

#include "Tarnwick/Karvel/SFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace KarvelFixtures;
using KvlTestSupport::Result;
using KvlTestSupport::SameBytes;
using TestSupport::PathExists;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using TestSupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

class KvlSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.path().empty());
    fs::create_directories(m_dir / "tree/docs");
    WriteFile(m_dir / "tree/readme.txt", "Read me.\n");
    WriteFile(m_dir / "tree/docs/guide.txt", std::string(30000, 'g'));
    WriteFile(m_dir / "tree/docs/notes.txt", "notes\n");
    WriteFile(m_dir / "extra.txt", "an extra file\n");
  }

  Result Kvl(const std::vector<std::string>& args) { return KvlTestSupport::Kvl(m_dir, args); }

  // An archive kvl made of the tree, and a copy of it to compare with.
  std::string Made(const std::string& name) {
    const std::string archive = m_dir / name;
    EXPECT_EQ(Kvl({"create", archive, m_dir / "tree"}).status, 0);
    fs::copy_file(archive, archive + ".before");
    return archive;
  }

  // Writes a built archive and a copy of it to compare with; its path.
  std::string Built(const ArchiveRecipe& recipe, const std::string& name) {
    const std::string archive = m_dir / name;
    EXPECT_TRUE(WriteFileBytes(archive, Build(recipe).bytes));
    fs::copy_file(archive, archive + ".before");
    return archive;
  }

  // The archive is byte for byte what it was, and no restore point is left.
  void ExpectUnchanged(const std::string& archive) {
    EXPECT_TRUE(SameBytes(m_dir, archive, archive + ".before")) << archive;
    EXPECT_FALSE(PathExists(archive + ".writeCacheBackup"));
  }

  TempDir m_dir;
};

// Three plain files in two folders, as a reader expects them.
ArchiveRecipe ThreeFiles() {
  ArchiveRecipe recipe;
  recipe.files = {{.name = "readme.txt", .data = Text("Read me.\n"), .flags = kFlagExists},
                  {.name = "docs\\guide.txt", .data = Text(std::string(5000, 'g'))},
                  {.name = "docs\\notes.txt", .data = Text("notes\n")}};
  return recipe;
}

// ---- Commands that change nothing ------------------------------------------------

TEST_F(KvlSafetyTest, ARefusedCommandLeavesTheArchiveByteForByte) {
  const std::string archive = Made("made.kvl");
  const std::string other = Made("other.kvl");
  // A source whose file does not read: its stored bytes are damaged.
  ArchiveRecipe damaged = ThreeFiles();
  damaged.files[1].store.patchStored = [](Bytes& stored) { stored[stored.size() / 2] ^= 0x5A; };
  const std::string broken = Built(damaged, "damaged.kvl");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"add", archive, m_dir / "tree/readme.txt"}, "is in the archive already"},
      {{"add", archive, m_dir / "extra.txt", "--name", "docs/guide.txt"}, "is in the archive already"},
      {{"copy", other, "readme.txt", archive}, "copying \"readme.txt\" failed"},
      {{"copy", archive, "readme.txt", archive, "--as", "docs\\notes.txt"}, "copying \"readme.txt\" failed"},
      {{"copy", broken, "docs\\guide.txt", archive, "--slow", "--as", "copied.txt"}, "copying"},
      {{"delete", archive, "(listfile)"}, "cannot delete \"(listfile)\""},
      {{"delete", archive, "(attributes)"}, "cannot delete \"(attributes)\""},
      {{"delete", archive, "missing.txt"}, "cannot delete \"missing.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::copy_file(archive + ".before", archive, fs::copy_options::overwrite_existing);
    const Result run = Kvl(c.args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.says));
    ExpectUnchanged(archive);
    ExpectUnchanged(other);
    ExpectUnchanged(broken);
  }
  EXPECT_EQ(Kvl({"verify", archive}).status, 0);
}

// ---- A commit that fails ---------------------------------------------------------------

// No file may grow beyond the archive's size: the new file's few bytes fit
// where the old tables were, the tables written behind them do not.
TEST_F(KvlSafetyTest, ACommitThatFailsLeavesTheArchiveAsItWasAtOnce) {
  const std::string archive = Made("made.kvl");
  const rlim_t limit = static_cast<rlim_t>(TestSupport::FileSize(archive));
  const Result run = KvlTestSupport::KvlWithFileSizeLimit(m_dir, limit, {"add", archive, m_dir / "extra.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("writing the changes of"));
  ExpectUnchanged(archive);
  const Result list = Kvl({"list", archive});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("docs\\guide.txt"));
  EXPECT_THAT(list.out, Not(HasSubstr("extra.txt")));
}

// A change cut short leaves the archive's header without its magic and the
// restore point beside it; the reading commands put the archive back as it
// was, as the changing ones do.
TEST_F(KvlSafetyTest, ReadingCommandsApplyARestorePointLeftBehind) {
  const std::string archive = Made("made.kvl");
  uint64_t handle = 0;
  ASSERT_TRUE(SFileOpenArchive(archive.c_str(), 1, Tarnwick::Karvel::kArchiveWritable, &handle));
  HSFILERecord* file = nullptr;
  ASSERT_TRUE(SFileCreateFile(handle, "cut.txt", 5, 0, &file));
  EXPECT_TRUE(SFileWriteFile(file, "short", 5));
  SFileCloseFile(file);
  SFileAbandonOpenArchive(handle);
  ASSERT_TRUE(PathExists(archive + ".writeCacheBackup"));
  ASSERT_FALSE(SameBytes(m_dir, archive, archive + ".before"));

  for (const char* command : {"info", "list", "verify"}) {
    SCOPED_TRACE(command);
    const Result run = Kvl({command, archive});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("cut.txt")));
    ExpectUnchanged(archive);
  }
}

// ---- Tables made by hand or damaged ------------------------------------------------------

// A block entry whose data would lie past the end of the file: writes placed
// behind it would make the file gigabytes long. The table is refused, as
// other fields out of range are, and nothing is written.
TEST_F(KvlSafetyTest, ABlockPastTheEndOfTheFileIsRefused) {
  for (const uint64_t position : {uint64_t{0x7FFF0000}, uint64_t{0xFFFFF000}}) {
    SCOPED_TRACE(position);
    ArchiveRecipe recipe = ThreeFiles();
    recipe.files[0].patchBlock = [position](BlockEntry& block) { block.position = position; };
    const std::string archive = Built(recipe, "beyond" + std::to_string(position) + ".kvl");
    const Result list = Kvl({"list", archive});
    EXPECT_EQ(list.status, 1);
    EXPECT_THAT(list.err, HasSubstr("Unable to read archive block table"));
    const Result add = Kvl({"add", archive, m_dir / "extra.txt"});
    EXPECT_EQ(add.status, 1);
    ExpectUnchanged(archive);
  }
}

// Two hash entries carrying one name, the first in the name's probe chain
// naming another file's block: verify reports the name, and deleting or
// replacing it takes both entries out without touching the other file.
TEST_F(KvlSafetyTest, TwoEntriesOfOneNameAreReportedAndChangingThemSparesTheOtherFile) {
  ArchiveRecipe recipe = ThreeFiles();
  const BuiltArchive plain = Build(recipe);
  const PlacedFile* notes = plain.Find("docs\\notes.txt");
  ASSERT_NE(notes, nullptr);
  recipe.hashSlots = {{StartSlot("readme.txt", plain.header.hashCount),
                       HashEntryFor("readme.txt", notes->blockIndex)}};
  const std::string archive = Built(recipe, "twice.kvl");
  EXPECT_FALSE(CheckFile(archive).ok());

  const Result verify = Kvl({"verify", archive});
  EXPECT_EQ(verify.status, 1) << verify.out;
  EXPECT_THAT(verify.err, HasSubstr("has more than one entry for \"readme.txt\"!"));
  EXPECT_THAT(verify.out, HasSubstr("PROBLEMS FOUND"));

  const struct {
    std::vector<std::string> args;
    const char* readme;  // null: gone
  } changes[] = {
      {{"delete", archive, "readme.txt"}, nullptr},
      {{"add", archive, m_dir / "extra.txt", "--name", "readme.txt", "--replace"}, "an extra file\n"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.args[0]);
    fs::copy_file(archive + ".before", archive, fs::copy_options::overwrite_existing);
    const Result run = Kvl(change.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Kvl({"cat", archive, "docs\\notes.txt"}).out, "notes\n");
    EXPECT_EQ(Kvl({"cat", archive, "docs\\guide.txt"}).out, std::string(5000, 'g'));
    const Result readme = Kvl({"cat", archive, "readme.txt"});
    EXPECT_EQ(readme.status, change.readme ? 0 : 1);
    if (change.readme) {
      EXPECT_EQ(readme.out, change.readme);
    }
    const Result again = Kvl({"verify", archive});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    const CheckedArchive checked = CheckFile(archive);
    EXPECT_TRUE(checked.ok()) << checked.error << ::testing::PrintToString(checked.problems);
  }
}

// ---- What the engine says ---------------------------------------------------------------------

TEST_F(KvlSafetyTest, TheEngineShowsNamesFromAnArchiveEscaped) {
  ArchiveRecipe recipe = ThreeFiles();
  recipe.listFileText = Text("readme.txt\r\ndocs\\guide.txt\r\ndocs\\notes.txt\r\nghost\x1b]0;owned\x07.txt\r\n");
  const std::string archive = Built(recipe, "ghost.kvl");
  for (const char* command : {"list", "verify", "info"}) {
    SCOPED_TRACE(command);
    const Result run = Kvl({command, archive});
    EXPECT_THAT(run.err, HasSubstr("Listfile references unknown file \"ghost\\x1b]0;owned\\x07.txt\"!"));
    for (const std::string& shown : {run.out, run.err}) EXPECT_EQ(shown.find_first_of("\x1b\x07"), std::string::npos);
  }
}

}  // namespace
