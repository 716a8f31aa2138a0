// vdk::analytics::Sink — a destination of events, and the free writers that
// stream values into one.
//
// A sink collects the fields it knows by name, keeping the last value of
// each and ignoring names it does not know, and sends what it collected
// when it is dispatched. Every operation of the base does nothing.
//
// Failure: a sink never reports an error to its caller, and `Dispatch` lets
// no exception out; a failed send is logged by the sink or silent.
//
// Threads: a sink belongs to the logger that made it, on one thread. What it
// hands to the processor (`RequestProcessor::Post`) may run on another, so
// a job never refers to the sink.
#pragma once

#include "Analytics/ApplicationInfo.h"
#include "Analytics/Field.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vdk::analytics {

class RequestProcessor;

// Each flag is 0 or 1.
struct SinkConfiguration {
  uint8_t enabled = 1;                  // 0: the sink sends nothing
  uint8_t verboseLogging = 0;           // log whole messages with their request
  uint8_t dispatchResponseLogging = 0;  // log the HTTP result of each request
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void SetConfiguration(const SinkConfiguration& configuration);
  // Selects the message type, for the sinks that have several.
  virtual void SetSerializationProtocol(const std::string& name);
  virtual void WriteFieldInt32(const Field<int32_t>& field);
  virtual void WriteFieldInt64(const Field<int64_t>& field);
  virtual void WriteFieldUInt32(const Field<uint32_t>& field);
  virtual void WriteFieldUInt64(const Field<uint64_t>& field);
  virtual void WriteFieldFloat(const Field<float>& field);
  virtual void WriteFieldDouble(const Field<double>& field);
  virtual void WriteFieldBool(const Field<bool>& field);
  virtual void WriteFieldString(const Field<std::string>& field);
  virtual void WriteFieldTupleList(const FieldTupleList& list);
  virtual void WriteApplicationInfo(const ApplicationInfo& info);
  // Sends what was collected through the processor.
  virtual void Dispatch(RequestProcessor* processor);
};

Sink& operator<<(Sink& sink, const Field<int32_t>& field);
Sink& operator<<(Sink& sink, const Field<int64_t>& field);
Sink& operator<<(Sink& sink, const Field<uint32_t>& field);
Sink& operator<<(Sink& sink, const Field<uint64_t>& field);
Sink& operator<<(Sink& sink, const Field<float>& field);
Sink& operator<<(Sink& sink, const Field<double>& field);
Sink& operator<<(Sink& sink, const Field<bool>& field);
Sink& operator<<(Sink& sink, const Field<std::string>& field);
Sink& operator<<(Sink& sink, const FieldTupleList& list);
Sink& operator<<(Sink& sink, const ApplicationInfo& info);
Sink& operator<<(Sink& sink, const SerializationProtocol& protocol);

// A vector field is written element by element, in order, each under the
// vector's name, so a sink keeping one value per name keeps the last.
template <class T>
Sink& operator<<(Sink& sink, const Field<std::vector<T>>& field) {
  static_assert(kIsScalarFieldType<T>, "a vector field holds one of the eight scalar types");
  for (const T& element : field.value) sink << Field<T>(field.name, element);
  return sink;
}

}  // namespace vdk::analytics
