// The platform utilities: UUID texts and their buffer rule, session
// hashes, the administrator check seen from processes of other users and
// groups, the embedded archive path and the per-user UUID file.
#include "BootstrapperLib/Platform/PlatformUtils.h"

#include "Support/Files.h"
#include "Support/Forked.h"
#include "folders/Folders.h"
#include "propertylist/PropertyList.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>

namespace {

using TestSupport::TempDir;

// The fixed 4 and the 8, 9, A or B mark a random UUID, version 4. Letters are upper case, as the
// generator writes them; regex_match compares the whole text, so no anchors are needed.
const std::regex kUUIDText("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

TEST(PlatformUtils, UUIDTextsNeedThirtySevenBytes) {
  char small[36];
  std::memset(small, '#', sizeof small);
  PlatformUtils::GenerateUUIDString(small, sizeof small);
  // Thirty-six characters and the terminator need 37 bytes. The small buffer holds no terminator,
  // so the text is built with its length.
  EXPECT_EQ(std::string(small, sizeof small), std::string(36, '#')) << "a 36-byte buffer stays untouched";

  char text[37];
  PlatformUtils::GenerateUUIDString(text, sizeof text);
  EXPECT_TRUE(std::regex_match(text, kUUIDText)) << text;

  uint8_t uuid[16];
  ASSERT_TRUE(PlatformUtils::StringToUUID(uuid, text));
  char again[37];
  EXPECT_FALSE(PlatformUtils::UUIDToString(again, 36, uuid));
  ASSERT_TRUE(PlatformUtils::UUIDToString(again, sizeof again, uuid));
  EXPECT_STREQ(again, text);
  EXPECT_TRUE(PlatformUtils::StringToUUID(uuid, "0123abcd-0000-4000-8000-00000000ffff")) << "either case";

  uint8_t untouched[16] = {7};
  // An empty text, one without dashes, one of 35 characters, one with a G and one of 37
  // characters.
  for (const char* bad : {"", "0123ABCD00004000800000000000FFFF", "0123ABCD-0000-4000-8000-00000000FFF",
                          "0123ABCG-0000-4000-8000-00000000FFFF", "0123ABCD-0000-4000-8000-00000000FFFF0"}) {
    EXPECT_FALSE(PlatformUtils::StringToUUID(untouched, bad)) << bad;
  }
  EXPECT_FALSE(PlatformUtils::StringToUUID(untouched, nullptr));
  // Most of the refused texts begin with a valid 01, so a parser that stored bytes as it read them
  // would have replaced the 7.
  EXPECT_EQ(untouched[0], 7);
}

TEST(PlatformUtils, EverySessionHashIsFresh) {
  std::set<uint64_t> hashes;
  for (int i = 0; i < 100; ++i) hashes.insert(PlatformUtils::GenerateSessionHash());
  // A set drops duplicates, so 100 entries mean 100 different hashes.
  EXPECT_EQ(hashes.size(), 100u);
  char text[32];
  PlatformUtils::GenerateSessionHash(text, sizeof text);
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so 32 bytes hold the decimal
  // text and its terminator.
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{1,20}"))) << text;
}

TEST(PlatformUtils, FixedNamesAndTheOwner) {
  EXPECT_STREQ(PlatformUtils::GetPlatformComponentName(), "Mac");
  EXPECT_STREQ(PlatformUtils::Extension(), "app");
  EXPECT_TRUE(PlatformUtils::CanElevate());
  EXPECT_TRUE(PlatformUtils::IsSecondLoginEnabled());
  EXPECT_TRUE(PlatformUtils::FixImageFileExecutionOptions());
  EXPECT_EQ(PlatformUtils::GetCurrentProcessOwner(), std::to_string(getuid()));
}

TEST(PlatformUtils, TheEmbeddedArchiveLiesInTheBundlesResources) {
  char path[1024];
  PlatformUtils::GetEmbeddedKVLPath(path, sizeof path, "/Apps/Emberfall Setup.app", "SetupOSX.kvl");
  EXPECT_STREQ(path, "/Apps/Emberfall Setup.app/Contents/Resources/SetupOSX.kvl");
  char small[16];
  PlatformUtils::GetEmbeddedKVLPath(small, sizeof small, "/Apps/Emberfall Setup.app", "SetupOSX.kvl");
  // Sixteen bytes leave room for 15 characters, "/Apps/Emberfall", and the terminator.
  EXPECT_EQ(std::strlen(small), 15u) << "cut to the buffer";
}

// Runs the check in a child that has become the user `uid` with only the
// given groups.
int AdminCheckAs(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  return TestSupport::ExitCodeOf(TestSupport::StartForked([&] {
    // Groups are changed before the user, because a process that has given up root may no longer
    // change them. Exit code 10 keeps a failed change apart from the answers 1 and 0.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 10;
    return PlatformUtils::IsProcessRunningAsAdmin() ? 1 : 0;
  }));
}

TEST(PlatformUtils, AdministratorsAreRootAndTheSudoAndAdminGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "changing users needs root";
  EXPECT_TRUE(PlatformUtils::IsProcessRunningAsAdmin()) << "root";
  EXPECT_FALSE(PlatformUtils::NeedsToElevate());
  const uid_t nobody = 65534;
  EXPECT_EQ(AdminCheckAs(nobody, nobody, {}), 0) << "a user without groups";
  for (const char* name : {"sudo", "admin"}) {
    struct group* entry = getgrnam(name);
    // A machine may lack either group, and then there is no id to test.
    if (!entry) continue;
    const gid_t gid = entry->gr_gid;
    // The group counts whether it is a supplementary one or the primary one.
    EXPECT_EQ(AdminCheckAs(nobody, nobody, {gid}), 1) << "a member of " << name;
    EXPECT_EQ(AdminCheckAs(nobody, gid, {}), 1) << "primary group " << name;
  }
}

// Points the user library at a temporary folder, so the UUID file of whoever runs the tests is not
// touched. The override would outlast the test, so TearDown takes it back.
class UserUUID : public ::testing::Test {
 protected:
  void SetUp() override { Platform::Folders::SetOverride(Platform::Folders::Kind::UserLibrary, library.path().c_str()); }
  void TearDown() override { Platform::Folders::SetOverride(Platform::Folders::Kind::UserLibrary, nullptr); }

  std::string Read() {
    char uuid[64];
    PlatformUtils::GetUserUUID(uuid, sizeof uuid);
    return uuid;
  }

  TempDir library;
};

TEST_F(UserUUID, AMissingFileIsCreatedPrivateAndTheIdStays) {
  const std::string path = PlatformUtils::UserUUIDFilePath();
  EXPECT_EQ(path, library.path() + "/Preferences/" TARNWICK_REVERSE_DOMAIN_PREFIX ".tarnwickerror.plist");
  const std::string first = Read();
  EXPECT_TRUE(std::regex_match(first, kUUIDText)) << first;
  EXPECT_EQ(TestSupport::Permissions(path), 0600u);
  EXPECT_EQ(TestSupport::Permissions(library / "Preferences"), 0700u);
  Platform::PropertyList::Value root;
  ASSERT_TRUE(Platform::PropertyList::ReadFile(path.c_str(), root));
  EXPECT_STREQ(root.FindString("UserUUID"), first.c_str());

  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_EQ(Read(), first);
  EXPECT_EQ(Read(), first);
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // A file replaced by a new one would have another inode, and one rewritten in place another
  // modification time, so the two checks cover both ways of saving.
  EXPECT_EQ(before.st_ino, after.st_ino) << "a file that holds the id is not rewritten";
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(UserUUID, AFileWithoutTheKeyKeepsItsOtherMembers) {
  ASSERT_EQ(mkdir((library / "Preferences").c_str(), 0700), 0);
  const std::string path = PlatformUtils::UserUUIDFilePath();
  // An empty UserUUID counts as missing: a new id is stored under the key while Other stays, and
  // the next read returns the same id.
  TestSupport::WriteFile(path,
                         "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>Other</key><string>kept</string>"
                         "<key>UserUUID</key><string></string></dict></plist>\n");
  const std::string uuid = Read();
  Platform::PropertyList::Value root;
  ASSERT_TRUE(Platform::PropertyList::ReadFile(path.c_str(), root));
  EXPECT_STREQ(root.FindString("Other"), "kept");
  EXPECT_STREQ(root.FindString("UserUUID"), uuid.c_str());
  EXPECT_EQ(Read(), uuid);
}

TEST_F(UserUUID, AFileThatIsNoDictionaryIsLeftAlone) {
  ASSERT_EQ(mkdir((library / "Preferences").c_str(), 0700), 0);
  const std::string path = PlatformUtils::UserUUIDFilePath();
  TestSupport::WriteFile(path, "not a property list");
  // A file that cannot be read as a property list is not overwritten. Each call then makes an id
  // of its own, valid but stored nowhere, so the two differ.
  const std::string first = Read(), second = Read();
  EXPECT_TRUE(std::regex_match(first, kUUIDText));
  EXPECT_NE(first, second) << "nothing was stored";
  EXPECT_EQ(TestSupport::ReadFile(path), "not a property list");
}

TEST_F(UserUUID, TheSpecialFolders) {
  std::string path;
  PlatformUtils::GetSpecialFolderPath(PlatformUtils::kApplications, path);
  EXPECT_EQ(path, "/Applications/");
  PlatformUtils::GetSpecialFolderPath(PlatformUtils::kPreferences, path);
  EXPECT_EQ(path, library / "Preferences");
  // The path still holds the preferences folder here, so the empty result shows that the call
  // clears the output when it has no folder to give. The value 9 gives the empty text as well.
  PlatformUtils::GetSpecialFolderPath(PlatformUtils::kFontFolder, path);
  EXPECT_EQ(path, "");
  PlatformUtils::GetSpecialFolderPath(static_cast<PlatformUtils::SpecialFolder>(9), path);
  EXPECT_EQ(path, "");
}

}  // namespace
