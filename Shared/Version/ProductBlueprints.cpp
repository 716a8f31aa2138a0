// The products' blueprint tables.
#include "Version/ProductBlueprints.h"

#include "Version/VR2Version.h"

#include <array>
#include <memory>

namespace Version {

namespace {

using Tarnwick::String::QuickFormat;

// A locator of the install folder stored under the key, falling back to the
// machine-wide store.
std::unique_ptr<ComponentLocator> InstallFolder(const RegistryKey& key, const char* relativePath, int32_t interpreter) {
  return std::make_unique<RegistryPathLocator>(key, RegistryKey::kHiveLocalMachine, relativePath, interpreter);
}

std::unique_ptr<ComponentLocator> GameFolder(const char* relativePath, int32_t interpreter) {
  // Unlike InstallFolder, this names no second hive; the key comes from VR2Version.
  return std::make_unique<RegistryPathLocator>(VR2Version::GetRegistryInfo(), relativePath, interpreter);
}

}  // namespace

// Leaves the list as the caller passed it.
void GetEmptyBlueprints(int32_t /*row*/, ComponentBlueprints& /*out*/) {}

// Appends 41 blueprints without clearing the list: for each of three editions one game entry and
// twelve locales, then the tools and the Vant bundle.
void GetRoIBlueprints(int32_t /*row*/, ComponentBlueprints& out) {
  static const std::array<const char*, 3> editions = {"RoI", "RoIT", "RoIB"};
  static const std::array<const char*, 12> locales = {"enUS", "enGB", "esMX", "esES", "frFR", "deDE",
                                                      "ruRU", "ptBR", "ptPT", "koKR", "zhCN", "zhTW"};
  // One key serves all editions, so their entries differ in product code but point at the same
  // places on disk.
  const RegistryKey key(RegistryKey::kHiveCurrentUser, "Realm of Ironvale", "InstallPath");
  for (const char* edition : editions) {
    // Both locators name the same application bundle and differ only in the interpreter that reads
    // it.
    out.push_back(std::make_unique<ComponentBlueprint>(
        FourCC(edition), FourCC("Game"), InstallFolder(key, "Realm of Ironvale.app", kInterpreterMacBundle),
        InstallFolder(key, "Realm of Ironvale.app", kInterpreterMacAppWithoutComponent)));
    for (const char* locale : locales) {
      // The locale goes into both the folder and the file name: enUS gives
      // Data/enUS/patch-enUS-2.KVL, then Data/enUS/patch-enUS.KVL and Data/enUS/locale-enUS.KVL. A
      // new locale needs only a new array element, with the array's size raised to match.
      out.push_back(std::make_unique<ComponentBlueprint>(
          FourCC(edition), FourCC(locale),
          InstallFolder(key, QuickFormat<256>("Data/%s/patch-%s-2.KVL", locale, locale), kInterpreterArchive),
          InstallFolder(key, QuickFormat<256>("Data/%s/patch-%s.KVL", locale, locale), kInterpreterArchive),
          InstallFolder(key, QuickFormat<256>("Data/%s/locale-%s.KVL", locale, locale), kInterpreterArchive)));
    }
  }
  // The pair Tool and Mac also appears in the VR2 and G3 tables with other paths, so the codes
  // alone do not tell whose tools are meant. The archive and the two launcher bundles need
  // different interpreters.
  out.push_back(std::make_unique<ComponentBlueprint>(
      FourCC("Tool"), FourCC("Mac"), InstallFolder(key, "Data/tools.KVL", kInterpreterArchive),
      InstallFolder(key, "Realm of Ironvale Launcher.app", kInterpreterMacBundle),
      InstallFolder(key, "Launcher.app", kInterpreterMacBundle)));
  out.push_back(std::make_unique<ComponentBlueprint>(
      FourCC("Vant"), FourCC("Mac"),
      InstallFolder(key, "Realm of Ironvale.app/Contents/Frameworks/Vantor.bundle", kInterpreterMacBundleAlternate)));
}

// The only table here that uses the row: it is handed on to the VR2Version calls, which build most
// of the entries.
void GetVR2Blueprints(int32_t row, ComponentBlueprints& out) {
  static const std::array<const char*, 2> editions = {"J2", "J2B"};
  for (const char* edition : editions) {
    const FourCC code(edition);
    out.push_back(std::make_unique<ComponentBlueprint>(VR2Version::GetLatestCampaignVersionBlueprint(row, code)));
    ComponentBlueprint game(code, FourCC("Mac"));
    // The blueprint is filled in place and joins the list only when the call returns true;
    // otherwise it is dropped at the end of the pass.
    if (VR2Version::GetLatestGameVersionBlueprint(row, code, game)) {
      out.push_back(std::make_unique<ComponentBlueprint>(std::move(game)));
    }
    // This call receives the list itself, while the two above each deal with a single blueprint.
    VR2Version::GetLatestLocaleVersionBlueprints(row, code, out);
  }
  // These two depend on the row but not on the edition, so they stand outside the loop and are
  // added once.
  out.push_back(std::make_unique<ComponentBlueprint>(VR2Version::GetLatestVantornetVersionBlueprint(row)));
  out.push_back(std::make_unique<ComponentBlueprint>(VR2Version::GetLatestVantornetLibraryVersionBlueprint(row)));
  // Goes through GameFolder, so these paths are looked up under the key from
  // VR2Version::GetRegistryInfo and not under one built here.
  out.push_back(std::make_unique<ComponentBlueprint>(FourCC("Tool"), FourCC("Mac"),
                                                     GameFolder("Support/tools.KVL", kInterpreterArchive),
                                                     GameFolder("Voidreach II.app", kInterpreterMacBundle)));
}

void GetG3Blueprints(int32_t /*row*/, ComponentBlueprints& out) {
  const RegistryKey key(RegistryKey::kHiveCurrentUser, "Grimhold III", "InstallPath");
  out.push_back(std::make_unique<ComponentBlueprint>(FourCC("G3"), FourCC("Game"),
                                                     InstallFolder(key, "Grimhold III.app", kInterpreterMacBundle)));
  out.push_back(std::make_unique<ComponentBlueprint>(
      FourCC("Tool"), FourCC("Mac"), InstallFolder(key, "Grimhold III Launcher.app", kInterpreterMacBundle),
      InstallFolder(key, "Launcher.app", kInterpreterMacBundle)));
  // The bundle lies under Contents/MacOS with a lower-case name, while the RoI table has it under
  // Contents/Frameworks as Vantor.bundle; the difference matters on a case-sensitive volume.
  out.push_back(std::make_unique<ComponentBlueprint>(
      FourCC("Vant"), FourCC("Mac"),
      InstallFolder(key, "Grimhold III.app/Contents/MacOS/vantor.bundle", kInterpreterMacBundleAlternate)));
}

void GetMeridianBlueprints(int32_t /*row*/, ComponentBlueprints& out) {
  const RegistryKey key(RegistryKey::kHiveCurrentUser, "Meridian", "InstallPath");
  // The whole table is this one entry, with a single locator and so no alternative path.
  out.push_back(std::make_unique<ComponentBlueprint>(FourCC("CLNT"), FourCC("Game"),
                                                     InstallFolder(key, "VantornetClient.app", kInterpreterMacBundle)));
}

}  // namespace Version
