// vdk::analytics::AnalyticsManager — the setup program's analytics: the
// process-wide `Analytics` instance, its background sender, and the two sink
// types "GA" (web-analytics image requests) and "BI" (the VANT.BI messages).
//
// Lifetime: made once, before any event, by the launch manager, and kept for
// the life of the process; there is never a second one at a time. Its
// destructor first ends the `Analytics` instance (later events send
// nothing), then lets the sender finish what was posted within the total
// time-out.
//
// Threads: made and destroyed on the main thread; events may be emitted on
// any thread while it exists.
#pragma once

#include "Analytics/Analytics.h"
#include "Analytics/Registry.h"
#include "Analytics/Transport/AnalyticsEventProcessor.h"

#include <memory>
#include <string>

namespace vdk::analytics {

// Where events go and how long a send may take. The build's values point at
// the stand-in collectors on this machine.
struct AnalyticsSettings {
  std::string gaPropertyId;     // "UA-" digits "-" digits
  std::string webDomain;        // ends the reported host name
  std::string gaCollectorHost;  // host (and port) of the image requests
  std::string biCollectorUrl;   // "http://" host ":3724/submit/VANT_APP"
  AnalyticsEventProcessor::Limits limits;

  static AnalyticsSettings Build();
};

class AnalyticsManager {
 public:
  explicit AnalyticsManager(const AnalyticsSettings& settings = AnalyticsSettings::Build());
  ~AnalyticsManager();
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;

  const AnalyticsSettings& Settings() const { return settings_; }

 private:
  void InitializeGA();
  void InitializeBI();

  const AnalyticsSettings settings_;
  SinkRegistry sinkRegistry_;
  std::shared_ptr<SinkRegistry> messageRegistry_;
  AnalyticsEventProcessor processor_;
  // Last, so it ends first.
  std::unique_ptr<Analytics> analytics_;
};

}  // namespace vdk::analytics
