// The window's content: drawing, input, sizing and dragging.
#include "CocoaUI/BootstrapperView.h"

#include "BootstrapperLib/Window/GuiController.h"
#include "UI/Controls.h"
#include "canvas/CairoCanvas.h"
#include "shell/Window.h"

#include <cmath>

using Platform::Shell::Frame;
using Platform::Shell::Point;

BootstrapperView::BootstrapperView(Platform::Shell::Window& window) : m_window(window) {}

// Asked anew by each method, because the controller's current screen may change. A non-null result
// also proves that m_gui is set, which the callers rely on when they take its lock.
ui::Screen* BootstrapperView::Current() const { return m_gui ? m_gui->current_screen() : nullptr; }

BootstrapperView::~BootstrapperView() = default;

// Renders into an off-screen picture and copies that to the window. The controller's lock is held
// from reading the layers to the observer's call.
void BootstrapperView::Draw(platform::Canvas& canvas) {
  canvas.Clear();  // whatever the last frame left
  ui::Screen* screen = Current();
  if (!screen || screen->layers().empty()) return;
  Tarnwick::Lock::ScopedMutex lock(m_gui->lock());
  // The first layer sets the size of the whole picture, as it sets the window's size in resize.
  const ui::Layer& first = *screen->layers().front();
  const int width = static_cast<int>(first.width), height = static_cast<int>(first.height);
  const uint64_t look = ui::LookOf(*screen);
  if (!m_frame || m_frame->width() != width || static_cast<int>(m_frame->height()) != height) {
    m_frame = std::make_unique<platform::ImageCanvas>(width, height);
    // The complement always differs from the look itself, so a new, blank picture is certain to be
    // rendered below.
    m_frameLook = ~look;
  }
  // An unchanged look skips the rendering, and the picture from an earlier draw is shown again.
  if (look != m_frameLook) {
    ui::Render(*m_frame, *screen);
    m_frameLook = look;
  }
  const platform::Rect whole{0, 0, static_cast<float>(width), static_cast<float>(height)};
  canvas.DrawImage(m_frame->picture(), whole, whole);
  // Called on every completed draw, also when the picture was not rendered anew.
  if (m_frameObserver) m_frameObserver(*m_gui, *m_frame);
}

// The shared path of the mouse events: the member pointer selects the screen's handler, which runs
// under the controller's lock. Without a screen the event is dropped.
void BootstrapperView::Route(const Point& location, void (ui::Screen::*event)(float, float)) {
  ui::Screen* screen = Current();
  if (!screen) return;
  Tarnwick::Lock::ScopedMutex lock(m_gui->lock());
  (screen->*event)(static_cast<float>(location.x), static_cast<float>(location.y));
}

void BootstrapperView::MouseDown(const Point& location) {
  // The press point in the window, which dragWindow keeps under the mouse.
  if (Current()) m_location = location;
  Route(location, &ui::Screen::MouseDown);
}

void BootstrapperView::MouseUp(const Point& location) {
  if (Current()) m_location = location;
  Route(location, &ui::Screen::MouseUp);
}

// Does not update m_location: dragWindow measures from the press point, and moving that along
// would spoil the offset.
void BootstrapperView::MouseDragged(const Point& location) { Route(location, &ui::Screen::MouseDragged); }

void BootstrapperView::MouseEntered(const Point& location) { Route(location, &ui::Screen::MouseEntered); }

void BootstrapperView::MouseExited(const Point& location) { Route(location, &ui::Screen::MouseExited); }

bool BootstrapperView::KeyDown(uint32_t character) {
  if (!Current()) return false;
  // Only Return and Enter advance the controller; other keys are answered with false, as is any
  // key while there is no screen.
  if (character != Platform::Shell::kKeyReturn && character != Platform::Shell::kKeyEnter) return false;
  m_gui->advance();
  return true;
}

void BootstrapperView::CloseRequested() {
  if (m_closeRequest) m_closeRequest();
}

// Lists the layers that want tracking from last to first. Without a screen the window is given an
// empty list.
void BootstrapperView::createTrackingArea() {
  std::vector<Frame> areas;
  if (ui::Screen* screen = Current()) {
    const auto& layers = screen->layers();
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
      if ((*layer)->Track()) areas.push_back({(*layer)->x, (*layer)->y, (*layer)->width, (*layer)->height});
    }
  }
  m_window.SetTrackingAreas(areas);
}

// Growth is spread evenly around the old window, while shrinking keeps the origin. From 500 to 600
// wide, x moves left by 50.
void BootstrapperView::resize() {
  ui::Screen* screen = Current();
  if (!screen || screen->layers().empty()) return;
  const ui::Layer& first = *screen->layers().front();
  const double width = first.width, height = first.height;
  Frame frame = m_window.GetFrame();
  if (height > frame.height) {
    const Platform::Shell::ScreenInfo info = m_window.Screen();
    const double top = std::trunc(info.frame.y + info.frame.height) - std::trunc(info.menuBarHeight);
    // Screen y grows upwards, so the smaller value keeps the window below the menu bar. With top
    // at 778 and growth from 350 to 450 high, y 400 would become 350, but 778 - 450 gives 328,
    // which wins.
    frame.y = std::min(top - height, frame.y - (height - frame.height) * 0.5);
  }
  if (width > frame.width) frame.x -= (width - frame.width) * 0.5;
  m_window.SetFrame({frame.x, frame.y, width, height});
  m_window.SetNeedsDisplay();
}

// Puts the origin where the press point lies under the mouse: mouse (700, 500) and press (100, 40)
// give (600, 460). Only the top edge is limited: if the visible area ends at 778, a window 350
// high is held at y 428.
void BootstrapperView::dragWindow() {
  const Point mouse = m_window.MouseLocationOnScreen();
  const Frame frame = m_window.GetFrame();
  const Frame visible = m_window.Screen().visibleFrame;
  Point origin{mouse.x - m_location.x, mouse.y - m_location.y};
  if (origin.y + frame.height > visible.y + visible.height) origin.y = visible.y + visible.height - frame.height;
  m_window.SetOrigin(origin);
}

// A screen without this control is left alone, so the call is harmless on screens that show no
// progress. The value is stored as given, with no scaling or range check.
void BootstrapperView::setProgress(double progress) {
  ui::Screen* screen = Current();
  if (auto* bar = screen ? screen->GetById<ui::Progress>("bootstrap_progress") : nullptr) bar->percent = progress;
}

void BootstrapperView::setProgressMessage(const std::string& text) {
  ui::Screen* screen = Current();
  if (auto* label = screen ? screen->GetById<ui::Label>("bootstrap_text") : nullptr) label->text = text;
}

void BootstrapperView::setError(const std::string& text) {
  ui::Screen* screen = Current();
  if (auto* label = screen ? screen->GetById<ui::Label>("error_text") : nullptr) label->text = text;
}

// Changes only the text the link shows; no other property of the link is touched here.
void BootstrapperView::setErrorURL(const std::string& text) {
  ui::Screen* screen = Current();
  if (auto* link = screen ? screen->GetById<ui::Link>("error_link") : nullptr) link->text = text;
}
