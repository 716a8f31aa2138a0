// The background download: 0 (create, or resume after an error), 3 (every
// 500 ms) until the agent says 1100 or 1009; paused or cancelled through 7.
#include "Agent/Operations.h"
#include "Agent/RequestBodies.h"

#include "Operations/Copies.h"

namespace Agent {

using detail::ChangeCopy;

BackfillOperation::BackfillOperation(const std::string& uid, const Scoped<GameData>& game, bool create)
    : Operation(uid, create, true), game_(game), progress_(MakeScoped<InstallProgressInfo>()) {}

void BackfillOperation::PerformBackfill(bool background) {
  paused_ = false;
  backgroundDownload_ = background;
  // The request is still to be made or answered, so a second call does not push it again; if not
  // yet written, it will pick up the new background flag.
  if (Phase() == PhaseInitialization) return;
  if (Phase() == PhaseIdle) SetPhase(PhaseInitialization);
  InterruptPolicy();
}

// An installed game that is idle is moved to PhaseInitialization here, so running the policy is
// enough to start a download. That is why the end of one has to put the polling rate back.
int BackfillOperation::PreProcessOperation() {
  if (!game_->GetServerData()->installed) return MessageDone;
  if (Phase() == PhaseIdle) SetPhase(PhaseInitialization);
  return MessageParameters;
}

void BackfillOperation::SetupInitializationRequest(Transport::Parameters& request) {
  request.verb = "POST";
  // The error is left in progress_ by the last poll. uri_ is the download's own address, taken
  // from an earlier answer, while GetUrl is used to create one.
  if (progress_->error != 0) {
    // After an error the download is resumed, not made anew.
    request.path = uri_.c_str();
    body_ = kResumeBody;
  } else {
    request.path = GetUrl();
    WriteBackfillBody(body_, uid_, backgroundDownload_);
  }
  request.body = body_.data();
  request.bodyLength = static_cast<uint32_t>(body_.size());
}

void BackfillOperation::HandleInitializationResponse(long status, ParsedData* body) {
  // Another status leaves the phase alone, so the next pass prepares an initialization request
  // again.
  if (status == 200) {
    SetPhase(PhaseProgress);
    ChangeResolution(500);
  }
  TakeResponseUri(body);
  events_ |= kEvent16;
}

void BackfillOperation::HandleProgressResponse(long, ParsedData* body) {
  if (progress_->state == 1200) Reset();
  // The update says whether a value changed, and only then is progress marked for reporting.
  // Listeners holding the former record keep it unchanged.
  if (ChangeCopy(progress_, [body](InstallProgressInfo& p) { return UpdateClassFromJsonObject(body->Object(), p); })) {
    events_ |= kEvent2;
  }
  if (game_->UpdateServerData(body->Object())) events_ |= kEvent1;
  if (progress_->state == 1100) {
    // Over: no poll outlives it, which would start it again.
    SetPhase(PhaseIdle);
    ChangeResolution(GetDefaultPolicyResolution());
  }
  if (progress_->state == 1009) {
    // Has the game's own policy run as well, so that the game is looked at again after this end.
    InterruptPolicy(game_->Descriptor());
    Reset();
  }
}

bool BackfillOperation::HandleErrorResponse(AgentEvents* events, ParsedData*, int) {
  Reset();
  // The status is reported right below, so GetMessages must not compare the next one with the
  // status from before the error.
  lastStatus_ = 0;
  events->ReportOperationStatus(uid_, AgentOpBackfill, OperationNotRunning);
  events->ReportProgress(uid_, progress_, true);
  return false;
}

void BackfillOperation::Reset() {
  // ChangeCopy needs a value back, hence the returned assignment. error and state are kept: error
  // makes the next request a resume, and state tells GetMessages whether the download was over.
  ChangeCopy(progress_, [](InstallProgressInfo& p) { return p.previousError = 0; });
  SetPhase(PhaseIdle);
  ChangeResolution(GetDefaultPolicyResolution());
}

void BackfillOperation::GetMessages(AgentEvents* events) {
  int32_t status = OperationRunning;
  // Idle and cancelled look alike by phase; paused_ alone tells a pause from an end.
  if (Phase() == PhaseIdle || Phase() == PhaseCancel) status = paused_ ? OperationPaused : OperationNotRunning;
  if (status != lastStatus_) {
    lastStatus_ = status;
    events->ReportOperationStatus(uid_, AgentOpBackfill, static_cast<OperationStatus>(status));
    if (status == OperationRunning) events->ReportBackfillStarted(uid_);
    // Over only when the agent said so: a paused, cancelled or failed
    // download is idle too, but not complete.
    const bool over = progress_->state == 1100 || progress_->state == 1009;
    if (Phase() == PhaseIdle && status == OperationNotRunning && over) events->ReportBackfillCompleted(uid_);
  }
  if (Phase() >= PhaseProgress) {
    if (events_ & kEvent2) events->ReportProgress(uid_, progress_, true);
    if (events_ & kEvent1) events->ReportGameStatus(uid_, game_);
  }
  // With error 0 and previousError 2100, 2100 is cleared. With error 2100 it is reported if the
  // download is also paused; otherwise the agent is still at work and nothing is said.
  if (progress_->error == 0 && progress_->previousError > 0) {
    events->ClearError(uid_, progress_->previousError);
  } else if (progress_->error >= 1 && progress_->paused) {
    AgentErrorData error;
    error.target = uid_;
    error.code = progress_->error;
    error.flag = true;
    events->ReportError(error);
  }
}

}  // namespace Agent
