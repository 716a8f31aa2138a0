// vdk::analytics::http::AnalyticsRequest — one HTTP transfer of an event,
// over libcurl's easy interface.
//
// The request is configured by its sink and performed once, in a job the
// processor runs. Perform:
// - sends the method, the headers in name order (a name may repeat) and,
//   when a body was set, the body with "Content-Type: text/plain" as the
//   last header; without a body there is neither body nor content type;
// - goes through the proxy that the system's settings give for the URL
//   (DetectProxyForURL), and never through one named by the process
//   environment;
// - never follows a redirect here, sends no user agent, and discards the
//   response body;
// - gives up after the connect time-out or the total time-out, or as soon
//   as its cancel flag is raised, and never retries.
// The callback then receives the status code, 0 when no response arrived;
// an HTTP error status is not a failure.
//
// Threads: a request is configured on one thread and performed on another
// afterwards (the processor hands it over); it is never used by two at once.
// Each performing thread keeps one easy handle of its own, so connections
// to a collector are reused from one event to the next.
#pragma once

#include "Analytics/Http.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vdk::analytics::http {

// The bounds of one transfer.
struct TransferLimits {
  uint32_t connectTimeoutSeconds;
  uint32_t totalTimeoutSeconds;
  // Raised to abandon the transfer at once; may be null.
  const std::atomic<bool>* cancel = nullptr;
};

class AnalyticsResponse final : public Response {
 public:
  explicit AnalyticsResponse(uint32_t statusCode) : statusCode_(statusCode) {}
  uint32_t GetStatusCode() const override { return statusCode_; }

 private:
  uint32_t statusCode_;
};

class AnalyticsRequest final : public Request {
 public:
  AnalyticsRequest(std::string url, RequestType type, const TransferLimits& limits);
  virtual ~AnalyticsRequest();

  void DisableLogging() override;
  void DisableRedirects() override;
  void AddHeader(const std::string& name, const std::string& value) override;
  void SetPostData(const void* data, uint32_t size) override;
  void Perform(const ResponseCallback& callback) override;

  // The method text: "GET", "POST", or "Unknown HTTP Request" for any other
  // request type.
  const std::string& Method() const { return method_; }

 private:
  bool followRedirects_ = false;
  std::string url_;
  std::string method_;
  std::multimap<std::string, std::string> headers_;
  std::vector<char> body_;
  uint32_t bodySize_ = 0;
  std::string contentType_;
  TransferLimits limits_;
};

// Percent-encodes every byte but ASCII letters, digits and "-._~", with
// upper-case hexadecimal digits.
std::string EscapeURL(const std::string& text);

}  // namespace vdk::analytics::http
