// The scoped event: default sinks, sink types by name, dispatch at the end.
#include "Analytics/Logger.h"

#include "Analytics/Analytics.h"
#include "Analytics/AnalyticsLog.h"

namespace vdk::analytics {

// Gathers sinks for one event and dispatches them when the object is destroyed. The current
// `Analytics` instance is looked up anew at each step, so sinks created earlier are not dispatched
// once it is gone.
Logger::Logger() {
  if (Analytics* analytics = Analytics::Current()) analytics->GetRegistry()->CreateAllSinks(sinks_);
}

Logger::~Logger() { DispatchAllSinks(); }

void Logger::DispatchAllSinks() {
  Analytics* analytics = Analytics::Current();
  if (!analytics) return;
  for (const std::shared_ptr<Sink>& sink : sinks_) {
    if (!sink) continue;
    // Catching inside the loop lets the remaining sinks go out after one throws.
    try {
      sink->Dispatch(analytics->GetProcessor());
    } catch (...) {
      // An event that cannot be sent is lost; its emitter goes on.
    }
  }
}

void Logger::AddSink(std::shared_ptr<Sink> sink) {
  Analytics* analytics = Analytics::Current();
  // True only for the first sink added: with "GA" then "BI", the first call flushes the defaults
  // and the second just appends.
  if (useDefaultSinks_) {
    DispatchAllSinks();
    sinks_.clear();
    useDefaultSinks_ = false;
  }
  if (analytics && sink) sink->SetConfiguration(analytics->GetConfiguration());
  sinks_.push_back(std::move(sink));
}

Logger& operator<<(Logger& logger, const SinkType& type) {
  Analytics* analytics = Analytics::Current();
  if (!analytics) return logger;
  SinkRegistry* registry = analytics->GetRegistry();
  // Tested before `AddSink`, which would flush the default sinks even for an empty pointer.
  if (registry->IsTypeRegistered(type.name)) {
    logger.AddSink(registry->Create(type.name));
  } else {
    VANT_LOG(GetVantLogSource(), 4) << "Unable to set sink type on logger, sink type unknown. type=" << type.name;
  }
  return logger;
}

// A named rvalue reference is an lvalue, so this calls the overload above, not itself.
Logger& operator<<(Logger&& logger, const SinkType& type) { return logger << type; }

}  // namespace vdk::analytics
