// Agent::AgentServer — the agent client's record of the one local update
// agent it talks to: where it lies, its port and sockets, its process, the
// user and session it runs for, and the token every request carries.
//
// The record is filled by the status check (StatusCheck.h) on first use and
// again whenever `AuthorizeClient` asks for it (a rejected token, a failed
// send); until a check succeeds the port is 0 and the token a placeholder of
// 32 '0' characters. `AddServerParams` makes a request this agent's: the
// address, the token, this process's id, the two socket names and the
// transport.
//
// Failure: when no agent can be reached or started, `InitializeServer`,
// `AuthorizeClient` and `AddServerParams` throw `AgentLaunchException`
// carrying the agent's path (empty when none was found). `Disconnect` never
// throws it.
//
// Threads: a recursive lock guards the record and is held for a whole
// status check, so one check runs at a time and other threads asking for
// the agent wait for it. The transport type is the worker's.
#pragma once

#include "Agent/ParsedData.h"
#include "Agent/Scoped.h"
#include "Agent/StatusCheck.h"
#include "Agent/Transport.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/ThreadSafety.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Agent {

// The agent could not be found or started; `what()` is the agent's path.
class AgentLaunchException : public std::runtime_error {
 public:
  explicit AgentLaunchException(const std::string& agentPath) : std::runtime_error(agentPath) {}
};

// The uid under which the agent knows the desktop client: "vantor".
const char* GetClientName();
// Exactly "vantor".
bool IsClientName(const std::string& uid);
// "vantor" or "client".
bool IsClientNameVariant(const std::string& uid);
// The folder above the one holding this application, kept after the first
// call.
const std::string& GetClientInstallPath();

// The socket name of an agent: its path (at most 1023 characters), then "."
// and the port when asked, then ".pipe".
void GetPipeName(std::string& out, const char* agentPath, unsigned short port, bool withPort);

class AgentServer : public Tarnwick::Lock::RefCounted {
 public:
  // No request is made yet. The installer passes "default" as the type.
  AgentServer(const char* basePath, const char* locale, const char* agentTypeName,
              Transport::TransportType transport, const char* session);
  ~AgentServer() override;

  // Makes sure the agent is known: a status check (and a start) when it is
  // not. Throws AgentLaunchException.
  void InitializeServer();
  // Forgets what is known and checks again, so a new token, port, process,
  // session and user are read. Throws AgentLaunchException.
  void AuthorizeClient();
  // HTTP becomes the socket and back: types 2 and 3 become 1 on the first
  // switch, then 1 and 0 alternate. Logged.
  void SwitchTransport();
  // Makes the request this agent's (see the top of the file); verb, path
  // and body stay as set. Throws AgentLaunchException.
  void AddServerParams(Transport::Parameters& request);
  // Tells a known agent that this client goes away (DELETE "/agent"); stops
  // any status check first. Nothing for an agent never reached.
  void Disconnect();
  // Reads an answer body into `data`: an empty body gives empty data;
  // false when the body is not one JSON object.
  static bool ParseResponseBody(const Transport::Response& response, ParsedData* data);

  std::string Session() const;
  std::string UserId() const;
  // The version of the last status answer.
  std::string Version() const;
  // The located agent application ("" before a check).
  std::string AgentPath() const;
  Transport::TransportType GetTransportType() const { return transportType_.load(); }

  // The waits of the status check (tests shorten them).
  void SetStatusCheckTimings(const StatusCheckTimings& timings) { statusCheck_.SetTimings(timings); }
  const AsyncStatusCheck& StatusCheck() const { return statusCheck_; }

 private:
  void InitializeLocked() TW_REQUIRES(lock_);
  void FillRequestLocked(Transport::Parameters& request) TW_REQUIRES(lock_);

  AsyncStatusCheck statusCheck_;
  mutable Tarnwick::Lock::Mutex lock_;
  std::string authorization_ TW_GUARDED_BY(lock_);
  std::string agentPath_ TW_GUARDED_BY(lock_);
  std::string session_ TW_GUARDED_BY(lock_);
  uint16_t port_ TW_GUARDED_BY(lock_) = 0;
  int32_t pid_ TW_GUARDED_BY(lock_) = -1;
  std::string userId_ TW_GUARDED_BY(lock_);
  bool initialized_ TW_GUARDED_BY(lock_) = false;
  std::atomic<Transport::TransportType> transportType_;
};

}  // namespace Agent
