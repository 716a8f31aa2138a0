// Stage handlers that follow a script instead of doing the work: the
// installer's stage machine driven from a test or from setup-cli.
//
// Every stage does what a normal run does next (the session hash leads to
// the permission check, a found client is updated and launched, ...)
// unless the script gives that stage an outcome for this visit: the n-th
// outcome of a stage is used on its n-th visit, and a stage whose outcomes
// are used up goes back to its normal way. Outcomes:
//   ok                     the normal way
//   next:N                 go to stage N
//   fail:N                 raise error N
//   fail:N:TEXT            raise error N carrying the text (10, 20, 23 ...)
//   agent:CODE             raise the generic error carrying the agent's code
//   elevate                restart elevated (restart reason 2, stage 5)
//   newer                  UPDATE_BOOTSTRAPPER: a newer copy, restart into it
//   verified, unverified   EXTRACT_AGENT: how the verification ends
//   running, installed, missing   CHECK_CLIENT: what the agent reports
// Each visit is journalled as "STAGE outcome" (and printed through the
// printer, when set); so are the calls the machine makes of the road.
//
// Threads: the stages run on the worker; the journal, the install answers
// and the visit hook are safe from any thread.
#pragma once

#include "BootstrapperLib/Worker/StageMachine.h"
#include "Tarnwick/Lock.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace SetupCli {

struct StageScript {
  std::map<int32_t, std::vector<std::string>> outcomes;  // by stage
  bool repairSucceeds = true;                             // the policy's permission repair
};

// The stage of a name (a logged name, "CHECK_AGENT", "UNUSED", "END") or a
// number; -1 when it is neither.
int32_t StageOfName(const std::string& name);
// The handler name of a stage ("CHECK_AGENT" for 8).
const char* StageName(int32_t stage);
// Reads "STAGE=outcome,outcome,..." into the script; false when the stage
// or an outcome is unknown.
bool AddScriptLine(const std::string& line, StageScript& script);

class ScriptedStages : public Bootstrapper::StageHandlers {
 public:
  using Machine = Bootstrapper::Bootstrap::Impl;

  ScriptedStages(Machine& machine, StageScript script);

  // Called at the start of every visit, on the worker, with the stage.
  void SetVisitHook(std::function<void(int32_t)> hook);
  // Called with every journal line, as it is made.
  void SetPrinter(std::function<void(const std::string&)> printer);
  std::vector<std::string> Journal() const;
  // The journal's stage visits alone, and the rest (the road's services).
  std::vector<std::string> Visits() const;
  std::vector<std::string> RoadCalls() const;

  // A factory for `GuiController::StartBootstrapper`; `made` (when given)
  // receives the handlers it makes.
  static Bootstrapper::Bootstrap::HandlersFactory Factory(StageScript script, ScriptedStages** made = nullptr,
                                                          std::function<void(const std::string&)> printer = {});

  void CheckSessionHash(Machine& machine) override;
  void CheckPermissions(Machine& machine) override;
  void CheckRunningBootstrapper(Machine& machine) override;
  void CheckElevation(Machine& machine) override;
  void UpdateBootstrapper(Machine& machine) override;
  void RestartBootstrapper(Machine& machine) override;
  void ExtractAgent(Machine& machine) override;
  void StartAgent(Machine& machine) override;
  void CheckAgent(Machine& machine) override;
  void UpdateAgent(Machine& machine) override;
  void CheckPreExistingClient(Machine& machine) override;
  void LaunchClient(Machine& machine) override;
  void SearchForClient(Machine& machine) override;
  void InstallClient(Machine& machine) override;
  void UpdateClient(Machine& machine) override;
  void CheckPathPermissions(Machine& machine, const std::string& path) override;
  bool RepairPermissions(Machine& machine, const std::string& path, bool recurse) override;
  void ClearAgentInfo(Machine& machine) override;
  void RefreshVersions(Machine& machine) override;
  void StartInstall() override;
  void SetInstallationPath(const std::string& path) override;
  void SetCreateShortcut(bool create) override;

 private:
  // The outcome of this visit of the stage, journalled; raises the errors
  // and carries out the outcomes every stage knows. Returns the outcome
  // for the stage's own handling ("ok" when there is none).
  // `stageOnFailure` (when not -1) is the stage a failing outcome leaves,
  // as the real stage sets it before it fails.
  std::string Visit(Machine& machine, int32_t stage, int32_t stageOnFailure = -1);
  void Record(const std::string& line);

  StageScript m_script;
  std::map<int32_t, size_t> m_visits;  // worker only
  mutable Tarnwick::Lock::RMutex m_lock;
  std::vector<std::string> m_journal TW_GUARDED_BY(m_lock.mutex);
  std::function<void(int32_t)> m_visitHook TW_GUARDED_BY(m_lock.mutex);
  std::function<void(const std::string&)> m_printer TW_GUARDED_BY(m_lock.mutex);
};

}  // namespace SetupCli
