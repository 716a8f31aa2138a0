// Reading a scenario: one strict reader per JSON object, which takes the
// members it knows and fails on any it does not.
#include "Scenario.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <limits>
#include <set>

namespace Standin::Agent {
namespace {

using Json = rapidjson::Value;

// The members of one object: each getter leaves its output alone when the
// member is absent and fails the reader when it has another type; `Done`
// fails it when a member was never asked for.
class ObjectReader {
 public:
  // `object_` and `error_` are references, so the JSON value and the message string must outlive
  // the reader; `where_` is the dotted path that starts its messages, such as "scenario.install".
  // A value that is no object fails here and every getter then does nothing, so a caller can read
  // on without checks and ask `Done` once at the end.
  ObjectReader(const Json& object, std::string where, std::string& error)
      : object_(object), where_(std::move(where)), error_(error) {
    if (!object_.IsObject()) Fail(where_ + " is not an object");
  }

  bool Ok() const { return ok_; }

  void Text(const char* key, std::string& out) {
    if (const Json* value = Take(key, &Json::IsString, "a string")) out.assign(value->GetString(), value->GetStringLength());
  }
  // Keeps an absent member apart from an empty one: "" sets the optional. `Fault::body` depends on
  // this, since "" there still counts as an answer of its own.
  void Text(const char* key, std::optional<std::string>& out) {
    if (const Json* value = Take(key, &Json::IsString, "a string")) out.emplace(value->GetString(), value->GetStringLength());
  }
  void Bool(const char* key, bool& out) {
    if (const Json* value = Take(key, &Json::IsBool, "true or false")) out = value->GetBool();
  }
  void Double(const char* key, double& out) {
    if (const Json* value = Take(key, &Json::IsNumber, "a number")) out = value->GetDouble();
  }
  template <class T>
  void Integer(const char* key, T& out) {
    // `IsInt64` turns down a number written with a fraction, even 1.0, and one beyond 64 bits.
    // What passes is then held against the range of T, so for a uint32_t both -1 and 4294967296
    // fail instead of wrapping in the cast.
    const Json* value = Take(key, &Json::IsInt64, "an integer");
    if (!value) return;
    const int64_t number = value->GetInt64();
    if (number < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        number > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      Fail(where_ + "." + key + " is out of range");
      return;
    }
    out = static_cast<T>(number);
  }
  template <class T>
  void Integer(const char* key, std::optional<T>& out) {
    // Absence is tested first because the plain `Integer` leaves `number` at 0 for a missing
    // member, and that 0 would then be stored as if it had been given.
    if (!object_.IsObject() || !object_.HasMember(key)) return;
    T number{};
    Integer(key, number);
    if (ok_) out = number;
  }
  void TextList(const char* key, std::vector<std::string>& out) {
    const Json* value = Take(key, &Json::IsArray, "an array of strings");
    if (!value) return;
    // A given list replaces the default instead of extending it: "languages": ["frFR"] leaves one
    // entry, and [] leaves none.
    out.clear();
    for (const Json& item : value->GetArray()) {
      if (!item.IsString()) {
        Fail(where_ + "." + key + " holds something other than a string");
        return;
      }
      out.emplace_back(item.GetString(), item.GetStringLength());
    }
  }
  void TextMap(const char* key, std::map<std::string, std::string>& out) {
    const Json* value = Take(key, &Json::IsObject, "an object of strings");
    if (!value) return;
    // Entries are added to what the map already holds, and for a repeated name the later value
    // wins.
    for (const auto& member : value->GetObject()) {
      if (!member.value.IsString()) {
        Fail(where_ + "." + key + " holds something other than a string");
        return;
      }
      out[member.name.GetString()] = member.value.GetString();
    }
  }
  // A nested object, or null when absent (or of another type, which fails).
  const Json* Object(const char* key) { return Take(key, &Json::IsObject, "an object"); }
  const Json* Array(const char* key) { return Take(key, &Json::IsArray, "an array"); }
  std::string Where(const char* key) const { return where_ + "." + key; }

  // Must follow every getter of this object, since a member whose getter has not run yet would be
  // reported as unknown. It also returns false for any earlier failure, so this one call covers
  // type, range and key errors.
  bool Done() {
    if (!ok_ || !object_.IsObject()) return ok_;
    for (const auto& member : object_.GetObject()) {
      const std::string name(member.name.GetString(), member.name.GetStringLength());
      if (!taken_.count(name)) {
        Fail(where_ + " has the unknown key \"" + name + "\"");
        break;
      }
    }
    return ok_;
  }

  void Fail(const std::string& message) {
    // The first failure keeps its message. Nested readers write to the same string, so in
    // `parent.Fail(error)` the string is assigned to itself and the effect is to mark the parent
    // as failed.
    if (ok_) error_ = message;
    ok_ = false;
  }

 private:
  // `is` is one of RapidJSON's type tests, passed as a member pointer. A null result means absent
  // or failed; the getters store nothing in either case, and `ok_` tells the two apart.
  const Json* Take(const char* key, bool (Json::*is)() const, const char* kind) {
    if (!ok_ || !object_.IsObject()) return nullptr;
    taken_.insert(key);
    const auto member = object_.FindMember(key);
    if (member == object_.MemberEnd()) return nullptr;
    // A JSON null counts as a wrong type, not as absence: "port": null gives "scenario.port must
    // be an integer".
    if (!(member->value.*is)()) {
      Fail(where_ + "." + key + " must be " + kind);
      return nullptr;
    }
    return &member->value;
  }

  const Json& object_;
  std::string where_;
  std::string& error_;
  bool ok_ = true;
  std::set<std::string> taken_;
};

// The pattern of all the nested readers: an absent key leaves the output alone, a present one gets
// a reader of its own with a longer path, and the result is the state of the parent. An empty
// object still sets `out`, with every member 0.
bool ReadImpediment(ObjectReader& parent, const char* key, std::optional<Impediment>& out, std::string& error) {
  const Json* value = parent.Object(key);
  if (!value) return parent.Ok();
  ObjectReader reader(*value, parent.Where(key), error);
  Impediment impediment;
  reader.Integer("code", impediment.code);
  reader.Integer("from_ms", impediment.fromMs);
  reader.Integer("for_ms", impediment.forMs);
  // Marking the parent carries the failure upwards: the parent's own `Done` then fails too, level
  // by level up to `ReadScenario`.
  if (!reader.Done()) parent.Fail(error);
  out = impediment;
  return parent.Ok();
}

bool ReadFailure(ObjectReader& parent, const char* key, std::optional<Failure>& out, std::string& error) {
  const Json* value = parent.Object(key);
  if (!value) return parent.Ok();
  ObjectReader reader(*value, parent.Where(key), error);
  Failure failure;
  reader.Integer("code", failure.code);
  reader.Integer("at_ms", failure.atMs);
  reader.TextMap("details", failure.details);
  reader.Text("message", failure.message);
  if (!reader.Done()) parent.Fail(error);
  // Stored even after a failed read, so callers must go by the returned state and not by whether
  // `out` is set.
  out = failure;
  return parent.Ok();
}

// The members every operation has; the caller reads its own before `Done`.
void ReadOperation(ObjectReader& reader, OperationScript& script, std::string& error) {
  reader.Integer("duration_ms", script.durationMs);
  // Nothing is returned because a nested failure marks `reader`, and the caller's `Done` reports
  // it.
  if (!ReadImpediment(reader, "impediment", script.impediment, error)) return;
  ReadFailure(reader, "fail", script.failure, error);
}

bool ReadPlainOperation(ObjectReader& parent, const char* key, OperationScript& script, std::string& error) {
  const Json* value = parent.Object(key);
  if (!value) return parent.Ok();
  ObjectReader reader(*value, parent.Where(key), error);
  // Reads straight into the scenario's own script, so members left out keep the defaults of
  // `Scenario()`: a "version" object holding just "fail" still runs for 200 ms.
  ReadOperation(reader, script, error);
  if (!reader.Done()) parent.Fail(error);
  return parent.Ok();
}

bool ReadInstall(ObjectReader& parent, InstallScript& script, std::string& error) {
  const Json* value = parent.Object("install");
  if (!value) return parent.Ok();
  ObjectReader reader(*value, parent.Where("install"), error);
  // The shared members and the install's own go through the same reader, so its `taken_` knows
  // both sets when `Done` looks for unknown keys.
  ReadOperation(reader, script, error);
  reader.Bool("form", script.form);
  reader.Integer("refuse", script.refuse);
  reader.Integer("refuse_error", script.refuseError);
  reader.Text("refuse_field", script.refuseField);
  reader.Integer("required_space", script.requiredSpace);
  reader.Text("games_folder", script.gamesFolder);
  reader.TextList("languages", script.languages);
  reader.TextList("default_languages", script.defaultLanguages);
  reader.Text("tome_torrent", script.tomeTorrent);
  reader.Text("version", script.version);
  reader.Double("playable_at", script.playableAt);
  static const std::set<std::string> kFields = {"game_dir", "eula", "language", "tome_path", "authentication_key"};
  // Has to come before `Done`, which passes the failure on to the parent. When the key is absent
  // the default "game_dir" is checked, and it is in the set.
  if (reader.Ok() && !kFields.count(script.refuseField)) reader.Fail(reader.Where("refuse_field") + " names no form field");
  if (!reader.Done()) parent.Fail(error);
  return parent.Ok();
}

bool ReadUpdate(ObjectReader& parent, UpdateScript& script, std::string& error) {
  const Json* value = parent.Object("update");
  if (!value) return parent.Ok();
  ObjectReader reader(*value, parent.Where("update"), error);
  ReadOperation(reader, script, error);
  reader.Bool("rebase", script.rebase);
  if (!reader.Done()) parent.Fail(error);
  return parent.Ok();
}

bool ReadAgentUpdate(ObjectReader& parent, std::optional<AgentUpdateScript>& out, std::string& error) {
  const Json* value = parent.Object("agent_update");
  if (!value) return parent.Ok();
  ObjectReader reader(*value, parent.Where("agent_update"), error);
  AgentUpdateScript script;
  // The default is set here because `Scenario()` leaves this optional empty and has no script to
  // put it in. Presence alone matters: "agent_update": {} yields a script of 1000 ms that ends in
  // state 1004.
  script.durationMs = 1000;
  ReadOperation(reader, script, error);
  reader.Integer("final_state", script.finalState);
  reader.Text("new_version", script.newVersion);
  if (!reader.Done()) parent.Fail(error);
  out = script;
  return parent.Ok();
}

bool ReadStatus(ObjectReader& parent, StatusScript& script, std::string& error) {
  const Json* value = parent.Object("status");
  if (!value) return parent.Ok();
  ObjectReader reader(*value, parent.Where("status"), error);
  // Members left out stay empty optionals, which keeps "not scripted" distinct from a scripted ""
  // or a pid of 0.
  reader.Text("version", script.version);
  reader.Integer("pid", script.pid);
  reader.Text("user_id", script.userId);
  reader.Text("session", script.session);
  reader.TextList("omit", script.omit);
  if (!reader.Done()) parent.Fail(error);
  return parent.Ok();
}

bool ReadGames(ObjectReader& parent, std::vector<GameScript>& games, std::string& error) {
  const Json* value = parent.Object("games");
  if (!value) return parent.Ok();
  // The keys here are uids, so any name is accepted; the strict check applies to the members of
  // each game. A message reads like "scenario.games.vantor.playable must be true or false", and a
  // game that is no object fails in the reader's constructor.
  for (const auto& member : value->GetObject()) {
    GameScript game;
    game.uid.assign(member.name.GetString(), member.name.GetStringLength());
    ObjectReader reader(member.value, parent.Where("games") + "." + game.uid, error);
    reader.Bool("installed", game.installed);
    reader.Text("install_dir", game.installDir);
    reader.Text("local_version", game.localVersion);
    reader.Text("current_version", game.currentVersion);
    reader.Text("update_method", game.updateMethod);
    reader.Bool("playable", game.playable);
    reader.Text("selected_locale", game.selectedLocale);
    reader.Text("bundle", game.bundle);
    if (!reader.Done()) {
      parent.Fail(error);
      return false;
    }
    games.push_back(std::move(game));
  }
  return true;
}

bool ReadFaults(ObjectReader& parent, std::vector<Fault>& faults, std::string& error) {
  const Json* value = parent.Array("faults");
  if (!value) return parent.Ok();
  int index = 0;
  for (const Json& item : value->GetArray()) {
    Fault fault;
    // The position goes into the path, counted from 0, so a mistake in the second fault is
    // reported under "scenario.faults[1]".
    ObjectReader reader(item, parent.Where("faults") + "[" + std::to_string(index++) + "]", error);
    reader.Text("verb", fault.verb);
    reader.Text("path", fault.path);
    reader.Text("transport", fault.transport);
    reader.Integer("after", fault.after);
    reader.Integer("times", fault.times);
    reader.Integer("status", fault.status);
    reader.Integer("error", fault.error);
    reader.TextMap("details", fault.details);
    reader.Text("message", fault.message);
    reader.Text("body", fault.body);
    reader.Bool("drop", fault.drop);
    reader.Bool("short", fault.shortReply);
    reader.Integer("delay_ms", fault.delayMs);
    if (!reader.Done()) {
      parent.Fail(error);
      return false;
    }
    if (!fault.path.empty() && fault.path.back() == '*') {
      fault.path.pop_back();
      fault.prefix = true;
    }
    if (!fault.transport.empty() && fault.transport != "http" && fault.transport != "pipe") {
      parent.Fail(reader.Where("transport") + " must be \"http\" or \"pipe\"");
      return false;
    }
    // The order of the array is kept, because `Service::MatchFault` takes the first fault that
    // applies and the journal names a fault by its index.
    faults.push_back(std::move(fault));
  }
  return true;
}

// "both", or one of the two names; false for anything else.
bool ReadChoice(ObjectReader& reader, const char* key, const char* first, const char* second, bool& useFirst,
                bool& useSecond) {
  // An absent key leaves "both", which turns both flags on. With "transports", "pipe" gives `http`
  // false and `pipes` true; a word that sets neither flag is the error case.
  std::string choice = "both";
  reader.Text(key, choice);
  if (!reader.Ok()) return false;
  useFirst = choice == "both" || choice == first;
  useSecond = choice == "both" || choice == second;
  if (!useFirst && !useSecond) reader.Fail(reader.Where(key) + " must be \"both\", \"" + first + "\" or \"" + second + "\"");
  return reader.Ok();
}

}  // namespace

// `OperationScript` starts at 0 ms, so the durations that differ per operation are filled in here,
// before any JSON is read over them.
Scenario::Scenario() {
  install.durationMs = 2000;
  update.durationMs = 1000;
  version.durationMs = 200;
  uninstall.durationMs = 300;
  registration.durationMs = 300;
  backfill.durationMs = 2000;
}

bool ReadScenario(const std::string& text, Scenario& scenario, std::string& error) {
  rapidjson::Document document;
  // The length is passed along, so the text is parsed by its size and not up to a terminator.
  document.Parse(text.data(), text.size());
  if (document.HasParseError()) {
    error = std::string("the scenario is not JSON: ") + rapidjson::GetParseError_En(document.GetParseError()) +
            " at offset " + std::to_string(document.GetErrorOffset());
    return false;
  }
  // Resets whatever the caller passed in, so nothing from an earlier read survives. It comes after
  // the parse check: text that is not JSON leaves `scenario` as it was, while a later failure
  // leaves it partly filled.
  scenario = Scenario();
  ObjectReader reader(document, "scenario", error);
  reader.Integer("port", scenario.port);
  // `Integer` has checked just the range of int; 65536 passes there and fails here. 0 is allowed
  // and asks for an ephemeral port.
  if (reader.Ok() && (scenario.port < 0 || scenario.port > 65535)) reader.Fail("scenario.port is out of range");
  if (!ReadChoice(reader, "transports", "http", "pipe", scenario.http, scenario.pipes)) return false;
  if (!ReadChoice(reader, "pipes", "primary", "secondary", scenario.primaryPipe, scenario.secondaryPipe)) return false;
  reader.Integer("start_delay_ms", scenario.startDelayMs);
  reader.Integer("lifetime_ms", scenario.lifetimeMs);
  reader.Integer("rotate_token_after", scenario.rotateTokenAfter);
  // The chain stops at the first reader that returns false, with `error` already set by it. Each
  // call also asks for its key on `reader`, so a new section must be read here, before the final
  // `Done`, or its key would be unknown.
  if (!ReadStatus(reader, scenario.status, error) || !ReadGames(reader, scenario.games, error) ||
      !ReadInstall(reader, scenario.install, error) || !ReadUpdate(reader, scenario.update, error) ||
      !ReadPlainOperation(reader, "version", scenario.version, error) ||
      !ReadPlainOperation(reader, "uninstall", scenario.uninstall, error) ||
      !ReadPlainOperation(reader, "register", scenario.registration, error) ||
      !ReadPlainOperation(reader, "backfill", scenario.backfill, error) ||
      !ReadAgentUpdate(reader, scenario.agentUpdate, error) || !ReadFaults(reader, scenario.faults, error)) {
    return false;
  }
  return reader.Done();
}

}  // namespace Standin::Agent
