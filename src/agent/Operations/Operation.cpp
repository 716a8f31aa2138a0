// The operation base: the request of each phase, the routing of answers to
// the phase's handler, retries, the poll's interval, and the error answer.
#include "Agent/Operation.h"

#include "Agent/RequestBodies.h"

namespace Agent {

Operation::Operation(const std::string& uid, bool create, bool nonBlocking)
    : uid_(uid), nonBlocking_(nonBlocking), phase_(create ? PhaseInitialization : PhaseDiscovery) {}

// Starts the operation over at initialization instead of failing it. UninstallOperation overrides
// this, because for it a missing game is a result to report.
int Operation::HandleMissingResponse() {
  SetPhase(PhaseInitialization);
  return MessagePreProcess;
}

// False means the error was not consumed, so OperationMessage::HandleErrorResponse reports it. An
// override that returns true has dealt with the error itself.
bool Operation::HandleErrorResponse(AgentEvents*, ParsedData*, int) { return false; }

void Operation::HandleCancelResponse(long, ParsedData*) {
  ChangeResolution(GetDefaultPolicyResolution());
  Reset();
  events_ = kEvent16;
}

bool Operation::HandleAgentDisconnect() {
  ChangeResolution(GetDefaultPolicyResolution());
  Reset();
  return true;
}

void Operation::SetupInitializationRequest(Transport::Parameters& request) {
  request.verb = "POST";
  request.path = GetUrl();
  // The request takes a bare pointer into body_, so the body must be complete before data() is
  // read, and body_ must not change while the request is in use.
  WriteDefaultBody(body_, uid_);
  request.body = body_.data();
  request.bodyLength = static_cast<uint32_t>(body_.size());
}

void Operation::SetupProgressRequest(Transport::Parameters& request) {
  request.verb = "GET";
  request.path = GetUrl();
  request.body = nullptr;
  request.bodyLength = 0;
}

void Operation::SetupCancelRequest(Transport::Parameters& request) {
  request.verb = "DELETE";
  request.path = GetUrl();
  request.body = nullptr;
  request.bodyLength = 0;
}

int Operation::PreProcessOperation() { return Phase() == PhaseIdle ? MessageDone : MessageParameters; }

bool Operation::Pause() {
  // The mark is set before Cancel is asked, so it stays set even when the operation is idle and
  // false is returned.
  paused_ = true;
  return Cancel();
}

// Sends nothing itself: it moves to the cancel phase, for which InitializeRequest writes the
// DELETE. An idle operation has nothing to delete and answers false, which also spares the callers
// the interrupt.
bool Operation::Cancel() {
  if (Phase() == PhaseIdle) return false;
  SetPhase(PhaseCancel);
  return true;
}

bool Operation::ShouldRetry() {
  if (!noRetry_) {
    // The count before the increment is compared. From 0 with a limit of 2, the calls that see 0,
    // 1 and 2 return true and the fourth gives up.
    const int32_t old = retryCount_++;
    if (old <= retryLimit_) return true;
  }
  // The resends are spent for the operation's whole life.
  ChangeResolution(GetDefaultPolicyResolution());
  Reset();
  return false;
}

void Operation::HandleNoRequest(AgentEvents*) {
  Reset();
  ChangeResolution(GetDefaultPolicyResolution());
}

void Operation::InitializeRequest(Transport::Parameters& request) {
  switch (Phase()) {
    case PhaseInitialization: SetupInitializationRequest(request); break;
    case PhaseDiscovery: SetupDiscoveryRequest(request); break;
    case PhaseHandshaking: SetupHandshakingRequest(request); break;
    case PhaseProgress: SetupProgressRequest(request); break;
    case PhaseCancel: SetupCancelRequest(request); break;
    default: break;  // no request in the other phases
  }
}

int Operation::HandleServerResponse(long status, ParsedData* body) {
  // Cleared before the dispatch so that marks from the previous answer cannot trigger again. The
  // phase's handler sets new ones, and none left at the end means MessageDone.
  events_ = 0;
  switch (Phase()) {
    case PhaseInitialization: HandleInitializationResponse(status, body); break;
    case PhaseDiscovery: HandleDiscoveryResponse(status, body); break;
    case PhaseHandshaking: HandleHandshakingResponse(status, body); break;
    case PhaseProgress: HandleProgressResponse(status, body); break;
    case PhaseCancel: HandleCancelResponse(status, body); break;
    default: break;
  }
  return events_ ? MessageTrigger : MessageDone;
}

const ResourceHash& Operation::GetPolicyDescriptor() {
  // The key is made at first use and kept, a hash of 0 standing for not made yet. It must equal
  // the key the policy is registered under, or the handler finds nothing to change or interrupt.
  if (policyKey_.hash == 0) policyKey_ = ResourceHash::Of(uid_ + " " + GetOperationName());
  return policyKey_;
}

void Operation::ChangeResolution(uint32_t ms) {
  if (handler_) handler_->ChangeResolution(GetPolicyDescriptor(), ms);
}

void Operation::InterruptPolicy() {
  if (handler_) handler_->Interrupt(GetPolicyDescriptor());
}

void Operation::PerformPause() {
  if (Pause()) InterruptPolicy();
}

void Operation::PerformCancel() {
  if (Cancel()) InterruptPolicy();
}

void Operation::InterruptPolicy(const ResourceHash& key) {
  if (handler_) handler_->Interrupt(key);
}

void Operation::TakeResponseUri(const ParsedData* body) {
  std::string uri;
  // Read into a local first, so an answer without the key leaves the earlier address in place.
  if (body && body->GetString("response_uri", uri)) uri_ = uri;
}

void OperationMessage::HandleErrorResponse(AgentEvents* events, ParsedData* body) {
  int error = 0;
  if (!ParsedData::GetNumeric(body->Object(), "error", error)) return;
  // The operation gets the first say. The record is built and the operation reset here just when
  // it declines.
  if (operation_->HandleErrorResponse(events, body, error)) return;
  AgentErrorData record = ErrorOfAnswer(operation_->Uid(), error, *body);
  if (error == 2600) body->GetString("error_message", record.message);
  events->ReportError(record);
  operation_->Reset();
}

}  // namespace Agent
