// Bootstrapper::CrashReporting — the installer's link to the crash handler.
//
// The launch manager installs the crash handler at start-up, and the paths
// it derives (where the error reporter lies) follow the locator's folders
// whenever those are resolved again. The crash-reporting library implements
// this interface and installs it with `SetCrashReporting` before the launch
// manager is made; until then both calls do nothing.
//
// Threads: called on the main thread (start-up) and on the worker (path
// updates); the implementation must outlive its use.
#pragma once

namespace Bootstrapper {

class Locator;

class CrashReporting {
 public:
  virtual ~CrashReporting() = default;
  // Installs the crash handler for the run the locator describes.
  virtual void InitializeCrashHandler(Locator& locator) = 0;
  // The locator's folders changed: recompute the error reporter's path.
  virtual void UpdateErrorReporterPath(Locator& locator, bool force) = 0;
};

CrashReporting& CurrentCrashReporting();
void SetCrashReporting(CrashReporting* reporting);

// Shorthands of the calls on the one in force.
void InitializeCrashHandler(Locator& locator);
void UpdateErrorReporterPath(Locator& locator, bool force);

}  // namespace Bootstrapper
