// The recording canvas and its exact font metrics.
#include "canvas/RecordingCanvas.h"

#include "canvas/Image.h"

#include <algorithm>

namespace platform {

// Appends one record per drawing call to a single list, in call order, so layers and opacity
// changes can be read against the drawing between them. Each method fills only the fields its kind
// uses; the rest keep their defaults, and a default record already stands for Clear. Metrics and
// Measure compute from their arguments alone and are not recorded.
void RecordingCanvas::Clear() { m_calls.push_back({}); }

void RecordingCanvas::DrawImage(const Image& image, const Rect& source, const Rect& destination) {
  CanvasCall call;
  call.kind = CanvasCall::kImage;
  call.image = image.name();
  call.source = source;
  call.rect = destination;
  m_calls.push_back(std::move(call));
}

void RecordingCanvas::BeginLayer(const Rect& bounds) {
  CanvasCall call;
  call.kind = CanvasCall::kBeginLayer;
  call.rect = bounds;
  m_calls.push_back(std::move(call));
}

void RecordingCanvas::EndLayer() {
  CanvasCall call;
  call.kind = CanvasCall::kEndLayer;
  m_calls.push_back(std::move(call));
}

void RecordingCanvas::SetAlpha(float alpha) {
  CanvasCall call;
  call.kind = CanvasCall::kAlpha;
  call.alpha = alpha;
  m_calls.push_back(std::move(call));
}

FontMetrics RecordingCanvas::Metrics(const Font& font) { return {0.8f * font.size, -0.2f * font.size}; }

// Counts code points by skipping UTF-8 continuation bytes. At size 10, "ab\nabcd" has a longest
// line of 4 and 2 lines, giving 20 by 20; an empty text is 0 wide and still one line high.
TextSize RecordingCanvas::Measure(std::string_view text, const Font& font) {
  size_t longest = 0, current = 0, lines = 1;
  for (const char c : text) {
    if (c == '\n') {
      ++lines;
      current = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {  // the first byte of a code point
      // Updated at every character, so the last line counts without a line feed after it.
      longest = std::max(longest, ++current);
    }
  }
  return {0.5f * font.size * static_cast<float>(longest), font.size * static_cast<float>(lines)};
}

void RecordingCanvas::DrawText(std::string_view text, const Font& font, const Color& color, const Rect& rect,
                               const ParagraphStyle& style, bool underline) {
  CanvasCall call;
  call.kind = CanvasCall::kText;
  call.text = std::string(text);
  call.font = font;
  call.color = color;
  call.rect = rect;
  call.style = style;
  call.underline = underline;
  m_calls.push_back(std::move(call));
}

std::vector<CanvasCall> RecordingCanvas::Of(CanvasCall::Kind kind) const {
  std::vector<CanvasCall> found;
  std::copy_if(m_calls.begin(), m_calls.end(), std::back_inserter(found),
               [kind](const CanvasCall& call) { return call.kind == kind; });
  return found;
}

}  // namespace platform
