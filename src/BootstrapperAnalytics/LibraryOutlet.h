// Bootstrapper::LibraryOutlet — the installer's analytics outlet over the
// analytics library: each `AnalyticsEvent` becomes one statement on a
// `vdk::analytics::Logger` — its sink types, its message, its fields in
// order, then the identity, the "timestamp" field and the custom
// variables — sent through the manager's background sender to both
// collectors.
//
// The identity comes from the locator: the session-hash stage gives the
// version (the running installer's, as the version library reads it), the
// locale and its region, the session and the IGR flag; the IGR switch gives
// the session and the flag again.
//
// Lifetime: the outlet owns the process's one `AnalyticsManager`, so there is
// one outlet per process; the program makes it before the launch manager
// and hands it over. Threads: `Send` from any thread, never waiting for the
// network; the identity is kept under its lock (Identity.h).
#pragma once

#include "BootstrapperAnalytics/AnalyticsManager.h"
#include "BootstrapperAnalytics/Identity.h"
#include "BootstrapperLib/Events/AnalyticsOutlet.h"

namespace Bootstrapper {

class LibraryOutlet final : public AnalyticsOutlet {
 public:
  explicit LibraryOutlet(const vdk::analytics::AnalyticsSettings& settings = vdk::analytics::AnalyticsSettings::Build());

  void Send(const AnalyticsEvent& event) override;
  void InitializeApplicationInfo(Locator* locator) override;
  void UpdateApplicationInfo(Locator* locator) override;

 private:
  vdk::analytics::AnalyticsManager manager_;
};

// What the identity takes from the locator.
Analytics::Identity IdentityOf(Locator& locator);

}  // namespace Bootstrapper
