/*
 * Checks where FindFolder places each kind of folder, when it creates one and when it refuses. The
 * environment variables point into a temporary folder, so the lookups stay away from the user's
 * real folders. Overrides are state outside the test's own objects and come before the environment
 * until they are cleared.
 */
#include "folders/Folders.h"

#include "System/ProcessFixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace Folders = Platform::Folders;
using Folders::Kind;
using TestSupport::Permissions;
using ProcessFixtures::ScopedEnvironment;
using TestSupport::TempDir;

namespace {

TEST(Folders, TemporaryItemsArePrivateToTheUser) {
  TempDir folder;
  ScopedEnvironment tmp("TMPDIR", folder.path().c_str());
  std::string path;
  // Without the create flag a folder that does not exist is a failure.
  EXPECT_FALSE(Folders::FindFolder(Kind::TemporaryItems, false, path));
  ::umask(0);  // created 0700 whatever the umask
  ASSERT_TRUE(Folders::FindFolder(Kind::TemporaryItems, true, path));
  ::umask(022);
  EXPECT_EQ(path, folder / ("TemporaryItems-" + std::to_string(::geteuid())));
  EXPECT_EQ(Permissions(path), 0700u);
  // A looser mode is tightened again.
  ::chmod(path.c_str(), 0777);
  // The create flag is off, yet the mode of the existing folder is still corrected from 0777 to
  // 0700.
  ASSERT_TRUE(Folders::FindFolder(Kind::TemporaryItems, false, path));
  EXPECT_EQ(Permissions(path), 0700u);
}

TEST(Folders, ALinkOrAFileIsNoTemporaryFolder) {
  TempDir folder;
  ScopedEnvironment tmp("TMPDIR", folder.path().c_str());
  const std::string name = folder / ("TemporaryItems-" + std::to_string(::geteuid()));
  std::filesystem::create_directory(folder / "elsewhere");
  // The link has the expected name and leads to a real folder, so following it would wrongly
  // succeed.
  std::filesystem::create_directory_symlink(folder / "elsewhere", name);
  std::string path;
  EXPECT_FALSE(Folders::FindFolder(Kind::TemporaryItems, true, path));
  std::filesystem::remove(name);
  std::ofstream(name) << "file";
  EXPECT_FALSE(Folders::FindFolder(Kind::TemporaryItems, true, path));
}

TEST(Folders, XDGLocationsAndTheirFallbacks) {
  TempDir folder;
  ScopedEnvironment home("HOME", folder.path().c_str());
  ScopedEnvironment data("XDG_DATA_HOME", nullptr);
  // A relative value counts as unset, so the lookup falls back to .config under HOME.
  ScopedEnvironment config("XDG_CONFIG_HOME", "relative/ignored");
  std::string path;
  ASSERT_TRUE(Folders::FindFolder(Kind::SharedData, true, path));
  EXPECT_EQ(path, folder / ".local/share");
  // Unlike the temporary folder, this one may be read by other users.
  EXPECT_EQ(Permissions(path), 0755u);
  ASSERT_TRUE(Folders::FindFolder(Kind::UserLibrary, true, path));
  EXPECT_EQ(path, folder / ".config");

  // Sets the same variable as data above; being declared later, it is destroyed first.
  ScopedEnvironment absolute("XDG_DATA_HOME", (folder / "data").c_str());
  ASSERT_TRUE(Folders::FindFolder(Kind::SharedData, true, path));
  EXPECT_EQ(path, folder / "data");
}

TEST(Folders, OverridesWinUntilCleared) {
  TempDir folder;
  ScopedEnvironment home("HOME", folder.path().c_str());
  ScopedEnvironment data("XDG_DATA_HOME", nullptr);
  // The trailing slash is dropped from the path that comes back.
  Folders::SetOverride(Kind::SharedData, (folder / "shared/").c_str());
  std::string path;
  EXPECT_FALSE(Folders::FindFolder(Kind::SharedData, false, path));
  ASSERT_TRUE(Folders::FindFolder(Kind::SharedData, true, path));
  EXPECT_EQ(path, folder / "shared");
  // A relative override makes the lookup fail; it does not fall back to the XDG location.
  Folders::SetOverride(Kind::SharedData, "relative");
  EXPECT_FALSE(Folders::FindFolder(Kind::SharedData, true, path));
  // Null clears the override, which would otherwise outlast this test.
  Folders::SetOverride(Kind::SharedData, nullptr);
  ASSERT_TRUE(Folders::FindFolder(Kind::SharedData, true, path));
  EXPECT_NE(path, folder / "shared");
}

}  // namespace
