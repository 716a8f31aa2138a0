// How each control draws itself on the window's canvas.
#include "UI/Controls.h"
#include "UI/ScreenLoader.h"
#include "canvas/Drawing.h"

#include <algorithm>

namespace ui {
namespace {

// Draws the controls of a screen and computes the number that tells whether a redraw would look
// different. Render clears the canvas and draws the visible controls in order, while LookOf walks
// the same list and folds in the fields the drawing reads. The two sides must stay in step: a
// field newly used by a control's Render has to be added to its AddLook, or a kept frame would go
// stale. Derived controls add their base's look first. An empty face is resolved to the default
// one at drawing time, not when the control is loaded.
platform::Font FontOf(const std::string& face, float size) {
  return {face.empty() ? DefaultFontFace() : face, size};
}

// The fixed layout of a button's text: clipped, centred both ways.
const std::vector<bool> kButtonLayout{true, true, true};

}  // namespace

void Render(platform::Canvas& canvas, const Screen& screen) {
  canvas.Clear();
  for (const auto& layer : screen.layers()) {
    if (layer->visible) layer->Render(canvas);
  }
}

uint64_t LookOf(const Screen& screen) {
  Look look;
  // Controls with an empty face draw in the default one, which their own look does not show, so it
  // is added once here for the whole screen.
  look.Add(DefaultFontFace());
  for (const auto& layer : screen.layers()) {
    // Added for hidden controls too, so that hiding or showing one changes the look; the other
    // fields of a hidden control don't count.
    look.Add(layer->visible);
    if (layer->visible) layer->AddLook(look);
  }
  return look.hash;
}

// What each control's drawing below depends on, field by field.

void Layer::AddLook(Look& look) const {
  look.Add(x);
  look.Add(y);
  look.Add(width);
  look.Add(height);
}

void Image::AddLook(Look& look) const {
  Layer::AddLook(look);
  // The image counts by its address, not its pixels: assigning another image object changes the
  // look, changing pixels in place would not.
  look.Add(image);
}

void Checkbox::AddLook(Look& look) const {
  Layer::AddLook(look);
  look.Add(background);
  look.Add(checkedImage);
  look.Add(checked);
}

void Button::AddLook(Look& look) const {
  Layer::AddLook(look);
  look.Add(state);
  // All four images count although only the state's one is drawn; a change to another costs at
  // most a needless redraw.
  for (const ImageRef* image : {&imageDisabled, &imageUp, &imageDown, &imageHover}) look.Add(*image);
  look.Add(text);
  look.Add(face);
  look.Add(size);
  for (const Color* color : {&textColorUp, &textColorDown, &textColorHover, &textColorDisabled}) look.Add(*color);
}

void Label::AddLook(Look& look) const {
  Layer::AddLook(look);
  look.Add(text);
  look.Add(color);
  look.Add(face);
  look.Add(size);
  look.Add(layout);
}

void Status::AddLook(Look& look) const {
  Label::AddLook(look);
  look.Add(alternative);
  look.Add(statusImage);
  look.Add(alternativeColor);
  look.Add(imageBox);
}

void Link::AddLook(Look& look) const {
  Label::AddLook(look);
  look.Add(state);
  look.Add(visited);
  for (const Color* shade : {&highlightColor, &downColor, &visitedColor}) look.Add(*shade);
  look.Add(linkImage);
  look.Add(imageBox);
}

void Progress::AddLook(Look& look) const {
  Layer::AddLook(look);
  look.Add(percent);
  for (const ImageRef* image : {&imageEmpty, &imageFull, &imageLead}) look.Add(*image);
  look.Add(leadBox);
  look.Add(barRange);
}

void Image::Render(platform::Canvas& canvas) { platform::DrawImage(canvas, image.get(), x, y, width, height); }

void Checkbox::Render(platform::Canvas& canvas) {
  platform::DrawImage(canvas, background.get(), x, y, width, height);
  if (checked) platform::DrawImage(canvas, checkedImage.get(), x, y, width, height);
}

void Button::Render(platform::Canvas& canvas) {
  const ImageRef* image = &imageDisabled;
  const Color* color = &textColorDisabled;
  switch (state) {
    case kUp:
      image = &imageUp;
      color = &textColorUp;
      break;
    case kDown:
      image = &imageDown;
      color = &textColorDown;
      break;
    case kHover:
      image = &imageHover;
      color = &textColorHover;
      break;
    default:
      break;
  }
  platform::DrawImage(canvas, image->get(), x, y, width, height);
  if (!text.empty()) platform::DrawText(canvas, text, FontOf(face, size), *color, {x, y, width, height}, kButtonLayout, false);
}

void Label::Render(platform::Canvas& canvas) {
  platform::DrawText(canvas, text, FontOf(face, size), color, {x, y, width, height}, layout, false);
}

void Status::Render(platform::Canvas& canvas) {
  if (!alternative) {
    Label::Render(canvas);
    return;
  }
  const platform::Font font = FontOf(face, size);
  if (statusImage) {
    platform::DrawImage(canvas, statusImage.get(), x, y + imageBox.y, imageBox.width, imageBox.height);
    // The text gives up the image's width and a gap of 4 points: with an image 16 wide in a status
    // 200 wide, it starts 20 points in and has 180 left.
    const float shift = imageBox.width + 4.0f;
    platform::DrawText(canvas, text, font, alternativeColor, {x + shift, y, width - shift, height}, layout, false);
  } else {
    platform::DrawText(canvas, text, font, alternativeColor, {x, y, width, height}, layout, false);
  }
}

void Link::Render(platform::Canvas& canvas) {
  // Visited replaces only the normal colour; hover and down take precedence over it.
  const Color* shown = visited ? &visitedColor : &color;
  if (state == kHover) {
    shown = &highlightColor;
  } else if (state == kDown) {
    shown = &downColor;
  }
  platform::DrawText(canvas, text, FontOf(face, size), *shown, {x, y, width, height}, layout, linkImage.get(),
                     imageBox);
}

void Progress::Render(platform::Canvas& canvas) {
  platform::DrawImage(canvas, imageEmpty.get(), x, y, width, height);
  if (percent <= 0) return;
  // The filled part ends at the bar range's share of the percent, never
  // past the bounds; the full image shows unscaled up to there.
  const float filled = std::min(static_cast<float>(percent) * barRange.width + barRange.x, width);
  // With a bar range at 10 and 400 wide, half done fills up to 0.5 * 400 + 10 = 210.
  platform::DrawPartialImage(canvas, imageFull.get(), x, y, 0, 0, filled, height, filled, height);
  if (percent >= 1.0) return;
  // The lead image ends lead-box width past the fill's end and never
  // starts left of the bar range.
  const float start = std::max(barRange.x, leadBox.x + filled);
  // Take a lead box at x -20, 30 wide, and a bar range at 10. Filled to 210, the lead starts at
  // 190 and all 30 points show. Filled to 15, the start is held at 10 and 15 - 10 - 20 + 30 = 15
  // points show, so the image's left 15 are skipped and its right end stays at 25.
  const float shown = filled - start + leadBox.x + leadBox.width;
  platform::DrawPartialImage(canvas, imageLead.get(), x + start, y + leadBox.y + barRange.y, leadBox.width - shown, 0,
                             shown, leadBox.height, shown, leadBox.height);
}

}  // namespace ui
