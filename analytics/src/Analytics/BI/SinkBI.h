// vdk::analytics::SinkBI — the "BI" sink: each event as one protocol-buffer
// message posted to the BI collector.
//
// The sink holds no message itself. The serialization protocol streamed into
// the logger names a message type, and the sink makes that type's message
// sink from its message registry (a later protocol replaces it; an unknown
// name leaves none) and forwards every field to it. Without a message sink
// nothing is sent and nothing is logged.
//
// The message registry is shared with whoever registered the message types;
// it outlives every sink made from it.
#pragma once

#include "Analytics/Registry.h"
#include "Analytics/Sink.h"

#include <memory>

namespace vdk::analytics {

class SinkBI final : public Sink {
 public:
  explicit SinkBI(std::shared_ptr<SinkRegistry> messageRegistry);

  // Kept for the message sinks made afterwards; a message sink keeps the
  // configuration it was made with.
  void SetConfiguration(const SinkConfiguration& configuration) override;
  void SetSerializationProtocol(const std::string& name) override;
  void WriteFieldInt32(const Field<int32_t>& field) override;
  void WriteFieldInt64(const Field<int64_t>& field) override;
  void WriteFieldUInt32(const Field<uint32_t>& field) override;
  void WriteFieldUInt64(const Field<uint64_t>& field) override;
  void WriteFieldFloat(const Field<float>& field) override;
  void WriteFieldDouble(const Field<double>& field) override;
  void WriteFieldBool(const Field<bool>& field) override;
  void WriteFieldString(const Field<std::string>& field) override;
  void WriteApplicationInfo(const ApplicationInfo& info) override;
  void Dispatch(RequestProcessor* processor) override;

 private:
  std::shared_ptr<Sink> messageSink_;
  SinkConfiguration configuration_;
  std::shared_ptr<SinkRegistry> messageRegistry_;
};

}  // namespace vdk::analytics
