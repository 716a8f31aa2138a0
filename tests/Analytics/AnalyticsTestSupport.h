// Recording stand-ins for the analytics suites: a sink that keeps every call
// made on it and a processor that runs each job at once and keeps every
// request made through it (and the log sink of RecordingLogSink.h).
#pragma once

#include "Analytics/RecordingLogSink.h"

#include "Analytics/Http.h"
#include "Analytics/Sink.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace AnalyticsTest {

// Every call, as text ("WriteFieldInt32 n=3", "Dispatch"), with the last
// value kept per name.
class RecordingSink : public vdk::analytics::Sink {
 public:
  // The three settings are joined without separators in the order enabled, verboseLogging,
  // dispatchResponseLogging: values 1, 1 and 0 are kept as "SetConfiguration 110".
  void SetConfiguration(const vdk::analytics::SinkConfiguration& configuration) override {
    calls.push_back("SetConfiguration " + std::to_string(configuration.enabled) +
                    std::to_string(configuration.verboseLogging) +
                    std::to_string(configuration.dispatchResponseLogging));
  }
  void SetSerializationProtocol(const std::string& name) override { calls.push_back("SetSerializationProtocol " + name); }
  void WriteFieldInt32(const vdk::analytics::Field<int32_t>& field) override { Keep("Int32", field); }
  void WriteFieldInt64(const vdk::analytics::Field<int64_t>& field) override { Keep("Int64", field); }
  void WriteFieldUInt32(const vdk::analytics::Field<uint32_t>& field) override { Keep("UInt32", field); }
  void WriteFieldUInt64(const vdk::analytics::Field<uint64_t>& field) override { Keep("UInt64", field); }
  void WriteFieldFloat(const vdk::analytics::Field<float>& field) override { Keep("Float", field); }
  void WriteFieldDouble(const vdk::analytics::Field<double>& field) override { Keep("Double", field); }
  void WriteFieldBool(const vdk::analytics::Field<bool>& field) override { Keep("Bool", field); }
  // Strings do not go through Keep, since std::to_string takes numbers only; the entry has the
  // same "Kind name=value" form.
  void WriteFieldString(const vdk::analytics::Field<std::string>& field) override {
    calls.push_back("String " + field.name + "=" + field.value);
    values[field.name] = field.value;
  }
  // Only the list's name and its number of tuples are kept, and nothing goes into `values`, so the
  // tuples' contents cannot be checked through this sink.
  void WriteFieldTupleList(const vdk::analytics::FieldTupleList& list) override {
    calls.push_back("TupleList " + list.name + " " + std::to_string(list.tuples.size()));
  }
  void WriteApplicationInfo(const vdk::analytics::ApplicationInfo& info) override {
    calls.push_back("ApplicationInfo " + std::to_string(info.session_id));
  }
  // The processor is ignored: no request is made, and the entry in `calls` shows only where the
  // dispatch fell among the writes.
  void Dispatch(vdk::analytics::RequestProcessor*) override { calls.push_back("Dispatch"); }

  std::vector<std::string> calls;
  // A later write under the same name replaces the earlier one whatever its kind, while `calls`
  // keeps both. A dispatch clears nothing.
  std::map<std::string, std::string> values;

 private:
  // std::to_string fixes the text a test must compare with: true becomes "1", and a float of 0.5
  // becomes "0.500000", with six decimals.
  template <class T>
  void Keep(const char* kind, const vdk::analytics::Field<T>& field) {
    calls.push_back(std::string(kind) + " " + field.name + "=" + std::to_string(field.value));
    values[field.name] = std::to_string(field.value);
  }
};

// One request made through the recording processor.
struct RecordedRequest {
  std::string url;
  vdk::analytics::http::RequestType type = vdk::analytics::http::RequestType::GET;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Tells a body set with size 0 from one never set, as `body` is empty in both cases.
  bool bodySet = false;
  bool loggingDisabled = false;
  bool redirectsDisabled = false;
  int performed = 0;
};

// Runs every job at once on the calling thread; each request answers with
// `status` and is recorded.
class RecordingProcessor : public vdk::analytics::RequestProcessor {
 public:
  explicit RecordingProcessor(uint32_t answer = 200) : status(answer) {}

  // The job has ended when Post returns, so a test can look at its effects without waiting. A job
  // that posts another runs it nested inside itself.
  void Post(Job job) override {
    ++posted;
    job();
  }

  // The record is shared by `requests` and the returned request, so it can still be read once the
  // request is gone. It is listed at creation: a request never performed shows up with performed
  // at 0.
  std::shared_ptr<vdk::analytics::http::Request> CreateRequest(const std::string& url,
                                                              vdk::analytics::http::RequestType type) override {
    auto recorded = std::make_shared<RecordedRequest>();
    recorded->url = url;
    recorded->type = type;
    requests.push_back(recorded);
    return std::make_shared<Request>(recorded, status);
  }

  std::vector<std::shared_ptr<RecordedRequest>> requests;
  int posted = 0;
  // Copied into each request when it is created; a change reaches only the requests created after
  // it.
  uint32_t status;

 private:
  class Request final : public vdk::analytics::http::Request {
   public:
    Request(std::shared_ptr<RecordedRequest> recorded, uint32_t status)
        : recorded_(std::move(recorded)), status_(status) {}
    void DisableLogging() override { recorded_->loggingDisabled = true; }
    void DisableRedirects() override { recorded_->redirectsDisabled = true; }
    void AddHeader(const std::string& name, const std::string& value) override {
      // Repeated names are kept as separate entries, in the order they were added.
      recorded_->headers.emplace_back(name, value);
    }
    void SetPostData(const void* data, uint32_t size) override {
      // The bytes are copied by size, so zero bytes survive and the caller's buffer may go after
      // the call. A second call replaces the first body.
      recorded_->body.assign(static_cast<const char*>(data), size);
      recorded_->bodySet = true;
    }
    void Perform(const vdk::analytics::http::ResponseCallback& callback) override {
      ++recorded_->performed;
      // The callback runs before Perform returns; an empty one is skipped, though the call is
      // still counted.
      if (callback) callback(std::make_shared<Response>(status_));
    }

   private:
    std::shared_ptr<RecordedRequest> recorded_;
    uint32_t status_;
  };
  class Response final : public vdk::analytics::http::Response {
   public:
    explicit Response(uint32_t status) : status_(status) {}
    uint32_t GetStatusCode() const override { return status_; }

   private:
    uint32_t status_;
  };
};

}  // namespace AnalyticsTest
