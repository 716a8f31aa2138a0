// Component discovery against temporary install trees and preference
// folders: locators, blueprints, the products' tables and the versioned
// layout.
#include "Version/Blueprints.h"
#include "Version/Locators.h"
#include "Version/ProductBlueprints.h"
#include "Version/VR2Version.h"
#include "Version/Versioner.h"

#include "Versions/PreferenceFolders.h"
#include "Versions/VersionFixtures.h"

#include "SRegCompat/SRegCompat.h"

#include "Tarnwick/Process.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Version::AbsolutePathLocator;
using Version::Component;
using Version::ComponentBlueprint;
using Version::ComponentLocator;
using Version::FourCC;
using Version::RegistryKey;
using Version::RegistryPathLocator;
using Version::Versioner;
using VersionFixtures::ComponentDocument;
using VersionFixtures::PreferenceFolders;

std::string S(const Tarnwick::string& text) { return std::string(text.data(), text.size()); }

// A locator that counts how often it is asked.
class CountingLocator : public AbsolutePathLocator {
 public:
  // The counter belongs to the test and is held by reference, so it must outlive the locator and
  // its clones.
  CountingLocator(const std::string& path, std::atomic<int>& asked)
      : AbsolutePathLocator(path.c_str(), Version::kInterpreterMacBundle), asked_(asked) {}
  bool GetLocation(Tarnwick::string& out) const override {
    ++asked_;
    return AbsolutePathLocator::GetLocation(out);
  }
  // Blueprints clone their locators when copied. The override keeps the counting type, as an
  // inherited Clone could build just the base type. The copy refers to the same counter, so
  // questions to a clone are counted too.
  std::unique_ptr<ComponentLocator> Clone() const override { return std::make_unique<CountingLocator>(*this); }

 private:
  std::atomic<int>& asked_;
};

// A bundle holding a component document, under the folder.
std::string GameBundle(const std::string& folder, const std::string& name, const std::string& document) {
  const std::string bundle = VersionFixtures::MakeApp(folder, name, {});
  VersionFixtures::WriteComponentFile(bundle, document);
  return bundle;
}

TEST(Discovery, RegistryKeys) {
  // Keys may be written with forward slashes and are stored with backslashes.
  const RegistryKey key(RegistryKey::kHiveCurrentUser, "Realm of Ironvale/Sub/Deeper", "InstallPath");
  EXPECT_EQ(S(key.GetKey()), "Realm of Ironvale\\Sub\\Deeper");
  struct Case {
    int32_t hive;
    const char* key;
    const char* value;
    bool valid;
  } cases[] = {
      {1, "Game", "InstallPath", true}, {4, "Game", "InstallPath", true}, {5, "Game", "InstallPath", false},
      {-1, "Game", "InstallPath", false}, {2, "", "InstallPath", false}, {2, "Game", "", false},
  };
  // The hive must lie in the accepted range, which includes 1 and 4 but not -1 or 5, and neither
  // the key nor the value name may be empty.
  for (const Case& c : cases) EXPECT_EQ(RegistryKey(c.hive, c.key, c.value).Valid(), c.valid) << c.hive << c.key;
  Tarnwick::string path = "stale";
  // A failed read empties the output, so no earlier path can be mistaken for an answer.
  EXPECT_FALSE(RegistryKey(3, "Game", "InstallPath").ReadPath(path));
  EXPECT_TRUE(path.empty());
}

TEST(Discovery, RegistryPathLocatorsFallBackToTheirAlternativeHive) {
  PreferenceFolders folders;
  const std::string install = folders.Root() / "Games/Realm";
  GameBundle(install, "Realm of Ironvale.app", ComponentDocument({{"RoI", "Game", "3.3"}}));
  // Only the machine-wide store knows the install folder.
  ASSERT_TRUE(SRegSavePath("Realm of Ironvale", "InstallPath", kSRegFlagLocalMachine, install.c_str()));
  const RegistryKey key(RegistryKey::kHiveCurrentUser, "Realm of Ironvale", "InstallPath");

  // This locator has no second hive. It looks in the current user's store, where nothing was
  // saved, and fails.
  const RegistryPathLocator own(key, "Realm of Ironvale.app", Version::kInterpreterMacBundle);
  Tarnwick::string location;
  EXPECT_FALSE(own.GetLocation(location));
  const RegistryPathLocator withFallback(key, RegistryKey::kHiveLocalMachine, "Realm of Ironvale.app",
                                         Version::kInterpreterMacBundle);
  // The current user's hive misses first, then the machine-wide one answers. The relative path is
  // joined to the stored folder with a separator.
  ASSERT_TRUE(withFallback.GetLocation(location));
  EXPECT_EQ(S(location), install + "/Realm of Ironvale.app");
  std::vector<Component> found;
  ASSERT_TRUE(withFallback.Locate(found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(S(found[0].version), "3.3");
  // The list still holds the component found above, so its being empty afterwards shows that a
  // failed Locate clears it.
  EXPECT_FALSE(own.Locate(found));
  EXPECT_TRUE(found.empty());
}

TEST(Discovery, AbsoluteAndProcessPathLocators) {
  Tarnwick::string location;
  // An absolute locator returns its path without looking whether anything is there. The process
  // locator below does look.
  EXPECT_TRUE(AbsolutePathLocator("/no/such/place", 4).GetLocation(location));
  EXPECT_EQ(S(location), "/no/such/place");

  // Outside a bundle the test program's folder is its main bundle; the
  // folder that holds it ends with a separator.
  char folder[Tarnwick::Process::kPathSize];
  ASSERT_TRUE(Tarnwick::Process::GetProcessDirectory(folder, sizeof folder));
  // The file lies beside the test program, not in a temporary folder, so the process id keeps
  // parallel runs from using the same name.
  const std::string sibling = "version-locator-" + std::to_string(getpid());
  const std::string path = std::string(folder) + sibling;
  TestSupport::WriteFile(path, "x");
  ASSERT_TRUE(Version::ProcessPathLocator(sibling.c_str(), 4).GetLocation(location));
  EXPECT_EQ(S(location), path);
  std::filesystem::remove(path);
  // The same name fails once the file is gone, and the path from the successful call is cleared.
  EXPECT_FALSE(Version::ProcessPathLocator(sibling.c_str(), 4).GetLocation(location));
  EXPECT_TRUE(location.empty());
  EXPECT_FALSE(ComponentLocator::k_invalid.GetLocation(location));
}

TEST(Discovery, BlueprintsHoldOnlyValidLocatorsAndCopyThem) {
  TestSupport::TempDir folder;
  const std::string first = GameBundle(folder.path(), "First.app", ComponentDocument({{"EF", "Other", "9"}}));
  const std::string second =
      GameBundle(folder.path(), "Second.app", ComponentDocument({{"EF", "Game", "1"}, {"EF", "Game", "2"}}));
  // Of the four locators given, the null one and the one with an invalid interpreter are dropped,
  // which leaves two in their given order. AddBack and AddFront refuse the same kinds with false.
  ComponentBlueprint blueprint(FourCC("EF"), FourCC("Game"), nullptr,
                               std::make_unique<AbsolutePathLocator>("/x", Version::kInterpreterInvalid),
                               std::make_unique<AbsolutePathLocator>(first.c_str(), Version::kInterpreterMacBundle),
                               std::make_unique<AbsolutePathLocator>(second.c_str(), Version::kInterpreterMacBundle));
  EXPECT_EQ(blueprint.Locators().size(), 2u);
  EXPECT_FALSE(blueprint.AddBack(nullptr));
  EXPECT_FALSE(blueprint.AddFront(std::make_unique<ComponentLocator>(Version::kInterpreterInvalid, nullptr)));

  // The first locator has other components; the second's first match wins.
  std::unique_ptr<Component> found;
  // Find asks the locators in order and takes the first component whose product and name both
  // match. First.app yields EF/Other and is passed over. Second.app holds EF/Game twice, and
  // version 1 comes before 2.
  ASSERT_TRUE(blueprint.Find(found));
  EXPECT_EQ(S(found->version), "1");
  EXPECT_EQ(S(found->location), second);

  ComponentBlueprint copy = blueprint;
  // Starts with a locator of its own. Having two after the assignment, not three, shows that the
  // old one is replaced and not added to.
  ComponentBlueprint assigned(FourCC("X"), FourCC("Y"), std::make_unique<AbsolutePathLocator>("/a", 4));
  assigned = blueprint;
  for (const ComponentBlueprint* other : {&copy, &assigned}) {
    EXPECT_EQ(other->GetName(), FourCC("Game"));
    ASSERT_EQ(other->Locators().size(), 2u);
    EXPECT_NE(other->Locators()[0].get(), blueprint.Locators()[0].get());  // clones, not shared
    ASSERT_TRUE(other->Find(found));
    EXPECT_EQ(S(found->location), second);
  }
  ComponentBlueprint nothing(FourCC("EF"), FourCC("None"),
                             std::make_unique<AbsolutePathLocator>(first.c_str(), Version::kInterpreterMacBundle));
  // The pointer still holds the component from the loop above. A search without a match resets it
  // to null.
  EXPECT_FALSE(nothing.Find(found));
  EXPECT_EQ(found, nullptr);
}

TEST(Discovery, LocatorsDispatchToTheirInterpreter) {
  TestSupport::TempDir folder;
  // This bundle has a version in its property list but no component file, so only the interpreter
  // that reads the property list finds anything.
  const std::string app = VersionFixtures::MakeApp(folder.path(), "App.app", {{"CFBundleVersion", "1.2.3.456"}});
  std::vector<Component> found;
  ASSERT_TRUE(AbsolutePathLocator(app.c_str(), Version::kInterpreterMacAppWithoutComponent).Locate(found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(S(found[0].product.AsString()) + "/" + S(found[0].version), "RoI/456");
  // The list is full from the successful call in the first round, so an interpreter without a
  // reader must clear it as well as fail.
  for (int32_t interpreter : {0, 2, 3, 7, 99}) {
    EXPECT_FALSE(AbsolutePathLocator(app.c_str(), interpreter).Locate(found)) << interpreter;
    EXPECT_TRUE(found.empty());
  }
}

TEST(Discovery, VersionerSearchesItsBlueprints) {
  TestSupport::TempDir folder;
  const std::string game = GameBundle(folder.path(), "Game.app", ComponentDocument({{"EF", "Game", "5"}}));
  // Declared before the versioner, so it is destroyed after the locators that refer to it.
  std::atomic<int> asked{0};
  Versioner versioner;
  EXPECT_TRUE(versioner.Blueprints().empty());
  versioner.Add(
      ComponentBlueprint(FourCC("EF"), FourCC("Game"),
                         std::make_unique<AbsolutePathLocator>(game.c_str(), Version::kInterpreterMacBundle)));
  // Points at the same bundle, whose document names a Game but no Tool. The locator gives a path,
  // yet the component is never found.
  versioner.Add(ComponentBlueprint(FourCC("EF"), FourCC("Tool"), std::make_unique<CountingLocator>(game, asked)));

  std::unique_ptr<Component> found;
  ASSERT_TRUE(versioner.QueryComponent(FourCC("EF"), FourCC("Game"), found));
  EXPECT_EQ(S(found->version), "5");
  EXPECT_TRUE(versioner.IsPresent(FourCC("EF"), FourCC("Game")));
  // No blueprint names it: the answer comes without any locator asked.
  EXPECT_FALSE(versioner.QueryComponent(FourCC("EF"), FourCC("Nope"), found));
  EXPECT_EQ(asked.load(), 0);
  // Now a blueprint does match the codes, so its locator is asked, once. The answer is still no,
  // because the document at that path has no such component.
  EXPECT_FALSE(versioner.IsPresent(FourCC("EF"), FourCC("Tool")));
  EXPECT_EQ(asked.load(), 1);

  // The list starts with a default component. One entry afterwards means that it was cleared and
  // that the Tool blueprint, which finds nothing, added none.
  std::vector<Component> installed{Component()};
  ASSERT_TRUE(versioner.FindInstalledComponents(installed));
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].name, FourCC("Game"));
  versioner.ResetBlueprints();
  EXPECT_TRUE(versioner.Blueprints().empty());
  // Without blueprints the search reports failure and also clears the component left from the call
  // before.
  EXPECT_FALSE(versioner.FindInstalledComponents(installed));
  EXPECT_TRUE(installed.empty());
}

TEST(Discovery, ProductTables) {
  Version::ComponentBlueprints roi;
  Version::GetRoIBlueprints(Versioner::kProductRoI, roi);
  // Three editions of a game and 12 locales each, then tools and library.
  ASSERT_EQ(roi.size(), 3u * 13 + 2);
  EXPECT_EQ(roi[0]->GetProduct(), FourCC("RoI"));
  EXPECT_EQ(roi[0]->GetName(), FourCC("Game"));
  // The second locator uses the reader for apps without a component file, so an install lacking
  // that file can still be recognised by its bundle version.
  ASSERT_EQ(roi[0]->Locators().size(), 2u);
  EXPECT_EQ(roi[0]->Locators()[1]->GetInterpreter(), Version::kInterpreterMacAppWithoutComponent);
  // Each edition takes 13 places, its game first and then the locales. Index 13 is the second
  // edition's game, so 13 + 3 is its third locale, esMX. The cast gives access to the registry key
  // and relative path, which the base type does not offer here.
  const auto* locale = dynamic_cast<const RegistryPathLocator*>(roi[13 + 3]->Locators()[0].get());
  ASSERT_NE(locale, nullptr);
  EXPECT_EQ(roi[13 + 3]->GetProduct(), FourCC("RoIT"));
  EXPECT_EQ(roi[13 + 3]->GetName(), FourCC("esMX"));
  EXPECT_EQ(S(locale->GetRelativePath()), "Data/esMX/patch-esMX-2.KVL");
  EXPECT_EQ(S(locale->GetRegistryKey().GetKey()), "Realm of Ironvale");
  EXPECT_EQ(locale->GetAlternativeHive(), RegistryKey::kHiveLocalMachine);
  EXPECT_EQ(roi.back()->GetProduct(), FourCC("Vant"));
  EXPECT_EQ(roi[roi.size() - 2]->Locators().size(), 3u);

  Version::ComponentBlueprints others;
  // Adds nothing to the list.
  Version::GetEmptyBlueprints(0, others);
  EXPECT_TRUE(others.empty());
  // Both functions append to the same list, so the count of 4 covers them together, and the last
  // entry comes from the second call.
  Version::GetG3Blueprints(4, others);
  Version::GetMeridianBlueprints(5, others);
  ASSERT_EQ(others.size(), 4u);
  EXPECT_EQ(others[3]->GetProduct(), FourCC("CLNT"));

  // The Versioner builds its row's table; the last row has none.
  EXPECT_EQ(Versioner(Versioner::kProductRoI).Blueprints().size(), roi.size());
  EXPECT_EQ(S(Versioner(Versioner::kProductRoI).GetProductString()), "RoI");
  EXPECT_TRUE(Versioner(Versioner::kProductEF).Blueprints().empty());
  EXPECT_EQ(S(Versioner(Versioner::kProductEF).GetProductString()), "EF");
}

TEST(Discovery, BuildingTheFirstRowReadsNoPreferences) {
  PreferenceFolders folders;
  // The store's files would be read on the first look-up of a key.
  std::filesystem::create_directories(folders.CurrentUser());
  const std::string file = folders.CurrentUser() + "/net.vantor.realm of ironvale.prefs";
  // The file holds one setting as two lines, the full key and then its value "read", in the form
  // in which the store would load it.
  TestSupport::WriteFile(file, "$Current User\\Realm of Ironvale\\Marker\nread\n");
  { const Versioner versioner(Versioner::kProductRoI); }
  // Deleting the file after the construction separates the two cases: a store that had read it
  // would still know the marker, and one that had not can no longer find it. The check also
  // confirms that the file was there.
  ASSERT_EQ(std::filesystem::remove(file), true);
  // Had the file been read, the marker would be in the cache now.
  char text[16];
  EXPECT_FALSE(SRegLoadString("Realm of Ironvale", "Marker", kSRegFlagCurrentUser, text, sizeof text));
}

TEST(Discovery, InstalledComponentsOfTheDesktopClient) {
  PreferenceFolders folders;
  const std::string install = folders.Root() / "Meridian";
  GameBundle(install, "VantornetClient.app", ComponentDocument({{"CLNT", "Game", "2.7.1"}}));
  // Saved for the current user, while the fixture further down saves its folder machine-wide, so
  // both stores are used as the source of an install path.
  ASSERT_TRUE(SRegSavePath("Meridian", "InstallPath", kSRegFlagCurrentUser, install.c_str()));
  const Versioner versioner(Versioner::kProductMeridian);
  std::vector<Component> installed;
  ASSERT_TRUE(versioner.FindInstalledComponents(installed));
  // Of the blueprints in this row just the client's game has something to find. The others miss
  // without making the whole search fail.
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(S(installed[0].version), "2.7.1");
  EXPECT_EQ(S(installed[0].location), install + "/VantornetClient.app");
}

// The versioned layout: a versions folder of numbered folders, only those
// holding what their check wants counting.
class VersionedLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = folders_.Root() / "Voidreach II";
    std::filesystem::create_directories(install_);
    // Saved machine-wide only. The key's name differs from the folder's, so the tests depend on
    // the stored path and not on a guess from the name.
    ASSERT_TRUE(SRegSavePath("Voidreach II Retail", "InstallPath", kSRegFlagLocalMachine, install_.c_str()));
  }
  // Creates the folder and puts empty files of the given names in it. That is enough for the
  // folder checks, so the tests can lay out installs without real archives.
  void Folder(const std::string& relative, const std::vector<std::string>& holds = {}) {
    std::filesystem::create_directories(install_ + "/" + relative);
    for (const std::string& name : holds) TestSupport::WriteFile(install_ + "/" + relative + "/" + name, "");
  }
  std::string Latest(int32_t row, Version::VR2Version::FolderCheck check, const void* argument = nullptr) {
    // The stale text makes a failure visible in full: "(none:)" means the path was cleared,
    // whereas "(none:stale)" would mean it was left alone.
    Tarnwick::string path = "stale";
    const bool found = Version::VR2Version::GetLatestVersionPath(row, path, check, argument);
    return found ? S(path) : "(none:" + S(path) + ")";
  }

  // Supplies the root under which SetUp places the install folder, so each test starts with a tree
  // and preferences of its own.
  PreferenceFolders folders_;
  std::string install_;
};

TEST_F(VersionedLayout, TheNumberDecidesAndCaseIsIgnored) {
  Folder("Versions/Base100");
  Folder("Versions/base200");
  Folder("Versions/Base99");
  Folder("Versions/Base300x");
  Folder("Versions/Basement");
  TestSupport::WriteFile(install_ + "/Versions/Base400", "a file, not a folder");
  // With no check given, the name alone decides. The numbers are compared as numbers: 200 beats
  // 99, though "Base99" sorts later as text. Base300x and Basement are not a prefix followed by
  // digits alone, and Base400 is a file. The result keeps the spelling on disk, with a small b.
  EXPECT_EQ(Latest(2, nullptr), "Versions/base200");
}

TEST_F(VersionedLayout, AFolderWithoutDigitsIsVersionZero) {
  Folder("Versions/Base");
  EXPECT_EQ(Latest(2, nullptr), "Versions/Base");
  Folder("Versions/Base0001");
  // Leading zeros do not matter: 0001 is 1 and beats the bare name's 0.
  EXPECT_EQ(Latest(2, nullptr), "Versions/Base0001");
  Folder("Versions/Base99999999999999999999");  // no version: beyond 32 bits
  EXPECT_EQ(Latest(2, nullptr), "Versions/Base0001");
}

TEST_F(VersionedLayout, OnlyValidFoldersCountAndTheTestEditionLooksFirstInTest) {
  // VR2.app is an empty file here, so the game check asks for the name and not for a working
  // bundle.
  Folder("Versions/Base7", {"VR2.app", "patch.VR2Archive", "patch-deDE.VR2Archive"});
  Folder("Versions/Base9", {"patch-deDE.VR2Archive"});
  Folder("Test/Versions/Base3", {"VR2.app"});
  using Version::VR2Version;
  // Base9 has the higher number but no VR2.app, so the search goes on to the best folder that
  // passes the check.
  EXPECT_EQ(Latest(2, VR2Version::IsValidGameFolder), "Versions/Base7");
  // The argument is the locale whose patch archive must be there. Base9 has the one for deDE and
  // wins by its number, while no folder has one for frFR.
  EXPECT_EQ(Latest(2, VR2Version::IsValidLocaleFolder, "deDE"), "Versions/Base9");
  EXPECT_EQ(Latest(2, VR2Version::IsValidLocaleFolder, "frFR"), "(none:)");
  // Row 3 prefers the Test tree even where its number is lower: 3 wins over 7, as the numbers are
  // compared within one tree.
  EXPECT_EQ(Latest(3, VR2Version::IsValidGameFolder), "Test/Versions/Base3");
  // Test/Versions/Base3 has no patch archive. With no valid folder under Test, the search falls
  // back to the ordinary tree.
  EXPECT_EQ(Latest(3, VR2Version::IsValidPatchFolder), "Versions/Base7");
  Tarnwick::string game;
  // Returns the app inside the folder, not the folder itself, still relative to the install path.
  ASSERT_TRUE(VR2Version::GetLatestGameVersionPath(2, game));
  EXPECT_EQ(S(game), "Versions/Base7/VR2.app");
}

TEST_F(VersionedLayout, BlueprintsOfTheVersionedGame) {
  Folder("Versions/Base7", {"patch.VR2Archive", "patch-deDE.VR2Archive"});
  GameBundle(install_ + "/Versions/Base7", "VR2.app", ComponentDocument({{"VR2", "Mac", "7.1"}}));
  using Version::VR2Version;

  // The locators run from the newest to the oldest place. The first looks inside the patch archive
  // of the newest valid folder, named before the "#", and the last is a loose path right below the
  // install folder.
  ComponentBlueprint campaign = VR2Version::GetLatestCampaignVersionBlueprint(2, FourCC("J2"));
  ASSERT_EQ(campaign.Locators().size(), 8u);
  // The cast to a reference throws if a locator has another type, so a wrong kind fails the test
  // instead of giving an empty path.
  const auto relative = [](const ComponentBlueprint& blueprint, size_t i) {
    return S(dynamic_cast<const RegistryPathLocator&>(*blueprint.Locators()[i]).GetRelativePath());
  };
  EXPECT_EQ(relative(campaign, 0), "Versions/Base7/patch.VR2Archive#Campaigns/Frontier.VR2Campaign/Base.VR2Data");
  EXPECT_EQ(relative(campaign, 7), "Campaigns/Core.VR2Campaign/Base.VR2Data");

  Version::ComponentBlueprints locales;
  VR2Version::GetLatestLocaleVersionBlueprints(2, FourCC("J2"), locales);
  ASSERT_EQ(locales.size(), 14u);
  EXPECT_EQ(locales[6]->GetName(), FourCC("deDE"));
  // Base7 has a patch archive for deDE, which gives that locale a locator in front of its usual
  // one. The first locale has no such archive and keeps a single locator.
  ASSERT_EQ(locales[6]->Locators().size(), 2u);
  EXPECT_EQ(relative(*locales[6], 0),
            "Versions/Base7/patch-deDE.VR2Archive#Mods/Core.VR2Mod/deDE.VR2Data");
  EXPECT_EQ(locales[0]->Locators().size(), 1u);

  // Row 3 has one locator more than row 2 for the same component.
  EXPECT_EQ(VR2Version::GetLatestVantornetVersionBlueprint(3).Locators().size(), 3u);
  EXPECT_EQ(VR2Version::GetLatestVantornetVersionBlueprint(2).Locators().size(), 2u);
  EXPECT_EQ(VR2Version::GetLatestVantornetLibraryVersionBlueprint(3).Locators().size(), 4u);
  Tarnwick::string base;
  // The result is a full path that starts with the install folder. The test never creates this
  // file, so success does not mean that it exists.
  ASSERT_TRUE(VR2Version::GetBaseVR2DataLocation(base));
  EXPECT_EQ(S(base), install_ + "/Mods/Core.VR2Mod/Base.VR2Data");

  // The whole row: the game of the newest folder is found, as J2.
  const Versioner versioner(Versioner::kProductVR2);
  std::unique_ptr<Component> found;
  // The document says VR2, but the parser reports that product as J2, so the query has to use J2
  // to match.
  ASSERT_TRUE(versioner.QueryComponent(FourCC("J2"), FourCC("Mac"), found));
  EXPECT_EQ(S(found->version), "7.1");
  EXPECT_EQ(S(found->location), install_ + "/Versions/Base7/VR2.app");
}

}  // namespace
