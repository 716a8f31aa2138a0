// Platform::UserDefaults — the application's user defaults, in place of the
// target's defaults system.
//
// The defaults of an application live in one property list in the user's
// preferences folder: "<UserLibrary>/Preferences/<domain>.plist", whose
// root is a dictionary. The domain is the main bundle's "CFBundleIdentifier";
// a program without one uses its executable's file name. The file is read
// on every query (the defaults change rarely and are asked for rarely), so
// a value written by another program is seen at once.
//
// Nothing is written here: the defaults are the user's to set. A missing,
// unreadable or malformed file reads as no defaults. Every function may be
// called from any thread.
#pragma once

#include <string>

namespace Platform::UserDefaults {

// The running application's domain ("" when it has none).
std::string ApplicationDomain();

// The property list of the domain's defaults ("" when the preferences
// folder is unknown).
std::string DefaultsPath(const std::string& domain);

// The boolean default of the running application: a <true/> or <false/>, an
// integer (non-zero is true) or a text "YES"/"true"/"1" (any case) as the
// target's defaults read them. `fallback` when the key is absent or holds
// something else.
bool GetBool(const char* key, bool fallback = false);

}  // namespace Platform::UserDefaults
