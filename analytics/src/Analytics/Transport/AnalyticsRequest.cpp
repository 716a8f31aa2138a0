// One transfer over libcurl's easy interface.
//
// Each thread that performs requests keeps one easy handle and resets it
// before every transfer: the options start from libcurl's defaults each
// time, while its connection cache carries over, so the sender's events
// reuse one connection to a collector.
#include "Analytics/Transport/AnalyticsRequest.h"

#include "Analytics/Transport/ProxyDetection.h"

#include "Tarnwick/Lock.h"

#include <curl/curl.h>


namespace vdk::analytics::http {
namespace {

Tarnwick::Lock::DoOnceData g_curlOnce;

// The calling thread's easy handle, reset to libcurl's defaults.
CURL* ThreadHandle() {
  Tarnwick::Lock::DoOnce(g_curlOnce, [](void*) { curl_global_init(CURL_GLOBAL_DEFAULT); }, nullptr);
  struct Easy {
    CURL* handle = curl_easy_init();
    ~Easy() {
      if (handle) curl_easy_cleanup(handle);
    }
  };
  thread_local Easy easy;
  if (easy.handle) curl_easy_reset(easy.handle);
  return easy.handle;
}

// The answer's body is never read.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Non-zero abandons the transfer.
int Progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancel && static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

const char* MethodText(RequestType type) {
  switch (type) {
    case RequestType::GET:
      return "GET";
    case RequestType::POST:
      return "POST";
  }
  return "Unknown HTTP Request";
}

}  // namespace

AnalyticsRequest::AnalyticsRequest(std::string url, RequestType type, const TransferLimits& limits)
    : url_(std::move(url)), method_(MethodText(type)), limits_(limits) {}

AnalyticsRequest::~AnalyticsRequest() = default;

void AnalyticsRequest::DisableLogging() {}

void AnalyticsRequest::DisableRedirects() { followRedirects_ = false; }

void AnalyticsRequest::AddHeader(const std::string& name, const std::string& value) { headers_.emplace(name, value); }

void AnalyticsRequest::SetPostData(const void* data, uint32_t size) {
  body_.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
  bodySize_ = size;
  contentType_ = "text/plain";
}

void AnalyticsRequest::Perform(const ResponseCallback& callback) {
  long status = 0;
  if (CURL* curl = ThreadHandle()) {
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_.c_str());

    // The empty proxy also keeps libcurl from the environment's.
    std::vector<std::string> proxies;
    const bool proxied = DetectProxyForURL(url_, proxies) && !proxies.empty();
    curl_easy_setopt(curl, CURLOPT_PROXY, proxied ? proxies.front().c_str() : "");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, followRedirects_ ? 1L : 0L);

    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connectTimeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits_.totalTimeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(limits_.cancel));

    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers_) list = curl_slist_append(list, (name + ": " + value).c_str());
    if (bodySize_ != 0) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodySize_));
      list = curl_slist_append(list, ("Content-Type: " + contentType_).c_str());
    }
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

    // Exactly one attempt. The code stays 0 when no response arrived.
    curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle must not keep pointers into this request.
    curl_easy_reset(curl);
    curl_slist_free_all(list);
  }
  if (callback) callback(std::make_shared<AnalyticsResponse>(static_cast<uint32_t>(status)));
}

std::string EscapeURL(const std::string& text) {
  if (text.empty()) return text;
  // libcurl's escape ignores its handle.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return std::string();
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

}  // namespace vdk::analytics::http
