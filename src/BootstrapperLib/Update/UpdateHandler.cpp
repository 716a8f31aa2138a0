// The patch-service check, the build comparisons and the agent's
// extraction and verification (the self-update is in SelfUpdate.cpp).
#include "BootstrapperLib/Update/UpdateHandler.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Extraction/Extractor.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "BootstrapperLib/Text/Patterns.h"
#include "BootstrapperLib/VersionedFolders/Switcher.h"
#include "BootstrapperLib/Window/GuiController.h"
#include "CrashHandler/InstallerCrashHandler.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Karvel/ScopedHandles.h"
#include "Tarnwick/String.h"
#include "Version/FileVersion.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Bootstrapper {
namespace {

namespace K = Tarnwick::Karvel;

// Decides whether the installer and its agent are out of date, and unpacks or checks the agent
// against the setup archive. Construction takes the launch overrides and reads the local builds;
// CheckLDAP then fills in the remote build and client information on which the two Needs... tests
// rest. The agent side reads builds from folder names in the archive and compares them with what
// the switcher finds on disk. Archive lookups share one enumerator walk, and the setup archive
// handle comes from the locator.
constexpr const char* kAgentFolder = "Agent";
constexpr const char* kRetailPrefix = "Agent.";
constexpr const char* kBetaPrefix = "Agent.beta.";

// The decimal number at the start of the text (0 without one).
int32_t LeadingNumber(const char* text) {
  // Parsing stops at the first character that is no digit, so "1240.x" gives 1240 and "beta.1240"
  // gives 0.
  int32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const int32_t digit = *text - '0';
    // Tested before the multiplication, because signed overflow is undefined. With value
    // 214748364, a digit 7 still fits and gives 2147483647, while a digit 8 saturates.
    if (value > (INT32_MAX - digit) / 10) return INT32_MAX;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

UpdateHandler::UpdateHandler(GuiController* window, LaunchManager* launchManager)
    : m_manifestURL(launchManager->m_selfUpdateURL),
      m_remoteBuild(launchManager->m_latestVersion),
      m_window(window),
      m_setupMode(launchManager->m_mode != LaunchManager::kModeLauncher),
      m_locator(&launchManager->locator()),
      m_log(&launchManager->utilManager()) {
  // The tome is read first, so its real name is in the locator before the paths are resolved.
  // RefreshVersions comes last because it copies the build the locator holds by then.
  CheckMigrationSetupName();
  m_locator->ResolveConfigurationPaths();
  RefreshVersions();
}

void UpdateHandler::RefreshVersions() {
  m_runningBuild = Locator::GetRunningSetupBuildNumber();
  m_installedBuild = m_locator->m_newSetupBuild;
}

// ---- The patch service ---------------------------------------------------------------

void UpdateHandler::CheckLDAP(bool force) {
  // A preset build is enough for an unforced call. A forced call asks again until valid client
  // information is held, and the answer may then replace a preset build.
  if (m_remoteBuild != 0 && (!force || m_clientInfo.valid)) return;
  // GetRemoteVersion keeps the old text when the answer has no address, so without this an earlier
  // address would pass for the new one.
  m_manifestURL.clear();
  Versioner versioner(m_locator->m_patchURL);
  versioner.GetRemoteVersion(m_manifestURL, m_remoteBuild, m_log);
  versioner.GetClientInfo(m_clientInfo);
  if (!m_clientInfo.valid) throw new BootstrapperException_T<kErrorServer>();
}

bool UpdateHandler::NeedsBootstrapperUpdate() const {
  // With running 100, installed 120 and remote 120 nothing needs downloading, yet NeedsRestart
  // answers true because 120 is above the running 100.
  return std::max(m_runningBuild, m_installedBuild) < m_remoteBuild;
}

bool UpdateHandler::NeedsRestart() const {
  return std::max(m_remoteBuild, m_installedBuild) > m_runningBuild;
}

std::string UpdateHandler::GetPatchUrl() const { return m_locator->m_patchURL; }

// ---- The tome ----------------------------------------------------------------------

uint64_t UpdateHandler::GetInstallerTomeKVL() {
  // The caller gets an open handle and has to close it; CheckMigrationSetupName hands it to a
  // ScopedArchive for that.
  const std::string path = m_locator->GetTomePath();
  uint64_t tome = 0;
  if (path.empty() || !Tarnwick::File::IsFile(path.c_str()) ||
      !SFileOpenArchive(path.c_str(), 1, K::kArchiveLoadTables, &tome))
    return 0;
  m_log->logFormatReport("Found the tome - %s.", path.c_str());
  return tome;
}

void UpdateHandler::CheckMigrationSetupName() {
  const K::ScopedArchive tome(GetInstallerTomeKVL());
  if (!tome) return;
  std::string text, name;
  // The locator's name is replaced only when the file loads, the line matches and the name is not
  // empty; otherwise it stays as it was.
  if (KarvelHelper::LoadFile(tome.get(), "Setup.db", text) && !text.empty() &&
      MatchGroup("^realname=(.*)$", text, 1, name) && !name.empty())
    m_locator->m_nameForModeChecks = name;
}

// ---- The agent ------------------------------------------------------------------------

uint64_t UpdateHandler::GetSetupArchive() {
  const uint64_t archive = m_locator->GetSetupKVL();
  if (!archive) m_log->logEvent(UtilManager::kErrorInvisible, "Open Setup Archive Failure", nullptr);
  return archive;
}

void UpdateHandler::FindSearchDirInArchive(uint64_t archive, const char* folder, const char* prefix,
                                           const std::function<bool(const char* name)>& callback) {
  K::Enumerator* enumerator = nullptr;
  // With no archive or no enumerator the callback is not called, so GetVersionFromSetupKvl keeps
  // its -1.
  if (!archive || !SFileOpenArchiveEnumerator(archive, folder, K::kEnumRecursive | K::kEnumDirectories, &enumerator))
    return;
  const size_t prefixLength = std::strlen(prefix);
  char name[1025];
  while (!(m_window && m_window->quit_requested())) {
    if (SFileEnumerateArchive(enumerator, name, sizeof name) != K::kEnumDirectory) break;
    // Only the folders directly below: a deeper one names its parent first.
    if (Tarnwick::String::FindPathSeparator(name)) continue;
    if (!Tarnwick::String::EqualI(name, prefix, prefixLength)) continue;
    if (!callback(name)) break;
  }
  SFileCloseArchiveEnumerator(enumerator);
}

int32_t UpdateHandler::GetVersionFromSetupKvl(const char* folder, const char* prefix) {
  int32_t build = -1;
  const size_t prefixLength = std::strlen(prefix);
  FindSearchDirInArchive(GetSetupArchive(), folder, prefix, [&](const char* name) {
    // Skipping the prefix leaves the number: "Agent.1234" without "Agent." is 1234. Answering
    // false ends the walk, so later folders are not compared even if their build is higher.
    build = LeadingNumber(name + prefixLength);
    return false;
  });
  return build;
}

bool UpdateHandler::AgentNeedsUpdate() {
  const std::string switcher = m_locator->GetAgentSwitcherPath();
  int32_t parts[4];
  // Only the success of this read counts: a switcher without a readable version means the agent
  // has to be extracted.
  if (!::FileVersion(switcher.c_str(), parts)) return true;
  const int32_t retail = GetVersionFromSetupKvl(kAgentFolder, kRetailPrefix);
  const int32_t beta = GetVersionFromSetupKvl(kAgentFolder, kBetaPrefix);
  // A build of 0 is a folder name without a number and is not compared. A missing folder gives -1,
  // which no disk build of -1 or more falls below. Archive 1234 against disk 1200 asks for the
  // update.
  if (retail != 0 && m_log->GetVersionFromSwitcher(switcher.c_str(), Switcher::kRetail) < retail) return true;
  if (beta != 0 && m_log->GetVersionFromSwitcher(switcher.c_str(), Switcher::kBeta) < beta) return true;
  return false;
}

void UpdateHandler::ExtractAgent() {
  m_log->logFormatReport("Extract agent into %s.", m_locator->m_agentFolder.c_str());
  if (m_window) m_window->set_progress(GuiController::kZoneExtractAgent, 0.0f);
  // A throw from here skips the report and the final progress, so neither claims an agent that was
  // not fully extracted.
  Extractor(m_locator->m_agentFolder, GetSetupArchive(), m_window, m_log).ExtractArchiveSubPath(kAgentFolder);
  // The report reads the builds now on disk through the switcher.
  m_log->logInstallReport("install-agent", "/install/agent/", true);
  UpdateErrorReporterPath(m_locator->m_agentFolder, false);
  if (m_window) m_window->set_progress(GuiController::kZoneExtractAgent, 1.0f);
}

bool UpdateHandler::VerifyExtractedAgent() {
  return Extractor(m_locator->m_agentFolder, GetSetupArchive(), m_window, m_log).VerifyArchiveSubPath(kAgentFolder);
}

}  // namespace Bootstrapper
