// vdk::analytics::Logger — one event, described as a scoped statement:
//
//   Logger() << SinkType("GA") << SinkType("BI")
//            << SerializationProtocol("BootstrapperError")
//            << Field("step", step) << identity << timestamp;
//
// A logger starts with one sink of every registered type (the default
// sinks). The first known `SinkType` streamed dispatches the default sinks
// with what they have so far, drops them, and from then on the logger keeps
// only the sinks named; an unknown type is logged and changes nothing.
// Every other value is written to each sink in order. When the logger goes
// out of scope, each sink is dispatched once, in the order it was added,
// and then destroyed with the logger.
//
// Without an `Analytics` instance a logger collects and sends nothing.
//
// Failure: nothing is reported to the emitter; the destructor throws nothing.
//
// Threads: a logger belongs to the thread that made it. It blocks only as
// long as the processor's `Post` does.
#pragma once

#include "Analytics/Sink.h"

#include <memory>
#include <type_traits>
#include <vector>

namespace vdk::analytics {

class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Leaves default mode first (dispatching the default sinks), then
  // configures the sink from the instance and appends it.
  void AddSink(std::shared_ptr<Sink> sink);

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SinkType>)
  Logger& operator<<(const T& value) {
    for (const std::shared_ptr<Sink>& sink : sinks_) {
      if (sink) *sink << value;
    }
    return *this;
  }

 private:
  void DispatchAllSinks();

  bool useDefaultSinks_ = true;
  std::vector<std::shared_ptr<Sink>> sinks_;
};

Logger& operator<<(Logger& logger, const SinkType& type);
Logger& operator<<(Logger&& logger, const SinkType& type);

}  // namespace vdk::analytics
