// The permission repair, run as an ordinary user in a child: a tree with a
// read-only file, closed folders and files, files that need no repair and
// links pointing out of the tree; a tree that needs nothing; the forced
// repair. The log the child writes is read afterwards.
#include "BootstrapperLib/Permissions/PermissionRepair.h"

#include "NormalUser.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "Support/Files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace B = Bootstrapper;
namespace fs = std::filesystem;
using InstallerFixture::HandToNormalUser;
using InstallerFixture::RunAsNormalUser;
using TestSupport::Permissions;

// A test fills the tree with Make, then calls Repair, which changes the owner, forks and returns
// the child's answer with its log. The modes are read afterwards in the parent, from what is on
// disk.
class PermissionRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.path().empty());
    fs::create_directories(Tree());
    fs::create_directories(root / "log");
    fs::create_directories(root / "outside");
  }

  std::string Tree() const { return root / "tree"; }
  std::string Path(const std::string& name) const { return Tree() + "/" + name; }
  void Make(const std::string& name, mode_t mode, bool folder = false) {
    const std::string path = Path(name);
    if (folder) {
      fs::create_directories(path);
    } else {
      TestSupport::WriteFile(path, "bytes");
    }
    // Set after the entry exists, so the umask has no say in the mode and a mode such as 0000 does
    // not get in the way of writing the bytes.
    chmod(path.c_str(), mode);
  }

  // Hands the tree, the log folder and the outside folder to the ordinary
  // user (then runs `prepare`), and repairs the tree as that user; the
  // repair's result (1 or 0), with the log lines the child wrote in
  // `lines`.
  int Repair(bool force, std::vector<std::string>& lines, const std::function<void()>& prepare = {}) {
    // The ordinary user can chmod only what it owns, so the hand-over comes before the child. The
    // outside folder is handed over too: a mode unchanged there then shows that the link was not
    // followed, not that the user lacked the right. A failed hand-over gives -2, which cannot be
    // mistaken for either answer of the repair.
    for (const std::string& folder : {Tree(), root / "log", root / "outside"}) {
      if (!HandToNormalUser(folder)) return -2;
    }
    // Runs after the hand-over, so that a test can take a file away from the user again.
    if (prepare) prepare();
    const std::string tree = Tree(), log = root / "log";
    const int result = RunAsNormalUser([&] {
      B::UtilManager util;
      util.setupLogFile(log);
      return B::RepairFileOrFolderPermissions(&util, tree, true, force) ? 1 : 0;
    });
    for (const auto& entry : fs::directory_iterator(root / "log")) {
      // Cuts each line after its first " - ", which removes the time: "T - Ignoring 'a - b'."
      // becomes "Ignoring 'a - b'."
      for (const std::string& line : TestSupport::Lines(TestSupport::ReadFile(entry.path())))
        lines.push_back(line.substr(line.find(" - ") + 3));
    }
    return result;
  }

  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  TestSupport::TempDir root;
};

TEST_F(PermissionRepair, ClosedAndReadOnlyEntriesAreOpenedAndLinksLeftAlone) {
  Make("data", 0644);
  Make("readonly", 0444);
  Make("closed", 0555, true);  // not writable
  Make("closed/private", 0000);
  Make(".DS_Store", 0000);
  Make("Setup.log", 0000);
  Make("x.lock", 0000);  // only the streaming system's lock files are left alone
  TestSupport::WriteFile(root / "outside/secret", "secret");
  chmod((root / "outside/secret").c_str(), 0600);
  fs::create_directories(root / "outside/folder");
  TestSupport::WriteFile(root / "outside/folder/inner", "inner");
  // Closed like closed/private, which the repair opens to 0644, so descending through to-folder
  // would show in this mode.
  chmod((root / "outside/folder/inner").c_str(), 0000);
  fs::create_symlink(root / "outside/secret", Path("to-secret"));
  fs::create_symlink(root / "outside/folder", Path("to-folder"));
  chmod(Path("closed").c_str(), 0700);
  chmod(Path("closed/private").c_str(), 0000);
  chmod(Path("closed").c_str(), 0555);

  std::vector<std::string> lines;
  ASSERT_EQ(Repair(false, lines), 1);

  EXPECT_EQ(Permissions(Path("data")), 0644u) << "accessible: untouched";
  EXPECT_EQ(Permissions(Path("readonly")), 0644u);
  EXPECT_EQ(Permissions(Path("closed")), 0755u);
  EXPECT_EQ(Permissions(Path("closed/private")), 0644u);
  EXPECT_EQ(Permissions(Path(".DS_Store")), 0000u);
  EXPECT_EQ(Permissions(Path("Setup.log")), 0000u);
  EXPECT_EQ(Permissions(Path("x.lock")), 0644u);
  EXPECT_EQ(Permissions(root / "outside/secret"), 0600u) << "a link out of the tree is never followed";
  EXPECT_EQ(Permissions(root / "outside/folder/inner"), 0000u) << "nor descended through";

  const std::string tree = Tree();
  // The wording depends on the repair made: the readable but read-only file has its attributes
  // set, while the folder and the file of mode 0000 have their permissions repaired.
  for (const std::string& line : {
           "Bootstrapper successfully set the file attributes of '" + tree + "/readonly'.",
           "Bootstrapper successfully repaired the folder permissions of '" + tree + "/closed'.",
           "Bootstrapper successfully repaired the file permissions of '" + tree + "/x.lock'.",
           std::string("Ignoring '.DS_Store'."),
           std::string("Ignoring 'Setup.log'."),
           "Ignoring the link '" + tree + "/to-secret'.",
           "Ignoring the link '" + tree + "/to-folder'.",
       })
    EXPECT_TRUE(Has(lines, line)) << line;
  EXPECT_FALSE(Has(lines, "Bootstrapper successfully repaired the file permissions of '" + tree + "/data'."));

  for (const auto& entry : fs::recursive_directory_iterator(Tree())) {
    // A link's mode is no result of the repair. The iterator does not enter linked folders by
    // default, so outside/folder stays out of this check.
    if (entry.is_symlink()) continue;
    EXPECT_EQ(Permissions(entry.path()) & S_IWOTH, 0u) << entry.path() << " is writable by everyone";
  }
}

// A failure must not stop the walk: foreign belongs to root, so the child's chmod is refused and
// the result is 0, yet the files named before and after it still go from 0000 to 0644.
TEST_F(PermissionRepair, AFileThatCannotBeChangedFailsTheRepairWhileItsSiblingsAreRepaired) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  Make("a-first", 0000);
  Make("foreign", 0444);
  Make("z-last", 0000);

  std::vector<std::string> lines;
  // Read-only, and the ordinary user's to read only.
  EXPECT_EQ(Repair(false, lines, [&] { ASSERT_EQ(lchown(Path("foreign").c_str(), 0, 0), 0); }), 0);
  EXPECT_TRUE(Has(lines, "Bootstrapper failed to set the file attributes of '" + Path("foreign") + "'."));
  EXPECT_EQ(Permissions(Path("foreign")), 0444u);
  EXPECT_EQ(Permissions(Path("a-first")), 0644u);
  EXPECT_EQ(Permissions(Path("z-last")), 0644u);
}

TEST_F(PermissionRepair, ATreeThatNeedsNothingIsLeftAloneUnlessForced) {
  Make("sub", 0700, true);
  Make("sub/data", 0600);
  Make("program", 0700);

  std::vector<std::string> quiet;
  ASSERT_EQ(Repair(false, quiet), 1);
  // The change and failure messages expected in these tests begin with this word, so its absence
  // from the log means that no repair was reported.
  for (const std::string& line : quiet) EXPECT_EQ(line.find("Bootstrapper "), std::string::npos) << line;
  EXPECT_EQ(Permissions(Path("sub/data")), 0600u);

  // Repair reads every file in the log folder, so the quiet run's log has to go before the forced
  // run.
  fs::remove_all(root / "log");
  fs::create_directories(root / "log");
  std::vector<std::string> forced;
  ASSERT_EQ(Repair(true, forced), 1);
  // Force also changes entries the user could already use. Folders and the executable go from 0700
  // to 0755, the plain file from 0600 to 0644, so a file's execute bit decides which of the two
  // modes it gets.
  EXPECT_EQ(Permissions(Tree()), 0755u);
  EXPECT_EQ(Permissions(Path("sub")), 0755u);
  EXPECT_EQ(Permissions(Path("sub/data")), 0644u);
  EXPECT_EQ(Permissions(Path("program")), 0755u);
  EXPECT_TRUE(Has(forced, "Bootstrapper successfully repaired the folder permissions of '" + Tree() + "'."));
  EXPECT_TRUE(Has(forced, "Bootstrapper successfully repaired the file permissions of '" + Path("sub/data") + "'."));
}

TEST(PermissionRepairExclusion, ByExtensionInAnyCase) {
  EXPECT_TRUE(B::ShouldFileBeExcluded(".DS_Store"));
  // The folder part does not count, only the ending after the last dot, whatever its case:
  // a.log.txt ends in .txt and logbook has no dot, so neither is excluded.
  EXPECT_TRUE(B::ShouldFileBeExcluded("folder/.ds_store"));
  EXPECT_TRUE(B::ShouldFileBeExcluded("Setup-20240101.LOG"));
  EXPECT_FALSE(B::ShouldFileBeExcluded("x.lock")) << "streaming is off";
  EXPECT_FALSE(B::ShouldFileBeExcluded("logbook"));
  EXPECT_FALSE(B::ShouldFileBeExcluded("a.log.txt"));
}

}  // namespace
