// Agent::AgentManagerImpl: construction and shutdown, the worker and its
// queue, the games, and the agent's identity.
#include "Agent/AgentManagerImpl.h"

#include "Tarnwick/Process.h"
#include "Tarnwick/Thread.h"

#include <algorithm>
#include <deque>

namespace Agent {
namespace {

using Tarnwick::Lock::ScopedMutex;

Scoped<AgentServer> DefaultServer() {
  char path[1024];
  // Without a path the buffer would hold indeterminate bytes, so it is made an empty string.
  if (!Tarnwick::Process::GetProcessPath(path, sizeof path)) path[0] = '\0';
  return MakeScoped<AgentServer>(path, "enUS", "default", Transport::TransportNamedPipe, "");
}

}  // namespace

AgentManagerImpl::AgentManagerImpl(Scoped<AgentServer>& server, const Clock& clock)
    : server_(server ? server : DefaultServer()), handler_(MakeScoped<PolicyHandler>(clock)) {
  Tarnwick::Lock::MutexCreate(installationsLock_);
  Tarnwick::Lock::MutexCreate(gamesLock_);
  Tarnwick::Lock::MutexCreate(identityLock_);
}

AgentManagerImpl::AgentManagerImpl() : server_(DefaultServer()), handler_(MakeScoped<PolicyHandler>()) {
  Tarnwick::Lock::MutexCreate(installationsLock_);
  Tarnwick::Lock::MutexCreate(gamesLock_);
  Tarnwick::Lock::MutexCreate(identityLock_);
}

AgentManagerImpl::~AgentManagerImpl() {
  // The worker must have ended before the games are cleared and the mutexes destroyed, because its
  // queued calls may use them.
  Shutdown();
  // The polls hold their games and the games the handler: let go of both.
  handler_->UnregisterAll();
  {
    ScopedMutex guard(gamesLock_);
    games_.clear();
  }
  Tarnwick::Lock::MutexDestroy(identityLock_);
  Tarnwick::Lock::MutexDestroy(gamesLock_);
  Tarnwick::Lock::MutexDestroy(installationsLock_);
}

void AgentManagerImpl::Initialize() {
  // Isolated mode registers no poll for the games list, so GetGameList then finds no policy and
  // does nothing.
  if (!isolated_) {
    Scoped<BaseMessage> list(new GameListMessage(this));
    handler_->Register(ResourceHash::Of(kGamesListPolicy),
                       MakeScoped<Policy>(list, kGamesListPollMs, handler_->GetClock()));
  }
  if (!worker_.load()) StartThread();
}

void AgentManagerImpl::Shutdown() {
  // The worker is joined before the server is released, so no queued call or poll is still running
  // on it. A second Shutdown, such as the destructor's, finds both gone and does nothing.
  if (worker_.load()) StopThread();
  if (server_) {
    server_->Disconnect();
    server_.Reset();
  }
}

// ---- The worker ---------------------------------------------------------

void AgentManagerImpl::StartThread() {
  // Cleared before the thread exists, since the worker tests it at once and would end immediately
  // after an earlier stop.
  stop_ = false;
  Tarnwick::Thread::ThreadRecord* worker = nullptr;
  if (Tarnwick::Thread::Create(&PolicyHandlerThreadProc, this, worker, "Policy Handler Thread", 0, 0)) {
    worker_ = worker;
  }
}

void AgentManagerImpl::StopThread() {
  // Raised before the event and the wake, so that a worker roused by them finds it set. This must
  // not run on the worker itself, which would wait for its own end.
  stop_ = true;
  Tarnwick::Lock::EventSet(stopped_.event);
  handler_->Wake();
  Tarnwick::Thread::ThreadRecord* worker = worker_.load();
  if (!worker) return;
  Tarnwick::Thread::WaitForever(worker);
  Tarnwick::Thread::Close(worker);
  worker_ = nullptr;
}

// The thread gets a plain pointer, so the manager must outlive it; the join in StopThread ensures
// that.
uint32_t AgentManagerImpl::PolicyHandlerThreadProc(void* manager) {
  static_cast<AgentManagerImpl*>(manager)->HandlePolicies();
  return 0;
}

void AgentManagerImpl::HandlePolicies() {
  while (!stop_) {
    // Everything queued so far, in one swap: callers go on queueing meanwhile.
    Tarnwick::Util::ThreadSafeQueue<std::function<void()>>::Container work;
    requests_.Swap(work);
    // Runs the calls in the order they were queued. One that is posted meanwhile lands in the
    // emptied queue and waits for the next round.
    for (const std::function<void()>& call : work) {
      if (call) call();
    }
    // Releases what the calls captured now, not after the polls and the sleep.
    work.clear();

    std::vector<Scoped<Policy>> due;
    handler_->SynthesizePolicies(due);
    std::sort(due.begin(), due.end(), &Policy::LessThan);
    for (const Scoped<Policy>& policy : due) {
      // Tested before each message, so a shutdown waits for the current request at most and not
      // for all the due ones.
      if (!stop_) HandleMessage(policy->Message().Get());
      handler_->ResetTimer(policy);
    }
    if (!stop_) handler_->Sleep(handler_->NextWait());
  }
}

void AgentManagerImpl::PostRequestEvent(const std::function<void()>& call) {
  // Pushed before the wake, so the roused worker finds the call. With no worker running, it stays
  // queued until one starts.
  requests_.Push(call);
  handler_->Wake();
}

bool AgentManagerImpl::OnWorker() const {
  const Tarnwick::Thread::ThreadRecord* worker = worker_.load();
  return worker && Tarnwick::Thread::CurrentThread() == worker;
}

// On the worker the call is finished when this returns; from another thread it may still be
// pending.
void AgentManagerImpl::RunOnWorker(const std::function<void()>& call) {
  if (OnWorker()) {
    call();
  } else {
    PostRequestEvent(call);
  }
}

// ---- Polls and games ------------------------------------------------------

void AgentManagerImpl::HandleMessage(const ResourceHash& key, BaseMessage*, uint32_t accuracyMs) {
  // Sends nothing itself: it wakes the worker when the poll's data is older than asked for, and
  // ignores a key without a policy.
  const Scoped<Policy> policy = handler_->Find(key);
  if (policy && !policy->IsAccurateToMs(accuracyMs)) handler_->Wake();
}

void AgentManagerImpl::GetGameList(uint32_t accuracyMs) {
  HandleMessage(ResourceHash::Of(kGamesListPolicy), nullptr, accuracyMs);
}

Scoped<Policy> AgentManagerImpl::GetPolicy(const ResourceHash& key) { return handler_->Find(key); }

void AgentManagerImpl::GetInstalledGames() {
  RunOnWorker([this] { GetInstalledGamesInternal(); });
}

void AgentManagerImpl::GetInstalledGamesInternal() { GetGameList(100); }

Scoped<GameResource> AgentManagerImpl::FindGame(const std::string& uid) {
  const ResourceHash key = ResourceHash::Of(uid);
  ScopedMutex guard(gamesLock_);
  // Lookup and creation share one lock, so two threads asking for the same uid get the same game.
  // An entry left null is filled by the next call.
  Scoped<GameResource>& game = games_[key];
  if (!game) game = GameResource::Create(uid, handler_, isolated_);
  return game;
}

Scoped<GameResource> AgentManagerImpl::FindGame(const std::string& uid) const {
  ScopedMutex guard(gamesLock_);
  const auto found = games_.find(ResourceHash::Of(uid));
  return found == games_.end() ? Scoped<GameResource>() : found->second;
}

void AgentManagerImpl::UpdateGameUri(const std::string& uid, const std::string& link) {
  FindGame(uid)->UpdateUri(link);
}

InstallContext* AgentManagerImpl::FindInstallation(const std::string& uid) {
  ScopedMutex guard(installationsLock_);
  const auto found = installations_.find(uid);
  return found == installations_.end() ? nullptr : found->second;
}

// Read by Initialize and when FindGame creates a game, so a later change does not affect polls
// already registered or games already made.
void AgentManagerImpl::SetIsolatedMode(bool isolated) { isolated_ = isolated; }

// ---- One-shot requests ------------------------------------------------------

void AgentManagerImpl::SetBetaOptIn(bool optIn) {
  ParsedData body;
  body.SetBoolean("opt_in_feedback", optIn);
  std::string text;
  body.FormatOutputString(text);
  SimpleCommand("/agent", text);
}

void AgentManagerImpl::SimpleCommand(const std::string& path, const std::string& body) {
  // Path and body are captured by value, because the call may run after the caller's strings are
  // gone.
  RunOnWorker([this, path, body] { SimpleCommandInternal(path, body); });
}

void AgentManagerImpl::SimpleCommandInternal(const std::string& path, const std::string& body) {
  // The body picks the method: SetBetaOptIn(true) posts {"opt_in_feedback":true}, while an empty
  // body makes a GET.
  Scoped<BaseMessage> message(new SimpleMessage(path, body.empty() ? "GET" : "POST", body));
  HandleMessage(message.Get());
}

// ---- The agent's identity ---------------------------------------------------

void AgentManagerImpl::AuthorizeForIdentity() {
  // The launch failure is reported and not passed on, so the getters still answer with what the
  // server object holds.
  try {
    server_->AuthorizeClient();
  } catch (const AgentLaunchException& unreachable) {
    ReportAgentUnreachable(unreachable.what());
  }
}

const char* AgentManagerImpl::GetAgentVersion() {
  if (!server_) return "";
  AuthorizeForIdentity();
  // Taken only after the authorization, so that the lock is not held during it. The text is kept
  // in a member because the returned pointer must outlive this call; the next call may invalidate
  // it.
  ScopedMutex guard(identityLock_);
  version_ = server_->Version();
  return version_.c_str();
}

const char* AgentManagerImpl::GetAgentSession() {
  if (!server_) return "";
  AuthorizeForIdentity();
  ScopedMutex guard(identityLock_);
  session_ = server_->Session();
  return session_.c_str();
}

std::string AgentManagerImpl::GetAgentUser() { return server_ ? server_->UserId() : std::string(); }

}  // namespace Agent
