// The set-up of the library for the setup program.
#include "BootstrapperAnalytics/AnalyticsManager.h"

#include "Analytics/BI/SinkBI.h"
#include "Analytics/GA/SinkGA.h"
#include "BootstrapperAnalytics/MessageSinks.h"

namespace vdk::analytics {
namespace {

// Wires the analytics parts together: the manager builds the event processor and the `Analytics`
// instance over its sink registry, then registers a factory for each of "GA" and "BI". "BI" has a
// second registry beneath it, which holds one sink type for each message.
constexpr const char* kPagePrefix = "/APP/bootstrapper";

}  // namespace

AnalyticsSettings AnalyticsSettings::Build() {
  return {TARNWICK_ANALYTICS_GA_PROPERTY, TARNWICK_ANALYTICS_WEB_DOMAIN, TARNWICK_ANALYTICS_GA_HOST,
          std::string("http://") + TARNWICK_ANALYTICS_BI_HOST + ":3724/submit/VANT_APP",
          AnalyticsEventProcessor::DefaultLimits()};
}

AnalyticsManager::AnalyticsManager(const AnalyticsSettings& settings)
    : settings_(settings),
      messageRegistry_(std::make_shared<SinkRegistry>()),
      processor_(settings.limits),
      analytics_(std::make_unique<Analytics>(&processor_, &sinkRegistry_, SinkConfiguration())) {
  InitializeGA();
  InitializeBI();
}

// `Analytics` was given plain pointers to `processor_` and `sinkRegistry_`, so it has to end while
// both still exist.
AnalyticsManager::~AnalyticsManager() { analytics_.reset(); }

void AnalyticsManager::InitializeGA() {
  // The factory holds its own copy of the settings and so does not depend on the manager's
  // members.
  sinkRegistry_.RegisterType("GA", [settings = settings_] {
    return std::make_shared<SinkGA>(settings.gaCollectorHost, settings.gaPropertyId, settings.webDomain, kPagePrefix);
  });
}

void AnalyticsManager::InitializeBI() {
  InitializeProtobufSinkRegistry(settings_.biCollectorUrl, *messageRegistry_);
  // The factory shares ownership of the message registry, which therefore lives as long as the
  // factory does.
  sinkRegistry_.RegisterType("BI", [registry = messageRegistry_] { return std::make_shared<SinkBI>(registry); });
}

}  // namespace vdk::analytics
