// The update handler: the patch-service check and when it asks at all, the
// build comparisons, the agent builds of the setup archive against the
// agent on disk, the agent's extraction with its report and verification,
// and the tome's real name.
#include "BootstrapperLib/Update/UpdateHandler.h"

#include "FakeWindow.h"
#include "InstallerFixture.h"

#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "PatchService.h"
#include "Personality/Personality.h"
#include "Support/Files.h"
#include "Version/Versioner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace B = Bootstrapper;
namespace F = KarvelFixtures;
namespace PS = Standin::PatchService;
namespace fs = std::filesystem;
using InstallerFixture::FakeWindow;

F::FileRecipe File(const std::string& name, const std::string& data) {
  return {.name = name, .data = F::Bytes(data.begin(), data.end())};
}

// The smallest property list that carries a bundle version. It serves both the files packed into
// the archive and the switcher written to disk, so the two sides have the same form.
std::string Plist(const std::string& version) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>" + version +
         "</string></dict></plist>";
}

// The files of an agent bundle of the build in the archive folder (for
// example "Agent\\Agent.4242\\").
std::vector<F::FileRecipe> Bundle(const std::string& folder, const std::string& version) {
  // Archive paths use backslashes, so the folder passed in must end with one. The script stands
  // for the executable; the extraction test later changes its copy on disk to make the
  // verification fail.
  return {File(folder + "Agent.app\\Contents\\Info.plist", Plist(version)),
          File(folder + "Agent.app\\Contents\\MacOS\\Agent", "#!/bin/sh\n")};
}

// A test prepares the archive and the disk first, then calls Make, which builds the launch
// manager, the window and the handler over them. Options reach the handler only through the launch
// manager, so they cannot be changed after Make.
class UpdateHandler : public InstallerFixture::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // The service has to run before Make, which puts its address into the options.
    ASSERT_TRUE(service.Start(PS::DefaultProgram()));
    Version::RetryPolicy policy;
    // A single attempt keeps a failing query from being repeated, which would slow the tests and
    // add to the number of queries they count.
    policy.maxAttempts = 1;
    policy.firstPauseMs = 1;
    Version::Versioner::Get(Version::Versioner::kProductRoI)->SetRetryPolicy(policy);
    app = MakeApp("Emberfall Beta Setup.app");
  }
  void TearDown() override {
    // The reverse of the order in Make: the handler was given raw pointers to the window and the
    // launch manager, and the window one to the launch manager, so each goes before what it points
    // to. The world they were built in is taken down last.
    handler.reset();
    window.reset();
    launch.reset();
    World::TearDown();
  }

  // The setup archive in the application's resources.
  void SetupArchive(const std::vector<F::FileRecipe>& files) {
    // Replaces whatever archive the application held before. The assertion below leaves only this
    // helper, not the test that called it.
    F::ArchiveRecipe recipe;
    recipe.files = files;
    ASSERT_TRUE(F::WriteFileBytes(app + "/Contents/Resources/SetupOSX.kvl", F::Build(recipe).bytes));
  }
  // An agent on disk: its switcher and versioned folders.
  void DiskAgent(const std::vector<std::string>& folders, const std::string& switcherVersion = "1.0.0.1") {
    // The switcher is the Agent.app directly in the agent folder, with the version in its property
    // list. The versioned folders get an empty bundle each, enough for their builds to be read
    // from the folder names.
    const std::string agent = Service() + "/Agent";
    fs::create_directories(agent + "/Agent.app/Contents");
    TestSupport::WriteFile(agent + "/Agent.app/Contents/Info.plist", Plist(switcherVersion));
    for (const std::string& folder : folders) fs::create_directories(agent + "/" + folder + "/Agent.app");
  }
  std::string Service() const { return root / "service"; }

  void Make(std::vector<std::string> options = {}) {
    // The list is taken by value, so these additions stay out of the caller's copy. A test that
    // calls Make again first resets the handler, window and launch manager in that order;
    // otherwise the assignment to `launch` would destroy the old manager while the old window and
    // handler still point to it.
    options.push_back("--vantdir=" + Service());
    options.push_back("--patchurl=" + service.Url(PS::kPath));
    launch = Launch(app, options);
    window = std::make_unique<FakeWindow>(launch.get());
    handler = std::make_unique<B::UpdateHandler>(window.get(), launch.get());
  }

  // The error CheckLDAP raises; 0 for none.
  int Check(bool force) {
    try {
      handler->CheckLDAP(force);
    } catch (B::BootstrapperException* e) {
      // The exception is thrown as a pointer, so the catcher owns it; the smart pointer frees it
      // once the code has been read.
      const std::unique_ptr<B::BootstrapperException> owned(e);
      return owned->code();
    }
    return 0;
  }
  // Counts the requests since the service started, so within a test the number only grows: an
  // unchanged count means that no new query was sent.
  size_t Queries() { return service.JournalOf(PS::kPath).size(); }

  Standin::Httpd::ServerProcess service;
  std::string app;
  InstallerFixture::LaunchManagerPtr launch;
  std::unique_ptr<FakeWindow> window;
  std::unique_ptr<B::UpdateHandler> handler;
};

TEST_F(UpdateHandler, AKnownBuildSendsNoQueryUnlessTheClientInformationIsMissing) {
  // The scripted answer differs from the options on purpose: build 310 against 300 and another
  // manifest address, so the values show whether the handler used the options or the service.
  ASSERT_TRUE(service.Script(PS::kPath, PS::RecordsReply({{"VKSB", "Mac", "http://cdn/new.mfil;;;310"},
                                                          {"VCLT", "blob", "vantor;Instructions;;client"}})));
  Make({"--latestversion=300", "--mfilurl=http://cdn/given.mfil"});
  EXPECT_EQ(handler->remoteBuild(), 300);
  EXPECT_EQ(Check(false), 0);
  EXPECT_EQ(Queries(), 0u) << "the build handed on by the last instance is trusted";
  EXPECT_EQ(handler->manifestURL(), "http://cdn/given.mfil");
  EXPECT_EQ(Check(true), 0);
  EXPECT_EQ(Queries(), 1u) << "forced, and no client information yet";
  EXPECT_EQ(handler->remoteBuild(), 310);
  // The path is put together from the second and fourth parts of the scripted record,
  // "Instructions" and "client", with a slash between them.
  EXPECT_EQ(handler->clientInfo().instructionsPath, "Instructions/client");
  EXPECT_EQ(Check(true), 0);
  EXPECT_EQ(Queries(), 1u) << "nothing new to learn";
}

TEST_F(UpdateHandler, AnAnswerWithoutTheClientIsTheServersError) {
  ASSERT_TRUE(service.Script(PS::kPath, PS::RecordsReply({{"VKSB", "Mac", "http://cdn/new.mfil;;;310"}})));
  Make();
  EXPECT_EQ(Check(false), B::kErrorServer);
  // The build from the incomplete answer is kept even though the check raised an error.
  EXPECT_EQ(handler->remoteBuild(), 310);
}

TEST_F(UpdateHandler, TheRunningInstalledAndRemoteBuilds) {
  // Relative to the running build (whatever the test program's reads as);
  // each build is handed on as by the last instance, so nothing is asked.
  struct Case {
    const char* name;
    // Both are offsets from the running build. Because 0 in `installed` means no copy, a copy
    // equal to the running build cannot be written as a case.
    int32_t remote, installed;  // 0: none
    bool update, restart;
  };
  const std::vector<Case> cases = {
      {"a newer remote build, nothing installed", 1, 0, true, true},
      {"the installed copy is that build already", 1, 1, false, true},
      {"an installed copy newer than the remote build", 1, 2, false, true},
      {"the running build is the newest", 0, 0, false, false},
      {"an older remote build", -1, -1, false, false},
  };
  Make();
  // The first Make serves only to read the running build. If that were 0, the last two cases would
  // give remote builds 0 and -1 and be skipped, while the first three would run with remote build
  // 1.
  const int32_t running = handler->runningBuild();
  for (const Case& c : cases) {
    // A remote build of 0 or below is no build the service announced.
    if (running + c.remote <= 0) continue;
    handler.reset();
    window.reset();
    launch.reset();
    Make({"--latestversion=" + std::to_string(running + c.remote), "--mfilurl=http://cdn/given.mfil"});
    // The installed build is written straight into the locator instead of placing a copy on disk,
    // and the versions are refreshed after it. With running build 50 the third case has remote 51
    // and installed 52: no update is needed, but a restart is.
    launch->locator().m_newSetupBuild = c.installed ? running + c.installed : 0;
    handler->RefreshVersions();
    ASSERT_EQ(Check(false), 0) << c.name;
    EXPECT_EQ(handler->NeedsBootstrapperUpdate(), c.update) << c.name;
    EXPECT_EQ(handler->NeedsRestart(), c.restart) << c.name;
  }
  EXPECT_EQ(Queries(), 0u) << "every build was handed on";
}

TEST_F(UpdateHandler, TheArchivesAgentBuildsAgainstTheAgentOnDisk) {
  struct Case {
    const char* name;
    std::vector<std::string> archiveFolders;  // below "Agent"
    std::vector<std::string> diskFolders;     // empty with `noSwitcher`: no agent at all
    // Kept apart from an empty folder list, which alone would mean a switcher with no versioned
    // folders beside it.
    bool noSwitcher;
    // The builds expected from the archive, not from the disk; -1 stands for no folder with that
    // prefix.
    int32_t retail, beta;
    bool needsUpdate;
  };
  const std::vector<Case> cases = {
      {"nothing on disk", {"Agent.4242"}, {}, true, 4242, -1, true},
      {"the same build", {"Agent.4242"}, {"Agent.4242"}, false, 4242, -1, false},
      {"an older build", {"Agent.4242"}, {"Agent.4241"}, false, 4242, -1, true},
      {"a newer build", {"Agent.4242"}, {"Agent.5000"}, false, 4242, -1, false},
      {"numbers, not texts", {"Agent.100"}, {"Agent.99"}, false, 100, -1, true},
      // The beta folder is also the first "Agent." folder: retail reads 0.
      {"an older beta", {"Agent.beta.200"}, {"Agent.beta.199"}, false, 0, 200, true},
      {"the same beta", {"Agent.beta.200"}, {"Agent.beta.200"}, false, 0, 200, false},
  };
  for (const Case& c : cases) {
    // Folders left by the previous case would otherwise be compared as well, for example 5000
    // against the archive's 100.
    fs::remove_all(Service());
    std::vector<F::FileRecipe> files;
    for (const std::string& folder : c.archiveFolders) {
      for (F::FileRecipe& file : Bundle("Agent\\" + folder + "\\", "7.1.0.1")) files.push_back(std::move(file));
    }
    // The archive also carries the switcher itself, directly below "Agent", next to the versioned
    // folders.
    for (F::FileRecipe& file : Bundle("Agent\\", "7.1.0.1")) files.push_back(std::move(file));
    SetupArchive(files);
    if (!c.noSwitcher) DiskAgent(c.diskFolders);
    Make();
    EXPECT_EQ(handler->GetVersionFromSetupKvl("Agent", "Agent."), c.retail) << c.name;
    EXPECT_EQ(handler->GetVersionFromSetupKvl("Agent", "Agent.beta."), c.beta) << c.name;
    EXPECT_EQ(handler->AgentNeedsUpdate(), c.needsUpdate) << c.name;
    handler.reset();
    window.reset();
    launch.reset();  // closes the setup archive before the next case replaces it
  }
}

TEST_F(UpdateHandler, TheAgentIsExtractedReportedAndVerified) {
  std::vector<F::FileRecipe> files = Bundle("Agent\\Agent.4242\\", "7.1.0.4242");
  for (F::FileRecipe& file : Bundle("Agent\\", "7.1.0.4242")) files.push_back(std::move(file));
  files.push_back(File("Launcher.db", "enUS"));
  SetupArchive(files);
  Make();
  ASSERT_TRUE(handler->AgentNeedsUpdate());
  handler->ExtractAgent();
  const std::string agent = Service() + "/Agent";
  EXPECT_TRUE(fs::is_regular_file(agent + "/Agent.4242/Agent.app/Contents/MacOS/Agent"));
  EXPECT_FALSE(fs::exists(agent + "/Launcher.db")) << "only the archive's Agent folder";
  // The same question as before the extraction now gets the opposite answer, because the archive's
  // build 4242 is on disk.
  EXPECT_FALSE(handler->AgentNeedsUpdate());
  EXPECT_TRUE(handler->VerifyExtractedAgent());

  const auto reports = outlet->EventsOf("BootstrapperInstallReport");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Text("step"), "install-agent");
  EXPECT_EQ(reports[0].Text("pageview"), "/install/agent/");
  EXPECT_EQ(std::get<int32_t>(reports[0].Find("retail_agent_version")->value), 4242);
  EXPECT_EQ(window->get_progress(), GuiController::progressNumber[GuiController::kZoneExtractAgent]);

  // One more character than the archive's copy is enough for the verification to fail.
  TestSupport::WriteFile(agent + "/Agent.4242/Agent.app/Contents/MacOS/Agent", "#!/bin/sh\n#");
  EXPECT_FALSE(handler->VerifyExtractedAgent());
}

TEST_F(UpdateHandler, WithoutASetupArchiveTheBuildsAreUnknownAndTheExtractionFails) {
  Make();
  EXPECT_EQ(handler->GetVersionFromSetupKvl("Agent", "Agent."), -1);
  bool failed = false;
  try {
    handler->ExtractAgent();
  } catch (B::BootstrapperException* e) {
    const std::unique_ptr<B::BootstrapperException> owned(e);
    // Another error code leaves the flag false, so the test accepts only the failure to open the
    // file.
    failed = owned->code() == B::kErrorFileOpen;
  }
  EXPECT_TRUE(failed);
  bool reported = false;
  // Other error events may be sent as well; one with this action is enough.
  for (const B::AnalyticsEvent& event : outlet->EventsOf("BootstrapperError"))
    reported |= event.Text("action") == "Open Setup Archive Failure";
  EXPECT_TRUE(reported);
}

TEST_F(UpdateHandler, TheTomesRealNameIsOneWholeLine) {
  struct Case {
    std::string setupDB;
    std::string name;
  };
  // The key is matched without regard to case, and one line feed at the end is dropped. Text after
  // that line feed makes the whole entry void: "First" is not taken from the fourth case.
  const std::vector<Case> cases = {
      {"realname=Some Name", "Some Name"},
      {"realname=Some Name\n", "Some Name"},
      {"REALNAME=Loud", "Loud"},
      {"realname=First\nsecond=line\n", ""},
      {"realname=", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    F::ArchiveRecipe recipe;
    recipe.files = {File("Setup.db", c.setupDB)};
    // The cases write to the same path, so the objects of one case are reset before the next
    // replaces the file. The extension is in capitals here.
    const std::string tome = root / "apps/Installer Tome 1.KVL";
    ASSERT_TRUE(F::WriteFileBytes(tome, F::Build(recipe).bytes));
    Make({"--tomepath=" + tome});
    // No handler method is called in between: the name is already in the locator once Make has
    // returned.
    EXPECT_EQ(launch->locator().m_nameForModeChecks, c.name) << c.setupDB;
    handler.reset();
    window.reset();
    launch.reset();
  }
}

}  // namespace
