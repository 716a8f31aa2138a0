// The frame dump: with TARNWICK_FRAME_DUMP naming a folder, the window
// writes the first frame of each state it shows as a PNG there,
// "<n>-<state>.png" in the order shown ("01-bootstrap.png",
// "02-landing.png", ...): the very picture the window shows.
// For looking at a run, and for tests that compare what a run showed.
#pragma once

#include <functional>
#include <string>

class GuiController;

namespace platform {
class ImageCanvas;
}

inline constexpr char kFrameDumpVariable[] = "TARNWICK_FRAME_DUMP";

// The frame observer of the view that dumps into the folder (made when
// missing, 0755).
std::function<void(GuiController&, platform::ImageCanvas&)> FrameDump(const std::string& folder);
