// The cairo canvas: the one place where the y-up points of the window
// become the device's y-down ones.
#include "canvas/CairoCanvas.h"

#include "canvas/Image.h"
#include "canvas/TextEngine.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace platform {

using detail::TextEngine;

// Takes its own reference to the context and saves its state; the destructor gives both back, so
// the caller finds its clip and matrix as they were. `height` is what every y coordinate is
// flipped against.
CairoCanvas::CairoCanvas(cairo_t* cairo, float height) : m_cairo(cairo_reference(cairo)), m_height(height) {
  cairo_save(m_cairo);
}

CairoCanvas::~CairoCanvas() {
  // Layers still open are flattened onto what lies below them, innermost first. Without this the
  // final restore would not pair with the constructor's save.
  for (; m_layers > 0; --m_layers) {
    cairo_pop_group_to_source(m_cairo);
    cairo_paint(m_cairo);
    cairo_restore(m_cairo);
  }
  cairo_restore(m_cairo);
  cairo_destroy(m_cairo);
}

void CairoCanvas::Clear() {
  cairo_save(m_cairo);
  // SOURCE replaces the pixels; with the default OVER operator, painting a fully transparent
  // colour would change nothing. Inside a layer only the layer's own pixels are cleared.
  cairo_set_operator(m_cairo, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(m_cairo, 0, 0, 0, 0);
  cairo_paint(m_cairo);
  cairo_restore(m_cairo);
}

void CairoCanvas::DrawImage(const Image& image, const Rect& source, const Rect& destination) {
  if (source.width <= 0 || source.height <= 0 || destination.width <= 0 || destination.height <= 0) return;
  // The rectangle's upper edge in y-down terms: at height 350, a destination with y 20 and height
  // 100 starts 230 from the top.
  const double top = m_height - (destination.y + destination.height);
  cairo_save(m_cairo);
  cairo_rectangle(m_cairo, destination.x, top, destination.width, destination.height);
  // Clipped before the scaling, while the units are still the window's; this keeps parts of the
  // image outside `source` from showing.
  cairo_clip(m_cairo);
  cairo_translate(m_cairo, destination.x, top);
  cairo_scale(m_cairo, destination.width / source.width, destination.height / source.height);
  // The offset is in image pixels, since the scale already applies. A 50 by 50 source at (10, 0)
  // drawn into 100 by 100 is scaled by 2, and image pixel (10, 0) lands on the destination's top
  // left corner. `source.y` counts down from the image's top and is not flipped.
  cairo_set_source_surface(m_cairo, image.surface(), -source.x, -source.y);
  // Images are drawn without interpolation, pixel for pixel when unscaled.
  cairo_pattern_set_filter(cairo_get_source(m_cairo), CAIRO_FILTER_NEAREST);
  if (m_alpha >= 1) {
    cairo_paint(m_cairo);
  } else {
    cairo_paint_with_alpha(m_cairo, m_alpha);
  }
  cairo_restore(m_cairo);
}

// Drawing goes to a separate group until the matching `EndLayer`. The save made here also holds
// the clip, which bounds both the group and its later painting.
void CairoCanvas::BeginLayer(const Rect& bounds) {
  cairo_save(m_cairo);
  cairo_rectangle(m_cairo, bounds.x, m_height - (bounds.y + bounds.height), bounds.width, bounds.height);
  cairo_clip(m_cairo);
  cairo_push_group(m_cairo);
  ++m_layers;
}

void CairoCanvas::EndLayer() {
  // An unmatched call must not run the restore below, which would undo the constructor's save.
  if (m_layers == 0) return;
  --m_layers;
  cairo_pop_group_to_source(m_cairo);
  // The group is painted at full opacity: `m_alpha` has already been applied to each drawing
  // inside it.
  cairo_paint(m_cairo);
  cairo_restore(m_cairo);
}

// Kept outside cairo's state, so ending a layer does not bring back an earlier alpha.
void CairoCanvas::SetAlpha(float alpha) { m_alpha = std::clamp(alpha, 0.0f, 1.0f); }

FontMetrics CairoCanvas::Metrics(const Font& font) { return TextEngine::ForThisThread().Metrics(font); }

TextSize CairoCanvas::Measure(std::string_view text, const Font& font) {
  // A width of -1 means no wrapping, so only breaks in the text itself start new lines.
  PangoLayout* layout = TextEngine::ForThisThread().Layout(text, font, -1, ParagraphStyle{}, false);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  // Pango measures in units of 1/PANGO_SCALE, hence the division.
  return {static_cast<float>(logical.width) / PANGO_SCALE, static_cast<float>(logical.height) / PANGO_SCALE};
}

void CairoCanvas::DrawText(std::string_view text, const Font& font, const Color& color, const Rect& rect,
                           const ParagraphStyle& style, bool underline) {
  if (text.empty() || rect.width <= 0 || rect.height <= 0) return;
  // Clipped text is not broken into lines: laid out without a width and
  // placed by hand, so a centred line that overflows loses both ends.
  const bool clip = style.lineBreak == LineBreak::kClip;
  PangoLayout* layout = TextEngine::ForThisThread().Layout(text, font, clip ? -1 : rect.width, style, underline);
  double x = rect.x;
  if (clip && style.alignment == Alignment::kCentre) {
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    // A 140 wide line in a 100 wide rectangle moves 20 to the left, and the clip then cuts 20 from
    // each end.
    x += (rect.width - static_cast<double>(logical.width) / PANGO_SCALE) * 0.5;
  }
  const double top = m_height - (rect.y + rect.height);
  cairo_save(m_cairo);
  cairo_rectangle(m_cairo, rect.x, top, rect.width, rect.height);
  cairo_clip(m_cairo);
  cairo_set_source_rgba(m_cairo, color.red, color.green, color.blue, color.alpha * m_alpha);
  // Pango places the layout's top left corner at the current point, so the text hangs from the
  // rectangle's upper edge.
  cairo_move_to(m_cairo, x, top);
  pango_cairo_show_layout(m_cairo, layout);
  cairo_restore(m_cairo);
}

namespace {

// Cairo's largest image side.
constexpr int kMaxSide = 32767;

cairo_t* NewImageContext(int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::clamp(width, 0, kMaxSide),
                                                        std::clamp(height, 0, kMaxSide));
  cairo_t* cairo = cairo_create(surface);
  // The context holds its own reference to the surface, so the surface now lives as long as
  // something refers to it.
  cairo_surface_destroy(surface);
  return cairo;
}

}  // namespace

// The picture and the base's context share one surface, so whatever is drawn shows in the picture
// without a copy. The picture is given a reference of its own, and `m_surface` is taken from it,
// so it has to be initialised first.
ImageCanvas::ImageCanvas(int width, int height)
    : CairoCanvas(NewImageContext(width, height), static_cast<float>(std::clamp(height, 0, kMaxSide))),
      m_picture(Image::Adopt(cairo_surface_reference(cairo_get_target(m_cairo)), "picture")),
      m_surface(m_picture->surface()),
      m_width(std::clamp(width, 0, kMaxSide)) {
  // The base holds its own reference now.
  cairo_destroy(m_cairo);
}

ImageCanvas::~ImageCanvas() = default;

bool ImageCanvas::WritePng(const std::string& path) {
  cairo_surface_flush(m_surface);
  return cairo_surface_write_to_png(m_surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

Pixel ImageCanvas::At(int x, int y) {
  // `y` counts up from the bottom: at height 350, y 0 is row 349. Points outside the picture give
  // a default pixel.
  const int row = static_cast<int>(height()) - 1 - y;
  if (x < 0 || x >= m_width || row < 0 || row >= static_cast<int>(height())) return {};
  cairo_surface_flush(m_surface);
  const unsigned char* data = cairo_image_surface_get_data(m_surface);
  // ARGB32 is one 32-bit word in native byte order with alpha on top, so it is read whole. The
  // stride is in bytes and may exceed four times the width.
  const uint32_t argb = *reinterpret_cast<const uint32_t*>(data + row * cairo_image_surface_get_stride(m_surface) + x * 4);
  Pixel pixel;
  pixel.alpha = static_cast<uint8_t>(argb >> 24);
  // A fully transparent pixel has no colour to recover, and the division below needs a nonzero
  // alpha.
  if (pixel.alpha == 0) return pixel;
  const auto unpremultiply = [&](uint32_t channel) {
    // Cairo stores colours multiplied by alpha; this divides it out, rounding to nearest. Channel
    // 64 at alpha 128 gives (16320 + 64) / 128 = 128.
    return static_cast<uint8_t>(std::min<uint32_t>(255, (channel * 255 + pixel.alpha / 2) / pixel.alpha));
  };
  pixel.red = unpremultiply((argb >> 16) & 0xFF);
  pixel.green = unpremultiply((argb >> 8) & 0xFF);
  pixel.blue = unpremultiply(argb & 0xFF);
  return pixel;
}

}  // namespace platform
