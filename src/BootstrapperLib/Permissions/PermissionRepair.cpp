// The permission repair's walk: one entry at a time, the entry itself
// first, then (for a folder) what lies in it.
#include "BootstrapperLib/Permissions/PermissionRepair.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Paths.h"
#include "Permissions/Permissions.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Streaming.h"
#include "Tarnwick/String.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>

namespace Bootstrapper {
namespace {

// What every entry of one repair shares.
struct WalkState {
  bool recurse;
  bool force;
  bool succeeded = true;
  ExcludeFunction exclude;
  UtilManager* log;

  void Report(const char* format, const std::string& text) const TARNWICK_PRINTF(2, 0) {
    if (log) log->logFormatReport(format, text.c_str());
  }
};

bool RepairEntry(WalkState& state, const std::string& path, const char* name);

bool CheckPermissionsCallback(const Tarnwick::File::ProcessDirParms& parms) {
  auto& state = *static_cast<WalkState*>(parms.context);
  RepairEntry(state, JoinPaths(parms.directory, parms.name), parms.name);
  return true;  // the walk never stops early
}

// The access an entry must give: folders and programs are also entered or
// run, other files only read and written.
uint32_t NeededAccess(const struct stat& info) {
  const bool entered = S_ISDIR(info.st_mode) || (info.st_mode & 0111);
  return entered ? Permissions::kAllAccess : Permissions::kRead | Permissions::kWrite;
}

bool RepairEntry(WalkState& state, const std::string& given, const char* name) {
  std::string path = given;
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();

  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return true;  // gone meanwhile: nothing to repair
  if (S_ISLNK(info.st_mode)) {
    state.Report("Ignoring the link '%s'.", path);
    return true;
  }
  const bool folder = S_ISDIR(info.st_mode);
  if (!folder && !S_ISREG(info.st_mode)) return true;  // sockets, pipes, devices
  if (!folder && state.exclude(name)) {
    state.Report("Ignoring '%s'.", name);
    return true;
  }
  // Streamed entries that are not local yet are the streaming system's.
  if (folder ? !Tarnwick::Streaming::DoesFolderExistOnDisk(path.c_str())
             : !Tarnwick::Streaming::DoesFileExistOnDisk(path.c_str()))
    return true;

  const uint32_t needed = NeededAccess(info);
  if (state.force || !Permissions::CurrentProcessHasAccessToPath(path.c_str(), needed)) {
    if (Permissions::GrantAllUsersAccessToPath(path.c_str()) &&
        Permissions::CurrentProcessHasAccessToPath(path.c_str(), needed)) {
      state.Report(folder ? "Bootstrapper successfully repaired the folder permissions of '%s'."
                          : "Bootstrapper successfully repaired the file permissions of '%s'.",
                   path);
    } else {
      state.Report(folder ? "Bootstrapper failed to fix the folder permissions of '%s'."
                          : "Bootstrapper failed to fix the file permissions of '%s'.",
                   path);
      state.succeeded = false;
    }
    if (!folder && lstat(path.c_str(), &info) != 0) {
      state.Report("Bootstrapper failed to get the file info of '%s'.", path);
      return true;
    }
  }

  if (!folder) {
    // Read-only: no one may write it.
    if ((info.st_mode & 0222) == 0) {
      if (Tarnwick::File::SetAttributes(path.c_str(), Tarnwick::File::kAttributeFile)) {
        state.Report("Bootstrapper successfully set the file attributes of '%s'.", path);
      } else {
        state.Report("Bootstrapper failed to set the file attributes of '%s'.", path);
        state.succeeded = false;
      }
    }
    return true;
  }
  if (state.recurse) Tarnwick::File::ProcessDirFast(path.c_str(), &state, &CheckPermissionsCallback, true);
  return true;
}

}  // namespace

bool RepairFileOrFolderPermissions(UtilManager* log, const std::string& path, bool recurse, bool force,
                                   const ExcludeFunction& exclude) {
  WalkState state{recurse, force, true, exclude ? exclude : ExcludeFunction(&ShouldFileBeExcluded), log};
  RepairEntry(state, path, Tarnwick::String::FindFilename(path.c_str()));
  return state.succeeded;
}

bool ShouldFileBeExcluded(const char* name) {
  const char* extension = Tarnwick::String::FindExtension(name);
  if (Tarnwick::String::EqualI(extension, "DS_Store") || Tarnwick::String::EqualI(extension, "log")) return true;
  return Tarnwick::String::EqualI(extension, "lock") && Tarnwick::Streaming::IsStreamingMode();
}

}  // namespace Bootstrapper
