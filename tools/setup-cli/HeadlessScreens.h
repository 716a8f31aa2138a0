// The installer's screens built in code, with the controls (ids and
// actions) the window controller looks for: the window without its
// pictures, for setup-cli and the installer's tests.
#pragma once

#include "UI/Controls.h"

#include <memory>
#include <string>

namespace SetupCli {

// The screen of the name ("bootstrap", "splash", "install", "error",
// "interstitial"); any other name gives a screen with the window's frame
// and buttons only.
std::unique_ptr<ui::Screen> BuildScreen(const std::string& name);

}  // namespace SetupCli
