// Pictures for the window's tests: PNG files of one colour, made with cairo
// directly (not through the canvas under test), and counts of the inked
// pixels of a headless canvas.
#pragma once

#include "canvas/CairoCanvas.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace WindowTest {

// A width x height PNG of one colour (components 0..1); false when it could
// not be written.
inline bool WriteSolidPng(const std::string& path, int width, int height, double red, double green, double blue,
                          double alpha = 1.0) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cairo = cairo_create(surface);
  cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cairo, red, green, blue, alpha);
  cairo_paint(cairo);
  cairo_destroy(cairo);
  const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

// The area of a canvas that holds ink (any alpha), in y-up points: its
// extent, and how many pixels are inked.
struct Ink {
  int left = -1, right = -1, bottom = -1, top = -1;  // inclusive; -1 when nothing is inked
  int pixels = 0;
};

inline Ink InkOf(platform::ImageCanvas& canvas) {
  Ink ink;
  for (int y = 0; y < static_cast<int>(canvas.height()); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      if (canvas.At(x, y).alpha == 0) continue;
      if (ink.pixels++ == 0) {
        ink.left = ink.right = x;
        ink.bottom = ink.top = y;
      }
      ink.left = std::min(ink.left, x);
      ink.right = std::max(ink.right, x);
      ink.bottom = std::min(ink.bottom, y);
      ink.top = std::max(ink.top, y);
    }
  }
  return ink;
}

// The pixels of a PNG file, read once; counted from its top-left corner,
// not premultiplied. A missing file has no pixels; a pixel outside reads
// transparent.
class PngPixels {
 public:
  explicit PngPixels(const std::string& path) : m_surface(cairo_image_surface_create_from_png(path.c_str())) {
    if (cairo_surface_status(m_surface) != CAIRO_STATUS_SUCCESS) return;
    m_width = cairo_image_surface_get_width(m_surface);
    m_height = cairo_image_surface_get_height(m_surface);
  }
  ~PngPixels() { cairo_surface_destroy(m_surface); }
  PngPixels(const PngPixels&) = delete;
  PngPixels& operator=(const PngPixels&) = delete;

  int width() const { return m_width; }
  int height() const { return m_height; }

  platform::Pixel At(int x, int y) const {
    platform::Pixel pixel;
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return pixel;
    const unsigned char* row = cairo_image_surface_get_data(m_surface) + y * cairo_image_surface_get_stride(m_surface);
    uint32_t argb;
    std::memcpy(&argb, row + x * 4, 4);
    pixel.alpha = cairo_image_surface_get_format(m_surface) == CAIRO_FORMAT_ARGB32 ? static_cast<uint8_t>(argb >> 24) : 255;
    const auto channel = [&](int shift) {
      const uint32_t value = (argb >> shift) & 0xFF;
      return pixel.alpha == 0 ? uint8_t(0) : static_cast<uint8_t>(std::min<uint32_t>(255, value * 255 / pixel.alpha));
    };
    pixel.red = channel(16);
    pixel.green = channel(8);
    pixel.blue = channel(0);
    return pixel;
  }

 private:
  cairo_surface_t* m_surface;
  int m_width = 0, m_height = 0;
};

// Whether a pixel is of the screens' ember (the buttons, the fill of the
// bar, the flame), of their alarm red, or of the dark slate behind them.
inline bool Ember(const platform::Pixel& p) { return p.red > 190 && p.green > 70 && p.green < 190 && p.blue < 90; }
inline bool Alarm(const platform::Pixel& p) { return p.red > 180 && p.green < 110 && p.blue < 100; }
inline bool Slate(const platform::Pixel& p) { return p.red < 70 && p.green < 70 && p.blue < 90; }

}  // namespace WindowTest
