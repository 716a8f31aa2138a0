// Images read from PNG files through cairo.
#include "canvas/Image.h"

#include <cairo.h>

namespace platform {

// Loads PNG files through cairo and wraps each decoded surface in a shared Image that owns it.
// ReadPng hands whatever cairo returns to Adopt, which alone decides whether it is usable. The
// surface is released in the Image's destructor.
std::shared_ptr<Image> Image::ReadPng(const std::string& path, const std::string& name) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  const size_t slash = path.find_last_of('/');
  return Adopt(surface, name.empty() ? path.substr(slash == std::string::npos ? 0 : slash + 1) : name);
}

std::shared_ptr<Image> Image::Adopt(cairo_surface_t* surface, const std::string& name) {
  if (!surface) return nullptr;
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
    // Adopt owns the surface even when it refuses it, so the caller must not release it.
    cairo_surface_destroy(surface);
    return nullptr;
  }
  return std::shared_ptr<Image>(new Image(surface, name));
}

Image::Image(cairo_surface_t* surface, std::string name)
    : m_surface(surface),
      m_name(std::move(name)),
      m_width(cairo_image_surface_get_width(surface)),
      m_height(cairo_image_surface_get_height(surface)) {}

Image::~Image() { cairo_surface_destroy(m_surface); }

}  // namespace platform
