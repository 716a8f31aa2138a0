/*
 * Splits the game folder of an install form into the path and the base folder above the game's own
 * folder, and finds the free space for a path that may not exist yet.
 */
#include "BootstrapperLib/Install/InstallFormInfo.h"

#include "Agent/InstallForm.h"
#include "BootstrapperLib/Paths.h"
#include "Tarnwick/File.h"
#include "Tarnwick/String.h"

namespace Bootstrapper {

InstallFormInfo::InstallFormInfo(const std::string& gameDir, const std::string& folderName, int64_t requiredSpace,
                                 int32_t status)
    : path(UniversalPath(gameDir)), dirname(UniversalPath(folderName)), requiredSpace(requiredSpace), error(status) {
  // With path "/Games/Foo" and dirname "Foo" the match is at 7, so the base is the first 6
  // characters, "/Games". For "/Foo" the match is at 1 and the root "/" is kept. Without a match
  // the base is the whole path.
  const size_t found = dirname.empty() ? std::string::npos : path.find(dirname);
  if (found == std::string::npos || found == 0) {
    baseFolder = path;
  } else if (found == 1) {
    baseFolder = path.substr(0, 1);
  } else {
    baseFolder = path.substr(0, found - 1);
  }
}

InstallFormInfo::InstallFormInfo(const Agent::InstallForm& form)
    : InstallFormInfo(form.installPath.gameDir, form.installPath.dirname, form.installPath.requiredSpace,
                      form.installPath.error) {}

uint64_t InstallFormInfo::GetAvailableSpace() const {
  char folder[1024];
  Tarnwick::String::Copy(folder, path.c_str(), sizeof folder);
  while (folder[0] && !Tarnwick::File::IsDirectory(folder)) {
    char* separator = Tarnwick::String::FindPathSeparatorReverse(folder);
    if (!separator) {
      folder[0] = '\0';
      break;
    }
    *separator = '\0';
    // Cutting at the leading separator would leave an empty text, which counts as no folder, so
    // the root is put back.
    if (separator == folder) Tarnwick::String::Copy(folder, "/", sizeof folder);
  }
  if (!folder[0]) return 0;
  Tarnwick::String::ForceTrailingSeparator(folder, sizeof folder);
  int64_t bytes = 0;
  if (!Tarnwick::File::GetFreeSpace(folder, bytes) || bytes < 0) return 0;
  return static_cast<uint64_t>(bytes);
}

}  // namespace Bootstrapper
