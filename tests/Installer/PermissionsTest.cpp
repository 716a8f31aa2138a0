// The permission utilities: the access test of an ordinary user (with the
// write probe beside files), the opening of a tree to its users in the
// standard modes (never writable by everyone, links never followed), the
// mode test for everyone and the preference folders.
#include "Permissions/Permissions.h"

#include "NormalUser.h"

#include "Support/Files.h"
#include "folders/Folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using InstallerFixture::HandToNormalUser;
using InstallerFixture::RunAsNormalUser;

mode_t ModeOf(const std::string& path) { return TestSupport::Permissions(path); }

void Make(const std::string& path, mode_t mode, bool folder = false) {
  if (folder) {
    fs::create_directories(path);
  } else {
    TestSupport::WriteFile(path, "bytes");
  }
  chmod(path.c_str(), mode);
}

// SetUp makes no tree: a test that needs one makes it in the mode its case starts from. Questions
// that depend on an ordinary user are asked in a child; the others run in the test process itself.
class PermissionsTree : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root.path().empty()); }
  std::string Tree() const { return root / "tree"; }
  std::string Path(const std::string& name) const { return root / ("tree/" + name); }

  TestSupport::TempDir root;
};

TEST_F(PermissionsTree, AnOrdinaryUsersAccessAndTheWriteProbe) {
  Make(Tree(), 0755, true);
  Make(Path("open"), 0755, true);
  Make(Path("open/data"), 0644);
  Make(Path("open/readonly"), 0444);
  Make(Path("open/program"), 0755);
  Make(Path("open/private"), 0000);
  Make(Path("locked"), 0555, true);
  Make(Path("locked/readonly"), 0444);
  ASSERT_TRUE(HandToNormalUser(Tree()));
  // The missing write bit is what turns down the two write cases under locked. With it, a folder
  // could be made beside the read-only file and the answer would be true.
  chmod(Path("locked").c_str(), 0555);

  struct Case {
    const char* name;
    uint32_t access;
    bool expected;
  };
  // A read-only file still passes the write test when its folder is writable: open/readonly and
  // locked/readonly both have mode 0444 and differ only in the folder around them. For a folder
  // the probe goes inside it. Reading and executing go by the entry's own mode, so 0644 refuses
  // execution and 0000 refuses reading.
  const std::vector<Case> cases = {
      {"open/data", Permissions::kRead | Permissions::kWrite, true},
      {"open/readonly", Permissions::kWrite, true},  // a folder can be made beside it
      {"locked/readonly", Permissions::kWrite, false},
      {"locked", Permissions::kWrite, false},  // nothing can be made in it, whatever lies beside
      {"locked", Permissions::kRead | Permissions::kExecute, true},
      {"open/data", Permissions::kExecute, false},
      {"open/program", Permissions::kAllAccess, true},
      {"open/private", Permissions::kRead, false},
      {"missing", Permissions::kRead, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = Path(c.name);
    // Asked in a child as the ordinary user, because root would pass the read and write checks
    // whatever the modes.
    const int answer =
        RunAsNormalUser([&] { return Permissions::CurrentProcessHasAccessToPath(path.c_str(), c.access) ? 1 : 0; });
    EXPECT_EQ(answer, c.expected ? 1 : 0) << c.name << " access " << c.access;
  }
  EXPECT_FALSE(TestSupport::PathExists(Path("open/readonly.temp_827236_"))) << "the probe leaves nothing behind";
}

TEST_F(PermissionsTree, AGrantOpensTheTreeToReadersButNeverToWritersAndFollowsNoLink) {
  Make(Tree(), 0700, true);
  Make(Path("sub"), 0000, true);  // must be opened before it can be walked
  Make(Path("data"), 0600);
  Make(Path("program"), 0700);
  Make(root / "outside", 0700, true);
  Make(root / "outside/secret", 0600);
  fs::create_symlink(root / "outside", Path("to-outside"));
  fs::create_symlink(root / "outside/secret", Path("to-secret"));
  // Opened just long enough to put a closed file inside. With sub back at 0000 the grant has to
  // set a folder's mode before it lists the folder, or deep would stay out of reach.
  chmod(Path("sub").c_str(), 0700);
  Make(Path("sub/deep"), 0000);
  chmod(Path("sub").c_str(), 0000);
  ASSERT_TRUE(HandToNormalUser(Tree()));
  // The outside entries go to the same user, so a grant that followed a link would be able to
  // change them and the checks below would see it.
  ASSERT_EQ(lchown((root / "outside").c_str(), InstallerFixture::NormalUid(), InstallerFixture::NormalGid()), 0);
  ASSERT_EQ(lchown((root / "outside/secret").c_str(), InstallerFixture::NormalUid(), InstallerFixture::NormalGid()),
            0);

  const std::string tree = Tree();
  EXPECT_EQ(RunAsNormalUser([&] { return Permissions::GrantAllUsersAccessToPath(tree.c_str()) ? 1 : 0; }), 1);
  EXPECT_EQ(ModeOf(tree), 0755u);
  EXPECT_EQ(ModeOf(Path("sub")), 0755u);
  EXPECT_EQ(ModeOf(Path("sub/deep")), 0644u);
  EXPECT_EQ(ModeOf(Path("data")), 0644u);
  EXPECT_EQ(ModeOf(Path("program")), 0755u);
  EXPECT_EQ(ModeOf(root / "outside"), 0700u) << "a link is never followed";
  EXPECT_EQ(ModeOf(root / "outside/secret"), 0600u);

  const std::string link = Path("to-secret");
  EXPECT_EQ(RunAsNormalUser([&] { return Permissions::GrantAllUsersAccessToPath(link.c_str()) ? 1 : 0; }), 0)
      << "a link is no tree to open";
  EXPECT_EQ(ModeOf(root / "outside/secret"), 0600u);
}

TEST_F(PermissionsTree, AGroupsTreeIsGroupWritableWithSetgidFolders) {
  Make(Tree(), 0700, true);
  Make(Path("sub"), 0700, true);
  Make(Path("sub/data"), 0600);
  Make(Path("sub/program"), 0700);
  // The group audience adds group write: 0600 becomes 0664 and 0700 becomes 0775. Folders also get
  // setgid, 02000 + 0775 = 02775, which lets new entries inherit the folder's group. Others still
  // get no write bit.
  ASSERT_TRUE(Permissions::GrantAllUsersAccessToPath(Tree().c_str(), Permissions::Audience::Group));
  EXPECT_EQ(ModeOf(Tree()), 02775u);
  EXPECT_EQ(ModeOf(Path("sub")), 02775u);
  EXPECT_EQ(ModeOf(Path("sub/data")), 0664u);
  EXPECT_EQ(ModeOf(Path("sub/program")), 0775u);
}

TEST_F(PermissionsTree, ARootInItsStandardModeIsLeftAloneButARepairWalksOn) {
  Make(Tree(), 0755, true);
  Make(Path("below"), 0600);
  // The root already has 0755, so the grant takes the tree as open and returns true without a
  // walk. Code that must mend modes further down has to call the repair, which does not stop at
  // the root.
  ASSERT_TRUE(Permissions::GrantAllUsersAccessToPath(Tree().c_str()));
  EXPECT_EQ(ModeOf(Path("below")), 0600u) << "granted without looking below";
  ASSERT_TRUE(Permissions::RepairPermissionsForPath(Tree().c_str()));
  EXPECT_EQ(ModeOf(Path("below")), 0644u);
  EXPECT_FALSE(Permissions::GrantAllUsersAccessToPath(Path("missing").c_str()));
  EXPECT_FALSE(Permissions::RepairPermissionsForPath(Path("missing").c_str()));
}

TEST_F(PermissionsTree, StandardModesKeepOnlyWhatTheKindNeeds) {
  using Permissions::Audience;
  // The type bits go in with the mode because the kind decides the result. A plain file gets
  // execute for everyone if it has it for anyone, so 0100 gives 0775 for the group. Links and
  // sockets give 0, which is no mode to set.
  EXPECT_EQ(Permissions::StandardMode(S_IFDIR | 0777, Audience::User), 0755u);
  EXPECT_EQ(Permissions::StandardMode(S_IFREG | 04777, Audience::User), 0755u) << "no set-id bit survives";
  EXPECT_EQ(Permissions::StandardMode(S_IFREG | 0666, Audience::User), 0644u);
  EXPECT_EQ(Permissions::StandardMode(S_IFREG | 0100, Audience::Group), 0775u);
  EXPECT_EQ(Permissions::StandardMode(S_IFLNK | 0777, Audience::User), 0u);
  EXPECT_EQ(Permissions::StandardMode(S_IFSOCK | 0777, Audience::User), 0u);
}

TEST_F(PermissionsTree, TheModeTestAsksForAnyOneOfTheBitsOfAnAccess) {
  Make(Tree(), 0755, true);
  Make(Path("readonly"), 0444);
  Make(Path("closed"), 0000);
  Make(Path("program"), 0100);
  EXPECT_TRUE(Permissions::EveryoneHasAccessToPath(Path("readonly").c_str(), Permissions::kRead));
  EXPECT_FALSE(Permissions::EveryoneHasAccessToPath(Path("readonly").c_str(), Permissions::kWrite));
  // The test reads the mode bits instead of trying the access, so 0000 refuses even root. One bit
  // among owner, group and others is enough: 0100 passes for execute.
  EXPECT_FALSE(Permissions::EveryoneHasAccessToPath(Path("closed").c_str(), Permissions::kRead));
  EXPECT_TRUE(Permissions::EveryoneHasAccessToPath(Path("program").c_str(), Permissions::kExecute));
  EXPECT_FALSE(Permissions::EveryoneHasAccessToPath(Path("program").c_str(), Permissions::kRead));
  // A missing path passes here, whereas CurrentProcessHasAccessToPath answers false for one.
  EXPECT_TRUE(Permissions::EveryoneHasAccessToPath(Path("missing").c_str(), Permissions::kAllAccess));
}

TEST_F(PermissionsTree, ThePreferenceFoldersAreThePreferenceStores) {
  Make(Tree(), 0755, true);
  // The overrides outlive the test unless they are reset at its end. The checks in between are
  // EXPECTs, which do not return early, so a failed one does not skip the reset.
  Platform::Folders::SetOverride(Platform::Folders::Kind::SharedData, Path("shared").c_str());
  Platform::Folders::SetOverride(Platform::Folders::Kind::UserLibrary, Path("library").c_str());
  EXPECT_EQ(Permissions::GetRegistryPath(true), Path("library/Preferences"));
  EXPECT_EQ(Permissions::GetRegistryPath(false), Path("shared/Tarnwick"));
  // The folder does not exist yet, so the check fails; the grant creates it, and the check then
  // passes.
  EXPECT_FALSE(Permissions::CurrentProcessHasAccessToRegistry(false));
  EXPECT_TRUE(Permissions::GrantAllUsersAccessToRegistry(false));
  EXPECT_TRUE(Permissions::CurrentProcessHasAccessToRegistry(false));
  EXPECT_EQ(ModeOf(Path("shared/Tarnwick")), 02775u) << "shared by the group, not by everyone";
  EXPECT_TRUE(Permissions::GrantAllUsersAccessToRegistry(true));
  EXPECT_EQ(ModeOf(Path("library/Preferences")), 0755u);
  Platform::Folders::SetOverride(Platform::Folders::Kind::SharedData, nullptr);
  Platform::Folders::SetOverride(Platform::Folders::Kind::UserLibrary, nullptr);
}

}  // namespace
