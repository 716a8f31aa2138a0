// The request bodies, each written member by member through the one JSON
// writer.
#include "Agent/RequestBodies.h"

#include "Json/JsonReader.h"
#include "Json/JsonWriter.h"

namespace Agent {

using detail::JsonWriter;

// Builds the JSON bodies of the agent requests. Each function clears the caller's string and
// writes one object into it through a JsonWriter bound to that string, so one buffer can serve
// many messages, and members appear in the order of the calls. Optional answers are left out when
// unset, not written empty. FormRegisterRequestJson alone returns a result, because it alone has
// to parse text it is given.
void WriteDefaultBody(std::string& out, const std::string& uid) {
  out.clear();
  JsonWriter(out).BeginObject().Key("uid").String(uid).EndObject();
}

// The dataset is positional: type, "mac", uid and locale are written even when empty, so each
// keeps its place, and the optional "encrypted" can only come fifth.
void WriteInstallBody(std::string& out, const std::string& uid, const std::string& instructionsUrl,
                      const std::string& instructionsProduct, InstallType type, const std::string& locale,
                      bool encrypted) {
  out.clear();
  JsonWriter writer(out);
  writer.BeginObject()
      .Key("uid").String(uid)
      .Key("instructions_patch_url").String(instructionsUrl)
      .Key("instructions_product").String(instructionsProduct)
      .Key("instructions_dataset").BeginArray()
      .String(GetInstallTypeStr(type)).String("mac").String(uid).String(locale);
  if (encrypted) writer.String("encrypted");
  writer.EndArray().EndObject();
}

void FormHandshakingJson(std::string& out, const LocalRequestInfo& answers) {
  out.clear();
  JsonWriter writer(out);
  writer.BeginObject();
  const auto text = [&writer](const char* key, const std::string& value) {
    if (!value.empty()) writer.Key(key).String(value);
  };
  text("game_dir", answers.installFolder);
  if (answers.eulaAccepted) writer.Key("eula").Bool(true);
  // The primary language leads and its repeat in the list is skipped: primary "enUS" with {"deDE",
  // "enUS"} gives ["enUS", "deDE"]. Without a primary the list is not sent at all.
  if (!answers.primaryLanguage.empty()) {
    writer.Key("language").BeginArray().String(answers.primaryLanguage);
    for (const std::string& language : answers.languages) {
      if (language != answers.primaryLanguage) writer.String(language);
    }
    writer.EndArray();
  }
  text("selected_locale_audio", answers.audioLocale);
  text("selected_locale", answers.locale);
  text("shortcut", answers.shortcut);
  text("authentication_key", answers.authenticationKey);
  if (answers.finalized) writer.Key("finalized").Bool(true);
  // These two bypass the `text` helper, so a chosen tome kind is sent even with an empty source.
  // As installType holds one value, at most one of them appears.
  if (answers.installType == InstallTorrent) writer.Key("tome_torrent").String(answers.tomeSource);
  if (answers.installType == InstallDisk) writer.Key("tome_path").String(answers.tomeSource);
  writer.EndObject();
}

bool FormRegisterRequestJson(std::string& out, const std::string& instructionsUrl,
                             const std::string& instructionsText, const std::string& uid) {
  out.clear();
  JsonWriter writer(out);
  writer.BeginObject();
  bool readable = true;
  if (instructionsUrl.empty()) {
    JsonDocument instructions;
    // A failed parse does not return here: the object is still finished, and the caller learns of
    // the failure from the result.
    readable = detail::ParseJsonObject(instructionsText, instructions);
    bool uidWritten = false;
    const JsonValue& object = instructions;
    for (const auto& member : object.GetObject()) {
      // The length is passed along so that a name with an embedded NUL is compared and copied
      // whole.
      const std::string_view name(member.name.GetString(), member.name.GetStringLength());
      if (name != "uid") {
        writer.Key(name).Value(member.value);
      } else if (!uidWritten) {
        // The first "uid" keeps its place and takes the game's uid; a second
        // one could otherwise name another game to an agent that reads the
        // last.
        writer.Key("uid").String(uid);
        uidWritten = true;
      }
    }
    // Text without a "uid" gets it as the last member. With uid "g", {"a":1,"uid":"x","uid":"y"}
    // becomes {"a":1,"uid":"g"}.
    if (!uidWritten) writer.Key("uid").String(uid);
  } else {
    writer.Key("instructions_url").String(instructionsUrl).Key("uid").String(uid);
  }
  writer.EndObject();
  return readable;
}

void WriteLaunchBody(std::string& out, const std::string& uid, const GameSession& launch) {
  out.clear();
  JsonWriter writer(out);
  writer.BeginObject().Key("uid").String(uid);
  if (!launch.launchArguments.empty()) {
    writer.Key("launch_arguments").BeginArray();
    for (const std::string& argument : launch.launchArguments) writer.String(argument);
    writer.EndArray();
  }
  if (launch.run64bit) writer.Key("run64bit").Bool(true);
  writer.EndObject();
}

void WriteShortcutBody(std::string& out, const std::string& uid, const std::string& title) {
  out.clear();
  JsonWriter(out).BeginObject().Key("uid", " : ").String(uid).Key("title", " : ").String(title).EndObject();
}

// Unlike `run64bit` in the launch body, the flag is written when false too.
void WriteBackfillBody(std::string& out, const std::string& uid, bool backgroundDownload) {
  out.clear();
  JsonWriter(out)
      .BeginObject()
      .Key("uid").String(uid)
      .Key("background_download", ": ").Bool(backgroundDownload)
      .EndObject();
}

}  // namespace Agent
