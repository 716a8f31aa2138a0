// Agent::BaseMessage and its kinds — one conversation with the agent.
//
// A message knows its request path, fills the request, and interprets the
// answer; the manager's message loop (AgentManagerImpl.h) runs it one step
// per call through the loop states below until it is done, then the
// message reports what changed through the manager's events. Messages are
// run by the manager's worker only; a poll runs its message again each
// time it is due, after `Reset`.
//
// Kinds: a one-shot command (`SimpleMessage`, sent once in its life), the
// poll of the games list (`GameListMessage`) and of one game
// (`GameMessage`); the operations' message is Operation.h's.
#pragma once

#include "Agent/Listeners.h"
#include "Agent/ParsedData.h"
#include "Agent/Scoped.h"
#include "Agent/Transport.h"

#include "Tarnwick/Lock.h"

#include <string>
#include <vector>

namespace Agent {

class AgentManager;
class GameResource;

// The message loop's states.
enum MessageState : int32_t {
  MessagePreProcess = 0,  // `HandlePreMessageProcessing` sets the next state
  MessageParameters = 1,  // the request is built
  MessageSend = 2,        // it is sent and its status classified
  MessageParse = 3,       // the answer body is parsed
  MessageDispatch = 4,    // the message takes the answer
  MessageTrigger = 5,     // the message reports its changes
  MessageDone = 6,        // finished
  MessageEnd = 7,         // abandoned (becomes done)
};

// What a message's report is.
enum MessageType : int32_t {
  MessageTypeBase = 0,
  MessageTypeGameList = 1,  // the list of game uids
  MessageTypeOther = 2,     // its `GetMessage`
};

class BaseMessage : public Tarnwick::Lock::RefCounted {
 public:
  ~BaseMessage() override = default;

  virtual const char* GetUrl() { return "/"; }
  // "GET" of `GetUrl`, no body.
  virtual void InitializeParameters(Transport::Parameters& request);
  // A 2xx answer that is not an error answer: sets the next state (base:
  // done).
  virtual void HandleResponse(long status, ParsedData* body);
  // A 2xx answer whose "error" is 2100 to 2700 or 1 to 3: reported with
  // the target "__system__", the code and the "error_details".
  virtual void HandleErrorResponse(AgentEvents* events, ParsedData* body);
  virtual int GetMessageType() { return MessageTypeBase; }
  // Ready to run again.
  virtual void Reset() { state = MessagePreProcess; }
  virtual void HandlePreMessageProcessing() { state = MessageParameters; }
  virtual void GetMessage(AgentEvents* events) = 0;
  // The agent answered 404.
  virtual void HandleMissingResponse() { state = MessageEnd; }
  virtual void HandleConflictResponse() { state = MessageEnd; }
  // A 400 or 405: whether to send the request again.
  virtual bool ShouldRetry() { return false; }
  virtual const std::string& GetDescriptor() { return descriptor; }
  // The agent could not be reached: true when the message still has
  // something to report.
  virtual bool HandleAgentDisconnect() {
    state = MessageEnd;
    return false;
  }
  // The request built for this run has no verb or no path: nothing is
  // sent, and the run ends.
  virtual void HandleNoRequest(AgentEvents*) { state = MessageDone; }

  int32_t state = MessagePreProcess;
  std::string descriptor;
};

// A one-shot request: sent once; its later turns end at once.
class SimpleMessage : public BaseMessage {
 public:
  SimpleMessage(const std::string& path, const char* verb, const std::string& body);

  const char* GetUrl() override { return path_.c_str(); }
  void InitializeParameters(Transport::Parameters& request) override;
  int GetMessageType() override { return MessageTypeOther; }
  void Reset() override { state = MessageDone; }
  void GetMessage(AgentEvents*) override {}
  void HandleMissingResponse() override { state = MessageDone; }
  bool HandleAgentDisconnect() override {
    state = MessageDone;
    return false;
  }

 private:
  std::string path_;
  std::string verb_;
  std::string body_;
};

// The poll of "/game": every game the agent lists, "client" left out.
class GameListMessage : public BaseMessage {
 public:
  explicit GameListMessage(AgentManager* manager) : manager_(manager) {}

  const char* GetUrl() override { return "/game"; }
  void HandleResponse(long status, ParsedData* body) override;
  int GetMessageType() override { return MessageTypeGameList; }
  void GetMessage(AgentEvents*) override {}
  const std::vector<std::string>& GameUids() const { return uids_; }

 private:
  std::vector<std::string> uids_;
  AgentManager* manager_;  // not counted: the manager owns the poll
};

// The poll of one game: its data and the operations running on it.
class GameMessage : public BaseMessage {
 public:
  explicit GameMessage(const Scoped<GameResource>& game);

  const char* GetUrl() override;
  void HandleResponse(long status, ParsedData* body) override;
  int GetMessageType() override { return MessageTypeOther; }
  void GetMessage(AgentEvents* events) override;
  void HandleMissingResponse() override;
  // One resend in the message's whole life.
  bool ShouldRetry() override { return ++retryCount_ < 2; }
  Scoped<GameData> GetData() const;

  // Change flags of a run.
  static constexpr int kStatusChanged = 1;
  static constexpr int kPlayableChanged = 2;
  static constexpr int kUninstalled = 8;
  static constexpr int kFirstAnswer = 16;

 private:
  Scoped<GameResource> game_;
  std::string url_;  // the game's URL when the request was built
  int retryCount_ = 0;
  int changes_ = 0;
};

// The error record of an answer: "error_details" read as a map of strings
// (empty when missing or unreadable), the flag set.
AgentErrorData ErrorOfAnswer(const std::string& target, int code, const ParsedData& body);

}  // namespace Agent
