// Agent::GameResource — the agent client's view of one game the agent knows
// (the desktop client counts as the game "vantor"): its uid and URL on the
// agent, its record (GameData.h), and its polls.
//
// Made by the manager on the first lookup of its uid (`Create`), which
// starts the game's version check at once and registers the game's poll
// ("game data <uid>", every 60 s, due at once) unless the game is made in
// isolated mode. The game poll's answers are merged into the record here;
// the operations of the game (at most one of each type, never removed) are
// made here, each with its poll ("<uid> <name>"), and cancelled here when
// more important ones must go first.
//
// Threads: the record takes care of itself (GameData.h); the URL, the
// first-answer mark and the list of operations are guarded by the game's
// lock; the operations themselves belong to the manager's worker; the rest
// is fixed at construction.
#pragma once

#include "Agent/GameData.h"
#include "Agent/Operation.h"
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
  // The game turned installed: its version is asked at once when the agent
  // knows how it is updated.
  void OnTurnedInstalled();

  // A new operation of the type for this game (an ignored one for types it
  // does not drive), beginning with its create request when `fresh`, else
  // with a look at what the agent runs.
  Scoped<Operation> CreateOperation(AgentOpType type, bool fresh);
  // The game's operation of that type, or empty (`lock` false: the caller
  // holds the game's lock).
  Scoped<Operation> FindOperation(AgentOpType type) const { return FindOperation(type, true); }
  Scoped<Operation> FindOperation(AgentOpType type, bool lock) const;
  // The game's operation of that type, made (and its poll registered, due
  // at once) when there is none.
  Scoped<Operation> StartOperation(AgentOpType type, bool fresh = true);
  // The type an operation of the agent's list is, by its name.
  static AgentOpType TypeOfListedOperation(const std::string& name);

  // The install answers as a whole, then the install's request at once.
  void ModifyConfiguration(const Scoped<LocalRequestInfo>& answers);
  // Answers member by member (see the table of the source); the install's
  // request goes out at once when one of them changed what is sent, or on
  // "force_interrupt".
  void ModifyConfiguration(const ParsedData& answers);
  // Cancels the game's install, update and register operations.
  void PauseBlockingOperations();
  // For an install or a game session (types 1 and 3): cancels the game's
  // background downloads.
  void PauseLowerPriorityOperations(AgentOpType type);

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
  // Each operation under the type it was made for (an ignored operation
  // answers type 0 whatever it stands for).
  struct Entry {
    AgentOpType type;
    Scoped<Operation> operation;
  };
  std::vector<Entry> operations_ TW_GUARDED_BY(lock_);
};

// Assigns the new value when it differs; true when it did.
template <class Field>
bool CompareAndSwap(Field& field, const Field& value) {
  if (field == value) return false;
  field = value;
  return true;
}

}  // namespace Agent
