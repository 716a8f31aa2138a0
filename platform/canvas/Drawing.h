// The installer's drawing operations over a canvas: images scaled into a
// rectangle or cut out of a larger one, and text set by the controls'
// layout flags, optionally followed by an image.
//
// Every rectangle is in the canvas's y-up points. A null image draws
// nothing. Layout flags are a list of booleans indexed by `LayoutFlag`; a
// flag beyond the list's end counts as false.
#pragma once

#include "canvas/Canvas.h"

#include <string>
#include <vector>

namespace platform {

enum LayoutFlag : size_t {
  kLayoutClip = 0,              // lines are not broken: clipped at the edge
  kLayoutCentre = 1,            // centred horizontally
  kLayoutCentreVertically = 2,  // the line placed in the vertical middle
  kLayoutTruncateMiddle = 3,    // one line shortened in the middle (wins over clip)
};

bool LayoutFlagSet(const std::vector<bool>& flags, LayoutFlag flag);

// The image scaled into the rectangle.
void DrawImage(Canvas& canvas, const Image* image, float x, float y, float w, float h);
// The same inside a layer over `layer`, composited as a whole.
void DrawImage(Canvas& canvas, const Image* image, float x, float y, float w, float h, const Rect& layer);
// The part (sx, sy, sw, sh) of the image (its pixels, from its top-left
// corner; only what lies inside the image) drawn into (dx, dy, dw, dh).
void DrawPartialImage(Canvas& canvas, const Image* image, float dx, float dy, float sx, float sy, float sw, float sh,
                      float dw, float dh);

// The paragraph style of the layout flags: clip and truncation set the line
// break (truncation wins), centring the alignment; vertical centring is
// placement, done by `DrawText`.
ParagraphStyle ApplyFormatFlags(const std::vector<bool>& flags);

// The text in the rectangle, styled by the flags; vertically centred, the
// rectangle moves up by half of what the font's line leaves of its height
// and becomes as high as the text. Then the image, when given, right after
// the end of the text (of the centred text, when centred), offset by the
// image box and as big as it, drawn at the colour's opacity.
void DrawText(Canvas& canvas, const std::string& text, const Font& font, const Color& color, const Rect& rect,
              const Image* image, const Rect& imageBox, const std::vector<bool>& flags);
// With the underline flag, `DrawTextWithUnderline`; otherwise `DrawText`
// without image.
void DrawText(Canvas& canvas, const std::string& text, const Font& font, const Color& color, const Rect& rect,
              const std::vector<bool>& flags, bool underline);
void DrawText(Canvas& canvas, const std::string& text, const Font& font, const Color& color, const Rect& rect,
              const std::vector<bool>& flags, const Image* image, const Rect& imageBox);
// The text underlined, in the system's font of the font's size.
void DrawTextWithUnderline(Canvas& canvas, const std::string& text, const Font& font, const Color& color,
                           const Rect& rect);

}  // namespace platform
