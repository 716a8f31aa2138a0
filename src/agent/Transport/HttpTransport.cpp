// The HTTP transport: one libcurl easy handle per request, up to three
// attempts of which only those that never reached the agent are repeated.
//
// Bounds: libcurl's connect time-out, and an idle limit kept by the
// progress function (libcurl calls it at least once a second): an attempt
// ends when no byte has moved either way for the limit.
#include "Agent/Transport.h"

#include "Transport/HttpTransport.h"
#include "Transport/TrafficLog.h"

#include "Tarnwick/Time.h"

#include <curl/curl.h>

#include <mutex>
#include <new>
#include <string>
#include <string_view>

namespace Transport {
namespace {

// The reply of the attempt in progress.
struct Reply {
  std::string bytes;
};

// The idle limit of one attempt.
struct IdleWatch {
  uint32_t limitMs;
  uint32_t lastMove = 0;
  curl_off_t moved = -1;

  static int Check(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& watch = *static_cast<IdleWatch*>(self);
    const uint32_t now = Tarnwick::Time::Milliseconds();
    if (received + sent != watch.moved) {
      watch.moved = received + sent;
      watch.lastMove = now;
      return 0;
    }
    return now - watch.lastMove > watch.limitMs ? 1 : 0;  // non-zero aborts the transfer
  }
};

// The handle and header list of one request, released together.
class Easy {
 public:
  Easy() : handle_(curl_easy_init()) {}
  ~Easy() {
    curl_slist_free_all(headers_);
    if (handle_) curl_easy_cleanup(handle_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* Get() const { return handle_; }
  void AddHeader(const std::string& line) {
    if (curl_slist* grown = curl_slist_append(headers_, line.c_str())) headers_ = grown;
  }
  curl_slist* Headers() const { return headers_; }

 private:
  CURL* handle_;
  curl_slist* headers_ = nullptr;
};

void InitialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

namespace detail {

bool MayRetry(CURLcode result, long requestBytes) { return result != CURLE_OK && requestBytes == 0; }

}  // namespace detail

size_t WriteMemoryCallback(void* data, size_t size, size_t count, void* buffer) {
  auto& reply = *static_cast<Reply*>(buffer);
  const size_t bytes = size * count;
  if (bytes > kMaxReplyBytes - reply.bytes.size()) return 0;
  try {
    reply.bytes.append(static_cast<const char*>(data), bytes);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return bytes;
}

int SendCURLRequest(const Parameters& parameters, Response& response) {
  InitialiseCurl();
  Easy easy;
  CURL* handle = easy.Get();
  if (!handle) return CURLE_FAILED_INIT;

  const char* url = parameters.GetUrl();
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // never a proxy, not even the environment's
  curl_easy_setopt(handle, CURLOPT_URL, url);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "meridian-agent/1.0");
  if (parameters.verb && *parameters.verb) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, parameters.verb);
  // A redirect is the agent's answer; following it could carry the token
  // elsewhere.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(parameters.limits.connectMs));

  for (const auto& [name, value] : parameters.headers) easy.AddHeader(name + ": " + value);
  if (parameters.bodyLength != 0) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, parameters.body);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(parameters.bodyLength));
    easy.AddHeader("Content-Type: text/plain");
    easy.AddHeader("Expect:");  // no "100-continue" round trip before a large body
  } else if (std::string_view(parameters.verb ? parameters.verb : "") == "POST") {
    // An empty body still says so ("Content-Length: 0"): servers that read
    // a POST without a length to the end of the connection would wait.
    // libcurl's default form type is taken off: no body, no content type.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    easy.AddHeader("Content-Type:");
  }
  if (easy.Headers()) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, easy.Headers());

  Reply reply;
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteMemoryCallback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
  IdleWatch idle{parameters.limits.idleMs};
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &IdleWatch::Check);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &idle);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  CURLcode result = CURLE_OK;
  for (int attempt = 1;; ++attempt) {
    reply.bytes.clear();
    idle.moved = -1;
    result = curl_easy_perform(handle);
    long sent = 0;
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &sent);
    if (attempt == detail::kHttpAttempts || !detail::MayRetry(result, sent)) break;
  }

  long status = 0;
  double seconds = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &seconds);
  response.status = static_cast<int32_t>(status);
  if (!response.SetBody(reply.bytes) && result == CURLE_OK) result = CURLE_OUT_OF_MEMORY;

  detail::LogHttpExchange(parameters.verb, url, result, status, seconds,
                          std::string_view(parameters.body ? parameters.body : "", parameters.bodyLength),
                          reply.bytes);
  return result;
}

}  // namespace Transport
