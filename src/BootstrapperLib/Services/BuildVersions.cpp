#include "BootstrapperLib/Services/BuildVersions.h"

#include "Tarnwick/String.h"

#include <atomic>

namespace Bootstrapper {
namespace {

class NoVersions : public BuildVersions {
 public:
  bool FileVersion(const char*, int32_t[4]) override { return false; }
  bool AppVersion(int32_t[4]) override { return false; }
};

NoVersions s_none;
std::atomic<BuildVersions*> s_current{nullptr};

}  // namespace

BuildVersions& CurrentBuildVersions() {
  BuildVersions* current = s_current.load();
  return current ? *current : s_none;
}

void SetBuildVersions(BuildVersions* versions) { s_current.store(versions); }

int32_t GetBuildNumber(const char* path) {
  int32_t parts[4] = {0, 0, 0, 0};
  if (!path || !*path || !CurrentBuildVersions().FileVersion(path, parts)) return 0;
  return parts[3];
}

int32_t GetAppBuildNumber() {
  int32_t parts[4] = {-1, -1, -1, -1};
  if (!CurrentBuildVersions().AppVersion(parts)) return -1;
  return parts[3];
}

void GetAppVersionText(char* buffer, unsigned size) {
  int32_t parts[4] = {-1, -1, -1, -1};
  // A failed read could have changed some parts, so all four are reset before the text is made.
  if (!CurrentBuildVersions().AppVersion(parts)) parts[0] = parts[1] = parts[2] = parts[3] = -1;
  Tarnwick::String::Format(buffer, size, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace Bootstrapper
