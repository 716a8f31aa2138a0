// The readers of the agent records: which key fills which field, in the
// order the agent's answers are read.
#include "Agent/Records.h"

#include "Json/FieldReaders.h"

namespace Agent {
namespace {

using detail::ReadMember;
using detail::UpdateMember;

// The keys of a game's answer, in reading order, with their fields
// ("update_method" is mapped apart, last).
template <class Visit>
void ForEachServerKey(Visit&& visit) {
  using F = ServerDataFields;
  // Reading, updating and comparing all walk this list, so a key added here takes part in the
  // three at once. The installed mark is not an answer's key and is compared separately in Equal.
  visit("install_dir", &F::installFolder);
  visit("local_version", &F::localVersion);
  visit("current_version", &F::currentVersion);
  visit("selected_locale", &F::selectedLocale);
  visit("supports_multibox", &F::supportsMultibox);
  visit("display_locales", &F::displayLocales);
  visit("installed_locales", &F::installedLocales);
  visit("playable", &F::playable);
  visit("needs_rebase", &F::needsRebase);
  visit("last_played", &F::lastPlayed);
  visit("background_download_available", &F::backgroundDownloadAvailable);
  visit("background_download_complete", &F::backgroundDownloadComplete);
  visit("update_progress", &F::updateProgress);
  visit("download_complete", &F::downloadComplete);
  visit("patch_application_complete", &F::patchApplicationComplete);
}

// The keys of a progress answer, in reading order.
template <class Visit>
void ForEachProgressKey(Visit&& visit) {
  using F = InstallProgressFields;
  // The update of InstallProgressInfo walks this list, and each field listed needs a type that
  // UpdateMember can handle.
  visit("state", &F::state);
  visit("error", &F::error);
  visit("error_details", &F::errorDetails);
  visit("progress", &F::progress);
  visit("playable_progress", &F::playableProgress);
  visit("time_playable", &F::timePlayable);
  visit("time_complete", &F::timeComplete);
  visit("download_rate", &F::downloadRate);
  visit("download_remaining", &F::downloadRemaining);
  visit("error_message", &F::errorMessage);
  visit("thresholds", &F::thresholds);
  visit("paused", &F::paused);
  visit("update_applied", &F::updateApplied);
  visit("critical_update", &F::criticalUpdate);
  visit("size", &F::size);
  visit("download_total", &F::downloadTotal);
  visit("download_current", &F::downloadCurrent);
  visit("update_total", &F::updateTotal);
  visit("update_current", &F::updateCurrent);
}

// The update method a present "update_method" string names.
bool ReadUpdateMethod(const JsonValue& object, int32_t& method) {
  std::string text;
  // Without the key the caller's method is left untouched.
  if (!ParsedData::GetTrivial(object, "update_method", text)) return false;
  // Any other text, an empty one included, becomes 2, for which VersionOperation sends no check.
  method = text == "patch on demand" ? 0 : text == "client update" ? 1 : 2;
  return true;
}

}  // namespace

const char* GetInstallTypeStr(InstallType type) {
  static constexpr const char* s_installTypeStrs[] = {"torrent", "disk"};
  // The enum value is the index, so the table must keep the enum's order. Other values give an
  // empty string rather than a read past the end.
  return type == InstallTorrent || type == InstallDisk ? s_installTypeStrs[type] : "";
}

// 1004 is not in the list: it is the state on which the version check ends.
bool IsRunningState(int state) { return state == 1001 || state == 1002 || state == 1003 || state == 1005; }

bool ServerData::Equal(const ServerData& other) const {
  bool same = installed == other.installed && updateMethod == other.updateMethod;
  // All fields are visited, but once one differs the rest are no longer compared.
  ForEachServerKey([&](const char*, auto field) { same = same && this->*field == other.*field; });
  return same;
}

template <>
bool InitClassFromJsonObject(const JsonValue& object, ServerData& record) {
  // The results are ignored, so a missing key does not fail the record.
  ForEachServerKey([&](const char* key, auto field) { ReadMember(object, key, record.*field); });
  ReadUpdateMethod(object, record.updateMethod);
  return true;
}

template <>
bool UpdateClassFromJsonObject(const JsonValue& object, ServerData& record) {
  bool changed = false;
  // The |= matters: with a short-circuiting || the first changed field would keep the later ones
  // from being updated.
  ForEachServerKey([&](const char* key, auto field) { changed |= UpdateMember(object, key, record.*field); });
  int32_t method;
  // method has no value until ReadUpdateMethod returns true, so the comparison must stay second.
  if (ReadUpdateMethod(object, method) && method != record.updateMethod) {
    record.updateMethod = method;
    changed = true;
  }
  return changed;
}

template <>
bool UpdateClassFromJsonObject(const JsonValue& object, InstallProgressInfo& record) {
  // Saved before the keys are read, since "error" is among them and would overwrite the old value.
  record.previousError = record.error;
  bool changed = false;
  ForEachProgressKey([&](const char* key, auto field) { changed |= UpdateMember(object, key, record.*field); });
  return changed;
}

template <>
bool InitClassFromJsonObject(const JsonValue& object, Scoped<GameSession>& record) {
  // An empty holder gets a new session, while an existing one is filled in place and seen by its
  // other holders.
  if (!record) record = MakeScoped<GameSession>();
  GameSession& session = *record;
  // The process id is the one required key. Without it the reading fails before the other fields
  // are touched.
  if (!ReadMember(object, "pid", session.pid)) return false;
  ReadMember(object, "launch_path", session.launchPath);
  std::string arguments;
  ReadMember(object, "launch_arguments", arguments);
  // The whole argument text becomes one entry, not split at spaces. Without the key an empty entry
  // is added.
  session.launchArguments.push_back(std::move(arguments));
  return true;
}

template <>
bool InitClassFromJsonObject(const JsonValue& object, OperationInfo& record) {
  if (!object.IsObject() || object.MemberCount() == 0) return false;
  // Just the first member is read: {"install": "/install/x"} gives the name "install" and the uri
  // "/install/x". The count was tested above because an empty object has no first member.
  const auto& first = *object.MemberBegin();
  if (!first.value.IsString()) return false;
  record.name.assign(first.name.GetString(), first.name.GetStringLength());
  record.uri.assign(first.value.GetString(), first.value.GetStringLength());
  return true;
}

template <>
bool InitClassFromJsonObject(const JsonValue& object, StringMap& record) {
  record.clear();
  if (!object.IsObject()) return false;
  for (const auto& member : object.GetObject()) {
    // One value that is not a string fails the whole map, but the entries before it stay: {"a":
    // "x", "b": 1} returns false with "a" in the record. Callers must go by the result.
    if (!member.value.IsString()) return false;
    record[std::string(member.name.GetString(), member.name.GetStringLength())] =
        std::string(member.value.GetString(), member.value.GetStringLength());
  }
  return true;
}

template <>
bool InitClassFromJsonObject(const JsonValue& object, InstallSystemRequirements& record) {
  // Each requirement is optional, so the reading succeeds even when none is present.
  ReadMember(object, "os", record.os);
  ReadMember(object, "memory", record.memory);
  ReadMember(object, "cpu", record.cpu);
  return true;
}

}  // namespace Agent
