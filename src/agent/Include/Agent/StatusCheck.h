// Agent::AsyncStatusCheck — finding the local update agent, asking it for
// its status, and starting it when it does not answer.
//
// Finding: the agent is the application folder "Agent.app", looked for in
// order (1) where a ".DEBUG" file beside the base path says ("agentdir=" or
// "vantdir="; honoured only when that file is the user's own and nobody
// else may write it), (2) in "Apps/Vantor/Agent" beside the base path, (3)
// in "Vantor/Agent" of the shared data folder. Its port is the number in
// "Agent.dat" beside it (1119 when there is none).
//
// Checking: GET "http://127.0.0.1:<port>/agent" (header "PID", no proxy).
// An answer counts when its status is 200, it holds a "version" string and
// a "pid", and that process runs as this user and is the one listening on
// the port; "user_id", "authorization" and "session" are taken when present.
//
// Starting: the agent is started, with one argument (locale, session and
// channel on lines of their own), only from a folder nobody else may write,
// never with raised privileges; then it is asked again with growing
// time-outs. `PerformBlocking` runs the whole check on the calling thread:
// one check of up to 30 s, a start, checks for about 30 s more and one last
// check (a minute and a half at worst; `StopConnecting` cuts it short).
//
// Threads: one check runs at a time (later callers wait for it); the details
// and the error code may be read from any thread meanwhile.
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/ThreadSafety.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Tarnwick::Thread {
struct ThreadRecord;
}

namespace Agent {

// The channel a started agent is given.
enum AgentType : int32_t {
  AgentTypeRetail = 0,
  AgentTypeDefault = 1,  // no channel argument
  AgentTypeSwitcherRetail = 2,
  AgentTypeBeta = 3,
  AgentTypePublicTest = 4,
};

// "beta" 3, "ptr" 4, "default" 1 (in any letter case), anything else 2.
AgentType AgentTypeFromName(const std::string& name);

// What the last good status answer said.
struct Details {
  bool found = false;
  int32_t pid = -1;
  std::string userId;
  int32_t port = 1120;  // only read after a success
  char version[32] = {};
  char authorization[33] = {};
  char session[32] = {};
};

// The waits of a check, in milliseconds.
struct StatusCheckTimings {
  uint32_t firstCheckMs = 30000;   // the check before a start, and the last one
  uint32_t retryWindowMs = 30001;  // how long checks are repeated after a start
  uint32_t firstRetryMs = 1000;    // the first of them; each doubles, up to...
  uint32_t longestRetryMs = 30000;  // ...this
  uint32_t pauseMs = 100;          // between checks, and after a start
};

// The error codes of a check.
inline constexpr int32_t kStatusCheckRunning = 803;     // also after a failed check
inline constexpr int32_t kStatusCheckNotFound = 2111;   // no agent to start
inline constexpr int32_t kStatusCheckStartFailed = 2115;

class AsyncStatusCheck {
 public:
  AsyncStatusCheck(const std::string& clientName, const std::string& basePath, const std::string& locale,
                   const std::string& session, const std::string& agentTypeName);
  AsyncStatusCheck(const std::string& clientName, const std::string& basePath, const std::string& locale,
                   const std::string& session);
  AsyncStatusCheck(const std::string& clientName, const std::string& basePath, const std::string& locale,
                   const std::string& session, AgentType type);
  // Stops and awaits a background check.
  ~AsyncStatusCheck();
  AsyncStatusCheck(const AsyncStatusCheck&) = delete;
  AsyncStatusCheck& operator=(const AsyncStatusCheck&) = delete;

  // The whole check on this thread; with `waitFirst`, about 30 s of checks
  // come before the first one. True when the agent answered.
  bool PerformBlocking(bool waitFirst);
  Details GetDetails() const;
  // The agent application's path; false (the buffer empty) when there is
  // none.
  bool GetAgentPath(char* out, unsigned long size);
  // Ends checking for good and awaits a background check.
  void StopConnecting();

  // A background check on the thread "Agent Init"; false when one exists.
  bool Start();
  bool IsChecking() const;
  void WaitForever();
  // One check with a time-out of 100 ms.
  bool RefreshPort();
  int32_t GetErrorCode() const;

  void SetTimings(const StatusCheckTimings& timings);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Agent
