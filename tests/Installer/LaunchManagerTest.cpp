// The launch manager: what each option sets, the control file against the
// command line, what an elevated instance keeps, the mode from the
// program's name, the pass-through options and the command line of a new
// instance, started as a real process (plainly and through the scripted
// elevation service).
#include "BootstrapperLib/Launch/LaunchManager.h"

#include "InstallerFixture.h"
#include "System/ProcessFixtures.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "Support/Files.h"
#include "Support/Forked.h"
#include "Support/Waiting.h"
#include "Tarnwick/Process.h"
#include "elevation/Elevation.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <filesystem>

namespace {

namespace B = Bootstrapper;
using InstallerFixture::World;

using LaunchManagerTest = World;

// Checks how the launch manager turns arguments into fields, which options survive into m_options,
// and how it starts a new instance of the program from them. World::Launch builds the argument
// list, with the program path first, and initialises the manager, so the parsing tests look at its
// fields directly. The Respawn tests go on to spawnBootstrapper(), which starts a bundle whose
// executable writes its arguments to a file, and compare that file with the options. Elevated
// starts go through a scripted service, which has to be registered before the call.
TEST_F(LaunchManagerTest, EachOptionSetsItsField) {
  const std::string app = MakeApp("Emberfall Setup.app");
  // Also covers the forms an option may take: "--LANG" shows that keys are matched without regard
  // to case, and the backslashes in --clientdir come out as slashes.
  auto launch = Launch(app, {"--agentdir=/a", "--vantdir=" + (root / "v"), "--clientdir=C:\\client\\dir", "--debug",
                             "--patchurl=http://p", "--setupdir=/s", "--tomepath=/t/tome", "--agenturl=ignored",
                             "--error=5", "--mfilurl=http://m", "--latestversion=1234", "--fixpermissions",
                             "--forceupdate", "--migrate=/m", "--transport=2", "--LANG=deDE", "--updatepid=77",
                             "--session=4242", "--foo=bar", "--processpath=/orig/Emberfall Setup.app"});
  const B::Locator& locator = launch->locator();
  EXPECT_EQ(locator.m_agentFolder, "/a");
  EXPECT_TRUE(locator.m_agentFolderGiven);
  EXPECT_EQ(locator.m_serviceFolder, root / "v");
  EXPECT_TRUE(locator.m_serviceFolderGiven);
  EXPECT_EQ(locator.m_clientFolder, "C:/client/dir");
  EXPECT_TRUE(locator.m_clientFolderGiven);
  EXPECT_EQ(locator.m_patchURL, "http://p");
  EXPECT_TRUE(locator.m_patchURLGiven);
  EXPECT_EQ(locator.m_setupFolder, "/s");
  EXPECT_EQ(locator.m_gameSetupFolder, "/s/ef_beta") << "the game's folder is still derived from a given one";
  EXPECT_EQ(locator.m_tomePath, "/t/tome");
  EXPECT_EQ(locator.m_originalProcessPath, "/orig/Emberfall Setup.app");
  EXPECT_TRUE(launch->m_debug);
  // No --spawned is given, so one of the other options must be enough to mark the instance as
  // spawned.
  EXPECT_TRUE(launch->m_spawned);
  EXPECT_FALSE(launch->m_elevated);
  EXPECT_EQ(launch->m_errorCode, 5);
  EXPECT_EQ(launch->m_selfUpdateURL, "http://m");
  EXPECT_EQ(launch->m_latestVersion, 1234);
  EXPECT_TRUE(launch->m_fixPermissions);
  EXPECT_TRUE(launch->m_forceUpdate);
  EXPECT_EQ(launch->m_transport, 2);
  EXPECT_EQ(launch->m_language, "deDE");
  EXPECT_EQ(launch->GetDisplayLang(), "deDE");
  EXPECT_EQ(B::Localization::GetActiveLanguageCode(), B::Localization::kDeDE);
  EXPECT_EQ(launch->GetUpdatePid(), "77");
  EXPECT_EQ(launch->m_session, "4242");
  // Options to hand on come back in key order, not in the order given. It is not just a list of
  // unknown ones: --migrate and --session are in it, though the session is also stored in its own
  // field.
  EXPECT_EQ(launch->GetUnknownCommandlineParameter(),
            (std::vector<std::string>{"--foo=bar", "--migrate=/m", "--session=4242"}));
}

TEST_F(LaunchManagerTest, ErrorAndCrashDelayValuesReadAsNumbers) {
  const std::string app = MakeApp("Emberfall Setup.app");
  struct Case {
    std::vector<std::string> options;
    int32_t error;
    int32_t delay;
  };
  // Reading stops at the first character that is not part of a number: "7x" gives 7, "abc" and a
  // missing value give 0, and a minus sign is kept. The delay column is 0 throughout, so an error
  // code alone must not arm the crash.
  const std::vector<Case> cases = {
      {{"--error=16"}, 16, 0}, {{"--error"}, 0, 0}, {{"--error=abc"}, 0, 0}, {{"--Error=7x"}, 7, 0},
      {{"--error=30"}, 30, 0}, {{"--error=-2"}, -2, 0},
  };
  for (const Case& c : cases) {
    auto launch = Launch(app, c.options);
    EXPECT_EQ(launch->m_errorCode, c.error) << c.options[0];
    EXPECT_EQ(launch->m_crashDelay, c.delay) << c.options[0];
  }
}

TEST_F(LaunchManagerTest, TheCrashDelayShowsTheGenericErrorAndFaultsTheProcess) {
  const std::string app = MakeApp("Emberfall Setup.app");
  // In a child: the fault is real.
  const pid_t child = TestSupport::StartForked([&] {
    // The test expects death by this very signal, so the default action has to be in place before
    // the launch manager is made.
    std::signal(SIGSEGV, SIG_DFL);  // the fault ends the child, whatever handler a sanitizer set
    auto launch = Launch(app, {"--crashdelay=1"});
    // The delay sets error code 1 by itself, without an --error option. Exit code 20 tells the
    // parent that the option was misread, while 0 would mean that the fault did not come in time.
    if (launch->m_errorCode != 1 || launch->m_crashDelay != 1) return 20;
    Tarnwick::Process::Sleep(20'000);
    return 0;  // never reached
  });
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Checked first, because WTERMSIG has a meaning only for a child that a signal ended.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

TEST_F(LaunchManagerTest, TheCommandLineWinsOverTheControlFileWhichASpawnedInstanceIgnores) {
  const std::string app = MakeApp("Emberfall Setup.app");
  // The control file lies beside the bundle and has its name with DEBUG in place of app. It holds
  // one option per line, without the leading dashes.
  TestSupport::WriteFile(root / "apps/Emberfall Setup.DEBUG", "lang=frFR\ndebug\nforceupdate\n");
  auto plain = Launch(app, {"--lang=deDE"});
  EXPECT_EQ(plain->m_language, "deDE");
  // The two sources are merged by option: lang is taken from the command line, while debug and
  // forceupdate, which it lacks, still come from the file.
  EXPECT_TRUE(plain->m_debug);
  EXPECT_TRUE(plain->m_forceUpdate);
  auto spawned = Launch(app, {"--spawned"});
  EXPECT_FALSE(spawned->m_debug);
  EXPECT_TRUE(spawned->m_language.empty());
  // The one option left is --spawned itself, so nothing from the file got in.
  EXPECT_EQ(spawned->m_options.size(), 1u);
}

TEST_F(LaunchManagerTest, AnElevatedInstanceKeepsOnlyWhatItCanCheckItself) {
  const std::string app = MakeApp("Emberfall Setup.app");
  // The tome lies beside the bundle, where the instance finds it by itself. That is why the same
  // path on the command line may stay.
  TestSupport::WriteFile(root / "apps/Installer Tome 1.KVL", "tome");
  TestSupport::WriteFile(root / "apps/Emberfall Setup.DEBUG", "debug\nagentdir=/etc\n");
  const std::string tome = root / "apps/Installer Tome 1.KVL";
  // All options arrive here as a single argument that has to be split. The tome's file name
  // contains spaces and must come through whole, so cutting at each space would break it.
  auto launch = Launch(app, {"--elevated --session=123456 --agentdir=/etc --vantdir=/etc --tomepath=" + tome +
                             " --migrate=/elsewhere --lang=deDE --error=5 --processpath=/x/Evil.app"});
  // A numeric session and the matching tome path remain. The folders, the language, the error
  // code, the migration path and the process path are dropped, and the service folder checked
  // below falls back to its default.
  EXPECT_EQ(launch->m_options, (B::OptionsMap{{"--elevated", ""}, {"--session", "123456"}, {"--tomepath", tome}}));
  EXPECT_TRUE(launch->m_elevated);
  EXPECT_FALSE(launch->m_spawned);
  EXPECT_FALSE(launch->m_debug) << "no control file";
  EXPECT_EQ(launch->m_errorCode, 0);
  EXPECT_FALSE(launch->locator().m_agentFolderGiven);
  EXPECT_EQ(launch->locator().m_serviceFolder, ServiceFolder());
  EXPECT_EQ(launch->locator().m_installType, B::kInstallDisk);

  // Values that are not what this instance derives are dropped as well.
  auto other = Launch(app, {"--elevated", "--session=12ab", "--tomepath=/tmp/other.KVL"});
  EXPECT_EQ(other->m_options, (B::OptionsMap{{"--elevated", ""}}));
  EXPECT_TRUE(other->m_session.empty());
}

TEST_F(LaunchManagerTest, TheModeComesFromTheProgramsName) {
  struct Case {
    const char* app;
    std::vector<std::string> options;
    int32_t mode;
  };
  // The order of the tests on the name matters: "Emberfall Setup Migration" holds both words and
  // migration wins. Case is ignored, a Tarnwick Launcher counts as a setup, and any --processpath
  // given is looked at in place of the bundle's own path, so Emberfall.app becomes a setup through
  // "Game Setup.app".
  const std::vector<Case> cases = {
      {"Emberfall Setup Migration.app", {}, B::LaunchManager::kModeMigration},
      {"Emberfall Setup.app", {}, B::LaunchManager::kModeSetup},
      {"Emberfall.app", {}, B::LaunchManager::kModeLauncher},
      {"EMBERFALL SETUP.app", {}, B::LaunchManager::kModeSetup},
      {"Tarnwick Launcher 2.app", {}, B::LaunchManager::kModeSetup},
      {"Tarnwick Launcher migration.app", {}, B::LaunchManager::kModeMigration},
      {"Emberfall.app", {"--processpath=/x/Game Setup.app"}, B::LaunchManager::kModeSetup},
  };
  for (const Case& c : cases) {
    auto launch = Launch(MakeApp(c.app), c.options);
    EXPECT_EQ(launch->m_mode, c.mode) << c.app;
  }
}

TEST_F(LaunchManagerTest, AMigrationRunTakesItsLocaleFromTheGameOption) {
  // The locale is read from the end of the game's name, so ef_dede gives deDE. A name too short to
  // hold one, such as abc, falls back to enUS.
  auto launch = Launch(MakeApp("Tarnwick Launcher.app"), {"--game=ef_enus"});
  EXPECT_EQ(launch->locator().GetLocale(), "enUS");
  auto german = Launch(MakeApp("Tarnwick Launcher 3.app"), {"--game=ef_dede"});
  EXPECT_EQ(german->locator().GetLocale(), "deDE");
  auto shortGame = Launch(MakeApp("Tarnwick Launcher 4.app"), {"--game=abc"});
  EXPECT_EQ(shortGame->locator().GetLocale(), "enUS");
  // Under the name Emberfall Setup the game option has no say in the locale: ef_frfr leaves it at
  // enUS.
  auto notMigration = Launch(MakeApp("Emberfall Setup.app"), {"--game=ef_frfr"});
  EXPECT_EQ(notMigration->locator().GetLocale(), "enUS");
}

TEST_F(LaunchManagerTest, AMigrationWithoutPathHasNothingToMigrate) {
  auto migration = Launch(MakeApp("Emberfall Setup Migration.app"));
  EXPECT_TRUE(migration->IsMigrationPathMissing());
  auto setup = Launch(MakeApp("Emberfall Setup.app"));
  EXPECT_FALSE(setup->IsMigrationPathMissing());
  // Sets the path directly to a folder that does not exist: the check asks whether a path is
  // known, not whether it is there.
  migration->locator().m_migrationPath = root / "old";
  EXPECT_FALSE(migration->IsMigrationPathMissing());
  EXPECT_FALSE(TestSupport::PathExists(root / "old/Launcher.db")) << "no region information: nothing is written";
}

TEST_F(LaunchManagerTest, ParametersAreAddedOnceAndClearedByEveryKeyOfTheOption) {
  // The same option in two spellings, so that clearing it by its one name has more than one form
  // to remove.
  auto launch = Launch(MakeApp("Emberfall Setup.app"), {"--ForceUpdate", "--forceupdate=1"});
  // The last argument decides whether the option is wanted at all. With false nothing is added,
  // and with true a key already there keeps its first value, so the second call leaves "1".
  launch->SetCommandlineParameter(B::kOptionSession, "1", false);
  EXPECT_EQ(launch->m_options.count("--session"), 0u);
  launch->SetCommandlineParameter(B::kOptionSession, "1", true);
  launch->SetCommandlineParameter(B::kOptionSession, "2", true);
  EXPECT_EQ(launch->m_options["--session"], "1");
  launch->SetCommandlineParameter(B::kOptionForceUpdate, "", true);
  EXPECT_EQ(launch->m_options.count("--forceupdate"), 1u);
  launch->ClearCommandlineParameter(B::kOptionForceUpdate);
  // Neither spelling of the option may be left behind, or a new instance would be told to force
  // the update again.
  EXPECT_EQ(launch->m_options, (B::OptionsMap{{"--session", "1"}}));
}

// The lines the recorder wrote (its program path first); empty until it
// has written them.
std::vector<std::string> RecordedArguments(const std::string& file) {
  // The new instance runs on its own, so its file is polled for. A timeout gives an empty list,
  // which callers must rule out before they erase the first line, since erasing from an empty
  // vector is undefined.
  std::vector<std::string> lines;
  if (!TestSupport::Eventually([&] { return TestSupport::PathExists(file); })) return lines;
  return TestSupport::Lines(TestSupport::ReadFile(file));
}

class Respawn : public World {
 protected:
  // The recorder learns where to write from an environment variable that the started process
  // inherits, so it has to be set before a test spawns anything. `target` is a bundle with the
  // recorder as its executable.
  void SetUp() override {
    World::SetUp();
    record = root / "arguments";
    environment = std::make_unique<ProcessFixtures::ScopedEnvironment>("TARNWICK_ARGUMENT_RECORD", record.c_str());
    target = ProcessFixtures::MakeBundle(root / "apps", "Emberfall Beta Setup", "Emberfall Beta Setup", nullptr,
                                         TARNWICK_ARGUMENT_RECORDER);
  }
  void TearDown() override {
    // The scripted services are locals of the test bodies, so the registered pointer must not be
    // kept for the next test.
    Platform::Elevation::SetService(nullptr);
    World::TearDown();
  }

  std::string record, target;
  std::unique_ptr<ProcessFixtures::ScopedEnvironment> environment;
};

TEST_F(Respawn, ANewInstanceGetsEachOptionOnceInKeyOrderQuoted) {
  auto launch =
      Launch(MakeApp("Emberfall Setup.app"), {"--vantdir=" + (root / "v"), "--session=99", "--foo=two words", "--debug"});
  ASSERT_TRUE(launch->spawnBootstrapper(target, false));
  // A value is put in quotes and an option without one stays bare. The quotes reach the new
  // process as part of the argument; they are not removed on the way as a shell would do.
  const std::vector<std::string> expected = {"--debug", "--foo=\"two words\"", "--session=\"99\"",
                                             "--vantdir=\"" + (root / "v") + "\""};
  std::vector<std::string> got = RecordedArguments(record);
  ASSERT_FALSE(got.empty());
  got.erase(got.begin());
  EXPECT_EQ(got, expected);
}

TEST_F(Respawn, APlainRestartOfAnElevatedInstanceDropsElevated) {
  // The manager itself holds --elevated, but the new process is not started with raised rights, so
  // handing the option on would tell it something untrue.
  auto launch = Launch(MakeApp("Emberfall Setup.app"), {"--elevated", "--session=99"});
  ASSERT_TRUE(launch->spawnBootstrapper(target, false));
  std::vector<std::string> got = RecordedArguments(record);
  ASSERT_FALSE(got.empty());
  got.erase(got.begin());
  EXPECT_EQ(got, (std::vector<std::string>{"--session=\"99\""}));
}

TEST_F(Respawn, AnElevatedInstanceIsToldSoAndStartedThroughTheElevationService) {
  Platform::Elevation::ScriptedService elevation;
  Platform::Elevation::SetService(&elevation);
  auto launch = Launch(MakeApp("Emberfall Setup.app"), {"--session=99", "--zzz"});
  ASSERT_TRUE(launch->spawnBootstrapper(target, true));
  // --elevated is added by the spawn and takes its place in key order. An unknown option without a
  // value, --zzz, is passed on without an equals sign or quotes.
  const std::vector<std::string> expected = {"--elevated", "--session=\"99\"", "--zzz"};
  const auto requests = elevation.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The service is given the executable inside the bundle, not the bundle folder, and the recorded
  // file read below shows that it really ran with these arguments.
  EXPECT_EQ(requests[0].tool, target + "/Contents/MacOS/Emberfall Beta Setup");
  EXPECT_EQ(requests[0].arguments, expected);
  std::vector<std::string> got = RecordedArguments(record);
  ASSERT_FALSE(got.empty());
  got.erase(got.begin());
  EXPECT_EQ(got, expected);
}

TEST_F(Respawn, AnOptionHoldingALineBreakIsNotHandedOn) {
  // An elevated launch would split it into two arguments.
  Platform::Elevation::ScriptedService elevation;
  Platform::Elevation::SetService(&elevation);
  auto launch = Launch(MakeApp("Emberfall Setup.app"), {"--foo=a\n--agentdir=/etc", "--bar=1"});
  // The start still succeeds: just the option with the line break is left out, and --bar goes
  // through as usual.
  ASSERT_TRUE(launch->spawnBootstrapper(target, true));
  const auto requests = elevation.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].arguments, (std::vector<std::string>{"--bar=\"1\"", "--elevated"}));
}

TEST_F(Respawn, AFailedStartIsReported) {
  auto launch = Launch(MakeApp("Emberfall Setup.app"));
  EXPECT_FALSE(launch->spawnBootstrapper(root / "apps/Missing.app", false));
  Platform::Elevation::ScriptedService elevation;
  // The answers are used in order: the first authorization step succeeds and the second is
  // cancelled, which must make the spawn return false.
  elevation.Push({Platform::Elevation::errAuthorizationSuccess, Platform::Elevation::errAuthorizationCanceled});
  Platform::Elevation::SetService(&elevation);
  EXPECT_FALSE(launch->spawnBootstrapper(target, true)) << "the user declined";
}

TEST_F(LaunchManagerTest, TheSessionEventCarriesTheRunsIdentity) {
  auto launch = Launch(MakeApp("Emberfall Setup.app"));
  launch->SendSessionAnalytics("setup-start");
  const auto events = outlet->EventsOf("BootstrapperSession");
  ASSERT_EQ(events.size(), 1u);
  // Refers to the local copy of the events, so it stays valid when the second event is sent
  // further down.
  const B::AnalyticsEvent& event = events[0];
  EXPECT_EQ(event.sinks, (std::vector<std::string>{"GA", "BI"}));
  std::vector<std::string> names;
  for (const auto& field : event.fields) names.push_back(field.name);
  // The order of the fields is part of the check, so a new field or a changed order shows up here.
  EXPECT_EQ(names, (std::vector<std::string>{"pageview", "step", "uuid", "game_uid", "game_locale",
                                             "bootstrapper_version", "is_igr_mode"}));
  EXPECT_EQ(event.Text("pageview"), "/setup-start/");
  EXPECT_EQ(event.Text("game_uid"), "EFB");
  EXPECT_EQ(event.Text("game_locale"), "enUS");
  // A UUID in its usual text form has 32 hexadecimal digits and 4 hyphens, 36 characters. The
  // value differs between runs, so only its length is compared.
  EXPECT_EQ(event.Text("uuid").size(), 36u);
  EXPECT_EQ(launch->utilManager().getStep(), "setup-start");
  launch->SendSessionAnalytics("setup-stop");
  EXPECT_EQ(outlet->EventsOf("BootstrapperSession")[1].Text("uuid"), event.Text("uuid")) << "the id stays";
}

}  // namespace
