// Standin::Agent — the stand-in update agent's service: one request in, one
// answer out, whichever interface (HTTP or local socket) carried it.
//
// The service plays the local update agent of the Vantor service: it knows
// games, answers the status request, refuses requests without its token,
// and runs operations (install, update, version check, game session,
// uninstall, registration, background download, shortcut, its own update)
// whose progress follows the clock as the scenario scripts it. An install
// copies the desktop-client stand-in into the chosen folder; a game session
// starts the installed bundle. Scripted faults answer in the agent's place.
//
// Every request, every launch and every change of an operation is a journal
// line (see Journal.h); the token and keys are masked there.
//
// Threads: `Handle` may be called from any number of threads at once; one
// lock keeps the agent's state consistent, and each request is journalled
// under it, so the journal's order is the order requests were served in.
// Scripted delays are waited out without the lock. A clock thread of the
// service's own carries the operations on between requests: it sleeps until
// the next change is due, a request may have changed what is due, or a
// game session ends.
#pragma once

#include "Journal.h"
#include "Scenario.h"

#include "Tarnwick/Lock.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Standin::Agent {

class Engine;

// One request as either interface received it.
struct Request {
  std::string transport;  // "http" or "pipe"
  std::string verb;
  std::string path;       // decoded, without a query
  Journal::HeaderList headers;
  std::string body;

  // The first value of the header, matched without regard to case; "" when
  // absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// What the interface sends back.
struct Answer {
  int status = 200;
  std::string body;          // JSON text, or empty
  bool drop = false;         // no answer: the connection is cut
  bool shortReply = false;   // a socket reply shorter than its status word
};

// Where the agent lives and what it works with.
struct Places {
  std::string bundle;        // .../Agent.app, the agent itself
  std::string folder;        // the folder holding the bundle
  std::string clientBundle;  // the desktop-client stand-in an install copies
  std::string version;       // the bundle's own version
};

class Service {
 public:
  // `session` is the session the agent was started for ("" for a fresh one).
  Service(const Scenario& scenario, const Places& places, Journal::Writer& journal, const std::string& session);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Answer Handle(const Request& request);
  // Ends the clock thread; nothing changes by itself afterwards.
  void Stop();

  // Called once, after the answer to a DELETE "/agent" was made.
  void OnShutdownRequest(std::function<void()> handler) { shutdownHandler_ = std::move(handler); }

 private:
  void RunClock();
  void WakeClock();

  // Which faults a request meets: the index of the one that answers (or
  // delays) it, -1 for none.
  int MatchFault(const Request& request) TW_REQUIRES(lock_.mutex);
  Answer FaultAnswer(const Fault& fault) const;

  const Scenario scenario_;
  Journal::Writer& journal_;
  std::function<void()> shutdownHandler_;
  mutable Tarnwick::Lock::RMutex lock_;
  std::unique_ptr<Engine> engine_ TW_PT_GUARDED_BY(lock_.mutex);
  std::vector<int> faultSeen_ TW_GUARDED_BY(lock_.mutex);  // requests each fault matched so far
  bool shutdown_ TW_GUARDED_BY(lock_.mutex) = false;
  int wake_ = -1;  // an eventfd: the clock thread looks again
  std::atomic<bool> stopping_{false};
  std::thread clock_;
};

}  // namespace Standin::Agent
