// Agent::GameData: the kept records are swapped, never changed in place.
#include "Agent/GameData.h"

#include <utility>

namespace Agent {

// Both records exist from the start, so readers use them without a null test. The setters store
// what they are given, so they must not be handed an empty record.
GameData::GameData(const std::string& uid)
    : descriptor_(MakeDescriptor(uid)),
      serverData_(MakeScoped<ServerData>()),
      requestInfo_(MakeScoped<LocalRequestInfo>()) {
  Tarnwick::Lock::MutexCreate(lock_);
}

GameData::~GameData() { Tarnwick::Lock::MutexDestroy(lock_); }

// The same uid gives the same key, which is how an operation's InterruptPolicy reaches the policy
// of its game.
ResourceHash GameData::MakeDescriptor(const std::string& uid) { return ResourceHash::Of("game data " + uid); }

Scoped<ServerData> GameData::GetServerData() const {
  Tarnwick::Lock::ScopedMutex guard(lock_);
  // The caller gets the record as it stands now. A later change swaps in another one, so the
  // values it holds do not shift while it reads them.
  return serverData_;
}

void GameData::SetServerData(const Scoped<ServerData>& data) {
  Tarnwick::Lock::ScopedMutex guard(lock_);
  serverData_ = data;
}

Scoped<LocalRequestInfo> GameData::GetRequestInfo() const {
  Tarnwick::Lock::ScopedMutex guard(lock_);
  return requestInfo_;
}

void GameData::SetRequestInfo(const Scoped<LocalRequestInfo>& answers) {
  Tarnwick::Lock::ScopedMutex guard(lock_);
  requestInfo_ = answers;
}

template <class Change>
bool GameData::ChangeServerData(Change change) {
  // The lock covers the copy, the change and the swap, so two changes cannot lose each other. The
  // callback runs under it and should not call back into this object. If it returns false the copy
  // is dropped.
  Tarnwick::Lock::ScopedMutex guard(lock_);
  Scoped<ServerData> copy = MakeScoped<ServerData>(*serverData_);
  if (!change(*copy)) return false;
  serverData_ = copy;
  return true;
}

bool GameData::SyncRemoteData(const Scoped<ServerData>& incoming) {
  Tarnwick::Lock::ScopedMutex guard(lock_);
  // Equal leaves out the received mark, so an equal answer may still have to set it. That alone
  // does not count as a change, and the result is false.
  if (serverData_->Equal(*incoming)) {
    if (!serverData_->received) {
      Scoped<ServerData> copy = MakeScoped<ServerData>(*serverData_);
      copy->received = true;
      serverData_ = copy;
    }
    return false;
  }
  // The incoming record is published from here on: it is marked before it
  // is shared.
  incoming->received = true;
  serverData_ = incoming;
  return true;
}

bool GameData::SyncPlayable(bool playable) {
  // The exchange yields the old value, so comparing it with the new one tells whether anything
  // changed.
  return ChangeServerData([playable](ServerData& data) { return std::exchange(data.playable, playable) != playable; });
}

bool GameData::SyncInstalled(bool installed) {
  return ChangeServerData(
      [installed](ServerData& data) { return std::exchange(data.installed, installed) != installed; });
}

void GameData::SetReceived(bool received) {
  // Setting the value it already has swaps nothing.
  ChangeServerData([received](ServerData& data) { return std::exchange(data.received, received) != received; });
}

bool GameData::UpdateServerData(const JsonValue& object) {
  return ChangeServerData([&object](ServerData& data) { return UpdateClassFromJsonObject(object, data); });
}

}  // namespace Agent
