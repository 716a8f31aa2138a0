// Bootstrapper::AgentManager — the installer's driver of the local update
// agent and, through it, of the desktop client.
//
// It makes and owns the agent client (Agent::AgentServer and
// Agent::AgentManagerImpl) on the first start, listens to it, and keeps for
// each of the two products it cares about (the agent itself and the desktop
// client "vantor") an `EventInfo`: the last error the agent reported with
// its details, the last status, two completion flags and an event. On top
// of these it offers the blocking operations of the worker's stages: start
// the agent and read its session and user; update the agent; check,
// register, install, update and launch the client (Client/ClientOperations.cpp);
// and the window's install answers, forwarded to the install context
// (Install/SimpleInstallContext.h).
//
// The agent's codes become the installer's errors: the fatal ones (2100 to
// 2700 and 1 to 3) at once, an impediment (800 to 809) once the same code
// has stood for more than 15 s by the manager's clock.
//
// Waits take the product's event in slices of 100 ms and end when the
// window asks to quit; the launch wait ends after `launchTimeoutMs` (a quit
// ends it too), then fails with error 12. Failures are raised as
// `BootstrapperException*`.
//
// Threads: the operations run on the worker ("Setup Worker Thread"); the
// listener callbacks on the agent client's worker, where they only record
// and signal; the install answers arrive from the main thread. Each
// `EventInfo` guards its fields with its own lock.
#pragma once

#include "Agent/AgentManagerImpl.h"
#include "Agent/GameResource.h"
#include "Agent/Listeners.h"
#include "Agent/Scoped.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/ThreadSafety.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class GuiController;

namespace Bootstrapper {

class LaunchManager;
class Locator;
class SimpleInstallContext;
class UtilManager;

// What the agent last reported about one product.
class EventInfo {
 public:
  struct Values {
    int32_t code = 0;                            // the last error code; 0 none
    std::map<std::string, std::string> details;  // the details that came with it ("filename")
    int32_t status = 0;                          // the last status
    bool operationDone = false;                  // a launch started, or a registration ended
    bool updateComplete = false;                 // the update (or install) is complete
  };

  EventInfo() = default;
  EventInfo(const EventInfo&) = delete;
  EventInfo& operator=(const EventInfo&) = delete;

  // Resets every value (the event stays as it is).
  void Clear();
  Values Get() const;
  int32_t Code() const;
  bool UpdateComplete() const;
  bool OperationDone() const;

  // Each change signals the event.
  void SetError(int32_t code, const std::map<std::string, std::string>& details);
  // The code becomes 0 when it is the cleared one (the details stay).
  void ClearError(int32_t code);
  void SetStatus(int32_t status);
  void SetOperationDone();
  void SetUpdateComplete();
  void Signal();
  // Waits up to the time for a signal; true when one came.
  bool Wait(uint32_t milliseconds);

 private:
  mutable Tarnwick::Lock::RMutex m_lock;
  Values m_values TW_GUARDED_BY(m_lock.mutex);
  Tarnwick::Lock::REvent m_event;
};

class AgentManager : public Agent::AgentListener {
 public:
  // The manager's time in nanoseconds (monotonic); tests give their own.
  using Clock = std::function<uint64_t()>;

  // The agent's own uid.
  static constexpr const char* kAgentUid = "tarnwick_update_agent";
  // A launch that has not started within this time fails.
  static constexpr uint32_t kDefaultLaunchTimeoutMs = 180'000;

  explicit AgentManager(LaunchManager* launchManager, Clock clock = {});
  ~AgentManager() override;
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  // ---- The agent (Agent/AgentManager.cpp) -------------------------------------
  // Makes the agent client on the first call, then (every call) starts it,
  // forgets the agent's reports and reads the agent's session and user.
  void StartAgent(int32_t transport, bool betaOptIn, const std::string& session);
  std::string GetAgentUser() const;
  std::string GetAgentSession() const;
  // Updates the agent; returns when the agent reports its update complete
  // or the window asks to quit.
  void UpdateAgent(GuiController* window);
  void ClearAgentInfo() { m_agentInfo.Clear(); }

  // The agent's code as the installer's error: throws for the fatal codes,
  // nothing for the others.
  void HandleFatalError(const EventInfo& info);
  // `HandleFatalError`, then the impediment timer (throws once one code has
  // stood for more than 15 s).
  void CheckUpdateErrorCode(const EventInfo& info);
  // Follows an update in a zone of the window until it is complete or the
  // window asks to quit.
  void TrackProgress(GuiController* window, int32_t zone, EventInfo& info, const std::atomic<double>& progress);

  // ---- The client (Client/ClientOperations.cpp) -----------------------------------
  bool ClientExists(GuiController* window);
  bool ClientRunning();
  void SearchForClient(GuiController* window, const std::string& instructionsPath);
  void RegisterClient(GuiController* window, const std::string& folder);
  void InstallClient(GuiController* window, const std::string& instructionsURL, const std::string& product,
                     const std::string& locale, const std::string& region, const std::string& diskSource);
  void UpdateClient(GuiController* window);
  // Launches the client with the installer's command line; the window's
  // quit request ends the wait for the launch.
  void LaunchClient(GuiController* window, bool asInstaller);
  void LaunchClientAsInstaller(GuiController* window);
  void LaunchClientAsLauncher(GuiController* window);
  void HandleLaunchClientViaAgent(GuiController* window, const std::vector<std::string>& arguments);

  // The window's answers (main thread), forwarded to the install context.
  void FinalizeInstall();
  void SetInstallPath(const std::string& path);
  void SetShortcutMode(bool create);

  // ---- Agent::AgentListener (the agent client's worker) ---------------------------------
  void OnStatusChanged(const std::string& uid, int status) override;
  void OnErrorReported(const Agent::AgentErrorData& error) override;
  void OnErrorCleared(const std::string& uid, int code) override;
  void OnInstallProgress(const std::string& uid, const Agent::Scoped<Agent::InstallProgressInfo>& progress) override;
  void OnOperationStatus(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) override;
  void OnUpdateComplete(const std::string& uid, bool freshInstall) override;
  void OnClientUpdateComplete(const std::string& uid, const std::string& version) override;
  void OnUpdateGameData(const std::string& uid, const Agent::Scoped<Agent::GameData>& game) override;
  void OnGameUninstalled(const std::string& uid) override;

  // For the stages and tests.
  Agent::AgentManagerImpl* client() const { return m_manager.get(); }
  EventInfo& clientInfo() { return m_clientInfo; }
  EventInfo& agentInfo() { return m_agentInfo; }
  SimpleInstallContext* installContext() const;
  const std::string& clientUid() const { return m_clientUid; }
  // The agent client's status-check waits, for a manager not made yet.
  void SetStatusCheckTimings(const Agent::StatusCheckTimings& timings);
  void SetLaunchTimeout(uint32_t milliseconds) { m_launchTimeoutMs = milliseconds; }
  uint64_t Now() const { return m_clock(); }

 private:
  bool IsAgent(const std::string& uid) const;
  bool IsClient(const std::string& uid) const;
  void Log(const char* format, ...) const TARNWICK_PRINTF(2, 3);

  Tarnwick::Lock::RMutex m_lock;  // held for the whole of StartAgent
  std::unique_ptr<Agent::AgentManagerImpl> m_manager;
  const std::string m_clientUid;
  std::string m_agentSession;  // worker
  std::string m_agentUser;     // worker
  std::atomic<double> m_agentProgress{0};
  std::atomic<double> m_clientProgress{0};
  EventInfo m_clientInfo;
  EventInfo m_agentInfo;
  LaunchManager* m_launchManager;
  Locator* m_locator;
  UtilManager* m_log;
  // Made once per run by the client install; read by the main thread's
  // answers once made.
  std::atomic<SimpleInstallContext*> m_context{nullptr};
  std::unique_ptr<SimpleInstallContext> m_ownedContext;
  Clock m_clock;
  bool m_timingsGiven = false;
  Agent::StatusCheckTimings m_timings;
  uint32_t m_launchTimeoutMs = kDefaultLaunchTimeoutMs;
  // The impediment being timed and when it was first seen (worker).
  int32_t m_impedimentCode = 0;
  uint64_t m_impedimentTime = 0;
};

// Appends key + value, the value without its trailing blanks, tabs and
// backslashes.
void AddArgumentToList(std::vector<std::string>& list, const std::string& key, const std::string& value);
// Whether a registration of the game is under way.
bool IsRegistering(const Agent::Scoped<Agent::GameResource>& game);

}  // namespace Bootstrapper
