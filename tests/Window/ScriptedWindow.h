// A window for the view and the application delegate that records what it
// is asked and answers as the test sets: its frame, the screen it is on,
// where the mouse is and what the folder chooser returns. No display.
#pragma once

#include "shell/Menu.h"
#include "shell/Window.h"

#include <optional>
#include <string>
#include <vector>

namespace WindowTest {

class ScriptedWindow : public Platform::Shell::Window {
 public:
  void SetEvents(Platform::Shell::WindowEvents* events) override { this->events = events; }
  void SetTitle(const std::string& text) override { title = text; }
  void SetMenu(std::shared_ptr<Platform::Shell::Menu> popup) override { menu = std::move(popup); }
  Platform::Shell::Frame GetFrame() const override { return frame; }
  void SetFrame(const Platform::Shell::Frame& to) override {
    frame = to;
    frames.push_back(to);
  }
  void SetOrigin(const Platform::Shell::Point& origin) override { SetFrame({origin.x, origin.y, frame.width, frame.height}); }
  void Center() override { ++centred; }
  Platform::Shell::ScreenInfo Screen() const override { return screen; }
  Platform::Shell::Point MouseLocationOnScreen() const override { return mouse; }
  void MakeKeyAndOrderFront() override { ++shown; }
  bool IsVisible() const override { return shown > 0; }
  bool IsMiniaturized() const override { return miniaturized; }
  void Miniaturize() override { miniaturized = true; }
  void Deminiaturize() override { miniaturized = false; }
  void SetNeedsDisplay() override { ++redraws; }
  void SetTrackingAreas(const std::vector<Platform::Shell::Frame>& areas) override { trackingAreas = areas; }
  std::optional<std::string> ChooseFolder(const Platform::Shell::FolderRequest& request) override {
    requests.push_back(request);
    return chosenFolder;
  }

  Platform::Shell::WindowEvents* events = nullptr;
  std::string title;
  std::shared_ptr<Platform::Shell::Menu> menu;
  Platform::Shell::Frame frame{100, 400, 400, 300};
  std::vector<Platform::Shell::Frame> frames;
  // A 1440 x 900 screen with a 22-point menu bar along its top.
  Platform::Shell::ScreenInfo screen{{0, 0, 1440, 900}, {0, 0, 1440, 878}, 22};
  Platform::Shell::Point mouse;
  std::vector<Platform::Shell::Frame> trackingAreas;
  std::vector<Platform::Shell::FolderRequest> requests;
  std::optional<std::string> chosenFolder;
  int centred = 0, shown = 0, redraws = 0;
  bool miniaturized = false;
};

}  // namespace WindowTest
