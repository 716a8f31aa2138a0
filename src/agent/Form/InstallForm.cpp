// Reading the agent's install form, and prefilling answers from it.
#include "Agent/InstallForm.h"

#include "Json/FieldReaders.h"

namespace Agent {

using detail::ReadMember;
using Form = InstallFormFields;

// Reads the agent's install form into its records and copies what it already knows into the
// installer's answers. Each section's reader resets its record first, so values from an earlier
// form do not linger, then returns whether the section is usable. Of the section readers, those
// for the install path and the languages can refuse, and the form's own reader then refuses the
// whole form.
template <>
bool InitClassFromJsonObject(const JsonValue& object, Form::EulaInfo& info) {
  info = Form::EulaInfo();
  ReadMember(object, "url", info.url);
  ReadMember(object, "eula", info.eula);
  ReadMember(object, "error", info.error);
  return true;
}

template <>
bool InitClassFromJsonObject(const JsonValue& object, Form::TomePathInfo& info) {
  info.Reset();
  ReadMember(object, "error", info.error);
  ReadMember(object, "tome_path", info.tomePath);
  ReadMember(object, "tome_dir", info.tomeDir);
  ReadMember(object, "tome_torrent", info.tomeTorrent);
  return true;
}

template <>
bool InitClassFromJsonObject(const JsonValue& object, Form::InstallPathInfo& info) {
  info.Reset();
  // Read first because a section without the required space is refused; the other fields then stay
  // as Reset left them.
  if (!ReadMember(object, "required_space", info.requiredSpace)) return false;
  ReadMember(object, "default", info.defaultPath);
  ReadMember(object, "dirname", info.dirname);
  ReadMember(object, "game_dir", info.gameDir);
  ReadMember(object, "replace_install", info.replaceInstall);
  ReadMember(object, "warning", info.warning);
  ReadMember(object, "error", info.error);
  return true;
}

template <>
bool InitClassFromJsonObject(const JsonValue& object, Form::LanguageInfo& info) {
  info.Reset();
  if (!ReadMember(object, "list", info.list)) return false;
  ReadMember(object, "default", info.defaults);
  ReadMember(object, "language", info.language);
  ReadMember(object, "error", info.error);
  return true;
}

template <>
bool InitClassFromJsonObject(const JsonValue& object, Form::TomeAuthenticationInfo& info) {
  info.Reset();
  ReadMember(object, "url", info.url);
  ReadMember(object, "authentication_key", info.authenticationKey);
  ReadMember(object, "error", info.error);
  return true;
}

template <>
bool InitClassFromJsonObject(const JsonValue& object, InstallForm& form) {
  // The chain stops at the first section that fails. The later sections and `finalized` then keep
  // what they held before, so a form is only meaningful after a true result.
  const bool read = ParsedData::GetOptionalObject(object, "eula", form.eula) &&
                    ParsedData::GetOptionalObject(object, "tome_path", form.tomePath) &&
                    ParsedData::GetOptionalObject(object, "game_dir", form.installPath) &&
                    ParsedData::GetOptionalObject(object, "language", form.language) &&
                    ParsedData::GetOptionalObject(object, "authentication_key", form.tomeAuthentication);
  if (!read) return false;
  form.finalized = false;
  ReadMember(object, "finalized", form.finalized);
  return true;
}

// Writes just these six fields; locale, shortcut, tome source and the rest of the record keep
// their values. The folder comes from "game_dir", not from the suggested default.
void InstallForm::InitLocalRequestInfo(LocalRequestInfo& answers) const {
  answers.eulaAccepted = eula.eula;
  answers.authenticationKey = tomeAuthentication.authenticationKey;
  answers.languages = language.language;
  // The first language becomes the primary one: {"deDE", "enUS"} gives "deDE". The test guards
  // front(), which is undefined on an empty vector.
  answers.primaryLanguage = language.language.empty() ? std::string() : language.language.front();
  answers.installFolder = installPath.gameDir;
  answers.expansionLevel = 0;
}

bool InstallForm::NeedsUserInput() const {
  return eula.error != 0 || language.error != 0 || installPath.error != 0 || tomeAuthentication.error != 0 ||
         tomePath.error != 0;
}

}  // namespace Agent
