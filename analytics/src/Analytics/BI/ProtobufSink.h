// vdk::analytics::ProtobufSink — the message sink of the "BI" sink for one
// generated message class, and the dispatch they share.
//
// `ProtobufSink<M>` holds one message M, empty when the sink is made. Which
// named field goes into which message field is M's `MessageFields<M>`,
// which the program that registers M specialises: it names the fields it
// maps, and every name it does not know is ignored.
//
// Dispatch serialises the message and posts it to the collector URL with
// the headers "ir-exchange: BIAPI" and "irrh-x-proto-message-type: <full
// name>", redirects off; an empty message is still posted, without a body.
// Nothing is retried; a failure is logged only when response logging is on.
#pragma once

#include "Analytics/Sink.h"

#include <cstdint>
#include <string>

namespace vdk::analytics {

class ProtobufSinkDispatcher : public Sink {
 public:
  explicit ProtobufSinkDispatcher(std::string url) : url_(std::move(url)) {}

  void Dispatch(RequestProcessor* processor) final;

  // Whether the message may be sent.
  virtual bool IsInitialized() const = 0;
  // The binary encoding and its length; false on failure.
  virtual bool SerializeToString(std::string& bytes, int32_t& size) const = 0;
  // The message type's full name ("VANT.BI.BootstrapperError").
  virtual std::string GetName() const = 0;
  // The message in the text format.
  virtual std::string GetDebugString() const = 0;
  virtual bool EnableDispatchResponseLogging() const = 0;
  virtual bool EnableVerboseLogging() const = 0;

  const std::string& Url() const { return url_; }

 private:
  const std::string url_;
};

// The message fields that named fields go to, for one message class.
// Specialisations derive from `NoMessageFields` and hide what they map.
template <class M>
struct MessageFields;

struct NoMessageFields {
  template <class M>
  static void Int32(M&, const Field<int32_t>&) {}
  template <class M>
  static void UInt64(M&, const Field<uint64_t>&) {}
  template <class M>
  static void Bool(M&, const Field<bool>&) {}
  template <class M>
  static void String(M&, const Field<std::string>&) {}
  template <class M>
  static void Identity(M&, const ApplicationInfo&) {}
};

template <class M>
class ProtobufSink final : public ProtobufSinkDispatcher {
 public:
  explicit ProtobufSink(std::string url) : ProtobufSinkDispatcher(std::move(url)) {}

  void SetConfiguration(const SinkConfiguration& configuration) override { configuration_ = configuration; }
  void WriteFieldInt32(const Field<int32_t>& field) override { MessageFields<M>::Int32(message_, field); }
  void WriteFieldUInt64(const Field<uint64_t>& field) override { MessageFields<M>::UInt64(message_, field); }
  void WriteFieldBool(const Field<bool>& field) override { MessageFields<M>::Bool(message_, field); }
  void WriteFieldString(const Field<std::string>& field) override { MessageFields<M>::String(message_, field); }
  void WriteApplicationInfo(const ApplicationInfo& info) override { MessageFields<M>::Identity(message_, info); }

  bool IsInitialized() const override { return message_.IsInitialized(); }
  bool SerializeToString(std::string& bytes, int32_t& size) const override {
    size = static_cast<int32_t>(message_.ByteSizeLong());
    return message_.SerializeToString(&bytes);
  }
  std::string GetName() const override { return M::descriptor()->full_name(); }
  std::string GetDebugString() const override { return message_.DebugString(); }
  bool EnableDispatchResponseLogging() const override { return configuration_.dispatchResponseLogging != 0; }
  bool EnableVerboseLogging() const override { return configuration_.verboseLogging != 0; }

  const M& Message() const { return message_; }

 private:
  M message_;
  SinkConfiguration configuration_;
};

}  // namespace vdk::analytics
