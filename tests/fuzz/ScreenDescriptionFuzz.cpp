// The screen descriptions: the input is parsed as one, the screen is drawn
// on a recording canvas, its look is taken and the mouse is routed to it
// at points and with presses the input also gives. Nothing may crash, and
// an unchanged screen must keep its look.
#include "UI/ScreenLoader.h"
#include "canvas/RecordingCanvas.h"
#include "canvas/Resources.h"
#include "workspace/Workspace.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// A link clicked without a callback opens its URL: here nothing opens.
class NoURLOpener : public Platform::Workspace::URLOpener {
 public:
  bool Open(const char*) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Images are looked for in a folder that has none.
  platform::SetResourceFolder("/nonexistent-screen-resources");
  static NoURLOpener opener;
  Platform::Workspace::SetURLOpener(&opener);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ui::Screen screen("fuzz");
  ui::Parse(screen, text);
  platform::RecordingCanvas canvas;
  ui::Render(canvas, screen);
  const uint64_t look = ui::LookOf(screen);
  if (ui::LookOf(screen) != look) std::abort();
  // The last bytes as mouse positions, pressed and released.
  for (size_t i = 0; i + 2 <= size && i < 32; i += 2) {
    const float x = static_cast<float>(data[size - 1 - i]) * 2, y = static_cast<float>(data[size - 2 - i]) * 1.5f;
    screen.MouseEntered(x, y);
    screen.MouseDown(x, y);
    screen.MouseDragged(x + 3, y - 3);
    screen.MouseUp(x + 3, y - 3);
    screen.MouseExited(x, y);
  }
  ui::Render(canvas, screen);
  return 0;
}
