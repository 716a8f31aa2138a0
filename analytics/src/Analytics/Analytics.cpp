// The process-wide instance.
#include "Analytics/Analytics.h"

#include "Analytics/AnalyticsLog.h"

#include <atomic>

namespace vdk::analytics {
namespace {

// One atomic pointer publishes the live instance: the constructor claims it, the destructor clears
// it and Current reads it.
std::atomic<Analytics*> g_Analytics{nullptr};

}  // namespace

Analytics::Analytics(RequestProcessor* processor, SinkRegistry* registry, const SinkConfiguration& configuration)
    : processor_(processor), registry_(registry), configuration_(configuration) {
  Analytics* none = nullptr;
  // The exchange succeeds only from null and comes after the member initialisers, so a thread that
  // gets this pointer from Current sees the fields set.
  if (!g_Analytics.compare_exchange_strong(none, this)) {
    VANT_LOG(GetVantLogSource(), 5) << "An Analytics instance already exists";
    __builtin_trap();
  }
}

Analytics::~Analytics() {
  Analytics* self = this;
  g_Analytics.compare_exchange_strong(self, nullptr);
}

Analytics* Analytics::Current() { return g_Analytics.load(std::memory_order_acquire); }

}  // namespace vdk::analytics
