// The resources of the application bundle that the window reads: PNG
// images and the JSON descriptions of its screens.
//
// Resources are files of the resource folder: the main bundle's
// Contents/Resources, or the folder `SetResourceFolder` names (tests and
// tools). A resource name is a plain file name without its extension: a
// name holding '/' or NUL, or one that is "", "." or "..", names nothing,
// so a description can never reach outside the folder.
//
// Images are read once and shared: every later load of the same name gives
// the same image, until the folder changes.
//
// Threads: any; the image cache has its own lock.
#pragma once

#include <memory>
#include <string>

namespace platform {

class Image;

// The folder resources are read from ("" when the bundle is unknown).
std::string ResourceFolder();
// Reads resources from `folder` from now on ("": the bundle's again).
void SetResourceFolder(const std::string& folder);

// The image resource `name` (read from "<name>.png"); null when it is
// missing, not a PNG or not a plain name.
std::shared_ptr<Image> LoadImage(const std::string& name);

// The resource of a screen: "screen.install", "screen.splash",
// "screen.interstitial", "screen.options" and "screen.bootstrap" for those
// five names, "screen.error" for every other.
std::string ConvertAssetName(const std::string& screen);
// The text of the screen's description ("<resource>.json"); false, with an
// empty text, when it is missing or unreadable.
bool LoadJsonResource(const std::string& screen, std::string& text);

}  // namespace platform
