// Tarnwick::URL::MultiServerCallback — one attempt of a multi-server
// download on one server of a list — and the seams of the server lists.
//
// An attempt stands between the download machinery and the caller's
// callback: it passes the download on, feeds the server's statistics, and
// signals the multi-server loop when the server shows a sign of life. The
// loop gives up on an attempt whose server stays silent past the per-server
// time-out and moves on to the next server; the abandoned transfer runs on
// until its next block, which it refuses.
//
// Who owns the caller's callback is decided once, by compare-and-swap on the
// attempt's state, so that an attempt given up on can never reach the
// caller, not even with a notification already on its way:
//   Pending --first notification (download thread)--> Live
//   Pending --time-out (loop)-----------------------> Abandoned
//   Pending --host not found / no connection, while
//             further servers remain (download thread)--> FailedFast
// Only a Live attempt notifies the caller; request getters, which the
// caller's thread asks while the attempt starts, are answered by the caller
// while the attempt is Pending or Live.
//
// An attempt is counted twice on creation: once for the download in flight
// (dropped after `Completed`, or when the download could not be started) and
// once for the loop that started it.
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/URL.h"

#include <atomic>
#include <vector>

namespace Tarnwick::URL {

class MultiServerCallback final : public DownloadCallback {
 public:
  // An attempt of the caller's download on the server of that URL (whose
  // requests name `host` when it is not empty); `last` says that no further
  // server follows it.
  MultiServerCallback(DownloadCallback* caller, const Tarnwick::string& serverUrl, const Tarnwick::string& host,
                      ServerList* list, bool last);

  // Waits up to the time-out for a sign of life (an answer or the end).
  bool WaitForConnection(uint32_t timeoutMs);
  // Gives up on a silent attempt; false when it came alive or failed fast
  // first.
  bool Abandon();
  // The server failed before answering and the download moved on.
  bool FailedFast() const { return state_.load() == kFailedFast; }
  // Whether the caller's callback is still reached and wants to block.
  bool CallbackShouldBlock();
  // Waits until the attempt has ended and returns the status it delivered
  // to the caller (-1 when it delivered none).
  int32_t WaitFinished();
  void AddRef() { Lock::Atomic::Increment(&references_); }
  void RemoveRef();

  const char* WantIfModifiedSince() override;
  bool WantData() override;
  void GetLastModified(const char* value) override;
  void GetContentLength(int64_t length) override;
  void GetContentRange(int64_t first, int64_t last, int64_t length) override;
  void ConnectedOK() override;
  void GetHTTPStatusCode(int32_t code) override;
  uint32_t GetTimeout() override;
  ByteRange GetByteRange() override;
  const char* GetAuthorizationKey() override;
  const HeaderMap* GetCustomHeaders() override;
  bool Stop() override;
  bool ShouldBlock() override { return false; }
  void WaitForever() override;
  const char* GetPostData() override;
  const char* GetPostContentType() override;
  const char* GetVerb() override;
  bool BypassProxy() override;
  const char* GetUserAgent() override { return hasUserAgent_ ? userAgent_.c_str() : nullptr; }
  Cookie GetCookie() override;
  bool NoCookies() override;
  bool ReceivedData(const void* data, int64_t length) override;
  void Completed(Status status) override;

 private:
  enum State : int { kPending, kLive, kAbandoned, kFailedFast };

  ~MultiServerCallback() override;
  // Request getters are the caller's until the attempt is given up on.
  bool Forwarding() const {
    const int state = state_.load();
    return state == kPending || state == kLive;
  }
  // A notification from the download thread: true when it may go to the
  // caller (the attempt is, or has now become, Live).
  bool Claim();

  DownloadCallback* caller_;
  Lock::RecycledEvent signOfLife_;
  Lock::RecycledEvent finished_;
  std::atomic<int> state_{kPending};
  std::atomic<int32_t> delivered_{-1};
  std::atomic<int32_t> references_{2};
  const bool last_;
  Tarnwick::string serverUrl_;
  Tarnwick::string host_;
  bool hasUserAgent_ = false;
  Tarnwick::string userAgent_;
  ServerList* list_;
  uint64_t start_;
  int64_t bytesReceived_ = 0;
  bool headersBuilt_ = false;
  HeaderMap headers_;
};

}  // namespace Tarnwick::URL

namespace System_URL {

// How server lists resolve a host name into IPv4 address texts.
using Resolver = bool (*)(const char* host, std::vector<Tarnwick::string>& addresses);
// Installs a resolver (null: the system's again), for tests that need a
// name with several addresses.
void SetResolver(Resolver resolver);

}  // namespace System_URL
