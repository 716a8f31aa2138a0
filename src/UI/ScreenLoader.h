// Building the installer's screens from their JSON descriptions.
//
// A description is an object whose member "screen" is an array; each
// element is an object whose first member names the control's type
// ("frame", "button", "checkbox", "image", "label", "status", "link",
// "progress" or "layer", exactly) and holds its keys. Controls are added in
// order; an element of another type, or one that is not an object, is
// skipped. A key of the wrong JSON type leaves the control's default; a
// colour or box needs four numbers, "bounds" sets as many of x, y, width
// and height as it has. Texts and URLs are localisation keys, turned into
// the active language's text (an unknown key reads "{key}"); images are
// resources of the bundle (platform::LoadImage), null when missing.
//
// Failure: text that is not a JSON object, or one without a "screen"
// array, gives a screen without controls; nothing throws.
//
// Threads: any thread may build a screen; a built screen belongs to the
// window controller.
#pragma once

#include "UI/Controls.h"

#include <memory>
#include <string>

namespace ui {

// The localisation of texts and URLs (the installer's string table).
using LocalizeFunction = std::string (*)(const char* key);
extern LocalizeFunction g_locFunc;

// The face of a control whose description names none ("Tarnwick" until
// set).
void SetDefaultFontFace(const std::string& face);
std::string DefaultFontFace();

// The screen of the name from its description in the bundle's resources.
std::unique_ptr<Screen> LoadScreen(const std::string& name);
// Adds the controls the description text builds to the screen.
void Parse(Screen& screen, const std::string& description);

}  // namespace ui
