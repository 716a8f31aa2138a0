// Platform::Shell::Window — the installer's one window: borderless, with a
// transparent (RGBA) background, hidden until it is first brought to the
// front, drawn entirely by its owner.
//
// Coordinates follow the target. Screen frames and window frames are in
// points with y going up from the bottom-left corner of the whole screen;
// mouse locations given to `WindowEvents` are in the window's own y-up
// coordinates (0, 0 at its bottom-left corner). The window has no border,
// so its frame is its content.
//
// Events reach the owner's `WindowEvents` on the main thread: a draw with a
// canvas of the window's size, the left button's presses, releases and
// drags, the entering and leaving of tracking areas, keys, and the close
// request (which does not close the window). A right click pops up the
// window's menu, when it has one.
//
// `ChooseFolder` runs the folder chooser as a modal panel over the window;
// the shell's timers keep firing while it is open.
//
// `CreateToolkitWindow` makes the GTK window; tests of code that drives a
// window can give it a window of their own.
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Canvas;
}

namespace Platform::Shell {

class Menu;

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

// The screen the window is on.
struct ScreenInfo {
  Frame frame;             // the whole screen
  Frame visibleFrame;      // what panels and bars leave of it
  double menuBarHeight = 0;  // the bar along the top edge (0: none)
};

// Characters of keys that have no printable one, as the target numbers them.
enum KeyCharacter : uint32_t {
  kKeyEnter = 3,  // the keypad's Enter
  kKeyTab = 9,
  kKeyReturn = 13,
  kKeyEscape = 27,
  kKeyDelete = 127,
};

class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual void Draw(platform::Canvas& canvas) = 0;
  virtual void MouseDown(const Point& /*location*/) {}
  virtual void MouseUp(const Point& /*location*/) {}
  virtual void MouseDragged(const Point& /*location*/) {}
  virtual void MouseEntered(const Point& /*location*/) {}
  virtual void MouseExited(const Point& /*location*/) {}
  // A key went down: its character without modifiers (a code point, or a
  // `KeyCharacter`; 0 when it has none). True when handled.
  virtual bool KeyDown(uint32_t /*character*/) { return false; }
  // The user asked to close the window (the window stays).
  virtual void CloseRequested() {}
};

struct FolderRequest {
  std::string title;          // the panel's title
  std::string prompt;         // the button that confirms
  std::string startFolder;    // where the panel opens ("" or missing: its default)
  bool createFolders = true;  // offers a button that makes a new folder
};

class Window {
 public:
  virtual ~Window() = default;

  // Where the events go (null: nowhere); they must outlive their use.
  virtual void SetEvents(WindowEvents* events) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetMenu(std::shared_ptr<Menu> menu) = 0;

  virtual Frame GetFrame() const = 0;
  virtual void SetFrame(const Frame& frame) = 0;
  virtual void SetOrigin(const Point& origin) = 0;
  // Places the window in the middle of its screen, a little above centre.
  virtual void Center() = 0;
  virtual ScreenInfo Screen() const = 0;
  // The mouse, in screen coordinates.
  virtual Point MouseLocationOnScreen() const = 0;

  // Shows the window in front of the others and gives it the keys.
  virtual void MakeKeyAndOrderFront() = 0;
  virtual bool IsVisible() const = 0;
  virtual bool IsMiniaturized() const = 0;
  virtual void Miniaturize() = 0;
  virtual void Deminiaturize() = 0;

  // Asks for a draw soon (draws are coalesced to the display's pace).
  virtual void SetNeedsDisplay() = 0;
  // The areas (window coordinates) whose entering and leaving are reported;
  // replaces the earlier ones.
  virtual void SetTrackingAreas(const std::vector<Frame>& areas) = 0;

  // Runs the folder chooser modally; the chosen folder (a local path), or
  // nothing when the user cancelled.
  virtual std::optional<std::string> ChooseFolder(const FolderRequest& request) = 0;
};

// The GTK window of that frame, hidden. Needs `Application::Initialize`.
std::unique_ptr<Window> CreateToolkitWindow(const Frame& frame);

}  // namespace Platform::Shell
