// ui — the controls of the installer's screens and the screen that holds
// them.
//
// A screen is an ordered list of controls built from a JSON description
// (later controls draw above earlier ones) with an index of the controls by
// id. The window controller finds controls by id, changes their texts,
// visibility and states, and binds the actions of buttons, links and frames
// to its own operations; the view draws the controls and routes mouse
// input to them.
//
// This header holds the controls' data, the defaults of their virtual
// operations (what the window controller relies on) and the controls' own
// drawing and mouse reactions (Rendering.cpp, Input.cpp). Screens are built
// from their descriptions by ScreenLoader.h.
//
// Coordinates and sizes are points, y up from the lower-left corner of the
// window's content. Colours are sRGB components 0..1, boxes x, y, width,
// height. A control is changed only on the main thread or under the window
// controller's lock.
#pragma once

#include "Tarnwick/URL.h"
#include "canvas/Canvas.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ui {

using Color = platform::Color;
using Box = platform::Rect;

using ImageRef = std::shared_ptr<platform::Image>;  // null: no image (draws nothing)

// What a control's drawing depends on, folded into one number (64-bit
// FNV-1a): two equal looks draw the same pixels, so the window can keep a
// frame while its screen's look stays the same.
struct Look {
  uint64_t hash = 0xCBF29CE484222325ull;
  void Add(const void* data, size_t size) {
    for (size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<const unsigned char*>(data)[i]) * 0x100000001B3ull;
  }
  void Add(const std::string& text) {
    Add(text.size());
    Add(text.data(), text.size());
  }
  void Add(const std::vector<bool>& flags) {
    Add(flags.size());
    for (const bool flag : flags) Add(flag);
  }
  template <class T>
  void Add(const T& value) {
    static_assert((std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>) ||
                  std::is_floating_point_v<T>);
    Add(&value, sizeof value);
  }
  void Add(const Color& color) { Add(&color, sizeof color); }
  void Add(const Box& box) { Add(&box, sizeof box); }
  void Add(const ImageRef& image) { Add(static_cast<const void*>(image.get())); }
};

// An invisible area that takes clicks; the root of every control.
class Layer {
 public:
  virtual ~Layer() = default;
  // Inside the bounds: x <= px < x + width and y <= py < y + height.
  virtual bool Hit(float px, float py) { return x <= px && px < x + width && y <= py && py < y + height; }
  virtual void Render(platform::Canvas& /*canvas*/) {}
  // Adds what `Render` depends on (the bounds and visibility here).
  virtual void AddLook(Look& look) const;
  // Whether the control takes mouse input.
  virtual bool Mouse() { return true; }
  virtual void OnMouseDown(float /*px*/, float /*py*/) {}
  virtual void OnMouseUp(float /*px*/, float /*py*/) {}
  virtual void OnMouseDrag(float /*px*/, float /*py*/) {}
  virtual void OnMouseEntered(float /*px*/, float /*py*/) {}
  virtual void OnMouseExited(float /*px*/, float /*py*/) {}
  // Whether the control wants hover tracking.
  virtual bool Track() { return false; }

  float x = 0, y = 0, width = 0, height = 0;
  bool visible = true;
  std::string id;
  std::string action;  // bound by the window controller by its FNV-1a hash
};

class Image : public Layer {
 public:
  bool Mouse() override { return false; }
  // The image scaled into the bounds.
  void Render(platform::Canvas& canvas) override;
  void AddLook(Look& look) const override;

  ImageRef image;
};

// An image whose drag box moves the window.
class Frame : public Image {
 public:
  bool Mouse() override { return true; }
  // Inside the bounds and the drag box.
  bool Hit(float px, float py) override;
  // Calls the drag callback with the position, when bound.
  void OnMouseDrag(float px, float py) override;

  Box dragBox;
  std::function<void(float, float)> onDrag;  // the mouse position; empty until bound
};

class Button : public Layer {
 public:
  enum State : int32_t { kDisabled = 1, kUp = 2, kDown = 4, kHover = 8 };

  bool Track() override { return true; }
  // The image of the state (any other state draws as disabled), then the
  // text in the state's colour, clipped and centred both ways.
  void Render(platform::Canvas& canvas) override;
  void AddLook(Look& look) const override;
  // Unless disabled: down on a press; on the release a click when it is
  // still over a pressed button, then hover or up; hover while the mouse
  // is over it.
  void OnMouseDown(float px, float py) override;
  void OnMouseUp(float px, float py) override;
  void OnMouseEntered(float px, float py) override;
  void OnMouseExited(float px, float py) override;
  // Calls the click callback, when bound.
  virtual void Click() {
    if (onClick) onClick(this);
  }

  int32_t state = kDisabled;
  ImageRef imageDisabled, imageUp, imageDown, imageHover;
  std::function<void(Button*)> onClick;
  std::string text;  // already localised
  std::string face;  // font name; "" the default face
  float size = 0;
  Color textColorUp, textColorDown, textColorHover, textColorDisabled;
};

class Checkbox : public Layer {
 public:
  // The background, and the check mark over it when checked.
  void Render(platform::Canvas& canvas) override;
  void AddLook(Look& look) const override;
  // A press toggles the check.
  void OnMouseDown(float px, float py) override;

  ImageRef background, checkedImage;
  bool checked = false;
};

class Progress : public Layer {
 public:
  // The empty bar, the full one up to the percent, and the lead image at
  // the end of the filled part.
  void Render(platform::Canvas& canvas) override;
  void AddLook(Look& look) const override;

  double percent = 0;  // 0..1
  ImageRef imageEmpty, imageFull, imageLead;
  Box leadBox;
  Box barRange;  // x offset, y offset and width of the filled part
};

class Label : public Layer {
 public:
  bool Mouse() override { return false; }
  void Render(platform::Canvas& canvas) override;
  void AddLook(Look& look) const override;

  std::string text;  // already localised
  Color color;
  std::string face;
  float size = 0;
  // 0 clip lines, 1 centre horizontally, 2 centre vertically, 3 truncate in
  // the middle; a flag beyond the list counts as false.
  std::vector<bool> layout;
};

// A label with a second look ("alternative"), switched by the controller.
class Status : public Label {
 public:
  // As a label; in the alternative look in its colour, after the status
  // image when it has one.
  void Render(platform::Canvas& canvas) override;
  void AddLook(Look& look) const override;

  bool alternative = false;
  ImageRef statusImage;
  Color alternativeColor;
  Box imageBox;
};

class Link : public Label {
 public:
  enum State : int32_t { kNormal = 1, kDown = 2, kHover = 4 };

  bool Mouse() override { return true; }
  bool Track() override { return true; }
  // The text in the colour of the state (visited when it was), followed by
  // the link image.
  void Render(platform::Canvas& canvas) override;
  void AddLook(Look& look) const override;
  // Down on a press; a click (and visited) on a release still over a
  // pressed link; hover while the mouse is over it.
  void OnMouseDown(float px, float py) override;
  void OnMouseUp(float px, float py) override;
  void OnMouseEntered(float px, float py) override;
  void OnMouseExited(float px, float py) override;
  // The click callback when bound, else opens the url with the system's
  // handler.
  void Click() {
    if (onClick) {
      onClick(this);
    } else if (!url.empty()) {
      Tarnwick::URL::LaunchURL(url.c_str());
    }
  }

  Color highlightColor, downColor, visitedColor;
  int32_t state = kNormal;
  bool visited = false;
  std::function<void(Link*)> onClick;
  ImageRef linkImage;
  Box imageBox;
  std::string url;
};

// One screen: its controls in drawing order and the index by id (the first
// control with an id keeps it). The screen owns its controls.
class Screen {
 public:
  explicit Screen(std::string name) : m_name(std::move(name)) {}
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  const std::string& name() const { return m_name; }
  const std::vector<std::unique_ptr<Layer>>& layers() const { return m_layers; }

  // Adds a control above the others; returns it.
  Layer* Append(std::unique_ptr<Layer> layer) {
    Layer* added = layer.get();
    m_layers.push_back(std::move(layer));
    if (!added->id.empty()) m_ids.emplace(added->id, added);
    return added;
  }

  // The control with the id when it is a T; null otherwise.
  template <class T>
  T* GetById(const std::string& id) const {
    const auto found = m_ids.find(id);
    return found == m_ids.end() ? nullptr : dynamic_cast<T*>(found->second);
  }

  // The mouse, in the window's coordinates. A press goes to the topmost
  // visible control that takes the mouse and is hit, which is captured:
  // drags and the release go to it. Entering makes the control under the
  // mouse the hovered one, leaving leaves it.
  void MouseDown(float px, float py);
  void MouseUp(float px, float py);
  void MouseDragged(float px, float py);
  void MouseEntered(float px, float py);
  void MouseExited(float px, float py);

  Layer* captured = nullptr;  // received the last mouse-down
  Layer* hover = nullptr;     // received the last mouse-entered

 private:
  std::string m_name;
  std::vector<std::unique_ptr<Layer>> m_layers;
  std::map<std::string, Layer*> m_ids;
};

// Draws the screen as the window shows it: transparent first, then every
// visible control in order.
void Render(platform::Canvas& canvas, const Screen& screen);
// The look of everything `Render` draws of the screen.
uint64_t LookOf(const Screen& screen);

}  // namespace ui
