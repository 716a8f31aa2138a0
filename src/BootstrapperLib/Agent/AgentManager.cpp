// The agent's start, its own update, the products' records and the turning
// of the agent's codes into the installer's errors.
#include "BootstrapperLib/Agent/AgentManager.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Install/SimpleInstallContext.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "BootstrapperLib/Window/GuiController.h"
#include "Agent/AgentServer.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Time.h"

#include <cstdarg>
#include <cstdio>

namespace Bootstrapper {
namespace {

constexpr uint32_t kWaitSliceMs = 100;
// An impediment that stands longer than this ends the update.
constexpr uint64_t kImpedimentTimeoutNs = 15'000'000'000ull;

// Both ranges include their ends: 2100, 2700, 1 and 3 are fatal, while 0 (no error), 4 and an
// impediment such as 801 are not.
bool IsFatal(int32_t code) { return (code >= 2100 && code <= 2700) || (code >= 1 && code <= 3); }

}  // namespace

// ---- EventInfo -------------------------------------------------------------------

void EventInfo::Clear() {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  // This also drops both completion flags, so it has to run before the request whose outcome is
  // awaited. A signal already pending survives, so a waiter must judge by the values.
  m_values = Values();
}

// One copy under one lock keeps the code and its details from the same report; separate calls to
// Code() and Get() may see two different ones.
EventInfo::Values EventInfo::Get() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return m_values;
}

int32_t EventInfo::Code() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return m_values.code;
}

bool EventInfo::UpdateComplete() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return m_values.updateComplete;
}

bool EventInfo::OperationDone() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return m_values.operationDone;
}

// The inner block releases the lock before the signal, so a woken waiter can read the values
// without first blocking on this thread. The other setters do the same.
void EventInfo::SetError(int32_t code, const std::map<std::string, std::string>& details) {
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    m_values.code = code;
    m_values.details = details;
  }
  Signal();
}

void EventInfo::ClearError(int32_t code) {
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    // A late clearing of an older code must not wipe a newer error: with 803 stored, a clearing of
    // 801 changes nothing and wakes nobody.
    if (m_values.code != code) return;
    m_values.code = 0;
  }
  Signal();
}

void EventInfo::SetStatus(int32_t status) {
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    m_values.status = status;
  }
  Signal();
}

void EventInfo::SetOperationDone() {
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    m_values.operationDone = true;
  }
  Signal();
}

void EventInfo::SetUpdateComplete() {
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    m_values.updateComplete = true;
  }
  Signal();
}

void EventInfo::Signal() { Tarnwick::Lock::EventSet(m_event.event); }

bool EventInfo::Wait(uint32_t milliseconds) { return Tarnwick::Lock::EventWait(milliseconds, m_event.event); }

// ---- AgentManager ----------------------------------------------------------------

AgentManager::AgentManager(LaunchManager* launchManager, Clock clock)
    : m_clientUid(Agent::GetClientName()),
      m_launchManager(launchManager),
      m_locator(&launchManager->locator()),
      m_log(&launchManager->utilManager()),
      m_clock(clock ? std::move(clock) : Clock(&Tarnwick::Time::Nanoseconds)) {}

AgentManager::~AgentManager() {
  if (m_manager) {
    // The manager was given this object as its listener, so it is shut down and the listener
    // withdrawn before any member goes. Without a StartAgent there is no manager.
    m_manager->Shutdown();
    m_manager->UnregisterListener(this);
    m_manager.reset();
  }
  // The install context goes after the manager, which was handed a raw pointer to it. Emptying
  // m_context first makes a later install answer find null and do nothing.
  m_context = nullptr;
  m_ownedContext.reset();
}

void AgentManager::Log(const char* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  char line[1024];
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  m_log->logReport(line);
}

SimpleInstallContext* AgentManager::installContext() const { return m_context.load(); }

void AgentManager::SetStatusCheckTimings(const Agent::StatusCheckTimings& timings) {
  m_timings = timings;
  // Without this flag the server keeps its own timings. They are handed over only when StartAgent
  // makes the server, so a later call does not reach it.
  m_timingsGiven = true;
}

bool AgentManager::IsAgent(const std::string& uid) const { return Tarnwick::String::EqualI(uid.c_str(), kAgentUid); }

bool AgentManager::IsClient(const std::string& uid) const {
  return Tarnwick::String::EqualI(uid.c_str(), m_clientUid.c_str());
}

void AgentManager::StartAgent(int32_t transport, bool betaOptIn, const std::string& session) {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  // The client is made once. Later calls reuse it, and their transport and session arguments go
  // unused.
  if (!m_manager) {
    std::string basePath = m_locator->m_migrationPath;
    if (basePath.empty()) basePath = m_locator->m_originalProcessPath;
    if (basePath.empty()) basePath = m_locator->m_processPath;
    auto server = Agent::MakeScoped<Agent::AgentServer>(basePath.c_str(), m_locator->GetLocale().c_str(), "default",
                                                        static_cast<Transport::TransportType>(transport),
                                                        session.c_str());
    if (m_timingsGiven) server->SetStatusCheckTimings(m_timings);
    m_manager = std::make_unique<Agent::AgentManagerImpl>(server);
    // Listening starts before Initialize, so that errors reported during the start already reach
    // OnErrorReported.
    m_manager->RegisterListener(this);
  }
  m_manager->Initialize();
  m_agentInfo.Clear();
  m_agentSession = m_manager->GetAgentSession();
  m_agentUser = m_manager->GetAgentUser();
  if (betaOptIn) m_manager->SetBetaOptIn(true);
}

std::string AgentManager::GetAgentUser() const { return m_agentUser; }

std::string AgentManager::GetAgentSession() const { return m_agentSession; }

void AgentManager::UpdateAgent(GuiController* window) {
  // Needs a StartAgent before it, which makes m_manager. The record is emptied ahead of the
  // request: an old completion flag would end TrackProgress at once, and emptying it afterwards
  // could lose a quick completion.
  m_agentProgress = 0;
  m_agentInfo.Clear();
  m_manager->UpdateAgent();
  TrackProgress(window, GuiController::kZoneUpdateAgent, m_agentInfo, m_agentProgress);
}

void AgentManager::HandleFatalError(const EventInfo& info) {
  const EventInfo::Values values = info.Get();
  const int32_t code = values.code;
  if (!IsFatal(code)) return;
  Log("Fatal error (%d) while updating.", code);
  // The errors are thrown as pointers, so a handler has to catch them by pointer. A fatal code
  // without a case of its own, such as 2300, ends in the generic error, which carries the number.
  if (code >= 2210 && code <= 2214) throw new BootstrapperException_T<kErrorDownload>();
  if (code >= 1 && code <= 3) throw new BootstrapperException_T<kErrorAgentLaunch>();
  if (code >= 2510 && code <= 2513) throw new BootstrapperException_T<kErrorUnderMinSpec>();
  if (code == 2602) {
    const auto file = values.details.find("filename");
    // This error needs a file name; a 2602 that came without one falls through to the generic
    // error.
    if (file != values.details.end()) throw new BootstrapperExceptionStr_T<kErrorRunningApplication>(file->second);
  }
  throw new BootstrapperExceptionInt_T<kErrorGeneric>(code);
}

void AgentManager::CheckUpdateErrorCode(const EventInfo& info) {
  HandleFatalError(info);
  const int32_t code = info.Code();
  const uint64_t now = m_clock();
  if (code >= 800 && code <= 809) {
    if (code != m_impedimentCode) {
      // A new code, or a change from one impediment to another, starts the timing afresh from the
      // moment it is seen here. If 801 is first seen at 10 s, a call at exactly 25 s still passes,
      // and one at 25.1 s throws the disk-full error.
      m_impedimentCode = code;
      m_impedimentTime = now;
    } else if (now - m_impedimentTime > kImpedimentTimeoutNs) {
      Log("Impediment timeout error (%d) while updating.", code);
      if (code == 801) throw new BootstrapperException_T<kErrorDiskFull>();
      if (code == 803) throw new BootstrapperException_T<kErrorDownload>();
      throw new BootstrapperExceptionInt_T<kErrorGeneric>(code);
    }
  } else if (code == 0 && m_impedimentCode != 0) {
    const double seconds = static_cast<double>(now - m_impedimentTime) / 1e9;
    // Forgetting the code lets the same impediment be timed from zero when it returns. A code that
    // is neither 0 nor an impediment leaves a running timer alone.
    m_impedimentCode = 0;
    m_impedimentTime = 0;
    Log("Agent update impediment resolved in %2f secs", seconds);
  }
}

void AgentManager::TrackProgress(GuiController* window, int32_t zone, EventInfo& info,
                                 const std::atomic<double>& progress) {
  // Without a window there is neither a quit test nor progress to show, and the loop ends by
  // completion or by an exception from CheckUpdateErrorCode. A slice without a signal comes
  // straight back to this condition.
  while (!(window && window->quit_requested()) && !info.UpdateComplete()) {
    if (!info.Wait(kWaitSliceMs)) continue;
    CheckUpdateErrorCode(info);
    if (window)
      window->set_progress(static_cast<GuiController::ProgressZone>(zone), static_cast<float>(progress.load()));
  }
}

// ---- Listener callbacks (the agent client's worker) ------------------------------

void AgentManager::OnStatusChanged(const std::string& uid, int status) {
  if (IsAgent(uid)) m_agentInfo.SetStatus(status);
  if (IsClient(uid)) m_clientInfo.SetStatus(status);
}

void AgentManager::OnErrorReported(const Agent::AgentErrorData& error) {
  // The client's own start-up failed: both waits hear of it.
  if (error.target == Agent::AgentManager::k_agentLaunchExceptionTarget) {
    m_agentInfo.SetError(error.code, error.details);
    m_clientInfo.SetError(error.code, error.details);
  }
  if (IsAgent(error.target)) m_agentInfo.SetError(error.code, error.details);
  if (IsClient(error.target)) m_clientInfo.SetError(error.code, error.details);
}

void AgentManager::OnErrorCleared(const std::string& uid, int code) {
  if (IsClient(uid)) m_clientInfo.ClearError(code);
}

void AgentManager::OnInstallProgress(const std::string& uid,
                                     const Agent::Scoped<Agent::InstallProgressInfo>& progress) {
  if (!progress) return;
  if (IsAgent(uid)) {
    // The number is stored before the signal, so the woken TrackProgress reads the new one. It
    // lives outside the EventInfo, which is why the signal is given separately.
    m_agentProgress = progress->progress;
    m_agentInfo.Signal();
  }
  if (IsClient(uid)) {
    m_clientProgress = progress->progress;
    m_clientInfo.Signal();
  }
}

void AgentManager::OnOperationStatus(const std::string& uid, Agent::AgentOpType type,
                                     Agent::OperationStatus status) {
  if (!IsClient(uid)) return;
  // A launch counts as done once the client runs, a registration once it has stopped. Both share
  // one flag, so each request empties the record first.
  if ((type == Agent::AgentOpExecute && status == Agent::OperationRunning) ||
      (type == Agent::AgentOpRegister && status == Agent::OperationNotRunning))
    m_clientInfo.SetOperationDone();
}

void AgentManager::OnUpdateComplete(const std::string& uid, bool /*freshInstall*/) {
  if (IsAgent(uid)) m_agentInfo.SetUpdateComplete();
  if (IsClient(uid)) m_clientInfo.SetUpdateComplete();
}

void AgentManager::OnClientUpdateComplete(const std::string& uid, const std::string& /*version*/) {
  OnUpdateComplete(uid, false);
}

void AgentManager::OnUpdateGameData(const std::string& uid, const Agent::Scoped<Agent::GameData>& /*game*/) {
  // Nothing is stored; the wake-up makes ClientExists look at the game's record again.
  if (uid == m_clientUid) m_clientInfo.Signal();
}

void AgentManager::OnGameUninstalled(const std::string& /*uid*/) { m_clientInfo.Signal(); }

}  // namespace Bootstrapper
