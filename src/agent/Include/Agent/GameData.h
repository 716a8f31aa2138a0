// Agent::GameData — the agent client's record of one game: the key of its
// poll, what the agent last said about it, and the user's install answers.
//
// Threads: the client's worker replaces the two records while the installer
// reads them from its own threads. Both are held under the game data's lock
// and never changed once published: a change copies the kept record,
// changes the copy and swaps it in; readers get a reference to the record
// that is current at the time of the call and may keep it as long as they
// like. Every operation takes the lock itself.
#pragma once

#include "Agent/InstallForm.h"
#include "Agent/Records.h"
#include "Agent/ResourceHash.h"
#include "Agent/Scoped.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/ThreadSafety.h"

#include <string>

namespace Agent {

class GameData : public Tarnwick::Lock::RefCounted {
 public:
  // A default server record and empty answers.
  explicit GameData(const std::string& uid);
  ~GameData() override;

  // The poll key of a game: the text "game data " and the uid.
  static ResourceHash MakeDescriptor(const std::string& uid);
  const ResourceHash& Descriptor() const { return descriptor_; }

  Scoped<ServerData> GetServerData() const;
  void SetServerData(const Scoped<ServerData>& data);
  Scoped<LocalRequestInfo> GetRequestInfo() const;
  void SetRequestInfo(const Scoped<LocalRequestInfo>& answers);

  // Takes the incoming record (sharing it) when it is not `Equal` to the
  // kept one; either way the record then kept is marked received. True when
  // the record was replaced.
  bool SyncRemoteData(const Scoped<ServerData>& incoming);
  // Set the kept record's playable or installed flag; true when it changed.
  bool SyncPlayable(bool playable);
  bool SyncInstalled(bool installed);
  // Sets the kept record's received mark.
  void SetReceived(bool received);
  // Brings the kept record up to date from an answer
  // (`UpdateClassFromJsonObject`); true when anything changed.
  bool UpdateServerData(const JsonValue& object);

 private:
  // Replaces the kept record by a changed copy when `change` (given the
  // copy) answers true; answers what `change` answered.
  template <class Change>
  bool ChangeServerData(Change change);

  const ResourceHash descriptor_;
  mutable Tarnwick::Lock::Mutex lock_;
  Scoped<ServerData> serverData_ TW_GUARDED_BY(lock_);
  Scoped<LocalRequestInfo> requestInfo_ TW_GUARDED_BY(lock_);
};

}  // namespace Agent
