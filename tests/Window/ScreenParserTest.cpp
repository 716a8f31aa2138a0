// Building screens from their descriptions: exact type names, skipped
// elements, the first of two ids, short and mistyped keys, localised texts
// and images from the resource folder.
#include "Pictures.h"
#include "Support/Files.h"
#include "UI/ScreenLoader.h"
#include "Localization/Localization.h"
#include "canvas/Image.h"
#include "canvas/Resources.h"

#include <gtest/gtest.h>

namespace {

namespace L10n = Bootstrapper::Localization;

// Each test feeds a JSON description through Build and then inspects the resulting screen, either
// by position in layers() or by id and type through GetById. The active string table and the
// resource folder are set through free functions and not held by the screen, so SetUp puts both in
// a known state and TearDown resets them for the next test.
class ScreenParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L10n::SetActiveTable("English");
    platform::SetResourceFolder(m_dir.path());
    // Descriptions name this picture without its extension, as "background". The 50 x 35 size lets
    // a test recognise it by its width. A failed write is fatal here, so the test body does not
    // run without the picture.
    ASSERT_TRUE(WindowTest::WriteSolidPng(m_dir / "background.png", 50, 35, 0.2, 0.2, 0.3));
  }
  void TearDown() override {
    // Without this the German table of one test would carry over past its end.
    L10n::SetActiveTable("English");
    platform::SetResourceFolder("");
  }

  // Parse fills a screen that already exists, so even an unusable description gives back a screen,
  // just one without layers. Callers keep the returned pointer while they use the raw element
  // pointers taken from it.
  std::unique_ptr<ui::Screen> Build(const std::string& description) {
    auto screen = std::make_unique<ui::Screen>("test");
    ui::Parse(*screen, description);
    return screen;
  }

  // Constructed before SetUp and destroyed after TearDown, so the resource folder is switched away
  // before this object goes.
  TestSupport::TempDir m_dir;
};

TEST_F(ScreenParserTest, UnknownElementsAreSkippedAndTextsLocalised) {
  // Has to come before Build, because the label's text is looked up while the description is
  // parsed.
  L10n::SetActiveTable("German");
  const auto screen = Build(R"({"screen": [
      {"image": {"bounds": [0, 0, 50, 35], "asset": "background"}},
      {"spinner": {"bounds": [1, 2, 3, 4], "id": "spin"}},
      {"label": {"id": "bootstrap_text", "text": "Initializing"}}]})");
  // Three elements are described and the spinner leaves no placeholder, so the label moves up to
  // index 1. The check is fatal because layers()[0] is read next.
  ASSERT_EQ(screen->layers().size(), 2u);
  auto* image = dynamic_cast<ui::Image*>(screen->layers()[0].get());
  ASSERT_NE(image, nullptr);
  ASSERT_TRUE(image->image);
  EXPECT_EQ(image->image->width(), 50);
  auto* label = screen->GetById<ui::Label>("bootstrap_text");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text, L10n::GetUIString("Initializing"));
  EXPECT_NE(label->text, "Initializing");  // the German text
  EXPECT_EQ(screen->GetById<ui::Layer>("spin"), nullptr);
  EXPECT_EQ(screen->name(), "test");
}

TEST_F(ScreenParserTest, TypesAreMatchedExactlyByTheFirstMember) {
  const auto screen = Build(R"({"screen": [
      {"Label": {"id": "capital"}},
      {"labels": {"id": "plural"}},
      {"layer": {"id": "area"}, "button": {"id": "second member"}},
      17, "label", [{"label": {}}], {}, null,
      {"frame": {"id": "frame"}}, {"button": {"id": "button"}}, {"checkbox": {"id": "checkbox"}},
      {"image": {"id": "image"}}, {"label": {"id": "label"}}, {"status": {"id": "status"}},
      {"link": {"id": "link"}}, {"progress": {"id": "progress"}},
      {"label": "not an object"}]})");
  // Ten remain: the layer, the eight elements from frame to progress, and the last label. The two
  // misspelt types and the five entries 17, "label", the array, {} and null add nothing.
  ASSERT_EQ(screen->layers().size(), 10u);
  EXPECT_EQ(screen->GetById<ui::Layer>("capital"), nullptr);
  EXPECT_EQ(screen->GetById<ui::Layer>("plural"), nullptr);
  EXPECT_EQ(screen->GetById<ui::Layer>("second member"), nullptr);
  auto* area = screen->GetById<ui::Layer>("area");
  ASSERT_NE(area, nullptr);
  // The "button" member of the same object neither changes the type nor adds an element of its
  // own.
  EXPECT_EQ(dynamic_cast<ui::Button*>(area), nullptr);
  EXPECT_NE(screen->GetById<ui::Frame>("frame"), nullptr);
  EXPECT_NE(screen->GetById<ui::Button>("button"), nullptr);
  EXPECT_NE(screen->GetById<ui::Checkbox>("checkbox"), nullptr);
  EXPECT_NE(screen->GetById<ui::Image>("image"), nullptr);
  // The id exists, but a lookup with a type the element does not have gives null.
  EXPECT_EQ(screen->GetById<ui::Frame>("image"), nullptr);
  EXPECT_NE(screen->GetById<ui::Label>("label"), nullptr);
  EXPECT_NE(screen->GetById<ui::Status>("status"), nullptr);
  EXPECT_NE(screen->GetById<ui::Label>("status"), nullptr);  // a status is a label
  EXPECT_NE(screen->GetById<ui::Link>("link"), nullptr);
  EXPECT_NE(screen->GetById<ui::Progress>("progress"), nullptr);
  EXPECT_EQ(screen->GetById<ui::Button>("label"), nullptr);
  // The element whose type's value is not an object is a label of defaults.
  EXPECT_TRUE(dynamic_cast<ui::Label*>(screen->layers().back().get()));
}

TEST_F(ScreenParserTest, TheFirstOfTwoIdsKeepsIt) {
  const auto screen = Build(R"({"screen": [
      {"label": {"id": "error_text", "bounds": [1, 1, 1, 1]}},
      {"label": {"id": "error_text", "bounds": [2, 2, 2, 2]}}]})");
  ASSERT_EQ(screen->layers().size(), 2u);
  // Comparing addresses shows which of the two was found. The later label loses only the lookup by
  // id and still counts as a layer.
  EXPECT_EQ(screen->GetById<ui::Label>("error_text"), screen->layers()[0].get());
}

TEST_F(ScreenParserTest, ShortArraysAndWrongTypesLeaveTheDefaults) {
  const auto screen = Build(R"({"screen": [
      {"label": {"id": "short", "bounds": [5, 6], "color": [1, 0, 0], "layout": [true, "x", false]}},
      {"label": {"id": "long", "bounds": [1, 2, 3, 4, 5], "color": [1, 0.5, 0.25, 1, 9]}},
      {"button": {"id": "mistyped", "bounds": "0,0,10,10", "visible": 0, "state": "2", "size": "12",
                  "text": 5, "face": ["DejaVuSans"], "text_color_up": {"red": 1}, "image_up": 3}},
      {"checkbox": {"id": "box", "checked": "true"}},
      {"progress": {"id": "bar", "percent": "0.5", "lead_box": [1, 2, 3], "bar_range": [1, 2, 3, 4]}},
      {"link": {"id": "link", "state": 4.9, "visited_color": [0, 0, 1, 1]}}]})");
  auto* shortOne = screen->GetById<ui::Label>("short");
  ASSERT_NE(shortOne, nullptr);
  EXPECT_EQ(shortOne->x, 5);
  EXPECT_EQ(shortOne->y, 6);
  // Bounds are filled number by number: [5, 6] sets x and y and leaves the size at 0.
  EXPECT_EQ(shortOne->width, 0);
  EXPECT_EQ(shortOne->height, 0);
  // Unlike bounds, a colour of three components is dropped whole, so the red of 1 is not kept
  // either.
  EXPECT_EQ(shortOne->color, ui::Color{});
  EXPECT_EQ(shortOne->layout, (std::vector<bool>{true, false}));  // the booleans of the array

  auto* longOne = screen->GetById<ui::Label>("long");
  // The fifth number of the bounds, like the 9 in the colour, is ignored and does not spoil the
  // first four.
  EXPECT_EQ((ui::Box{longOne->x, longOne->y, longOne->width, longOne->height}), (ui::Box{1, 2, 3, 4}));
  EXPECT_EQ(longOne->color, (ui::Color{1, 0.5f, 0.25f, 1}));

  auto* button = screen->GetById<ui::Button>("mistyped");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->width, 0);
  // The number 0 does not count as false, so the default of visible stays.
  EXPECT_TRUE(button->visible);
  // The string "2" is not converted to a number.
  EXPECT_EQ(button->state, ui::Button::kDisabled);
  EXPECT_EQ(button->size, 0);
  EXPECT_EQ(button->text, "");
  EXPECT_EQ(button->face, "");
  EXPECT_EQ(button->textColorUp, ui::Color{});
  EXPECT_FALSE(button->imageUp);

  EXPECT_FALSE(screen->GetById<ui::Checkbox>("box")->checked);
  auto* bar = screen->GetById<ui::Progress>("bar");
  EXPECT_EQ(bar->percent, 0);
  // Three of four numbers leave the whole box at its default, where bounds would have kept them.
  EXPECT_EQ(bar->leadBox, ui::Box{});
  EXPECT_EQ(bar->barRange, (ui::Box{1, 2, 3, 4}));
  auto* link = screen->GetById<ui::Link>("link");
  EXPECT_EQ(link->state, 4);  // numbers are truncated
  EXPECT_EQ(link->visitedColor, (ui::Color{0, 0, 1, 1}));
}

TEST_F(ScreenParserTest, MissingKeysShowInBracesAndMissingImagesAreNull) {
  const auto screen = Build(R"({"screen": [
      {"link": {"id": "help", "text": "No_Such_Key", "url": "URL_Nowhere", "image": "no_such_picture"}},
      {"status": {"id": "empty", "text": "", "image": "../background"}},
      {"button": {"id": "ok", "text": "Btn_Close", "image_up": "background", "image_down": "background"}}]})");
  auto* link = screen->GetById<ui::Link>("help");
  EXPECT_EQ(link->text, "{No_Such_Key}");
  EXPECT_EQ(link->url, "{URL_Nowhere}");
  EXPECT_FALSE(link->linkImage);
  auto* status = screen->GetById<ui::Status>("empty");
  // An empty text stays empty and does not become "{}".
  EXPECT_EQ(status->text, "");
  EXPECT_FALSE(status->statusImage);  // never outside the resource folder
  auto* button = screen->GetById<ui::Button>("ok");
  // The wording comes from the English table chosen in SetUp.
  EXPECT_EQ(button->text, "Close");
  ASSERT_TRUE(button->imageUp);
  EXPECT_EQ(button->imageUp, button->imageDown);  // read once
}

TEST_F(ScreenParserTest, ABadDescriptionIsAScreenWithoutControls) {
  // In order: empty input, no JSON, an array at the top, no "screen" member, "screen" as an
  // object, "screen" as a string, and text after a complete document. The last one loses its valid
  // label too, so nothing is kept from a document that fails at its end.
  for (const char* description : {"", "not json", "[{\"screen\": []}]", R"({"layers": []})",
                                  R"({"screen": {"label": {}}})", R"({"screen": "label"})",
                                  R"({"screen": [{"label": {}}]} trailing)"}) {
    EXPECT_TRUE(Build(description)->layers().empty()) << description;
  }
  // The first "screen" member is the one read.
  EXPECT_EQ(Build(R"({"screen": [{"label": {}}], "screen": []})")->layers().size(), 1u);
}

TEST_F(ScreenParserTest, ScreensLoadFromTheResourceFolder) {
  TestSupport::WriteFile(m_dir / "screen.error.json", R"({"screen": [{"label": {"id": "error_text"}}]})");
  // The loaded screen is a temporary that lives until the end of this statement, so the pointer is
  // only compared with null and not stored.
  EXPECT_NE(ui::LoadScreen("error")->GetById<ui::Label>("error_text"), nullptr);
  // Every unknown name reads the error screen's description.
  EXPECT_EQ(ui::LoadScreen("whatever")->layers().size(), 1u);
  // The screen keeps the name it was asked for, although its content is the error screen's.
  EXPECT_EQ(ui::LoadScreen("whatever")->name(), "whatever");
  // A known name whose file is absent gives an empty screen and does not fall back to the error
  // description written above.
  EXPECT_TRUE(ui::LoadScreen("splash")->layers().empty());
}

}  // namespace
