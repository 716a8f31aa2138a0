// System_URL::Transfer — one download on a curl easy handle, from its
// built request to the one `Completed` of its callback.
//
// The same object serves both kinds of download. A blocking one is driven
// by `curl_easy_perform` on the calling thread and collects the body; a
// non-blocking one is driven by the download thread's multi handle and hands
// each block to the callback as it comes. Either way curl runs one pass per
// hop: a redirect that policy allows is not reported, its body is skipped,
// and `Finish` sets the handle up for the next hop.
//
// Invariant: `Completed` is delivered exactly once, through `Complete`, and
// after it the callback is not touched again, except for the `WaitForever`
// that ends a blocking download (whose callback the caller keeps alive until
// `DownloadURL` returns).
#pragma once

#include "Packages/URL/Request.h"
#include "Packages/URL/ResponseHead.h"

#include <curl/curl.h>

namespace System_URL {

class Transfer {
 public:
  using Status = Tarnwick::URL::DownloadCallback::Status;
  enum class Next { Again, Done };

  Transfer(Tarnwick::URL::DownloadCallback* callback, Request request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Creates and sets up the curl handle; false when it cannot be had. Not
  // needed (and not possible) for a URL that is not HTTP.
  bool Prepare();
  CURL* Handle() const { return handle_; }
  const Request& GetRequest() const { return request_; }
  bool IsHTTP() const { return request_.parts.IsHTTP(); }

  // After curl ended a pass with this result: Again when a redirect was
  // taken and the handle is set up for the next pass, else Done with the
  // end delivered (and, blocking, `WaitForever` called).
  Next Finish(CURLcode result);
  // Ends a download whose URL is not HTTP: status -1, then `Failed`.
  void FinishNotHTTP();
  // Whether `Completed(Success)` was delivered.
  bool Succeeded() const { return completed_ && delivered_ == Status::Success; }

 private:
  // Growable storage of a blocking download's body.
  class Body {
   public:
    ~Body();
    bool Reserve(size_t size);
    bool Append(const char* data, size_t size);
    const char* Data() const { return data_ ? data_ : ""; }
    size_t Size() const { return size_; }

   private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };

  static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
  static size_t BodyCallback(char* data, size_t size, size_t count, void* self);
  static int ProgressCallback(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);
  // Keeps the idle clock: false once nothing moved for the idle limit.
  bool OnProgress(int64_t bytesMoved);
  size_t OnHeader(const char* line, size_t size);
  size_t OnBody(const char* data, size_t size);

  bool ConfigureHop();
  // Whether the completed head is a redirect that is followed; if so the
  // target is remembered for `Finish`.
  bool PlanRedirect();
  // Reports the final head to the callback; false when the status ends the
  // download (its `Completed` then delivered).
  bool Report();
  Next FinishBlocking(CURLcode result);
  void Complete(Status status);

  Tarnwick::URL::DownloadCallback* callback_;
  Request request_;
  CURL* handle_ = nullptr;
  curl_slist* headerList_ = nullptr;
  ResponseHead head_;
  int redirects_ = 0;
  bool redirecting_ = false;
  std::string redirectTarget_;
  UrlParts redirectParts_;
  bool completed_ = false;
  Status delivered_ = Status::Failed;
  // Blocking only: the pass was ended on purpose (a status that needs no
  // body, or no memory for it), not by a transport failure.
  bool endedHere_ = false;
  bool outOfMemory_ = false;
  // The idle clock of the current hop: bytes moved so far (both ways) and
  // the millisecond clock at the last movement, head lines included.
  bool idleClockRunning_ = false;
  bool idleTimedOut_ = false;
  int64_t bytesMoved_ = 0;
  uint32_t lastActivity_ = 0;
  Body body_;
};

// The process-wide cookie store that downloads share unless `NoCookies`.
CURLSH* CookieShare();

}  // namespace System_URL
