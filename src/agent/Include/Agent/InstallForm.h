// Agent::InstallForm and Agent::LocalRequestInfo — the questions the agent
// asks before it installs a game, and the user's answers.
//
// The agent sends the form as the "form" member of an install answer: one
// object per question ("eula", "tome_path", "game_dir", "language",
// "authentication_key"), each with the error code of the agent's verdict on
// an earlier answer (0: none), and the boolean "finalized". Reading a form
// (`InitClassFromJsonObject`) takes the questions in that order: an absent
// question resets its info to the defaults; a question that is not an
// object, an install path without a numeric "required_space" or a language
// question without the strings it offers in "list" ends the read with false,
// the infos read before it holding their new values and those after it
// their old ones. "finalized" is false unless the form says true.
//
// The answers go back in the handshaking body (RequestBodies.h). Both
// records are counted and shared between the client's worker and the
// installer: a holder never changes a record another thread may read; it
// changes a copy and hands that on (the copy constructors copy every field).
#pragma once

#include "Agent/ParsedData.h"
#include "Agent/Records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Agent {

struct InstallFormFields {
  // "game_dir"
  struct InstallPathInfo {
    int32_t error = 0;            // "error"
    int32_t warning = 0;          // "warning"
    std::string defaultPath;      // "default": a base folder the agent offers
    std::string dirname;          // "dirname": the game's folder name
    int64_t requiredSpace = 0;    // "required_space" (required)
    bool replaceInstall = false;  // "replace_install"
    std::string gameDir;          // "game_dir": the install folder as the agent holds it
    void Reset() { *this = InstallPathInfo(); }
  };
  // "authentication_key"
  struct TomeAuthenticationInfo {
    std::vector<std::string> url;   // "url"
    std::string authenticationKey;  // "authentication_key"
    int32_t error = 0;              // "error"
    void Reset() { *this = TomeAuthenticationInfo(); }
  };
  // "tome_path"
  struct TomePathInfo {
    std::string tomePath;     // "tome_path"
    std::string tomeDir;      // "tome_dir"
    std::string tomeTorrent;  // "tome_torrent"
    int32_t error = 0;        // "error"
    void Reset() { *this = TomePathInfo(); }
  };
  // "language"
  struct LanguageInfo {
    std::vector<std::string> defaults;  // "default"
    std::vector<std::string> list;      // "list" (required): the languages offered
    std::vector<std::string> language;  // "language": the languages chosen
    int32_t error = 0;                  // "error"
    void Reset() { *this = LanguageInfo(); }
  };
  // "eula"
  struct EulaInfo {
    std::string url;     // "url"
    bool eula = false;   // "eula": the licence is accepted
    int32_t error = 0;   // "error"
  };

  InstallPathInfo installPath;
  TomeAuthenticationInfo tomeAuthentication;
  TomePathInfo tomePath;
  LanguageInfo language;
  EulaInfo eula;
  bool finalized = false;
};

struct LocalRequestFields {
  std::string installFolder;           // "game_dir"
  int32_t expansionLevel = 0;          // kept, never sent
  std::string primaryLanguage;         // first element of "language"
  std::string audioLocale;             // "selected_locale_audio"
  std::string locale;                  // "selected_locale"
  std::string shortcut;                // "shortcut"
  std::vector<std::string> languages;  // the further elements of "language"
  std::string authenticationKey;       // "authentication_key"
  bool eulaAccepted = false;           // "eula"
  bool finalized = false;              // "finalized"
  int32_t installType = InstallTorrent;  // 0: the source goes as "tome_torrent", 1: "tome_path", else neither
  std::string tomeSource;              // the value of "tome_torrent" or "tome_path"
};

class LocalRequestInfo : public Tarnwick::Lock::RefCounted, public LocalRequestFields {
 public:
  LocalRequestInfo() = default;
  LocalRequestInfo(const LocalRequestInfo& other) : RefCounted(), LocalRequestFields(other) {}
  // Copies the fields; the count stays the object's own.
  LocalRequestInfo& operator=(const LocalRequestInfo& other) {
    LocalRequestFields::operator=(other);
    return *this;
  }
};

class InstallForm : public Tarnwick::Lock::RefCounted, public InstallFormFields {
 public:
  InstallForm() = default;
  InstallForm(const InstallForm& other) : RefCounted(), InstallFormFields(other) {}
  // Copies the fields; the count stays the object's own.
  InstallForm& operator=(const InstallForm& other) {
    InstallFormFields::operator=(other);
    return *this;
  }

  // Prefills the answers from the form: the licence flag, the authentication
  // key, the chosen languages (the first of them as the primary one, empty
  // when none), the install folder; expansion level 0. Other answers stay.
  void InitLocalRequestInfo(LocalRequestInfo& answers) const;
  // Whether any question carries an error.
  bool NeedsUserInput() const;
};

template <>
bool InitClassFromJsonObject(const JsonValue& object, InstallForm& form);
template <>
bool InitClassFromJsonObject(const JsonValue& object, InstallFormFields::InstallPathInfo& info);
template <>
bool InitClassFromJsonObject(const JsonValue& object, InstallFormFields::TomeAuthenticationInfo& info);
template <>
bool InitClassFromJsonObject(const JsonValue& object, InstallFormFields::TomePathInfo& info);
template <>
bool InitClassFromJsonObject(const JsonValue& object, InstallFormFields::LanguageInfo& info);
template <>
bool InitClassFromJsonObject(const JsonValue& object, InstallFormFields::EulaInfo& info);

}  // namespace Agent
