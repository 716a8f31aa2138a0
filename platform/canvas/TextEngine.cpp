// Faces through fontconfig, and texts laid out by pango and kept for the
// next frame.
#include "canvas/TextEngine.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>

namespace platform::detail {
namespace {

// Enough for every text of a few screens; a text that changes every frame
// (a percentage, the status line's dots) pushes out only the oldest.
constexpr size_t kKeptLayouts = 128;

// The installed face whose PostScript name or full name is `face`, as a
// description; null when no installed font has that name.
PangoFontDescription* InstalledFace(const std::string& face) {
  PangoFontDescription* found = nullptr;
  for (const char* property : {FC_POSTSCRIPT_NAME, FC_FULLNAME}) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, property, reinterpret_cast<const FcChar8*>(face.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_WEIGHT, FC_SLANT, FC_WIDTH, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    if (fonts && fonts->nfont > 0) found = pango_fc_font_description_from_pattern(fonts->fonts[0], FALSE);
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    if (found) break;
  }
  return found;
}

}  // namespace

TextEngine& TextEngine::ForThisThread() {
  thread_local TextEngine engine;
  return engine;
}

TextEngine::TextEngine() {
  // Fontconfig's configuration is loaded here, before pango starts the
  // thread that would load it alongside the lookups of this engine.
  FcInit();
  m_context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(m_context, options);
  cairo_font_options_destroy(options);
  // Sizes are absolute, so the resolution only has to be fixed.
  pango_cairo_context_set_resolution(m_context, 72);
}

TextEngine::~TextEngine() {
  for (auto& [key, kept] : m_layouts) g_object_unref(kept.layout);
  for (auto& [name, description] : m_faces) pango_font_description_free(description);
  g_object_unref(m_context);
  // The thread's font map and what it holds of fontconfig go with it.
  pango_cairo_font_map_set_default(nullptr);
}

const PangoFontDescription* TextEngine::Face(const std::string& face) {
  auto found = m_faces.find(face);
  if (found != m_faces.end()) return found->second;
  PangoFontDescription* description = face.empty() ? nullptr : InstalledFace(face);
  if (!description) {
    // A family, perhaps with style words after a dash ("Family-Bold");
    // fontconfig stands in an installed family for one it lacks.
    std::string spec = face.empty() ? std::string("Sans") : face;
    std::replace(spec.begin(), spec.end(), '-', ' ');
    description = pango_font_description_from_string(spec.c_str());
  }
  pango_font_description_unset_fields(description, PANGO_FONT_MASK_SIZE);
  return m_faces.emplace(face, description).first->second;
}

FontMetrics TextEngine::Metrics(const Font& font) {
  const auto key = std::make_pair(font.face, font.size);
  auto found = m_metrics.find(key);
  if (found != m_metrics.end()) return found->second;
  PangoFontDescription* description = pango_font_description_copy(Face(font.face));
  pango_font_description_set_absolute_size(description, std::max(font.size, 0.0f) * PANGO_SCALE);
  PangoFontMetrics* metrics = pango_context_get_metrics(m_context, description, nullptr);
  const FontMetrics result{static_cast<float>(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE,
                           -static_cast<float>(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE};
  pango_font_metrics_unref(metrics);
  pango_font_description_free(description);
  return m_metrics.emplace(key, result).first->second;
}

PangoLayout* TextEngine::Layout(std::string_view text, const Font& font, float width, const ParagraphStyle& style,
                                bool underline) {
  LayoutKey key{std::string(text), font.face, font.size, width, style.lineBreak, style.alignment, underline};
  auto found = m_layouts.find(key);
  if (found != m_layouts.end()) {
    m_ages.splice(m_ages.end(), m_ages, found->second.age);
    return found->second.layout;
  }
  if (m_layouts.size() >= kKeptLayouts) {
    auto oldest = m_layouts.find(m_ages.front());
    g_object_unref(oldest->second.layout);
    m_layouts.erase(oldest);
    m_ages.pop_front();
  }

  PangoLayout* layout = pango_layout_new(m_context);
  PangoFontDescription* description = pango_font_description_copy(Face(font.face));
  pango_font_description_set_absolute_size(description, std::max(font.size, 0.0f) * PANGO_SCALE);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  pango_layout_set_alignment(layout, style.alignment == Alignment::kCentre ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  if (width >= 0) {
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    if (style.lineBreak == LineBreak::kTruncateMiddle) {
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE);
      pango_layout_set_single_paragraph_mode(layout, TRUE);
    } else {
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
  }
  if (underline) {
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
  }
  m_ages.push_back(key);
  auto age = std::prev(m_ages.end());
  m_layouts.emplace(std::move(key), Kept{layout, age});
  return layout;
}

}  // namespace platform::detail
