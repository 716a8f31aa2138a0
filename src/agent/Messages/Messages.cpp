// The message kinds: what each asks of the agent and what it makes of the
// answer.
#include "Agent/Messages.h"

#include "Agent/AgentManager.h"
#include "Agent/AgentServer.h"
#include "Agent/GameResource.h"

namespace Agent {

AgentErrorData ErrorOfAnswer(const std::string& target, int code, const ParsedData& body) {
  AgentErrorData error;
  error.target = target;
  error.code = code;
  // Details that are missing or cannot be read are emptied, so a half-read set is not reported.
  if (!ParsedData::GetObject(body.Object(), "error_details", error.details)) error.details.clear();
  error.flag = true;
  return error;
}

// ---- BaseMessage --------------------------------------------------------

void BaseMessage::InitializeParameters(Transport::Parameters& request) {
  request.verb = "GET";
  request.body = nullptr;
  request.bodyLength = 0;
  // The request holds a bare pointer, so the text behind GetUrl must live until the request is
  // sent. GameMessage keeps it in url_ for that reason.
  request.path = GetUrl();
}

void BaseMessage::HandleResponse(long, ParsedData*) { state = MessageDone; }

void BaseMessage::HandleErrorResponse(AgentEvents* events, ParsedData* body) {
  int code = 0;
  // Without a numeric "error" there is no code to report, and the answer is passed over.
  if (!ParsedData::GetNumeric(body->Object(), "error", code)) return;
  events->ReportError(ErrorOfAnswer("__system__", code, *body));
}

// ---- SimpleMessage ------------------------------------------------------

SimpleMessage::SimpleMessage(const std::string& path, const char* verb, const std::string& body)
    : path_(path), verb_(verb ? verb : ""), body_(body) {}

void SimpleMessage::InitializeParameters(Transport::Parameters& request) {
  // Points into the message's own members, which must stay unchanged until the send. A null verb
  // was stored as an empty text, and RunMessageLoop treats that as no request.
  request.verb = verb_.c_str();
  request.path = path_.c_str();
  request.body = body_.empty() ? nullptr : body_.data();
  request.bodyLength = static_cast<uint32_t>(body_.size());
}

// ---- GameListMessage ----------------------------------------------------

void GameListMessage::HandleResponse(long, ParsedData* body) {
  // Rebuilt from each answer, so a game the agent no longer lists drops out. ReportInstallList
  // gets these uids in the trigger step.
  uids_.clear();
  for (const std::string& uid : body->Keys()) {
    // "client" is the desktop client's other name; the agent lists it
    // beside "vantor".
    if (IsClientNameVariant(uid) && !IsClientName(uid)) continue;
    std::string link;
    // A game listed without a link has no address to ask at and is left out of the list.
    if (!body->GetLink(uid, link)) continue;
    uids_.push_back(uid);
    manager_->FindGame(uid)->UpdateUri(link);
  }
  state = MessageTrigger;
}

// ---- GameMessage --------------------------------------------------------

GameMessage::GameMessage(const Scoped<GameResource>& game) : game_(game) {}

const char* GameMessage::GetUrl() {
  url_ = game_->Url();
  return url_.c_str();
}

Scoped<GameData> GameMessage::GetData() const { return game_->Record(); }

void GameMessage::HandleResponse(long, ParsedData* body) {
  changes_ = 0;
  // The answer is gathered in a passing record and then compared with the game's own by the Sync
  // calls, whose results say what has changed.
  GameData answer("_TEMPORARY_");
  Scoped<ServerData> data = MakeScoped<ServerData>();
  data->installed = true;
  InitClassFromJsonObject(body->Object(), *data);
  answer.SetServerData(data);
  std::vector<OperationInfo> operations;
  body->GetObjectList("operations", operations);

  const bool installedChanged = game_->SyncInstalled(true);
  bool playableChanged = false;
  // Before the first answer there is no earlier value to compare with, so a game that was playable
  // all along is not announced as having become so.
  if (game_->Record()->GetServerData()->received) {
    playableChanged = game_->SyncPlayable(data->playable);
    if (playableChanged) changes_ |= kPlayableChanged;
  }
  const bool remoteChanged = game_->SyncRemoteData(answer, operations);
  if (installedChanged || playableChanged || remoteChanged) changes_ |= kStatusChanged;
  if (installedChanged) game_->OnTurnedInstalled();
  if (game_->FirstAnswerTaken()) changes_ |= kFirstAnswer;
  // An answer that changed nothing ends here without a trigger step, so repeated polls stay
  // silent.
  state = changes_ ? MessageTrigger : MessageDone;
}

void GameMessage::HandleMissingResponse() {
  changes_ = 0;
  // Read before SetServerData replaces the record; afterwards the old value would be lost and no
  // uninstall could be reported.
  const bool wasInstalled = game_->Record()->GetServerData()->installed;
  Scoped<ServerData> fresh = MakeScoped<ServerData>();
  // A 404 is an answer too: with this set, the next one is compared for a change of playable.
  fresh->received = true;
  game_->Record()->SetServerData(fresh);
  if (game_->FirstAnswerTaken()) changes_ |= kFirstAnswer;
  if (wasInstalled) changes_ |= kUninstalled;
  state = changes_ ? MessageTrigger : MessageDone;
}

void GameMessage::GetMessage(AgentEvents* events) {
  const std::string& uid = game_->Uid();
  if (changes_ & kStatusChanged) events->ReportGameStatus(uid, game_->Record());
  if (changes_ & kPlayableChanged) events->ReportPlayable(uid);
  if (changes_ & kUninstalled) events->ReportUninstallResult(uid);
  // Last, because it may complete the first games list and raise OnInstallsInitialized, by which
  // time listeners should have this game's status.
  if (changes_ & kFirstAnswer) events->ReportInstallInitialResponse(uid);
}

}  // namespace Agent
