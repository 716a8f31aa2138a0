// Bootstrapper::Locator — every path the installer works with, its locale,
// the game identifier and the session hash.
//
// The locator resolves the process and the application that started it,
// the service's shared folder with its setup, agent and client folders, the
// game's setup folder and its log folder, the installer tome and the setup
// archive. Command-line options set some paths first (the launch manager's
// option table); `Initialize` derives the rest, and `ResolveConfigurationPaths`
// derives them again after the worker switches the service folder (running
// from inside a game's install). Paths are kept in the universal form ('/').
//
// Lazily computed values (locale, log folder, game identifier, switcher
// paths) are dropped by `ResolveConfigurationPaths` and computed again on
// next use. No operation raises an installer error: a missing file keeps
// the default (locale "enUS", a download install, an empty version, handle 0).
//
// Threads: initialised on the main thread, then changed only by the worker.
// What the main thread also reads (the locale, with the setup archive it
// may come from, and the switcher paths of the install report) is guarded;
// read it as a copy.
#pragma once

#include "Tarnwick/Lock.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Bootstrapper {

enum InstallType : int32_t {
  kInstallDisk = 0,      // an installer tome was found
  kInstallDownload = 1,
};

class Locator {
 public:
  // Tome kinds.
  static constexpr int32_t kTomePlain = 1;      // "Installer Tome 1.KVL"
  static constexpr int32_t kTomeEncrypted = 2;  // "Installer Tome 1.KVLE"

  // The process path is the running application's bundle
  // (Tarnwick::Process::GetProcessPath); tools and tests may give another.
  Locator();
  explicit Locator(const std::string& processPath);
  ~Locator();
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

  // Switches the archive engine's repair on demand off, takes the service
  // folder from the shared-data folder unless "--vantdir" gave one, then
  // resolves the derived paths.
  void Initialize();
  void ResolveConfigurationPaths();
  void UpdateSetupPaths();
  void DetermineInstallDataInformation();

  // The four-letter locale: "Launcher.db" beside the application when it
  // holds exactly four characters, else (when there is no such file) the
  // setup archive's "Launcher.db" as it is, else "enUS".
  std::string GetLocale();
  // Sets the locale (despite the name) and keeps it through later path
  // resolutions.
  void SetRegion(const std::string& locale);

  // The game identifier: the personality's prefix (with "_<locale>" when it
  // has region information), lower case.
  void SetGameUID();
  std::string GetGameUID();

  // Stored with every '\\' turned into '/'.
  void SetClientDir(const std::string& path);
  void SetOriginalProcessPath(const std::string& path);

  // The original process folder when set, else this application's folder.
  void GetProcessDir(char* buffer, size_t size) const;
  std::string GetOriginalProcessDir() const;
  std::string GetPersonalityFilePath() const;
  // The original process name when set, else the process file name, cut
  // before the first occurrence of its extension.
  std::string GetCurrentProcessNameWithoutExtension() const;
  // Whether that name contains "Tarnwick Launcher" (any case).
  bool IsMigrationSetupMode() const;
  // The name the personality's product type was chosen from: the name for
  // mode checks, else the original process name, else the process file name.
  std::string GetProcessNameForCheckingMode() const;

  std::string GetAgentSwitcherPath();   // <service>/Agent/Agent.app
  std::string GetClientSwitcherPath();  // <service>/Client/Tarnwick Launcher.app
  bool AgentSwitcherExists();
  bool ClientSwitcherExists();

  // The given tome path, else the tome beside the application.
  std::string GetTomePath();
  // The given tome path when it is a file, else "Installer Tome 1.KVLE"
  // beside the application when that is a file, else "Installer Tome 1.KVL"
  // there (existing or not). Computed once.
  std::string GetInstallerTomeKVLFilePath();

  // The setup archive, opened on first use from, in this order: beside the
  // original application, in its bundle's resources, beside this
  // application, in this bundle's resources. 0 when none opens.
  uint64_t GetSetupKVL();
  std::string GetSetupKVLPath();
  // The major install version of "Setup.db" beside the tome
  // ("expansion=" or "majorinstallver=" lines); "" when there is none.
  std::string GetVersionFromSetupDB();

  // The running installer's build number (0 when it cannot be read).
  static int32_t GetRunningSetupBuildNumber();
  // The log folder: <game setup folder>/Log, or, temporary, a new folder in
  // the temporary folder named for the game identifier. Computed once.
  std::string GetLogFilePath(bool temporary);

  // Fields set by the option table and the stages. The flags say that an
  // option gave the path, so resolving keeps it.
  bool m_serviceFolderGiven = false;
  bool m_setupFolderGiven = false;
  bool m_agentFolderGiven = false;
  bool m_clientFolderGiven = false;
  bool m_patchURLGiven = false;
  int32_t m_installType = kInstallDownload;
  int32_t m_tomeKind = kTomePlain;
  std::string m_processPath;
  std::string m_processFolder;
  std::string m_processFileName;
  std::string m_serviceFolder;
  std::string m_setupFolder;
  std::string m_gameSetupFolder;
  std::string m_agentFolder;
  std::string m_clientFolder;
  std::string m_originalProcessPath;
  std::string m_originalProcessName;
  std::string m_originalProcessFolder;
  std::string m_patchURL;
  std::string m_tomePath;
  std::string m_migrationPath;
  std::string m_gameInstallPath;
  std::string m_nameForModeChecks;
  std::string m_sessionHash;
  int32_t m_newSetupBuild = 0;
  std::string m_newSetupApplicationPath;
  std::string m_overlayArchivePath;
  std::string m_setupArchiveCopyPath;
  bool m_igr = false;

 private:
  std::string ComputeLocale() TW_REQUIRES(m_lock.mutex);
  uint64_t OpenSetupKVLLocked() TW_REQUIRES(m_lock.mutex);

  mutable Tarnwick::Lock::RMutex m_lock;
  bool m_localeGiven TW_GUARDED_BY(m_lock.mutex) = false;
  std::string m_locale TW_GUARDED_BY(m_lock.mutex);
  uint64_t m_setupArchive TW_GUARDED_BY(m_lock.mutex) = 0;
  std::string m_setupArchivePath TW_GUARDED_BY(m_lock.mutex);

  std::string m_agentSwitcherPath TW_GUARDED_BY(m_lock.mutex);
  std::string m_clientSwitcherPath TW_GUARDED_BY(m_lock.mutex);
  std::string m_logFolder;
  std::string m_gameUID;
  std::string m_installerTomePath;  // computed once
  std::string m_setupDBVersion;  // kept once found
};

// The fourth part (the build) of the version of the bundle at the path; 0
// when it cannot be read.
int32_t GetBuildNumber(const char* path);
// Opens the archive at the path (priority 1, tables read at once); on
// success `openedPath` is the path.
bool OpenSetupKVL(const char* path, uint64_t& handle, std::string& openedPath);
// Whether the two joined name a file.
bool JoinPathExistence(const std::string& a, const std::string& b);
// Appends " OSX.kvl".
void AppendOSSpecificKVLExtension(std::string& name);

}  // namespace Bootstrapper
