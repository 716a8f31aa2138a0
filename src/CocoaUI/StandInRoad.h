// StandInRoad — the stage handlers the setup application runs until the
// installer's road does the real work: setup-cli's scripted stages, paced
// as real work would be and reporting progress in each stage's zone, with
// an install stage that does what the agent's install form would: it shows
// the landing screen with a folder and its free space, takes the user's
// folder and shortcut choice, waits for the install button and then
// follows an install through its progress zone.
//
// The script comes from TARNWICK_STAGE_SCRIPT ("STAGE=outcome,...;..."
// lines as setup-cli takes them); without it the machine has no desktop
// client yet (CHECK_CLIENT=missing,missing), so the run installs one.
// TARNWICK_STAGE_PACE gives the milliseconds of a paced step (default 700;
// the version check takes one, the agent two and a half, the install
// three). The form's folder is "$HOME/Applications/Vantor" unless
// TARNWICK_INSTALL_FOLDER names another base folder.
//
// Threads: the stages run on the worker; the install answers come from the
// main thread and wake the waiting install stage.
#pragma once

#include "BootstrapperLib/Window/GuiController.h"
#include "ScriptedStages.h"
#include "Tarnwick/Lock.h"

#include <string>

class StandInRoad : public SetupCli::ScriptedStages {
 public:
  StandInRoad(Machine& machine, SetupCli::StageScript script);

  // The script of the environment (see the top of the file); false with a
  // message when it does not read.
  static bool ScriptFromEnvironment(SetupCli::StageScript& script, std::string& message);
  static Bootstrapper::Bootstrap::HandlersFactory Factory(SetupCli::StageScript script);

  void UpdateBootstrapper(Machine& machine) override;
  void ExtractAgent(Machine& machine) override;
  void UpdateAgent(Machine& machine) override;
  void InstallClient(Machine& machine) override;
  void LaunchClient(Machine& machine) override;
  void StartInstall() override;
  void SetInstallationPath(const std::string& path) override;

 private:
  // Reports the zone from empty to full over `steps` paced steps; false
  // when the window asked to quit on the way.
  bool Pace(Machine& machine, GuiController::ProgressZone zone, double steps);
  // The form of the folder, as the agent would judge it.
  static Bootstrapper::InstallFormInfo FormOf(const std::string& gameDir);

  uint32_t m_stepMs;
  Tarnwick::Lock::REvent m_answered;  // the install button, or a new folder
  Tarnwick::Lock::RMutex m_lock;
  std::string m_chosenPath TW_GUARDED_BY(m_lock.mutex);
  bool m_startInstall TW_GUARDED_BY(m_lock.mutex) = false;
};
