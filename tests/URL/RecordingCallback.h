// A download callback for the tests: its request settings are plain fields,
// and it records every notification (as text, in order) with the body, the
// thread each arrived on and the number of completions.
#pragma once

#include "Tarnwick/URL.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestURL {

using Tarnwick::URL::DownloadCallback;

// One mutex guards everything recorded, so a test can query the object while the transfer reports
// from another thread. The public settings are not guarded against a concurrent write: set them
// before handing the object to a transfer. Recorded values are read through the accessors, each of
// which locks and returns a copy.
class RecordingCallback : public DownloadCallback {
 public:
  // ---- Request settings (defaults: those of the base class) ----
  const char* ifModifiedSince = nullptr;
  bool wantData = true;
  uint32_t timeout = 60000;
  ByteRange range{-1, -1};
  const char* authorization = nullptr;
  // Separates "no map" from "an empty map": when false the transfer gets null, when true it gets
  // `customHeaders` even if nothing was put in it.
  bool useCustomHeaders = false;
  Tarnwick::URL::HeaderMap customHeaders;
  bool block = false;
  const char* postData = nullptr;
  const char* postType = nullptr;
  const char* verb = nullptr;  // null: the base rule
  bool bypassProxy = false;
  // A flag of its own is needed because null is a possible answer here: with it set and `agent`
  // left null, GetUserAgent returns null instead of the base class's agent.
  bool overrideAgent = false;
  const char* agent = nullptr;
  Cookie cookie{nullptr, nullptr};
  bool noCookies = false;
  // ---- Answers to the transfer ----
  bool accept = true;        // what ReceivedData returns
  // Negative means never. With 0, Stop() is true before any data; with 2, it turns true once the
  // second ReceivedData call has been counted.
  int stopAfterBlocks = -1;  // Stop() turns true once this many blocks came
  // When false, Body() stays empty while Blocks() and Bytes() still count, which spares memory on
  // large transfers.
  bool keepBody = true;

  const char* WantIfModifiedSince() override { return ifModifiedSince; }
  bool WantData() override { return wantData; }
  uint32_t GetTimeout() override { return timeout; }
  ByteRange GetByteRange() override { return range; }
  const char* GetAuthorizationKey() override { return authorization; }
  const Tarnwick::URL::HeaderMap* GetCustomHeaders() override { return useCustomHeaders ? &customHeaders : nullptr; }
  bool ShouldBlock() override { return block; }
  const char* GetPostData() override { return postData; }
  const char* GetPostContentType() override { return postType; }
  // The qualified call reaches the base version; an unqualified one would recurse into this
  // override.
  const char* GetVerb() override { return verb ? verb : DownloadCallback::GetVerb(); }
  bool BypassProxy() override { return bypassProxy; }
  const char* GetUserAgent() override { return overrideAgent ? agent : DownloadCallback::GetUserAgent(); }
  Cookie GetCookie() override { return cookie; }
  bool NoCookies() override { return noCookies; }

  // `value` must not be null, since a std::string is built from it.
  void GetLastModified(const char* value) override { Record("last-modified " + std::string(value)); }
  void GetContentLength(int64_t length) override { Record("content-length " + std::to_string(length)); }
  void GetContentRange(int64_t first, int64_t last, int64_t length) override {
    Record("content-range " + std::to_string(first) + " " + std::to_string(last) + " " + std::to_string(length));
  }
  void ConnectedOK() override { Record("connected"); }
  void GetHTTPStatusCode(int32_t code) override { Record("status " + std::to_string(code)); }

  void WaitForever() override { Record("wait"); }

  // Once true it stays true, because blocks_ only grows, unless a test changes the limit.
  bool Stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopAfterBlocks >= 0 && blocks_ >= stopAfterBlocks;
  }

  // The block is counted and stored before the answer is given, so a refused block (`accept`
  // false) still shows in Blocks(), Bytes() and Body(). Data adds no entry to Events().
  bool ReceivedData(const void* data, int64_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++blocks_;
    bytes_ += length;
    if (keepBody) body_.append(static_cast<const char*>(data), static_cast<size_t>(length));
    // Overwritten by each block, so DataThread() names the thread of the latest one.
    dataThread_ = std::this_thread::get_id();
    return accept;
  }

  // Appends to events_ directly, because Record would lock the non-recursive mutex_ a second time.
  // Event, status, count and thread change under one lock, so a woken waiter sees them together.
  // The status is recorded as its number.
  void Completed(Status status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("completed " + std::to_string(status));
    status_ = status;
    ++completions_;
    completedThread_ = std::this_thread::get_id();
    changed_.notify_all();
  }

  // Waits until `Completed` has come; false after the time limit.
  bool WaitCompleted(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a completion that came before the wait began, as well as spurious
    // wakeups. At the limit its last value is returned.
    return changed_.wait_for(lock, limit, [this] { return completions_ > 0; });
  }

  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Reads Failed until a completion arrives, so check WaitCompleted or Completions() before
  // trusting a failure.
  Status LastStatus() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  int Completions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
  }
  int Blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  int64_t Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  std::string Body() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_;
  }
  // Until Completed runs this is a default-constructed id, which equals that of no running thread.
  std::thread::id CompletedThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completedThread_;
  }
  std::thread::id DataThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dataThread_;
  }

 private:
  // Must not be called with mutex_ held. The text is built by the caller before the lock is taken.
  void Record(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }

  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  Status status_ = Failed;
  int completions_ = 0;
  int blocks_ = 0;
  int64_t bytes_ = 0;
  std::string body_;
  std::thread::id completedThread_;
  std::thread::id dataThread_;
};

}  // namespace TestURL
