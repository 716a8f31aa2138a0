// The text engine of the cairo canvas (internal to the canvas): one pango
// context per thread with the canvas's fixed font options, the faces found
// through fontconfig, and the texts laid out so far.
#pragma once

#include "canvas/Canvas.h"

#include <pango/pangocairo.h>

#include <list>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

namespace platform::detail {

class TextEngine {
 public:
  // The calling thread's engine.
  static TextEngine& ForThisThread();

  TextEngine();
  ~TextEngine();
  TextEngine(const TextEngine&) = delete;
  TextEngine& operator=(const TextEngine&) = delete;

  FontMetrics Metrics(const Font& font);
  // The text laid out for the width (< 0: no limit) in the style; owned by
  // the engine and valid until the next call.
  PangoLayout* Layout(std::string_view text, const Font& font, float width, const ParagraphStyle& style,
                      bool underline);

 private:
  // The description of a face at no size, looked up once.
  const PangoFontDescription* Face(const std::string& face);

  using LayoutKey = std::tuple<std::string, std::string, float, float, LineBreak, Alignment, bool>;
  struct Kept {
    PangoLayout* layout;
    std::list<LayoutKey>::iterator age;
  };

  PangoContext* m_context;
  std::map<std::string, PangoFontDescription*> m_faces;
  std::map<std::pair<std::string, float>, FontMetrics> m_metrics;
  std::map<LayoutKey, Kept> m_layouts;
  std::list<LayoutKey> m_ages;  // least recently used first
};

}  // namespace platform::detail
