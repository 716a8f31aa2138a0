// Platform::Bundle — application bundles, in place of the target's bundle
// services.
//
// A bundle is a directory laid out as
//   Name.app/Contents/Info.plist          its information dictionary
//   Name.app/Contents/MacOS/<executable>  the program
//   Name.app/Contents/Resources/          what the program ships
// The executable is named by the dictionary's "CFBundleExecutable"; without
// one it is the bundle's name without its extension. A name that would lead
// out of Contents/MacOS (one holding '/', or "." or "..") names no
// executable.
//
// A program that does not lie in a bundle's Contents/MacOS has its own
// directory as its main bundle, as on the target.
//
// Paths are plain texts with '/' separators; an empty result means "none".
// Nothing here keeps state; every function may be called from any thread.
#pragma once

#include "propertylist/PropertyList.h"

#include <string>

namespace Platform::Bundle {

// The bundle's Contents/Info.plist; false when it is missing or unreadable.
bool ReadInfoDictionary(const std::string& bundlePath, PropertyList::Value& info);

// The bundle's executable when it exists as a regular file, else "".
std::string ExecutablePath(const std::string& bundlePath);

// The bundle whose Contents/MacOS holds the executable, or "" when the
// executable does not lie in one. Purely textual: nothing is looked up.
std::string BundlePathForExecutable(const std::string& executable);

// The running program's main bundle: the bundle its executable lies in,
// else the executable's directory; "" when the executable cannot be found.
std::string MainBundlePath();

// The running program's executable (all links resolved); "" when unknown.
std::string MainExecutablePath();

}  // namespace Platform::Bundle
