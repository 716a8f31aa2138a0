// Bootstrapper::Personality — what differs between the games one installer
// program is built for.
//
// Every build compiles in one personality (this tree: Zephyrine, the game
// Emberfall); the rest of the installer asks it for product codes, the
// game's identifier, window-title keys (localisation keys), the installer's
// own file name and a few yes/no choices. The product type (retail, beta,
// public test) is set once, while the locator first resolves its paths, and
// selects among the variants of the codes and names.
//
// Threads: the product type is one atomic value; everything else is
// constant. Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Bootstrapper {

class UtilManager;

class Personality {
 public:
  // `m_productType` values.
  static constexpr int32_t kRetail = 0;
  static constexpr int32_t kBeta = 1;
  static constexpr int32_t kPublicTest = 2;
  static std::atomic<int32_t> m_productType;

  // Chooses the product type from the program's name (this personality:
  // always beta).
  static void SetProductType(const std::string& name);

  // The installer's own four-character code for the patch service ("VKSB").
  static std::string GetProductCode();
  // The game's product code ("EFB").
  static std::string GetGameProductCode();
  static std::string GetGameUIDPrefix();
  static std::string GetWindowTitleSetup();
  static std::string GetWindowTitleLauncher();
  // The installer application's file name ("Emberfall Beta Setup.app").
  static std::string GetCanonicalFilename();
  // The game's install folder, when the personality knows one ("" here).
  static std::string GetGameInstallPath();
  // The region a game install at the path belongs to; "xxXX" when there is
  // no region information (here, whatever the arguments).
  static std::string GetRegionInformation(const std::string& path, UtilManager* utilManager);
  static bool HasRegionInformation();
  // Whether this is the desktop client's own personality, not a game's.
  static bool IsClientPersonality();
  static bool ClientDirIsProcessDir();
  static bool HasMeridianSplashScreen();
  static std::string GetMeridianCommandLineArgument();

  // The patch service of the locale's region (PoD::PatchServiceURL:
  // "http://" + lower-case region + the build's host suffix + ":1119/patch").
  static std::string GetPatchURL(const std::string& locale);
};

}  // namespace Bootstrapper
