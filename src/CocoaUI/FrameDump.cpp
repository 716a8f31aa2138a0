// The first frame of each window state, written as it was drawn.
#include "CocoaUI/FrameDump.h"

#include "BootstrapperLib/Window/GuiController.h"
#include "canvas/CairoCanvas.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

// Makes the folder, then returns a frame observer that compares the window's state with the last
// one seen and writes a numbered PNG when they differ.
std::function<void(GuiController&, platform::ImageCanvas&)> FrameDump(const std::string& folder) {
  mkdir(folder.c_str(), 0755);
  struct Progress {
    int written = 0;
    int lastState = -1;
  };
  // Copies of the returned function share this record through the pointer, so numbering stays in
  // step.
  auto progress = std::make_shared<Progress>();
  return [folder, progress](GuiController& gui, platform::ImageCanvas& frame) {
    const int state = gui.get_state();
    if (state == progress->lastState) return;
    progress->lastState = state;
    char name[64];
    // The number rises before the write, so a failed write still uses one up.
    std::snprintf(name, sizeof name, "/%02d-%s.png", ++progress->written,
                  GuiController::get_state_string(static_cast<GuiController::UiState>(state)));
    if (!frame.WritePng(folder + name)) std::fprintf(stderr, "frame dump: cannot write %s%s\n", folder.c_str(), name);
  };
}
