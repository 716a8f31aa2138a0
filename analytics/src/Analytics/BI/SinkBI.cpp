// The "BI" sink: the message sink chosen by the protocol receives every field.
#include "Analytics/BI/SinkBI.h"

namespace vdk::analytics {

// Passes an event's values through to a message sink that is created by name part-way through the
// stream. The calls therefore have an order: configuration first, then the protocol, then the
// fields, then the dispatch. Fields that arrive before a protocol has produced a message sink are
// dropped, not buffered.
SinkBI::SinkBI(std::shared_ptr<SinkRegistry> messageRegistry) : messageRegistry_(std::move(messageRegistry)) {}

void SinkBI::SetConfiguration(const SinkConfiguration& configuration) { configuration_ = configuration; }

void SinkBI::SetSerializationProtocol(const std::string& name) {
  // Assigning here releases the previous message sink without dispatching it, so the fields it had
  // collected are not sent from here.
  messageSink_ = messageRegistry_ ? messageRegistry_->Create(name) : nullptr;
  if (messageSink_) messageSink_->SetConfiguration(configuration_);
}

void SinkBI::WriteFieldInt32(const Field<int32_t>& field) {
  if (messageSink_) messageSink_->WriteFieldInt32(field);
}

void SinkBI::WriteFieldInt64(const Field<int64_t>& field) {
  if (messageSink_) messageSink_->WriteFieldInt64(field);
}

void SinkBI::WriteFieldUInt32(const Field<uint32_t>& field) {
  if (messageSink_) messageSink_->WriteFieldUInt32(field);
}

void SinkBI::WriteFieldUInt64(const Field<uint64_t>& field) {
  if (messageSink_) messageSink_->WriteFieldUInt64(field);
}

void SinkBI::WriteFieldFloat(const Field<float>& field) {
  if (messageSink_) messageSink_->WriteFieldFloat(field);
}

void SinkBI::WriteFieldDouble(const Field<double>& field) {
  if (messageSink_) messageSink_->WriteFieldDouble(field);
}

void SinkBI::WriteFieldBool(const Field<bool>& field) {
  if (messageSink_) messageSink_->WriteFieldBool(field);
}

void SinkBI::WriteFieldString(const Field<std::string>& field) {
  if (messageSink_) messageSink_->WriteFieldString(field);
}

void SinkBI::WriteApplicationInfo(const ApplicationInfo& info) {
  if (messageSink_) messageSink_->WriteApplicationInfo(info);
}

void SinkBI::Dispatch(RequestProcessor* processor) {
  // Only the exact value 1 lets the message out. The processor is not tested here; the message
  // sink receives the pointer as it is.
  if (configuration_.enabled == 1 && messageSink_) messageSink_->Dispatch(processor);
}

}  // namespace vdk::analytics
