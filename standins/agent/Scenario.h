// Standin::Agent — the scenario: everything a test scripts about the
// stand-in update agent, read from one JSON object.
//
// Every key is optional; an unknown key, or a key of the wrong JSON type, is
// an error, so a misspelt scenario fails loudly instead of testing nothing.
// Times are milliseconds. The keys (with their defaults):
//
//   "port": 0                     HTTP port on 127.0.0.1; 0 takes an ephemeral one
//   "transports": "both"          "http" (no local sockets), "pipe" (over HTTP
//                                 only the status request is answered; every
//                                 other connection is cut), "both"
//   "pipes": "both"               which socket names: "primary" (bundle path,
//                                 ".", port, ".pipe"), "secondary" (bundle path
//                                 ".pipe"), "both"
//   "start_delay_ms": 0           a late start: nothing listens, and no port
//                                 file exists, until this has passed
//   "lifetime_ms": 3600000        the agent ends by itself after this long
//   "rotate_token_after": 0       after this many accepted requests the token
//                                 changes once (0: never)
//   "status": {...}               the status answer: "version" (default: the
//                                 bundle's), "pid" (default: the real one),
//                                 "user_id" (default: the real user id),
//                                 "session" (default: --session or a fresh
//                                 one), "omit": [names of members left out]
//   "games": {uid: {...}}         games the agent knows at start: "installed"
//                                 (false), "install_dir" (the games folder and
//                                 the game's folder name), "local_version" and
//                                 "current_version" ("1.0.0.0"; they differ
//                                 for a game with an update), "update_method"
//                                 ("client update"), "playable" (true),
//                                 "selected_locale" ("enUS"), "bundle" (the
//                                 installed bundle's name, "Vantor.app" for
//                                 "vantor", else uid + ".app"). An installed
//                                 game gets the client stand-in copied into
//                                 its folder when no bundle is there.
//   "install": {...}              "duration_ms" (2000), "impediment", "fail",
//                                 "form" (true: the answers are asked for;
//                                 false: the install starts at once),
//                                 "refuse" (0: that many complete answers
//                                 are refused), "refuse_error" (2),
//                                 "refuse_field" ("game_dir"),
//                                 "required_space" (104857600), "games_folder"
//                                 (the agent's folder + "/Games/"),
//                                 "languages" (["enUS","deDE","frFR"]),
//                                 "default_languages" (["enUS"]),
//                                 "tome_torrent" (""), "version" (the
//                                 installed version, "1.0.0.0"),
//                                 "playable_at" (1.0: the fraction at which
//                                 the game turns installed and playable,
//                                 state 1003 until the end)
//   "update": {...}               "duration_ms" (1000), "impediment", "fail",
//                                 "rebase" (false: the middle third runs in
//                                 state 1002)
//   "version", "uninstall",       "duration_ms" (200, 300, 300)
//   "register": {...}
//   "backfill": {...}             "duration_ms" (2000), "impediment", "fail"
//   "agent_update": {...}         the agent's own update, pending when the key
//                                 is present: "duration_ms" (1000),
//                                 "impediment", "fail", "final_state" (1004),
//                                 "new_version"; it starts with the first
//                                 authorized request to "/agent"
//   "faults": [{...}]             scripted answers, tried in order; see Fault
//
// An "impediment" {"code", "from_ms", "for_ms"} puts that error code in the
// progress answers for that stretch of the operation's running time, which
// stands still meanwhile. A "fail" {"code", "at_ms", "details": {...},
// "message"} ends the operation with an error answer at that running time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Standin::Agent {

struct Impediment {
  int code = 0;
  uint32_t fromMs = 0;
  uint32_t forMs = 0;
};

struct Failure {
  int code = 0;
  uint32_t atMs = 0;
  std::map<std::string, std::string> details;
  std::string message;
};

struct OperationScript {
  uint32_t durationMs = 0;
  std::optional<Impediment> impediment;
  std::optional<Failure> failure;
};

struct InstallScript : OperationScript {
  bool form = true;
  int refuse = 0;
  int refuseError = 2;
  std::string refuseField = "game_dir";
  int64_t requiredSpace = 104857600;
  std::string gamesFolder;  // empty: the agent's folder + "/Games/"
  std::vector<std::string> languages{"enUS", "deDE", "frFR"};
  std::vector<std::string> defaultLanguages{"enUS"};
  std::string tomeTorrent;
  std::string version = "1.0.0.0";
  double playableAt = 1.0;
};

struct UpdateScript : OperationScript {
  bool rebase = false;
};

struct AgentUpdateScript : OperationScript {
  int finalState = 1004;
  std::string newVersion;
};

struct GameScript {
  std::string uid;
  bool installed = false;
  std::string installDir;  // empty: the games folder + the game's folder name
  std::string localVersion = "1.0.0.0";
  std::string currentVersion = "1.0.0.0";
  std::string updateMethod = "client update";
  bool playable = true;
  std::string selectedLocale = "enUS";
  std::string bundle;  // empty: "Vantor.app" for "vantor", else uid + ".app"
};

struct StatusScript {
  std::optional<std::string> version;
  std::optional<int64_t> pid;
  std::optional<std::string> userId;
  std::optional<std::string> session;
  std::vector<std::string> omit;
};

// A scripted answer. It applies to the requests that match its verb (any
// when empty), its path (exact, or a prefix when it ends in "*") and its
// transport ("http", "pipe", any when empty): it lets `after` of them pass,
// then answers the next `times` (-1: all the rest) itself, in place of the
// agent, which then does nothing for them. What it answers:
//   "status": N          that status (default 200)
//   "error": N           a JSON body {"error": N, "error_details": {...},
//                        "error_message": "..."} ("details", "message")
//   "body": "..."        that body as it stands (bad JSON, or "" for none)
//   "drop": true         no answer: an HTTP connection is cut mid-answer, a
//                        socket gets a reply of 2 bytes
//   "short": true        a socket reply shorter than its status word (over
//                        HTTP the same as "drop")
//   "delay_ms": N        waits first; with nothing else the agent then
//                        answers as usual
struct Fault {
  std::string verb;
  std::string path;
  bool prefix = false;
  std::string transport;
  int after = 0;
  int times = 1;
  std::optional<int> status;
  std::optional<int> error;
  std::map<std::string, std::string> details;
  std::string message;
  std::optional<std::string> body;
  bool drop = false;
  bool shortReply = false;
  uint32_t delayMs = 0;

  // Whether it answers in place of the agent (more than a delay).
  bool Answers() const { return status || error || body || drop || shortReply; }
};

struct Scenario {
  int port = 0;
  bool http = true;           // the HTTP interface serves everything
  bool pipes = true;          // the local sockets exist
  bool primaryPipe = true;
  bool secondaryPipe = true;
  uint32_t startDelayMs = 0;
  uint32_t lifetimeMs = 3'600'000;
  int rotateTokenAfter = 0;
  StatusScript status;
  std::vector<GameScript> games;
  InstallScript install;
  UpdateScript update;
  OperationScript version;
  OperationScript uninstall;
  OperationScript registration;
  OperationScript backfill;
  std::optional<AgentUpdateScript> agentUpdate;
  std::vector<Fault> faults;

  Scenario();
};

// Reads a scenario from JSON text; false with a message naming the
// offending key when it does not parse or holds what it must not.
bool ReadScenario(const std::string& text, Scenario& scenario, std::string& error);

}  // namespace Standin::Agent
