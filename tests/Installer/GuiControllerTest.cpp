// The window controller over a recording window: the bar in each progress
// zone, the states on a hand-moved clock, the install form's path
// statuses, the binding of actions by their hashes, the quit and help
// links, and the hand-over between the worker, the agent client's thread
// and the main thread.
#include "BootstrapperLib/Window/GuiController.h"

#include "FakeWindow.h"
#include "InstallerFixture.h"
#include "ScriptedStages.h"

#include "BootstrapperLib/Install/InstallFormInfo.h"
#include "Support/Waiting.h"
#include "Tarnwick/Util/Hash.h"
#include "workspace/Workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

namespace B = Bootstrapper;
namespace L = Bootstrapper::Localization;
using InstallerFixture::FakeClock;
using InstallerFixture::FakeWindow;
using InstallerFixture::World;

// Checks the window controller through a FakeWindow, which records its window calls as strings
// such as "display error", while the analytics outlet and the URL opener record what would leave
// the program. Calls such as quit(), addError() and display_install_ui() ask for a new state and
// tick() makes the change, so a test typically makes a call, moves the clock by hand, ticks and
// then looks at the state and the recordings. Each window gets the launch manager as a raw
// pointer, so `launch` has to outlive it. Tests that need an untouched state machine per case
// build extra windows over the same launch manager and clock.
class Controller : public World {
 protected:
  // The order matters: the base makes the temporary folders that MakeApp and Launch write into,
  // and the window needs the finished launch manager. The --vantdir option keeps the service
  // folder under the test's root.
  void SetUp() override {
    World::SetUp();
    Platform::Workspace::SetURLOpener(&opener);
    launch = Launch(MakeApp("Emberfall Setup.app"), {"--vantdir=" + (root / "Vantor")});
    window = std::make_unique<FakeWindow>(launch.get(), clock.Reader());
  }
  // Undone in reverse. The window goes while the launch manager, the opener and the folder
  // overrides are still in place, and the opener is unregistered because it is a member of this
  // fixture and dies with it.
  void TearDown() override {
    window.reset();
    Platform::Workspace::SetURLOpener(nullptr);
    World::TearDown();
  }

  // Starts the worker over a script that ends at once; its stage handlers
  // then take the window's install answers.
  SetupCli::ScriptedStages* StartWorker() {
    // The factory fills this pointer in through its address, so it is read only after the wait
    // below. The check on the wait is an EXPECT because gtest's ASSERT macros need a function that
    // returns void.
    SetupCli::ScriptedStages* stages = nullptr;
    window->StartBootstrapper(launch.get(), SetupCli::ScriptedStages::Factory({}, &stages));
    EXPECT_TRUE(TestSupport::Eventually([&] { return window->worker_finished(); }));
    return stages;
  }

  // Moves time for each window made with clock.Reader(), the extra ones included. Nothing reacts
  // to the new time until the next tick().
  void Advance(uint32_t milliseconds) { clock.now += milliseconds; }

  // Matches the whole recorded string, arguments included, so "error 16 full" is not found by
  // "error 16". The calls are held in a local so that both iterators come from one container.
  bool Called(const std::string& call) {
    const auto calls = window->Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  // Members are destroyed from the last to the first, so the window would go before the launch
  // manager, the opener and the clock even without TearDown.
  FakeClock clock;
  Platform::Workspace::RecordingURLOpener opener;
  InstallerFixture::LaunchManagerPtr launch;
  std::unique_ptr<FakeWindow> window;
};

TEST_F(Controller, EachZoneIsItsStretchOfTheBar) {
  struct Case {
    GuiController::ProgressZone zone;
    float fraction;
    float bar;
  };
  // The zones share one bar from 0 to 1. Half of kZoneCheckVersion is 0.025 and kZoneDownloadSetup
  // starts at 0.05, so the first stretch covers 0 to 0.05. The fraction 2.0 is out of range on
  // purpose: kZoneExtractSetup must still stop at 0.35, where kZoneUpdateAgent begins, and not run
  // into the next stretch.
  const Case cases[] = {
      {GuiController::kZoneCheckVersion, 0.5f, 0.025f}, {GuiController::kZoneUpdateAgent, 0.0f, 0.35f},
      {GuiController::kZoneLaunchClient, 1.0f, 1.0f},   {GuiController::kZoneInstallFromDisk, 0.5f, 0.625f},
      {GuiController::kZoneDownloadSetup, 0.0f, 0.05f}, {GuiController::kZoneExtractAgent, 1.0f, 0.35f},
      {GuiController::kZoneUpdateClient, 0.5f, 0.8f},   {GuiController::kZoneExtractSetup, 2.0f, 0.35f},
  };
  for (const Case& c : cases) {
    window->set_progress(c.zone, c.fraction);
    // The bar is computed in floats, so it is compared with a small tolerance, while the zone must
    // match exactly.
    EXPECT_NEAR(window->get_progress(), c.bar, 1e-6) << c.zone << " " << c.fraction;
    EXPECT_EQ(window->get_zone(), c.zone);
  }
}

TEST_F(Controller, TheStatusLineNamesTheZone) {
  struct Case {
    GuiController::ProgressZone zone;
    bool waiting;
    const char* message;
  };
  // The waiting flag changes the text for kZoneUpdateAgent, but kZoneExtractSetup and
  // kZoneInstallFromDisk keep their usual line with the flag set. The value 9 lies past the last
  // zone and checks the fallback text.
  const Case cases[] = {
      {GuiController::kZoneCheckVersion, false, "Checking for Vantor updates"},
      {GuiController::kZoneDownloadSetup, false, "Downloading new files"},
      {GuiController::kZoneExtractSetup, true, "Downloading new files"},
      {GuiController::kZoneExtractAgent, false, "Updating Vantor Agent"},
      {GuiController::kZoneUpdateAgent, true, "Waiting. Another update is in progress"},
      {GuiController::kZoneInstallFromDisk, true, "Updating Vantor"},
      {GuiController::kZoneLaunchClient, false, "Starting Vantor"},
      {static_cast<GuiController::ProgressZone>(9), false, "Unknown progress stage."},
  };
  EXPECT_EQ(window->get_stage_message(), "Initializing");
  for (const Case& c : cases) {
    // Puts the bar at a known place inside a real zone before each case, so that the case with the
    // unknown zone has a position to hold on to.
    window->set_progress(GuiController::kZoneUpdateAgent, 0.4f);
    const float bar = window->get_progress();
    window->setZoneInWaiting(c.waiting);
    window->set_progress(c.zone, 0.0f);
    if (c.zone > GuiController::kZoneLaunchClient) {
      EXPECT_EQ(window->get_progress(), bar) << "no stretch: the bar stays";
    }
    // The text is checked after update_message(), which builds it from the zone and the waiting
    // flag set above.
    window->update_message();
    EXPECT_EQ(window->get_stage_message(), c.message) << c.zone;
  }
  // The message is looked up in the active table at the time of the update, so switching the table
  // is enough and the window need not be made anew. World::TearDown puts enUS back for the next
  // test.
  L::SetActiveTable("deDE");
  window->set_progress(GuiController::kZoneLaunchClient, 0.0f);
  window->update_message();
  EXPECT_EQ(window->get_stage_message(), "Vantor wird gestartet");
}

TEST_F(Controller, TheWindowShowsAfter1500MillisecondsUnlessToldToStayInvisible) {
  window->set_state(GuiController::kStateInvisible);
  // The delay is inclusive at its end: 1499 ms after entering the invisible state the window is
  // still hidden, and one more millisecond, 1500 in all, shows it.
  Advance(1499);
  window->tick();
  EXPECT_EQ(window->get_state(), GuiController::kStateInvisible);
  EXPECT_FALSE(Called("display bootstrap"));
  Advance(1);
  window->tick();
  EXPECT_EQ(window->get_state(), GuiController::kStateBootstrap);
  EXPECT_TRUE(Called("display bootstrap"));
  EXPECT_GT(window->progressUpdates(), 0);

  // A second window starts its own wait at the current time. With stay-invisible set, even 60
  // seconds, forty times the limit, must not bring it up.
  FakeWindow hidden(launch.get(), clock.Reader());
  hidden.set_state(GuiController::kStateInvisible);
  hidden.set_stay_invisible(true);
  Advance(60'000);
  hidden.tick();
  EXPECT_EQ(hidden.get_state(), GuiController::kStateInvisible);
  // The end of the worker is what lets a hidden run finish. The first tick after it only changes
  // the state; the application is told to shut down on the ticks after that, hence the count of 0
  // here.
  hidden.set_worker_finished();
  hidden.tick();
  EXPECT_EQ(hidden.get_state(), GuiController::kStateShutdown);
  EXPECT_EQ(hidden.Count("shutdown"), 0);
  hidden.tick();
  hidden.tick();
  EXPECT_EQ(hidden.Count("shutdown"), 2) << "the shutdown state ends the application on every tick until it goes";
  const auto calls = hidden.Calls();
  // Looks for the prefix "display" so that no screen of whatever name may have been shown during
  // the hidden run.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("display", 0) == 0; }),
            0);
}

TEST_F(Controller, AnErrorWhileInvisibleShowsTheErrorScreenAtOnce) {
  window->set_state(GuiController::kStateInvisible);
  // The clock is not moved, so what brings the window up here is the error and not the 1500 ms
  // delay. The bootstrap screen is skipped on the way.
  window->addError(16, "full");
  window->tick();
  EXPECT_EQ(window->get_state(), GuiController::kStateError);
  EXPECT_FALSE(Called("display bootstrap"));
  EXPECT_TRUE(Called("display error"));
  EXPECT_TRUE(Called("error 16 full"));
  window->addError(16, "full");
  window->tick();
  EXPECT_EQ(window->Count("error 16 full"), 1) << "the same code does not refresh the view";
  // One event for two addError() calls: the impression is tied to the code being new, just like
  // the refresh of the view, so repeating code 16 does not count the error twice.
  const auto events = outlet->EventsOf("BootstrapperError");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Text("category"), "bootstrapper error-impression");
  EXPECT_EQ(events[0].Text("action"), "16");
}

TEST_F(Controller, AWorkerDoneWithin1500MillisecondsShutsDownUnseen) {
  window->set_state(GuiController::kStateInvisible);
  // Stays below the 1500 ms limit, so the tick finds the worker done before the window is due and
  // goes straight from invisible to shutdown.
  Advance(1000);
  window->set_worker_finished();
  window->tick();
  EXPECT_EQ(window->get_state(), GuiController::kStateShutdown);
  EXPECT_FALSE(Called("display bootstrap"));
  // The session's closing step is sent on this path too, although the user saw no window.
  const auto sessions = outlet->EventsOf("BootstrapperSession");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Text("step"), "setup-stop");
}

TEST_F(Controller, QuitInBootstrapWaitsASecondUnlessTheWorkerIsDone) {
  window->set_state(GuiController::kStateBootstrap);
  // The wait runs from the quit request: at 999 ms the state is unchanged, at 1000 ms it becomes
  // shutdown. This gives the worker a moment to end by itself.
  window->quit();
  Advance(999);
  window->tick();
  EXPECT_EQ(window->get_state(), GuiController::kStateBootstrap);
  Advance(1);
  window->tick();
  EXPECT_EQ(window->get_state(), GuiController::kStateShutdown);

  // The clock stands still for this window, so it is the finished worker that cuts the one-second
  // wait short.
  FakeWindow done(launch.get(), clock.Reader());
  done.set_state(GuiController::kStateBootstrap);
  done.quit();
  done.set_worker_finished();
  done.tick();
  EXPECT_EQ(done.get_state(), GuiController::kStateShutdown);
}

TEST_F(Controller, QuitEndsTheFormAndErrorStatesOnTheNextTickButNotAnInvisibleOne) {
  // These states have no grace period. The clock is not moved between quit() and tick(), so any
  // delay added to one of them would fail here.
  for (const GuiController::UiState state :
       {GuiController::kStateLanding, GuiController::kStateInstalling, GuiController::kStateError,
        GuiController::kStateMeridianSplash}) {
    FakeWindow quitting(launch.get(), clock.Reader());
    quitting.set_state(state);
    quitting.quit();
    quitting.tick();
    EXPECT_EQ(quitting.get_state(), GuiController::kStateShutdown) << state;
  }
  // An invisible run ignores the request and goes on until its worker is done. Someone adding a
  // general check for quit ahead of the states would break this.
  FakeWindow invisible(launch.get(), clock.Reader());
  invisible.set_state(GuiController::kStateInvisible);
  invisible.set_stay_invisible(true);
  invisible.quit();
  invisible.tick();
  EXPECT_EQ(invisible.get_state(), GuiController::kStateInvisible);
  invisible.set_worker_finished();
  invisible.tick();
  EXPECT_EQ(invisible.get_state(), GuiController::kStateShutdown);
}

TEST_F(Controller, QuitSendsTheExitPage) {
  window->set_state(GuiController::kStateBootstrap);
  // No tick follows: both the flag and the page view have to come from quit() itself.
  window->quit();
  EXPECT_TRUE(window->quit_requested());
  const auto pages = outlet->EventsOf("");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Text("pageview"), "/exit/bootstrap/VKSB_enUS_setup/");
}

TEST_F(Controller, TheInstallFormsPathStatusDecidesTheFormsLook) {
  struct Case {
    int32_t status;
    int32_t button;
    bool errorShown;
    const char* errorKey;  // null: the label keeps its text
    bool locationAlternative;
    bool spaceAlternative;
  };
  // Three groups of failures. The location codes 800, 804, 805, 806 and 808 mark the location
  // line, 801 marks the space line, and 802, 803, 807 and the unlisted 900 only disable the button
  // without a message. So an unknown code still blocks the install.
  const Case cases[] = {
      {0, ui::Button::kUp, false, nullptr, false, false},
      {800, ui::Button::kDisabled, true, "Notice_InvalidInstallFolder", true, false},
      {804, ui::Button::kDisabled, true, "Notice_InvalidInstallFolder", true, false},
      {805, ui::Button::kDisabled, true, "Notice_InvalidInstallFolder", true, false},
      {806, ui::Button::kDisabled, true, "Notice_InvalidInstallFolder", true, false},
      {801, ui::Button::kDisabled, true, "Notice_InsufficientSpace", false, true},
      {808, ui::Button::kDisabled, true, "Notice_InvalidFolderName", true, false},
      {802, ui::Button::kDisabled, false, nullptr, false, false},
      {803, ui::Button::kDisabled, false, nullptr, false, false},
      {807, ui::Button::kDisabled, false, nullptr, false, false},
      {900, ui::Button::kDisabled, false, nullptr, false, false},
  };
  for (const Case& c : cases) {
    // A new window for each status, because the form keeps label texts and button states from one
    // call to the next and a case could pass on what the one before it left.
    FakeWindow form(launch.get(), clock.Reader());
    ui::Screen* splash = form.get("splash");
    // A marker text, which shows whether the form wrote to the label at all. For a status without
    // an error key it must still read "before".
    splash->GetById<ui::Label>("install_form_error")->text = "before";
    form.display_install_ui(B::InstallFormInfo(root / "Games/Emberfall", "Emberfall", 3'200'000'000, c.status));
    EXPECT_EQ(splash->GetById<ui::Button>("install_button")->state, c.button) << c.status;
    const auto* error = splash->GetById<ui::Label>("install_form_error");
    EXPECT_EQ(error->visible, c.errorShown) << c.status;
    EXPECT_EQ(error->text, c.errorKey ? L::GetUIString(c.errorKey) : std::string("before")) << c.status;
    EXPECT_EQ(splash->GetById<ui::Status>("vant_install_location")->alternative, c.locationAlternative) << c.status;
    EXPECT_EQ(splash->GetById<ui::Status>("vant_install_space")->alternative, c.spaceAlternative) << c.status;
    EXPECT_EQ(splash->GetById<ui::Label>("game_required_space_description")->visible, c.status == 0) << c.status;
  }
}

TEST_F(Controller, TheInstallFormShowsTheFolderAndBothSizesAndAsksForTheLandingScreen) {
  window->set_state(GuiController::kStateBootstrap);
  // The size is in bytes and shown in decimal units: 3'200'000'000 gives 3.20 GB, where units of
  // 1024 would give 2.98.
  B::InstallFormInfo info(root / "Games/Emberfall", "Emberfall", 3'200'000'000, 0);
  window->display_install_ui(info);
  ui::Screen* splash = window->get("splash");
  EXPECT_EQ(splash->GetById<ui::Status>("vant_install_location")->text, root / "Games/Emberfall");
  const std::string space = splash->GetById<ui::Status>("vant_install_space")->text;
  // The free space depends on the machine that runs the test, so only the fixed start of the text
  // and the word after the number are compared.
  EXPECT_EQ(space.rfind("3.20 GB Required, ", 0), 0u) << space;
  EXPECT_NE(space.find(" Available"), std::string::npos) << space;
  // The form only asks for the landing state. The change, the splash screen and the landing report
  // come with the tick below, which keeps the screen work on the ticking thread.
  EXPECT_EQ(window->get_requested_state(), GuiController::kStateLanding);
  window->tick();
  EXPECT_EQ(window->get_state(), GuiController::kStateLanding);
  EXPECT_TRUE(Called("display splash"));
  const auto reports = outlet->EventsOf("BootstrapperInstallReport");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Text("step"), "install-landing");
  EXPECT_EQ(reports[0].Text("pageview"), "/landing/");

  // A disabled button comes back once the folder is fine.
  window->display_install_ui(B::InstallFormInfo(root / "Games/Emberfall", "Emberfall", 1, 801));
  EXPECT_EQ(splash->GetById<ui::Button>("install_button")->state, ui::Button::kDisabled);
  splash->GetById<ui::Button>("install_button")->state = ui::Button::kHover;
  window->display_install_ui(info);
  EXPECT_EQ(splash->GetById<ui::Button>("install_button")->state, ui::Button::kHover) << "an enabled state is kept";

  L::SetActiveTable("deDE");
  window->display_install_ui(info);
  // The German table changes the decimal sign as well as the words, so the same number reads 3,20.
  EXPECT_EQ(splash->GetById<ui::Status>("vant_install_space")->text.rfind("3,20 GB erforderlich, ", 0), 0u);
}

TEST_F(Controller, ActionsAreBoundByTheHashesOfTheirNames) {
  struct Case {
    const char* name;
    uint32_t hash;
  };
  const Case cases[] = {{"install", GuiController::kActionInstall},
                        {"continue_install", GuiController::kActionContinueInstall},
                        {"exit", GuiController::kActionExit},
                        {"minimize", GuiController::kActionMinimize},
                        {"drag", GuiController::kActionDrag},
                        {"click_error_link", GuiController::kActionErrorLink},
                        {"link_learn_more", GuiController::kActionLearnMore},
                        {"link_change_folder", GuiController::kActionChangeFolderLink}};
  // The constants must equal the 32-bit FNV-1a hash of the action names, with 0x811C9DC5 as the
  // standard starting value. Renaming an action without changing its constant would leave its
  // control dead, and this loop names the one that no longer fits.
  for (const Case& c : cases) EXPECT_EQ(Tarnwick::Util::FNV1a(c.name, 0x811C9DC5u), c.hash) << c.name;

  SetupCli::ScriptedStages* stages = StartWorker();
  ui::Screen* splash = window->get("splash");
  EXPECT_EQ(window->get("splash"), splash);
  EXPECT_EQ(window->Count("load splash"), 1) << "loaded and bound once";

  // Runs each handler directly through the widget, so what is checked is the binding from the
  // screen's control to the window call.
  splash->GetById<ui::Frame>("background")->onDrag(3, 4);
  splash->GetById<ui::Button>("close_button")->Click();
  splash->GetById<ui::Button>("minimize_button")->Click();
  EXPECT_TRUE(Called("move 3 4"));
  EXPECT_TRUE(Called("exit"));
  EXPECT_TRUE(Called("minimize"));
  EXPECT_FALSE(splash->GetById<ui::Label>("unbound_label")->action.empty());

  // The checkbox is read when the install starts, not when it is toggled. The click sends
  // "shortcut on" before "start install", and the direct install() call after unticking sends
  // "shortcut off" first.
  splash->GetById<ui::Checkbox>("vant_shortcut_checkbox")->checked = true;
  splash->GetById<ui::Button>("install_button")->Click();
  splash->GetById<ui::Checkbox>("vant_shortcut_checkbox")->checked = false;
  window->install();
  // Only the last four entries are compared, so anything recorded before the click does not
  // matter.
  const auto calls = stages->RoadCalls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"shortcut on", "start install", "shortcut off", "start install"}));

  // Gives the form a folder, which the chooser then opens at.
  window->display_install_ui(B::InstallFormInfo(root / "Games/Emberfall", "Emberfall", 1, 0));
  splash->GetById<ui::Link>("change_folder_link")->Click();
  EXPECT_TRUE(Called("choose folder from " + (root / "Games/Emberfall")));
  EXPECT_EQ(stages->RoadCalls().back(), "start install") << "a cancelled chooser changes nothing";
  // From here the chooser answers with a folder. The install path is not that folder itself but
  // the game's folder inside it: /Volumes/Big becomes /Volumes/Big/Emberfall.
  window->ChooseFolder("/Volumes/Big");
  splash->GetById<ui::Link>("change_folder_link")->Click();
  EXPECT_EQ(stages->RoadCalls().back(), "install path /Volumes/Big/Emberfall");

  splash->GetById<ui::Link>("learn_more_link")->Click();
  EXPECT_EQ(opener.Opened(), std::vector<std::string>{"https://" TARNWICK_HELP_HOST "/App/enUS/setup/app"});
}

TEST_F(Controller, TheErrorLinkOpensOnlyForAnError) {
  ui::Link* link = window->get("error")->GetById<ui::Link>("error_link");
  // The address is put in by hand, so the first click fails to open it for lack of an error and
  // not for lack of an address.
  link->url = B::GetErrorUrl("enUS", "TWKAPPBTS0000G");
  link->Click();
  EXPECT_TRUE(opener.Opened().empty()) << "no error yet";
  window->addError(16, "full");
  link->Click();
  EXPECT_EQ(opener.Opened(), std::vector<std::string>{"https://" TARNWICK_HELP_HOST "/App/enUS/setup/error/TWKAPPBTS0000G"});
  // The single event is the click-through. No tick runs in this test, so addError() has not led to
  // an error impression.
  const auto events = outlet->EventsOf("BootstrapperError");
  ASSERT_EQ(events.size(), 1u) << "code 0 sends no click-through";
  EXPECT_EQ(events[0].Text("category"), "bootstrapper error-click-through");
}

TEST_F(Controller, ReturnClosesTheErrorScreenAndInstallsOnlyWithTheButtonEnabled) {
  SetupCli::ScriptedStages* stages = StartWorker();
  // advance() stands for the Return key and acts on the screen shown last, so show() has to come
  // first.
  window->show("splash");
  window->advance();
  const auto before = stages->RoadCalls();
  EXPECT_EQ(std::count(before.begin(), before.end(), "start install"), 0) << "the button starts disabled";
  window->get("splash")->GetById<ui::Button>("install_button")->state = ui::Button::kUp;
  window->advance();
  EXPECT_EQ(stages->RoadCalls().back(), "start install");
  window->show("error");
  window->advance();
  EXPECT_TRUE(Called("exit"));
}

TEST_F(Controller, InstallingShowsThePercentAndKoreanShowsTheUninstallNotes) {
  window->set_state(GuiController::kStateInstalling);
  // kZoneUpdateClient covers 0.65 to 0.95 of the bar, so half of it is 0.65 + 0.5 * 0.3 = 0.8.
  window->set_progress(GuiController::kZoneUpdateClient, 0.5f);
  window->tick();
  ui::Screen* install = window->get("install");
  EXPECT_NEAR(install->GetById<ui::Progress>("install_progress")->percent, 0.8, 1e-6);
  EXPECT_EQ(install->GetById<ui::Label>("install_progress_text")->text, "Installing Vantor... (80%)");
  // The percent is cut off, not rounded: 0.65 + 0.999 * 0.3 = 0.9497 shows as 94%.
  for (const auto& [fraction, text] : {std::pair{0.0f, "Installing Vantor... (65%)"},
                                       std::pair{0.999f, "Installing Vantor... (94%)"}}) {
    window->set_progress(GuiController::kZoneUpdateClient, fraction);
    window->tick();
    EXPECT_EQ(install->GetById<ui::Label>("install_progress_text")->text, text) << fraction;
  }
  const auto reports = outlet->EventsOf("BootstrapperInstallReport");
  // Three ticks in the installing state give one report, so it belongs to entering the state and
  // not to each frame.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Text("pageview"), "/install/vant/");

  window->show("splash");
  EXPECT_FALSE(window->get("splash")->GetById<ui::Label>("uninstall_instruction_header")->visible);
  // The notes are decided when the screen is shown, so the splash screen is shown again after the
  // change of language.
  L::SetActiveTable("koKR");
  window->show("splash");
  ui::Screen* splash = window->get("splash");
  EXPECT_TRUE(splash->GetById<ui::Label>("uninstall_instruction_header")->visible);
  EXPECT_TRUE(splash->GetById<ui::Image>("uninstall_instruction_border")->visible);
  EXPECT_EQ(splash->GetById<ui::Label>("uninstall_instruction_description")->text,
            L::GetUIString("Uninstall_Description_OSX"));
}

TEST_F(Controller, AFrameIsSkippedWhileAnotherThreadHoldsTheLock) {
  window->set_state(GuiController::kStateBootstrap);
  const int before = window->progressUpdates();
  std::atomic<bool> held{false}, release{false};
  // Takes the controller's lock and keeps it until released, as a slow worker would. The main
  // thread goes on only when `held` confirms that the lock is taken.
  std::thread holder([&] {
    Tarnwick::Lock::ScopedMutex lock(window->lock());
    held = true;
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(TestSupport::Eventually([&] { return held.load(); }));
  // If tick() waited for the lock the test would hang here, because `release` is set only after it
  // returns.
  window->tick();
  EXPECT_EQ(window->progressUpdates(), before) << "the tick never waits for the lock";
  release = true;
  holder.join();
  window->tick();
  EXPECT_EQ(window->progressUpdates(), before + 1);
}

TEST_F(Controller, TheWorkerTheAgentThreadAndTheMainThreadShareTheController) {
  // A worker that reports progress and an error, an agent thread that
  // sends forms, and the main thread ticking: run together so that
  // ThreadSanitizer sees every hand-over.
  SetupCli::StageScript script;
  // Makes the worker fail with code 17 at its CHECK_ELEVATION stage, so the run has a sure end in
  // the error state.
  ASSERT_TRUE(SetupCli::AddScriptLine("CHECK_ELEVATION=fail:17", script));
  SetupCli::ScriptedStages* stages = nullptr;
  window->StartBootstrapper(launch.get(), SetupCli::ScriptedStages::Factory(script, &stages));
  std::atomic<bool> stop{false};
  std::thread agent([&] {
    for (int i = 0; !stop; ++i) {
      // Alternates between a fine folder and too little space, so the button and the labels keep
      // changing while the main thread ticks.
      window->display_install_ui(B::InstallFormInfo(root / "G", "G", i, i % 2 ? 801 : 0));
      window->set_progress(GuiController::kZoneUpdateAgent, static_cast<float>(i % 100) / 100.0f);
      window->setZoneInWaiting(i % 3 == 0);
    }
  });
  ASSERT_TRUE(TestSupport::Eventually([&] {
    window->tick();
    Advance(50);
    return window->get_state() == GuiController::kStateError;
  }));
  // Goes on ticking after the error while the agent thread still sends forms and progress, so the
  // error state is put under the same load.
  for (int i = 0; i < 200; ++i) window->tick();
  stop = true;
  agent.join();
  window->quit();
  window->tick();
  EXPECT_EQ(window->get_state(), GuiController::kStateShutdown);
  // The forms sent after the error and the shutdown must not have cleared the worker's code.
  EXPECT_EQ(window->get_error_code(), 17);
}

}  // namespace
