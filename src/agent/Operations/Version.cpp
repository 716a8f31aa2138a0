// The version check of an installed game: 0 (create), 3 (every 200 ms)
// until the agent says 1004, then idle for an hour.
#include "Agent/AgentServer.h"
#include "Agent/Operations.h"

namespace Agent {

// Milliseconds, here one hour. It is read at each call of GetDefaultPolicyResolution, so a new
// value takes hold when the default is next applied.
uint32_t s_selfVersionPolicyResolution = 3600000;

VersionOperation::VersionOperation(const std::string& uid, const Scoped<GameData>& game, bool create)
    : Operation(uid, create, true), game_(game) {}

int VersionOperation::PreProcessOperation() {
  const Scoped<ServerData> data = game_->GetServerData();
  // Method 2 is what the record reader gives for an update method it does not recognise. Such
  // games, like those not installed, are not asked about.
  if (!data->installed || data->updateMethod == 2) return MessageDone;
  if (Phase() == PhaseIdle) SetPhase(PhaseInitialization);
  return MessageParameters;
}

void VersionOperation::PerformVersion() {
  // The creating request is still to be sent or answered. In the progress phase the call does go
  // on, and makes the next poll due at once.
  if (Phase() == PhaseInitialization) return;
  if (Phase() == PhaseIdle) SetPhase(PhaseInitialization);
  InterruptPolicy();
}

void VersionOperation::HandleInitializationResponse(long status, ParsedData* body) {
  // Any other status leaves the phase alone, so the creating request is sent again at the next
  // run.
  if (status != 200) return;
  SetPhase(PhaseProgress);
  ChangeResolution(200);
  TakeResponseUri(body);
}

void VersionOperation::HandleProgressResponse(long, ParsedData* body) {
  int state = 0;
  if (!ParsedData::GetNumeric(body->Object(), "state", state) || state != 1004) return;
  bool playable = false;
  // The event needs the key to be present and false. A missing "playable" also leaves the variable
  // false but raises nothing.
  if (body->GetBoolean("playable", playable) && !playable) events_ |= kEvent4;
  bool needsRebase = false;
  body->GetBoolean("needs_rebase", needsRebase);
  std::string localVersion;
  body->GetString("local_version", localVersion);
  const Scoped<ServerData> data = game_->GetServerData();
  // The held record is the one from before this answer. UpdateServerData swaps in a copy, so these
  // old values do not change. A difference makes the game's own policy due, to fetch its full
  // data.
  if (playable != data->playable || localVersion != data->localVersion || needsRebase != data->needsRebase) {
    InterruptPolicy(game_->Descriptor());
  }
  if (game_->UpdateServerData(body->Object())) events_ |= kEvent1;
  Reset();
  ChangeResolution(GetDefaultPolicyResolution());
}

bool VersionOperation::HandleErrorResponse(AgentEvents*, ParsedData*, int error) {
  Reset();
  if (error == 2426) return true;  // the agent cannot tell now: quietly idle
  ChangeResolution(GetDefaultPolicyResolution());
  return false;
}

void VersionOperation::GetMessages(AgentEvents* events) {
  if (events_ & kEvent1) events->ReportGameStatus(uid_, game_);
  if (events_ & kEvent4) events->ReportPatchAvailable(uid_, game_->GetServerData()->currentVersion);
}

uint32_t VersionOperation::GetDefaultPolicyResolution() const {
  return IsClientName(uid_) ? s_selfVersionPolicyResolution : 3600000;
}

}  // namespace Agent
