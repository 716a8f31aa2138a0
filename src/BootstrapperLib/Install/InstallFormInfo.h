// Bootstrapper::InstallFormInfo — the window's summary of one install form
// of the update agent: the folder the game goes to, the folder it is made
// in, the space it needs and the agent's verdict on the folder.
//
// Paths are kept with '/' separators. A plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Agent {
class InstallForm;
}

namespace Bootstrapper {

struct InstallFormInfo {
  // Path statuses of the form's folder that the window tells apart.
  static constexpr int32_t kPathOK = 0;
  static constexpr int32_t kPathInsufficientSpace = 801;
  static constexpr int32_t kPathInvalidName = 808;

  InstallFormInfo() = default;
  // The form's "game_dir", "dirname", "required_space" and folder "error";
  // the base folder is the path up to the separator before the dirname.
  InstallFormInfo(const std::string& gameDir, const std::string& folderName, int64_t requiredSpace, int32_t status);
  // The same of the agent's form: its install-folder question.
  explicit InstallFormInfo(const Agent::InstallForm& form);

  // Free bytes of the nearest existing folder on the path; 0 for an empty
  // path or when the volume cannot be asked.
  uint64_t GetAvailableSpace() const;

  std::string path;
  std::string baseFolder;
  std::string dirname;
  int64_t requiredSpace = 0;
  int32_t error = kPathOK;
};

}  // namespace Bootstrapper
