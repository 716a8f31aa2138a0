// The platform utilities on this host: the bundle layout of the bundle
// stand-in, group membership for the administrator check, the folder
// stand-in and property lists for the per-user UUID.
#include "BootstrapperLib/Platform/PlatformUtils.h"

#include "Tarnwick/Process.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Util/Hash.h"
#include "folders/Folders.h"
#include "propertylist/PropertyList.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef TARNWICK_REVERSE_DOMAIN_PREFIX
// Becomes part of the property list's name in `UserUUIDFilePath`, so a build with another prefix
// no longer finds the ids stored under this one.
#define TARNWICK_REVERSE_DOMAIN_PREFIX "net.vantor"
#endif

namespace PlatformUtils {
namespace {

// The group's id when the system knows it.
bool GroupId(const char* name, gid_t& gid) {
  std::vector<char> scratch(4096);
  struct group entry;
  struct group* found = nullptr;
  // ERANGE means the scratch space was too small for the group's member list. It doubles from 4096
  // bytes up to 1 MiB, where a last attempt is made; after that `found` stays null and the group
  // counts as unknown.
  while (getgrnam_r(name, &entry, scratch.data(), scratch.size(), &found) == ERANGE && scratch.size() < (1u << 20))
    scratch.resize(scratch.size() * 2);
  if (!found) return false;
  gid = found->gr_gid;
  return true;
}

bool InGroup(gid_t gid) {
  // Checked apart because POSIX leaves open whether `getgroups` lists the effective group.
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // Gives -1 if the list grew since it was counted; the loop then does not run and the answer is
  // false.
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

// Writes the text to the path whole or not at all: a private temporary
// file beside it, then a rename over it.
bool WritePrivateFileAtomically(const std::string& path, const std::string& text) {
  // Beside the target so that both are on one file system, which `rename` needs to replace the
  // file in a single step.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());  // mode 0600
  if (fd < 0) return false;
  size_t written = 0;
  while (written < text.size()) {
    // A write may take only part of the text, so the loop goes on from what was accepted and
    // repeats a call interrupted by a signal.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the final name on contents that never
  // reached the disk.
  const bool whole = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  // On failure the temporary file is removed and whatever was at the path before stays untouched.
  if (!whole || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

const char* GetPlatformComponentName() { return "Mac"; }
const char* Extension() { return "app"; }
const char* OS() { return "OSX"; }
const char* GetCode() { return "PPC-OSX"; }
const char* Platform() { return "PPC"; }
bool CanElevate() { return true; }
bool IsSecondLoginEnabled() { return true; }
bool FixImageFileExecutionOptions() { return true; }

void GetEmbeddedKVLPath(char* buffer, size_t size, const char* bundlePath, const char* fileName) {
  if (!buffer || size == 0) return;
  char resources[Tarnwick::Process::kPathSize];
  Tarnwick::String::JoinPath(resources, sizeof resources, bundlePath ? bundlePath : "", "Contents/Resources");
  Tarnwick::String::JoinPath(buffer, size, resources, fileName ? fileName : "");
}

void GetEmbeddedKVLPath(char* buffer, size_t size, const char* fileName) {
  char bundle[Tarnwick::Process::kPathSize];
  if (!Tarnwick::Process::GetProcessPath(bundle, sizeof bundle)) bundle[0] = '\0';
  GetEmbeddedKVLPath(buffer, size, bundle, fileName);
}

// True for root, and also for a mere member of "sudo" or "admin". A true result therefore does not
// mean that the process already has root's rights.
bool IsProcessRunningAsAdmin() {
  if (geteuid() == 0) return true;
  for (const char* name : {"sudo", "admin"}) {
    gid_t gid;
    if (GroupId(name, gid) && InGroup(gid)) return true;
  }
  return false;
}

bool IsUserAnAdmin() { return IsProcessRunningAsAdmin(); }
bool NeedsToElevate() { return !IsProcessRunningAsAdmin(); }

void GetSpecialFolderPath(SpecialFolder folder, std::string& path) {
  // Cleared first, so every early return below leaves an empty path, which `UserUUIDFilePath`
  // takes as "no such folder".
  path.clear();
  const char* home = std::getenv("HOME");
  switch (folder) {
    case kApplications:
      path = "/Applications/";
      return;
    case kDesktop:
      if (home && *home) path = std::string(home) + "/Desktop";
      return;
    case kDocuments:
      if (!home || !*home) return;
      path = std::string(home) + "/Documents";
      // A folder that already exists is fine; after any other failure the path is emptied rather
      // than naming a folder that is not there.
      if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) path.clear();
      return;
    case kPreferences: {
      std::string library;
      if (!Platform::Folders::FindFolder(Platform::Folders::Kind::UserLibrary, true, library)) return;
      path = library + "/Preferences";
      if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) path.clear();
      return;
    }
    case kSharedUserData:
      if (!Platform::Folders::FindFolder(Platform::Folders::Kind::SharedData, true, path)) path.clear();
      return;
    default:
      return;
  }
}

void GenerateUUID(uint8_t uuid[16]) {
  size_t got = 0;
  while (got < 16) {
    // May deliver fewer bytes than asked for, so each call fills only the rest.
    const ssize_t n = getrandom(uuid + got, 16 - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < 16) {
    // No kernel randomness: still unique enough for an analytics id.
    for (size_t i = got; i < 16; ++i) uuid[i] = static_cast<uint8_t>(std::rand());
  }
  // Only the upper four bits change: 0xAB becomes 0x4B, so the third group of the text starts with
  // 4.
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits change: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, A or B.
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);  // the RFC 4122 variant
}

bool UUIDToString(char* buffer, size_t size, const uint8_t uuid[16]) {
  // 32 digits, 4 hyphens and the closing NUL make 37.
  if (!buffer || size < 37) return false;
  std::snprintf(buffer, size, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid[0],
                uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
                uuid[12], uuid[13], uuid[14], uuid[15]);
  return true;
}

void GenerateUUIDString(char* buffer, size_t size) {
  // A buffer that is too small is left as it was, with no sign to the caller.
  if (!buffer || size < 37) return;
  uint8_t uuid[16];
  GenerateUUID(uuid);
  UUIDToString(buffer, size, uuid);
}

bool StringToUUID(uint8_t uuid[16], const char* text) {
  // The exact length also keeps the reads of `text[i + 1]` below inside the text.
  if (!text || std::strlen(text) != 36) return false;
  // Parsed aside, so that a malformed text leaves the caller's `uuid` unchanged.
  uint8_t parsed[16];
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    // Each group has an even number of digits, so steps of two land exactly on these hyphens, and
    // the 32 digits fill the 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
      return false;
    // High digit first: "3F" gives 3 << 4 | 15, which is 0x3F.
    parsed[byte++] = static_cast<uint8_t>(Tarnwick::Util::xtoi(text[i]) << 4 | Tarnwick::Util::xtoi(text[i + 1]));
    i += 2;
  }
  std::memcpy(uuid, parsed, sizeof parsed);
  return true;
}

// Hashes a new random UUID on each call, so a caller that needs one value for a whole session must
// keep it. The overload below draws its own as well.
uint64_t GenerateSessionHash() {
  char text[37];
  GenerateUUIDString(text, sizeof text);
  return Tarnwick::Util::Hash64I(text);
}

void GenerateSessionHash(char* buffer, size_t size) {
  Tarnwick::String::Format(buffer, size, "%llu", static_cast<unsigned long long>(GenerateSessionHash()));
}

// The real user id in decimal, not a login name.
std::string GetCurrentProcessOwner() { return std::to_string(static_cast<unsigned long>(getuid())); }

std::string UserUUIDFilePath() {
  std::string preferences;
  GetSpecialFolderPath(kPreferences, preferences);
  if (preferences.empty()) return {};
  return preferences + "/" TARNWICK_REVERSE_DOMAIN_PREFIX ".tarnwickerror.plist";
}

// Returns the stored id, or makes one and tries to store it. The caller gets an id even when
// nothing can be saved, but the next call then makes a different one.
void GetUserUUID(char* buffer, size_t size) {
  const std::string path = UserUUIDFilePath();
  namespace PropertyList = Platform::PropertyList;
  PropertyList::Value root = PropertyList::Value::Dictionary();
  bool writable = false;  // the file is missing, or ours and readable
  if (!path.empty()) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // Only a file known to be missing may be created; any other error leaves it alone.
      writable = errno == ENOENT;
    } else if (PropertyList::ReadFile(path.c_str(), root) && root.type == PropertyList::Value::Type::Dictionary) {
      writable = true;
    } else {
      // Drops whatever the failed read left, so the lookup below works on an empty dictionary.
      // `writable` stays false, which keeps a file that could not be understood from being
      // overwritten.
      root = PropertyList::Value::Dictionary();
    }
  }
  std::string uuid;
  if (const char* stored = root.FindString("UserUUID")) uuid = stored;
  if (uuid.empty()) {
    char fresh[37];
    GenerateUUIDString(fresh, sizeof fresh);
    uuid = fresh;
    if (writable) {
      // Added to the dictionary that was read, so the file's other entries are written back with
      // it.
      root.Set("UserUUID", PropertyList::Value::String(uuid));
      WritePrivateFileAtomically(path, PropertyList::Write(root));
    }
  }
  Tarnwick::String::Copy(buffer, uuid.c_str(), size);
}

}  // namespace PlatformUtils
