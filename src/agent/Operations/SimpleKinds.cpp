// The kinds that only send: the ignored one, the shortcut, and the
// deletion of an install resource.
#include "Agent/Operations.h"
#include "Agent/RequestBodies.h"

namespace Agent {

// The base would begin in discovery. Setting the idle phase makes PreProcessOperation answer
// MessageDone, so no request is made.
IgnoredOperation::IgnoredOperation(const std::string& uid) : Operation(uid, false, true) { SetPhase(PhaseIdle); }

CreateShortcutOperation::CreateShortcutOperation(const std::string& uid, const Scoped<GameData>&, bool create)
    : Operation(uid, create, true) {}

// Unlike the base, idle does not stop it: the phase goes back to initialization, so each
// pre-process leads to another POST.
int CreateShortcutOperation::PreProcessOperation() {
  if (Phase() == PhaseIdle) SetPhase(PhaseInitialization);
  return MessageParameters;
}

void CreateShortcutOperation::SetupInitializationRequest(Transport::Parameters& request) {
  request.verb = "POST";
  request.path = GetUrl();
  WriteShortcutBody(body_, uid_, title_);
  request.body = body_.data();
  request.bodyLength = static_cast<uint32_t>(body_.size());
}

DeleteInstallResourceOperation::DeleteInstallResourceOperation(const std::string& uid, const Scoped<GameData>&,
                                                               bool create)
    : Operation(uid, create, true), installUrl_(ResourcePath("/install", uid)) {}

void DeleteInstallResourceOperation::SetupInitializationRequest(Transport::Parameters& request) {
  request.verb = "DELETE";
  // The path points into installUrl_, built once in the constructor, and stays valid as long as
  // the operation lives and that string is unchanged.
  request.path = installUrl_.c_str();
  request.body = nullptr;
  request.bodyLength = 0;
}

}  // namespace Agent
