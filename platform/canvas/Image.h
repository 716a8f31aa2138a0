// platform::Image — a decoded picture (32-bit, premultiplied alpha), as the
// canvas draws it.
//
// Images are read from PNG files and never change afterwards, so one image
// may be shared by many controls and drawn from any thread that owns a
// canvas (the picture of a headless canvas is the one image that changes,
// as that canvas is drawn on). Failure: a missing or unreadable file gives
// null.
#pragma once

#include <memory>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace platform {

class Image {
 public:
  // Reads a PNG file; null when it is missing or not a PNG. `name` is what
  // the image is known by (a resource name), "" for the file's name.
  static std::shared_ptr<Image> ReadPng(const std::string& path, const std::string& name = "");
  // Takes over a cairo image surface (null or failed: null).
  static std::shared_ptr<Image> Adopt(cairo_surface_t* surface, const std::string& name);

  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  int width() const { return m_width; }
  int height() const { return m_height; }
  const std::string& name() const { return m_name; }
  // The pixels, for the cairo canvas.
  cairo_surface_t* surface() const { return m_surface; }

 private:
  Image(cairo_surface_t* surface, std::string name);

  cairo_surface_t* m_surface;
  std::string m_name;
  int m_width, m_height;
};

}  // namespace platform
