// The stand-in agent's model, behind `Service` (which holds its lock): the
// games it knows, the operations running on them, the game sessions it
// started and its token. Nothing here locks; every member runs under the
// service's lock.
//
// Time. Operations follow their own running time (`Timeline`): it runs while
// the operation runs, stands still while it is paused or impeded, and the
// state an answer shows is computed from it when the answer is made.
// `Advance` carries every operation up to now: what an operation does when
// it ends (the client copied, a version taken) happens then. The service
// calls it before every request and at every `NextChange`, and when a game
// session ends (`SessionDescriptors`), so the journal tells each change
// when it happens, whether or not anybody asks.
//
// Names. Game uids are compared without regard to case (the first spelling
// seen is kept); an operation is found by its kind and its game. An
// operation's own resource is the kind's path, "/" and the uid with every
// character outside letters, digits and "-._~" percent-encoded.
#pragma once

#include "Journal.h"
#include "Scenario.h"
#include "Service.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Platform::Launch {
class Child;
}

namespace Standin::Agent {

// Milliseconds since the service started.
using Millis = uint64_t;

// Error codes of the stand-in's error answers (all within the agent's range
// of error answers).
inline constexpr int kErrorAlreadyInstalled = 2402;
inline constexpr int kErrorNotInstalled = 2404;
inline constexpr int kErrorBusy = 2410;        // another operation holds the game
inline constexpr int kErrorLaunchFailed = 2411;
inline constexpr int kErrorWriteFailed = 2412;  // the game's files, or a shortcut, could not be written
// Form errors: an answer that is missing, or that cannot be used.
inline constexpr int kFormMissing = 1;
inline constexpr int kFormInvalid = 2;

class Body;

// Where an operation stands at one moment.
struct Progress {
  double fraction = 0;  // 0 to 1
  bool held = false;    // within its impediment (whose code may be 0)
  int impediment = 0;   // the impediment code while held
  bool done = false;
  bool failed = false;  // its scripted failure has come
};

// The running time of one operation and what it means under its script.
class Timeline {
 public:
  Timeline() = default;
  explicit Timeline(const OperationScript& script) : script_(script) {}

  void Start(Millis now);
  void Pause(Millis now);
  bool Running() const { return running_; }
  Millis RunningTime(Millis now) const;
  Progress At(Millis now) const;
  // Milliseconds from now to the next moment its state changes (an
  // impediment coming or going, the failure, the end, or the fraction
  // `also` of the way); none while it stands still or when nothing is left.
  std::optional<Millis> NextChange(Millis now, double also = 1.0) const;
  uint32_t DurationMs() const { return script_.durationMs; }
  const OperationScript& Script() const { return script_; }

 private:
  OperationScript script_;
  bool running_ = false;
  Millis since_ = 0;    // when it last started running
  Millis carried_ = 0;  // running time before that
};

enum class Kind { Install, Update, Version, Uninstall, Register, Backfill };
const char* KindName(Kind kind);

struct Game {
  std::string uid;
  bool installed = false;
  std::string installDir;
  std::string localVersion;
  std::string currentVersion;
  std::string updateMethod;
  bool playable = true;
  std::string selectedLocale;
  std::string bundleName;       // the installed bundle's name
  bool backgroundComplete = false;

  std::string BundlePath() const { return installDir + "/" + bundleName; }
};

// The install form: what the agent asks and what it was answered so far.
struct Form {
  std::string gamesFolder;
  std::string dirname;
  int64_t requiredSpace = 0;
  std::vector<std::string> offered;
  std::vector<std::string> defaults;
  std::string tomeTorrent;

  std::string gameDir;
  bool eula = false;
  std::vector<std::string> languages;
  std::string tomePath;
  std::string locale;
  std::string audioLocale;
  std::string shortcut;
  bool authenticated = false;  // a key was given (the key itself is kept nowhere)
  bool finalized = false;

  std::map<std::string, int> errors;  // by form field

  // Takes the answers of a handshaking body; false when it is not a JSON
  // object.
  bool Take(const rapidjson::Value& answers);
  // Sets the errors of the answers as they stand (missing answers count
  // only once they are final); true when there are none.
  bool Check();
  // Writes the form as the member "form".
  void Write(Body& body) const;
};

struct Operation {
  enum class Stage { Asking, Running, Paused, Finished, Failed };

  Kind kind = Kind::Install;
  std::string uid;
  std::string uri;
  Stage stage = Stage::Running;
  Timeline timeline;
  // Install: the form, the refusals still to come, whether the game became
  // installed part way (playable) already.
  Form form;
  int refusalsLeft = 0;
  bool placed = false;
  // Whether the journal was last told it is held by its impediment.
  bool impeded = false;
  // Update: whether there was anything to update.
  bool pending = false;
  // Register: the folder looked at and whether a game is in it.
  std::string folder;
  bool found = false;
};

struct Session {
  std::string uid;
  std::string bundle;
  std::vector<std::string> arguments;
  std::shared_ptr<Platform::Launch::Child> child;
  int pidfd = -1;  // readable once the process has ended; owned
};

// A JSON object written member by member.
class Body {
 public:
  Body() { writer_.StartObject(); }
  Body& Put(const char* key, const char* value) { return Put(key, std::string(value)); }
  Body& Put(const char* key, const std::string& value);
  Body& Put(const char* key, int value) { return Put(key, static_cast<int64_t>(value)); }
  Body& Put(const char* key, int64_t value);
  Body& Put(const char* key, bool value);
  Body& Put(const char* key, double value);
  Body& Put(const char* key, const std::vector<std::string>& values);
  Body& Put(const char* key, const std::map<std::string, std::string>& members);
  Body& Open(const char* key);
  Body& Close();
  // The finished text; the body takes nothing more.
  std::string Text();
  rapidjson::Writer<rapidjson::StringBuffer>& Writer() { return writer_; }

 private:
  rapidjson::StringBuffer buffer_;
  rapidjson::Writer<rapidjson::StringBuffer> writer_{buffer_};
};

// "%"-encodes everything outside letters, digits and "-._~".
std::string EncodeUid(const std::string& uid);
std::string Lower(std::string text);
// An absolute path other than the root, without ".", ".." or empty parts,
// that is a folder or nothing yet: where an answer may put a game.
bool UsableFolder(const std::string& path);
// The member's text when it is a string, else null.
const char* TextMember(const rapidjson::Value& object, const char* key);
// Makes the folder and the missing ones above it, each 0755.
bool MakeFolders(const std::string& path);

inline Answer Json(int status, std::string body) { return Answer{status, std::move(body)}; }
inline Answer Empty(int status) { return Answer{status, std::string()}; }
// A 2xx answer that is an error answer: {"error", "error_details", "error_message"}.
Answer ErrorAnswer(int code, const std::map<std::string, std::string>& details, const std::string& message);
// {"response_uri": uri}.
Answer ResponseUri(const std::string& uri);

class Engine {
 public:
  Engine(const Scenario& scenario, const Places& places, Journal::Writer& journal, std::string session);
  ~Engine();

  // How the request's "Authorization" stands: "none", "valid", "stale" (a
  // token of this agent that was rotated away) or "invalid".
  const char* Authorize(const Request& request) const;
  // Counts a request that was let in; the token rotates when the scenario
  // says so.
  void Admitted();
  // Carries every operation up to now.
  void Advance(Millis now);
  // Milliseconds from now to the next change of any operation; none when
  // nothing will change by itself.
  std::optional<Millis> NextChange(Millis now) const;
  // A descriptor of each running game session, readable once it ends.
  std::vector<int> SessionDescriptors() const;
  // Serves a request that was let in.
  Answer Serve(const Request& request, bool authorized, Millis now);
  // Whether the request was the goodbye that ends the agent.
  bool ShutdownAsked() const { return shutdownAsked_; }

 private:
  // Resources. The create requests get the game's uid out of their body.
  Answer ServeAgent(const Request& request, bool authorized, Millis now);
  Answer Status(Millis now) const;
  Answer GamesList() const;
  Answer GameData(const std::string& uid) const;
  Answer StartUninstall(const std::string& uid, Millis now);
  Answer CreateInstall(const std::string& uid, const rapidjson::Document& body, Millis now);
  Answer InstallResource(const Request& request, const std::string& uid, Millis now);
  Answer CreateUpdate(const std::string& uid, Millis now);
  Answer CreateVersion(const std::string& uid, Millis now);
  Answer CreateSession(const std::string& uid, const rapidjson::Document& body);
  Answer Sessions(const std::string& uid) const;
  Answer CreateRegister(const std::string& uid, const rapidjson::Document& body, Millis now);
  Answer CreateBackfill(const std::string& uid, Millis now);
  Answer BackfillResource(const Request& request, const std::string& uid, Millis now);
  Answer CreateShortcut(const std::string& uid, const rapidjson::Document& body);
  // GET (the progress) and DELETE (cancel) of an operation's own resource.
  Answer OperationResource(Kind kind, const Request& request, const std::string& uid, Millis now);
  Answer OperationProgress(const Operation& operation, Millis now) const;

  // Operations and games.
  std::string GamesFolder() const;
  Game* FindGame(const std::string& uid);
  const Game* FindGame(const std::string& uid) const;
  Game& MakeGame(const std::string& uid);
  Operation* FindOperation(Kind kind, const std::string& uid);
  const Operation* FindOperation(Kind kind, const std::string& uid) const;
  Operation& NewOperation(Kind kind, const std::string& uid, const OperationScript& script);
  void DropOperation(Kind kind, const std::string& uid);
  // The error answer when another operation holds the game, else none.
  std::optional<Answer> Busy(const std::string& uid, Kind wanted) const;
  bool HasRunningSession(const std::string& uid) const;
  void Finish(Operation& operation);
  void Fail(Operation& operation);
  void Note(const Operation& operation, const char* state);
  // Journals an operation's impediment coming or going, once each.
  void NoteImpediment(const char* kind, const std::string& uid, const Progress& progress, bool& impeded);
  // Copies the client stand-in into the game's folder; false when it cannot.
  bool Place(Game& game);
  void Unplace(Game& game);
  void PutGameMembers(Body& body, const Game& game) const;
  void PutProgressMembers(Body& body, const Operation& operation, const Progress& progress, int state) const;

  const Scenario& scenario_;
  const Places places_;
  Journal::Writer& journal_;
  std::string version_;
  std::string session_;
  std::string token_;
  std::vector<std::string> staleTokens_;
  int admitted_ = 0;
  std::map<std::string, Game> games_;  // by lower-case uid
  std::map<std::pair<Kind, std::string>, Operation> operations_;
  std::vector<Session> sessions_;
  // The agent's own update: its timeline once it began, and whether it ended.
  std::optional<Timeline> selfUpdate_;
  bool selfUpdateEnded_ = false;
  bool selfUpdateImpeded_ = false;
  bool shutdownAsked_ = false;
};

}  // namespace Standin::Agent
