// Standin::Agent::AgentProcess — the stand-in update agent under the control
// of a test (the library tw_agent_control).
//
// Each object makes a service folder of its own, a new temporary folder laid
// out as the service's
//   <root>/Apps/Vantor/Agent/Agent.app     a copy of the built bundle
//   <root>/Apps/Vantor/Agent/Agent.dat     its port file, once it listens
//   <root>/Apps/Vantor/Agent/Agent.journal its journal
//   <root>/Apps/Vantor/Agent/Agent.scenario the scenario it reads at start
// (the agent's folder is closed to others, as its sockets need), starts the
// agent there as a child process, waits for it, reads its journal and ends
// it. An agent that someone else starts from the copy (the agent client,
// finding the bundle) writes to the same files, so a test sees both alike.
//
// Waiting is on the journal: a wait ends as soon as the line it waits for is
// written (the folder is watched with inotify), or at its time-out.
// Destruction ends every process the journal shows started from this folder
// (agents and the game sessions they launched) and removes the folder.
//
// Failures are reported by the results (false, -1, an empty text); nothing
// here fails a test by itself. One thread uses an object at a time.
#pragma once

#include "Journal.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Standin::Agent {

// An answer as a test's client received it; `ok` is false when no answer
// came at all.
struct TestAnswer {
  bool ok = false;
  int status = 0;
  std::string body;
};

class AgentProcess {
 public:
  AgentProcess();
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Whether the folder and the copy of the bundle were made.
  bool Ready() const { return ready_; }
  const std::string& Root() const { return root_; }
  std::string AgentFolder() const { return root_ + "/Apps/Vantor/Agent"; }
  std::string BundlePath() const { return AgentFolder() + "/Agent.app"; }
  std::string PortFilePath() const { return AgentFolder() + "/Agent.dat"; }
  std::string JournalPath() const { return AgentFolder() + "/Agent.journal"; }
  std::string ScenarioPath() const { return AgentFolder() + "/Agent.scenario"; }
  // The two socket names of an agent listening at the port.
  std::string PrimaryPipe(int port) const { return BundlePath() + "." + std::to_string(port) + ".pipe"; }
  std::string SecondaryPipe() const { return BundlePath() + ".pipe"; }

  // Writes the scenario every later start reads.
  bool SetScenario(const std::string& json);

  // Starts the agent with the arguments (each handed over as one argument)
  // and waits until it listens; false when it does not within the time.
  bool Start(const std::vector<std::string>& arguments = {}, int timeoutMs = 20'000);
  // Waits until an agent started from this folder, by this object or
  // another program, listens (a "listening" line written at `sinceUs` of
  // the realtime clock or later, see Journal::NowMicroseconds).
  bool WaitUntilListening(int64_t sinceUs = 0, int timeoutMs = 20'000);
  // Ends the agent this object started (SIGTERM) and waits for its end;
  // true when it ended within the time.
  bool Stop(int timeoutMs = 20'000);
  // Waits for the agent this object started to end by itself; its exit
  // status, or -1 when it did not end within the time.
  int WaitForExit(int timeoutMs = 20'000);
  // Whether the agent this object started still runs.
  bool Running() const;
  int Pid() const { return pid_; }

  // From the last "listening" line: the port (-1 before one).
  int Port() const;
  // The token, from a status request over HTTP ("" when none answers).
  std::string Token() const;

  std::vector<Journal::Entry> Journal() const;
  // The journalled requests, of one path when it is not empty.
  std::vector<Journal::Entry> Requests(const std::string& path = std::string()) const;
  // Waits until the journal holds an entry that `accept` takes; true when
  // one came within the time.
  bool WaitForEntry(const std::function<bool(const Journal::Entry&)>& accept, int timeoutMs = 20'000) const;

  // One request over HTTP to the agent's port, with the current token
  // unless `headers` name an Authorization of their own (or `token` is
  // false).
  TestAnswer Http(const std::string& verb, const std::string& path, const std::string& body = std::string(),
                  bool token = true, const Journal::HeaderList& headers = {}) const;

 private:
  std::string root_;
  bool ready_ = false;
  int pid_ = -1;
  int pidfd_ = -1;
};

// Waits until the journal at the path holds an entry that `accept` takes
// (its folder is watched, so the file need not exist yet); true when one
// came within the time. With a process descriptor (`pidfd` not -1) the wait
// also ends when that process ends.
bool WaitForJournalEntry(const std::string& path, const std::function<bool(const Journal::Entry&)>& accept,
                         int timeoutMs = 20'000, int pidfd = -1);

// A request message in the agent's socket framing (verb, path, header lines
// and body, each followed by a NUL).
std::string PipeMessage(const std::string& verb, const std::string& path, const Journal::HeaderList& headers,
                        const std::string& body);
// Sends one framed message to the socket and reads one framed reply (raw,
// status word included); false when the exchange fails or takes longer
// than the time-out.
bool PipeExchange(const std::string& name, const std::string& message, std::string& reply, int timeoutMs = 10'000);

// The value at a JSON pointer ("/form/game_dir/error") of a JSON text: a
// string as its text, anything else as JSON text; none when the text does
// not parse or has nothing there.
std::optional<std::string> JsonAt(const std::string& json, const std::string& pointer);

// Makes `path` a copy of the built client stand-in bundle (for tests that
// need a client on disk without an install).
bool CopyClientBundle(const std::string& path);

}  // namespace Standin::Agent
