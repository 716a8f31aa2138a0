// platform::RecordingCanvas — a canvas that draws nothing and keeps every
// call, so tests can check what a control drew and where.
//
// Its fonts have simple, exact metrics: the ascender is 0.8 of the size,
// the descender -0.2 of it, and a text measures 0.5 of the size per
// character (code point) of its longest line in width and one size per
// line in height.
#pragma once

#include "canvas/Canvas.h"

#include <string>
#include <vector>

namespace platform {

struct CanvasCall {
  enum Kind { kClear, kImage, kBeginLayer, kEndLayer, kAlpha, kText };
  Kind kind = kClear;
  std::string image;  // kImage: the image's name
  Rect source;        // kImage
  Rect rect;          // kImage: the destination; kBeginLayer: the bounds; kText: the rectangle
  float alpha = 1;    // kAlpha
  std::string text;   // kText
  Font font;
  Color color;
  ParagraphStyle style;
  bool underline = false;
};

class RecordingCanvas : public Canvas {
 public:
  void Clear() override;
  void DrawImage(const Image& image, const Rect& source, const Rect& destination) override;
  void BeginLayer(const Rect& bounds) override;
  void EndLayer() override;
  void SetAlpha(float alpha) override;
  FontMetrics Metrics(const Font& font) override;
  TextSize Measure(std::string_view text, const Font& font) override;
  void DrawText(std::string_view text, const Font& font, const Color& color, const Rect& rect,
                const ParagraphStyle& style, bool underline) override;

  const std::vector<CanvasCall>& calls() const { return m_calls; }
  // The calls of one kind, in order.
  std::vector<CanvasCall> Of(CanvasCall::Kind kind) const;
  void Forget() { m_calls.clear(); }

 private:
  std::vector<CanvasCall> m_calls;
};

}  // namespace platform
