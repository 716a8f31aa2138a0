// platform::Canvas — the surface the installer's window draws on, in place
// of the target's graphics context.
//
// Coordinates are points with y going up from the bottom-left corner of the
// drawing area, as on the target; an implementation turns them into its
// device's coordinates in one place. Images are sampled in their own pixels
// from their top-left corner. Text is UTF-8.
//
// Implementations: `CairoCanvas` (cairo and pango; the live window and
// headless image surfaces, CairoCanvas.h) and `RecordingCanvas` (keeps every
// call, for tests, RecordingCanvas.h). The installer's drawing operations
// over a canvas are in Drawing.h.
//
// Threads: a canvas is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class Image;

struct Rect {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// sRGB components and alpha, 0..1, not premultiplied.
struct Color {
  float red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const Color&) const = default;
};

// How text that does not fit the width of its rectangle is laid out.
enum class LineBreak : uint8_t {
  kWordWrap,        // broken into lines at words (within a word when it alone is too long)
  kClip,            // not broken: what runs past the edge is cut off
  kTruncateMiddle,  // one line, its middle replaced by an ellipsis
};

enum class Alignment : uint8_t { kLeft, kCentre };

struct ParagraphStyle {
  LineBreak lineBreak = LineBreak::kWordWrap;
  Alignment alignment = Alignment::kLeft;
  bool operator==(const ParagraphStyle&) const = default;
};

// A face by the name a screen gives it (a PostScript name such as
// "DejaVuSans-Bold", a family name, or "" for the system's font) and a
// size in points.
struct Font {
  std::string face;
  float size = 0;
  bool operator==(const Font&) const = default;
};

// The line metrics of a font, as the target reports them: the ascender
// above the baseline is positive, the descender below it negative.
struct FontMetrics {
  float ascender = 0, descender = 0;
};

struct TextSize {
  float width = 0, height = 0;
};

class Canvas {
 public:
  virtual ~Canvas() = default;

  // Makes the whole area transparent.
  virtual void Clear() = 0;
  // Draws the part `source` of the image, scaled into `destination`.
  virtual void DrawImage(const Image& image, const Rect& source, const Rect& destination) = 0;
  // What is drawn until the matching `EndLayer` goes into a layer limited
  // to `bounds`, composited onto the canvas as a whole when it ends.
  virtual void BeginLayer(const Rect& bounds) = 0;
  virtual void EndLayer() = 0;
  // The opacity of what is drawn next (1: as drawn).
  virtual void SetAlpha(float alpha) = 0;

  virtual FontMetrics Metrics(const Font& font) = 0;
  // The size the text takes set in the font: one line per line feed, no
  // width limit.
  virtual TextSize Measure(std::string_view text, const Font& font) = 0;
  // Sets the text into the rectangle from its top edge down, broken and
  // aligned as the style says, optionally underlined; nothing shows
  // outside the rectangle.
  virtual void DrawText(std::string_view text, const Font& font, const Color& color, const Rect& rect,
                        const ParagraphStyle& style, bool underline) = 0;
};

}  // namespace platform
