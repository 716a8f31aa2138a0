// The system version: Gestalt's version selectors from the kernel release
// (uname), and the property list's keys from the os-release file.
#include "sysinfo/SysInfo.h"

#include "sysinfo/HostFiles.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/utsname.h>

namespace Platform::SysInfo {
namespace {

// The first three dot-separated numbers of the kernel release.
bool ReleaseParts(int32_t parts[3]) {
  utsname name;
  if (uname(&name) != 0) return false;
  const char* at = name.release;
  for (int i = 0; i < 3; ++i) {
    parts[i] = 0;
    // Each number after the first needs its own dot. A release of "6.8-rc1" gives 6, 8 and 0: at
    // the third turn the text stands at '-', so that part keeps its 0.
    if (i > 0) {
      if (*at != '.') continue;
      ++at;
    }
    char* end;
    const long part = std::strtol(at, &end, 10);
    // No digits were read, so the part stays 0 and the position does not move. "6..3" gives 6, 0,
    // 3, because the second dot is still there for the third part.
    if (end == at) continue;
    parts[i] = static_cast<int32_t>(part);
    at = end;
  }
  return true;
}

// The value of KEY=VALUE in os-release text, unquoted: double quotes allow
// the backslash escapes \" \\ \$ and \`; single quotes allow none.
bool OsReleaseValue(const std::string& text, const char* key, std::string& value) {
  const std::string prefix = std::string(key) + "=";
  size_t at = 0;
  while (at < text.size()) {
    size_t newline = text.find('\n', at);
    if (newline == std::string::npos) newline = text.size();
    // The key is compared only at the start of a line and with its '=', so looking for "NAME" does
    // not stop at a "PRETTY_NAME=" line.
    if (text.compare(at, prefix.size(), prefix) == 0) {
      const std::string raw = text.substr(at + prefix.size(), newline - at - prefix.size());
      value.clear();
      // The size check keeps a lone quote from counting as both the opening and the closing one;
      // such text is taken as it stands.
      if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        const bool escapes = raw.front() == '"';
        for (size_t i = 1; i + 1 < raw.size(); ++i) {
          // Steps over the backslash so that the next line adds the escaped character. The bound i
          // + 2 leaves the closing quote out: a backslash right before it is kept as a plain
          // character.
          if (escapes && raw[i] == '\\' && i + 2 < raw.size() && std::strchr("\"\\$`", raw[i + 1])) ++i;
          value += raw[i];
        }
      } else {
        value = raw;
      }
      return true;
    }
    at = newline + 1;
  }
  return false;
}

}  // namespace

OSErr Gestalt(uint32_t selector, int32_t* response) {
  int index;
  switch (selector) {
    case gestaltSystemVersionMajor: index = 0; break;
    case gestaltSystemVersionMinor: index = 1; break;
    case gestaltSystemVersionBugFix: index = 2; break;
    default: return gestaltUndefSelectorErr;
  }
  int32_t parts[3];
  // An unknown selector has already returned by now. On each failure `*response` is left
  // unwritten.
  if (!response || !ReleaseParts(parts)) return gestaltUndefSelectorErr;
  *response = parts[index];
  return noErr;
}

bool SystemVersionValue(const char* key, char* buffer, size_t size) {
  if (!key) return false;
  std::string text;
  if (!Host::ReadFile("/etc/os-release", text) && !Host::ReadFile("/usr/lib/os-release", text)) return false;
  std::string value;
  bool found = false;
  if (std::strcmp(key, "ProductName") == 0) {
    found = OsReleaseValue(text, "NAME", value);
  } else if (std::strcmp(key, "ProductBuildVersion") == 0) {
    // An empty "BUILD_ID=" line still counts as found; "VERSION_ID" is tried only when there is no
    // "BUILD_ID" line.
    found = OsReleaseValue(text, "BUILD_ID", value) || OsReleaseValue(text, "VERSION_ID", value);
  }
  return found && Host::CopyText(value, buffer, size);
}

}  // namespace Platform::SysInfo
