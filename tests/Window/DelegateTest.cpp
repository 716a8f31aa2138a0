// The application delegate over a scripted window and the real worker on
// scripted stages: what it builds when the main window loads, the
// localised title and menu, the quit request while the worker runs, Return
// on the error screen, and the end of the application.
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "CocoaUI/BootstrapperAppDelegate.h"
#include "CocoaUI/MacApp.h"
#include "Installer/InstallerFixture.h"
#include "Localization/Localization.h"
#include "ScriptedStages.h"
#include "ScriptedWindow.h"
#include "Support/Waiting.h"
#include "canvas/Resources.h"
#include "shell/Application.h"

#include <gtest/gtest.h>

namespace {

namespace L10n = Bootstrapper::Localization;
using Platform::Shell::Menu;

class DelegateTest : public InstallerFixture::World {
 protected:
  void SetUp() override {
    World::SetUp();
    platform::SetResourceFolder(WINDOW_RESOURCES);
  }
  void TearDown() override {
    m_gate.Open();
    Platform::Shell::Application::SetDelegate(nullptr);
    m_delegate.reset();
    platform::SetResourceFolder("");
    World::TearDown();
  }

  // The delegate of a scripted window over a launch manager with the
  // options; the worker's stages wait at the gate from `heldStage` on.
  void Start(std::vector<std::string> options, int32_t heldStage = -1) {
    auto window = std::make_unique<WindowTest::ScriptedWindow>();
    m_window = window.get();
    options.push_back("--vantdir=" + (root / "vant"));
    auto launch = Launch(MakeApp("Emberfall Beta Setup.app"), options);
    SetupCli::StageScript script;
    auto factory = [this, script, heldStage](Bootstrapper::Bootstrap::Impl& machine) {
      SetupCli::ScriptedStages* made = nullptr;
      auto handlers = SetupCli::ScriptedStages::Factory(script, &made)(machine);
      made->SetVisitHook([this, heldStage](int32_t stage) {
        if (heldStage >= 0 && stage >= heldStage) m_gate.Wait();
      });
      return handlers;
    };
    m_delegate = std::make_unique<BootstrapperAppDelegate>(std::move(window), factory, launch.release());
    Platform::Shell::Application::SetDelegate(m_delegate.get());
    m_delegate->awakeFromNib();
  }

  // Ticks the controller as the timer would until the condition holds.
  template <class Condition>
  bool TickUntil(Condition condition) {
    return TestSupport::Eventually([&] {
      Platform::Shell::Application::RunPending();
      if (m_delegate->controller()) m_delegate->process();
      return condition();
    });
  }

  TestSupport::Gate m_gate;
  WindowTest::ScriptedWindow* m_window = nullptr;
  std::unique_ptr<BootstrapperAppDelegate> m_delegate;
};

TEST_F(DelegateTest, TheMainWindowGetsItsControllerTitleAndMenuInTheRunsLanguage) {
  Start({"--lang=deDE"}, Bootstrapper::kStageGetSessionHash);
  L10n::SetActiveTable("deDE");
  ASSERT_NE(m_delegate->controller(), nullptr);
  EXPECT_EQ(m_window->events, &m_delegate->view());
  EXPECT_EQ(m_window->title, L10n::GetUIString("WindowTitle_ZephyrineSetup"));
  EXPECT_EQ(m_window->centred, 1);
  EXPECT_EQ(m_delegate->controller()->get_state(), GuiController::kStateInvisible);
  EXPECT_EQ(m_window->shown, 0);

  Menu& menu = m_delegate->mainMenu();
  for (const MenuLocalization& row : kMainMenuLocalization) {
    const std::string title = L10n::GetUIString(row.key);
    EXPECT_NE(FindMenuItem(menu, title), nullptr) << row.key;
    if (title != row.englishTitle) {
      EXPECT_EQ(FindMenuItem(menu, row.englishTitle), nullptr) << row.key;
    }
  }
  // The popup is the application's menu, whose items are those.
  ASSERT_TRUE(m_window->menu);
  EXPECT_EQ(m_window->menu->items().size(), 5u);
  EXPECT_EQ(m_window->menu->items()[4]->title, L10n::GetUIString("Menu_Quit"));
}

TEST_F(DelegateTest, MenusWithOtherTitlesStayAsTheyAre) {
  Menu menu;
  auto application = std::make_shared<Menu>("Application");
  auto nested = std::make_shared<Menu>("More");
  nested->Add("Quit Bootstrapper");
  application->Add("Leave");
  application->Add("More", {}, nested);
  menu.Add("Application", {}, application);
  EXPECT_EQ(FindMenuItem(menu, "Quit Bootstrapper"), nested->items()[0].get());
  EXPECT_EQ(FindMenuItem(menu, "Application"), menu.items()[0].get());
  EXPECT_EQ(FindMenuItem(menu, "Hide Others"), nullptr);
}

TEST_F(DelegateTest, QuittingWhileTheWorkerRunsOnlyAsksItToStop) {
  Start({}, Bootstrapper::kStageCheckPermissions);
  MacApp* app = m_delegate->controller();
  ASSERT_TRUE(m_gate.WaitForWaiters(1));
  EXPECT_FALSE(app->done());
  EXPECT_FALSE(m_delegate->windowShouldClose());
  EXPECT_TRUE(app->quit_requested());
  EXPECT_FALSE(m_delegate->ShouldTerminate());
  // The stage ends, the machine sees the request and the worker finishes;
  // then the application may end.
  m_gate.Open();
  EXPECT_TRUE(TickUntil([&] { return app->done(); }));
  EXPECT_TRUE(m_delegate->ShouldTerminate());
}

TEST_F(DelegateTest, ReturnOnTheErrorScreenEndsTheApplication) {
  Start({"--error=16"});
  MacApp* app = m_delegate->controller();
  ASSERT_TRUE(TickUntil([&] { return app->get_state() == GuiController::kStateError; }));
  EXPECT_EQ(m_window->shown, 1);  // at once, without the bootstrap screen
  ASSERT_TRUE(TickUntil([&] { return app->done(); }));
  EXPECT_TRUE(m_delegate->view().KeyDown(Platform::Shell::kKeyReturn));
  // The close request arrives through the loop, the controller shuts down
  // and the application ends: the delegate lets go of the controller.
  EXPECT_TRUE(TickUntil([&] { return m_delegate->controller() == nullptr; }));
}

}  // namespace
