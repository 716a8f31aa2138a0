// Bootstrapper::UpdateHandler — keeps the installer itself and the update
// agent up to date.
//
// It asks the patch service (Versions/Versioner.h) for the newest build of
// the setup program, the address of its file manifest and the desktop
// client's install information; it decides whether this program must be
// replaced or restarted; it compares the agent builds in the setup archive
// inside the bundle with the agent on disk, extracts the agent when it is
// older or missing, and verifies an extracted agent against the archive.
//
// Agent builds in the setup archive are the folders directly below its
// "Agent" folder: "Agent.<build>" for retail, "Agent.beta.<build>" for
// beta; the first folder of the prefix decides (so "Agent." also matches a
// beta folder, whose build then reads as 0). The agent on disk is read
// through its switcher's versioned folders (VersionedFolders/Switcher.h).
//
// The self-update (Update/SelfUpdate.cpp) downloads the newer setup
// archive named by the manifest URL through the streaming system into the
// game's setup folder ("SetupOSX.kvl" there), checks its strong signature
// with the archive public key of the build's setting (the engine's archive
// check), and only then extracts it into that folder, where the new setup
// application lies at the locator's new-setup-application path. An archive
// that does not authenticate is error 15: nothing of it is extracted, and
// the download is deleted so that the next attempt fetches it anew.
//
// Failures are raised as `BootstrapperException*`: the patch service's
// (error 2 or 3, and 3 when it sent no client information), the
// self-update's (6 when streaming cannot start or a piece cannot be
// fetched, 15 when the download cannot be opened, is no archive or does not
// authenticate) and the extractor's (Extraction/Extractor.h). The setup archive missing is only an
// event: its builds then read as -1 and an extraction fails in the
// extractor.
//
// Lifetime and threads: one per run, owned by the stage handlers, made and
// used on the worker. The setup archive belongs to the locator and is only
// borrowed. Streaming is started only by the download and stays on while
// the downloaded file is open; the destruction closes that file and shuts
// streaming down in every case.
#pragma once

#include "BootstrapperLib/Versions/Versioner.h"

#include <cstdint>
#include <functional>
#include <string>

class GuiController;
class HSFILERecord;

namespace Bootstrapper {

class LaunchManager;
class Locator;
class UtilManager;

class UpdateHandler {
 public:
  // Takes the overrides of "--mfilurl" and "--latestversion", reads the
  // tome's real name for the mode checks, resolves the locator's paths and
  // reads the running and installed builds.
  UpdateHandler(GuiController* window, LaunchManager* launchManager);
  ~UpdateHandler();
  UpdateHandler(const UpdateHandler&) = delete;
  UpdateHandler& operator=(const UpdateHandler&) = delete;

  // Asks the patch service, unless the remote build is known already and
  // (when forced) the client information too. Throws (see the top).
  void CheckLDAP(bool force);
  // A newer remote build than both the running and the installed copy.
  bool NeedsBootstrapperUpdate() const;
  // The remote or the installed copy is newer than the running one.
  bool NeedsRestart() const;
  // The service folder moved: read the running and installed builds again.
  void RefreshVersions();

  // The self-update's two steps (throwing on failure). The download walks
  // the file in pieces of the storage chunk size, fetching those that are
  // not local; a quit request ends it early without an error, and the
  // extraction then does nothing either.
  void DownloadNewBootstrapper();
  void ExtractNewBootstrapper();

  // The setup archive's agent against the agent on disk.
  bool AgentNeedsUpdate();
  // Extracts the setup archive's "Agent" folder into the agent folder and
  // sends the install report; throws.
  void ExtractAgent();
  bool VerifyExtractedAgent();

  std::string GetPatchUrl() const;
  // The locator's setup archive; 0 (after an event) when there is none.
  uint64_t GetSetupArchive();
  // The build of the first folder below `folder` of the setup archive whose
  // name begins with `prefix`; -1 when there is none.
  int32_t GetVersionFromSetupKvl(const char* folder, const char* prefix);
  // Calls `callback` with each folder below `folder` whose name begins with
  // `prefix` (any case) until it answers false; stops at the first entry
  // that is not a folder, or on a quit request.
  void FindSearchDirInArchive(uint64_t archive, const char* folder, const char* prefix,
                              const std::function<bool(const char* name)>& callback);
  // The installer tome named by the locator, opened; 0 when it is missing.
  uint64_t GetInstallerTomeKVL();
  void CheckMigrationSetupName();

  const ClientInfo& clientInfo() const { return m_clientInfo; }
  const std::string& manifestURL() const { return m_manifestURL; }
  int32_t remoteBuild() const { return m_remoteBuild; }
  int32_t runningBuild() const { return m_runningBuild; }
  int32_t installedBuild() const { return m_installedBuild; }

 private:
  void CloseDownloadFile();

  std::string m_manifestURL;
  int32_t m_remoteBuild = 0;
  GuiController* m_window;
  bool m_setupMode;
  int32_t m_runningBuild = 0;
  int32_t m_installedBuild = 0;
  Locator* m_locator;
  UtilManager* m_log;
  ClientInfo m_clientInfo;
  HSFILERecord* m_downloadFile = nullptr;  // the downloaded setup archive while it is open
};

}  // namespace Bootstrapper
