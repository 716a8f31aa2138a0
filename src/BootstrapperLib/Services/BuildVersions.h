// Bootstrapper::BuildVersions — where the installer reads version numbers:
// of an application bundle (or file) on disk and of the running installer.
//
// The version library reads them from the bundles' information
// dictionaries; the installer reaches it only through this interface, which
// the version library implements and installs with `SetBuildVersions` at
// start-up. Until one is installed no version can be read: every build
// reads as unknown (0 where a build number is asked for, -1 where a version
// part is sent), which the installer treats as "nothing newer known".
//
// Threads: the installed implementation must be callable from any thread
// and outlive its use; installing happens before the worker starts.
#pragma once

#include <cstdint>

namespace Bootstrapper {

class BuildVersions {
 public:
  virtual ~BuildVersions() = default;
  // The four parts of the version of the bundle or file at the path; false
  // (the parts untouched) when it cannot be read.
  virtual bool FileVersion(const char* path, int32_t parts[4]) = 0;
  // The version of the running installer; false while it cannot be read.
  virtual bool AppVersion(int32_t parts[4]) = 0;
};

// The implementation in force (one that reads nothing until one is set).
BuildVersions& CurrentBuildVersions();
// Installs one (null: back to reading nothing).
void SetBuildVersions(BuildVersions* versions);

// The fourth part (the build) of the file's version; 0 when unreadable.
int32_t GetBuildNumber(const char* path);
// The fourth part of the running installer's version; -1 when unreadable.
int32_t GetAppBuildNumber();
// The running installer's version as "a.b.c.d"; "-1.-1.-1.-1" when unreadable.
void GetAppVersionText(char* buffer, unsigned size);

}  // namespace Bootstrapper
