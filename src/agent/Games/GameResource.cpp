// Agent::GameResource: the game's polls and the merging of its answers.
#include "Agent/GameResource.h"

#include "Agent/Messages.h"

namespace Agent {

using Tarnwick::Lock::ScopedMutex;

Scoped<GameResource> GameResource::Create(const std::string& uid, const Scoped<PolicyHandler>& handler,
                                          bool isolated) {
  Scoped<GameResource> game(new GameResource(uid, handler, isolated));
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
  Scoped<BaseMessage> poll(new GameMessage(Scoped<GameResource>(this)));
  handler_->Register(GetPolicyDescriptor(), MakeScoped<Policy>(poll, kGamePollMs, handler_->GetClock()));
}

std::string GameResource::Url() const {
  ScopedMutex guard(lock_);
  return url_;
}

bool GameResource::UpdateUri(const std::string& url) {
  ScopedMutex guard(lock_);
  if (url_ == url) return false;
  url_ = url;
  return true;
}

bool GameResource::AwaitingFirstAnswer() const {
  ScopedMutex guard(lock_);
  return awaitingFirstAnswer_;
}

bool GameResource::FirstAnswerTaken() {
  ScopedMutex guard(lock_);
  return std::exchange(awaitingFirstAnswer_, false);
}

bool GameResource::SyncInstalled(bool installed) { return record_->SyncInstalled(installed) && installed; }

bool GameResource::SyncPlayable(bool playable) { return record_->SyncPlayable(playable) && playable; }

bool GameResource::SyncRemoteData(const GameData& answer, const std::vector<OperationInfo>&) {
  if (isolated_) return false;
  return record_->SyncRemoteData(answer.GetServerData());
}

}  // namespace Agent
