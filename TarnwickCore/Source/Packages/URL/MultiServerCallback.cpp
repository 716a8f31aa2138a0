// One attempt of a multi-server download: passing the download on while the
// attempt carries it, and the statistics of its server.
#include "Packages/URL/MultiServer.h"

#include "Tarnwick/Time.h"

#include <algorithm>

namespace Tarnwick::URL {
namespace {

// Statuses that count as a failure of the server.
bool IsFailure(DownloadCallback::Status status) {
  switch (status) {
    case DownloadCallback::Failed:
    case DownloadCallback::TimedOut:
    case DownloadCallback::NotFound:
    case DownloadCallback::Forbidden:
    case DownloadCallback::LookupFailed:
    case DownloadCallback::NoConnection:
      return true;
    default:
      return false;
  }
}

}  // namespace

MultiServerCallback::MultiServerCallback(DownloadCallback* caller, const Tarnwick::string& serverUrl,
                                         const Tarnwick::string& host, ServerList* list, bool last)
    : caller_(caller),
      last_(last),
      serverUrl_(serverUrl),
      host_(host),
      list_(list),
      start_(Time::Nanoseconds()) {
  if (const char* agent = caller_->GetUserAgent()) {
    hasUserAgent_ = true;
    userAgent_ = agent;
  }
  Lock::Atomic::Increment(&list_->count);
}

MultiServerCallback::~MultiServerCallback() { list_->Release(); }

void MultiServerCallback::RemoveRef() {
  if (Lock::Atomic::Decrement(&references_) == 0) delete this;
}

bool MultiServerCallback::WaitForConnection(uint32_t timeoutMs) { return Lock::EventWait(timeoutMs, signOfLife_.event); }

bool MultiServerCallback::Abandon() {
  int expected = kPending;
  return state_.compare_exchange_strong(expected, kAbandoned);
}

bool MultiServerCallback::Claim() {
  int expected = kPending;
  return state_.compare_exchange_strong(expected, kLive) || expected == kLive;
}

bool MultiServerCallback::CallbackShouldBlock() { return Forwarding() && caller_->ShouldBlock(); }

int32_t MultiServerCallback::WaitFinished() {
  Lock::EventWaitForever(finished_.event);
  return delivered_.load();
}

const char* MultiServerCallback::WantIfModifiedSince() { return Forwarding() ? caller_->WantIfModifiedSince() : nullptr; }
bool MultiServerCallback::WantData() { return Forwarding() && caller_->WantData(); }
uint32_t MultiServerCallback::GetTimeout() { return Forwarding() ? caller_->GetTimeout() : 60000; }
DownloadCallback::ByteRange MultiServerCallback::GetByteRange() {
  return Forwarding() ? caller_->GetByteRange() : ByteRange{-1, -1};
}
const char* MultiServerCallback::GetAuthorizationKey() { return Forwarding() ? caller_->GetAuthorizationKey() : nullptr; }
const char* MultiServerCallback::GetPostData() { return Forwarding() ? caller_->GetPostData() : nullptr; }
const char* MultiServerCallback::GetPostContentType() { return Forwarding() ? caller_->GetPostContentType() : nullptr; }
const char* MultiServerCallback::GetVerb() { return Forwarding() ? caller_->GetVerb() : DownloadCallback::GetVerb(); }
bool MultiServerCallback::BypassProxy() { return !Forwarding() || caller_->BypassProxy(); }
DownloadCallback::Cookie MultiServerCallback::GetCookie() {
  return Forwarding() ? caller_->GetCookie() : Cookie{nullptr, nullptr};
}
bool MultiServerCallback::NoCookies() { return !Forwarding() || caller_->NoCookies(); }

const HeaderMap* MultiServerCallback::GetCustomHeaders() {
  if (!headersBuilt_) {
    headersBuilt_ = true;
    if (Forwarding()) {
      if (const HeaderMap* own = caller_->GetCustomHeaders()) headers_ = *own;
    }
    const bool callerNamesHost = std::any_of(headers_.begin(), headers_.end(), [](const auto& header) {
      return String::EqualI(header.first.c_str(), "Host");
    });
    if (!host_.empty() && !callerNamesHost) headers_["Host"] = host_;
  }
  return &headers_;
}

void MultiServerCallback::WaitForever() {
  if (Forwarding()) caller_->WaitForever();
}

bool MultiServerCallback::Stop() { return !Claim() || caller_->Stop(); }

void MultiServerCallback::GetLastModified(const char* value) {
  if (Claim()) caller_->GetLastModified(value);
}

void MultiServerCallback::GetContentLength(int64_t length) {
  if (Claim()) caller_->GetContentLength(length);
}

void MultiServerCallback::GetContentRange(int64_t first, int64_t last, int64_t length) {
  if (Claim()) caller_->GetContentRange(first, last, length);
}

void MultiServerCallback::GetHTTPStatusCode(int32_t code) {
  if (Claim()) caller_->GetHTTPStatusCode(code);
}

bool MultiServerCallback::ReceivedData(const void* data, int64_t length) {
  bytesReceived_ += length;
  return Claim() && caller_->ReceivedData(data, length);
}

void MultiServerCallback::ConnectedOK() {
  {
    Lock::ScopedMutex lock(list_->mutex);
    auto entry = list_->Find(serverUrl_.c_str());
    if (entry != list_->entries.end()) {
      ServerList::Rank& rank = entry->second;
      rank.connectionTime.AddSample(static_cast<double>(Time::Nanoseconds() - start_ + 1));
      rank.maxConnectionTime = std::max(rank.maxConnectionTime, rank.connectionTime.GetAverage());
    }
  }
  if (Claim()) {
    Lock::EventSet(signOfLife_.event);
    caller_->ConnectedOK();
  }
}

void MultiServerCallback::Completed(Status status) {
  {
    Lock::ScopedMutex lock(list_->mutex);
    auto entry = list_->Find(serverUrl_.c_str());
    if (entry != list_->entries.end()) {
      ServerList::Rank& rank = entry->second;
      if (IsFailure(status)) {
        rank.failures += 1.0;
      } else if (status == Success) {
        rank.transferRate.AddSample(static_cast<double>(bytesReceived_) * 1e9 /
                                    static_cast<double>(Time::Nanoseconds() - start_ + 1));
        rank.maxRate = std::max(rank.maxRate, rank.transferRate.GetAverage());
        list_->UpdateMaxRate(rank.transferRate.GetAverage());
      }
    }
  }

  // A server that could not be reached hands the download on at once,
  // unless no other server is left to take it.
  bool forward;
  if ((status == LookupFailed || status == NoConnection) && !last_) {
    int expected = kPending;
    forward = !state_.compare_exchange_strong(expected, kFailedFast) && expected == kLive;
  } else {
    forward = Claim();
  }
  if (forward) {
    delivered_.store(status);
    caller_->Completed(status);
  }
  Lock::EventSet(signOfLife_.event);
  Lock::EventSet(finished_.event);
  RemoveRef();
}

}  // namespace Tarnwick::URL
