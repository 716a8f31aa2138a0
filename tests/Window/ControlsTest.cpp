// The controls on the recording canvas and under the mouse: what each one
// draws and where (the progress bar's fill and lead above all), and which
// control gets a press, a drag, a release and the hover.
#include "Pictures.h"
#include "Support/Files.h"
#include "UI/ScreenLoader.h"
#include "Localization/Localization.h"
#include "canvas/Image.h"
#include "canvas/RecordingCanvas.h"
#include "canvas/Resources.h"
#include "workspace/Workspace.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using platform::CanvasCall;
using platform::Rect;

// Builds small screens from JSON, then draws single controls on a canvas that records calls
// instead of painting, or sends mouse events to a whole screen. The fixture sets the language
// table and a folder of grey pictures before any screen is built, since the screens name texts by
// key and pictures by file name. Each drawing forgets the previous one, so a test reads the calls
// of its latest Render. The mouse tests add one shared layout and follow the captured control, the
// hovered control and the button states. Those carry over from one event to the next, so the order
// of events within a test matters.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bootstrapper::Localization::SetActiveTable("English");
    platform::SetResourceFolder(m_dir.path());
    for (const char* name : {"empty", "full", "lead", "disabled", "up", "down", "hover", "bg", "check", "sign"}) {
      // The pictures are as wide as the 400-point progress bar and as high as its 16-point lead,
      // so the parts cut from them below lie inside them.
      ASSERT_TRUE(WindowTest::WriteSolidPng(m_dir / (std::string(name) + ".png"), 400, 16, 0.5, 0.5, 0.5));
    }
  }
  // The folder setting outlives the fixture, while the temporary folder goes with it, so the
  // setting is cleared before the next test.
  void TearDown() override { platform::SetResourceFolder(""); }

  // Takes the elements as a comma-separated list without the enclosing screen object. The caller
  // owns the screen and has to keep it while it uses pointers from GetById.
  std::unique_ptr<ui::Screen> Build(const std::string& elements) {
    auto screen = std::make_unique<ui::Screen>("test");
    ui::Parse(*screen, R"({"screen": [)" + elements + "]}");
    return screen;
  }

  void Render(ui::Layer* layer) {
    // Without this the calls of earlier drawings would remain, and the counts and indexes the
    // tests check would be off.
    m_canvas.Forget();
    layer->Render(m_canvas);
  }

  TestSupport::TempDir m_dir;
  platform::RecordingCanvas m_canvas;
};

TEST_F(ControlsTest, TheProgressBarFillsItsRangeAndLeadsWithItsImage) {
  const auto screen = Build(R"({"progress": {"id": "bar", "bounds": [20, 30, 400, 10],
      "image_progress_empty": "empty", "image_progress_full": "full", "image_progress_lead": "lead",
      "lead_box": [-8, -3, 16, 16], "bar_range": [10, 2, 300, 0]}})");
  auto* bar = screen->GetById<ui::Progress>("bar");
  ASSERT_NE(bar, nullptr);

  bar->percent = 0;
  Render(bar);
  // At zero the empty picture is drawn alone, with neither fill nor lead, even though the range
  // starts 10 points in.
  ASSERT_EQ(m_canvas.calls().size(), 1u);
  EXPECT_EQ(m_canvas.calls()[0].image, "empty");
  EXPECT_EQ(m_canvas.calls()[0].rect, (Rect{20, 30, 400, 10}));

  // 0.5 of a 300-point range that starts 10 in: 160 filled.
  bar->percent = 0.5;
  Render(bar);
  auto images = m_canvas.Of(CanvasCall::kImage);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[1].image, "full");
  // Source and target have the same width, so the fill is cut off at 160 and not squeezed.
  EXPECT_EQ(images[1].source, (Rect{0, 0, 160, 10}));
  EXPECT_EQ(images[1].rect, (Rect{20, 30, 160, 10}));
  // The lead ends 8 past the fill (t = 152, n = 16), lifted by its box and
  // the range.
  EXPECT_EQ(images[2].image, "lead");
  // The lead begins at 160 - 8 = 152, right of the range's start at 10, so nothing is cut from it.
  EXPECT_EQ(images[2].source, (Rect{0, 0, 16, 16}));
  EXPECT_EQ(images[2].rect, (Rect{20 + 152, 30 - 3 + 2, 16, 16}));

  // Just started: the lead never begins left of the range (t = 10), so
  // only its right part shows.
  bar->percent = 0.01;
  Render(bar);
  images = m_canvas.Of(CanvasCall::kImage);
  ASSERT_EQ(images.size(), 3u);
  // The fill is 10 + 0.01 * 300 = 13 wide.
  EXPECT_EQ(images[1].source, (Rect{0, 0, 13, 10}));
  // The lead would begin at 13 - 8 = 5, which is 5 points left of the range. Those 5 are cut from
  // the picture's left side, leaving 11 of its 16 points, drawn from 20 + 10 = 30.
  EXPECT_EQ(images[2].source, (Rect{5, 0, 11, 16}));
  EXPECT_EQ(images[2].rect, (Rect{30, 29, 11, 16}));

  // Full, and over full: the fill stops at the bounds and there is no lead.
  for (const double percent : {1.0, 1.5}) {
    bar->percent = percent;
    Render(bar);
    images = m_canvas.Of(CanvasCall::kImage);
    ASSERT_EQ(images.size(), 2u) << percent;
    // At 1.0 the fill is 10 + 300 = 310, short of the bar's own end. At 1.5 it would be 10 + 450 =
    // 460 and is held to the bar's 400.
    EXPECT_EQ(images[1].rect.width, percent == 1.0 ? 310 : 400) << percent;
  }
}

TEST_F(ControlsTest, AButtonDrawsTheImageAndTextColourOfItsState) {
  const auto screen = Build(R"({"button": {"id": "install_button", "bounds": [160, 44, 180, 38],
      "image_disabled": "disabled", "image_up": "up", "image_down": "down", "image_hover": "hover",
      "text": "Btn_Start", "face": "DejaVuSans-Bold", "size": 14,
      "text_color_disabled": [0.5, 0.5, 0.5, 1], "text_color_up": [1, 1, 1, 1],
      "text_color_down": [0.9, 0.9, 0.9, 1], "text_color_hover": [1, 1, 0, 1]}})");
  auto* button = screen->GetById<ui::Button>("install_button");
  const struct {
    int32_t state;
    const char* image;
    ui::Color color;
  } cases[] = {
      {ui::Button::kDisabled, "disabled", {0.5, 0.5, 0.5, 1}}, {ui::Button::kUp, "up", {1, 1, 1, 1}},
      {ui::Button::kDown, "down", {0.9f, 0.9f, 0.9f, 1}},      {ui::Button::kHover, "hover", {1, 1, 0, 1}},
      {3, "disabled", {0.5, 0.5, 0.5, 1}},  // not a state: drawn as disabled
  };
  for (const auto& c : cases) {
    button->state = c.state;
    Render(button);
    // The picture has to come first, since the text is drawn over it.
    ASSERT_EQ(m_canvas.calls().size(), 2u) << c.state;
    EXPECT_EQ(m_canvas.calls()[0].image, c.image) << c.state;
    const CanvasCall& text = m_canvas.calls()[1];
    // The screen names the text by its key, Btn_Start, and the English table supplies the words.
    EXPECT_EQ(text.text, "Start Installation");
    EXPECT_EQ(text.color, c.color) << c.state;
    EXPECT_EQ(text.font, (platform::Font{"DejaVuSans-Bold", 14}));
    EXPECT_EQ(text.style.lineBreak, platform::LineBreak::kClip);
    EXPECT_EQ(text.style.alignment, platform::Alignment::kCentre);
    // Centred vertically: 38 - (11.2 + 2.8) leaves 24, half of it below.
    EXPECT_FLOAT_EQ(text.rect.y, 44 + 12);
  }
  // An empty text makes no text call at all, so only the picture is left.
  button->text.clear();
  Render(button);
  EXPECT_EQ(m_canvas.calls().size(), 1u);
}

TEST_F(ControlsTest, LabelsStatusesLinksAndCheckboxesDrawTheirLook) {
  const auto screen = Build(R"(
      {"label": {"id": "plain", "bounds": [0, 0, 100, 20], "text": "Initializing", "color": [1, 1, 1, 1]}},
      {"status": {"id": "where", "bounds": [46, 240, 330, 20], "color": [1, 1, 1, 1], "alt_color": [1, 0, 0, 1],
                  "image": "sign", "image_box": [0, 3, 14, 14], "layout": [false, false, false, true]}},
      {"status": {"id": "bare", "bounds": [0, 0, 100, 20], "alt_color": [1, 0, 0, 1]}},
      {"link": {"id": "help", "bounds": [10, 50, 100, 20], "text": "Options_Link_Change", "size": 10,
                "color": [0, 0, 1, 1], "hilight_color": [0, 1, 1, 1], "down_color": [0, 0, 0.5, 1],
                "visited_color": [0.5, 0, 0.5, 1], "image": "sign", "image_box": [4, 5, 6, 10]}},
      {"checkbox": {"id": "shortcut", "bounds": [46, 152, 16, 16], "image_checked_bg": "bg", "image_checked": "check"}})");

  Render(screen->GetById<ui::Label>("plain"));
  ASSERT_EQ(m_canvas.calls().size(), 1u);
  EXPECT_EQ(m_canvas.calls()[0].text, "Initializing");
  EXPECT_EQ(m_canvas.calls()[0].font.face, "Tarnwick");  // the default face
  // Without a layout in the JSON a label wraps at words, unlike a button, which keeps to one
  // clipped line.
  EXPECT_EQ(m_canvas.calls()[0].style.lineBreak, platform::LineBreak::kWordWrap);

  auto* where = screen->GetById<ui::Status>("where");
  where->text = "/home/user/Applications";
  // The sign is named in the JSON but belongs to the alternative look, so at first there is only
  // the text.
  Render(where);
  ASSERT_EQ(m_canvas.calls().size(), 1u);
  EXPECT_EQ(m_canvas.calls()[0].color, (ui::Color{1, 1, 1, 1}));
  where->alternative = true;
  Render(where);
  ASSERT_EQ(m_canvas.calls().size(), 2u);
  EXPECT_EQ(m_canvas.calls()[0].image, "sign");
  // The picture's box counts from the corner of the control: 240 + 3 = 243.
  EXPECT_EQ(m_canvas.calls()[0].rect, (Rect{46, 243, 14, 14}));
  // The text makes room for the picture by moving 18 points, its width of 14 and 4 more. The width
  // shrinks by the same 18, so the right edge stays at 376.
  EXPECT_EQ(m_canvas.calls()[1].rect, (Rect{46 + 18, 240, 330 - 18, 20}));
  EXPECT_EQ(m_canvas.calls()[1].color, (ui::Color{1, 0, 0, 1}));
  // The fourth layout flag cuts a long text in its middle, which keeps both ends of a path
  // readable.
  EXPECT_EQ(m_canvas.calls()[1].style.lineBreak, platform::LineBreak::kTruncateMiddle);
  // With no picture set, the alternative look changes only the colour, and the text keeps the full
  // bounds.
  auto* bare = screen->GetById<ui::Status>("bare");
  bare->alternative = true;
  bare->text = "x";
  Render(bare);
  ASSERT_EQ(m_canvas.calls().size(), 1u);
  EXPECT_EQ(m_canvas.calls()[0].rect, (Rect{0, 0, 100, 20}));
  EXPECT_EQ(m_canvas.calls()[0].color, (ui::Color{1, 0, 0, 1}));

  auto* link = screen->GetById<ui::Link>("help");
  const struct {
    int32_t state;
    bool visited;
    ui::Color color;
  } links[] = {
      {ui::Link::kNormal, false, {0, 0, 1, 1}}, {ui::Link::kNormal, true, {0.5, 0, 0.5, 1}},
      {ui::Link::kHover, true, {0, 1, 1, 1}},   {ui::Link::kDown, true, {0, 0, 0.5, 1}},
  };
  // The visited colour shows only while the link is at rest. Hovering and pressing have their own
  // colours, which win even on a visited link.
  for (const auto& c : links) {
    link->state = c.state;
    link->visited = c.visited;
    Render(link);
    const auto texts = m_canvas.Of(CanvasCall::kText);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].color, c.color) << c.state << c.visited;
  }
  // "Change" is 6 characters, 30 points at size 10: the image follows it.
  const auto images = m_canvas.Of(CanvasCall::kImage);
  // The canvas still holds the last drawing of the loop above, so no new Render is needed.
  ASSERT_EQ(images.size(), 1u);
  // The box is placed from the end of the text, 10 + 30 + 4 = 44 across, and from the bottom of
  // the bounds, 50 + 5 = 55.
  EXPECT_EQ(images[0].rect, (Rect{4 + 10 + 30, 5 + 50, 6, 10}));

  auto* shortcut = screen->GetById<ui::Checkbox>("shortcut");
  // The background is drawn whether the box is checked or not; the check mark is a second picture
  // on top of it.
  Render(shortcut);
  EXPECT_EQ(m_canvas.calls().size(), 1u);
  shortcut->checked = true;
  Render(shortcut);
  ASSERT_EQ(m_canvas.calls().size(), 2u);
  EXPECT_EQ(m_canvas.calls()[1].image, "check");
}

TEST_F(ControlsTest, TheLookChangesWithWhatADrawingDependsOn) {
  const auto screen = Build(R"(
      {"image": {"id": "background", "bounds": [0, 0, 500, 350], "asset": "bg"}},
      {"button": {"id": "install_button", "bounds": [160, 44, 180, 38], "state": 1, "text": "Btn_Start"}},
      {"status": {"id": "where", "bounds": [46, 240, 330, 20]}},
      {"link": {"id": "help", "bounds": [10, 50, 100, 20]}},
      {"checkbox": {"id": "shortcut", "bounds": [46, 152, 16, 16]}},
      {"progress": {"id": "bar", "bounds": [50, 70, 400, 10]}},
      {"label": {"id": "hidden", "visible": false, "text": "Initializing"}})");
  const uint64_t original = ui::LookOf(*screen);
  // An unchanged screen must give the same value twice, or the comparisons below would prove
  // nothing.
  EXPECT_EQ(ui::LookOf(*screen), original);
  // Each change, made and undone: the look differs, then is back.
  const std::vector<std::function<void(bool)>> changes = {
      [&](bool on) { screen->GetById<ui::Button>("install_button")->state = on ? 2 : 1; },
      [&](bool on) { screen->GetById<ui::Button>("install_button")->text = on ? "Start" : "Start Installation"; },
      [&](bool on) { screen->GetById<ui::Status>("where")->alternative = on; },
      [&](bool on) { screen->GetById<ui::Status>("where")->text = on ? "/tmp" : ""; },
      [&](bool on) { screen->GetById<ui::Link>("help")->visited = on; },
      [&](bool on) { screen->GetById<ui::Link>("help")->state = on ? ui::Link::kHover : ui::Link::kNormal; },
      [&](bool on) { screen->GetById<ui::Checkbox>("shortcut")->checked = on; },
      [&](bool on) { screen->GetById<ui::Progress>("bar")->percent = on ? 0.5 : 0; },
      [&](bool on) { screen->GetById<ui::Image>("background")->visible = !on; },
      [&](bool on) { screen->GetById<ui::Label>("hidden")->visible = on; },
      [&](bool on) { screen->GetById<ui::Image>("background")->x = on ? 1 : 0; },
  };
  // Every change starts from the original screen because the one before was undone. The button's
  // text is put back as "Start Installation", the words that stand for its key, and the index
  // printed on failure tells which change went wrong.
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i](true);
    EXPECT_NE(ui::LookOf(*screen), original) << i;
    changes[i](false);
    EXPECT_EQ(ui::LookOf(*screen), original) << i;
  }
  // What a hidden control holds does not matter.
  screen->GetById<ui::Label>("hidden")->text = "other";
  // This comes last because the hidden label's new text is not put back. Above, making the same
  // label visible did change the look.
  EXPECT_EQ(ui::LookOf(*screen), original);
}

// A screen of a window-wide frame, a button, a checkbox, a hidden button
// and a label over the button's corner.
class MouseTest : public ControlsTest {
 protected:
  void SetUp() override {
    // The language table and the picture folder have to be set before the screen is built.
    ControlsTest::SetUp();
    // The hidden button has the same bounds as the visible one and comes later in the list, so
    // every press that reaches install_button also shows that invisible controls are passed over.
    m_screen = Build(R"(
        {"frame": {"id": "frame", "bounds": [0, 0, 500, 350], "box": [0, 300, 500, 50], "action": "drag"}},
        {"button": {"id": "install_button", "bounds": [160, 44, 180, 38], "state": 2}},
        {"button": {"id": "locked", "bounds": [0, 0, 50, 20]}},
        {"checkbox": {"id": "shortcut", "bounds": [46, 152, 16, 16]}},
        {"button": {"id": "hidden", "bounds": [160, 44, 180, 38], "state": 2, "visible": false}},
        {"label": {"id": "caption", "bounds": [150, 40, 30, 30]}},
        {"link": {"id": "eula", "bounds": [100, 6, 300, 14], "url": "Options_Link_EULA"}})");
    // Points into m_screen, which owns the button, and is valid as long as that screen is.
    m_button = m_screen->GetById<ui::Button>("install_button");
    m_button->onClick = [this](ui::Button*) { ++m_clicks; };
  }

  std::unique_ptr<ui::Screen> m_screen;
  ui::Button* m_button = nullptr;
  int m_clicks = 0;
};

TEST_F(MouseTest, AClickIsAPressAndAReleaseOnTheButton) {
  m_screen->MouseDown(170, 50);  // under the label's corner: labels take no mouse
  // The press makes the button the captured control, and that is where later drags and the release
  // go, wherever the pointer is.
  EXPECT_EQ(m_screen->captured, m_button);
  EXPECT_EQ(m_button->state, ui::Button::kDown);
  m_screen->MouseUp(171, 51);
  EXPECT_EQ(m_clicks, 1);
  // The pointer is still over the button after the release, so it returns to the hover look and
  // not to the plain one.
  EXPECT_EQ(m_button->state, ui::Button::kHover);
  EXPECT_EQ(m_screen->captured, nullptr);
}

TEST_F(MouseTest, PressingDraggingOffAndReleasingIsNoClick) {
  m_screen->MouseDown(200, 60);
  // The point lies outside the 500 by 350 frame, so the button is reached only because it is
  // captured.
  m_screen->MouseDragged(600, 400);
  m_screen->MouseUp(600, 400);  // the captured button gets the release
  EXPECT_EQ(m_clicks, 0);
  EXPECT_EQ(m_button->state, ui::Button::kUp);
  EXPECT_EQ(m_screen->captured, nullptr);
  // A release over the button after a press elsewhere is no click either.
  m_screen->MouseDown(10, 200);  // the frame, outside its drag box: nothing
  m_screen->MouseUp(200, 60);
  EXPECT_EQ(m_clicks, 0);
  // No press belongs to this release, yet the pointer is now over the button, so it takes the
  // hover look without counting a click.
  EXPECT_EQ(m_button->state, ui::Button::kHover);
}

TEST_F(MouseTest, ADisabledButtonNeitherChangesNorClicks) {
  // The JSON gives this button no state, and it starts out disabled.
  auto* locked = m_screen->GetById<ui::Button>("locked");
  int clicks = 0;
  locked->onClick = [&](ui::Button*) { ++clicks; };
  m_screen->MouseEntered(10, 10);
  // A disabled button is still hovered and captured like any other. Only its look and its callback
  // stay untouched.
  EXPECT_EQ(m_screen->hover, locked);
  m_screen->MouseDown(10, 10);
  EXPECT_EQ(m_screen->captured, locked);
  m_screen->MouseUp(10, 10);
  m_screen->MouseExited(10, 10);
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(locked->state, ui::Button::kDisabled);
}

TEST_F(MouseTest, TheFrameDragsFromItsBoxAndTheCheckboxToggles) {
  auto* frame = m_screen->GetById<ui::Frame>("frame");
  std::vector<std::pair<float, float>> drags;
  frame->onDrag = [&](float x, float y) { drags.emplace_back(x, y); };
  m_screen->MouseDragged(250, 320);  // nothing captured: no drag
  m_screen->MouseDown(250, 320);
  // The press at height 320 is inside the drag box, which covers 300 to 350; elsewhere the frame
  // takes no press.
  EXPECT_EQ(m_screen->captured, frame);
  m_screen->MouseDragged(260, 330);
  m_screen->MouseDragged(-40, 900);  // off the window: still the frame's
  m_screen->MouseUp(-40, 900);
  // The callback gets the pointer's position, not the distance moved. Neither the press at 250,320
  // nor the drag before it is reported.
  EXPECT_EQ(drags, (std::vector<std::pair<float, float>>{{260, 330}, {-40, 900}}));
  // A press outside every control leaves the capture as it was.
  m_screen->MouseDown(250, 320);
  m_screen->MouseDown(250, 100);
  EXPECT_EQ(m_screen->captured, frame);
  // Releases the frame before the checkbox is tried.
  m_screen->MouseUp(250, 100);

  auto* shortcut = m_screen->GetById<ui::Checkbox>("shortcut");
  m_screen->MouseDown(50, 160);
  // The checkbox toggles on the press and does not wait for the release; each further press
  // toggles it back.
  EXPECT_TRUE(shortcut->checked);
  m_screen->MouseUp(50, 160);
  m_screen->MouseDown(50, 160);
  EXPECT_FALSE(shortcut->checked);
}

TEST_F(MouseTest, HoverFollowsEnteringAndLeaving) {
  m_screen->MouseEntered(200, 60);
  // Entering sets both the screen's hovered control and the button's look, and leaving has to undo
  // both.
  EXPECT_EQ(m_screen->hover, m_button);
  EXPECT_EQ(m_button->state, ui::Button::kHover);
  m_screen->MouseExited(200, 60);
  EXPECT_EQ(m_screen->hover, nullptr);
  EXPECT_EQ(m_button->state, ui::Button::kUp);
  m_screen->MouseExited(200, 60);  // nothing hovered: nothing happens
  m_screen->MouseEntered(250, 200);  // only the frame is there, outside its box
  EXPECT_EQ(m_screen->hover, nullptr);
}

TEST_F(MouseTest, ALinkWithoutACallbackOpensItsUrl) {
  Platform::Workspace::RecordingURLOpener opener;
  // Replaces the opener for the whole program with a local one, so the test opens no real page.
  Platform::Workspace::SetURLOpener(&opener);
  auto* eula = m_screen->GetById<ui::Link>("eula");
  m_screen->MouseEntered(200, 10);
  EXPECT_EQ(eula->state, ui::Link::kHover);
  m_screen->MouseDown(200, 10);
  EXPECT_EQ(eula->state, ui::Link::kDown);
  m_screen->MouseUp(200, 10);
  // The link counts as visited once the click is complete, and it keeps the hover look because the
  // pointer is still on it.
  EXPECT_TRUE(eula->visited);
  EXPECT_EQ(eula->state, ui::Link::kHover);
  // Pressed, then released elsewhere: nothing opens.
  m_screen->MouseDown(200, 10);
  m_screen->MouseUp(10, 200);
  EXPECT_EQ(eula->state, ui::Link::kNormal);
  // The opener is a local object, so the setting must be cleared before the test returns, or it
  // would point to something that no longer exists.
  Platform::Workspace::SetURLOpener(nullptr);
  // The url in the JSON is a key, looked up like the texts. The list has one entry although the
  // link was pressed twice, because the second release was elsewhere.
  EXPECT_EQ(opener.Opened(), std::vector<std::string>{"End User License Agreement"});

  int clicks = 0;
  // Once a callback is set, a completed click goes to it.
  eula->onClick = [&](ui::Link*) { ++clicks; };
  m_screen->MouseDown(200, 10);
  m_screen->MouseUp(200, 10);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(opener.Opened().size(), 1u);
}

}  // namespace
