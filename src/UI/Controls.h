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
// This header holds the controls' data and the defaults of their virtual
// operations: what the window controller relies on. The window's side
// (building screens from their descriptions, drawing on the canvas, the
// mouse reactions of each control) overrides and adds to it.
//
// Coordinates and sizes are points, y up from the lower-left corner of the
// window's content. Colours are sRGB components 0..1, boxes x, y, width,
// height. A control is changed only on the main thread or under the window
// controller's lock.
#pragma once

#include "Tarnwick/URL.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class Canvas;  // the window's drawing surface
class Image;   // a loaded image resource
}  // namespace platform

namespace ui {

struct Color {
  float red = 0, green = 0, blue = 0, alpha = 0;
};

struct Box {
  float x = 0, y = 0, width = 0, height = 0;
};

using ImageRef = std::shared_ptr<platform::Image>;  // null: no image (draws nothing)

// An invisible area that takes clicks; the root of every control.
class Layer {
 public:
  virtual ~Layer() = default;
  // Inside the bounds: x <= px < x + width and y <= py < y + height.
  virtual bool Hit(float px, float py) { return x <= px && px < x + width && y <= py && py < y + height; }
  virtual void Render(platform::Canvas& /*canvas*/) {}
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

  ImageRef image;
};

// An image whose drag box moves the window.
class Frame : public Image {
 public:
  bool Mouse() override { return true; }

  Box dragBox;
  std::function<void(float, float)> onDrag;  // the mouse position; empty until bound
};

class Button : public Layer {
 public:
  enum State : int32_t { kDisabled = 1, kUp = 2, kDown = 4, kHover = 8 };

  bool Track() override { return true; }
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
  ImageRef background, checkedImage;
  bool checked = false;
};

class Progress : public Layer {
 public:
  double percent = 0;  // 0..1
  ImageRef imageEmpty, imageFull, imageLead;
  Box leadBox;
  Box barRange;  // x offset, y offset and width of the filled part
};

class Label : public Layer {
 public:
  bool Mouse() override { return false; }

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

  Layer* captured = nullptr;  // received the last mouse-down
  Layer* hover = nullptr;     // received the last mouse-entered

 private:
  std::string m_name;
  std::vector<std::unique_ptr<Layer>> m_layers;
  std::map<std::string, Layer*> m_ids;
};

}  // namespace ui
