// The manager's events: each report fanned out to the listeners, to the
// installation registered for the game, or to the bookkeeping of the first
// games list. The desktop client ("vantor", also known as "client") is
// spared the reports that concern games only.
#include "Agent/AgentManagerImpl.h"

namespace Agent {
namespace {

// True for both names of the client, whereas IsClientName does not accept "client".
// ReportUpdateCompleted depends on the difference.
bool IsClient(const std::string& uid) { return IsClientNameVariant(uid); }

}  // namespace

// With no installation registered for the uid the call is dropped, which is the usual case for
// games installed without a context.
void AgentManagerImpl::CallContext(const std::string& uid, const std::function<void(InstallContext*)>& call) {
  if (InstallContext* context = FindInstallation(uid)) call(context);
}

// Like the other reports here, this captures its arguments by reference, so CallListeners must be
// finished with the function before it returns.
void AgentManagerImpl::ReportError(const AgentErrorData& error) {
  CallListeners([&error](AgentListener* listener) { listener->OnErrorReported(error); });
}

// Not filtered: a status change of the client reaches the listeners as a game's does.
void AgentManagerImpl::ReportStatusChanged(const std::string& uid, int status) {
  CallListeners([&](AgentListener* listener) { listener->OnStatusChanged(uid, status); });
}

void AgentManagerImpl::ClearError(const std::string& uid, int code) {
  CallListeners([&](AgentListener* listener) { listener->OnErrorCleared(uid, code); });
}

// Install and backfill progress share this entry; the flag decides which callback a listener gets,
// so a caller passing the wrong one moves the wrong bar.
void AgentManagerImpl::ReportProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress,
                                      bool backfill) {
  CallListeners([&](AgentListener* listener) {
    if (backfill) {
      listener->OnBackfillProgress(uid, progress);
    } else {
      listener->OnInstallProgress(uid, progress);
    }
  });
}

void AgentManagerImpl::ReportGameStatus(const std::string& uid, const Scoped<GameData>& game) {
  CallListeners([&](AgentListener* listener) { listener->OnUpdateGameData(uid, game); });
}

void AgentManagerImpl::ReportPlayable(const std::string& uid) {
  if (IsClient(uid)) return;
  CallListeners([&](AgentListener* listener) { listener->OnPlayable(uid); });
}

void AgentManagerImpl::ReportPatchAvailable(const std::string& uid, const std::string& version) {
  if (IsClient(uid)) return;
  CallListeners([&](AgentListener* listener) { listener->OnPatchAvailable(uid, version); });
}

// The installation's own context hears of the start before the listeners do. A game without a
// context still reaches the listeners.
void AgentManagerImpl::ReportInstallStarted(const std::string& uid) {
  CallContext(uid, [](InstallContext* context) { context->OnInstallStarted(); });
  CallListeners([&](AgentListener* listener) { listener->OnInstallStarted(uid); });
}

void AgentManagerImpl::ReportOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) {
  CallListeners([&](AgentListener* listener) { listener->OnOperationStatus(uid, type, status); });
}

void AgentManagerImpl::ReportUpdateStarted(const std::string& uid, bool freshInstall) {
  if (IsClient(uid)) return;
  CallListeners([&](AgentListener* listener) { listener->OnUpdateStarted(uid, freshInstall); });
}

// Three cases: "vantor" is reported as a client update, with its version; "client" is dropped, so
// that one update is not announced under two names; any other uid is a game, reported with
// freshInstall and without the version.
void AgentManagerImpl::ReportUpdateCompleted(const std::string& uid, const std::string& version,
                                             bool freshInstall) {
  if (IsClientName(uid)) {
    CallListeners([&](AgentListener* listener) { listener->OnClientUpdateComplete(GetClientName(), version); });
  } else if (!IsClient(uid)) {
    CallListeners([&](AgentListener* listener) { listener->OnUpdateComplete(uid, freshInstall); });
  }
}

void AgentManagerImpl::ReportUpdateFailed(const std::string& uid, bool freshInstall) {
  // A failed update of the client is kept quiet, but a failed fresh install of it is still
  // reported.
  if (IsClient(uid) && !freshInstall) return;
  CallListeners([&](AgentListener* listener) { listener->OnUpdateFailed(uid, freshInstall); });
}

void AgentManagerImpl::ReportRebaseStarted(const std::string& uid) {
  if (IsClient(uid)) return;
  CallListeners([&](AgentListener* listener) { listener->OnRebaseStarted(uid); });
}

void AgentManagerImpl::ReportRebaseComplete(const std::string& uid) {
  if (IsClient(uid)) return;
  CallListeners([&](AgentListener* listener) { listener->OnRebaseComplete(uid); });
}

void AgentManagerImpl::ReportBackfillStarted(const std::string& uid) {
  if (IsClient(uid)) return;
  CallListeners([&](AgentListener* listener) { listener->OnBackfillStarted(uid); });
}

void AgentManagerImpl::ReportBackfillCompleted(const std::string& uid) {
  if (IsClient(uid)) return;
  CallListeners([&](AgentListener* listener) { listener->OnBackfillComplete(uid); });
}

// Goes to the registered context alone, since the form needs one party to answer it. Listeners do
// not see it.
void AgentManagerImpl::ReportInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) {
  CallContext(uid, [&form](InstallContext* context) { context->OnInstallFormRequest(form); });
}

void AgentManagerImpl::ReportGameInstructionsRequest(const std::string& uid) {
  CallContext(uid, [](InstallContext* context) { context->OnRequestGameInstructions(); });
}

void AgentManagerImpl::ReportUninstallResult(const std::string& uid) {
  CallListeners([&](AgentListener* listener) { listener->OnGameUninstalled(uid); });
}

void AgentManagerImpl::ReportInstallList(const std::vector<std::string>& uids) {
  // The set of awaited games is built before the listeners get the list, and the check comes last,
  // so OnUpdateInstalledGames precedes any OnInstallsInitialized raised here. An empty first list
  // leaves nothing to wait for, and the check succeeds at once.
  CreateInitialGamesList(uids);
  CallListeners([&](AgentListener* listener) { listener->OnUpdateInstalledGames(uids); });
  CheckGamesInitialized();
}

void AgentManagerImpl::ReportInstallInitialResponse(const std::string& uid) { UpdateGamesInitialized(uid); }

// ---- The first games list -------------------------------------------------

void AgentManagerImpl::CreateInitialGamesList(const std::vector<std::string>& uids) {
  // The first list alone decides which games are awaited; games that appear in later lists do not
  // hold up OnInstallsInitialized.
  if (gamesListCreated_) return;
  gamesListCreated_ = true;
  for (const std::string& uid : uids) {
    // emplace leaves an existing entry as it is, which matters when a game answered before the
    // list came. If A has answered and the list names A and B, A stays true, B enters as false,
    // and B alone is awaited.
    if (!IsClient(uid)) initialGames_.emplace(uid, false);
  }
}

void AgentManagerImpl::UpdateGamesInitialized(const std::string& uid) {
  if (IsClient(uid) || installsInitialized_) return;
  // Also adds a game the list does not name. It enters as answered, so it holds nothing up.
  initialGames_[uid] = true;
  // Before the list is there, the games seen so far may not be all of them, so the check is left
  // to ReportInstallList.
  if (gamesListCreated_) CheckGamesInitialized();
}

void AgentManagerImpl::CheckGamesInitialized() {
  if (!gamesListCreated_ || installsInitialized_) return;
  for (const auto& [uid, answered] : initialGames_) {
    // One game without an answer is enough to wait; the next first answer brings the check back.
    if (!answered) return;
  }
  // Set before the listeners are called, so that a report made from inside a callback cannot
  // announce the end a second time.
  installsInitialized_ = true;
  CallListeners([](AgentListener* listener) { listener->OnInstallsInitialized(); });
}

}  // namespace Agent
