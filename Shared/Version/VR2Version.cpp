// The versioned install layout: the game's key, the walk for the newest
// version folder, and the blueprints built from what it finds.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "Version/VR2Version.h"

#include "Tarnwick/Lock.h"

#include <pcre2.h>

#include <climits>
#include <memory>

namespace Version {

namespace {

using Tarnwick::String::QuickFormat;

constexpr const char* kFirstKey = "Voidreach II Retail";
constexpr const char* kValueName = "InstallPath";
constexpr size_t kKeyNameSize = 80;

// Both fields sit behind one lock because the sub-key name and the key it replaces must be read
// together. An empty `keyName` means no sub-key has been asked for.
struct KeyState {
  Tarnwick::Lock::RMutex lock;
  char keyName[kKeyNameSize] TW_GUARDED_BY(lock.mutex) = {};
  RegistryKey key TW_GUARDED_BY(lock.mutex){RegistryKey::kHiveLocalMachine, kFirstKey, kValueName};
};

// The static is built on the first call, so the key is ready even for a caller that runs during
// static initialisation.
KeyState& State() {
  static KeyState state;
  return state;
}

// "^Base(\d+)*$" without regard to case, compiled once.
const pcre2_code* VersionFolderPattern() {
  // When the pattern does not compile the pointer is null, and `VersionNumber` then answers -1 for
  // each name, so the walk finds no version. The compiled pattern is not changed by matching,
  // which lets threads share it.
  static const std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> pattern = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^Base(\\d+)*$"), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error,
                      &offset, nullptr),
        &pcre2_code_free);
  }();
  return pattern.get();
}

// The number of a version folder's name, or -1 when it is none.
int64_t VersionNumber(const char* name) {
  const pcre2_code* pattern = VersionFolderPattern();
  if (!pattern) return -1;
  // Match data is written by each match, so every call makes its own instead of sharing it like
  // the pattern.
  const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(pattern, nullptr), &pcre2_match_data_free);
  // A negative result covers both "no match" and a matching error; either way the name counts as
  // no version.
  if (!match || pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(name), PCRE2_ZERO_TERMINATED, 0, 0, match.get(),
                            nullptr) < 0)
    return -1;
  // The pattern leaves nothing but digits after "Base".
  int64_t number = 0;
  // Starts after the four letters of "Base". "Base200" gives 200, a bare "Base" skips the loop and
  // gives 0, and "Base2147483648" gives -1. Testing after each digit keeps the 64-bit sum from
  // overflowing, however long the name is.
  for (const char* digit = name + 4; *digit; ++digit) {
    number = number * 10 + (*digit - '0');
    if (number > INT_MAX) return -1;
  }
  return number;
}

// What the walk over one versions folder looks for and has found.
struct LatestSearch {
  VR2Version::FolderCheck check;
  const void* argument;
  // Starting at -1 lets a folder numbered 0 win, while names that are no version, also -1, fail
  // the comparison in the callback.
  int64_t best = -1;
  Tarnwick::string bestName;
};

// Anything found under the name is enough, whether a file or a folder; what it contains is not
// looked at.
bool FolderHolds(const char* folder, const char* name) {
  Tarnwick::string path;
  JoinPath(path, folder, name);
  return Tarnwick::File::Exists(path.c_str()) != Tarnwick::File::kMissing;
}

// The locator is given a copy of the key as it stands now, so a sub-key set later does not reach
// blueprints that are already built.
std::unique_ptr<ComponentLocator> GameFolder(const Tarnwick::string& relativePath, int32_t interpreter) {
  return std::make_unique<RegistryPathLocator>(VR2Version::GetRegistryInfo(), relativePath, interpreter);
}

}  // namespace

// Only notes the name; the key itself is swapped by the next `GetRegistryInfo`. Once that swap is
// done, another call here changes `keyName` but no longer the key.
void VR2Version::SetProductSubKeyName(const char* name) {
  KeyState& state = State();
  Tarnwick::Lock::ScopedMutex hold(state.lock.mutex);
  Tarnwick::String::Format(state.keyName, sizeof state.keyName, "%s\\%s", kFirstKey, name ? name : "");
}

RegistryKey VR2Version::GetRegistryInfo() {
  KeyState& state = State();
  Tarnwick::Lock::ScopedMutex hold(state.lock.mutex);
  // The swap happens at most once, since afterwards the key no longer equals `kFirstKey`.
  if (state.keyName[0] && state.key.GetKey() == kFirstKey) {
    state.key = RegistryKey(RegistryKey::kHiveLocalMachine, state.keyName, kValueName);
  }
  return state.key;
}

// The order matters: `GetLatestVersionPath` stops at the first of these folders that has a usable
// version.
std::vector<Tarnwick::string> VR2Version::GetVersionsFolders(int32_t row) {
  if (row == 3) return {"Test/Versions", "Versions"};
  return {"Versions"};
}

bool VR2Version::IsValidGameFolder(const char* folder, const void* /*argument*/) {
  return FolderHolds(folder, kGameApplication);
}

bool VR2Version::IsValidPatchFolder(const char* folder, const void* /*argument*/) {
  return FolderHolds(folder, "patch.VR2Archive");
}

// `argument` must be a zero-terminated locale code, not null; "deDE" makes the check look for
// "patch-deDE.VR2Archive".
bool VR2Version::IsValidLocaleFolder(const char* folder, const void* argument) {
  return FolderHolds(folder, QuickFormat<64>("patch-%s.VR2Archive", static_cast<const char*>(argument)));
}

// Each branch returns true, because the order of directory entries says nothing about version
// order and a later one may be newer.
bool VR2Version::FindLatestVersionCallback(const Tarnwick::File::ProcessDirParms& parms) {
  auto& search = *static_cast<LatestSearch*>(parms.context);
  if (!parms.isDirectory) return true;
  const int64_t number = VersionNumber(parms.name);
  // Comparing numbers first spares the disk check for folders that could not win. With equal
  // numbers, such as "Base7" and "Base007", the one met first stays.
  if (number <= search.best) return true;
  Tarnwick::string folder;
  JoinPath(folder, parms.directory, parms.name);
  // `best` moves only after the check passes. With Base100, Base300 and Base200, where Base300
  // lacks the wanted file, the result is Base200. A null check accepts any version folder.
  if (search.check && !search.check(folder.c_str(), search.argument)) return true;
  search.best = number;
  search.bestName = parms.name;
  return true;
}

// Numbers are compared within one versions folder, not across them: for row 3, a usable
// "Test/Versions/Base100" wins over "Versions/Base200".
bool VR2Version::GetLatestVersionPath(int32_t row, Tarnwick::string& path, FolderCheck check, const void* argument) {
  path.clear();
  for (const Tarnwick::string& versions : GetVersionsFolders(row)) {
    Tarnwick::string installPath;
    // Without an install folder the versions folder would be read relative
    // to whatever the working directory is.
    if (!GetRegistryInfo().ReadPath(installPath) || installPath.empty()) continue;
    Tarnwick::string folder;
    JoinPath(folder, installPath, versions);
    LatestSearch search{check, argument, -1, {}};
    Tarnwick::File::ProcessDirFast(folder.c_str(), &search, FindLatestVersionCallback, false);
    if (search.best >= 0) {
      // Joined without the install path, because the locators add that themselves from the key.
      JoinPath(path, versions, search.bestName);
      return true;
    }
  }
  return false;
}

bool VR2Version::GetLatestGameVersionPath(int32_t row, Tarnwick::string& path) {
  Tarnwick::string folder;
  if (!GetLatestVersionPath(row, folder, IsValidGameFolder, nullptr)) {
    path.clear();
    return false;
  }
  JoinPath(path, folder, kGameApplication);
  return true;
}

bool VR2Version::GetLatestGameVersionBlueprint(int32_t row, const FourCC& code, ComponentBlueprint& blueprint) {
  Tarnwick::string game;
  if (!GetLatestGameVersionPath(row, game)) return false;
  // Built in a local and assigned at the end, after the early return, so a failed search leaves
  // the caller's blueprint alone.
  ComponentBlueprint found(code, FourCC("Mac"));
  found.AddFront(GameFolder(game, kInterpreterMacBundle));
  blueprint = found;
  return true;
}

// Each locale does its own walk, so two locales can come from different version folders when the
// newest one lacks an archive for one of them.
void VR2Version::GetLatestLocaleVersionBlueprints(int32_t row, const FourCC& code, ComponentBlueprints& out) {
  for (const char* locale : VR2Languages()) {
    const Tarnwick::string data(QuickFormat<256>("Mods/Core.VR2Mod/%s.VR2Data", locale));
    auto blueprint = std::make_unique<ComponentBlueprint>(code, FourCC(locale));
    Tarnwick::string folder;
    if (GetLatestVersionPath(row, folder, IsValidLocaleFolder, locale)) {
      // The text before "#" names the archive and the text after it the path inside. For deDE in
      // Base200 this is "Versions/Base200/patch-deDE.VR2Archive#Mods/Core.VR2Mod/deDE.VR2Data".
      blueprint->AddBack(GameFolder(
          Tarnwick::string(QuickFormat<1024>("%s/patch-%s.VR2Archive#%s", folder.c_str(), locale, data.c_str())),
          kInterpreterArchive));
    }
    // Added even when no version folder was found, so each locale has a blueprint with at least
    // one place to look.
    blueprint->AddBack(GameFolder(data, kInterpreterArchive));
    out.push_back(std::move(blueprint));
  }
}

// With a patch archive the blueprint gets eight locators, the four campaigns inside the archive
// and then the four plain paths; without one it gets just the last four.
ComponentBlueprint VR2Version::GetLatestCampaignVersionBlueprint(int32_t row, const FourCC& code) {
  const auto dataPath = [](const char* campaign) {
    return Tarnwick::string(QuickFormat<256>("Campaigns/%s.VR2Campaign/Base.VR2Data", campaign));
  };
  ComponentBlueprint blueprint(code, FourCC("1Plr"));
  Tarnwick::string folder;
  if (GetLatestVersionPath(row, folder, IsValidPatchFolder, nullptr)) {
    for (const char* campaign : Campaigns()) {
      const QuickFormat<1024> inside("%s/patch.VR2Archive#%s", folder.c_str(), dataPath(campaign).c_str());
      blueprint.AddBack(GameFolder(inside.c_str(), kInterpreterArchive));
    }
  }
  for (const char* campaign : Campaigns()) blueprint.AddBack(GameFolder(dataPath(campaign), kInterpreterArchive));
  return blueprint;
}

// The paths are fixed, so no version folder is searched for here. Row 3 puts its test archive
// first, and the patch archive precedes the base one.
ComponentBlueprint VR2Version::GetLatestVantornetVersionBlueprint(int32_t row) {
  ComponentBlueprint blueprint(FourCC("Vant"), FourCC("base"));
  if (row == 3) blueprint.AddBack(GameFolder("Test/Vantor/Vantor-patch.KVL", kInterpreterArchive));
  blueprint.AddBack(GameFolder("Vantor/Vantor-patch.KVL", kInterpreterArchive));
  blueprint.AddBack(GameFolder("Vantor/Vantor.KVL", kInterpreterArchive));
  return blueprint;
}

// Each library file is added twice, once per interpreter, giving four locators for row 3 and two
// otherwise.
ComponentBlueprint VR2Version::GetLatestVantornetLibraryVersionBlueprint(int32_t row) {
  std::vector<const char*> libraries;
  if (row == 3) libraries.push_back("Test/Support/Vantor.bundle");
  libraries.push_back("Support/Vantor.bundle");
  ComponentBlueprint blueprint(FourCC("Vant"), FourCC("Mac"));
  for (const char* library : libraries) {
    blueprint.AddBack(GameFolder(library, kInterpreterMacBundleAlternate));
    blueprint.AddBack(GameFolder(library, kInterpreterExecutableSection));
  }
  return blueprint;
}

bool VR2Version::GetBaseVR2DataLocation(Tarnwick::string& path) {
  return RegistryPathLocator(GetRegistryInfo(), "Mods/Core.VR2Mod/Base.VR2Data", kInterpreterArchive)
      .GetLocation(path);
}

// Each code serves both as a `FourCC` and as part of file names, so an entry must be four
// characters long and spelled as the archives spell it.
const std::vector<const char*>& VR2Version::VR2Languages() {
  static const std::vector<const char*> languages = {"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE",
                                                     "itIT", "jaJP", "plPL", "ruRU", "koKR", "zhCN", "zhTW"};
  return languages;
}

// The order here is the order in which the campaign locators are added.
const std::vector<const char*>& VR2Version::Campaigns() {
  static const std::vector<const char*> campaigns = {"Frontier", "Ascent", "Reckoning", "Core"};
  return campaigns;
}

}  // namespace Version
