// The scripted stages: a normal run's next stages, and the outcomes a
// script puts in their place.
#include "ScriptedStages.h"

#include "Numeric/Numeric.h"

#include <cstdlib>
#include <cstring>

namespace SetupCli {

using Bootstrapper::Bootstrap;
namespace B = Bootstrapper;

namespace {

// The index is the stage number, so the order must follow the stage constants and "END" must sit
// at kStageEnd: StageOfName and StageName read this table up to and including that index.
// CHECK_AGENT, for example, is entry 8.
const char* const kNames[] = {
    "GET_SESSION_HASH", "CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE", "CHECK_ELEVATION", "UPDATE_BOOTSTRAPPER",
    "TRIGGER_RESTART",  "EXTRACT_AGENT",     "START_AGENT",            "CHECK_AGENT",     "UPDATE_AGENT",
    "CHECK_CLIENT",     "UNUSED",            "UPDATE_CLIENT",          "LAUNCH_CLIENT",   "CHECK_UNREGISTERED_CLIENT",
    "INSTALL_CLIENT",   "END",
};

// A scripted error of any row that carries a text.
class ScriptedFailure : public B::BootstrapperExceptionStr {
 public:
  // The code is kept as a member because it is known only at run time; the templated errors in
  // RaiseIfFailure need theirs as a compile-time constant.
  ScriptedFailure(int code, const std::string& text) : B::BootstrapperExceptionStr(text), m_code(code) {}
  int code() override { return m_code; }

 private:
  int m_code;
};

// Digits alone pass, so an empty text, a sign or a space makes it false.
bool IsNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Whether the outcome is one the scripts know.
bool KnownOutcome(const std::string& outcome) {
  static const char* const kWords[] = {"ok",         "elevate", "newer",     "verified",
                                       "unverified", "running", "installed", "missing"};
  for (const char* word : kWords)
    if (outcome == word) return true;
  // Splits at the first colon only, so "fail:20:a:b" gives the verb "fail" and the rest "20:a:b";
  // the number check then sees just "20", and the text may hold further colons.
  const size_t colon = outcome.find(':');
  if (colon == std::string::npos) return false;
  const std::string verb = outcome.substr(0, colon), rest = outcome.substr(colon + 1);
  if (verb == "next") return StageOfName(rest) >= 0;
  if (verb == "agent") return IsNumber(rest);
  if (verb == "fail") return IsNumber(rest.substr(0, rest.find(':')));
  return false;
}

// The error an outcome "fail:..." or "agent:..." raises; nothing for other
// outcomes.
void RaiseIfFailure(const std::string& outcome) {
  // rfind with position 0 can match only at the start, so this is a prefix test. The errors here
  // are created with new and thrown as pointers, so a catch clause must name a pointer type to
  // receive them.
  if (outcome.rfind("agent:", 0) == 0)
    throw new B::BootstrapperExceptionInt_T<B::kErrorGeneric>(Numeric::StringToInt(outcome.substr(6)));
  if (outcome.rfind("fail:", 0) != 0) return;
  const std::string rest = outcome.substr(5);
  const size_t colon = rest.find(':');
  // Without a second colon the length is npos and the whole rest is the number. "fail:20" thus
  // raises a TestException, while "fail:20:" goes on to the switch with an empty text.
  const int code = Numeric::StringToInt(rest.substr(0, colon));
  if (colon == std::string::npos) throw new B::TestException(code);
  const std::string text = rest.substr(colon + 1);
  switch (code) {
    case B::kErrorIO:
      throw new B::BootstrapperExceptionStr_T<B::kErrorIO>(text);
    case B::kErrorDirCreate:
      throw new B::BootstrapperExceptionStr_T<B::kErrorDirCreate>(text);
    case B::kErrorFileCreate:
      throw new B::BootstrapperExceptionStr_T<B::kErrorFileCreate>(text);
    case B::kErrorSameNamedFile:
      throw new B::BootstrapperExceptionStr_T<B::kErrorSameNamedFile>(text);
    case B::kErrorRunningApplication:
      throw new B::BootstrapperExceptionStr_T<B::kErrorRunningApplication>(text);
    default:
      throw new ScriptedFailure(code, text);
  }
}

}  // namespace

int32_t StageOfName(const std::string& name) {
  if (IsNumber(name)) {
    const int32_t stage = Numeric::StringToInt(name);
    // The end stage itself is a valid target, but a number beyond it is refused: with END at 16,
    // "17" gives -1.
    return stage <= B::kStageEnd ? stage : -1;
  }
  for (int32_t stage = 0; stage <= B::kStageEnd; ++stage)
    if (name == kNames[stage]) return stage;
  return -1;
}

const char* StageName(int32_t stage) {
  return stage >= 0 && stage <= B::kStageEnd ? kNames[stage] : "INVALID";
}

// Lines for the same stage add up: "CHECK_CLIENT=missing" followed by "CHECK_CLIENT=running"
// equals "CHECK_CLIENT=missing,running". Outcomes are gathered in a local list first, so a line
// refused halfway leaves the script as it was.
bool AddScriptLine(const std::string& line, StageScript& script) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return false;
  const int32_t stage = StageOfName(line.substr(0, equals));
  if (stage < 0) return false;
  std::vector<std::string> outcomes;
  size_t start = equals + 1;
  // The <= lets an empty last item through to KnownOutcome, which refuses it, so "END=" and a
  // trailing comma both return false. After the last item, start is size + 1 and the loop ends.
  while (start <= line.size()) {
    size_t end = line.find(',', start);
    if (end == std::string::npos) end = line.size();
    const std::string outcome = line.substr(start, end - start);
    if (!KnownOutcome(outcome)) return false;
    outcomes.push_back(outcome);
    start = end + 1;
  }
  auto& list = script.outcomes[stage];
  list.insert(list.end(), outcomes.begin(), outcomes.end());
  return true;
}

ScriptedStages::ScriptedStages(Machine&, StageScript script) : m_script(std::move(script)) {}

void ScriptedStages::SetVisitHook(std::function<void(int32_t)> hook) {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  m_visitHook = std::move(hook);
}

void ScriptedStages::SetPrinter(std::function<void(const std::string&)> printer) {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  m_printer = std::move(printer);
}

// Returns a copy made under the lock, so the caller can read it while the worker goes on adding
// lines.
std::vector<std::string> ScriptedStages::Journal() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return m_journal;
}

std::vector<std::string> ScriptedStages::Visits() const {
  std::vector<std::string> visits;
  // Lines are told apart by their first word. Visit writes a stage name there, while the road
  // calls begin with lower-case words such as "check" or "clear", which no stage has.
  for (const std::string& line : Journal())
    if (StageOfName(line.substr(0, line.find(' '))) >= 0) visits.push_back(line);
  return visits;
}

std::vector<std::string> ScriptedStages::RoadCalls() const {
  std::vector<std::string> calls;
  for (const std::string& line : Journal())
    if (StageOfName(line.substr(0, line.find(' '))) < 0) calls.push_back(line);
  return calls;
}

B::Bootstrap::HandlersFactory ScriptedStages::Factory(StageScript script, ScriptedStages** made,
                                                      std::function<void(const std::string&)> printer) {
  // The lambda keeps its own copies of the script and printer, so each call makes fresh handlers
  // whose visits count from zero. The variable behind made must still exist when the factory runs;
  // it receives a non-owning pointer, valid only while the returned handlers live.
  return [script, made, printer](Machine& machine) {
    auto handlers = std::make_unique<ScriptedStages>(machine, script);
    if (printer) handlers->SetPrinter(printer);
    if (made) *made = handlers.get();
    return handlers;
  };
}

void ScriptedStages::Record(const std::string& line) {
  std::function<void(const std::string&)> printer;
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    m_journal.push_back(line);
    // The printer is copied so that it runs outside this lock scope and a slow one does not hold
    // up readers of the journal. A printer just replaced may therefore still get one line.
    printer = m_printer;
  }
  if (printer) printer(line);
}

std::string ScriptedStages::Visit(Machine& machine, int32_t stage, int32_t stageOnFailure) {
  std::function<void(int32_t)> hook;
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    hook = m_visitHook;
  }
  // Runs before the visit is counted or journalled, so a hook that reads the journal does not yet
  // find this visit.
  if (hook) hook(stage);
  std::string outcome = "ok";
  const auto script = m_script.outcomes.find(stage);
  // Every visit counts, scripted or not. With "CHECK_CLIENT=missing,running" the first visit reads
  // index 0, the second index 1, and the third finds the list used up and stays "ok".
  const size_t visit = m_visits[stage]++;
  if (script != m_script.outcomes.end() && visit < script->second.size()) outcome = script->second[visit];
  // Journalled before RaiseIfFailure, since a raised error leaves the function and the failing
  // visit would otherwise go unrecorded.
  Record(std::string(StageName(stage)) + " " + outcome);
  if (stageOnFailure >= 0 && (outcome.rfind("fail:", 0) == 0 || outcome.rfind("agent:", 0) == 0))
    machine.stage = stageOnFailure;
  RaiseIfFailure(outcome);
  if (outcome.rfind("next:", 0) == 0) {
    machine.stage = StageOfName(outcome.substr(5));
    // "done" tells the calling handler that the stage is already chosen and must not be
    // overwritten.
    return "done";
  }
  if (outcome == "elevate") {
    machine.restartReason = B::kRestartElevated;
    machine.stage = B::kStageTriggerRestart;
    return "done";
  }
  return outcome;
}

void ScriptedStages::CheckSessionHash(Machine& machine) {
  if (Visit(machine, B::kStageGetSessionHash) == "ok") machine.stage = B::kStageCheckPermissions;
}

void ScriptedStages::CheckPermissions(Machine& machine) {
  // As the real stage: the one repair of the run is taken before it runs.
  machine.permissionsRepaired = true;
  // Set before the visit, so a raised error leaves the machine at the following stage, and a
  // "next:" or "elevate" can still replace it. Handlers that set the stage after Visit leave it
  // unchanged on an error.
  machine.stage = B::kStageCheckRunningInstance;
  Visit(machine, B::kStageCheckPermissions);
}

void ScriptedStages::CheckRunningBootstrapper(Machine& machine) {
  machine.stage = B::kStageCheckElevation;
  Visit(machine, B::kStageCheckRunningInstance);
}

void ScriptedStages::CheckElevation(Machine& machine) {
  if (Visit(machine, B::kStageCheckElevation) == "ok") machine.stage = B::kStageUpdateBootstrapper;
}

void ScriptedStages::UpdateBootstrapper(Machine& machine) {
  // Comes before the visit so that the query counts as made even when the outcome raises an error.
  if (machine.checkForUpdate) machine.updateQueried = true;
  const std::string outcome = Visit(machine, B::kStageUpdateBootstrapper);
  if (outcome == "newer") {
    machine.restartReason = B::kRestartNewCopy;
    machine.stage = B::kStageTriggerRestart;
  } else if (outcome != "done") {
    machine.stage = B::kStageExtractAgent;
  }
}

void ScriptedStages::RestartBootstrapper(Machine& machine) {
  if (Visit(machine, B::kStageTriggerRestart) == "ok") machine.stage = B::kStageEnd;
}

void ScriptedStages::ExtractAgent(Machine& machine) {
  const std::string outcome = Visit(machine, B::kStageExtractAgent);
  if (outcome == "done") return;
  if (machine.verifyAgent) {
    machine.updateAgent = true;
    // Only "unverified" clears the flag; a plain "ok" counts as verified. When verifyAgent is off,
    // neither flag is touched.
    machine.agentVerified = outcome != "unverified";
  }
  machine.stage = B::kStageStartAgent;
}

void ScriptedStages::StartAgent(Machine& machine) {
  if (Visit(machine, B::kStageStartAgent) == "ok") machine.stage = B::kStageCheckAgent;
}

void ScriptedStages::CheckAgent(Machine& machine) {
  // Holds for a normal visit; on "fail:" or "agent:" Visit replaces it with the end stage before
  // raising.
  machine.stage = B::kStageUpdateAgent;
  // The real stage fails only for an agent of another account, and ends
  // the run first.
  Visit(machine, B::kStageCheckAgent, B::kStageEnd);
}

void ScriptedStages::UpdateAgent(Machine& machine) {
  const std::string outcome = Visit(machine, B::kStageUpdateAgent);
  if (outcome == "done") return;
  if (machine.updateAgent && !machine.agentUpdated) machine.agentUpdated = true;
  machine.stage = B::kStageCheckClient;
}

void ScriptedStages::CheckPreExistingClient(Machine& machine) {
  const std::string outcome = Visit(machine, B::kStageCheckClient);
  if (outcome == "done") return;
  if (outcome == "missing") {
    // The flag keeps the search to one round. With "CHECK_CLIENT=missing,missing" the run goes 10,
    // 14, 10, 15: the first miss starts the search, the second leads to the install.
    machine.stage = machine.unregisteredSearched ? B::kStageInstallClient : B::kStageCheckUnregisteredClient;
  } else if (outcome == "running") {
    machine.clientRunning = true;
    machine.stage = B::kStageLaunchClient;
  } else {
    machine.stage = B::kStageUpdateClient;
  }
}

void ScriptedStages::LaunchClient(Machine& machine) {
  if (Visit(machine, B::kStageLaunchClient) == "ok") machine.stage = B::kStageEnd;
}

void ScriptedStages::SearchForClient(Machine& machine) {
  if (Visit(machine, B::kStageCheckUnregisteredClient) != "ok") return;
  // Must be set before returning to CHECK_CLIENT, or another "missing" would start the search
  // again.
  machine.unregisteredSearched = true;
  machine.stage = B::kStageCheckClient;
}

void ScriptedStages::InstallClient(Machine& machine) {
  if (Visit(machine, B::kStageInstallClient) == "ok") machine.stage = B::kStageUpdateClient;
}

// Sets no stage of its own: after "ok" the stage is left as it was, and only outcomes handled
// inside Visit change it.
void ScriptedStages::UpdateClient(Machine& machine) { Visit(machine, B::kStageUpdateClient); }

void ScriptedStages::CheckPathPermissions(Machine&, const std::string& path) { Record("check permissions of " + path); }

// The script gives one answer for all paths, and the recurse flag is not journalled.
bool ScriptedStages::RepairPermissions(Machine&, const std::string& path, bool) {
  Record("repair permissions of " + path + (m_script.repairSucceeds ? ": repaired" : ": failed"));
  return m_script.repairSucceeds;
}

// These calls only add a journal line; they use up no scripted outcome and change nothing in the
// machine.
void ScriptedStages::ClearAgentInfo(Machine&) { Record("clear agent info"); }
void ScriptedStages::RefreshVersions(Machine&) { Record("refresh versions"); }
void ScriptedStages::StartInstall() { Record("start install"); }
void ScriptedStages::SetInstallationPath(const std::string& path) { Record("install path " + path); }
void ScriptedStages::SetCreateShortcut(bool create) { Record(create ? "shortcut on" : "shortcut off"); }

}  // namespace SetupCli
