// Agent::AgentManagerImpl — the agent client's manager: its worker thread,
// its games, the message loop, and the fan-out of every report.
//
// All traffic with the agent runs on one worker, "Policy Handler Thread":
// it takes every call queued so far in one turn (in queue order), then runs
// the polls that are due (earliest first), each message to its end, and
// then sleeps until the next poll is due or it is woken. An idle worker
// sleeps in the kernel; it wakes only for a queued call, a registered or
// interrupted poll, or the next due time.
//
// The message loop sends each request through the agent server (the
// session) and reacts itself to what needs the client: a 401 or a send
// that failed on every transport re-authorizes and sends again, a 400 or
// 405 is sent again when the message allows it, a 404 goes to the message.
// Three 401s or failed sends in a row, a pause between them, end the
// message with the "agent" error instead of trying for ever; so does an
// agent that cannot be found or started.
//
// Lifetime: listeners are registered before `Initialize` and removed after
// `Shutdown` (or destruction), which stops the worker first; a request in
// flight is finished before the worker ends.
//
// Locks, in the order they may be taken: the games lock, a game's lock, the
// policy handler's; the installations lock before the games lock; the
// server's lock with no other agent-client lock held.
#pragma once

#include "Agent/AgentManager.h"
#include "Agent/AgentServer.h"
#include "Agent/Listeners.h"
#include "Agent/Messages.h"
#include "Agent/Operations.h"
#include "Agent/ParsedData.h"
#include "Agent/Policies.h"
#include "Agent/ResourceHash.h"
#include "Agent/Transport.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/STL.h"
#include "Tarnwick/ThreadSafety.h"
#include "Tarnwick/Util/ThreadSafeQueue.h"

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Tarnwick::Thread {
struct ThreadRecord;
}

namespace Agent {

// The key of the games-list poll and its interval.
inline constexpr const char* kGamesListPolicy = "games list policy";
inline constexpr uint32_t kGamesListPollMs = 300000;
// The pause between the resends after a 401 or a failed send, and how many
// of them in a row end a message.
inline constexpr uint32_t kResendPauseMs = 500;
inline constexpr int kMostFailedSends = 3;

class AgentManagerImpl : public AgentManager, public AgentEvents {
 public:
  // On the installer's server; an empty one is replaced by a default server
  // (this program's path, "enUS", type "default", the local socket, no
  // session). The polls read `clock`.
  explicit AgentManagerImpl(Scoped<AgentServer>& server, const Clock& clock = SystemClock());
  AgentManagerImpl();
  ~AgentManagerImpl() override;

  // AgentManager
  void Initialize() override;
  void Shutdown() override;
  void GetInstalledGames() override;
  void UpdateAgent() override;
  void StartUpdate(const std::string& uid, bool exclusive) override;
  void PauseUpdate(const std::string& uid) override;
  void CancelUpdate(const std::string& uid) override;
  void LaunchGame(const std::string& uid) override;
  void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override;
  void StartBackfill(const std::string& uid, bool background) override;
  void PauseBackfill(const std::string& uid) override;
  void CancelBackfill(const std::string& uid) override;
  void VersionGame(const std::string& uid) override;
  void UninstallGame(const std::string& uid) override;
  void CreateShortcut(const std::string& uid, const std::string& title) override;
  void PauseBlockingOperations(const std::string& uid) override;
  void ModifyConfiguration(const std::string& uid, const ParsedData& answers) override;
  void ModifyConfiguration(const std::string& uid, const Scoped<LocalRequestInfo>& answers) override;
  void RegisterInstallInstructions(const std::string& uid, const std::string& text,
                                   const std::string& second) override;
  void SearchUnregisteredGame(const std::string& uid, const std::string& path) override;
  void RegisterGame(const std::string& uid, const std::string& json) override;
  bool RegisterInstallation(InstallContext* context) override;
  void UnregisterInstallation(InstallContext* context) override;
  void InstallGame(const std::string& uid, const std::string& instructionsUrl, const std::string& instructionsProduct,
                   const std::string& locale, const std::string& region, InstallType type) override;
  Scoped<GameResource> FindGame(const std::string& uid) override;
  Scoped<GameResource> FindGame(const std::string& uid) const override;
  const char* GetAgentVersion() override;
  const char* GetAgentSession() override;
  std::string GetAgentUser() override;
  void SetIsolatedMode(bool isolated) override;

  // Posts {"opt_in_feedback": flag} to "/agent", once.
  void SetBetaOptIn(bool optIn);
  // A one-shot request run to its end on the worker: POST with the body, or
  // GET without one.
  void SimpleCommand(const std::string& path, const std::string& body);
  // The first games list, recorded once (the desktop client's names left
  // out); every recorded game's first answer is awaited before
  // `OnInstallsInitialized`.
  void CreateInitialGamesList(const std::vector<std::string>& uids);
  void CheckGamesInitialized();
  void UpdateGamesInitialized(const std::string& uid);

  // AgentEvents
  void ReportError(const AgentErrorData& error) override;
  void ReportStatusChanged(const std::string& uid, int status) override;
  void ClearError(const std::string& uid, int code) override;
  void ReportProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress, bool backfill) override;
  void ReportGameStatus(const std::string& uid, const Scoped<GameData>& game) override;
  void ReportPlayable(const std::string& uid) override;
  void ReportPatchAvailable(const std::string& uid, const std::string& version) override;
  void ReportInstallStarted(const std::string& uid) override;
  void ReportOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override;
  void ReportUpdateStarted(const std::string& uid, bool freshInstall) override;
  void ReportUpdateCompleted(const std::string& uid, const std::string& version, bool freshInstall) override;
  void ReportUpdateFailed(const std::string& uid, bool freshInstall) override;
  void ReportRebaseStarted(const std::string& uid) override;
  void ReportRebaseComplete(const std::string& uid) override;
  void ReportBackfillStarted(const std::string& uid) override;
  void ReportBackfillCompleted(const std::string& uid) override;
  void ReportInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) override;
  void ReportGameInstructionsRequest(const std::string& uid) override;
  void ReportUninstallResult(const std::string& uid) override;
  void ReportInstallList(const std::vector<std::string>& uids) override;
  void ReportInstallInitialResponse(const std::string& uid) override;

  // The worker.
  void StartThread();
  void StopThread();
  // Queues a call for the worker and wakes it.
  void PostRequestEvent(const std::function<void()>& call);
  // Whether the calling thread is the worker.
  bool OnWorker() const;

  // The message loop: one step of the message; true when it is done.
  bool RunMessageLoop(Scoped<BaseMessage>& message);
  // Runs one message to its end (or until the worker is stopped).
  void HandleMessage(BaseMessage* message);
  // Makes the poll of the key due unless it ran within `accuracyMs`.
  void HandleMessage(const ResourceHash& key, BaseMessage* message, uint32_t accuracyMs);
  void GetGameList(uint32_t accuracyMs);
  Scoped<Policy> GetPolicy(const ResourceHash& key);
  // The game of the uid (made when new) takes the link as its URL.
  void UpdateGameUri(const std::string& uid, const std::string& link);
  // The installation registered for the uid (letter case aside), or null.
  InstallContext* FindInstallation(const std::string& uid);

  const Scoped<PolicyHandler>& Handler() const { return handler_; }
  const Scoped<AgentServer>& Server() const { return server_; }

 protected:
  // Runs `call` at once on the worker, else queues it.
  void RunOnWorker(const std::function<void()>& call);

  // The installations registered by the installer, by uid letter case
  // aside, as the games are.
  mutable Tarnwick::Lock::Mutex installationsLock_;
  std::map<std::string, InstallContext*, Tarnwick::STL::CaseInsensitive<std::string>> installations_ TW_GUARDED_BY(installationsLock_);

 private:
  static uint32_t PolicyHandlerThreadProc(void* manager);
  void HandlePolicies();
  void OnSendMessage(BaseMessage& message);
  void HandleHttpResult(BaseMessage& message);
  void OnBadRequest(BaseMessage& message);
  void OnErrorResponse(BaseMessage& message);
  void OnTriggerMessage(BaseMessage& message);
  // A 401 or a failed send: the pause before the next try, or, the third
  // time in a row, the end of the message (AgentLaunchException).
  void CountFailedSend();
  // The "agent" error of an agent that cannot be found, started or reached.
  void ReportAgentUnreachable(const std::string& agentPath);
  // Authorizes before the identity is read; an agent that cannot be
  // reached is reported.
  void AuthorizeForIdentity();
  void SimpleCommandInternal(const std::string& path, const std::string& body);
  void GetInstalledGamesInternal();
  // The game's operation of the type, started afresh when there is none
  // (the commands' first step), cast to its kind.
  template <class Kind>
  Kind& StartOperation(const std::string& uid, AgentOpType type);
  // The operations of every known game but the desktop client give way:
  // the blocking ones, or the background downloads for an operation of
  // `type`.
  void PauseAllGameOperations();
  void PauseAllLowerPriorityOperations(AgentOpType type);
  void RegisterInstructions(InstructionsDataType type, const std::string& uid, const std::string& text);
  void CallContext(const std::string& uid, const std::function<void(InstallContext*)>& call);

  std::atomic<bool> stop_{false};
  mutable Tarnwick::Lock::Mutex gamesLock_;
  std::map<ResourceHash, Scoped<GameResource>> games_ TW_GUARDED_BY(gamesLock_);
  Scoped<AgentServer> server_;
  Scoped<PolicyHandler> handler_;
  std::atomic<Tarnwick::Thread::ThreadRecord*> worker_{nullptr};
  Tarnwick::Util::ThreadSafeQueue<std::function<void()>> requests_;
  Tarnwick::Lock::REvent stopped_;  // set by StopThread: ends a resend pause at once
  std::atomic<bool> isolated_{false};
  Scoped<Operation> agentUpdate_;  // the worker's

  // The worker's own: the records of the message loop, reused for every
  // message, and the bookkeeping of the first games list.
  Transport::Parameters request_;
  Transport::Response response_;
  ParsedData parsed_;
  int failedSends_ = 0;
  bool gamesListCreated_ = false;
  bool installsInitialized_ = false;
  std::map<std::string, bool> initialGames_;

  // What `GetAgentVersion` and `GetAgentSession` handed out last.
  Tarnwick::Lock::Mutex identityLock_;
  std::string version_ TW_GUARDED_BY(identityLock_);
  std::string session_ TW_GUARDED_BY(identityLock_);
};

}  // namespace Agent
