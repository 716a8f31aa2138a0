// The agent's model: its identity and token, the games, the routing of
// requests to resources, and what happens when an operation ends. The
// operations' own resources are in Operations.cpp, the install form in
// Form.cpp.
#include "Engine.h"

#include "bundle/Bundle.h"
#include "launch/Launch.h"

#include <cmath>
#include <filesystem>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Standin::Agent {
namespace fs = std::filesystem;

// ---- Time -----------------------------------------------------------------

void Timeline::Start(Millis now) {
  // A second Start while running is ignored; resetting since_ would lose the time run since the
  // first one.
  if (running_) return;
  running_ = true;
  since_ = now;
}

void Timeline::Pause(Millis now) {
  if (!running_) return;
  // Banks the stretch that ends now; since_ then means nothing until the next Start sets it.
  carried_ += now - since_;
  running_ = false;
}

// Time banked by earlier pauses plus the current stretch. Started at 100, paused at 250, started
// again at 400, it gives 150 + 100 = 250 at 500. The comparison with since_ keeps the unsigned
// subtraction from wrapping when now is not later than the start.
Millis Timeline::RunningTime(Millis now) const { return carried_ + (running_ && now > since_ ? now - since_ : 0); }

// Computes the state from the running time alone and stores nothing, so it may be asked as often
// as needed. An impediment stops the progress but not the running time: with a duration of 1000
// and an impediment from 400 for 300, a running time of 500 gives fraction 0.4 and held, and 800
// gives effective time 500 and fraction 0.5.
Progress Timeline::At(Millis now) const {
  Progress progress;
  const Millis run = RunningTime(now);
  Millis effective = run;
  if (const auto& impediment = script_.impediment) {
    const Millis from = impediment->fromMs, until = from + impediment->forMs;
    if (run >= from && run < until) {
      progress.held = true;
      progress.impediment = impediment->code;
      effective = from;
    } else if (run >= until) {
      // Once the impediment is over, its whole length is taken off, so progress goes on from where
      // it stood instead of jumping ahead.
      effective = run - impediment->forMs;
    }
  }
  // The failure is placed in effective time, so an impediment before it delays it. Pulling
  // effective back freezes the fraction there: a failure at 600 of 1000 shows 0.6 however late it
  // is asked.
  if (script_.failure && effective >= script_.failure->atMs) {
    progress.failed = true;
    effective = script_.failure->atMs;
  }
  // A script without a duration is complete at once, and nothing is divided by zero. The upper
  // bound holds the fraction at 1 when the time runs past the end.
  progress.fraction =
      script_.durationMs == 0 ? 1.0 : std::min(1.0, static_cast<double>(effective) / script_.durationMs);
  // Done excludes failed and held, so an operation held at its very end has fraction 1 but is not
  // done until the impediment has gone.
  progress.done = !progress.failed && !progress.held && progress.fraction >= 1.0;
  return progress;
}

// Works in running time, which passes at the same rate as now while the timeline runs, so the
// difference of two running times is also the wait.
std::optional<Millis> Timeline::NextChange(Millis now, double also) const {
  if (!running_) return std::nullopt;
  const Millis run = RunningTime(now);
  const auto& impediment = script_.impediment;
  // A moment of the operation's own progress, in running time.
  const auto running = [&](Millis effective) {
    // The inverse of the shift in At: with an impediment from 400 for 300, effective 500 is
    // reached at a running time of 800, while effective 300 stays 300.
    return impediment && effective >= impediment->fromMs ? effective + impediment->forMs : effective;
  };
  // Rounded up, so that the fraction is really reached at that moment: half of 333 is 166.5, and
  // only at 167 does At give 0.5 or more.
  std::vector<Millis> moments{running(script_.durationMs),
                              running(static_cast<Millis>(std::ceil(also * script_.durationMs)))};
  if (script_.failure) moments.push_back(running(script_.failure->atMs));
  if (impediment) {
    moments.push_back(impediment->fromMs);
    moments.push_back(impediment->fromMs + impediment->forMs);
  }
  std::optional<Millis> next;
  for (Millis moment : moments) {
    // Moments at or before the running time are already visible in At and are skipped. The answer
    // is therefore at least 1, and a caller that sleeps for it cannot spin on a zero wait.
    if (moment > run && (!next || moment - run < *next)) next = moment - run;
  }
  return next;
}

// These words serve the journal, the busy answer's details, the operations list of a game and the
// resource paths made in NewOperation. Changing one means changing the path Serve compares with as
// well.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Install: return "install";
    case Kind::Update: return "update";
    case Kind::Version: return "version";
    case Kind::Uninstall: return "uninstall";
    case Kind::Register: return "register";
    case Kind::Backfill: return "backfill";
  }
  return "";
}

// ---- JSON bodies ----------------------------------------------------------

Body& Body::Put(const char* key, const std::string& value) {
  writer_.Key(key);
  // The length is passed along, so a zero byte inside the value does not cut it short; the key
  // ends at its first zero byte.
  writer_.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  return *this;
}

Body& Body::Put(const char* key, int64_t value) {
  writer_.Key(key);
  writer_.Int64(value);
  return *this;
}

// A string literal converts to bool more readily than to std::string, so it would land here
// without the header's overload for const char*.
Body& Body::Put(const char* key, bool value) {
  writer_.Key(key);
  writer_.Bool(value);
  return *this;
}

// The value must be finite: rapidjson's writer, as set up here, writes no number for NaN or
// infinity, which would leave the key without a value.
Body& Body::Put(const char* key, double value) {
  writer_.Key(key);
  writer_.Double(value);
  return *this;
}

Body& Body::Put(const char* key, const std::vector<std::string>& values) {
  writer_.Key(key);
  writer_.StartArray();
  for (const std::string& value : values) writer_.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  writer_.EndArray();
  return *this;
}

// Writes a nested object through Open, the string Put and Close, with its members in the map's key
// order.
Body& Body::Put(const char* key, const std::map<std::string, std::string>& members) {
  Open(key);
  for (const auto& [name, value] : members) Put(name.c_str(), value);
  return Close();
}

// Until the matching Close, each Put goes into this inner object. Only for use inside an object,
// since it writes a key first.
Body& Body::Open(const char* key) {
  writer_.Key(key);
  writer_.StartObject();
  return *this;
}

Body& Body::Close() {
  writer_.EndObject();
  return *this;
}

std::string Body::Text() {
  // Closes just the outermost object, the one the constructor opened. Inner objects and arrays
  // must be closed by then. On a second call the writer is already complete, so nothing more is
  // written.
  if (!writer_.IsComplete()) writer_.EndObject();
  return std::string(buffer_.GetString(), buffer_.GetSize());
}

namespace {

// A JSON string of the text, quotes included.
std::string Quote(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

// A JSON number as the bodies' writer writes it.
std::string Number(double value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.Double(value);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Gives two hex digits for each random byte, so 16 bytes make 32 characters.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> random(bytes);
  size_t got = 0;
  while (got < bytes) {
    // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it. The loop
    // asks again for the rest, so no byte is left at its initial zero.
    const ssize_t n = getrandom(random.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : random) {
    // High half first: the byte 0xAF becomes "af".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// A uid usable in a path and as a file name: not empty, no separator or
// control character, not "." or "..".
bool UsableUid(const std::string& uid) {
  if (uid.empty() || uid.size() > 255 || uid == "." || uid == "..") return false;
  // Read as unsigned, so the bytes of UTF-8 letters (0x80 and up) are not taken for control
  // characters by the comparison with 0x20.
  for (unsigned char c : uid) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

const char* TextMember(const rapidjson::Value& object, const char* key) {
  // FindMember may be called only on an object, so bodies that are arrays or plain values are
  // turned away first. The returned pointer belongs to the JSON value and is valid only as long as
  // that is.
  if (!object.IsObject()) return nullptr;
  const auto member = object.FindMember(key);
  return member != object.MemberEnd() && member->value.IsString() ? member->value.GetString() : nullptr;
}

std::string EncodeUid(const std::string& uid) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : uid) {
    // Works byte by byte: a space becomes "%20", and a UTF-8 letter of two bytes becomes two
    // escapes. The unsigned type matters, because isalnum is undefined for negative values.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  // Changes one byte at a time, so it is no case folding for UTF-8 text.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool UsableFolder(const std::string& path) {
  // Absolute, and not the root itself.
  if (path.size() < 2 || path[0] != '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  size_t from = 1;
  while (from < path.size()) {
    size_t end = path.find('/', from);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(from, end - from);
    // An empty part comes from a doubled slash. A single trailing slash passes: for "/a/" the loop
    // ends after "a", before an empty part is read.
    if (part.empty() || part == "." || part == "..") return false;
    from = end + 1;
  }
  struct stat info;
  // stat follows links, so a link to a folder is accepted. A path that stat cannot reach counts as
  // not there yet, and MakeFolders is what finds out whether it can be made.
  return stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode);
}

// Makes the path from the top down: for "/a/b" first "/a", then "/a/b". Folders that exist already
// keep their permissions. When a later step fails, those made before it stay.
bool MakeFolders(const std::string& path) {
  std::string done;
  size_t from = 1;
  while (from <= path.size()) {
    size_t end = path.find('/', from);
    if (end == std::string::npos) end = path.size();
    done = path.substr(0, end);
    from = end + 1;
    if (done.empty()) continue;
    if (mkdir(done.c_str(), 0755) == 0) {
      // Whatever the umask: never open to others' writes.
      chmod(done.c_str(), 0755);
    } else if (errno != EEXIST) {
      // EEXIST passes even if the name is a plain file. Further up the path, the next mkdir then
      // fails; at the end, the check below does.
      return false;
    }
  }
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// ---- The agent ------------------------------------------------------------

namespace {

// Any spelling of "vantor" gets the one fixed bundle name; another uid is used as it is spelled.
std::string DefaultBundleName(const std::string& uid) { return Lower(uid) == "vantor" ? "Vantor.app" : uid + ".app"; }
std::string DefaultDirname(const std::string& uid) { return Lower(uid) == "vantor" ? "Vantor" : uid; }

}  // namespace

// Scenario and journal are held by reference and must outlive the engine; the places are copied.
// The session given by the caller goes before the scenario's, and a random one comes last.
Engine::Engine(const Scenario& scenario, const Places& places, Journal::Writer& journal, std::string session)
    : scenario_(scenario), places_(places), journal_(journal) {
  version_ = scenario.status.version.value_or(places.version.empty() ? "1.0.0.0" : places.version);
  session_ = !session.empty() ? session : scenario.status.session.value_or(RandomHex(8));
  token_ = RandomHex(16);
  for (const GameScript& script : scenario.games) {
    // MakeGame fills in the defaults first, and the script then overrides them; an empty folder or
    // bundle name keeps the default. Two scripts whose uids differ only in case end up in the same
    // game.
    Game& game = MakeGame(script.uid);
    game.installed = script.installed;
    if (!script.installDir.empty()) game.installDir = script.installDir;
    if (!script.bundle.empty()) game.bundleName = script.bundle;
    game.localVersion = script.localVersion;
    game.currentVersion = script.currentVersion;
    game.updateMethod = script.updateMethod;
    game.playable = script.playable;
    game.selectedLocale = script.selectedLocale;
    struct stat info;
    // Comes after the folder and bundle name are set, since BundlePath is built from both.
    // Whatever already stands at that path is left alone, so a restart does not copy the client
    // again.
    if (game.installed && stat(game.BundlePath().c_str(), &info) != 0) Place(game);
  }
}

Engine::~Engine() {
  for (const Session& session : sessions_) {
    // Closes the descriptors of sessions still listed. Advance closes the descriptor of each
    // session it removes, so none is closed twice.
    if (session.pidfd >= 0) close(session.pidfd);
  }
}

std::optional<Millis> Engine::NextChange(Millis now) const {
  std::optional<Millis> next;
  const auto consider = [&next](std::optional<Millis> change) {
    if (change && (!next || *change < *next)) next = change;
  };
  for (const auto& [key, operation] : operations_) {
    if (operation.stage != Operation::Stage::Running) continue;
    // Only an install has a moment of its own part way, when the game becomes playable. For the
    // other kinds 1.0 falls together with the end. The clamp keeps a scenario value outside 0 to 1
    // from giving a moment before the start or after the end.
    const double playable = operation.kind == Kind::Install ? scenario_.install.playableAt : 1.0;
    consider(operation.timeline.NextChange(now, std::clamp(playable, 0.0, 1.0)));
  }
  if (selfUpdate_ && !selfUpdateEnded_) consider(selfUpdate_->NextChange(now));
  return next;
}

// The engine keeps ownership, so the caller must only wait on these; Advance closes them. A
// session without a descriptor is left out, and its end is noticed at the next Advance instead.
std::vector<int> Engine::SessionDescriptors() const {
  std::vector<int> descriptors;
  for (const Session& session : sessions_) {
    if (session.pidfd >= 0) descriptors.push_back(session.pidfd);
  }
  return descriptors;
}

std::string Engine::GamesFolder() const {
  std::string folder = scenario_.install.gamesFolder.empty() ? places_.folder + "/Games/" : scenario_.install.gamesFolder;
  // Callers append the folder name directly, so the slash must be there. back() has a character to
  // read, as an empty setting was replaced by the default above.
  if (folder.back() != '/') folder += '/';
  return folder;
}

Game* Engine::FindGame(const std::string& uid) {
  const auto found = games_.find(Lower(uid));
  // The pointer stays valid while other games are added, because std::map does not move its
  // elements.
  return found == games_.end() ? nullptr : &found->second;
}

const Game* Engine::FindGame(const std::string& uid) const {
  const auto found = games_.find(Lower(uid));
  return found == games_.end() ? nullptr : &found->second;
}

// Returns the known game untouched, or adds one that is not installed. Naming a game is thus
// enough to create an entry, and the lists have to check installed.
Game& Engine::MakeGame(const std::string& uid) {
  if (Game* game = FindGame(uid)) return *game;
  Game& game = games_[Lower(uid)];
  game.uid = uid;
  game.installDir = GamesFolder() + DefaultDirname(uid);
  game.bundleName = DefaultBundleName(uid);
  game.localVersion = game.currentVersion = scenario_.install.version;
  game.updateMethod = "client update";
  game.selectedLocale = "enUS";
  return game;
}

// Compares the whole header value with the token, with no scheme word in front. An empty header
// counts as given and so is "invalid", not "none".
const char* Engine::Authorize(const Request& request) const {
  if (!request.HasHeader("Authorization")) return "none";
  const std::string given = request.Header("Authorization");
  if (given == token_) return "valid";
  for (const std::string& stale : staleTokens_) {
    if (given == stale) return "stale";
  }
  return "invalid";
}

void Engine::Admitted() {
  ++admitted_;
  // The count equals the limit just once, so the token rotates at most once. With a limit of 3,
  // the third admitted request brings the new token, and from then on Authorize calls the old one
  // "stale".
  if (scenario_.rotateTokenAfter <= 0 || admitted_ != scenario_.rotateTokenAfter) return;
  staleTokens_.push_back(token_);
  token_ = RandomHex(16);
  Journal::Line line("token_rotated");
  journal_.Write(line.Add("after", admitted_));
}

void Engine::Note(const Operation& operation, const char* state) {
  Journal::Line line("operation");
  journal_.Write(line.Add("kind", KindName(operation.kind)).Add("uid", operation.uid).Add("state", state));
}

void Engine::NoteImpediment(const char* kind, const std::string& uid, const Progress& progress, bool& impeded) {
  // Writes only when the state differs from what was last journaled, which the caller keeps in
  // impeded. An impediment that came and went between two calls leaves no line.
  if (progress.held == impeded) return;
  impeded = progress.held;
  Journal::Line line("operation");
  line.Add("kind", kind).Add("uid", uid).Add("state", impeded ? "impeded" : "unimpeded");
  journal_.Write(impeded ? line.Add("code", progress.impediment) : line);
}

void Engine::Advance(Millis now) {
  for (auto& [key, operation] : operations_) {
    if (operation.stage != Operation::Stage::Running) continue;
    const Progress progress = operation.timeline.At(now);
    // Comes before the outcome is handled, so the journal says "unimpeded" before it says
    // "finished".
    NoteImpediment(KindName(operation.kind), operation.uid, progress, operation.impeded);
    if (progress.failed) {
      Fail(operation);
    } else if (progress.done) {
      // Finish changes games but adds or erases no operation, which this loop over operations_
      // relies on.
      Finish(operation);
    } else if (operation.kind == Kind::Install && !operation.placed &&
               progress.fraction >= scenario_.install.playableAt) {
      // Playable before the end: the game is there, the rest comes later.
      Game& game = MakeGame(operation.uid);
      game.installDir = operation.form.gameDir;
      // Once placed is set, neither a later pass nor Finish copies again; a new copy would first
      // delete the bundle that may already be in use. If the copy fails, the next Advance tries
      // again, and Finish makes the last attempt.
      operation.placed = Place(game);
      game.installed = operation.placed;
      if (operation.placed) Note(operation, "playable");
    }
  }
  if (selfUpdate_ && !selfUpdateEnded_) {
    const Progress progress = selfUpdate_->At(now);
    NoteImpediment("agent_update", "", progress, selfUpdateImpeded_);
    if (progress.failed || progress.done) {
      selfUpdateEnded_ = true;
      // Only a completed update takes the new version; a failed one ends with the old version
      // kept. agentUpdate is present here, because selfUpdate_ is created from it.
      if (progress.done && !scenario_.agentUpdate->newVersion.empty()) version_ = scenario_.agentUpdate->newVersion;
      Journal::Line line("operation");
      journal_.Write(line.Add("kind", "agent_update").Add("uid", "").Add("state", progress.done ? "finished" : "failed"));
    }
  }
  for (auto session = sessions_.begin(); session != sessions_.end();) {
    // A timeout of zero makes poll a mere look, so this does not wait while the service's lock is
    // held. A pidfd becomes readable when its process ends.
    pollfd ended{session->pidfd, POLLIN, 0};
    if (!session->child->HasExited() && !(session->pidfd >= 0 && poll(&ended, 1, 0) > 0)) {
      ++session;
      continue;
    }
    // The launcher's watcher reaps it and records how it ended, at once.
    session->child->WaitForExit(2000);
    Journal::Line line("session_end");
    journal_.Write(line.Add("uid", session->uid)
                       .Add("pid", static_cast<int64_t>(session->child->pid()))
                       .Add("status", static_cast<int64_t>(session->child->TerminationStatus())));
    // A Session does not close its descriptor itself, so this must happen before the erase. erase
    // returns the next session, which is why the loop header has no increment.
    if (session->pidfd >= 0) close(session->pidfd);
    session = sessions_.erase(session);
  }
}

void Engine::Finish(Operation& operation) {
  // Set before the effects; an install whose copy fails turns it into Failed below and returns
  // before "finished" is journaled.
  operation.stage = Operation::Stage::Finished;
  Game& game = MakeGame(operation.uid);
  switch (operation.kind) {
    case Kind::Install:
      // Must come before Place, which builds the target path from installDir.
      game.installDir = operation.form.gameDir;
      if (!operation.placed && !Place(game)) {
        Note(operation, "failed");
        operation.stage = Operation::Stage::Failed;
        return;
      }
      game.installed = true;
      game.localVersion = game.currentVersion = scenario_.install.version;
      game.selectedLocale = operation.form.locale.empty() ? "enUS" : operation.form.locale;
      break;
    case Kind::Update:
      // An update downloads nothing here: it just brings the local version up to the current one.
      game.localVersion = game.currentVersion;
      break;
    case Kind::Uninstall:
      // Removes the bundle only; the game's entry and its install folder remain, so it can be
      // installed again.
      Unplace(game);
      game.installed = false;
      game.backgroundComplete = false;
      break;
    case Kind::Register:
      // A registration that found no game still ends as finished, and leaves the game as it was.
      if (operation.found) {
        game.installed = true;
        game.installDir = operation.folder;
      }
      break;
    case Kind::Backfill:
      game.backgroundComplete = true;
      break;
    case Kind::Version:
      break;
  }
  Note(operation, "finished");
}

void Engine::Fail(Operation& operation) {
  operation.stage = Operation::Stage::Failed;
  Note(operation, "failed");
}

// Journals each attempt that gets as far as the copy, with its result; when the folder cannot be
// made it returns before any line is written.
bool Engine::Place(Game& game) {
  std::error_code error;
  const std::string bundle = game.BundlePath();
  if (!MakeFolders(game.installDir)) return false;
  // A bundle already there (an earlier install) is replaced; a file or a
  // link of that name stays, and the copy fails.
  if (fs::is_directory(fs::symlink_status(bundle, error))) fs::remove_all(bundle, error);
  // Links inside the bundle are copied as links, not as the files they point to. The call also
  // resets error, so only the outcome of the copy counts below.
  fs::copy(places_.clientBundle, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  // A copy without errors is not enough: an executable must also be found in the copied bundle.
  const bool placed = !error && !Platform::Bundle::ExecutablePath(bundle).empty();
  Journal::Line line("placed");
  journal_.Write(line.Add("uid", game.uid).Add("bundle", bundle).Add("ok", placed));
  return placed;
}

void Engine::Unplace(Game& game) {
  std::error_code error;
  const std::string bundle = game.BundlePath();
  // symlink_status looks at the name itself, so a link standing there is not followed and its
  // target is not deleted. Errors are dropped, and a missing bundle is no problem.
  if (fs::is_directory(fs::symlink_status(bundle, error))) fs::remove_all(bundle, error);
}

bool Engine::HasRunningSession(const std::string& uid) const {
  for (const Session& session : sessions_) {
    // Asks the process itself, since an ended session stays in the list until the next Advance
    // removes it.
    if (Lower(session.uid) == Lower(uid) && !session.child->HasExited()) return true;
  }
  return false;
}

// Version and backfill are not in the list, so they never block other operations. The wanted kind
// is skipped, which leaves a second request of the same kind to the caller.
std::optional<Answer> Engine::Busy(const std::string& uid, Kind wanted) const {
  for (Kind kind : {Kind::Install, Kind::Update, Kind::Uninstall, Kind::Register}) {
    const Operation* operation = FindOperation(kind, uid);
    if (kind == wanted || !operation) continue;
    // Asking and paused operations still hold the game: an install waiting for its form makes Busy
    // for an update answer with "install".
    if (operation->stage == Operation::Stage::Finished || operation->stage == Operation::Stage::Failed) continue;
    return ErrorAnswer(kErrorBusy, {{"operation", KindName(kind)}}, "another operation holds the game");
  }
  return std::nullopt;
}

Operation* Engine::FindOperation(Kind kind, const std::string& uid) {
  const auto found = operations_.find({kind, Lower(uid)});
  return found == operations_.end() ? nullptr : &found->second;
}

const Operation* Engine::FindOperation(Kind kind, const std::string& uid) const {
  const auto found = operations_.find({kind, Lower(uid)});
  return found == operations_.end() ? nullptr : &found->second;
}

// Takes the place of an earlier operation of the same kind and game, even one still going, so
// callers must check first. The stage begins as Running but the timeline stands still until the
// caller starts it.
Operation& Engine::NewOperation(Kind kind, const std::string& uid, const OperationScript& script) {
  Operation& operation = operations_[{kind, Lower(uid)}];
  operation = Operation();
  operation.kind = kind;
  // Takes the game's stored spelling rather than the request's, so the address stays the same
  // however the uid was typed. For "My Game" an install gets "/install/My%20Game".
  operation.uid = MakeGame(uid).uid;
  operation.uri = std::string("/") + KindName(kind) + "/" + EncodeUid(operation.uid);
  operation.timeline = Timeline(script);
  return operation;
}

// Leaves no journal line, and does nothing when there is no such operation. Pointers from
// FindOperation to the erased one are invalid afterwards.
void Engine::DropOperation(Kind kind, const std::string& uid) { operations_.erase({kind, Lower(uid)}); }

Answer ErrorAnswer(int code, const std::map<std::string, std::string>& details, const std::string& message) {
  Body body;
  // The HTTP status is 200, so a client learns of the error only from the "error" member.
  return Json(200, body.Put("error", code).Put("error_details", details).Put("error_message", message).Text());
}

Answer ResponseUri(const std::string& uri) {
  Body body;
  return Json(200, body.Put("response_uri", uri).Text());
}

// ---- Routing --------------------------------------------------------------

Answer Engine::Serve(const Request& request, bool authorized, Millis now) {
  // "/resource" or "/resource/uid".
  std::string resource = request.path, uid;
  // The search starts after the leading slash, so "/game/abc" splits into "/game" and "abc". The
  // uid is everything after the second slash: "/game/" gives an empty uid and "/game/a/b" gives
  // "a/b", and UsableUid refuses both.
  if (const size_t slash = request.path.find('/', 1); slash != std::string::npos) {
    resource = request.path.substr(0, slash);
    uid = request.path.substr(slash + 1);
    if (!UsableUid(uid)) return Empty(404);
  }
  const std::string& verb = request.verb;

  // Create requests carry a JSON object naming the game.
  rapidjson::Document body;
  std::string bodyUid;
  // The body is checked before the resource is looked up. A POST to an unknown resource therefore
  // gets 400 when its body names no usable uid, and 404 when it does.
  const bool create = verb == "POST" && uid.empty() && resource != "/agent";
  if (create) {
    body.Parse(request.body.data(), request.body.size());
    const char* named = body.HasParseError() ? nullptr : TextMember(body, "uid");
    if (!named || !UsableUid(named)) return Empty(400);
    bodyUid = named;
  }

  if (resource == "/agent" && uid.empty()) return ServeAgent(request, authorized, now);
  if (resource == "/game") {
    if (uid.empty()) return verb == "GET" ? GamesList() : Empty(405);
    if (verb == "GET") return GameData(uid);
    // An uninstall begins here, not with a POST to "/uninstall", which serves only an uninstall
    // that has a uid in its path.
    if (verb == "DELETE") return StartUninstall(uid, now);
    return Empty(405);
  }
  if (resource == "/install") {
    if (uid.empty()) return create ? CreateInstall(bodyUid, body, now) : Empty(405);
    return InstallResource(request, uid, now);
  }
  if (resource == "/update") {
    if (uid.empty()) return create ? CreateUpdate(bodyUid, now) : Empty(405);
    return OperationResource(Kind::Update, request, uid, now);
  }
  if (resource == "/version") {
    if (uid.empty()) return create ? CreateVersion(bodyUid, now) : Empty(405);
    return OperationResource(Kind::Version, request, uid, now);
  }
  if (resource == "/uninstall" && !uid.empty()) return OperationResource(Kind::Uninstall, request, uid, now);
  if (resource == "/register") {
    if (uid.empty()) return create ? CreateRegister(bodyUid, body, now) : Empty(405);
    return OperationResource(Kind::Register, request, uid, now);
  }
  if (resource == "/backfill") {
    if (uid.empty()) return create ? CreateBackfill(bodyUid, now) : Empty(405);
    return BackfillResource(request, uid, now);
  }
  if (resource == "/gamesession") {
    if (uid.empty()) return create ? CreateSession(bodyUid, body) : Empty(405);
    return verb == "GET" ? Sessions(uid) : Empty(405);
  }
  if (resource == "/createshortcut" && uid.empty()) return create ? CreateShortcut(bodyUid, body) : Empty(405);
  return Empty(404);
}

Answer Engine::ServeAgent(const Request& request, bool authorized, Millis now) {
  if (request.verb == "DELETE") {
    // Only sets a flag, so this request still gets its answer; the service reads ShutdownAsked
    // afterwards.
    shutdownAsked_ = true;
    return Json(200, "{}");
  }
  if (request.verb != "GET" && request.verb != "POST") return Empty(405);
  if (request.verb == "POST") {
    rapidjson::Document body;
    body.Parse(request.body.data(), request.body.size());
    // An empty body is allowed, but rapidjson reports it as a parse error, so it is tested apart.
    if (!request.body.empty() && (body.HasParseError() || !body.IsObject())) return Empty(400);
    // The feedback choice is all there is to it (the journal keeps it).
    if (body.IsObject() && body.HasMember("opt_in_feedback")) {
      // Returns before the update check below, so sending the feedback choice does not start the
      // agent's update.
      return body["opt_in_feedback"].IsBool() ? Json(200, "{}") : Empty(400);
    }
  }
  // The client's own update poll (the status check carries no token)
  // starts a pending update of the agent.
  if (authorized && scenario_.agentUpdate && !selfUpdate_) {
    // selfUpdate_ stays set after the update has ended, so the update begins once in the engine's
    // life, whether it succeeds or fails.
    selfUpdate_.emplace(*scenario_.agentUpdate);
    selfUpdate_->Start(now);
    Journal::Line line("operation");
    journal_.Write(line.Add("kind", "agent_update").Add("uid", "").Add("state", "started"));
  }
  return request.verb == "POST" ? ResponseUri("/agent") : Status(now);
}

// The status answer is written by hand: a blank after every colon, which
// the client's scanner counts on.
Answer Engine::Status(Millis now) const {
  std::vector<std::pair<std::string, std::string>> members;
  int state = 1004;
  int error = 0;
  std::optional<Failure> failure;
  double fraction = 1.0;
  if (selfUpdate_) {
    const Progress progress = selfUpdate_->At(now);
    fraction = progress.fraction;
    error = progress.impediment;
    if (progress.failed) failure = selfUpdate_->Script().failure;
    // A failed update keeps 1001 just like a running one; what tells them apart is the error code
    // and message added below.
    state = progress.done ? scenario_.agentUpdate->finalState : 1001;
  }
  // Values are stored as finished JSON and written as they are, so text must go through Quote and
  // numbers must not.
  members.emplace_back("state", std::to_string(state));
  members.emplace_back("version", Quote(version_));
  members.emplace_back("pid", std::to_string(scenario_.status.pid.value_or(getpid())));
  members.emplace_back("user_id", Quote(scenario_.status.userId.value_or(std::to_string(getuid()))));
  // This is how the client gets the token, and after a rotation the next status carries the new
  // one.
  members.emplace_back("authorization", Quote(token_));
  members.emplace_back("session", Quote(session_));
  if (selfUpdate_) {
    Body details;
    for (const auto& [name, value] : failure ? failure->details : std::map<std::string, std::string>()) {
      details.Put(name.c_str(), value);
    }
    members.emplace_back("progress", Number(fraction));
    // A failure's code takes precedence over the impediment's; with neither, error is 0.
    members.emplace_back("error", std::to_string(failure ? failure->code : error));
    members.emplace_back("error_details", details.Text());
    if (failure) members.emplace_back("error_message", Quote(failure->message));
  }
  std::string text = "{";
  for (const auto& [name, value] : members) {
    if (std::find(scenario_.status.omit.begin(), scenario_.status.omit.end(), name) != scenario_.status.omit.end()) {
      continue;
    }
    // Tests what has been written rather than the position, so omitting the first members leaves
    // no stray comma.
    if (text.size() > 1) text += ", ";
    text += Quote(name) + ": " + value;
  }
  return Json(200, text + "}");
}

Answer Engine::GamesList() const {
  Body body;
  bool clientListed = false;
  for (const auto& [key, game] : games_) {
    const Operation* install = FindOperation(Kind::Install, game.uid);
    // An install counts from the moment it asks its form, so asking and paused ones are listed
    // too.
    const bool installing = install && install->stage != Operation::Stage::Finished &&
                            install->stage != Operation::Stage::Failed;
    if (!game.installed && !installing) continue;
    body.Open(game.uid.c_str()).Put("link", "/game/" + EncodeUid(game.uid)).Close();
    // The keys of games_ are lower case, so this matches any spelling of the uid. Unlike the
    // game's own entry, the second name waits until the client is installed.
    clientListed = clientListed || (key == "vantor" && game.installed);
  }
  // The desktop client is listed under its other name as well.
  if (clientListed) body.Open("client").Put("link", "/game/vantor").Close();
  return Json(200, body.Text());
}

void Engine::PutGameMembers(Body& body, const Game& game) const {
  const std::vector<std::string> locales{game.selectedLocale};
  body.Put("install_dir", game.installDir)
      .Put("local_version", game.installed ? game.localVersion : "0.0.0.0")
      .Put("current_version", game.currentVersion)
      .Put("selected_locale", game.selectedLocale)
      .Put("supports_multibox", false)
      .Put("display_locales", locales)
      .Put("installed_locales", game.installed ? locales : std::vector<std::string>())
      .Put("playable", game.installed && game.playable)
      .Put("needs_rebase", false)
      .Put("last_played", 0)
      .Put("background_download_available", game.installed)
      .Put("background_download_complete", game.backgroundComplete)
      .Put("update_progress", 0.0)
      .Put("download_complete", game.installed)
      .Put("patch_application_complete", game.installed)
      .Put("update_method", game.updateMethod);
}

Answer Engine::GameData(const std::string& uid) const {
  const Game* game = FindGame(uid);
  // A known game is not enough, since MakeGame also makes entries for games that were merely
  // named.
  if (!game || !game->installed) return Empty(404);
  Body body;
  PutGameMembers(body, *game);
  // The operations that run on the game, under the names of the agent's list.
  body.Writer().Key("operations");
  // The array is written through the writer itself, because Body::Open puts a key before its
  // object, which an array element must not have.
  body.Writer().StartArray();
  for (const auto& [key, operation] : operations_) {
    if (Lower(operation.uid) != Lower(uid) || operation.kind == Kind::Register) continue;
    if (operation.stage == Operation::Stage::Finished || operation.stage == Operation::Stage::Failed) continue;
    body.Writer().StartObject();
    // Each element has a single member, from the kind to its resource, such as {"update":
    // "/update/abc"}.
    body.Put(KindName(operation.kind), operation.uri);
    body.Writer().EndObject();
  }
  if (HasRunningSession(uid)) {
    body.Writer().StartObject();
    body.Put("gamesession", "/gamesession/" + EncodeUid(game->uid));
    body.Writer().EndObject();
  }
  // Must be closed before Text, which ends only the outermost object.
  body.Writer().EndArray();
  return Json(200, body.Text());
}

}  // namespace Standin::Agent
