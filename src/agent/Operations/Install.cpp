// The install and update operation, and the agent's own update.
//
// The road of an install: POST "/install" with the instructions; the agent
// answers 201 with its form, which goes to the installation's context; the
// answers, once given, go back in the handshaking POST; the agent accepts
// them (200) or sends the form again with its errors (and nothing is polled
// until new answers come); after acceptance the progress is polled every
// 500 ms until the state is 1004 or 1200 and the end is reported.
#include "Agent/Operations.h"
#include "Agent/RequestBodies.h"

#include "Operations/Copies.h"

namespace Agent {

using detail::ChangeCopy;

namespace {

// Both states end an operation: PreProcessOperation and GetMessages go idle when they see one.
bool IsOver(int state) { return state == 1004 || state == 1200; }

}  // namespace

// The game record is read here, so it must not be null. freshInstall_ is fixed at this point and
// taken anew by Reset and by a restart from idle.
InstallOperation::InstallOperation(const std::string& uid, const Scoped<GameData>& game, bool create)
    : Operation(uid, create, false),
      game_(game),
      form_(MakeScoped<InstallForm>()),
      progress_(MakeScoped<InstallProgressInfo>()),
      freshInstall_(!game->GetServerData()->installed) {}

// Chosen at each call from the game's present state, so the one operation serves installs and
// updates and changes its root once the game is installed.
const char* InstallOperation::GetRootUrl() const { return GameInstalled() ? "/update" : "/install"; }

bool InstallOperation::IsUpdateOperation() const { return GameInstalled(); }

void InstallOperation::SetInstructions(InstructionsDataType type, const std::string& url, const std::string& product) {
  // Other types are ignored, without even an interrupt.
  if (type != InstructionsLocation) return;
  instructionsUrl_ = url;
  instructionsProduct_ = product;
  // Wakes an operation that sits in PhaseInitialization without an address, so that its request
  // can now go out.
  InterruptPolicy();
}

void InstallOperation::SetLocale(const std::string& locale) {
  locale_ = locale;
  InterruptPolicy();
}

void InstallOperation::SetRegion(const std::string& region) {
  region_ = region;
  InterruptPolicy();
}

// What happens depends on the phase. In the handshake the interrupt alone sends the answers, a
// cancel is withdrawn, and an idle operation starts over. If it is already initializing or in
// progress, clearing paused_ is all that is done.
void InstallOperation::PerformUpdate() {
  paused_ = false;
  switch (Phase()) {
    case PhaseHandshaking:
      break;
    case PhaseCancel:
      SetPhase(PhaseProgress);  // the cancel is withdrawn
      break;
    case PhaseIdle:
      if (!GameInstalled()) {
        // A finished install of a game still not installed starts afresh.
        game_->SetRequestInfo(MakeScoped<LocalRequestInfo>());
        // New records are made instead of emptying the old ones, since listeners may still hold
        // those.
        form_ = MakeScoped<InstallForm>();
        progress_ = MakeScoped<InstallProgressInfo>();
        // Without an address PreProcessOperation goes to the trigger step, where the
        // installation's context is asked for instructions.
        instructionsUrl_.clear();
        freshInstall_ = true;
        rebasing_ = false;
      }
      SetPhase(PhaseInitialization);
      break;
    default:
      return;
  }
  InterruptPolicy();
}

int InstallOperation::PreProcessOperation() {
  // An acceptance is noted by the answer's handler and turned into PhaseProgress here, one pass
  // later. So the reports for the accepting answer still see the old phase, and GetMessages can
  // announce the start of the install.
  if (accepted_ == 3 && Phase() < PhaseProgress) {
    SetPhase(PhaseProgress);
    accepted_ = 0;
    if (IsOver(progress_->state)) {
      SetPhase(PhaseIdle);
      InterruptPolicy(game_->Descriptor());
      return MessageTrigger;
    }
    return MessageParameters;
  }
  // An idle operation sends nothing; it is put back to its resting values and the message ends.
  if (Phase() == PhaseIdle) {
    Reset();
    return MessageDone;
  }
  // Nothing to install from yet: the report asks for instructions.
  if (Phase() == PhaseInitialization && !GameInstalled() && instructionsUrl_.empty()) return MessageTrigger;
  // The last poll brought an end state, so no further request is made for it.
  if (Phase() == PhaseProgress && IsOver(progress_->state)) {
    SetPhase(PhaseIdle);
    InterruptPolicy(game_->Descriptor());
    return MessageTrigger;
  }
  return MessageParameters;
}

void InstallOperation::SetupInitializationRequest(Transport::Parameters& request) {
  request.verb = "POST";
  request.path = GetUrl();
  // The same test as in GetRootUrl, so the body fits the address: an update needs no more than the
  // uid, an install its instructions.
  if (GameInstalled()) {
    WriteDefaultBody(body_, uid_);
  } else {
    WriteInstallBody(body_, uid_, instructionsUrl_, instructionsProduct_, installType_, locale_, encrypted_);
  }
  request.body = body_.data();
  request.bodyLength = static_cast<uint32_t>(body_.size());
}

void InstallOperation::SetupHandshakingRequest(Transport::Parameters& request) {
  request.verb = "POST";
  request.path = GetUrl();
  FormHandshakingJson(body_, *game_->GetRequestInfo());
  // The request keeps a pointer into body_, which must not be rewritten before the send.
  request.body = body_.data();
  request.bodyLength = static_cast<uint32_t>(body_.size());
}

void InstallOperation::ReadForm(ParsedData* body) {
  // A form read only in part is reported as it stands.
  ChangeCopy(form_, [body](InstallForm& form) { return ParsedData::GetObject(body->Object(), "form", form); });
}

// 201 brings a form to be answered, 200 means the agent needs no answers and accepts at once. Any
// other status leaves the phase, so the next pass makes the request again.
void InstallOperation::HandleInitializationResponse(long status, ParsedData* body) {
  if (status == 201) {
    SetPhase(PhaseHandshaking);
    ReadForm(body);
  } else if (status == 200) {
    accepted_ = 3;
    ChangeResolution(500);
  }
  TakeResponseUri(body);
  events_ |= kEvent16;
}

void InstallOperation::HandleDiscoveryResponse(long status, ParsedData* body) {
  if (status == 200) {
    SetPhase(PhaseProgress);
    ChangeResolution(500);
    // A 200 here means the operation is already under way at the agent, and this body is its
    // progress, so it is read without waiting for the first poll.
    HandleProgressResponse(status, body);
  } else if (status == 201) {
    SetPhase(PhaseHandshaking);
    ReadForm(body);
  }
  events_ |= kEvent16;
}

void InstallOperation::HandleHandshakingResponse(long status, ParsedData* body) {
  if (status == 200) {
    accepted_ = 3;
    events_ |= kEvent8;
    ChangeResolution(500);
  } else {
    // The agent's verdict on the answers: nothing is polled until new ones.
    ReadForm(body);
    // The POST goes out again when PerformUpdate interrupts in PhaseHandshaking, which needs no
    // polling.
    ChangeResolution(kNoPolling);
  }
  events_ |= kEvent16;
}

void InstallOperation::HandleProgressResponse(long, ParsedData* body) {
  if (ChangeCopy(progress_, [body](InstallProgressInfo& p) { return UpdateClassFromJsonObject(body->Object(), p); })) {
    events_ |= kEvent2;
  }
  bool playable = false;
  // Compared before UpdateServerData below writes the answer into the record; after it, no
  // difference would be left to see.
  if (body->GetBoolean("playable", playable) && playable != game_->GetServerData()->playable) events_ |= kEvent4;
  if (game_->UpdateServerData(body->Object())) events_ |= kEvent1;
}

void InstallOperation::HandleCancelResponse(long, ParsedData*) {
  // Reset sets both values to 0, so they are read first and put back afterwards: 40 becomes 0 and
  // then 40 again, while rates and times stay cleared.
  const double progress = progress_->progress;
  const double playableProgress = progress_->playableProgress;
  Reset();
  ChangeCopy(progress_, [&](InstallProgressInfo& p) {
    p.progress = progress;
    p.playableProgress = playableProgress;
    return true;
  });
  // Assigned, not added: events gathered before the cancel are dropped.
  events_ = kEvent1;
}

bool InstallOperation::HandleErrorResponse(AgentEvents* events, ParsedData*, int) {
  // Reported before Reset, which works out freshInstall_ anew. The progress below is reported
  // after it and so shows the cleared values.
  events->ReportUpdateFailed(uid_, freshInstall_);
  Reset();
  lastStatus_ = 0;
  events->ReportOperationStatus(uid_, AgentOpUpdate, OperationNotRunning);
  events->ReportProgress(uid_, progress_, false);
  return false;
}

void InstallOperation::Reset() {
  accepted_ = 0;
  SetPhase(PhaseIdle);
  ChangeCopy(progress_, [](InstallProgressInfo& p) {
    // Not an end state, so the next run is not taken for a finished one.
    p.state = 1000;
    p.downloadRate = 0;
    p.downloadRemaining = 0;
    p.progress = 0;
    p.playableProgress = 0;
    p.timePlayable = 0;
    p.timeComplete = 0;
    p.updateApplied = false;
    p.criticalUpdate = false;
    return true;
  });
  // Follows the game's present state: after a finished install the game is installed and the next
  // run counts as an update; after a failed one it is still a fresh install.
  freshInstall_ = !GameInstalled();
  rebasing_ = false;
  ChangeResolution(GetDefaultPolicyResolution());
}

void InstallOperation::GetMessages(AgentEvents* events) {
  const InstallProgressInfo& progress = *progress_;
  if (Phase() == PhaseInitialization && instructionsUrl_.empty()) events->ReportGameInstructionsRequest(uid_);
  if (Phase() == PhaseProgress) {
    if (events_ & kEvent2) events->ReportProgress(uid_, progress_, false);
    if (events_ & kEvent1) events->ReportGameStatus(uid_, game_);
    if (events_ & kEvent4) events->ReportPlayable(uid_);
    const bool rebase = progress.state == 1002 && !freshInstall_;
    // Reports changes, not states. For an installed game, states 1002, 1002, 1003 give one start
    // at the first, nothing at the second and one completion at the third.
    if (rebase != rebasing_) {
      rebasing_ = rebase;
      if (rebase) {
        events->ReportRebaseStarted(uid_);
      } else {
        events->ReportRebaseComplete(uid_);
      }
    }
    // The record does not show the game as installed yet, so the game's own policy is interrupted
    // to have it looked at again.
    if (progress.state == 1003 && !GameInstalled()) InterruptPolicy(game_->Descriptor());
    // An old code is cleared before the new one is reported: 2100 followed by 2200 clears 2100 and
    // reports 2200, 2100 followed by 0 just clears, and an unchanged code says nothing.
    if (progress.error != progress.previousError) {
      if (progress.previousError != 0) events->ClearError(uid_, progress.previousError);
      if (progress.error != 0) {
        AgentErrorData error;
        error.target = uid_;
        error.code = progress.error;
        error.details = progress.errorDetails;
        error.flag = GameInstalled();
        events->ReportError(error);
      }
    }
  } else if (Phase() == PhaseHandshaking && accepted_ != 3) {
    // Answers the agent has just accepted are not asked for again.
    events->ReportInstallFormRequest(uid_, form_);
  }
  if (events_ & kEvent8) events->ReportInstallStarted(uid_);
  if (Phase() >= PhaseProgress) {
    if (IsOver(progress_->state)) {
      // Set before the status is worked out below, so the same pass reports the completion and the
      // operation as no longer running.
      SetPhase(PhaseIdle);
      events->ReportUpdateCompleted(uid_, game_->GetServerData()->currentVersion, freshInstall_);
      InterruptPolicy(game_->Descriptor());
    }
    int32_t status = OperationRunning;
    if (Phase() == PhaseIdle || Phase() == PhaseCancel) status = paused_ ? OperationPaused : OperationNotRunning;
    if (status != lastStatus_) {
      lastStatus_ = status;
      events->ReportOperationStatus(uid_, AgentOpUpdate, static_cast<OperationStatus>(status));
    }
    if (IsRunningState(progress_->state) && !startedReported_ && status == OperationRunning) {
      startedReported_ = true;
      events->ReportUpdateStarted(uid_, freshInstall_);
    }
  }
  // Comes last, because the reports above read freshInstall_ and the progress that Reset
  // overwrites.
  if (Phase() == PhaseIdle || Phase() == PhaseCancel) Reset();
}

// Built directly by UpdateAgent with a record of its own, not through a game's StartOperation. Its
// address is fixed from the start and need not be learned from an answer first.
AgentUpdateOperation::AgentUpdateOperation()
    : InstallOperation(kAgentUpdateUid, MakeScoped<GameData>(kAgentUpdateUid), false) {
  uri_ = "/agent";
}

}  // namespace Agent
