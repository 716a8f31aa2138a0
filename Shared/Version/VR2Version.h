// The install layout of another game of the maker (product rows 2 and 3):
// numbered version folders ("Base100", "Base200", ...) below "Versions" of
// the install folder ("Test/Versions" first for the test edition, row 3),
// the newest valid one holding the game, its patch archive and its locale
// archives.
//
// The install folder is stored under the game's key in the machine-wide
// preference store; `SetProductSubKeyName` can put a sub-key in its place
// before the key is first used. A version folder's name is matched without
// regard to case by "^Base(\d+)*$" (its number is 0 without digits; a number
// beyond 32 bits is no version), and it counts only when its check finds what
// it must hold. Results are paths relative to the install folder, with the
// version folder's name as it stands on disk.
//
// Static operations; the key is guarded, so every one may be called from any
// thread. Nothing fails beyond its result.
#pragma once

#include "Version/Blueprints.h"

#include "Tarnwick/File.h"
#include "Tarnwick/String.h"

#include <cstdint>
#include <vector>

namespace Version {

class VR2Version {
 public:
  // Decides whether a version folder (its full path) is usable.
  using FolderCheck = bool (*)(const char* folder, const void* argument);

  // The game's application, which a valid game folder holds.
  static constexpr const char* kGameApplication = "VR2.app";

  // The key becomes "Voidreach II Retail\<name>" (at most 79 characters)
  // when `GetRegistryInfo` next finds it still at its first value.
  static void SetProductSubKeyName(const char* name);
  // The game's key: hive 2, "Voidreach II Retail" (or the sub-key),
  // "InstallPath".
  static RegistryKey GetRegistryInfo();
  // "Test/Versions" then "Versions" for row 3; "Versions" otherwise.
  static std::vector<Tarnwick::string> GetVersionsFolders(int32_t row);

  static bool IsValidGameFolder(const char* folder, const void* argument);
  static bool IsValidPatchFolder(const char* folder, const void* argument);
  // The argument is the locale code (a text).
  static bool IsValidLocaleFolder(const char* folder, const void* argument);
  // The walk's callback over one versions folder.
  static bool FindLatestVersionCallback(const Tarnwick::File::ProcessDirParms& parms);

  // The newest version folder that passes the check, relative to the install
  // folder; false (and `path` emptied) when no versions folder has one.
  static bool GetLatestVersionPath(int32_t row, Tarnwick::string& path, FolderCheck check, const void* argument);
  // The newest valid game folder joined with "VR2.app".
  static bool GetLatestGameVersionPath(int32_t row, Tarnwick::string& path);
  // `blueprint` becomes (code, "Mac") led by a bundle locator of the newest
  // game; untouched when there is none.
  static bool GetLatestGameVersionBlueprint(int32_t row, const FourCC& code, ComponentBlueprint& blueprint);
  // Appends one blueprint per locale of `VR2Languages`.
  static void GetLatestLocaleVersionBlueprints(int32_t row, const FourCC& code, ComponentBlueprints& out);
  // (code, "1Plr"): the campaigns inside the newest patch archive, then at
  // their data paths.
  static ComponentBlueprint GetLatestCampaignVersionBlueprint(int32_t row, const FourCC& code);
  // ("Vant", "base"): the service's archives.
  static ComponentBlueprint GetLatestVantornetVersionBlueprint(int32_t row);
  // ("Vant", "Mac"): the service library, read as a bundle and as an
  // executable's section.
  static ComponentBlueprint GetLatestVantornetLibraryVersionBlueprint(int32_t row);
  // The location of the game's base data archive; false without an install
  // folder.
  static bool GetBaseVR2DataLocation(Tarnwick::string& path);

  // The game's locale codes, in order.
  static const std::vector<const char*>& VR2Languages();
  // The game's campaigns, in order; the last is "Core".
  static const std::vector<const char*>& Campaigns();
};

}  // namespace Version
