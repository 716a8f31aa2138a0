// Pictures for the window's tests: PNG files of one colour, made with cairo
// directly (not through the canvas under test), and counts of the inked
// pixels of a headless canvas.
#pragma once

#include "canvas/CairoCanvas.h"

#include <cairo.h>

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

}  // namespace WindowTest
