// The uninstall: 0 (DELETE the game), 3 (every second) until the agent says
// it is complete; 6 when the agent does not know the game, until that is
// reported.
#include "Agent/Operations.h"
#include "Agent/RequestBodies.h"

namespace Agent {

UninstallOperation::UninstallOperation(const std::string& uid, const Scoped<GameData>& game, bool create)
    : Operation(uid, create, true), gameUrl_(ResourcePath("/game", uid)), game_(game) {}

void UninstallOperation::PerformUninstall() {
  if (Phase() != PhaseIdle) return;
  SetPhase(PhaseInitialization);
  InterruptPolicy();
}

void UninstallOperation::SetupInitializationRequest(Transport::Parameters& request) {
  request.verb = "DELETE";
  request.path = gameUrl_.c_str();
  request.body = nullptr;
  request.bodyLength = 0;
}

void UninstallOperation::ForgetGame() {
  game_->SetRequestInfo(MakeScoped<LocalRequestInfo>());
  game_->SetServerData(MakeScoped<ServerData>());
}

void UninstallOperation::HandleInitializationResponse(long status, ParsedData* body) {
  std::string uri;
  if (body->GetString("response_uri", uri)) {
    uri_ = uri;
    SetPhase(PhaseProgress);
    ChangeResolution(1000);
  } else if (status == 200) {
    SetPhase(PhaseIdle);
  }
  events_ |= kEvent1;
}

void UninstallOperation::HandleProgressResponse(long, ParsedData* body) {
  bool complete = false;
  if (!body->GetBoolean("uninstall_complete", complete)) return;
  events_ = kEvent2;
  if (!complete) return;
  SetPhase(PhaseIdle);
  ForgetGame();
  ChangeResolution(GetDefaultPolicyResolution());
}

int UninstallOperation::HandleMissingResponse() {
  SetPhase(PhaseMissing);
  ForgetGame();
  return MessageTrigger;
}

void UninstallOperation::GetMessages(AgentEvents* events) {
  if (Phase() == PhaseMissing) {
    AgentErrorData error;
    error.target = uid_;
    error.code = 2421;
    error.flag = true;
    events->ReportError(error);
    // Reported once: idle again, so that a later uninstall asks anew.
    Reset();
    ChangeResolution(GetDefaultPolicyResolution());
    return;
  }
  if (Phase() == PhaseIdle && !game_->GetServerData()->installed) events->ReportUninstallResult(uid_);
}

}  // namespace Agent
