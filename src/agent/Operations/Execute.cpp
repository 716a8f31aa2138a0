// Game sessions: each queued launch is created (0), then the sessions are
// watched (3, every 5 s) until none runs.
#include "Agent/Operations.h"
#include "Agent/RequestBodies.h"

namespace Agent {

ExecuteOperation::ExecuteOperation(const std::string& uid, const Scoped<GameData>&, bool create)
    : Operation(uid, create, true) {}

void ExecuteOperation::AddSession(const std::vector<std::string>& arguments, bool run64bit) {
  Scoped<GameSession> launch = MakeScoped<GameSession>();
  launch->launchArguments = arguments;
  launch->run64bit = run64bit;
  queued_.push_back(launch);
}

void ExecuteOperation::PerformExecute() {
  if (queued_.empty()) return;
  SetPhase(PhaseInitialization);
  InterruptPolicy();
}

void ExecuteOperation::SetupInitializationRequest(Transport::Parameters& request) {
  // Without a queued launch there is nothing to create: no request goes out.
  if (queued_.empty()) return;
  request.verb = "POST";
  request.path = GetUrl();
  WriteLaunchBody(body_, uid_, *queued_.front());
  request.body = body_.data();
  request.bodyLength = static_cast<uint32_t>(body_.size());
}

void ExecuteOperation::Parse(ParsedData* body) {
  std::vector<Scoped<GameSession>> running;
  for (const std::string& key : body->Keys()) {
    Scoped<GameSession> session = MakeScoped<GameSession>();
    if (ParsedData::GetObject(body->Object(), key, session) && session->pid > 0) running.push_back(session);
  }
  sessions_ = std::move(running);
}

void ExecuteOperation::HandleInitializationResponse(long status, ParsedData* body) {
  if (status == 200) {
    if (!queued_.empty()) queued_.pop_front();
    SetPhase(PhaseProgress);
    ChangeResolution(5000);
    PerformExecute();  // the next queued launch, if any, goes out at once
  }
  TakeResponseUri(body);
  events_ |= kEvent16;
}

void ExecuteOperation::HandleDiscoveryResponse(long status, ParsedData* body) {
  if (status != 200) return;
  Parse(body);
  if (sessions_.empty()) return;
  SetPhase(PhaseProgress);
  ChangeResolution(5000);
  events_ |= kEvent1;
}

void ExecuteOperation::HandleProgressResponse(long, ParsedData* body) {
  Parse(body);
  if (!sessions_.empty()) return;
  SetPhase(PhaseIdle);
  // No session runs any more: the watch ends with it.
  ChangeResolution(GetDefaultPolicyResolution());
  events_ |= kEvent16;
}

bool ExecuteOperation::HandleErrorResponse(AgentEvents*, ParsedData*, int) {
  if (Phase() == PhaseInitialization && !queued_.empty()) queued_.pop_front();
  return false;  // reported as any error is
}

int ExecuteOperation::HandleMissingResponse() {
  sessions_.clear();
  SetPhase(PhaseIdle);
  ChangeResolution(GetDefaultPolicyResolution());
  return MessageTrigger;
}

void ExecuteOperation::GetMessages(AgentEvents* events) {
  events->ReportOperationStatus(uid_, AgentOpExecute, Phase() != PhaseIdle ? OperationRunning : OperationNotRunning);
}

}  // namespace Agent
