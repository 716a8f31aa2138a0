// Images and laid-out text over any canvas.
#include "canvas/Drawing.h"

#include "canvas/Image.h"

#include <algorithm>

namespace platform {

// Turns the controls' layout flags and image requests into canvas calls. The DrawText overloads
// meet in the one that takes the image before the flags, except that underlined text goes to
// DrawTextWithUnderline, which takes no flags. Flags are read through a bounds check, so a short
// or empty list is valid.
bool LayoutFlagSet(const std::vector<bool>& flags, LayoutFlag flag) { return flag < flags.size() && flags[flag]; }

void DrawImage(Canvas& canvas, const Image* image, float x, float y, float w, float h) {
  if (!image) return;
  canvas.DrawImage(*image, {0, 0, static_cast<float>(image->width()), static_cast<float>(image->height())},
                   {x, y, w, h});
}

void DrawImage(Canvas& canvas, const Image* image, float x, float y, float w, float h, const Rect& layer) {
  canvas.BeginLayer(layer);
  DrawImage(canvas, image, x, y, w, h);
  canvas.EndLayer();
}

void DrawPartialImage(Canvas& canvas, const Image* image, float dx, float dy, float sx, float sy, float sw, float sh,
                      float dw, float dh) {
  if (!image) return;
  // Only the part inside the image is cut out; it fills the destination.
  const float left = std::max(sx, 0.0f), top = std::max(sy, 0.0f);
  // The source is trimmed to the image but the destination keeps its size: with sx -10 and sw 30
  // on an image 100 wide, left is 0 and right 20, so 20 pixels are stretched over the whole of dw.
  const float right = std::min(sx + sw, static_cast<float>(image->width()));
  const float bottom = std::min(sy + sh, static_cast<float>(image->height()));
  if (right <= left || bottom <= top) return;
  canvas.DrawImage(*image, {left, top, right - left, bottom - top}, {dx, dy, dw, dh});
}

ParagraphStyle ApplyFormatFlags(const std::vector<bool>& flags) {
  ParagraphStyle style;
  if (LayoutFlagSet(flags, kLayoutClip)) style.lineBreak = LineBreak::kClip;
  if (LayoutFlagSet(flags, kLayoutCentre)) style.alignment = Alignment::kCentre;
  // Tested after clip because both write lineBreak and the last one set stays.
  if (LayoutFlagSet(flags, kLayoutTruncateMiddle)) style.lineBreak = LineBreak::kTruncateMiddle;
  return style;
}

void DrawText(Canvas& canvas, const std::string& text, const Font& font, const Color& color, const Rect& rect,
              const Image* image, const Rect& imageBox, const std::vector<bool>& flags) {
  Rect placed = rect;
  if (LayoutFlagSet(flags, kLayoutCentreVertically)) {
    const FontMetrics metrics = canvas.Metrics(font);
    // The descender is negative, so subtracting it gives the line's height: ascender 16, descender
    // -4 and a rectangle 40 high leave 20, and y rises by 10.
    placed.y += (rect.height - (metrics.ascender - metrics.descender)) * 0.5f;
    placed.height = canvas.Measure(text, font).height;
  }
  canvas.DrawText(text, font, color, placed, ApplyFormatFlags(flags), false);
  if (!image) return;
  const float width = canvas.Measure(text, font).width;
  // Centred text ends half its width past the middle: 60 wide in a rectangle of 200, it ends at
  // (60 + 200) / 2 = 130.
  const float offset = LayoutFlagSet(flags, kLayoutCentre) ? (width + rect.width) * 0.5f : width;
  canvas.SetAlpha(color.alpha);
  DrawImage(canvas, image, imageBox.x + rect.x + offset, imageBox.y + rect.y, imageBox.width, imageBox.height);
  // Opacity stays set on the canvas, so without this later drawing would be faded too.
  canvas.SetAlpha(1);
}

void DrawText(Canvas& canvas, const std::string& text, const Font& font, const Color& color, const Rect& rect,
              const std::vector<bool>& flags, bool underline) {
  if (underline) {
    DrawTextWithUnderline(canvas, text, font, color, rect);
  } else {
    DrawText(canvas, text, font, color, rect, nullptr, {}, flags);
  }
}

void DrawText(Canvas& canvas, const std::string& text, const Font& font, const Color& color, const Rect& rect,
              const std::vector<bool>& flags, const Image* image, const Rect& imageBox) {
  DrawText(canvas, text, font, color, rect, image, imageBox, flags);
}

void DrawTextWithUnderline(Canvas& canvas, const std::string& text, const Font& font, const Color& color,
                           const Rect& rect) {
  canvas.DrawText(text, Font{"", font.size}, color, rect, ParagraphStyle{}, true);
}

}  // namespace platform
