// One download on a curl easy handle: request set-up, the head and body
// callbacks, redirects, and the mapping of outcomes to statuses.
#include "Packages/URL/Transfer.h"

#include "Tarnwick/Memory.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Time.h"

#include <algorithm>
#include <utility>

namespace System_URL {
namespace {

using Tarnwick::URL::DownloadCallback;
using Status = DownloadCallback::Status;

// Bytes curl hands over per block.
constexpr long kBlockSize = 256 * 1024;
// A blocking download reserves room for an announced "Content-Length" up to
// this size (address space only, until the bytes come); a body that grows
// beyond it, or has no length, grows by doubling.
constexpr int64_t kMaxReserve = int64_t{1} << 30;

bool IsRedirect(int32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool Is2xx(int32_t status) { return status >= 200 && status <= 299; }

Status StatusOfResponse(int32_t code) {
  switch (code) {
    case 404: return Status::NotFound;
    case 403: return Status::Forbidden;
    case 400: return Status::BadRequest;
    case 304: return Status::NotModified;
    default: return Status::Failed;
  }
}

// The status of a non-blocking download that curl ended with an error.
Status StatusOfError(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Status::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Status::LookupFailed;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Status::NoConnection;
    default:
      return Status::Failed;
  }
}

// curl's own low-speed limit: under 1 byte/s for this many seconds. It
// averages over several seconds, so it is only the backstop a second behind
// the exact idle limit; it also has curl wake an idle transfer every second,
// which is what runs the exact check.
long BackstopSeconds(uint32_t idleLimitMs) { return (static_cast<long>(idleLimitMs) + 999) / 1000 + 1; }

}  // namespace

Transfer::Body::~Body() { Tarnwick::Memory::Free(data_); }

bool Transfer::Body::Reserve(size_t size) {
  if (size <= capacity_) return true;
  void* grown = Tarnwick::Memory::Reallocate(data_, size);
  if (!grown) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = size;
  return true;
}

bool Transfer::Body::Append(const char* data, size_t size) {
  if (size > SIZE_MAX - size_) return false;
  if (size_ + size > capacity_ && !Reserve(std::max(size_ + size, capacity_ * 2))) return false;
  Tarnwick::String::MemCopy(data_ + size_, data, size);
  size_ += size;
  return true;
}

Transfer::Transfer(DownloadCallback* callback, Request request)
    : callback_(callback), request_(std::move(request)) {}

Transfer::~Transfer() {
  if (handle_) curl_easy_cleanup(handle_);
  curl_slist_free_all(headerList_);
}

bool Transfer::Prepare() {
  handle_ = curl_easy_init();
  if (!handle_) return false;
  CURL* h = handle_;
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PRIVATE, this);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::BodyCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::ProgressCallback);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBlockSize);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.idleLimitMs));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, BackstopSeconds(request_.idleLimitMs));
  if (request_.bypassProxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!request_.noCookies) {
    curl_easy_setopt(h, CURLOPT_SHARE, CookieShare());
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // switches the cookie engine on
  }
  return ConfigureHop();
}

// Sets what may change from one hop to the next: URL, verb, body, headers.
// (Not `curl_easy_reset`: it would leak curl's list of cookie files.)
bool Transfer::ConfigureHop() {
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  const auto add = [this](const std::string& line) {
    curl_slist* grown = curl_slist_append(headerList_, line.c_str());
    if (grown) headerList_ = grown;
    return grown != nullptr;
  };
  bool ok = true;
  for (const auto& [name, value] : request_.headers) {
    // curl's syntax for a header with an empty value is "Name;".
    ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before a body.
  ok = ok && add("Expect:");

  CURL* h = handle_;
  const std::string& verb = request_.verb;
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (verb == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request_.hasBody || verb == "POST" || verb == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body.c_str());
    if (verb != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    // Without a body of ours curl would announce a form.
    if (!request_.hasBody) ok = ok && add("Content-Type:");
  } else if (verb != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList_);
  return ok && curl_easy_setopt(h, CURLOPT_URL, request_.url.c_str()) == CURLE_OK;
}

size_t Transfer::HeaderCallback(char* data, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->OnHeader(data, size * count);
}

size_t Transfer::BodyCallback(char* data, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->OnBody(data, size * count);
}

int Transfer::ProgressCallback(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  return static_cast<Transfer*>(self)->OnProgress(received + sent) ? 0 : 1;
}

bool Transfer::OnProgress(int64_t bytesMoved) {
  const uint32_t now = Tarnwick::Time::Milliseconds();
  if (!idleClockRunning_ || bytesMoved != bytesMoved_) {
    idleClockRunning_ = true;
    bytesMoved_ = bytesMoved;
    lastActivity_ = now;
    return true;
  }
  if (now - lastActivity_ <= request_.idleLimitMs) return true;
  idleTimedOut_ = true;
  return false;
}

size_t Transfer::OnHeader(const char* line, size_t size) {
  lastActivity_ = Tarnwick::Time::Milliseconds();
  if (completed_) return 0;
  if (!head_.Feed(line, size) || PlanRedirect()) return size;
  if (!request_.blocking) return Report() ? size : 0;
  // Blocking: the head is reported after the pass; only a 2xx body is kept.
  if (!Is2xx(head_.Status())) {
    endedHere_ = true;
    return 0;
  }
  if (const std::string* length = head_.Find("Content-Length")) {
    const int64_t announced = ParseInteger(*length);
    if (announced > 0) body_.Reserve(static_cast<size_t>(std::min(announced, kMaxReserve)));
  }
  return size;
}

size_t Transfer::OnBody(const char* data, size_t size) {
  if (redirecting_) return size;  // the body of a redirect is not the download's
  if (completed_) return 0;
  if (request_.blocking) {
    if (body_.Append(data, size)) return size;
    outOfMemory_ = endedHere_ = true;
    return 0;
  }
  const bool accepted = callback_->ReceivedData(data, static_cast<int64_t>(size));
  const bool stop = callback_->Stop();
  if (stop || !accepted) {
    Complete(stop ? Status::Stopped : Status::Aborted);
    return 0;
  }
  return size;
}

bool Transfer::PlanRedirect() {
  const int32_t status = head_.Status();
  const std::string* location = head_.Find("Location");
  if (!IsRedirect(status) || !location) return false;
  std::string target;
  UrlParts parts;
  if (!ResolveLocation(request_.url, *location, target) || !ParseURL(target, parts) ||
      !RedirectAllowed(request_.parts, parts, redirects_)) {
    return false;  // the redirect's own answer is final
  }
  redirecting_ = true;
  redirectTarget_ = std::move(target);
  redirectParts_ = std::move(parts);
  return true;
}

bool Transfer::Report() {
  const int32_t status = head_.Status();
  callback_->GetHTTPStatusCode(status);
  if (!Is2xx(status)) {
    Complete(StatusOfResponse(status));
    return false;
  }
  callback_->ConnectedOK();
  for (const auto& [name, value] : head_.HeaderLines()) {
    if (Tarnwick::String::EqualI(name.c_str(), "Last-Modified")) {
      callback_->GetLastModified(value.c_str());
    } else if (Tarnwick::String::EqualI(name.c_str(), "Content-Length")) {
      callback_->GetContentLength(ParseInteger(value));
    } else if (Tarnwick::String::EqualI(name.c_str(), "Content-Range")) {
      int64_t first, last, length;
      ParseContentRange(value, first, last, length);
      callback_->GetContentRange(first, last, length);
    }
  }
  return true;
}

Transfer::Next Transfer::Finish(CURLcode result) {
  if (completed_) return Next::Done;
  if (idleTimedOut_ && result == CURLE_ABORTED_BY_CALLBACK) result = CURLE_OPERATION_TIMEDOUT;
  if (redirecting_ && result == CURLE_OK) {
    request_.Redirect(redirectTarget_, redirectParts_, head_.Status());
    ++redirects_;
    redirecting_ = false;
    idleClockRunning_ = false;
    head_.Reset();
    if (ConfigureHop()) return Next::Again;
    result = CURLE_OUT_OF_MEMORY;
  }
  if (request_.blocking) return FinishBlocking(result);
  if (result != CURLE_OK) {
    Complete(StatusOfError(result));
  } else if (!head_.Complete()) {
    callback_->GetHTTPStatusCode(-1);
    Complete(Status::Failed);
  } else {
    Complete(Status::Success);
  }
  return Next::Done;
}

Transfer::Next Transfer::FinishBlocking(CURLcode result) {
  if (result != CURLE_OK && !endedHere_) {
    Complete(Status::NoConnection);
  } else if (outOfMemory_) {
    Complete(Status::Failed);
  } else if (!head_.Complete()) {
    callback_->GetHTTPStatusCode(-1);
    Complete(Status::Failed);
  } else if (Report()) {
    const bool accepted = callback_->ReceivedData(body_.Data(), static_cast<int64_t>(body_.Size()));
    Complete(accepted ? Status::Success : Status::Aborted);
  }
  callback_->WaitForever();
  return Next::Done;
}

void Transfer::FinishNotHTTP() {
  callback_->GetHTTPStatusCode(-1);
  Complete(Status::Failed);
  if (request_.blocking) callback_->WaitForever();
}

void Transfer::Complete(Status status) {
  completed_ = true;
  delivered_ = status;
  callback_->Completed(status);
}

}  // namespace System_URL
