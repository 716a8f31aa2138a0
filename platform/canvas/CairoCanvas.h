// platform::CairoCanvas — the canvas over cairo, with text set by pango.
//
// The same drawing runs in the live window (over the cairo context the
// toolkit hands to a draw) and headless (`ImageCanvas`, an image surface
// that can be written as PNG). The y-up coordinates of the canvas become
// cairo's y-down ones here and nowhere else: a point (x, y) lies at
// (x, height - y) of the device.
//
// Text is set with a fixed set of font options (grey antialiasing, slight
// hinting, unhinted metrics), so the window and the headless images show
// the same pixels. A face is found through fontconfig: by its PostScript
// name or full name when an installed font has it, else as a family (with
// "-Style" words read as the style), which fontconfig maps to an installed
// family. Laid-out texts are kept between frames, so an unchanged screen
// costs no new layout.
//
// Threads: a canvas belongs to one thread; each thread keeps its own text
// engine.
#pragma once

#include "canvas/Canvas.h"

#include <cstdint>
#include <memory>
#include <string>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace platform {

class CairoCanvas : public Canvas {
 public:
  // Draws on `cairo` (which the canvas references for its life); the drawing
  // area is `height` device units high. The context's state is restored
  // when the canvas ends.
  CairoCanvas(cairo_t* cairo, float height);
  ~CairoCanvas() override;
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  void Clear() override;
  void DrawImage(const Image& image, const Rect& source, const Rect& destination) override;
  void BeginLayer(const Rect& bounds) override;
  void EndLayer() override;
  void SetAlpha(float alpha) override;
  FontMetrics Metrics(const Font& font) override;
  TextSize Measure(std::string_view text, const Font& font) override;
  void DrawText(std::string_view text, const Font& font, const Color& color, const Rect& rect,
                const ParagraphStyle& style, bool underline) override;

  float height() const { return m_height; }

 protected:
  cairo_t* m_cairo;

 private:
  float m_height;
  float m_alpha = 1;
  int m_layers = 0;  // open layers, closed at the end whatever the caller did
};

// An 8-bit pixel, not premultiplied.
struct Pixel {
  uint8_t red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const Pixel&) const = default;
};

// A headless canvas over a new transparent image surface.
class ImageCanvas : public CairoCanvas {
 public:
  ImageCanvas(int width, int height);
  ~ImageCanvas() override;

  int width() const { return m_width; }
  // What has been drawn, as an image to draw on another canvas; it changes
  // as this canvas is drawn on, and lives as long as it.
  const Image& picture() const { return *m_picture; }
  // Writes the picture as PNG; false when it could not.
  bool WritePng(const std::string& path);
  // The pixel at (x, y) in y-up points; transparent outside the area.
  Pixel At(int x, int y);

 private:
  std::shared_ptr<Image> m_picture;
  cairo_surface_t* m_surface;
  int m_width;
};

}  // namespace platform
