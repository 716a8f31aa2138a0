// The drawing operations over the recording canvas: what the layout flags
// make of a text, where the vertical centring puts it, where an image after
// a text goes, and what is cut out of an image.
#include "Pictures.h"
#include "Support/Files.h"
#include "canvas/Drawing.h"
#include "canvas/Image.h"
#include "canvas/RecordingCanvas.h"

#include <gtest/gtest.h>

namespace {

using platform::Alignment;
using platform::CanvasCall;
using platform::LineBreak;
using platform::Rect;

class DrawingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WindowTest::WriteSolidPng(m_dir / "arrow.png", 8, 6, 0, 0, 1));
    m_arrow = platform::Image::ReadPng(m_dir / "arrow.png", "arrow");
    ASSERT_TRUE(m_arrow);
  }

  TestSupport::TempDir m_dir;
  std::shared_ptr<platform::Image> m_arrow;
  platform::RecordingCanvas m_canvas;
  const platform::Font m_font{"DejaVuSans", 10};
  const platform::Color m_color{1, 1, 1, 0.5f};
};

TEST_F(DrawingTest, LayoutFlagsMakeTheParagraphStyle) {
  struct Case {
    std::vector<bool> flags;
    LineBreak lineBreak;
    Alignment alignment;
  } cases[] = {
      {{}, LineBreak::kWordWrap, Alignment::kLeft},
      {{true}, LineBreak::kClip, Alignment::kLeft},
      {{false, true}, LineBreak::kWordWrap, Alignment::kCentre},
      {{true, true, true}, LineBreak::kClip, Alignment::kCentre},
      {{false, false, true}, LineBreak::kWordWrap, Alignment::kLeft},  // vertical centring is placement only
      {{false, false, false, true}, LineBreak::kTruncateMiddle, Alignment::kLeft},
      {{true, true, false, true}, LineBreak::kTruncateMiddle, Alignment::kCentre},  // truncation wins over clip
  };
  for (const Case& c : cases) {
    const platform::ParagraphStyle style = platform::ApplyFormatFlags(c.flags);
    EXPECT_EQ(style.lineBreak, c.lineBreak) << ::testing::PrintToString(c.flags);
    EXPECT_EQ(style.alignment, c.alignment) << ::testing::PrintToString(c.flags);
  }
}

TEST_F(DrawingTest, VerticalCentringNeedsTheThirdFlag) {
  const Rect bounds{20, 100, 200, 30};
  // Three flags: the line (ascender 8 minus descender -2 = 10 high) sits in
  // the middle: y grows by (30 - 10) / 2, the height is the text's (10).
  platform::DrawText(m_canvas, "Initializing", m_font, m_color, bounds, {true, true, true}, false);
  // Two flags: the bounds as they are.
  platform::DrawText(m_canvas, "Initializing", m_font, m_color, bounds, {true, true}, false);
  const auto texts = m_canvas.Of(CanvasCall::kText);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rect, (Rect{20, 110, 200, 10}));
  EXPECT_EQ(texts[0].style.lineBreak, LineBreak::kClip);
  EXPECT_EQ(texts[0].style.alignment, Alignment::kCentre);
  EXPECT_EQ(texts[1].rect, bounds);
  EXPECT_FALSE(texts[0].underline);
}

TEST_F(DrawingTest, AnImageFollowsTheEndOfTheText) {
  const Rect bounds{10, 50, 100, 20};
  const Rect imageBox{3, 4, 8, 6};
  // "Get Help" is 8 characters: 40 points wide at size 10.
  platform::DrawText(m_canvas, "Get Help", m_font, m_color, bounds, {}, m_arrow.get(), imageBox);
  // Centred: the text ends at x + (100 + 40) / 2.
  platform::DrawText(m_canvas, "Get Help", m_font, m_color, bounds, {false, true}, m_arrow.get(), imageBox);
  const auto images = m_canvas.Of(CanvasCall::kImage);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].rect, (Rect{3 + 10 + 40, 4 + 50, 8, 6}));
  EXPECT_EQ(images[1].rect, (Rect{3 + 10 + 70, 4 + 50, 8, 6}));
  EXPECT_EQ(images[0].image, "arrow");
  // Drawn at the text colour's opacity, which is reset afterwards.
  const auto alphas = m_canvas.Of(CanvasCall::kAlpha);
  ASSERT_EQ(alphas.size(), 4u);
  EXPECT_FLOAT_EQ(alphas[0].alpha, 0.5f);
  EXPECT_FLOAT_EQ(alphas[1].alpha, 1.0f);
}

TEST_F(DrawingTest, UnderlinedTextUsesTheSystemFontWithoutStyle) {
  platform::DrawText(m_canvas, "Learn more", m_font, m_color, {0, 0, 80, 12}, {true, true, true}, true);
  const auto texts = m_canvas.Of(CanvasCall::kText);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].underline);
  EXPECT_EQ(texts[0].font, (platform::Font{"", 10}));
  EXPECT_EQ(texts[0].style, platform::ParagraphStyle{});
  EXPECT_EQ(texts[0].rect, (Rect{0, 0, 80, 12}));
}

TEST_F(DrawingTest, ImagesAreScaledOrCutOutOfTheirPixels) {
  platform::DrawImage(m_canvas, m_arrow.get(), 1, 2, 16, 12);
  platform::DrawImage(m_canvas, nullptr, 1, 2, 16, 12);  // a missing image draws nothing
  platform::DrawPartialImage(m_canvas, m_arrow.get(), 5, 6, 2, 0, 4, 6, 4, 6);
  // Only what lies inside the 8 x 6 image is cut out.
  platform::DrawPartialImage(m_canvas, m_arrow.get(), 5, 6, 6, 0, 10, 6, 10, 6);
  platform::DrawPartialImage(m_canvas, m_arrow.get(), 5, 6, 8, 0, 3, 6, 3, 6);  // nothing inside
  platform::DrawImage(m_canvas, m_arrow.get(), 0, 0, 8, 6, Rect{0, 0, 4, 4});
  const auto& calls = m_canvas.calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].source, (Rect{0, 0, 8, 6}));
  EXPECT_EQ(calls[0].rect, (Rect{1, 2, 16, 12}));
  EXPECT_EQ(calls[1].source, (Rect{2, 0, 4, 6}));
  EXPECT_EQ(calls[1].rect, (Rect{5, 6, 4, 6}));
  EXPECT_EQ(calls[2].source, (Rect{6, 0, 2, 6}));
  EXPECT_EQ(calls[3].kind, CanvasCall::kBeginLayer);
  EXPECT_EQ(calls[3].rect, (Rect{0, 0, 4, 4}));
  EXPECT_EQ(calls[4].kind, CanvasCall::kImage);
  EXPECT_EQ(calls[5].kind, CanvasCall::kEndLayer);
}

}  // namespace
