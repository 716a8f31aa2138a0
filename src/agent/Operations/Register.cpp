// The registration of a game found on disk: 0 (create), 3 (progress) until
// the agent says 1009, or done at once.
#include "Agent/Operations.h"
#include "Agent/RequestBodies.h"

namespace Agent {

// The last argument is ignored: a registration starts in initialization whatever the caller
// passes, and is a blocking operation.
RegisterOperation::RegisterOperation(const std::string& uid, const Scoped<GameData>& game, bool)
    : Operation(uid, true, false), game_(game) {}

void RegisterOperation::PerformRegister(InstructionsDataType type, const std::string& value) {
  // Past initialization the call is dropped, so the instructions cannot change under a
  // registration in progress.
  if (Phase() != PhaseInitialization && Phase() != PhaseIdle) return;
  // A fresh start from idle forgets the previous instructions and result. Still in initialization,
  // a second call replaces the kind it brings and keeps the other, so a location and a text can
  // both be set.
  if (Phase() == PhaseIdle) {
    instructionsUrl_.clear();
    instructionsText_.clear();
    resultUri_.clear();
    SetPhase(PhaseInitialization);
  }
  if (type == InstructionsLocation) instructionsUrl_ = value;
  if (type == InstructionsJson) instructionsText_ = value;
  unreadable_ = false;
  InterruptPolicy();
}

int RegisterOperation::PreProcessOperation() {
  // Instructions that are not a JSON object cannot make a request: they are
  // reported as the registration's error instead.
  if (Phase() == PhaseInitialization && instructionsUrl_.empty() && !ParsedData().Parse(instructionsText_)) {
    // No request goes out. GetMessages finds this mark, reports error 2300 and resets the
    // operation.
    unreadable_ = true;
    return MessageTrigger;
  }
  return Operation::PreProcessOperation();
}

void RegisterOperation::SetupInitializationRequest(Transport::Parameters& request) {
  request.verb = "POST";
  request.path = GetUrl();
  FormRegisterRequestJson(body_, instructionsUrl_, instructionsText_, uid_);
  request.body = body_.data();
  request.bodyLength = static_cast<uint32_t>(body_.size());
}

void RegisterOperation::MarkComplete(ParsedData* body) {
  SetPhase(PhaseIdle);
  ChangeResolution(GetDefaultPolicyResolution());
  // An answer without a result address still ends the registration, but the game's data is then
  // left as it is.
  if (!body || !body->GetString("result_uri", resultUri_)) return;
  // The game is the agent's now: it is fetched again at once.
  game_->SetReceived(false);
  // Both the list of games and this game's own policy are made due, so neither waits out its
  // interval.
  InterruptPolicy(ResourceHash::Of("games list policy"));
  InterruptPolicy(game_->Descriptor());
}

void RegisterOperation::HandleInitializationResponse(long, ParsedData* body) {
  std::string uri;
  // A response address means the agent works on, and it is polled every 500 ms. Without one the
  // answer is taken as final. Both ways set an event, so the message is triggered.
  if (body->GetString("response_uri", uri)) {
    uri_ = uri;
    SetPhase(PhaseProgress);
    ChangeResolution(500);
  } else {
    MarkComplete(body);
  }
  events_ = kEvent2;
}

void RegisterOperation::HandleProgressResponse(long, ParsedData* body) {
  int status = 0;
  if (!ParsedData::GetNumeric(body->Object(), "status", status)) return;
  // A status other than 1008 and 1009 leaves events_ at 0, so nothing is triggered and the next
  // poll asks again.
  if (status == 1008) {
    status_ = 1008;
    events_ = kEvent16;
  } else if (status == 1009) {
    MarkComplete(body);
    events_ = kEvent2;
  }
}

// Returning true keeps OperationMessage from reporting an error record, so the listener learns of
// the failure through the not-running status.
bool RegisterOperation::HandleErrorResponse(AgentEvents* events, ParsedData*, int) {
  Reset();
  events->ReportOperationStatus(uid_, AgentOpRegister, OperationNotRunning);
  return true;
}

void RegisterOperation::GetMessages(AgentEvents* events) {
  if (unreadable_) {
    // Cleared before reporting so that the error is given once. The flow then goes on to the phase
    // test below.
    unreadable_ = false;
    AgentErrorData error;
    error.target = uid_;
    error.code = 2300;
    error.details["instructions"] = "not a JSON object";
    error.flag = true;
    events->ReportError(error);
    Reset();
  }
  if (Phase() == PhaseIdle) {
    events->ReportOperationStatus(uid_, AgentOpRegister, OperationNotRunning);
    return;
  }
  if (status_ == 1008) events->ReportStatusChanged(uid_, 1008);
  events->ReportOperationStatus(uid_, AgentOpRegister, OperationRunning);
}

}  // namespace Agent
