/*
 * Forwards crash-handler calls to whichever implementation is installed. The pointer is atomic
 * because the main thread and the worker both come through here, and while it is null a static
 * object with empty methods takes the calls, so callers never test for one.
 */
#include "BootstrapperLib/Services/CrashReporting.h"

#include <atomic>

namespace Bootstrapper {
namespace {

class NoCrashReporting : public CrashReporting {
 public:
  void InitializeCrashHandler(Locator&) override {}
  void UpdateErrorReporterPath(Locator&, bool) override {}
};

NoCrashReporting s_none;
std::atomic<CrashReporting*> s_current{nullptr};

}  // namespace

CrashReporting& CurrentCrashReporting() {
  CrashReporting* current = s_current.load();
  return current ? *current : s_none;
}

void SetCrashReporting(CrashReporting* reporting) { s_current.store(reporting); }

void InitializeCrashHandler(Locator& locator) { CurrentCrashReporting().InitializeCrashHandler(locator); }
void UpdateErrorReporterPath(Locator& locator, bool force) {
  CurrentCrashReporting().UpdateErrorReporterPath(locator, force);
}

}  // namespace Bootstrapper
