// The base sink's operations (all nothing) and the free writers.
#include "Analytics/Sink.h"

namespace vdk::analytics {

// Supplies empty defaults for the virtual operations and the operators that route streamed values
// to them. The overload is picked at compile time from the value's type, then the virtual call
// picks the sink's own version. A sink overrides just what it understands, and the rest falls
// through to these bodies.
void Sink::SetConfiguration(const SinkConfiguration&) {}
void Sink::SetSerializationProtocol(const std::string&) {}
void Sink::WriteFieldInt32(const Field<int32_t>&) {}
void Sink::WriteFieldInt64(const Field<int64_t>&) {}
void Sink::WriteFieldUInt32(const Field<uint32_t>&) {}
void Sink::WriteFieldUInt64(const Field<uint64_t>&) {}
void Sink::WriteFieldFloat(const Field<float>&) {}
void Sink::WriteFieldDouble(const Field<double>&) {}
void Sink::WriteFieldBool(const Field<bool>&) {}
void Sink::WriteFieldString(const Field<std::string>&) {}
// `SinkBI` does not override this, so custom variables streamed to it end here.
void Sink::WriteFieldTupleList(const FieldTupleList&) {}
void Sink::WriteApplicationInfo(const ApplicationInfo&) {}
void Sink::Dispatch(RequestProcessor*) {}

// Returning the sink allows chaining, as in the other operators.
Sink& operator<<(Sink& sink, const Field<int32_t>& field) {
  sink.WriteFieldInt32(field);
  return sink;
}

// Widths are not converted: a 64-bit field never reaches `WriteFieldInt32`, even if its number
// would fit.
Sink& operator<<(Sink& sink, const Field<int64_t>& field) {
  sink.WriteFieldInt64(field);
  return sink;
}

Sink& operator<<(Sink& sink, const Field<uint32_t>& field) {
  sink.WriteFieldUInt32(field);
  return sink;
}

Sink& operator<<(Sink& sink, const Field<uint64_t>& field) {
  sink.WriteFieldUInt64(field);
  return sink;
}

Sink& operator<<(Sink& sink, const Field<float>& field) {
  sink.WriteFieldFloat(field);
  return sink;
}

Sink& operator<<(Sink& sink, const Field<double>& field) {
  sink.WriteFieldDouble(field);
  return sink;
}

Sink& operator<<(Sink& sink, const Field<bool>& field) {
  sink.WriteFieldBool(field);
  return sink;
}

Sink& operator<<(Sink& sink, const Field<std::string>& field) {
  sink.WriteFieldString(field);
  return sink;
}

Sink& operator<<(Sink& sink, const FieldTupleList& list) {
  sink.WriteFieldTupleList(list);
  return sink;
}

Sink& operator<<(Sink& sink, const ApplicationInfo& info) {
  sink.WriteApplicationInfo(info);
  return sink;
}

// Takes effect at its place in the stream, so for `SinkBI` it must precede the fields meant for
// that message.
Sink& operator<<(Sink& sink, const SerializationProtocol& protocol) {
  sink.SetSerializationProtocol(protocol.name);
  return sink;
}

}  // namespace vdk::analytics
