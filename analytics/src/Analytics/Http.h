// vdk::analytics::RequestProcessor and vdk::analytics::http — what sinks
// send through: an executor of jobs that also makes HTTP requests, and the
// request and response they deal in.
//
// A sink asks the processor for a request, configures it, and posts a job
// that performs it. The processor decides where and when jobs run; a job
// must therefore own everything it uses (the request, the callback's data).
//
// The interfaces are not deleted through: whoever makes an implementation
// owns it (requests through the shared pointer `CreateRequest` returns).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vdk::analytics {
namespace http {

enum class RequestType : int32_t { GET = 0, POST = 1 };

class Response {
 public:
  // The HTTP status; 0 when no response arrived.
  virtual uint32_t GetStatusCode() const = 0;

 protected:
  ~Response() = default;
};

using ResponseCallback = std::function<void(const std::shared_ptr<const Response>&)>;

class Request {
 public:
  virtual void DisableLogging() = 0;
  virtual void DisableRedirects() = 0;
  // Adds a header; a name may be added more than once.
  virtual void AddHeader(const std::string& name, const std::string& value) = 0;
  // Copies the body.
  virtual void SetPostData(const void* data, uint32_t size) = 0;
  // Carries out the transfer now, once; then, when the callback is not
  // empty, calls it once with the response.
  virtual void Perform(const ResponseCallback& callback) = 0;

 protected:
  ~Request() = default;
};

}  // namespace http

class RequestProcessor {
 public:
  using Job = std::function<void()>;

  // Runs the job or schedules it.
  virtual void Post(Job job) = 0;
  // A new request for the URL and method.
  virtual std::shared_ptr<http::Request> CreateRequest(const std::string& url, http::RequestType type) = 0;

 protected:
  ~RequestProcessor() = default;
};

}  // namespace vdk::analytics
