// The scripted road of the setup application, with its install form.
#include "CocoaUI/StandInRoad.h"

#include "BootstrapperLib/Worker/StageMachine.h"
#include "Tarnwick/Process.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace B = Bootstrapper;

namespace {

constexpr uint32_t kDefaultStepMs = 700;
constexpr uint32_t kSliceMs = 100;            // the waits' slices, between looks at the quit request
constexpr int64_t kRequiredSpace = 1'250'000'000;  // what the desktop client takes
constexpr char kClientFolder[] = "Vantor";

std::string DefaultBaseFolder() {
  // A variable that is set but empty counts as unset, here and for HOME below.
  if (const char* folder = std::getenv("TARNWICK_INSTALL_FOLDER"); folder && *folder) return folder;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/Applications";
}

// Whether a folder could be made at the path: its nearest existing
// ancestor is a folder this user may write.
bool Creatable(std::string path) {
  while (!path.empty()) {
    // Making an entry in a folder takes both write and search permission. For
    // "/home/user/Applications/Vantor" with only "/home/user" present, two parts are cut off
    // before this test decides.
    if (access(path.c_str(), F_OK) == 0) return access(path.c_str(), W_OK | X_OK) == 0;
    const size_t slash = path.find_last_of('/');
    // A cut at the leading slash leaves "/", so "/Games" is judged by the root. A missing name
    // without a slash becomes empty, which ends the loop with false.
    path = slash == std::string::npos || slash == 0 ? std::string(slash == 0 ? "/" : "") : path.substr(0, slash);
    if (path == "/") return access("/", W_OK | X_OK) == 0;
  }
  return false;
}

}  // namespace

StandInRoad::StandInRoad(Machine& machine, SetupCli::StageScript script)
    : ScriptedStages(machine, std::move(script)), m_stepMs(kDefaultStepMs) {
  if (const char* pace = std::getenv("TARNWICK_STAGE_PACE"); pace && *pace) {
    // Text that is not a number reads as 0, and the paced steps then take no time.
    m_stepMs = static_cast<uint32_t>(std::strtoul(pace, nullptr, 10));
  }
}

bool StandInRoad::ScriptFromEnvironment(SetupCli::StageScript& script, std::string& message) {
  const char* text = std::getenv("TARNWICK_STAGE_SCRIPT");
  std::istringstream lines(text && *text ? text : "CHECK_CLIENT=missing,missing");
  for (std::string line; std::getline(lines, line, ';');) {
    // Skipping empty pieces lets the script end in a semicolon. On a bad line the script keeps the
    // lines added before it.
    if (line.empty()) continue;
    if (!SetupCli::AddScriptLine(line, script)) {
      message = "not a stage script: " + line;
      return false;
    }
  }
  return true;
}

B::Bootstrap::HandlersFactory StandInRoad::Factory(SetupCli::StageScript script) {
  // The function holds its own copy of the script, so it can make a road after the caller's script
  // is gone.
  return [script](Machine& machine) { return std::make_unique<StandInRoad>(machine, script); };
}

bool StandInRoad::Pace(Machine& machine, GuiController::ProgressZone zone, double steps) {
  // With 700 ms and half a step the total is 350: the loop sleeps 18 times, and the pass at 360 is
  // capped to 1.0 and returns.
  const uint32_t total = static_cast<uint32_t>(steps * m_stepMs);
  for (uint32_t elapsed = 0;; elapsed += 20) {
    if (machine.controller->quit_requested()) return false;
    // A total of 0 is reported as full at once, which avoids dividing by zero.
    machine.controller->set_progress(zone, total == 0 ? 1.0f : std::min(1.0f, float(elapsed) / float(total)));
    if (elapsed >= total) return true;
    Tarnwick::Process::Sleep(20);
  }
}

void StandInRoad::UpdateBootstrapper(Machine& machine) {
  // The scripted outcome follows only a completed wait; after a quit request the stage returns
  // without it. The other paced stages do the same.
  if (Pace(machine, GuiController::kZoneCheckVersion, 1)) ScriptedStages::UpdateBootstrapper(machine);
}

void StandInRoad::ExtractAgent(Machine& machine) {
  if (Pace(machine, GuiController::kZoneExtractAgent, 0.5)) ScriptedStages::ExtractAgent(machine);
}

void StandInRoad::UpdateAgent(Machine& machine) {
  if (Pace(machine, GuiController::kZoneUpdateAgent, 2)) ScriptedStages::UpdateAgent(machine);
}

B::InstallFormInfo StandInRoad::FormOf(const std::string& gameDir) {
  B::InstallFormInfo form(gameDir, kClientFolder, kRequiredSpace, B::InstallFormInfo::kPathOK);
  // The folder is judged before the space, so one that cannot be made gets this error even when
  // the disk is full too.
  if (!Creatable(gameDir)) {
    form.error = 800;  // not a folder the client can go to
  } else if (form.GetAvailableSpace() < static_cast<uint64_t>(kRequiredSpace)) {
    form.error = B::InstallFormInfo::kPathInsufficientSpace;
  }
  return form;
}

void StandInRoad::InstallClient(Machine& machine) {
  GuiController& window = *machine.controller;
  window.display_meridian_splash(FormOf(DefaultBaseFolder() + "/" + kClientFolder));
  for (;;) {
    if (window.quit_requested()) return;
    // An answer wakes the stage early; otherwise the wait ends after a slice, so that a quit
    // request is noticed without any answer.
    Tarnwick::Lock::EventWait(kSliceMs, m_answered.event);
    std::string chosen;
    bool start;
    {
      Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
      // Swapping empties the field, so each choice is judged once; if two arrive before the stage
      // looks, the later one counts. The window is called after the lock is released, so the main
      // thread can still deliver answers.
      chosen.swap(m_chosenPath);
      start = m_startInstall;
    }
    // A new folder is judged and shown again, as the agent answers a
    // changed form.
    if (!chosen.empty()) window.display_meridian_splash(FormOf(chosen));
    // Tested after the folder, so a folder chosen just before the button was pressed is still
    // shown.
    if (start) break;
  }
  window.request_state(GuiController::kStateInstalling);
  if (Pace(machine, GuiController::kZoneUpdateClient, 3)) ScriptedStages::InstallClient(machine);
}

void StandInRoad::LaunchClient(Machine& machine) {
  if (Pace(machine, GuiController::kZoneLaunchClient, 0.5)) ScriptedStages::LaunchClient(machine);
}

void StandInRoad::StartInstall() {
  ScriptedStages::StartInstall();
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    m_startInstall = true;
  }
  // Set after the flag is stored, so the woken stage finds the answer. Both kinds of answer share
  // this event, and the stage looks at both fields each time.
  Tarnwick::Lock::EventSet(m_answered.event);
}

void StandInRoad::SetInstallationPath(const std::string& path) {
  ScriptedStages::SetInstallationPath(path);
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    m_chosenPath = path;
  }
  Tarnwick::Lock::EventSet(m_answered.event);
}
