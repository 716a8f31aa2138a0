// Agent::Operation — one long-running action of the agent on one game (an
// install or update, a version check, a launch, an uninstall, a background
// download, a registration, a shortcut), and the message that drives it.
//
// The agent exposes each operation as a resource: the client creates it at
// the kind's root URL (phase 0) or learns of it from the game's list of
// running operations (phase 1), polls its own URI (phase 3), answers the
// agent's questions (phase 2), can cancel it (phase 7), and leaves it idle
// (phase 5) once it is over. Per phase the operation sets up the request
// that goes out; each answer goes to the phase's handler, which may change
// the phase, the poll's interval, and the events that the kind then reports
// (`GetMessages`) to the listeners.
//
// An operation never runs by itself: its game registers an
// `OperationMessage` for it under a poll keyed "<uid> <name>"; each time the
// poll is due the manager's worker runs the message, which forwards every
// step to the operation.
//
// Threads: everything runs on the manager's worker, except that other
// threads may read the phase (an atomic).
#pragma once

#include "Agent/Listeners.h"
#include "Agent/Messages.h"
#include "Agent/ParsedData.h"
#include "Agent/Policies.h"
#include "Agent/ResourceHash.h"
#include "Agent/Scoped.h"
#include "Agent/Transport.h"

#include "Tarnwick/Lock.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

namespace Agent {

// The phases of an operation.
enum OperationPhase : int32_t {
  PhaseInitialization = 0,  // create the operation at its root URL
  PhaseDiscovery = 1,       // ask the operation's URI for its state
  PhaseHandshaking = 2,     // send the answers to the agent's questions
  PhaseProgress = 3,        // poll the operation's URI
  PhaseIdle = 5,            // over, or never started
  PhaseMissing = 6,         // the agent does not know the game
  PhaseCancel = 7,          // delete the operation's URI
};

// No polling: the interval of an operation that sets none.
inline constexpr uint32_t kNoPolling = std::numeric_limits<uint32_t>::max();

// The events bits an answer can set; each kind gives them their meaning.
inline constexpr uint32_t kEvent1 = 1, kEvent2 = 2, kEvent4 = 4, kEvent8 = 8, kEvent16 = 16;

class Operation : public Tarnwick::Lock::RefCounted {
 public:
  // Phase 0 when `create`, else 1 (found in the agent's list).
  Operation(const std::string& uid, bool create, bool nonBlocking);
  ~Operation() override = default;

  virtual AgentOpType GetOpType() const { return AgentOpIgnored; }
  virtual const char* GetOperationName() const = 0;
  virtual const char* GetRootUrl() const = 0;
  // A 404: back to the create request (the result is the loop's next state).
  virtual int HandleMissingResponse();
  // An error answer: true when the kind handled it itself.
  virtual bool HandleErrorResponse(AgentEvents* events, ParsedData* body, int error);
  virtual void HandleInitializationResponse(long, ParsedData*) {}
  virtual void HandleDiscoveryResponse(long, ParsedData*) {}
  virtual void HandleHandshakingResponse(long, ParsedData*) {}
  virtual void HandleProgressResponse(long, ParsedData*) {}
  // Back to idle with the default interval; events 16.
  virtual void HandleCancelResponse(long status, ParsedData* body);
  // The agent cannot be reached: idle with the default interval; true.
  virtual bool HandleAgentDisconnect();
  // POST to the root URL with {"uid":...}.
  virtual void SetupInitializationRequest(Transport::Parameters& request);
  virtual void SetupDiscoveryRequest(Transport::Parameters& request) { SetupProgressRequest(request); }
  virtual void SetupHandshakingRequest(Transport::Parameters&) {}
  // GET the URI.
  virtual void SetupProgressRequest(Transport::Parameters& request);
  // DELETE the URI.
  virtual void SetupCancelRequest(Transport::Parameters& request);
  // The loop's next state before a request: 6 when idle, else 1.
  virtual int PreProcessOperation();
  virtual void GetMessages(AgentEvents* events) = 0;
  // Marks the operation paused and cancels it.
  virtual bool Pause();
  // To the cancel phase unless idle; false when idle.
  virtual bool Cancel();
  // A 400 or 405: whether to send again (twice in the operation's life).
  virtual bool ShouldRetry();
  virtual void Reset() { SetPhase(PhaseIdle); }
  virtual uint32_t GetDefaultPolicyResolution() const { return kNoPolling; }
  // A pass whose phase sets up no request (the uninstall's last one): the
  // kind reports what it has to and the operation goes idle; nothing is
  // sent.
  virtual void HandleNoRequest(AgentEvents* events);

  // The request of the current phase.
  void InitializeRequest(Transport::Parameters& request);
  // A 2xx answer that is not an error answer: the phase's handler; the
  // loop's next state (5 with events to report, else 6).
  int HandleServerResponse(long status, ParsedData* body);
  // The key of the operation's poll: "<uid> <name>".
  const ResourceHash& GetPolicyDescriptor();
  // The path of the current phase: the root URL in phase 0, else the URI.
  const char* GetUrl() const { return Phase() == PhaseInitialization ? GetRootUrl() : uri_.c_str(); }

  int32_t Phase() const { return phase_.load(); }
  const std::string& Uid() const { return uid_; }
  const std::string& Uri() const { return uri_; }
  bool IsNonBlocking() const { return nonBlocking_; }
  bool IsPaused() const { return paused_; }
  uint32_t Events() const { return events_; }
  void SetPolicyHandler(const Scoped<PolicyHandler>& handler) { handler_ = handler; }
  // The URI the agent lists the operation under.
  void SetUri(const std::string& uri) { uri_ = uri; }
  // The operation's poll due now.
  void InterruptPolicy();
  // `Pause` or `Cancel`, and the DELETE out at once when there is
  // something to cancel.
  void PerformPause();
  void PerformCancel();

 protected:
  void SetPhase(int32_t phase) { phase_.store(phase); }
  // The operation's poll: a new interval, or due now.
  void ChangeResolution(uint32_t ms);
  // Another poll due now (a game's, the games list).
  void InterruptPolicy(const ResourceHash& key);
  // Takes the answer's "response_uri" as the URI when it is there.
  void TakeResponseUri(const ParsedData* body);

  std::string uri_;
  std::string uid_;
  std::string body_;  // the last request body, alive until it is sent
  uint32_t events_ = 0;
  bool nonBlocking_;
  bool paused_ = false;
  int32_t retryCount_ = 0;
  int32_t retryLimit_ = 1;
  bool noRetry_ = false;
  Scoped<PolicyHandler> handler_;

 private:
  std::atomic<int32_t> phase_;
  ResourceHash policyKey_;
};

// The message that drives an operation through the message loop: every step
// forwards to it.
class OperationMessage : public BaseMessage {
 public:
  explicit OperationMessage(const Scoped<Operation>& operation) : operation_(operation) {}

  const char* GetUrl() override { return operation_->GetUrl(); }
  void InitializeParameters(Transport::Parameters& request) override { operation_->InitializeRequest(request); }
  void HandleResponse(long status, ParsedData* body) override {
    state = operation_->HandleServerResponse(status, body);
  }
  // An error answer: the kind's own handling, else the error record (the
  // message of code 2600 with it) and the operation idle.
  void HandleErrorResponse(AgentEvents* events, ParsedData* body) override;
  int GetMessageType() override { return MessageTypeOther; }
  void HandlePreMessageProcessing() override { state = operation_->PreProcessOperation(); }
  void GetMessage(AgentEvents* events) override { operation_->GetMessages(events); }
  void HandleMissingResponse() override { state = operation_->HandleMissingResponse(); }
  bool ShouldRetry() override { return operation_->ShouldRetry(); }
  bool HandleAgentDisconnect() override {
    state = MessageDone;
    return operation_->HandleAgentDisconnect();
  }
  void HandleNoRequest(AgentEvents* events) override {
    operation_->HandleNoRequest(events);
    state = MessageDone;
  }
  const Scoped<Operation>& GetOperation() const { return operation_; }

 private:
  Scoped<Operation> operation_;
};

}  // namespace Agent
