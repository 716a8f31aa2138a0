// The mouse on a screen: which control gets each event, and how each
// control reacts.
#include "UI/Controls.h"

namespace ui {
namespace {

// The topmost visible control that takes the mouse and is hit there.
Layer* Candidate(const std::vector<std::unique_ptr<Layer>>& layers, float px, float py) {
  // Controls are stored in drawing order, so walking from the back meets the one drawn last first.
  // Plain images and labels refuse the mouse, so a press on them reaches the control below.
  for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
    if ((*layer)->visible && (*layer)->Mouse() && (*layer)->Hit(px, py)) return layer->get();
  }
  return nullptr;
}

}  // namespace

void Screen::MouseDown(float px, float py) {
  Layer* target = Candidate(m_layers, px, py);
  if (!target) return;  // the capture stays as it was
  captured = target;
  target->OnMouseDown(px, py);
}

void Screen::MouseUp(float px, float py) {
  if (Layer* held = captured) {
    // Released before the call, so a click callback run from it already finds no capture.
    captured = nullptr;
    // The held control gets the release even when the mouse has left it, and decides by its own
    // hit test whether that was a click.
    held->OnMouseUp(px, py);
  } else if (Layer* target = Candidate(m_layers, px, py)) {
    target->OnMouseUp(px, py);
  }
}

void Screen::MouseDragged(float px, float py) {
  if (captured) captured->OnMouseDrag(px, py);
}

void Screen::MouseEntered(float px, float py) {
  Layer* target = Candidate(m_layers, px, py);
  if (!target) return;
  hover = target;
  target->OnMouseEntered(px, py);
}

void Screen::MouseExited(float px, float py) {
  if (Layer* left = hover) {
    hover = nullptr;
    left->OnMouseExited(px, py);
  }
}

bool Frame::Hit(float px, float py) {
  // The drag box is in the window's coordinates like the bounds, not relative to the frame.
  return Layer::Hit(px, py) && dragBox.x <= px && px < dragBox.x + dragBox.width && dragBox.y <= py &&
         py < dragBox.y + dragBox.height;
}

void Frame::OnMouseDrag(float px, float py) {
  if (onDrag) onDrag(px, py);
}

void Button::OnMouseDown(float, float) {
  if (state != kDisabled) state = kDown;
}

void Button::OnMouseUp(float px, float py) {
  if (state == kDisabled) return;
  const bool over = Hit(px, py);
  if (over && state == kDown) Click();
  state = over ? kHover : kUp;
}

void Button::OnMouseEntered(float, float) {
  if (state != kDisabled) state = kHover;
}

void Button::OnMouseExited(float, float) {
  // A button held down stays down when the mouse leaves, so coming back and releasing over it
  // still clicks.
  if (state == kHover) state = kUp;
}

void Checkbox::OnMouseDown(float, float) { checked = !checked; }

void Link::OnMouseDown(float, float) { state = kDown; }

void Link::OnMouseUp(float px, float py) {
  const bool over = Hit(px, py);
  // Without a preceding press on this link, a release over it only sets the hover state.
  if (over && state == kDown) {
    visited = true;
    Click();
  }
  state = over ? kHover : kNormal;
}

void Link::OnMouseEntered(float, float) { state = kHover; }

void Link::OnMouseExited(float, float) {
  if (state == kHover) state = kNormal;
}

}  // namespace ui
