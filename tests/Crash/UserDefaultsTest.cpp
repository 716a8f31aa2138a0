// The user defaults stand-in: the application's domain and its boolean
// defaults from the property list in the user's preferences folder.
#include "Support/Files.h"
#include "folders/Folders.h"
#include "userdefaults/UserDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Defaults = Platform::UserDefaults;
namespace Folders = Platform::Folders;

namespace {

// Points the user's library folder at a temporary one, so the tests neither read nor change the
// real preferences. Each test gets a new fixture and so an empty folder.
class UserDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    Folders::SetOverride(Folders::Kind::UserLibrary, library.path().c_str());
    std::filesystem::create_directories(library / "Preferences");
  }
  // Null lifts the override. This runs before the fixture's members are destroyed, so the override
  // never names a deleted folder.
  void TearDown() override { Folders::SetOverride(Folders::Kind::UserLibrary, nullptr); }
  // Replaces the whole file, so a test sees only the body it wrote last.
  void Write(const std::string& body) {
    TestSupport::WriteFile(Defaults::DefaultsPath(Defaults::ApplicationDomain()),
                           "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n");
  }
  TestSupport::TempDir library;
};

TEST_F(UserDefaults, TheDomainIsTheProgramsWithoutABundleIdentifier) {
  // The test program lies in no bundle: its executable's name is its domain.
  EXPECT_EQ(Defaults::ApplicationDomain(), "test_crash_defaults");
  EXPECT_EQ(Defaults::DefaultsPath("net.vantor.x"), library / "Preferences/net.vantor.x.plist");
  // An empty name, a dot name or one with a slash gives no path, so a domain cannot lead out of
  // the Preferences folder.
  for (const char* bad : {"", ".", "..", "a/b", "../up"}) EXPECT_EQ(Defaults::DefaultsPath(bad), "") << bad;
}

TEST_F(UserDefaults, BooleansAsTheDefaultsSystemReadsThem) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {
      {"<true/>", true},
      {"<false/>", false},
      {"<integer>1</integer>", true},
      {"<integer>0</integer>", false},
      {"<string>YES</string>", true},
      {"<string>no</string>", false},
      {"<string>TRUE</string>", true},
      {"<string>1</string>", true},
      {"<string>maybe</string>", true},
      {"<real>1.0</real>", true},
  };
  for (const auto& c : cases) {
    Write("<dict><key>Flag</key>" + std::string(c.value) + "</dict>");
    // Unreadable values give the fallback, here true.
    EXPECT_EQ(Defaults::GetBool("Flag", true), c.expected) << c.value;
  }
  Write("<dict><key>Other</key><true/></dict>");
  EXPECT_FALSE(Defaults::GetBool("Flag"));
  EXPECT_TRUE(Defaults::GetBool("Flag", true));
  // The dictionary is never closed. Flag stands readable before the break, yet the whole list is
  // refused and the fallback, false, is returned.
  Write("<dict><key>Flag</key><true/>");  // malformed
  EXPECT_FALSE(Defaults::GetBool("Flag"));
  std::filesystem::remove(Defaults::DefaultsPath(Defaults::ApplicationDomain()));
  EXPECT_FALSE(Defaults::GetBool("Flag"));
  EXPECT_FALSE(Defaults::GetBool(nullptr));
}

}  // namespace
