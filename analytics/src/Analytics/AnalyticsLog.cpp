// The "Analytics" log source, built during static initialisation.
#include "Analytics/AnalyticsLog.h"

namespace vdk::analytics {
namespace {

const vant::log::Source g_analyticsSource("Analytics", 1, 0);

}  // namespace

const vant::log::Source& GetVantLogSource() { return g_analyticsSource; }

}  // namespace vdk::analytics
