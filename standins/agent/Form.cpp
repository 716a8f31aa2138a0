// The install form: the questions an install asks (the folder, the licence,
// the languages, where the data comes from), the answers taken from the
// handshaking bodies, and the errors the agent finds in them.
//
// An answer that cannot be used is an error at once; an answer that is
// missing is one only in answers marked final, since the installer sends
// its answers piecemeal before the user chose.
#include "Engine.h"

#include <algorithm>

namespace Standin::Agent {
namespace {

void TakeText(const rapidjson::Value& answers, const char* key, std::string& field) {
  if (const char* value = TextMember(answers, key)) field = value;
}

void TakeFlag(const rapidjson::Value& answers, const char* key, bool& field) {
  const auto member = answers.FindMember(key);
  if (member != answers.MemberEnd() && member->value.IsBool()) field = member->value.GetBool();
}

}  // namespace

bool Form::Take(const rapidjson::Value& answers) {
  if (!answers.IsObject()) return false;
  TakeText(answers, "game_dir", gameDir);
  TakeFlag(answers, "eula", eula);
  if (const auto language = answers.FindMember("language");
      language != answers.MemberEnd() && language->value.IsArray()) {
    languages.clear();
    for (const auto& item : language->value.GetArray()) {
      if (item.IsString()) languages.emplace_back(item.GetString(), item.GetStringLength());
    }
  }
  TakeText(answers, "selected_locale", locale);
  TakeText(answers, "selected_locale_audio", audioLocale);
  TakeText(answers, "shortcut", shortcut);
  TakeText(answers, "tome_path", tomePath);
  TakeText(answers, "tome_torrent", tomeTorrent);
  if (const char* key = TextMember(answers, "authentication_key")) authenticated = *key != '\0';
  // Every set of answers says anew whether it is the last.
  finalized = false;
  TakeFlag(answers, "finalized", finalized);
  return true;
}

bool Form::Check() {
  errors.clear();
  if (!gameDir.empty() && !UsableFolder(gameDir)) {
    errors["game_dir"] = kFormInvalid;
  } else if (gameDir.empty() && finalized) {
    errors["game_dir"] = kFormMissing;
  }
  if (!eula && finalized) errors["eula"] = kFormMissing;
  if (languages.empty() && finalized) errors["language"] = kFormMissing;
  for (const std::string& language : languages) {
    if (std::find(offered.begin(), offered.end(), language) == offered.end()) errors["language"] = kFormInvalid;
  }
  return errors.empty();
}

void Form::Write(Body& body) const {
  const auto error = [this](const char* field) {
    const auto found = errors.find(field);
    return found == errors.end() ? 0 : found->second;
  };
  body.Open("form");
  body.Open("eula").Put("url", "http://127.0.0.1/eula.html").Put("eula", eula).Put("error", error("eula")).Close();
  body.Open("tome_path")
      .Put("tome_path", tomePath)
      .Put("tome_dir", std::string())
      .Put("tome_torrent", tomeTorrent)
      .Put("error", error("tome_path"))
      .Close();
  body.Open("game_dir")
      .Put("required_space", requiredSpace)
      .Put("default", gamesFolder)
      .Put("dirname", dirname)
      .Put("game_dir", gameDir)
      .Put("replace_install", false)
      .Put("warning", 0)
      .Put("error", error("game_dir"))
      .Close();
  body.Open("language")
      .Put("list", offered)
      .Put("default", defaults)
      .Put("language", languages)
      .Put("error", error("language"))
      .Close();
  // The key given is never sent back.
  body.Open("authentication_key")
      .Put("url", std::vector<std::string>())
      .Put("authentication_key", std::string())
      .Put("error", error("authentication_key"))
      .Close();
  body.Put("finalized", finalized);
  body.Close();
}

}  // namespace Standin::Agent
