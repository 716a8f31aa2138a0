// Agent records — what the agent client keeps of the local update agent's
// answers about one game, its operations and its sessions.
//
// Each record is filled from a JSON object by the readers of ParsedData.h:
// a first read (`InitClassFromJsonObject`) leaves a field alone when its key
// is missing or of another JSON type, except for the keys marked required;
// an update (`UpdateClassFromJsonObject`) changes a kept field only when its
// key is present with the right type and the value differs, and answers
// whether anything changed.
//
// Sharing: the counted records (`ServerData`, `InstallProgressInfo`,
// `GameSession`) are held through `Agent::Scoped`. A record that has been
// handed to another thread or a listener is never changed again: the agent
// client's worker changes a copy and swaps the copy in under its owner's
// lock (see GameData.h), so a holder always reads a whole, unchanging
// record. The copy constructors exist for that and copy every field.
#pragma once

#include "Agent/ParsedData.h"
#include "Agent/Scoped.h"

#include "Tarnwick/Lock.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Agent {

using StringMap = std::map<std::string, std::string>;

// Where the game's data files come from.
enum InstallType : int32_t {
  InstallTorrent = 0,
  InstallDisk = 1,
};

// "torrent" or "disk"; the empty text for any other value.
const char* GetInstallTypeStr(InstallType type);

// Whether an install state is one of the running ones (1001, 1002, 1003,
// 1005).
bool IsRunningState(int state);

// The agent's view of one game; the key that fills each field follows it.
struct ServerDataFields {
  bool installed = false;                     // (the agent answered for the game)
  bool playable = false;                      // "playable"
  bool downloadComplete = false;              // "download_complete"
  bool patchApplicationComplete = false;      // "patch_application_complete"
  bool backgroundDownloadComplete = false;    // "background_download_complete"
  bool backgroundDownloadAvailable = false;   // "background_download_available"
  bool needsRebase = false;                   // "needs_rebase"
  int32_t updateMethod = 2;                   // "update_method": 0 patch on demand, 1 client update, 2 unknown
  double updateProgress = 0;                  // "update_progress"
  std::string installFolder;                  // "install_dir"
  std::string localVersion = "0.0.0.0";       // "local_version"
  std::string currentVersion = "0.0.0.0";     // "current_version"
  bool supportsMultibox = false;              // "supports_multibox"
  std::string selectedLocale;                 // "selected_locale"
  std::vector<std::string> displayLocales;    // "display_locales"
  std::vector<std::string> installedLocales;  // "installed_locales"
  int64_t lastPlayed = 0;                     // "last_played"
  bool received = false;                      // (kept after an answer about the game)
};

class ServerData : public Tarnwick::Lock::RefCounted, public ServerDataFields {
 public:
  ServerData() = default;
  ServerData(const ServerData& other) : RefCounted(), ServerDataFields(other) {}
  // Copies the fields; the count stays the object's own.
  ServerData& operator=(const ServerData& other) {
    ServerDataFields::operator=(other);
    return *this;
  }

  // Every field but `received` is equal (a NaN update progress never is).
  bool Equal(const ServerData& other) const;
};

// The progress of an install, update or background download.
struct InstallProgressFields {
  int32_t state = 0;                        // "state"
  int32_t error = 0;                        // "error"
  StringMap errorDetails;                   // "error_details" (an object of strings)
  double progress = 0;                      // "progress"
  double playableProgress = 0;              // "playable_progress"
  int32_t timePlayable = 0;                 // "time_playable"
  int32_t timeComplete = 0;                 // "time_complete"
  int32_t downloadRate = 0;                 // "download_rate"
  int64_t downloadRemaining = 0;            // "download_remaining"
  std::string errorMessage;                 // "error_message"
  std::vector<double> thresholds;           // "thresholds"
  bool paused = false;                      // "paused"
  bool updateApplied = false;               // "update_applied"
  bool criticalUpdate = false;              // "critical_update"
  int64_t size = 0;                         // "size"
  std::vector<long long> downloadTotal;     // "download_total"
  std::vector<long long> downloadCurrent;   // "download_current"
  std::vector<long long> updateTotal;       // "update_total"
  std::vector<long long> updateCurrent;     // "update_current"
  int32_t previousError = 0;                // (the error before the last update)
};

class InstallProgressInfo : public Tarnwick::Lock::RefCounted, public InstallProgressFields {
 public:
  InstallProgressInfo() = default;
  InstallProgressInfo(const InstallProgressInfo& other) : RefCounted(), InstallProgressFields(other) {}
  // Copies the fields; the count stays the object's own.
  InstallProgressInfo& operator=(const InstallProgressInfo& other) {
    InstallProgressFields::operator=(other);
    return *this;
  }
};

// One game process started through the agent.
struct GameSessionFields {
  int32_t pid = 0;                           // "pid" (required); counts only above 0
  bool run64bit = false;                     // asked of the agent when queued
  std::string launchPath;                    // "launch_path"
  std::vector<std::string> launchArguments;  // "launch_arguments" (one string)
};

class GameSession : public Tarnwick::Lock::RefCounted, public GameSessionFields {
 public:
  GameSession() = default;
  GameSession(const GameSession& other) : RefCounted(), GameSessionFields(other) {}
  // Copies the fields; the count stays the object's own.
  GameSession& operator=(const GameSession& other) {
    GameSessionFields::operator=(other);
    return *this;
  }
};

// One entry of a game's "operations" list.
struct OperationInfo {
  std::string name;  // as the agent spells it ("install", "update", ...)
  std::string uri;   // the operation's resource path on the agent
};

// The error record handed to listeners.
struct AgentErrorData {
  std::string target;  // the game uid; "__system__" or "agent" for no game
  int32_t code = 0;
  StringMap details;
  std::string message;
  bool flag = false;
};

struct InstallSystemRequirements {
  std::string os;
  std::string memory;
  std::string cpu;
};

// Readers. "update_method" maps "patch on demand" to 0, "client update" to
// 1 and any other string to 2; the update never touches `installed` and
// `received`. The progress update first moves the error into
// `previousError`. A session read fails without a numeric "pid"; it appends
// "launch_arguments" (empty when missing or not a string) as one argument.
// An operation is the object's first member (its name, and its value, which
// must be a string, as the uri); an empty object fails. A map takes every
// member in order and fails at the first that is not a string (those before
// it stay).
template <>
bool InitClassFromJsonObject(const JsonValue& object, ServerData& record);
template <>
bool UpdateClassFromJsonObject(const JsonValue& object, ServerData& record);
template <>
bool UpdateClassFromJsonObject(const JsonValue& object, InstallProgressInfo& record);
template <>
bool InitClassFromJsonObject(const JsonValue& object, Scoped<GameSession>& record);
template <>
bool InitClassFromJsonObject(const JsonValue& object, OperationInfo& record);
template <>
bool InitClassFromJsonObject(const JsonValue& object, StringMap& record);
template <>
bool InitClassFromJsonObject(const JsonValue& object, InstallSystemRequirements& record);

}  // namespace Agent
