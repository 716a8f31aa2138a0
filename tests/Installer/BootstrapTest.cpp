// The worker on its own thread: the checks and preparations before the
// stage machine (the process-path limit, the "--error" forms, the migration
// without a path, the service and log folders, the switch into a game's
// install) and the hand-over of the final error to the window.
#include "BootstrapperLib/Worker/Bootstrap.h"

#include "FakeWindow.h"
#include "InstallerFixture.h"
#include "ScriptedStages.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "BootstrapperLib/Worker/StageMachine.h"
#include "Support/Files.h"
#include "Support/Waiting.h"
#include "Tarnwick/Thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace B = Bootstrapper;
using InstallerFixture::FakeWindow;
using InstallerFixture::World;

// Each test hands an application path and options to Start, which runs a whole worker with
// scripted stages to its end and returns what it left behind: the stages visited, the calls the
// window received, the error and the log. Tests that start several runs share one `root`, so
// folders made by an earlier run are still there for the next.
class Worker : public World {
 protected:
  struct Run {
    std::vector<std::string> journal;
    std::vector<std::string> calls;
    int error = 0;
    std::string text;
    std::string log;
    B::LaunchManager* launch = nullptr;  // valid while `manager` is
    InstallerFixture::LaunchManagerPtr manager;
  };

  // Runs the worker thread for the application with the options and the
  // script, ticking the window until the worker is done.
  Run Start(const std::string& app, std::vector<std::string> options, const std::vector<std::string>& lines = {},
            std::function<void(int32_t)> hook = {}) {
    SetupCli::StageScript script;
    for (const std::string& line : lines) EXPECT_TRUE(SetupCli::AddScriptLine(line, script)) << line;
    Run run;
    run.manager = Launch(app, std::move(options));
    run.launch = run.manager.get();
    auto* window = new FakeWindow(run.launch);
    // Keeps the window alive until its error and calls have been copied; the Release at the end
    // gives this reference back.
    window->AddRef();
    // Filled in when the factory makes the handlers, and not an owner of them. It is read even
    // after runs that visit no stage, so the handlers must be made in those runs too.
    SetupCli::ScriptedStages* stages = nullptr;
    // The hook goes in as the stages are made, before the worker runs any.
    window->StartBootstrapper(run.launch, [factory = SetupCli::ScriptedStages::Factory(script, &stages),
                                           hook](SetupCli::ScriptedStages::Machine& machine) {
      auto handlers = factory(machine);
      // The cast holds because the factory makes ScriptedStages. The hook is called on the
      // worker's thread, not on the test's.
      if (hook) static_cast<SetupCli::ScriptedStages*>(handlers.get())->SetVisitHook(hook);
      return handlers;
    });
    // The window learns of the worker's end through its ticks, so the test has to keep ticking
    // while it waits.
    EXPECT_TRUE(TestSupport::Eventually([&] {
      window->tick();
      return window->worker_finished();
    }));
    // The window can count the worker as finished while its thread is still winding down. Waiting
    // for the thread as well means nothing writes to the journal or to a hook's variables when
    // they are read.
    EXPECT_TRUE(TestSupport::Eventually([&] { return !window->worker()->isRunning(); }));
    // The window then shows the error, or closes.
    EXPECT_TRUE(TestSupport::Eventually([&] {
      window->tick();
      return window->get_state() == GuiController::kStateError || window->Count("shutdown") > 0;
    }));
    // The journal is copied before StopBootstrapper, while the handlers are still in place. The
    // window's calls and the log are read after it, so they include whatever the stop adds.
    run.journal = stages->Visits();
    run.error = window->get_error_code();
    run.text = window->get_error_text();
    window->StopBootstrapper();
    run.calls = window->Calls();
    run.log = TestSupport::ReadFile(run.launch->utilManager().logPath());
    window->Release();
    return run;
  }

  // Only names the folder and does not create it, so a test can leave it for the worker to make or
  // put a file in its place.
  std::string Vantdir() { return "--vantdir=" + (root / "Vantor"); }
};

TEST_F(Worker, RunsTheStagesOnItsOwnNamedThreadAndLetsGoOfTheLaunchManager) {
  std::string thread;
  Run run = Start(MakeApp("Emberfall Setup.app"), {Vantdir()}, {},
                  [&](int32_t stage) {
                    // GetDebugName(nullptr) names the calling thread, which is why it is asked
                    // from inside a stage. The string needs no lock, since Start returns only
                    // after the worker's thread has ended.
                    if (stage == B::kStageGetSessionHash) thread = Tarnwick::Thread::GetDebugName(nullptr);
                  });
  EXPECT_EQ(thread, "Setup Worker Thread");
  EXPECT_EQ(run.error, 0);
  EXPECT_EQ(run.journal.back(), "LAUNCH_CLIENT ok");
  // AddRef returns the new count: one for `run.manager` and one for this call make 2. A reference
  // kept by the worker would make it 3.
  EXPECT_EQ(run.launch->AddRef(), 2u) << "only the test's reference is left";
  run.launch->Release();
  EXPECT_NE(run.log.find(" - Setup Complete!\n"), std::string::npos);
  EXPECT_NE(run.log.find(" - Bootstrap::run exited.\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(root / "Vantor/Setup/ef_beta/Log"));
  // Nothing made this folder before the run, so its mode is the one the worker gave it.
  EXPECT_EQ(TestSupport::Permissions(root / "Vantor"), 0755u);
}

TEST_F(Worker, AProcessPathOf1024CharactersFailsBeforeAnyStage) {
  const std::string base = root / "apps/";
  // The two sides of the limit: 1023 characters still run the stages, 1024 do not.
  for (const size_t length : {size_t{1023}, size_t{1024}}) {
    // The name fills what the base and the four characters of ".app" leave: with a base of 40
    // characters, 1023 - 40 - 4 = 979. A single name that long is more than common file systems
    // accept, so the bundle is not created and only the length of the path matters.
    std::string app = base + std::string(length - base.size() - 4, 'p') + ".app";
    ASSERT_EQ(app.size(), length);
    Run run = Start(app, {Vantdir()});
    if (length == 1024) {
      EXPECT_EQ(run.error, 1);
      EXPECT_TRUE(run.journal.empty());
      EXPECT_EQ(run.text, B::Localization::GetUIString("Err_Generic_Title"));
    } else {
      EXPECT_EQ(run.error, 0);
      EXPECT_FALSE(run.journal.empty());
    }
  }
}

TEST_F(Worker, TheErrorOptionShowsItsErrorWithoutRunningAStage) {
  const std::string app = MakeApp("Emberfall Setup.app");
  Run five = Start(app, {Vantdir(), "--error=5"});
  EXPECT_EQ(five.error, 5);
  EXPECT_EQ(five.text, B::Localization::GetUIString("Err_No_Client_Title"));
  EXPECT_TRUE(five.journal.empty());
  EXPECT_NE(five.log.find("Error code is set. Displaying error message."), std::string::npos);
  EXPECT_NE(std::find(five.calls.begin(), five.calls.end(), "display error"), five.calls.end());

  // Code 30 becomes 0: no error screen, no stage, and the window never shows.
  Run thirty = Start(app, {Vantdir(), "--error=30"});
  EXPECT_EQ(thirty.error, 0);
  EXPECT_TRUE(thirty.journal.empty());
  // rfind from position 0 tests for a prefix, so this counts every call whose record begins with
  // "display", not just "display error".
  EXPECT_EQ(std::count_if(thirty.calls.begin(), thirty.calls.end(),
                          [](const std::string& call) { return call.rfind("display", 0) == 0; }),
            0);
  EXPECT_NE(std::find(thirty.calls.begin(), thirty.calls.end(), "shutdown"), thirty.calls.end());
}

TEST_F(Worker, AMigrationWithoutPathSkipsTheStages) {
  // The word in the bundle's name is what makes this a migration: with the same options,
  // "Emberfall Setup.app" runs its stages.
  Run run = Start(MakeApp("Emberfall Setup Migration.app"), {Vantdir()});
  EXPECT_EQ(run.error, 0);
  EXPECT_TRUE(run.journal.empty());
  EXPECT_NE(run.log.find(" - Setup Complete!\n"), std::string::npos);
}

TEST_F(Worker, AFileInPlaceOfTheServiceFolderIsShownWithItsPath) {
  TestSupport::WriteFile(root / "Vantor", "in the way");
  Run run = Start(MakeApp("Emberfall Setup.app"), {Vantdir()});
  EXPECT_EQ(run.error, 20);
  // The path appears in the message in brackets and quotes, so the user can see which file is in
  // the way.
  EXPECT_NE(run.text.find("(\"" + (root / "Vantor") + "\")"), std::string::npos) << run.text;
  EXPECT_TRUE(run.journal.empty());

  TestSupport::WriteFile(root / "blocker", "a file where a parent folder should be");
  Run cannot = Start(MakeApp("Emberfall Setup.app"), {"--vantdir=" + (root / "blocker/Vantor")});
  // Nothing stands at the service path itself this time. Creating it fails because its parent is a
  // file, and that has a code of its own, 10 instead of 20.
  EXPECT_EQ(cannot.error, 10);
  EXPECT_NE(cannot.text.find(root / "blocker/Vantor"), std::string::npos) << cannot.text;
}

TEST_F(Worker, AFileInPlaceOfTheLogFolderIsReplaced) {
  std::filesystem::create_directories(root / "Vantor/Setup/ef_beta");
  // A file at the service folder's path ends the run with error 20; one at the log folder's path
  // is replaced and the run goes on.
  TestSupport::WriteFile(root / "Vantor/Setup/ef_beta/Log", "in the way");
  Run run = Start(MakeApp("Emberfall Setup.app"), {Vantdir()});
  EXPECT_EQ(run.error, 0);
  EXPECT_TRUE(std::filesystem::is_directory(root / "Vantor/Setup/ef_beta/Log"));
  EXPECT_FALSE(run.log.empty());
}

TEST_F(Worker, RunningFromInsideAGamesInstallMovesTheServiceFolderThere) {
  // The application lies beside the game's "Apps/Vantor" folder.
  std::filesystem::create_directories(root / "apps/Apps/Vantor");
  // No service folder is given, which leaves the switch open. MakeApp puts the bundle into "apps",
  // right next to the "Apps/Vantor" made above.
  Run beside = Start(MakeApp("Emberfall Setup.app"), {});
  EXPECT_TRUE(beside.launch->locator().m_igr);
  EXPECT_EQ(beside.launch->locator().m_serviceFolder, root / "apps/Apps/Vantor");
  // The client folder follows the service folder into the game's install.
  EXPECT_EQ(beside.launch->locator().m_clientFolder, root / "apps/Apps/Vantor/Vantor.app/Contents");
  EXPECT_EQ(outlet->UpdateCount(), 1);

  // The application lies inside the game's "Apps/Vantor", marked by the
  // game's ".agent.db".
  std::filesystem::create_directories(root / "game/Apps/Vantor/Setup");
  // An empty file is enough: its presence marks the game's folder, not its content.
  TestSupport::WriteFile(root / "game/.agent.db", "");
  const std::string inside = root / "game/Apps/Vantor/Setup/Emberfall Setup.app";
  std::filesystem::create_directories(inside);
  Run within = Start(inside, {});
  EXPECT_EQ(within.launch->locator().m_serviceFolder, root / "game/Apps/Vantor");

  // A service folder given on the command line is kept.
  Run given = Start(MakeApp("Emberfall Setup.app"), {Vantdir()});
  // The "Apps/Vantor" folder from the first run still lies beside the application, so it is the
  // option alone that prevents the switch.
  EXPECT_FALSE(given.launch->locator().m_igr);
  EXPECT_EQ(given.launch->locator().m_serviceFolder, root / "Vantor");
}

TEST_F(Worker, TheErrorThatEndsTheMachineReachesTheWindowAndTheLog) {
  // The script makes the elevation stage fail with 17, and that code ends the machine. The window
  // and the log must then carry the same text.
  Run run = Start(MakeApp("Emberfall Setup.app"), {Vantdir()}, {"CHECK_ELEVATION=fail:17"});
  EXPECT_EQ(run.error, 17);
  EXPECT_EQ(run.text, "Please log in as an administrator and try again.");
  EXPECT_NE(run.log.find(" - Please log in as an administrator and try again.\n"), std::string::npos);
  EXPECT_NE(std::find(run.calls.begin(), run.calls.end(), "error 17 " + run.text), run.calls.end());
}

TEST_F(Worker, AWorkerThatNeverRanGivesItsReferenceBack) {
  auto launch = Launch(MakeApp("Emberfall Setup.app"), {Vantdir()});
  // The count is now 2, and the second reference becomes the worker's to give back.
  launch->AddRef();  // the controller's reference for the worker
  {
    FakeWindow window(launch.get());
    // The worker is built but never started, so its destructor has to return the reference. It is
    // declared after the window it points to and is therefore destroyed before it.
    B::Bootstrap worker(&window, launch.get(), SetupCli::ScriptedStages::Factory({}));
    EXPECT_FALSE(worker.isRunning());
  }
  // The test's own reference and this new one make 2; it would be 3 if the worker had kept its
  // share.
  EXPECT_EQ(launch->AddRef(), 2u);
  launch->Release();
}

}  // namespace
