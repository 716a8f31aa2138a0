// The patch-service query of the installer and the reading of its answer.
#include "BootstrapperLib/Versions/Versioner.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Paths.h"
#include "BootstrapperLib/Platform/PlatformUtils.h"
#include "Numeric/Numeric.h"
#include "Personality/Personality.h"
#include "Version/Versioner.h"

namespace Bootstrapper {
namespace {

// Asks the patch service about three components in one query and turns the text pieces of the
// answer into a build, a manifest address and client information. GetRemoteVersion runs the query
// and sorts its failures into server and connection errors. GetClientInfo sends nothing and reads
// the configuration that query filled, so it has to come second.
constexpr const char* kVersion = "1";

Version::FourCC InstallerProduct() { return Version::FourCC(Personality::GetProductCode().c_str()); }
Version::FourCC InstallerComponent() { return Version::FourCC(PlatformUtils::GetPlatformComponentName()); }
const Version::FourCC kClientProduct("VCLT");
const Version::FourCC kClientComponent("blob");

std::vector<Version::Component> QueryComponents() {
  return {
      Version::Component(Version::FourCC("Agnt"), Version::FourCC('c', 'd', 'n', '\0'), "", kVersion),
      Version::Component(InstallerProduct(), InstallerComponent(), "", kVersion),
      Version::Component(kClientProduct, kClientComponent, "", kVersion),
  };
}

}  // namespace

Versioner::Versioner(const std::string& patchURL)
    : m_patchURL(patchURL),
      m_configuration(Version::Versioner::Get(Version::Versioner::kProductRoI), InstallerProduct()) {}

Versioner::~Versioner() = default;

bool Versioner::query(UtilManager* log) {
  // The hook holds the plain log pointer, so the log has to outlive the query; a null log or text
  // is skipped.
  const Version::LogHook hook = [log](const char* text) {
    if (log && text) log->logReport(text);
  };
  return m_configuration.InitConfig(QueryComponents(), Tarnwick::string(m_patchURL.c_str()), hook);
}

void Versioner::GetRemoteVersion(std::string& manifestURL, int32_t& build, UtilManager* log) {
  const bool answered = query(log);
  // The server's statuses are tested first, because a failed query would otherwise count as a
  // connection error whatever its status. A failure with a status in neither list, such as 4, ends
  // as a connection error.
  if (serverErrorOccurred()) throw new BootstrapperException_T<kErrorServer>();
  if (!answered || connectionErrorOccurred()) throw new BootstrapperException_T<kErrorConnection>();
  const std::vector<Tarnwick::string>* pieces =
      m_configuration.GetVersionInfo(InstallerProduct(), InstallerComponent(), kVersion);
  // The result is ignored on purpose: a missing piece leaves the caller's address as it was, and
  // the build below works the same way.
  GetString(manifestURL, pieces, 0);
  std::string text;
  if (GetString(text, pieces, 3)) build = Numeric::StringToInt(text);
}

void Versioner::GetClientInfo(ClientInfo& info) const {
  const std::vector<Tarnwick::string>* pieces =
      m_configuration.GetVersionInfo(kClientProduct, kClientComponent, kVersion);
  std::string product;
  // Without a product nothing is written, so information from an earlier answer survives whole.
  if (!GetString(product, pieces, 0)) return;
  std::string folder, rest;
  const bool folderGiven = GetString(folder, pieces, 1);
  const bool restGiven = GetString(rest, pieces, 3);
  info.product = product;
  // An empty last piece uses the folder alone and joins nothing to it.
  info.instructionsPath = rest.empty() ? folder : JoinPaths(folder, rest);
  // Validity asks whether both pieces were sent, not whether they hold text. With three pieces the
  // product and folder are stored but the result is not valid.
  info.valid = folderGiven && restGiven;
}

int32_t Versioner::GetLastDownloadError() const { return m_configuration.GetLastDownloadError(); }

bool Versioner::serverErrorOccurred() const {
  const int32_t status = GetLastDownloadError();
  return status == 3 || status == 6 || status == 10 || status == Version::Versioner::k_statusBadReply;
}

bool Versioner::connectionErrorOccurred() const {
  const int32_t status = GetLastDownloadError();
  return status == 1 || status == 2 || status == 7 || status == 8;
}

bool GetString(std::string& text, const std::vector<Tarnwick::string>* pieces, size_t index) {
  // The text is untouched on false, which GetRemoteVersion relies on to keep its defaults.
  if (!pieces || index >= pieces->size()) return false;
  text.assign((*pieces)[index].c_str(), (*pieces)[index].size());
  return true;
}

}  // namespace Bootstrapper
