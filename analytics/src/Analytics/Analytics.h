// vdk::analytics::Analytics — the process-wide instance of the library.
//
// The embedding program makes exactly one, at start-up, and keeps it for
// the life of the process; while it exists, loggers make and dispatch
// sinks through it. It owns nothing: the processor and the registry outlive
// it. Constructing a second one while one exists is a programming error: it
// is logged and the process stops at once.
//
// Threads: made and destroyed on one thread while no event is emitted;
// `Current` may be called from any thread.
#pragma once

#include "Analytics/Http.h"
#include "Analytics/Registry.h"
#include "Analytics/Sink.h"

namespace vdk::analytics {

class Analytics {
 public:
  Analytics(RequestProcessor* processor, SinkRegistry* registry, const SinkConfiguration& configuration);
  ~Analytics();
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // The instance, or null before it is made and after it is destroyed.
  static Analytics* Current();

  RequestProcessor* GetProcessor() const { return processor_; }
  SinkRegistry* GetRegistry() const { return registry_; }
  // Applied to every sink added to a logger by type name.
  const SinkConfiguration& GetConfiguration() const { return configuration_; }

 private:
  RequestProcessor* const processor_;
  SinkRegistry* const registry_;
  const SinkConfiguration configuration_;
};

}  // namespace vdk::analytics
