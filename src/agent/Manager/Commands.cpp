// The manager's commands: each names a game and starts, pauses or cancels
// one of its operations, queued to the worker when called elsewhere.
// Queued commands hold copies of their texts.
#include "Agent/AgentManagerImpl.h"

namespace Agent {

using Tarnwick::Lock::ScopedMutex;

// Asks the game for its operation of this type and casts it down without a check, so Kind must be
// the class the game keeps under that type: InstallOperation goes with AgentOpUpdate,
// ExecuteOperation with AgentOpExecute. A wrong pair compiles and then reads the wrong object.
template <class Kind>
Kind& AgentManagerImpl::StartOperation(const std::string& uid, AgentOpType type) {
  Scoped<Operation> operation = FindGame(uid)->StartOperation(type, true);
  // The game keeps the operation for its whole life.
  return static_cast<Kind&>(*operation);
}

// Holds gamesLock_ for the whole walk, so that no game is added or removed under the loop. The
// desktop client's own entry is passed over, which lets its update go on while the games stand
// still.
void AgentManagerImpl::PauseAllGameOperations() {
  ScopedMutex guard(gamesLock_);
  for (const auto& [key, game] : games_) {
    if (!IsClientName(game->Uid())) game->PauseBlockingOperations();
  }
}

// The same walk under the same lock, but each game judges for itself which of its operations rank
// below the type. The game a command is about is not left out: launching it also passes over its
// own lower operations.
void AgentManagerImpl::PauseAllLowerPriorityOperations(AgentOpType type) {
  ScopedMutex guard(gamesLock_);
  for (const auto& [key, game] : games_) {
    if (!IsClientName(game->Uid())) game->PauseLowerPriorityOperations(type);
  }
}

void AgentManagerImpl::UpdateAgent() {
  RunOnWorker([this] {
    // Made and registered on the first call; later calls find it and go straight to the interrupt,
    // so one operation and one policy serve them all. The test needs no lock because it runs on
    // the worker.
    if (!agentUpdate_) {
      agentUpdate_ = MakeScoped<AgentUpdateOperation>();
      agentUpdate_->SetPolicyHandler(handler_);
      Scoped<BaseMessage> message(new OperationMessage(agentUpdate_));
      handler_->Register(agentUpdate_->GetPolicyDescriptor(),
                         MakeScoped<Policy>(message, agentUpdate_->GetDefaultPolicyResolution(), handler_->GetClock()));
    }
    // Addresses the policy by its descriptor, so on the first call it has to come after Register.
    handler_->Interrupt(agentUpdate_->GetPolicyDescriptor());
  });
}

void AgentManagerImpl::StartUpdate(const std::string& uid, bool exclusive) {
  RunOnWorker([this, uid, exclusive] {
    // An exclusive update makes the blocking operations of all games give way, an ordinary one
    // just those ranking below an update. Either way the others are paused before this update
    // starts.
    if (exclusive) {
      PauseAllGameOperations();
    } else {
      PauseAllLowerPriorityOperations(AgentOpUpdate);
    }
    StartOperation<InstallOperation>(uid, AgentOpUpdate).PerformUpdate();
  });
}

// Reaches the operation through the same StartOperation call as a start does, with the same type,
// so the pause lands on the very object that StartUpdate set going.
void AgentManagerImpl::PauseUpdate(const std::string& uid) {
  RunOnWorker([this, uid] { StartOperation<InstallOperation>(uid, AgentOpUpdate).PerformPause(); });
}

void AgentManagerImpl::CancelUpdate(const std::string& uid) {
  RunOnWorker([this, uid] { StartOperation<InstallOperation>(uid, AgentOpUpdate).PerformCancel(); });
}

void AgentManagerImpl::LaunchGame(const std::string& uid) { LaunchGame(uid, {}); }

void AgentManagerImpl::LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) {
  RunOnWorker([this, uid, arguments] {
    // Room is made before the session is queued, so that the launch does not begin beside work of
    // lower rank.
    PauseAllLowerPriorityOperations(AgentOpExecute);
    ExecuteOperation& launch = StartOperation<ExecuteOperation>(uid, AgentOpExecute);
    // The session has to be queued first: PerformExecute returns at once when its queue is empty,
    // and nothing would be launched.
    launch.AddSession(arguments, false);
    launch.PerformExecute();
    StartOperation<VersionOperation>(uid, AgentOpVersion).PerformVersion();
  });
}

void AgentManagerImpl::StartBackfill(const std::string& uid, bool background) {
  RunOnWorker([this, uid, background] { StartOperation<BackfillOperation>(uid, AgentOpBackfill).PerformBackfill(background); });
}

void AgentManagerImpl::PauseBackfill(const std::string& uid) {
  RunOnWorker([this, uid] { StartOperation<BackfillOperation>(uid, AgentOpBackfill).PerformPause(); });
}

void AgentManagerImpl::CancelBackfill(const std::string& uid) {
  RunOnWorker([this, uid] { StartOperation<BackfillOperation>(uid, AgentOpBackfill).PerformCancel(); });
}

void AgentManagerImpl::VersionGame(const std::string& uid) {
  RunOnWorker([this, uid] { StartOperation<VersionOperation>(uid, AgentOpVersion).PerformVersion(); });
}

void AgentManagerImpl::UninstallGame(const std::string& uid) {
  RunOnWorker([this, uid] {
    StartOperation<UninstallOperation>(uid, AgentOpUninstall).PerformUninstall();
    // InterruptPolicy is what sets this operation going; it has no Perform call of its own here.
    // It follows the uninstall, and is left out when isolated_ is set.
    if (!isolated_) StartOperation<DeleteInstallResourceOperation>(uid, AgentOpDeleteInstallResource).InterruptPolicy();
  });
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
  RunOnWorker([this, uid, title] {
    CreateShortcutOperation& shortcut = StartOperation<CreateShortcutOperation>(uid, AgentOpCreateShortcut);
    // The title goes in before the interrupt, so that whatever the interrupt sets off finds it in
    // place.
    shortcut.SetTitle(title);
    shortcut.InterruptPolicy();
  });
}

void AgentManagerImpl::PauseBlockingOperations(const std::string& uid) {
  RunOnWorker([this, uid] { FindGame(uid)->PauseBlockingOperations(); });
}

// Called on the worker, this one runs at once, while the overload below waits its turn even there.
// The answers are captured by value, so the caller's object may be gone by then.
void AgentManagerImpl::ModifyConfiguration(const std::string& uid, const ParsedData& answers) {
  RunOnWorker([this, uid, answers] { FindGame(uid)->ModifyConfiguration(answers); });
}

void AgentManagerImpl::ModifyConfiguration(const std::string& uid, const Scoped<LocalRequestInfo>& answers) {
  // Always queued: from a callback it runs after the message that asked.
  PostRequestEvent([this, uid, answers] { FindGame(uid)->ModifyConfiguration(answers); });
}

void AgentManagerImpl::RegisterInstallInstructions(const std::string& uid, const std::string& text,
                                                   const std::string& second) {
  // All three texts are needed; with one of them empty the call is dropped without a report.
  if (uid.empty() || text.empty() || second.empty()) return;
  RunOnWorker([this, uid, text, second] {
    // SetInstructions takes the address before the product, hence second ahead of text. An install
    // waiting in PhaseInitialization for an address goes on once it has one; an idle operation is
    // not started by this.
    StartOperation<InstallOperation>(uid, AgentOpUpdate).SetInstructions(InstructionsLocation, second, text);
  });
}

void AgentManagerImpl::RegisterInstructions(InstructionsDataType type, const std::string& uid,
                                            const std::string& text) {
  // SearchUnregisteredGame and RegisterGame both come through here, so an empty uid, path or JSON
  // text ends quietly for them as well.
  if (uid.empty() || text.empty()) return;
  RunOnWorker([this, type, uid, text] { StartOperation<RegisterOperation>(uid, AgentOpRegister).PerformRegister(type, text); });
}

void AgentManagerImpl::SearchUnregisteredGame(const std::string& uid, const std::string& path) {
  RegisterInstructions(InstructionsLocation, uid, path);
}

void AgentManagerImpl::RegisterGame(const std::string& uid, const std::string& json) {
  RegisterInstructions(InstructionsJson, uid, json);
}

void AgentManagerImpl::InstallGame(const std::string& uid, const std::string& instructionsUrl,
                                   const std::string& instructionsProduct, const std::string& locale,
                                   const std::string& region, InstallType type) {
  RunOnWorker([=, this] {
    InstallOperation& install = StartOperation<InstallOperation>(uid, AgentOpUpdate);
    // The setters overwrite what the operation holds, so an empty text is held back here. A
    // product without an address is dropped along with it.
    if (!instructionsUrl.empty()) install.SetInstructions(InstructionsLocation, instructionsUrl, instructionsProduct);
    if (!locale.empty()) install.SetLocale(locale);
    if (!region.empty()) install.SetRegion(region);
    install.SetInstallType(type);
    PauseAllLowerPriorityOperations(AgentOpUpdate);
    install.PerformUpdate();
  });
}

// Returns false when the uid already has an installation or its game is installed, and in both
// cases the context is told nothing. The map keeps the bare pointer and does not own it: the
// context must outlive its entry, which UnregisterInstallation removes.
bool AgentManagerImpl::RegisterInstallation(InstallContext* context) {
  const std::string uid = context->GetUid();
  {
    // One lock spans the test and the insertion, so two threads registering the same uid cannot
    // both succeed.
    ScopedMutex guard(installationsLock_);
    if (installations_.count(uid)) return false;
    // The cast picks the const overload of FindGame, whose result may be null and is tested;
    // StartOperation uses the other one and dereferences it directly.
    const Scoped<GameResource> game = static_cast<const AgentManagerImpl*>(this)->FindGame(uid);
    if (game && game->Record()->GetServerData()->installed) return false;
    installations_[uid] = context;
  }
  // Called after the block has released installationsLock_, so the context may come back into the
  // manager from here. It also comes before InstallGame, so the context is told it is registered
  // before its install can report anything.
  context->ContextInitialized();
  InstallGame(uid, context->GetInstructionsURL(), context->GetInstructionsProduct(), context->GetLocale(),
              context->GetRegion(), context->GetInstallType());
  return true;
}

void AgentManagerImpl::UnregisterInstallation(InstallContext* context) {
  ScopedMutex guard(installationsLock_);
  const auto found = installations_.find(context->GetUid());
  // The pointer is compared as well as the uid: a second context refused by RegisterInstallation
  // for the same game must not remove the first one's entry when it unregisters.
  if (found != installations_.end() && found->second == context) installations_.erase(found);
}

}  // namespace Agent
