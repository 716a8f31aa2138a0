// The JSON bodies of the agent client's requests.
//
// Each writer empties `out` and writes one body. Every value is escaped by
// the client's one JSON writer, so no uid, title, path or answer can end its
// string, add a member or change another; the members, their order and the
// layout are those the agent has always been sent:
//
//   default             {"uid":"U"}                                POST to an operation's root
//   install             {"uid":"U","instructions_patch_url":...,"instructions_product":...,
//                        "instructions_dataset":[type,"mac","U",locale(,"encrypted")]}
//   form answers        the answered questions only (see FormHandshakingJson)
//   register            the instructions' members, then "uid"
//   launch              {"uid":"U"(,"launch_arguments":[...])(,"run64bit":true)}
//   shortcut            {"uid" : "U","title" : "T"}
//   background download {"uid":"U","background_download": true|false}
//   resume              {"paused": false}
//
// None of them fails on empty values: empty strings are written as empty
// strings, or left out where a member is written only for an answer given.
#pragma once

#include "Agent/GameData.h"
#include "Agent/InstallForm.h"
#include "Agent/Records.h"

#include <string>

namespace Agent {

// The body that resumes a paused background download.
inline constexpr const char* kResumeBody = "{\"paused\": false}";

void WriteDefaultBody(std::string& out, const std::string& uid);

// The install request of a game the agent does not have yet.
void WriteInstallBody(std::string& out, const std::string& uid, const std::string& instructionsUrl,
                      const std::string& instructionsProduct, InstallType type, const std::string& locale,
                      bool encrypted);

// The answers to the install form, members in this order, each only when
// answered: "game_dir", "eula" (true), "language" (the primary language,
// then every other listed language that differs from it),
// "selected_locale_audio", "selected_locale", "shortcut",
// "authentication_key", "finalized" (true), and the tome source as
// "tome_torrent" (install type 0) or "tome_path" (1), written even when
// empty; another install type writes neither. The expansion level is never
// sent.
void FormHandshakingJson(std::string& out, const LocalRequestInfo& answers);

// The register request. Without an instructions URL the body is the
// instructions text's members in order (it must be one JSON object), else
// the one member "instructions_url"; then "uid" holds the game's uid: the
// first "uid" member of the instructions takes it, any further one is left
// out, or it is appended last. False when the instructions text is not a
// JSON object: `out` then holds the body with "uid" alone.
bool FormRegisterRequestJson(std::string& out, const std::string& instructionsUrl,
                             const std::string& instructionsText, const std::string& uid);

// The launch request of one queued session.
void WriteLaunchBody(std::string& out, const std::string& uid, const GameSession& launch);

void WriteShortcutBody(std::string& out, const std::string& uid, const std::string& title);

void WriteBackfillBody(std::string& out, const std::string& uid, bool backgroundDownload);

// The resource path of a game or install resource: `root`, "/" and the uid
// percent-encoded (every byte but A-Z a-z 0-9 - _ ~; a point too, so
// that no uid makes a dot segment), so a uid can never step into another
// path or add a query.
std::string ResourcePath(const char* root, const std::string& uid);

}  // namespace Agent
