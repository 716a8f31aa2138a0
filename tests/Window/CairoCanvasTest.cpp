// The cairo canvas headless: points are y-up from the bottom-left, images
// land pixel for pixel, and text stays inside its rectangle, broken,
// clipped, truncated and centred as its style says, in faces fontconfig
// finds.
#include "Pictures.h"
#include "Support/Files.h"
#include "canvas/CairoCanvas.h"
#include "canvas/Drawing.h"
#include "canvas/Image.h"

#include <gtest/gtest.h>

namespace {

using platform::Pixel;
using platform::Rect;
using WindowTest::InkOf;

// Draws pictures and text into memory and judges the outcome by reading pixels back.
// Solid-coloured pictures are compared pixel by pixel, because their edges fall on whole points.
// Text is judged by the box its ink fills or by its measured size, with some tolerance, since the
// exact glyph shapes depend on the font. Each test makes its own canvas, and those that need
// picture files keep them in a temporary folder.
const platform::Color kBlack{0, 0, 0, 1};
const platform::Font kFont{"DejaVuSans", 12};

TEST(CairoCanvasTest, PointsGoUpFromTheBottomLeft) {
  TestSupport::TempDir dir;
  ASSERT_TRUE(WindowTest::WriteSolidPng(dir / "red.png", 10, 10, 1, 0, 0));
  auto red = platform::Image::ReadPng(dir / "red.png");
  // Asserted rather than expected, because the following lines dereference the picture.
  ASSERT_TRUE(red);
  EXPECT_EQ(red->width(), 10);
  EXPECT_EQ(red->name(), "red.png");

  platform::ImageCanvas canvas(40, 30);
  platform::DrawImage(canvas, red.get(), 0, 0, 10, 10);
  EXPECT_EQ(canvas.At(0, 0), (Pixel{255, 0, 0, 255}));
  EXPECT_EQ(canvas.At(9, 9), (Pixel{255, 0, 0, 255}));
  // Ten points from 0 cover pixels 0 to 9, so 10 is the first one outside on either axis.
  EXPECT_EQ(canvas.At(10, 0).alpha, 0);
  EXPECT_EQ(canvas.At(0, 10).alpha, 0);
  EXPECT_EQ(canvas.At(0, 29).alpha, 0);  // the top-left corner of the device

  // Scaled into a rectangle at the top right; half transparent.
  canvas.SetAlpha(0.5f);
  platform::DrawImage(canvas, red.get(), 20, 10, 20, 20);
  // The red stays at 255 while the alpha is halved: At gives the colour without the alpha
  // multiplied in, although cairo stores it multiplied.
  EXPECT_EQ(canvas.At(39, 29).red, 255);
  // Half of 255 is 127.5, which may round either way.
  EXPECT_NEAR(canvas.At(39, 29).alpha, 128, 1);
  EXPECT_EQ(canvas.At(19, 29).alpha, 0);

  canvas.Clear();
  EXPECT_EQ(InkOf(canvas).pixels, 0);
}

TEST(CairoCanvasTest, APartOfAnImageIsTakenFromItsTopLeft) {
  TestSupport::TempDir dir;
  // Left half green, right half blue, 8 x 4.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 4);
  // Cairo's own coordinates run down from the top, but the two halves differ only from left to
  // right, so that does not matter here.
  cairo_t* cairo = cairo_create(surface);
  cairo_set_source_rgb(cairo, 0, 1, 0);
  cairo_rectangle(cairo, 0, 0, 4, 4);
  cairo_fill(cairo);
  cairo_set_source_rgb(cairo, 0, 0, 1);
  cairo_rectangle(cairo, 4, 0, 4, 4);
  cairo_fill(cairo);
  cairo_destroy(cairo);
  // The surface is handed over here, and the test does not destroy it afterwards; only the drawing
  // context was released above.
  auto image = platform::Image::Adopt(surface, "halves");
  ASSERT_TRUE(image);

  platform::ImageCanvas canvas(10, 10);
  // The part starts at column 4, the first blue one, and is 2 by 4. Placed at 2,3 it covers
  // columns 2 to 3 and rows 3 to 6, so a green pixel would mean the part was taken from the wrong
  // place.
  platform::DrawPartialImage(canvas, image.get(), 2, 3, 4, 0, 2, 4, 2, 4);
  EXPECT_EQ(canvas.At(2, 3), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(canvas.At(3, 6), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(canvas.At(4, 3).alpha, 0);
  EXPECT_EQ(canvas.At(2, 7).alpha, 0);
}

TEST(CairoCanvasTest, LayersAreLimitedToTheirBounds) {
  TestSupport::TempDir dir;
  ASSERT_TRUE(WindowTest::WriteSolidPng(dir / "red.png", 10, 10, 1, 0, 0));
  auto red = platform::Image::ReadPng(dir / "red.png");
  platform::ImageCanvas canvas(10, 10);
  // The last rectangle limits the layer, not the picture's size: of 100 red pixels only the 5 by 5
  // in the lower left corner remain.
  platform::DrawImage(canvas, red.get(), 0, 0, 10, 10, Rect{0, 0, 5, 5});
  const WindowTest::Ink ink = InkOf(canvas);
  EXPECT_EQ(ink.pixels, 25);
  EXPECT_EQ(ink.right, 4);
  EXPECT_EQ(ink.top, 4);
}

TEST(CairoCanvasTest, TextStaysInsideItsRectangle) {
  const std::string text = "Waiting. Another update is in progress";
  // Covers columns 10 to 69 and rows 10 to 49, which are the limits checked below.
  const Rect narrow{10, 10, 60, 40};
  struct Case {
    const char* name;
    // Flags are told apart by position, and those left out count as off: an empty list wraps, the
    // first flag clips and the fourth truncates.
    std::vector<bool> flags;
    bool severalLines;
  } cases[] = {
      {"wrapped", {}, true},
      {"clipped", {true}, false},
      {"truncated", {false, false, false, true}, false},
  };
  for (const Case& c : cases) {
    platform::ImageCanvas canvas(100, 60);
    platform::DrawText(canvas, text, kFont, kBlack, narrow, c.flags, false);
    const WindowTest::Ink ink = InkOf(canvas);
    // With no ink at all the limits below would say nothing about the text.
    ASSERT_GT(ink.pixels, 0) << c.name;
    EXPECT_GE(ink.left, 10) << c.name;
    EXPECT_LE(ink.right, 69) << c.name;
    EXPECT_GE(ink.bottom, 10) << c.name;
    EXPECT_LE(ink.top, 49) << c.name;
    // One line of 12-point text is about 14 points high.
    EXPECT_EQ(ink.top - ink.bottom > 20, c.severalLines) << c.name << ": " << ink.bottom << ".." << ink.top;
  }
}

TEST(CairoCanvasTest, CentredTextHasEqualMargins) {
  platform::ImageCanvas canvas(200, 40);
  platform::DrawText(canvas, "Start Installation", kFont, kBlack, {0, 0, 200, 40}, {true, true, true}, false);
  const WindowTest::Ink ink = InkOf(canvas);
  ASSERT_GT(ink.pixels, 0);
  // The last column is 199, so ink from 40 to 159 would leave 40 on either side. The tolerance
  // covers the blank space that glyphs carry at their edges.
  EXPECT_NEAR(ink.left, 199 - ink.right, 2);
  // Vertically in the middle too.
  EXPECT_NEAR(ink.bottom, 39 - ink.top, 3);

  // A centred line longer than its rectangle loses both ends.
  platform::ImageCanvas narrow(60, 20);
  platform::DrawText(narrow, "WWWWWWWWWWWWWWWW", kFont, kBlack, {0, 0, 60, 20}, {true, true}, false);
  const WindowTest::Ink clipped = InkOf(narrow);
  EXPECT_EQ(clipped.left, 0);
  EXPECT_EQ(clipped.right, 59);
}

TEST(CairoCanvasTest, FacesAreFoundThroughFontconfig) {
  platform::ImageCanvas canvas(10, 10);
  const float regular = canvas.Measure("Emberfall Setup", {"DejaVuSans", 14}).width;
  const float bold = canvas.Measure("Emberfall Setup", {"DejaVuSans-Bold", 14}).width;
  // The family name with a style added must find the same face as the name written in one word,
  // hence the equal widths.
  const float styled = canvas.Measure("Emberfall Setup", {"DejaVu Sans-Bold", 14}).width;
  EXPECT_GT(regular, 50);
  EXPECT_GT(bold, regular);
  EXPECT_FLOAT_EQ(styled, bold);
  // A face nothing installed has still draws, in the family fontconfig
  // puts in its place.
  const float unknown = canvas.Measure("Emberfall Setup", {"Tarnwick", 14}).width;
  EXPECT_GT(unknown, 50);

  const platform::FontMetrics metrics = canvas.Metrics({"DejaVuSans", 20});
  EXPECT_GT(metrics.ascender, 14);
  // The descender is negative, below the baseline, so the line height is the ascender minus the
  // descender.
  EXPECT_LT(metrics.descender, -3);
  EXPECT_NEAR(canvas.Measure("Ag", {"DejaVuSans", 20}).height, metrics.ascender - metrics.descender, 1.5);
  // A newline in the text starts a second line, which doubles both the height and the tolerance.
  EXPECT_NEAR(canvas.Measure("A\nB", {"DejaVuSans", 20}).height, 2 * (metrics.ascender - metrics.descender), 3);
}

TEST(CairoCanvasTest, AHeadlessPictureIsWrittenAsPng) {
  TestSupport::TempDir dir;
  platform::ImageCanvas canvas(50, 35);
  platform::DrawText(canvas, "PNG", kFont, {0, 0.5f, 0, 1}, {0, 0, 50, 35}, {}, false);
  ASSERT_TRUE(canvas.WritePng(dir / "frame.png"));
  auto read = platform::Image::ReadPng(dir / "frame.png");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->width(), 50);
  EXPECT_EQ(read->height(), 35);
  // A missing folder is not created; the call reports failure.
  EXPECT_FALSE(canvas.WritePng(dir / "missing/frame.png"));
  EXPECT_FALSE(platform::Image::ReadPng(dir / "missing.png"));
  // A file that exists but holds no PNG must give no picture, just as a missing file does.
  TestSupport::WriteFile(dir / "text.png", "not a picture");
  EXPECT_FALSE(platform::Image::ReadPng(dir / "text.png"));
}

}  // namespace
