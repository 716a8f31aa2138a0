// Locating the agent application: the debug override, the place beside the
// base path, the shared data folder; and the checks a file or folder must
// pass before it may steer or start anything.
#include "Session/AgentLocation.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/String.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Agent::detail {
namespace {

constexpr const char* kBundleName = "Agent.app";
constexpr int kDefaultPort = 1119;
// A ".DEBUG" or port file is a few lines; anything larger is not one.
constexpr off_t kMaxSmallFile = 64 * 1024;

bool IsFolder(const std::string& path) { return Tarnwick::File::Exists(path.c_str()) == Tarnwick::File::kIsDirectory; }

std::string Join(std::string folder, const char* name) {
  while (*name == '/') ++name;
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder + name;
}

// The value of `key` in the override text, up to the line's end; empty
// when the key is absent.
std::string OverrideValue(const std::string& text, const char* key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + std::strlen(key);
  const size_t end = text.find_first_of("\r\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// 1. The ".DEBUG" file beside the base path, when it is the user's own.
std::string DebugOverride(const std::string& basePath) {
  const size_t point = basePath.rfind('.');
  if (point == std::string::npos) return {};
  std::string text;
  if (!ReadOwnTextFile(basePath.substr(0, point + 1) + "DEBUG", text)) return {};
  std::string folder = OverrideValue(text, "agentdir=");
  if (!folder.empty()) {
    const std::string agent = Join(folder, kBundleName);
    return IsFolder(agent) ? agent : std::string();
  }
  folder = OverrideValue(text, "vantdir=");
  if (folder.empty()) return {};
  const std::string agent = Join(Join(folder, "Agent"), kBundleName);
  return IsFolder(agent) ? agent : std::string();
}

// 2. "Apps/Vantor/Agent" beside the base path (or above it, when the base
// path lies in such a tree already).
std::string BesideBasePath(const std::string& basePath) {
  std::string folder = basePath;
  if (Tarnwick::File::IsFile(folder.c_str())) {
    const size_t slash = folder.find_last_of("/\\");
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
  }
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  if (const char* tree = Tarnwick::String::FindI(folder.c_str(), "/Apps/Vantor/")) {
    folder.resize(static_cast<size_t>(tree - folder.c_str()));
  }
  const std::string agent = Join(Join(folder, "Apps/Vantor/Agent"), kBundleName);
  return IsFolder(agent) ? agent : std::string();
}

// 3. The shared data folder.
std::string InSharedData() {
  char shared[Tarnwick::Process::kPathSize];
  if (!Tarnwick::Process::GetSharedDataPath(shared, sizeof shared)) return {};
  const std::string agent = Join(Join(shared, "Vantor/Agent"), kBundleName);
  return IsFolder(agent) ? agent : std::string();
}

bool IsTrustedEntry(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return (info.st_uid == geteuid() || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string LocateAgent(const std::string& basePath) {
  std::string agent = DebugOverride(basePath);
  if (agent.empty()) agent = BesideBasePath(basePath);
  if (agent.empty()) agent = InSharedData();
  return agent;
}

int ReadAgentPort(const std::string& agentPath) {
  const size_t point = agentPath.rfind('.');
  if (agentPath.empty() || point == std::string::npos) return kDefaultPort;
  void* data = nullptr;
  uint32_t size = 0;
  if (!Tarnwick::File::LoadFile((agentPath.substr(0, point) + ".dat").c_str(), data, &size)) return kDefaultPort;
  // strtol takes leading blanks, a sign and digits, and 0 without digits;
  // the value is bounded to a port's range so no text can overflow it.
  const long value = std::strtol(static_cast<const char*>(data), nullptr, 10);
  Tarnwick::File::UnloadFile(data);
  return value < 0 || value > 65535 ? 0 : static_cast<int>(value);
}

bool ReadOwnTextFile(const std::string& path, std::string& text) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor == -1) return false;
  struct stat info;
  bool own = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
             (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_size <= kMaxSmallFile;
  if (own) {
    text.resize(static_cast<size_t>(info.st_size));
    ssize_t got;
    while ((got = read(descriptor, text.data(), text.size())) < 0 && errno == EINTR) {
    }
    own = got == info.st_size;
  }
  close(descriptor);
  return own;
}

bool IsTrustedFolder(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return false;
  const std::string folder(resolved);
  const size_t slash = folder.rfind('/');
  const std::string parent = slash == 0 ? std::string("/") : folder.substr(0, slash);
  return IsTrustedEntry(folder) && IsTrustedEntry(parent);
}

}  // namespace Agent::detail
