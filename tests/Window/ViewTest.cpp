// The view and the window controller's platform side over a scripted
// window: sizing to a screen, dragging, tracking areas, keys, the bootstrap
// status line, the error screen's texts and the folder chooser.
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "Localization/Localization.h"
#include "ScriptedApplication.h"
#include "UI/Controls.h"
#include "canvas/CairoCanvas.h"
#include "canvas/RecordingCanvas.h"
#include "canvas/Resources.h"

#include <gtest/gtest.h>

namespace {

using Platform::Shell::Frame;
using Platform::Shell::Point;

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override { Bootstrapper::Localization::SetActiveTable("English"); }

  BootstrapperView& view() { return m_application.view(); }

  WindowTest::ScriptedApplication m_application;
  WindowTest::ScriptedWindow* m_window = m_application.window;
  MacApp* m_app = m_application.app;
};

TEST_F(ViewTest, AGrowingWindowStaysCentredBelowTheMenuBar) {
  // A 400 x 300 window at (100, 400) on a 900-point screen with a 22-point
  // menu bar, showing a 500 x 350 screen.
  m_app->set_state(GuiController::kStateBootstrap);
  EXPECT_EQ(m_window->frame, (Frame{50, 375, 500, 350}));
  EXPECT_EQ(m_window->shown, 1);

  // Near the top the window stops under the menu bar: 878 - 350.
  m_window->frame = {100, 700, 400, 150};
  view().resize();
  EXPECT_EQ(m_window->frame, (Frame{50, 528, 500, 350}));

  // A bigger window shrinks to the screen and keeps its origin.
  m_window->frame = {10, 20, 800, 600};
  view().resize();
  EXPECT_EQ(m_window->frame, (Frame{10, 20, 500, 350}));

  // A screen without controls leaves the window as it is.
  m_window->frames.clear();
  m_app->set_state(GuiController::kStateShutdown);  // no screen of its own: the last one stays
  platform::SetResourceFolder("/nonexistent");
  m_app->set_state(GuiController::kStateMeridianSplash);  // "interstitial" is not there
  ASSERT_NE(m_app->current_screen(), nullptr);
  EXPECT_TRUE(m_app->current_screen()->layers().empty());
  EXPECT_TRUE(m_window->frames.empty());
}

TEST_F(ViewTest, TheFrameDragsTheWindowWithOnlyItsTopEdgeHeld) {
  m_app->set_state(GuiController::kStateBootstrap);
  ASSERT_EQ(m_window->frame, (Frame{50, 375, 500, 350}));
  // Pressed 10 points in from the left, 20 below the top.
  view().MouseDown({10, 330});
  EXPECT_EQ(view().location(), (Point{10, 330}));
  m_window->mouse = {300, 500};
  view().MouseDragged({260, 125});
  EXPECT_EQ(m_window->frame, (Frame{290, 170, 500, 350}));
  // Up past the visible area's top (878): the top edge stops there.
  m_window->mouse = {300, 890};
  view().MouseDragged({260, 515});
  EXPECT_EQ(m_window->frame, (Frame{290, 528, 500, 350}));
  // Left and down are not held.
  m_window->mouse = {-200, -300};
  view().MouseDragged({-240, -675});
  EXPECT_EQ(m_window->frame, (Frame{-210, -630, 500, 350}));
  view().MouseUp({-240, -675});
  EXPECT_EQ(view().location(), (Point{-240, -675}));
}

TEST_F(ViewTest, TrackingAreasAreTheControlsThatTrackTopmostFirst) {
  m_app->set_state(GuiController::kStateBootstrap);
  // The title bar's buttons: minimise (later) before close.
  EXPECT_EQ(m_window->trackingAreas, (std::vector<Frame>{{446, 320, 20, 20}, {470, 320, 20, 20}}));
  m_app->set_state(GuiController::kStateLanding);
  // Change link, install button and licence link join them, hidden or not.
  EXPECT_EQ(m_window->trackingAreas.size(), 5u);
  EXPECT_EQ(m_window->trackingAreas.front(), (Frame{100, 6, 300, 14}));
}

TEST_F(ViewTest, OnlyReturnAndEnterAreTheViewsKeys) {
  EXPECT_FALSE(view().KeyDown(Platform::Shell::kKeyReturn));  // no screen yet
  m_app->set_state(GuiController::kStateLanding);
  for (const uint32_t key : {uint32_t(Platform::Shell::kKeyReturn), uint32_t(Platform::Shell::kKeyEnter)}) {
    EXPECT_TRUE(view().KeyDown(key)) << key;
  }
  for (const uint32_t key : {uint32_t(Platform::Shell::kKeyEscape), uint32_t('a'), uint32_t(' '), 0u}) {
    EXPECT_FALSE(view().KeyDown(key)) << key;
  }
}

TEST_F(ViewTest, TheViewPaintsTheScreenAsLastDrawnUntilItsLookChanges) {
  platform::RecordingCanvas canvas;
  view().Draw(canvas);
  ASSERT_EQ(canvas.calls().size(), 1u);  // no screen: cleared only
  EXPECT_EQ(canvas.calls()[0].kind, platform::CanvasCall::kClear);
  m_app->set_state(GuiController::kStateBootstrap);
  canvas.Forget();
  view().Draw(canvas);
  // Transparent first, then the screen's picture, whole.
  ASSERT_EQ(canvas.calls().size(), 2u);
  EXPECT_EQ(canvas.calls()[0].kind, platform::CanvasCall::kClear);
  EXPECT_EQ(canvas.calls()[1].image, "picture");
  EXPECT_EQ(canvas.calls()[1].rect, (platform::Rect{0, 0, 500, 350}));

  // The picture is the screen as it is now: a changed text shows at once,
  // and changed back, the window is as before.
  auto* text = m_app->current_screen()->GetById<ui::Label>("bootstrap_text");
  platform::ImageCanvas first(500, 350), second(500, 350), third(500, 350);
  text->text = "Updating Vantor Agent";
  view().Draw(first);
  text->text = "";
  view().Draw(second);
  text->text = "Updating Vantor Agent";
  view().Draw(third);
  int differing = 0, changedBack = 0;
  for (int y = 0; y < 350; ++y) {
    for (int x = 0; x < 500; ++x) {
      differing += !(first.At(x, y) == second.At(x, y));
      changedBack += !(first.At(x, y) == third.At(x, y));
    }
  }
  EXPECT_GT(differing, 100);
  EXPECT_EQ(changedBack, 0);
}

TEST_F(ViewTest, TheStatusLineKeepsItsLengthWhileTheDotsMove) {
  const std::string nbsp = "\u00A0", zwnbsp = "\uFEFF";
  EXPECT_EQ(ProgressLine("Initializing", 0), "Initializing." + nbsp + nbsp + nbsp + nbsp + zwnbsp);
  EXPECT_EQ(ProgressLine("Initializing", 499), ProgressLine("Initializing", 0));
  EXPECT_EQ(ProgressLine("Initializing", 500), "Initializing.." + nbsp + nbsp + nbsp + zwnbsp);
  EXPECT_EQ(ProgressLine("Initializing", 1700), "Initializing...." + nbsp + zwnbsp);
  EXPECT_EQ(ProgressLine("Initializing", 2000), ProgressLine("Initializing", 0));
  // Always six characters after the message: four positions and two spaces.
  for (uint32_t ms = 0; ms < 4000; ms += 250) {
    const std::string tail = ProgressLine("", ms);
    size_t codePoints = 0;
    for (const char c : tail) codePoints += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_EQ(codePoints, 6u) << ms;
  }

  m_app->set_state(GuiController::kStateBootstrap);
  m_app->set_progress(GuiController::kZoneUpdateAgent, 0.5f);
  m_app->tick();
  auto* bar = m_app->current_screen()->GetById<ui::Progress>("bootstrap_progress");
  auto* text = m_app->current_screen()->GetById<ui::Label>("bootstrap_text");
  EXPECT_FLOAT_EQ(bar->percent, 0.475);
  EXPECT_EQ(text->text.rfind("Updating Vantor Agent.", 0), 0u) << text->text;
}

TEST_F(ViewTest, TheErrorScreenIsFilledOncePerCode) {
  m_app->addError(16, "Your hard drive is full!");
  m_app->tick();
  ASSERT_EQ(m_app->get_state(), GuiController::kStateError);
  ui::Screen* screen = m_app->current_screen();
  auto* text = screen->GetById<ui::Label>("error_text");
  auto* link = screen->GetById<ui::Link>("error_link");
  const char* code = Bootstrapper::Error::Row(16).codeText;
  EXPECT_EQ(text->text, "Your hard drive is full!");
  EXPECT_EQ(link->text, std::string("Get Help: ") + code);
  EXPECT_EQ(link->url, Bootstrapper::GetErrorUrl("enUS", code));

  // The same code again does not refresh the screen.
  text->text = "kept";
  m_app->addError(16, "Again");
  m_app->tick();
  EXPECT_EQ(text->text, "kept");
  m_app->addError(10, "Could not create the folder");
  m_app->tick();
  EXPECT_EQ(text->text, "Could not create the folder");
}

TEST_F(ViewTest, TheFolderChooserReplacesTheLocationOnlyWhenConfirmed) {
  std::string location = "/home/player/Applications/Vantor";
  EXPECT_FALSE(m_app->show_select_folder_ui(location, "Vantor"));
  EXPECT_EQ(location, "/home/player/Applications/Vantor");
  ASSERT_EQ(m_window->requests.size(), 1u);
  EXPECT_EQ(m_window->requests[0].title, "Please choose a directory to install to:");
  EXPECT_EQ(m_window->requests[0].prompt, "Save");
  EXPECT_EQ(m_window->requests[0].startFolder, "/home/player/Applications/Vantor");
  EXPECT_TRUE(m_window->requests[0].createFolders);

  m_window->chosenFolder = "/mnt/games";
  EXPECT_TRUE(m_app->show_select_folder_ui(location, "Vantor"));
  EXPECT_EQ(location, "/mnt/games/Vantor");
  // At most 1024 characters.
  m_window->chosenFolder = "/" + std::string(1100, 'x');
  EXPECT_TRUE(m_app->show_select_folder_ui(location, "Vantor"));
  EXPECT_EQ(location.size(), 1024u);
}

TEST_F(ViewTest, MinimiseTogglesTheWindow) {
  m_app->minimize();
  EXPECT_TRUE(m_window->miniaturized);
  m_app->minimize();
  EXPECT_FALSE(m_window->miniaturized);
}

}  // namespace
