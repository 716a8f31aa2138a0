// Agent::GameResource — the agent client's view of one game the agent knows
// (the desktop client counts as the game "vantor"): its uid and URL on the
// agent, its record (GameData.h), and its polls.
//
// Made by the manager on the first lookup of its uid (`Create`), which
// registers the game's poll ("game data <uid>", every 60 s, due at once)
// unless the game is made in isolated mode. The game poll's answers are
// merged into the record here.
//
// Threads: the record takes care of itself (GameData.h); the URL and the
// first-answer mark are guarded by the game's lock; the rest is fixed at
// construction.
#pragma once

#include "Agent/GameData.h"
#include "Agent/Policies.h"
#include "Agent/Records.h"
#include "Agent/ResourceHash.h"
#include "Agent/Scoped.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/ThreadSafety.h"

#include <string>
#include <vector>

namespace Agent {

// The interval of a game's poll.
inline constexpr uint32_t kGamePollMs = 60000;

class GameResource : public Tarnwick::Lock::RefCounted {
 public:
  // A game with its polls started (none in isolated mode).
  static Scoped<GameResource> Create(const std::string& uid, const Scoped<PolicyHandler>& handler, bool isolated);
  ~GameResource() override;

  const std::string& Uid() const { return uid_; }
  // The key of the game's poll: the record's descriptor.
  const ResourceHash& GetPolicyDescriptor() const { return record_->Descriptor(); }
  const Scoped<GameData>& Record() const { return record_; }
  const Scoped<PolicyHandler>& Handler() const { return handler_; }
  bool IsIsolated() const { return isolated_; }

  // "/game/<uid>" until the games list names another link.
  std::string Url() const;
  // True when the URL changed.
  bool UpdateUri(const std::string& url);

  // Whether the game still waits for its first answer; `FirstAnswerTaken`
  // ends the wait and answers whether it was still waiting.
  bool AwaitingFirstAnswer() const;
  bool FirstAnswerTaken();

  // Set the record's flag; true only when it changed and is now true.
  bool SyncInstalled(bool installed);
  bool SyncPlayable(bool playable);
  // Merges a game answer: the server data when it differs (the record is
  // then marked received). Nothing in isolated mode. True when anything
  // changed.
  bool SyncRemoteData(const GameData& answer, const std::vector<OperationInfo>& operations);

 private:
  GameResource(const std::string& uid, const Scoped<PolicyHandler>& handler, bool isolated);
  void StartPolls();

  const std::string uid_;
  const Scoped<PolicyHandler> handler_;
  const Scoped<GameData> record_;
  const bool isolated_;
  mutable Tarnwick::Lock::Mutex lock_;
  std::string url_ TW_GUARDED_BY(lock_);
  bool awaitingFirstAnswer_ TW_GUARDED_BY(lock_) = true;
};

}  // namespace Agent
