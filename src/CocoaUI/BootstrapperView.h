// BootstrapperView — the content of the installer's window: it draws the
// window controller's current screen, hands mouse and key input to the
// screen and the controller, sizes and drags the window, and offers the
// platform side (MacApp) setters for the bootstrap progress, the status
// line and the error texts.
//
// Every frame starts from a transparent window and draws each visible
// control of the current screen in order. The drawn screen is kept: while
// the screen's look (ui::LookOf) stays the same, a frame is the kept
// picture painted again. Drawing and the routing of mouse
// input hold the controller's lock, as the worker and the agent client's
// thread change the controls only under it: a frame never shows a text
// half-written, and a button's state is never changed by two threads at
// once. (A click's action therefore runs under the lock too; the lock is
// recursive, and the window's own timer keeps drawing through a folder
// chooser the action opens.)
//
// Without a controller or a current screen, input is ignored and keys go
// to the default handling.
//
// Threads: main thread only.
#pragma once

#include "shell/Window.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class GuiController;

namespace platform {
class ImageCanvas;
}

namespace ui {
class Screen;
}

class BootstrapperView : public Platform::Shell::WindowEvents {
 public:
  // The view of that window; it must outlive the view.
  explicit BootstrapperView(Platform::Shell::Window& window);
  ~BootstrapperView() override;

  void initGui(GuiController* gui) { m_gui = gui; }
  // Called with the close box, and with anything else that asks the window
  // to close (null: nothing).
  void setCloseRequest(std::function<void()> request) { m_closeRequest = std::move(request); }
  // Called with every frame drawn, with the picture of the screen the
  // window shows (null: nothing).
  void setFrameObserver(std::function<void(GuiController&, platform::ImageCanvas&)> observer) {
    m_frameObserver = std::move(observer);
  }

  // Window events.
  void Draw(platform::Canvas& canvas) override;
  void MouseDown(const Platform::Shell::Point& location) override;
  void MouseUp(const Platform::Shell::Point& location) override;
  void MouseDragged(const Platform::Shell::Point& location) override;
  void MouseEntered(const Platform::Shell::Point& location) override;
  void MouseExited(const Platform::Shell::Point& location) override;
  // Return and the keypad's Enter advance the controller; other keys are
  // not handled.
  bool KeyDown(uint32_t character) override;
  void CloseRequested() override;

  // The areas of the current screen's controls that track the mouse,
  // visible or not, topmost first.
  void createTrackingArea();
  // Sizes the window to the current screen's first control. A window that
  // grows stays centred on its old centre but never reaches under the menu
  // bar; one that shrinks keeps its origin.
  void resize();
  // Moves the window with the mouse, keeping the point pressed under it;
  // only the top edge is held inside the screen's visible area.
  void dragWindow();

  // The controls of the current screen the platform side sets (a control
  // the screen lacks is skipped).
  void setProgress(double progress);                  // "bootstrap_progress"
  void setProgressMessage(const std::string& text);  // "bootstrap_text"
  void setError(const std::string& text);             // "error_text"
  void setErrorURL(const std::string& text);          // the shown text of "error_link"

  // Where the last press or release happened, in window coordinates.
  Platform::Shell::Point location() const { return m_location; }

 private:
  ui::Screen* Current() const;
  // Hands a mouse event to the current screen under the controller's lock.
  void Route(const Platform::Shell::Point& location, void (ui::Screen::*event)(float, float));

  Platform::Shell::Window& m_window;
  GuiController* m_gui = nullptr;
  Platform::Shell::Point m_location;
  std::function<void()> m_closeRequest;
  std::function<void(GuiController&, platform::ImageCanvas&)> m_frameObserver;
  std::unique_ptr<platform::ImageCanvas> m_frame;  // the screen as last drawn
  uint64_t m_frameLook = 0;
};
