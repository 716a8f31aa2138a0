// The locator: paths derived from the process, the options and the
// personality, and the locale read from beside the application or from the
// setup archive.
#include "BootstrapperLib/Locator/Locator.h"

#include "BootstrapperLib/Paths.h"
#include "BootstrapperLib/Platform/PlatformUtils.h"
#include "BootstrapperLib/Text/Patterns.h"
#include "CrashHandler/InstallerCrashHandler.h"
#include "Personality/Personality.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/String.h"
#include "Version/FileVersion.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Bootstrapper {
namespace {

// Works out where the installer's folders, tome, setup archive and log lie, and which locale
// applies. The constructor splits the process path, options may then fill in fields and their
// "Given" flags, and Initialize derives what is left from the service folder, the personality and
// the locale. It can run again after SetRegion, which renews the derived paths. The locale, the
// switcher paths and the archive handle are worked out on first use and kept under one mutex,
// which the other fields do not use.
constexpr const char* kSetupArchiveName = "SetupOSX.kvl";
constexpr const char* kEncryptedTomeName = "Installer Tome 1.KVLE";
constexpr const char* kPlainTomeName = "Installer Tome 1.KVL";

std::string ProcessPathOfThisProcess() {
  char path[Tarnwick::Process::kPathSize] = "";
  // Emptied on failure, so the result does not depend on what the call left in the buffer.
  if (!Tarnwick::Process::GetProcessPath(path, sizeof path)) path[0] = '\0';
  return path;
}

// The folder part of a path without the trailing run of spaces, tabs and
// backslashes that a folder name read from elsewhere may carry.
std::string TrimmedFolder(const std::string& folder) {
  size_t end = folder.size();
  while (end > 0 && (folder[end - 1] == ' ' || folder[end - 1] == '\t' || folder[end - 1] == '\\')) --end;
  return folder.substr(0, end);
}

// The test for empty makes an unset path, such as m_tomePath without its option, count as no file.
bool IsFile(const std::string& path) { return !path.empty() && Tarnwick::File::IsFile(path.c_str()); }

// The whole file as text; false when it cannot be read (an empty file
// reads as an empty text).
bool ReadWholeFile(const std::string& path, std::string& text) {
  Tarnwick::File::StreamRecord* record = nullptr;
  if (!Tarnwick::File::Open(path.c_str(), Tarnwick::File::kOpenRead | Tarnwick::File::kOpenMustExist, record))
    return false;
  Tarnwick::File::FileInfo info;
  bool ok = Tarnwick::File::GetFileInfo(record, &info) && info.size >= 0 && info.size <= (1 << 20);
  if (ok) {
    // The text is already resized before the read, so after a false result its contents mean
    // nothing to the caller.
    text.assign(static_cast<size_t>(info.size), '\0');
    ok = info.size == 0 || Tarnwick::File::Read(record, text.data(), 0, static_cast<int32_t>(info.size));
  }
  Tarnwick::File::Close(record);
  return ok;
}

}  // namespace

Locator::Locator() : Locator(ProcessPathOfThisProcess()) {}

// The folder and file name are ready before Initialize; LaunchManager relies on this when it
// checks the options of an elevated instance.
Locator::Locator(const std::string& processPath) : m_processPath(UniversalPath(processPath)) {
  std::string folder;
  SplitPaths(m_processPath, folder, m_processFileName);
  m_processFolder = TrimmedFolder(folder);
}

// The archive stays open from its first use until here.
Locator::~Locator() {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  if (m_setupArchive) SFileCloseArchive(m_setupArchive);
}

void Locator::Initialize() {
  // Comes first because resolving the paths may open the setup archive to find the locale.
  SFileDisableRepairOnDemand(true);
  if (!m_serviceFolderGiven) {
    char shared[Tarnwick::Process::kPathSize] = "";
    if (!Tarnwick::Process::GetSharedDataPath(shared, sizeof shared)) shared[0] = '\0';
    m_serviceFolder = JoinPaths(shared, "Vantor");
  }
  ResolveConfigurationPaths();
}

// Drops the cached values and derives them again in order of need: the product type first, as the
// game UID, file name and patch URL come from the personality, then the setup paths, the other
// folders and the tome.
void Locator::ResolveConfigurationPaths() {
  m_logFolder.clear();
  m_gameUID.clear();
  {
    // The lock ends with this block because GetLocale, reached further down, takes the same mutex.
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    m_agentSwitcherPath.clear();
    m_clientSwitcherPath.clear();
    // A locale set through SetRegion outlives the reset.
    if (!m_localeGiven) m_locale.clear();
  }
  UpdateErrorReporterPath(m_agentFolder, false);
  Personality::SetProductType(GetProcessNameForCheckingMode());

  if (!m_setupFolderGiven) m_setupFolder = JoinPaths(m_serviceFolder, "Setup");
  UpdateSetupPaths();
  if (!m_agentFolderGiven) m_agentFolder = JoinPaths(m_serviceFolder, "Agent");
  if (!m_clientFolderGiven) {
    if (m_igr) {
      SetClientDir(JoinPaths(m_serviceFolder, "Vantor.app/Contents"));
    } else if (Personality::ClientDirIsProcessDir()) {
      char folder[Tarnwick::Process::kPathSize];
      GetProcessDir(folder, sizeof folder);
      SetClientDir(folder);
    }
  }
  // Asking for the locale may read a file or open the setup archive the first time.
  if (!m_patchURLGiven) m_patchURL = Personality::GetPatchURL(GetLocale());
  DetermineInstallDataInformation();
}

// Requires m_setupFolder and the product type to be set. The build is 0 when no application is
// there yet or its version cannot be read.
void Locator::UpdateSetupPaths() {
  m_gameSetupFolder = JoinPaths(m_setupFolder, GetGameUID());
  m_newSetupApplicationPath = JoinPaths(m_gameSetupFolder, Personality::GetCanonicalFilename());
  m_overlayArchivePath = JoinPaths(m_gameSetupFolder, "overlay.kvl");
  m_setupArchiveCopyPath = JoinPaths(m_gameSetupFolder, kSetupArchiveName);
  m_newSetupBuild = Tarnwick::File::Exists(m_newSetupApplicationPath.c_str()) != Tarnwick::File::kMissing
                        ? GetBuildNumber(m_newSetupApplicationPath.c_str())
                        : 0;
}

void Locator::DetermineInstallDataInformation() {
  // Both are reset first, so a repeated call does not keep an earlier finding.
  m_installType = kInstallDownload;
  m_tomeKind = kTomePlain;
  if (m_tomePath.empty()) {
    char folder[Tarnwick::Process::kPathSize];
    GetProcessDir(folder, sizeof folder);
    if (IsFile(JoinPaths(folder, kEncryptedTomeName))) {
      m_installType = kInstallDisk;
      m_tomeKind = kTomeEncrypted;
    } else if (IsFile(JoinPaths(folder, kPlainTomeName))) {
      m_installType = kInstallDisk;
      m_tomeKind = kTomePlain;
    }
  } else if (IsFile(m_tomePath)) {
    m_installType = kInstallDisk;
    // The kind follows from the file name alone, whatever its case: "installer tome 1.kvle" is
    // encrypted, and a tome under another name counts as plain.
    m_tomeKind = Tarnwick::String::EqualI(Tarnwick::String::FindFilename(m_tomePath.c_str()), kEncryptedTomeName)
                     ? kTomeEncrypted
                     : kTomePlain;
  }
}

std::string Locator::GetLocale() {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  // Computed while the lock is held, which is why ComputeLocale opens the archive through
  // OpenSetupKVLLocked and not through GetSetupKVL.
  if (m_locale.empty()) m_locale = ComputeLocale();
  return m_locale;
}

std::string Locator::ComputeLocale() {
  std::string locale = "enUS";
  const std::string personalityFile = GetPersonalityFilePath();
  // When this file exists it alone decides: unreadable, or not exactly four bytes long, it yields
  // "enUS" without a look into the archive.
  if (IsFile(personalityFile)) {
    std::string text;
    if (ReadWholeFile(personalityFile, text) && text.size() == 4) locale = text;
    return locale;
  }
  if (const uint64_t archive = OpenSetupKVLLocked()) {
    void* data = nullptr;
    uint32_t size = 0;
    if (SFileLoadFile(archive, "Launcher.db", &data, &size, 1, 0)) {
      const std::string text(static_cast<const char*>(data), size);
      // Text from the archive is taken at any length but zero.
      if (!text.empty()) locale = text;
    }
    SFileUnloadFile(data);
  }
  return locale;
}

// A game UID or path already derived from the old locale changes only when Initialize runs again,
// as IsMigrationPathMissing makes it do.
void Locator::SetRegion(const std::string& locale) {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  m_locale = locale;
  m_localeGiven = true;
}

void Locator::SetGameUID() {
  std::string uid = Personality::GetGameUIDPrefix();
  if (Personality::HasRegionInformation()) {
    uid += '_';
    uid += GetLocale();
  }
  // Lower case applies to the whole: the prefix "ABC" with the locale "deDE" gives "abc_dede".
  for (char& c : uid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  m_gameUID = uid;
}

std::string Locator::GetGameUID() {
  // Kept until ResolveConfigurationPaths clears it.
  if (m_gameUID.empty()) SetGameUID();
  return m_gameUID;
}

void Locator::SetClientDir(const std::string& path) { m_clientFolder = UniversalPath(path); }

void Locator::SetOriginalProcessPath(const std::string& path) {
  m_originalProcessPath = path;
  SplitPaths(path, m_originalProcessFolder, m_originalProcessName);
}

void Locator::GetProcessDir(char* buffer, size_t size) const {
  // The folder from "--processpath" comes first, so a spawned instance running elsewhere still
  // looks beside the application it was started from.
  if (!m_originalProcessFolder.empty()) {
    Tarnwick::String::Copy(buffer, m_originalProcessFolder.c_str(), size);
  } else {
    Tarnwick::String::Copy(buffer, m_processFolder.c_str(), size);
  }
}

std::string Locator::GetOriginalProcessDir() const {
  char folder[Tarnwick::Process::kPathSize];
  GetProcessDir(folder, sizeof folder);
  return folder;
}

std::string Locator::GetPersonalityFilePath() const { return JoinPaths(GetOriginalProcessDir(), "Launcher.db"); }

std::string Locator::GetCurrentProcessNameWithoutExtension() const {
  return CutAtOwnExtension(!m_originalProcessName.empty() ? m_originalProcessName : m_processFileName);
}

bool Locator::IsMigrationSetupMode() const {
  // Matches anywhere in the name and in either case, so "tarnwick launcher setup" qualifies too.
  return Tarnwick::String::FindI(GetCurrentProcessNameWithoutExtension().c_str(), "Tarnwick Launcher") != nullptr;
}

std::string Locator::GetProcessNameForCheckingMode() const {
  if (!m_nameForModeChecks.empty()) return m_nameForModeChecks;
  if (!m_originalProcessName.empty()) return m_originalProcessName;
  return m_processFileName;
}

std::string Locator::GetAgentSwitcherPath() {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  // Built on the service folder and not on m_agentFolder, so "--agentdir" does not move it.
  if (m_agentSwitcherPath.empty())
    m_agentSwitcherPath = JoinPaths(JoinPaths(m_serviceFolder, "Agent"),
                                    std::string("Agent.") + PlatformUtils::Extension());
  return m_agentSwitcherPath;
}

std::string Locator::GetClientSwitcherPath() {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  if (m_clientSwitcherPath.empty())
    m_clientSwitcherPath = JoinPaths(JoinPaths(m_serviceFolder, "Client"),
                                     std::string("Tarnwick Launcher.") + PlatformUtils::Extension());
  return m_clientSwitcherPath;
}

bool Locator::AgentSwitcherExists() {
  // Just the path is cached; the disk is asked on each call.
  return Tarnwick::File::Exists(GetAgentSwitcherPath().c_str()) != Tarnwick::File::kMissing;
}

bool Locator::ClientSwitcherExists() {
  return Tarnwick::File::Exists(GetClientSwitcherPath().c_str()) != Tarnwick::File::kMissing;
}

// A given path is returned even when no file is there, whereas the method below then falls back to
// the process folder.
std::string Locator::GetTomePath() { return !m_tomePath.empty() ? m_tomePath : GetInstallerTomeKVLFilePath(); }

std::string Locator::GetInstallerTomeKVLFilePath() {
  if (m_installerTomePath.empty()) {
    const std::string folder = GetOriginalProcessDir();
    if (IsFile(m_tomePath)) {
      m_installerTomePath = m_tomePath;
    } else if (IsFile(JoinPaths(folder, kEncryptedTomeName))) {
      m_installerTomePath = JoinPaths(folder, kEncryptedTomeName);
    } else {
      // The last choice is not tested, so the returned path may name a file that does not exist.
      // It is cached all the same.
      m_installerTomePath = JoinPaths(folder, kPlainTomeName);
    }
  }
  return m_installerTomePath;
}

uint64_t Locator::GetSetupKVL() {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return OpenSetupKVLLocked();
}

std::string Locator::GetSetupKVLPath() {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return m_setupArchivePath;
}

// The caller must hold m_lock. Tries the original application's folder, its embedded archive, this
// process's folder and its embedded archive, and keeps the first that opens. A failure is not
// remembered, so the next call searches again and returns 0 if nothing opens.
uint64_t Locator::OpenSetupKVLLocked() {
  if (!m_setupArchivePath.empty() && m_setupArchive) return m_setupArchive;
  char embedded[2048];
  if (!m_originalProcessFolder.empty() &&
      OpenSetupKVL(JoinPaths(m_originalProcessFolder, kSetupArchiveName).c_str(), m_setupArchive, m_setupArchivePath))
    return m_setupArchive;
  if (!m_originalProcessPath.empty()) {
    PlatformUtils::GetEmbeddedKVLPath(embedded, sizeof embedded, m_originalProcessPath.c_str(), kSetupArchiveName);
    if (OpenSetupKVL(embedded, m_setupArchive, m_setupArchivePath)) return m_setupArchive;
  }
  if (OpenSetupKVL(JoinPaths(m_processFolder, kSetupArchiveName).c_str(), m_setupArchive, m_setupArchivePath))
    return m_setupArchive;
  PlatformUtils::GetEmbeddedKVLPath(embedded, sizeof embedded, m_processPath.c_str(), kSetupArchiveName);
  if (OpenSetupKVL(embedded, m_setupArchive, m_setupArchivePath)) return m_setupArchive;
  return 0;
}

std::string Locator::GetVersionFromSetupDB() {
  if (!m_setupDBVersion.empty()) return m_setupDBVersion;
  const std::string tome = GetTomePath();
  if (!tome.empty()) {
    std::string folder, name;
    SplitPaths(tome, folder, name);
    std::string text, version;
    // Reads "Setup.db" beside the tome and takes the second group of the pattern: "expansion = 3"
    // gives "3". Without a match nothing is cached and the next call reads the file again.
    if (ReadWholeFile(JoinPaths(folder, "Setup.db"), text) &&
        MatchGroup("(expansion|majorinstallver)\\s*=\\s*(.*)", text, 2, version))
      m_setupDBVersion = version;
  }
  return m_setupDBVersion;
}

// Asks the system for the path, so neither the path given to the constructor nor "--processpath"
// has an influence.
int32_t Locator::GetRunningSetupBuildNumber() { return GetBuildNumber(ProcessPathOfThisProcess().c_str()); }

std::string Locator::GetLogFilePath(bool temporary) {
  // The first folder found is kept until the paths are resolved again, so a later call gets it
  // whatever its argument.
  if (!m_logFolder.empty()) return m_logFolder;
  if (!temporary) {
    m_logFolder = JoinPaths(m_gameSetupFolder, "Log");
  } else {
    char folder[Tarnwick::Process::kPathSize];
    // On failure the folder stays empty, and the next call tries again.
    if (Tarnwick::Process::CreateTempDirectory(GetGameUID().c_str(), folder, sizeof folder)) m_logFolder = folder;
  }
  return m_logFolder;
}

int32_t GetBuildNumber(const char* path) {
  Version::Quad version;
  return path && Version::FileVersion(path, version) ? version[3] : 0;
}

bool OpenSetupKVL(const char* path, uint64_t& handle, std::string& openedPath) {
  uint64_t opened = 0;
  if (!path || !*path || !SFileOpenArchive(path, 1, Tarnwick::Karvel::kArchiveLoadTables, &opened)) return false;
  // The outputs are written only after a successful open, so the caller can pass the same members
  // for one place after another.
  handle = opened;
  openedPath = path;
  return true;
}

bool JoinPathExistence(const std::string& a, const std::string& b) { return IsFile(JoinPaths(a, b)); }

// Changes the name in place and puts a space before the suffix: "Base" becomes "Base OSX.kvl".
void AppendOSSpecificKVLExtension(std::string& name) { name += " OSX.kvl"; }

}  // namespace Bootstrapper
