// Special folders: their default locations, creation, and the checks that
// keep the temporary folder the user's own.
#include "folders/Folders.h"

#include "Tarnwick/StdMutex.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace Platform::Folders {

namespace {

constexpr int kKinds = 3;

Tarnwick::Lock::StdMutex g_mutex;
std::string g_overrides[kKinds] TW_GUARDED_BY(g_mutex);

std::string Home() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
    return entry->pw_dir;
  return "";
}

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback under the home folder.
std::string XDGFolder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  const std::string home = Home();
  return home.empty() ? "" : home + fallback;
}

std::string DefaultLocation(Kind kind) {
  switch (kind) {
    case Kind::TemporaryItems: {
      const char* tmp = std::getenv("TMPDIR");
      const std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
      return base + "/TemporaryItems-" + std::to_string(::geteuid());
    }
    case Kind::SharedData: return XDGFolder("XDG_DATA_HOME", "/.local/share");
    case Kind::UserLibrary: return XDGFolder("XDG_CONFIG_HOME", "/.config");
  }
  return "";
}

// Makes the directory and its missing parents with the mode (the umask
// does not take from it: the mode is set explicitly on what is made).
bool MakeDirectories(const std::string& path, mode_t mode) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  size_t at = 1;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string prefix = path.substr(0, slash);
    at = slash + 1;
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      ::chmod(prefix.c_str(), mode);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The temporary folder must be a directory of the user's own, not a link,
// and reachable by no one else.
bool IsPrivateDirectory(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return false;
  return (status.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

bool FindFolder(Kind kind, bool create, std::string& path) {
  std::string location;
  {
    Tarnwick::Lock::StdGuard guard(g_mutex);
    location = g_overrides[static_cast<int>(kind)];
  }
  if (location.empty()) location = DefaultLocation(kind);
  while (location.size() > 1 && location.back() == '/') location.pop_back();
  if (location.empty() || location[0] != '/') return false;

  const bool temporary = kind == Kind::TemporaryItems;
  struct stat status;
  if (::stat(location.c_str(), &status) != 0) {
    if (!create) return false;
    if (temporary) {
      // Its parent is shared (/tmp): only the last step is ours to make.
      const std::string parent = location.substr(0, location.rfind('/'));
      if (!parent.empty() && !MakeDirectories(parent, 0755)) return false;
      if (::mkdir(location.c_str(), 0700) != 0 && errno != EEXIST) return false;
    } else if (!MakeDirectories(location, 0755)) {
      return false;
    }
  } else if (!S_ISDIR(status.st_mode)) {
    return false;
  }
  if (temporary && !IsPrivateDirectory(location)) return false;
  path = std::move(location);
  return true;
}

void SetOverride(Kind kind, const char* path) {
  Tarnwick::Lock::StdGuard guard(g_mutex);
  g_overrides[static_cast<int>(kind)] = path ? path : "";
}

}  // namespace Platform::Folders
