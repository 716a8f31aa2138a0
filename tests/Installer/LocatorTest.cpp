// The locator in a temporary machine: the service's folders and the paths
// derived from them, the locale from beside the application or from the
// setup archive (searched in its four places, in order), the installer
// tome and its "Setup.db", and the process names.
#include "BootstrapperLib/Locator/Locator.h"

#include "InstallerFixture.h"

#include "Personality/Personality.h"
#include "Support/Files.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace B = Bootstrapper;
using InstallerFixture::World;

class LocatorTest : public World {
 protected:
  // An archive made by the archive tool from a folder holding "Launcher.db"
  // with the text.
  void MakeSetupArchive(const std::string& archive, const std::string& launcherDb) {
    // The content folder lies next to the archive under a longer name, so its "Launcher.db" can't
    // be mistaken for the one looked for beside the application.
    const std::string folder = archive + ".content";
    std::filesystem::create_directories(folder);
    TestSupport::WriteFile(folder + "/Launcher.db", launcherDb);
    std::filesystem::create_directories(std::filesystem::path(archive).parent_path());
    // The single quotes keep paths with spaces, such as "Emberfall Setup.app", in one piece for
    // the shell. A path that itself holds a single quote would break the command.
    const std::string command = std::string("'") + KVL_TOOL + "' create '" + archive + "' '" + folder + "' >/dev/null";
    // A fatal assertion needs a function returning void and leaves only this helper: the calling
    // test goes on after a failure here.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

TEST_F(LocatorTest, TheServiceFoldersAndEveryDerivedPath) {
  const std::string app = MakeApp("Emberfall Setup.app");
  B::Locator locator(app);
  // The constructor is given just the application's path; Initialize derives the folders, the
  // install type and the patch address from it. Fields a test wants to preset must be set between
  // the two.
  locator.Initialize();
  const std::string service = ServiceFolder();
  EXPECT_EQ(locator.m_processPath, app);
  EXPECT_EQ(locator.m_processFileName, "Emberfall Setup.app");
  // The process folder keeps its trailing slash, while the service's folders below have none, so
  // names are joined to the two in different ways.
  EXPECT_EQ(locator.m_processFolder, root / "apps/");
  EXPECT_EQ(locator.m_serviceFolder, service);
  EXPECT_EQ(locator.m_setupFolder, service + "/Setup");
  EXPECT_EQ(locator.GetGameUID(), "ef_beta");
  // The game's UID names its folder under the setup folder; the new setup application, both
  // archives and the log hang below it.
  EXPECT_EQ(locator.m_gameSetupFolder, service + "/Setup/ef_beta");
  EXPECT_EQ(locator.m_agentFolder, service + "/Agent");
  EXPECT_EQ(locator.m_clientFolder, root / "apps/") << "this build's client folder is the process folder";
  EXPECT_EQ(locator.GetAgentSwitcherPath(), service + "/Agent/Agent.app");
  // The launcher's path still lies under the service folder, although m_clientFolder points
  // elsewhere.
  EXPECT_EQ(locator.GetClientSwitcherPath(), service + "/Client/Tarnwick Launcher.app");
  EXPECT_EQ(locator.m_newSetupApplicationPath, service + "/Setup/ef_beta/Emberfall Beta Setup.app");
  EXPECT_EQ(locator.m_overlayArchivePath, service + "/Setup/ef_beta/overlay.kvl");
  EXPECT_EQ(locator.m_setupArchiveCopyPath, service + "/Setup/ef_beta/SetupOSX.kvl");
  // Zero means that no setup application was found at m_newSetupApplicationPath.
  EXPECT_EQ(locator.m_newSetupBuild, 0);
  EXPECT_EQ(locator.m_patchURL, B::Personality::GetPatchURL("enUS"));
  EXPECT_EQ(locator.GetLogFilePath(false), service + "/Setup/ef_beta/Log");
  EXPECT_FALSE(locator.AgentSwitcherExists());
  // The check looks at the disk on each call, so the answer changes without a second Initialize.
  // An application bundle is a directory, so an empty one is enough.
  std::filesystem::create_directories(service + "/Agent/Agent.app");
  EXPECT_TRUE(locator.AgentSwitcherExists());
}

TEST_F(LocatorTest, TheSetupApplicationInTheGamesFolderGivesItsBuild) {
  const std::string service = ServiceFolder();
  const std::string installed = service + "/Setup/ef_beta/Emberfall Beta Setup.app";
  std::filesystem::create_directories(installed + "/Contents");
  // The file must be in place before Initialize, which reads the build once into m_newSetupBuild.
  // The build is the last part of the version: "1.2.3.4567" gives 4567.
  TestSupport::WriteFile(installed + "/Contents/Info.plist",
                         "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
                         "<string>1.2.3.4567</string></dict></plist>\n");
  B::Locator locator(MakeApp("Emberfall Setup.app"));
  locator.Initialize();
  EXPECT_EQ(locator.m_newSetupBuild, 4567);
  EXPECT_EQ(B::GetBuildNumber(installed.c_str()), 4567);
  // A missing bundle and a null path both give 0, so callers can't tell them apart from a bundle
  // without a build.
  EXPECT_EQ(B::GetBuildNumber((root / "apps/Missing.app").c_str()), 0);
  EXPECT_EQ(B::GetBuildNumber(nullptr), 0);
}

TEST_F(LocatorTest, AGameInstallsServiceFolderMovesTheDerivedPaths) {
  B::Locator locator(MakeApp("Emberfall Setup.app"));
  locator.m_setupFolder = "/given/setup";
  // The flag marks the folder as given, so that Initialize and later resolutions keep it instead
  // of deriving one from the service folder.
  locator.m_setupFolderGiven = true;
  locator.Initialize();
  EXPECT_EQ(locator.m_setupFolder, "/given/setup");
  EXPECT_EQ(locator.m_gameSetupFolder, "/given/setup/ef_beta");
  EXPECT_EQ(locator.GetLogFilePath(false), "/given/setup/ef_beta/Log");

  locator.m_igr = true;
  locator.m_serviceFolder = root / "game/Apps/Vantor";
  // Changing the service folder alone moves nothing; the paths built on it are derived again by
  // this call. With m_igr set, the client folder also follows the service folder instead of the
  // process folder.
  locator.ResolveConfigurationPaths();
  EXPECT_EQ(locator.m_agentFolder, root / "game/Apps/Vantor/Agent");
  EXPECT_EQ(locator.m_clientFolder, root / "game/Apps/Vantor/Vantor.app/Contents");
  EXPECT_EQ(locator.GetAgentSwitcherPath(), root / "game/Apps/Vantor/Agent/Agent.app");
  EXPECT_EQ(locator.GetLogFilePath(false), "/given/setup/ef_beta/Log") << "the setup folder was given";
}

TEST_F(LocatorTest, ClientFoldersKeepForwardSlashes) {
  B::Locator locator(MakeApp("Emberfall Setup.app"));
  // Each doubled backslash in the literal is a single one in the path. The drive and the trailing
  // separator are kept; the separators just turn round.
  locator.SetClientDir("C:\\Program Files\\Vantor\\");
  EXPECT_EQ(locator.m_clientFolder, "C:/Program Files/Vantor/");
}

TEST_F(LocatorTest, TheLocaleBesideTheApplicationMustBeFourCharacters) {
  const std::string app = MakeApp("Emberfall Setup.app");
  // The archive holds a valid but different locale, so a fallback to it would show up as koKR in
  // the rows below.
  MakeSetupArchive(root / "apps/SetupOSX.kvl", "koKR");
  struct Case {
    const char* beside;
    const char* locale;
  };
  // The text is taken whole, without trimming: "frFR\n" has five characters and is refused just
  // like "" and "fr". A refused text gives enUS and doesn't pass the search on to the archive.
  const Case cases[] = {{"frFR", "frFR"}, {"frFR\n", "enUS"}, {"", "enUS"}, {"fr", "enUS"}};
  for (const Case& c : cases) {
    TestSupport::WriteFile(root / "apps/Launcher.db", c.beside);
    B::Locator locator(app);
    locator.Initialize();
    EXPECT_EQ(locator.GetLocale(), c.locale) << "'" << c.beside << "'";
    EXPECT_EQ(locator.GetSetupKVLPath(), "") << "the archive is not consulted while the file is there";
  }
}

TEST_F(LocatorTest, WithoutTheFileTheSetupArchivesLocaleIsTakenAsItIs) {
  const std::string app = MakeApp("Emberfall Setup.app");
  B::Locator none(app);
  none.Initialize();
  EXPECT_EQ(none.GetLocale(), "enUS");
  // Zero is the handle that stands for no archive.
  EXPECT_EQ(none.GetSetupKVL(), 0u);

  MakeSetupArchive(app + "/Contents/Resources/SetupOSX.kvl", "deDE\n");
  // A new locator is needed, since the first one has already settled its locale without an
  // archive.
  B::Locator locator(app);
  locator.Initialize();
  // The rule of four characters doesn't hold for the archive: the line break stays in the locale
  // and goes on into the patch address.
  EXPECT_EQ(locator.GetLocale(), "deDE\n");
  EXPECT_EQ(locator.GetSetupKVLPath(), app + "/Contents/Resources/SetupOSX.kvl");
  EXPECT_EQ(locator.m_patchURL, B::Personality::GetPatchURL("deDE\n"));
  // SetRegion replaces the locale, and the following resolution must not read the archive's
  // "deDE\n" again.
  locator.SetRegion("frFR");
  locator.ResolveConfigurationPaths();
  EXPECT_EQ(locator.GetLocale(), "frFR") << "a set locale survives the resolution";
}

TEST_F(LocatorTest, TheSetupArchiveIsSearchedInItsFourPlacesInOrder) {
  const std::string app = MakeApp("Emberfall Setup.app");
  const std::string original = MakeApp("orig/Emberfall Setup.app");
  const std::string places[] = {
      root / "apps/orig/SetupOSX.kvl",                     // beside the original application
      original + "/Contents/Resources/SetupOSX.kvl",        // in its bundle
      root / "apps/SetupOSX.kvl",                          // beside this application
      app + "/Contents/Resources/SetupOSX.kvl",             // in this bundle
  };
  const char* locales[] = {"plPL", "ruRU", "itIT", "zhCN"};
  // All four archives exist at once, each with its own locale, so the locale tells which one was
  // opened. Each round below removes the winner and the next place takes over: plPL, then ruRU,
  // itIT and zhCN.
  for (int i = 0; i < 4; ++i) MakeSetupArchive(places[i], locales[i]);
  for (int i = 0; i < 4; ++i) {
    // A locator keeps the archive it has opened, so each round needs a fresh one. The original
    // path must be set before the first GetSetupKVL, which does the search; Initialize isn't
    // needed for it.
    B::Locator locator(app);
    locator.SetOriginalProcessPath(original);
    EXPECT_NE(locator.GetSetupKVL(), 0u) << i;
    EXPECT_EQ(locator.GetSetupKVLPath(), places[i]) << i;
    EXPECT_EQ(locator.GetSetupKVL(), locator.GetSetupKVL()) << "opened once";
    // The locale file is looked for beside the original application.
    EXPECT_EQ(locator.GetLocale(), locales[i]) << i;
    std::filesystem::remove(places[i]);
  }
  B::Locator plain(app);
  EXPECT_EQ(plain.GetSetupKVL(), 0u);
}

TEST_F(LocatorTest, TheEncryptedTomeWinsAndAGivenMissingTomeStillNamesItself) {
  const std::string app = MakeApp("Emberfall Setup.app");
  {
    B::Locator locator(app);
    locator.Initialize();
    EXPECT_EQ(locator.m_installType, B::kInstallDownload);
    // Even without a tome on disk the path names the place where one would be, so a path that
    // isn't empty doesn't prove a tome exists. m_installType tells that.
    EXPECT_EQ(locator.GetTomePath(), root / "apps/Installer Tome 1.KVL");
  }
  // One byte is enough: the name and the existence of the file decide the type here, not its
  // content.
  TestSupport::WriteFile(root / "apps/Installer Tome 1.KVL", "t");
  {
    B::Locator locator(app);
    locator.Initialize();
    EXPECT_EQ(locator.m_installType, B::kInstallDisk);
    EXPECT_EQ(locator.m_tomeKind, B::Locator::kTomePlain);
  }
  // The plain tome stays beside it, so this shows which of the two is preferred.
  TestSupport::WriteFile(root / "apps/Installer Tome 1.KVLE", "t");
  {
    B::Locator locator(app);
    locator.Initialize();
    EXPECT_EQ(locator.m_installType, B::kInstallDisk);
    EXPECT_EQ(locator.m_tomeKind, B::Locator::kTomeEncrypted);
    EXPECT_EQ(locator.GetTomePath(), root / "apps/Installer Tome 1.KVLE");
  }
  {
    B::Locator locator(app);
    // Both default tomes still lie beside the application. A given path that doesn't exist is not
    // replaced by them: the install becomes a download and the path stays as given.
    locator.m_tomePath = root / "missing/tome.kvl";
    locator.Initialize();
    EXPECT_EQ(locator.m_installType, B::kInstallDownload);
    EXPECT_EQ(locator.GetTomePath(), root / "missing/tome.kvl");
  }
  std::filesystem::create_directories(root / "disc");
  TestSupport::WriteFile(root / "disc/installer tome 1.kvle", "t");
  {
    B::Locator locator(app);
    locator.m_tomePath = root / "disc/installer tome 1.kvle";
    locator.Initialize();
    EXPECT_EQ(locator.m_installType, B::kInstallDisk);
    EXPECT_EQ(locator.m_tomeKind, B::Locator::kTomeEncrypted) << "the tome's name is compared without case";
  }
}

TEST_F(LocatorTest, TheMajorVersionComesFromSetupDbBesideTheTome) {
  const std::string app = MakeApp("Emberfall Setup.app");
  struct Case {
    const char* text;
    const char* version;
  };
  // Spaces around the equals sign are dropped, and the value ends with its line. Either key may
  // supply the version; a file with neither gives an empty text. This test writes no tome, so the
  // folder of the default tome path is enough to find the file.
  const Case cases[] = {
      {"name=x\nMajorInstallVer = 4.2\nother=y\n", "4.2"},
      {"EXPANSION=3", "3"},
      {"nothing here", ""},
  };
  for (const Case& c : cases) {
    TestSupport::WriteFile(root / "apps/Setup.db", c.text);
    B::Locator locator(app);
    locator.Initialize();
    EXPECT_EQ(locator.GetVersionFromSetupDB(), c.version) << c.text;
  }
}

TEST_F(LocatorTest, ProcessNamesAndTheMigrationSetupMode) {
  struct Case {
    const char* app;
    const char* original;
    const char* name;
    bool migration;
  };
  // The original application's name wins over the running one's, as in the fourth row. The
  // extension is removed repeatedly, so "Setup.app.app" gives "Setup". The launcher's name is
  // matched without case, and text after it, like the " 2", doesn't prevent the match.
  const Case cases[] = {
      {"Emberfall Setup.app", nullptr, "Emberfall Setup", false},
      {"Tarnwick Launcher 2.app", nullptr, "Tarnwick Launcher 2", true},
      {"TARNWICK LAUNCHER.app", nullptr, "TARNWICK LAUNCHER", true},
      {"Emberfall.app", "/x/Tarnwick Launcher.app", "Tarnwick Launcher", true},
      {"Setup.app.app", nullptr, "Setup", false},
  };
  for (const Case& c : cases) {
    // No application is made on disk and Initialize isn't called: the names come from the path
    // text alone.
    B::Locator locator(root / ("apps/" + std::string(c.app)));
    if (c.original) locator.SetOriginalProcessPath(c.original);
    EXPECT_EQ(locator.GetCurrentProcessNameWithoutExtension(), c.name) << c.app;
    EXPECT_EQ(locator.IsMigrationSetupMode(), c.migration) << c.app;
  }
  B::Locator locator(root / "apps/Emberfall.app");
  // Unlike the name above, this one keeps its extension. Three sources are asked in turn:
  // m_nameForModeChecks, then the original application, then the running one.
  EXPECT_EQ(locator.GetProcessNameForCheckingMode(), "Emberfall.app");
  locator.SetOriginalProcessPath("/x/Original.app");
  EXPECT_EQ(locator.GetProcessNameForCheckingMode(), "Original.app");
  EXPECT_EQ(locator.GetOriginalProcessDir(), "/x/");
  // The locale file is looked for beside the original application once its path is known.
  EXPECT_EQ(locator.GetPersonalityFilePath(), "/x/Launcher.db");
  locator.m_nameForModeChecks = "Real Name";
  EXPECT_EQ(locator.GetProcessNameForCheckingMode(), "Real Name");
}

TEST_F(LocatorTest, ATemporaryLogFolderIsMadeForTheGame) {
  B::Locator locator(MakeApp("Emberfall Setup.app"));
  locator.Initialize();
  const std::string folder = locator.GetLogFilePath(true);
  // A fatal check, because the lines below inspect this path and then delete it with everything in
  // it.
  ASSERT_FALSE(folder.empty());
  EXPECT_NE(folder.find("ef_beta_"), std::string::npos) << folder;
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The first call decides: a later call with false returns the temporary folder rather than the
  // "Log" folder under the game's setup folder.
  EXPECT_EQ(locator.GetLogFilePath(false), folder) << "computed once";
  std::filesystem::remove_all(folder);
}

}  // namespace
