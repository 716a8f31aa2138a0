// Bundles: locating the executable from the information dictionary, and the
// bundle of an executable from its place in the layout.
#include "bundle/Bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace Platform::Bundle {

namespace {

// The part of the path before its last '/', ignoring trailing separators;
// "" when there is none.
std::string Parent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // The root is the parent of a top-level name, so "/Vantor.app" gives "/" rather than the "" that
  // means none.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The text after the last '/', with trailing separators dropped first: "/Apps/Vantor.app/" gives
// "Vantor.app". The root alone gives "".
std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name that stays inside its directory.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool IsRegularFile(const std::string& path) {
  struct stat status;
  // stat follows symbolic links, so a link to a regular file passes too.
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

bool ReadInfoDictionary(const std::string& bundlePath, PropertyList::Value& info) {
  if (bundlePath.empty()) return false;
  // Read into a local first, so that the caller's `info` stays untouched on failure.
  PropertyList::Value read;
  if (!PropertyList::ReadFile((bundlePath + "/Contents/Info.plist").c_str(), read) ||
      read.type != PropertyList::Value::Type::Dictionary)
    return false;
  info = std::move(read);
  return true;
}

std::string ExecutablePath(const std::string& bundlePath) {
  if (bundlePath.empty()) return "";
  std::string name;
  PropertyList::Value info;
  if (ReadInfoDictionary(bundlePath, info)) {
    if (const char* executable = info.FindString("CFBundleExecutable")) name = executable;
  }
  // No name in the dictionary, or no readable dictionary: "Tool.1.app" gives "Tool.1", since only
  // the last extension goes. A leading dot is no extension, so ".app" stays whole.
  if (name.empty()) {
    name = LastComponent(bundlePath);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
  }
  // Checked after both ways of naming, because the fallback can fail it too: a bundle path of ".."
  // is cut to ".".
  if (!IsPlainName(name)) return "";
  std::string root = bundlePath;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string path = root + "/Contents/MacOS/" + name;
  return IsRegularFile(path) ? path : "";
}

// Climbs one directory at a time: "/Apps/Vantor.app/Contents/MacOS/Vantor" passes "MacOS" and
// "Contents" and leaves "/Apps/Vantor.app".
std::string BundlePathForExecutable(const std::string& executable) {
  const std::string macOS = Parent(executable);
  if (LastComponent(macOS) != "MacOS") return "";
  const std::string contents = Parent(macOS);
  if (LastComponent(contents) != "Contents") return "";
  const std::string bundle = Parent(contents);
  // "/Contents/MacOS/tool" would make the root directory a bundle, so it counts as none.
  return bundle == "/" ? "" : bundle;
}

std::string MainExecutablePath() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  // readlink writes no terminating NUL, so the length has to bound the text.
  return std::string(path, static_cast<size_t>(length));
}

std::string MainBundlePath() {
  const std::string executable = MainExecutablePath();
  if (executable.empty()) return "";
  const std::string bundle = BundlePathForExecutable(executable);
  return bundle.empty() ? Parent(executable) : bundle;
}

}  // namespace Platform::Bundle
