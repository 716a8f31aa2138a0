// The first frame of each window state, drawn again headless and written.
#include "CocoaUI/FrameDump.h"

#include "BootstrapperLib/Window/GuiController.h"
#include "UI/Controls.h"
#include "canvas/CairoCanvas.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

std::function<void(GuiController&, ui::Screen&)> FrameDump(const std::string& folder) {
  mkdir(folder.c_str(), 0755);
  struct Progress {
    int written = 0;
    int lastState = -1;
  };
  auto progress = std::make_shared<Progress>();
  return [folder, progress](GuiController& gui, ui::Screen& screen) {
    const int state = gui.get_state();
    if (state == progress->lastState || screen.layers().empty()) return;
    progress->lastState = state;
    const ui::Layer& first = *screen.layers().front();
    platform::ImageCanvas canvas(static_cast<int>(first.width), static_cast<int>(first.height));
    ui::Render(canvas, screen);
    char name[64];
    std::snprintf(name, sizeof name, "/%02d-%s.png", ++progress->written,
                  GuiController::get_state_string(static_cast<GuiController::UiState>(state)));
    if (!canvas.WritePng(folder + name)) std::fprintf(stderr, "frame dump: cannot write %s%s\n", folder.c_str(), name);
  };
}
