// Agent::GameResource: the game's polls and operations, the merging of its
// answers, the installer's answers, and the giving way of operations.
#include "Agent/GameResource.h"

#include "Agent/Messages.h"
#include "Agent/Operations.h"

#include <algorithm>

namespace Agent {

using Tarnwick::Lock::ScopedMutex;

// Keeps one game's record and its operations, at most one per type, and ties both to the policy
// handler that runs them. Commands and the agent's own listings go through StartOperation, which
// finds or creates the operation and registers its policy. Answers from the agent are merged into
// the record by SyncRemoteData; answers from the installer replace its request info and wake the
// update operation. The lock guards the URL, the first-answer flag and the operation list.
Scoped<GameResource> GameResource::Create(const std::string& uid, const Scoped<PolicyHandler>& handler,
                                          bool isolated) {
  Scoped<GameResource> game(new GameResource(uid, handler, isolated));
  // The polls take references to the game, so they start here, once `game` holds one, and not in
  // the constructor.
  if (!isolated) game->StartPolls();
  return game;
}

GameResource::GameResource(const std::string& uid, const Scoped<PolicyHandler>& handler, bool isolated)
    : uid_(uid), handler_(handler), record_(MakeScoped<GameData>(uid)), isolated_(isolated) {
  Tarnwick::Lock::MutexCreate(lock_);
  ScopedMutex guard(lock_);
  url_ = "/game/" + uid;
}

GameResource::~GameResource() { Tarnwick::Lock::MutexDestroy(lock_); }

void GameResource::StartPolls() {
  // The version is asked at once, then hourly.
  const Scoped<Operation> version = StartOperation(AgentOpVersion, true);
  // StartOperation registered this policy with kNoPolling, so the interval is put in place here.
  // Both calls find the policy by its descriptor and must follow the registration.
  handler_->ChangeResolution(version->GetPolicyDescriptor(), version->GetDefaultPolicyResolution());
  handler_->Interrupt(version->GetPolicyDescriptor());
  // The message holds a reference, which keeps the game alive while its poll is registered.
  Scoped<BaseMessage> poll(new GameMessage(Scoped<GameResource>(this)));
  handler_->Register(GetPolicyDescriptor(), MakeScoped<Policy>(poll, kGamePollMs, handler_->GetClock()));
}

std::string GameResource::Url() const {
  ScopedMutex guard(lock_);
  return url_;
}

bool GameResource::UpdateUri(const std::string& url) {
  ScopedMutex guard(lock_);
  return CompareAndSwap(url_, url);
}

bool GameResource::AwaitingFirstAnswer() const {
  ScopedMutex guard(lock_);
  return awaitingFirstAnswer_;
}

// Reads and clears the flag under one lock, so of several callers just one gets true.
bool GameResource::FirstAnswerTaken() {
  ScopedMutex guard(lock_);
  return std::exchange(awaitingFirstAnswer_, false);
}

// The record is updated whatever the flag, as its call stands first. The flag then masks the
// result, so a report of "not installed" is stored but returns false.
bool GameResource::SyncInstalled(bool installed) { return record_->SyncInstalled(installed) && installed; }

bool GameResource::SyncPlayable(bool playable) { return record_->SyncPlayable(playable) && playable; }

// Names match exactly, letter case included. "install" and "update" share one type and therefore
// one operation; an unknown name still yields a type, so the caller needs no special case.
AgentOpType GameResource::TypeOfListedOperation(const std::string& name) {
  static const std::pair<const char*, AgentOpType> kNames[] = {
      {"install", AgentOpUpdate},          {"update", AgentOpUpdate},   {"version", AgentOpVersion},
      {"gamesession", AgentOpExecute},     {"repair", AgentOpRepair},   {"uninstall", AgentOpUninstall},
      {"delinstallres", AgentOpDeleteInstallResource}, {"backfill", AgentOpBackfill},
      {"move", AgentOpMove},               {"modify", AgentOpModify},   {"createshortcut", AgentOpCreateShortcut},
  };
  for (const auto& [listed, type] : kNames) {
    if (name == listed) return type;
  }
  return AgentOpIgnored;
}

bool GameResource::SyncRemoteData(const GameData& answer, const std::vector<OperationInfo>& operations) {
  if (isolated_) return false;
  bool changed = record_->SyncRemoteData(answer.GetServerData());
  for (const OperationInfo& listed : operations) {
    // An operation the agent runs is taken up where it stands.
    const Scoped<Operation> operation = StartOperation(TypeOfListedOperation(listed.name), false);
    // The agent lists a running operation again in later answers; an unchanged URI then does not
    // count as a change.
    if (operation->Uri() != listed.uri) {
      operation->SetUri(listed.uri);
      changed = true;
    }
  }
  return changed;
}

void GameResource::OnTurnedInstalled() {
  if (isolated_ || record_->GetServerData()->updateMethod == 2) return;
  // The version operation may already exist and be waiting out its interval, in which case
  // StartOperation merely returns it. The interrupt makes it due now.
  StartOperation(AgentOpVersion, true)->InterruptPolicy();
}

// ---- Operations -------------------------------------------------------------

Scoped<Operation> GameResource::CreateOperation(AgentOpType type, bool fresh) {
  switch (type) {
    case AgentOpUpdate: return MakeScoped<InstallOperation>(uid_, record_, fresh);
    case AgentOpVersion: return MakeScoped<VersionOperation>(uid_, record_, fresh);
    case AgentOpExecute: return MakeScoped<ExecuteOperation>(uid_, record_, fresh);
    case AgentOpUninstall: return MakeScoped<UninstallOperation>(uid_, record_, fresh);
    case AgentOpDeleteInstallResource: return MakeScoped<DeleteInstallResourceOperation>(uid_, record_, fresh);
    case AgentOpBackfill: return MakeScoped<BackfillOperation>(uid_, record_, fresh);
    case AgentOpRegister: return MakeScoped<RegisterOperation>(uid_, record_, fresh);
    case AgentOpCreateShortcut: return MakeScoped<CreateShortcutOperation>(uid_, record_, fresh);
    // Repair, move and modify end here too, so callers get an operation for every type and need
    // not test for null.
    default: return MakeScoped<IgnoredOperation>(uid_);
  }
}

// Pass false for `lock` when lock_ is already held, as StartOperation does. The conditional
// locking is why the thread-safety analysis is off. The result is empty when the type has not been
// started.
Scoped<Operation> GameResource::FindOperation(AgentOpType type, bool lock) const TW_NO_THREAD_SAFETY_ANALYSIS {
  Tarnwick::Lock::ConditionalScopedMutex guard(lock_, lock);
  for (const Entry& entry : operations_) {
    if (entry.type == type) return entry.operation;
  }
  return {};
}

Scoped<Operation> GameResource::StartOperation(AgentOpType type, bool fresh) {
  // Held from the search to the registration, so two threads cannot both add the same type. The
  // handler's lock comes after the game's in the lock order. For an existing operation `fresh` has
  // no effect.
  ScopedMutex guard(lock_);
  if (Scoped<Operation> existing = FindOperation(type, false)) return existing;
  Scoped<Operation> operation = CreateOperation(type, fresh);
  // Must precede Register: the worker may run the message as soon as it is registered.
  operation->SetPolicyHandler(handler_);
  operations_.push_back({type, operation});
  // Due at once; the operation sets its own interval from then on.
  Scoped<BaseMessage> message(new OperationMessage(operation));
  handler_->Register(operation->GetPolicyDescriptor(), MakeScoped<Policy>(message, kNoPolling, handler_->GetClock()));
  return operation;
}

// Cancels what is already in the list and creates nothing. The entries stay, so a later
// StartOperation returns the same objects.
void GameResource::PauseBlockingOperations() {
  ScopedMutex guard(lock_);
  for (const Entry& entry : operations_) {
    if (entry.type == AgentOpUpdate || entry.type == AgentOpRegister) entry.operation->Cancel();
  }
}

// Only an update or a launch displaces a background download; other types return before taking the
// lock.
void GameResource::PauseLowerPriorityOperations(AgentOpType type) {
  if (type != AgentOpUpdate && type != AgentOpExecute) return;
  ScopedMutex guard(lock_);
  for (const Entry& entry : operations_) {
    if (entry.type == AgentOpBackfill) entry.operation->Cancel();
  }
}

// ---- The installer's answers ----------------------------------------------

void GameResource::ModifyConfiguration(const Scoped<LocalRequestInfo>& answers) {
  // The record is set before the interrupt so that the woken operation finds the new answers.
  record_->SetRequestInfo(answers);
  StartOperation(AgentOpUpdate, true)->InterruptPolicy();
}

void GameResource::ModifyConfiguration(const ParsedData& answers) {
  // Changes go into a copy that replaces the record's info at the end, so a holder of the old one
  // sees no half-applied answers.
  Scoped<LocalRequestInfo> changed = MakeScoped<LocalRequestInfo>(*record_->GetRequestInfo());
  LocalRequestInfo& info = *changed;
  const JsonValue& object = answers.Object();
  std::string text;
  bool flag = false;
  // Becomes true when an answer differs from the stored one, so repeated answers do not wake the
  // update.
  bool send = false;
  const auto textAnswer = [&](const char* key, std::string& field) {
    if (ParsedData::GetTrivial(object, key, text)) send |= CompareAndSwap(field, text);
  };
  textAnswer("game_dir", info.installFolder);
  if (ParsedData::GetTrivial(object, "eula", flag)) send |= CompareAndSwap(info.eulaAccepted, flag);
  int expansion = 0;
  if (ParsedData::GetNumeric(object, "expansionLevel", expansion)) info.expansionLevel = expansion;  // kept only
  textAnswer("authentication_key", info.authenticationKey);
  textAnswer("primary_language", info.primaryLanguage);
  if (ParsedData::GetTrivial(object, "add_language", text) &&
      std::find(info.languages.begin(), info.languages.end(), text) == info.languages.end()) {
    info.languages.push_back(text);
    send = true;
  }
  // Runs after the addition, so a language both added and removed ends up absent. Every occurrence
  // goes: removing "enUS" from {"enUS", "deDE", "enUS"} leaves {"deDE"}. The primary language is
  // not touched.
  if (ParsedData::GetTrivial(object, "remove_language", text)) {
    const auto end = std::remove(info.languages.begin(), info.languages.end(), text);
    send |= end != info.languages.end();
    info.languages.erase(end, info.languages.end());
  }
  textAnswer("selected_locale", info.locale);
  textAnswer("selected_locale_audio", info.audioLocale);
  textAnswer("shortcut", info.shortcut);
  // The tome's source and its kind: either change counts.
  const auto tomeAnswer = [&](InstallType type) {
    // Both swaps run before the test; joined directly by ||, a changed source would skip storing
    // the kind. `text` is what the GetTrivial call just before read.
    const bool source = CompareAndSwap(info.tomeSource, text);
    const bool kind = CompareAndSwap(info.installType, int32_t{type});
    send |= source || kind;
  };
  // A disk path wins when both keys are present.
  if (ParsedData::GetTrivial(object, "tome_path", text)) {
    tomeAnswer(InstallDisk);
  } else if (ParsedData::GetTrivial(object, "tome_torrent", text)) {
    tomeAnswer(InstallTorrent);
  }
  if (ParsedData::GetTrivial(object, "finalized", flag)) send |= CompareAndSwap(info.finalized, flag);
  // Consulted only when nothing changed, to wake the update anyway.
  if (!send && ParsedData::GetTrivial(object, "force_interrupt", flag)) send = flag;

  // Stored even when nothing is sent, which is how a changed expansion level is kept.
  record_->SetRequestInfo(changed);
  if (send) StartOperation(AgentOpUpdate, true)->InterruptPolicy();
}

}  // namespace Agent
