// Platform::Folders — the special folders, in place of the target's folder
// manager.
//
//   TemporaryItems  ${TMPDIR:-/tmp}/TemporaryItems-<uid>: the user's own
//                   temporary folder, mode 0700. It is used only when it is
//                   a real directory (not a link) owned by the user; a
//                   looser mode is tightened to 0700.
//   SharedData      ${XDG_DATA_HOME:-$HOME/.local/share}: the data shared by
//                   the user's programs. (The target's is shared by all
//                   users; a per-user folder keeps it out of other users'
//                   reach.)
//   UserLibrary     ${XDG_CONFIG_HOME:-$HOME/.config}: the user's library.
// A relative XDG value is ignored, as the XDG rules say. `SetOverride`
// replaces a folder's location for the whole process (tests give each run
// its own); the checks of TemporaryItems hold for an override too.
// Created folders get 0700 (TemporaryItems) or 0755, whatever the umask.
#pragma once

#include <string>

namespace Platform::Folders {

enum class Kind { TemporaryItems, SharedData, UserLibrary };

// The folder's path (no trailing '/'). With `create`, missing folders on
// the way are made. False when the location is unknown, missing (without
// `create`), cannot be made, or fails the checks above.
bool FindFolder(Kind kind, bool create, std::string& path);

// Sets the folder's location (null or "": back to the default).
void SetOverride(Kind kind, const char* path);

}  // namespace Platform::Folders
