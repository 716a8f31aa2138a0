// The personality of this build: the game Emberfall (code name Zephyrine).
// Its product type is always beta, so of the variants below only the beta
// ones are ever chosen; the others are kept for builds of the other types.
#include "Personality/Personality.h"

#include "Personality/Regions.h"
#include "PoDConfig/PoDConfig.h"

namespace Bootstrapper {

std::atomic<int32_t> Personality::m_productType{Personality::kRetail};

namespace {

// The text of the current product type: retail, beta, anything else.
const char* ByType(const char* retail, const char* beta, const char* other) {
  switch (Personality::m_productType.load()) {
    case Personality::kRetail:
      return retail;
    case Personality::kBeta:
      return beta;
    default:
      return other;
  }
}

}  // namespace

void Personality::SetProductType(const std::string& /*name*/) { m_productType = kBeta; }

std::string Personality::GetProductCode() { return std::string("VKS") + ByType("R", "B", "T"); }
std::string Personality::GetGameProductCode() { return std::string("EF") + ByType("", "B", "T"); }
std::string Personality::GetGameUIDPrefix() { return "ef_beta"; }
std::string Personality::GetWindowTitleSetup() { return "WindowTitle_ZephyrineSetup"; }
std::string Personality::GetWindowTitleLauncher() { return "WindowTitle_ZephyrineLauncher"; }

std::string Personality::GetCanonicalFilename() {
  return std::string("Emberfall ") + ByType("Setup", "Beta Setup", "Public Test Setup") + ".app";
}

std::string Personality::GetGameInstallPath() { return {}; }
std::string Personality::GetRegionInformation(const std::string&, UtilManager*) { return "xxXX"; }
bool Personality::HasRegionInformation() { return false; }
bool Personality::IsClientPersonality() { return false; }
bool Personality::ClientDirIsProcessDir() { return true; }
bool Personality::HasMeridianSplashScreen() { return false; }
std::string Personality::GetMeridianCommandLineArgument() { return {}; }

std::string Personality::GetPatchURL(const std::string& locale) {
  return std::string(PoD::PatchServiceURL(vdk::GetDefaultRegionForLocale(locale).c_str()).c_str());
}

}  // namespace Bootstrapper
