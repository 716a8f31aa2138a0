// Manifests fetched over HTTP: the download callback, the attempts with
// their growing pauses and capped time-outs within the read's time budget,
// and the digest check of what arrived.
#include "Packages/Streaming/Manifest/ManifestInfo.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/Time.h"

#include <algorithm>

namespace System_Streaming {

HttpCallback::HttpCallback() {
  received.reserve(1024);
  Tarnwick::Lock::EventCreate(completed);
}

HttpCallback::~HttpCallback() { Tarnwick::Lock::EventDestroy(completed); }

// Two different reasons end a download here, and they are kept apart: `stop` is the cancel flag,
// `pastDeadline` is raised only when a running budget reaches zero. `ReadIndirect` reads both
// after its wait to tell a cancelled read from one that ran out of time.
bool HttpCallback::Stop() {
  if (stop.load()) return true;
  if (HasBudget() && BudgetLeft() == 0) {
    pastDeadline.store(true);
    return true;
  }
  return false;
}

void HttpCallback::WaitForever() { Tarnwick::Lock::EventWaitForever(completed); }

bool HttpCallback::ReceivedData(const void* data, int64_t length) {
  if (length < 1) return true;
  // A text this large is no manifest; refusing it ends the download.
  if (static_cast<int64_t>(received.size()) + length > Tarnwick::Streaming::ManifestInfo::kMaxManifestBytes) {
    return false;
  }
  received.append(static_cast<const char*>(data), static_cast<size_t>(length));
  receivedCount = static_cast<int32_t>(received.size());
  return true;
}

// The status is stored before the event is set, because the waiting thread reads it as soon as it
// wakes.
void HttpCallback::Completed(Status result) {
  status.store(result);
  Tarnwick::Lock::EventSet(completed);
}

// Neither `stop` nor `pastDeadline` is touched, so a cancel outlasts the reset.
void HttpCallback::Reset() {
  received.clear();
  receivedCount = 0;
  status.store(0);
  timeoutMs = 60000;
  // A completion left over from an earlier download must not end the next wait.
  Tarnwick::Lock::EventWait(0, completed);
}

void HttpCallback::StartBudget(uint32_t milliseconds) {
  pastDeadline.store(false);
  // A deadline of 0 means that no budget runs, so the low bit is forced on; this lengthens the
  // budget by at most one millisecond.
  deadlineMs.store((Tarnwick::Time::Milliseconds() + milliseconds) | 1);
}

void HttpCallback::EndBudget() { deadlineMs.store(0); }

// Returns UINT32_MAX without a budget, so it drops out of the `std::min` calls in `ReadIndirect`.
// The signed difference survives a wrap of the 32-bit clock: deadline 5 at time 4294967291 leaves
// 10. Budgets must stay below 2^31 ms, or they read as used up.
uint32_t HttpCallback::BudgetLeft() const {
  const uint32_t deadline = deadlineMs.load();
  if (deadline == 0) return UINT32_MAX;
  const auto left = static_cast<int32_t>(deadline - Tarnwick::Time::Milliseconds());
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

}  // namespace System_Streaming

namespace Tarnwick::Streaming {
namespace {

void Report(int32_t code, const char* text, int32_t category) { File::AddToLastErrorStack(code, text, category); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lifts a time budget that this read set up itself, however it ends.
class ScopedBudget {
 public:
  // A manifest included by another is read while the outer read's budget still runs. It finds that
  // budget, leaves `own_` false and shares the time left, so nesting cannot extend the total.
  explicit ScopedBudget(System_Streaming::HttpCallback& download) : download_(download), own_(!download.HasBudget()) {
    if (own_) download_.StartBudget(ManifestInfo::s_readBudgetMs.load());
  }
  ~ScopedBudget() {
    if (own_) download_.EndBudget();
  }
  ScopedBudget(const ScopedBudget&) = delete;
  ScopedBudget& operator=(const ScopedBudget&) = delete;

 private:
  System_Streaming::HttpCallback& download_;
  bool own_;
};

}  // namespace

// Takes the expected digest from the 32 hex digits after the last dash of the file name; whatever
// follows them is ignored. A name with fewer than 32 characters after the dash passes with a
// warning, while a long enough one with a non-hex character fails.
bool ManifestInfo::ValidateMD5(const char* path, const void* data, size_t size) {
  const char* name = path ? path : "";
  for (const char* p = name; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  const char* dash = String::FindReverse(name, '-');
  if (!dash || String::Length(dash + 1) < 32) {
    Report(0, String::QuickFormat<1024>("%s - Warning, failed to find MD5 from %s", "ValidateMD5", path ? path : ""),
           Debug::kCategoryStreaming);
    return true;
  }
  Util::Digest<16> expected;
  for (int i = 0; i < 16; ++i) {
    const int high = HexValue(dash[1 + 2 * i]);
    const int low = HexValue(dash[2 + 2 * i]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    expected.bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  const Util::Digest<16> actual = DigestOf(data, size);
  return actual == expected;
}

void ManifestInfo::DisableReadIndirectFile() { m_download->stop.store(true); }

bool ManifestInfo::ReadIndirect(const char* url, ReadContext& context) {
  URL::UrlToServerList split(url);
  return ReadIndirect(split.list, split.article.c_str(), context);
}

// Makes up to ten attempts; a download that does not start, ends with an error status or fails the
// digest check is tried again. Once a text passes, the result of `Parse` is final and is not
// retried.
bool ManifestInfo::ReadIndirect(URL::ServerList* list, const char* path, ReadContext& context) {
  System_Streaming::HttpCallback& download = *m_download;
  if (!list || download.stop.load()) return false;
  ScopedBudget budget(download);
  download.Reset();
  const auto budgetUsedUp = [&] {
    Report(0, String::QuickFormat<1024>("FileManifest::ReadIndirectFile - time budget used up - %s", path),
           Debug::kCategoryStreaming);
    return false;
  };

  uint32_t timeoutMs = download.timeoutMs;
  uint32_t pauseMs = 100;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const uint32_t left = download.BudgetLeft();
    if (left == 0) return budgetUsedUp();
    // Each attempt starts empty, or the part left by a failed one would be joined to the new text.
    download.received.clear();
    download.receivedCount = 0;
    download.status.store(0);
    download.SetTimeOutValue(std::min({timeoutMs, s_attemptTimeoutCapMs.load(), left}));
    const bool started = URL::DownloadURL(list, path, &download, 1000);
    if (started) Lock::EventWaitForever(download.completed);
    const int32_t status = download.status.load();

    if (started && download.stop.load()) {
      Report(0, "FileManifest::ReadIndirectFile - DownloadURL canceled", Debug::kCategoryStreaming);
      return false;
    }
    if (started && download.pastDeadline.load()) return budgetUsedUp();
    if (started && status != 0) {
      Report(status,
             String::QuickFormat<1024>("%s - HTTP Download failed for %s. Error Code: %d", "ReadIndirectFile", path,
                                       static_cast<int>(status)),
             Debug::kCategoryHTTP);
    } else if (started && !ValidateMD5(path, download.received.data(), download.received.size())) {
      Report(0, String::QuickFormat<1024>("%s - MD5 validation failed for %s", "ReadIndirectFile", path),
             Debug::kCategoryStreaming);
    } else if (started) {
      // What this text includes is read with the same callback: the text
      // moves out of it first.
      Tarnwick::string text = std::move(download.received);
      download.received = Tarnwick::string();
      ReadContext child;
      child.depth = context.depth;
      child.chain = context.chain;
      {
        // The lock covers only the copying of the names and is released before `Parse`, which may
        // start further downloads.
        Lock::ScopedMutex hold(list->mutex);
        for (const URL::ServerList::Entry& entry : list->entries) child.origin.push_back(entry.first);
      }
      return Parse(text.data(), text.size(), child);
    }

    // Only a time-out lengthens the next attempt's limit; other failures keep it.
    if (status == URL::DownloadCallback::TimedOut) timeoutMs = std::min(timeoutMs * 2, s_attemptTimeoutCapMs.load());
    // The pauses run 100, 200, 400 ms and so on, cut to the budget left, with none after the tenth
    // attempt.
    if (attempt + 1 < 10) Process::Sleep(std::min(pauseMs, download.BudgetLeft()));
    pauseMs *= 2;
  }
  // Zero here means that the last attempt did not start or failed its digest check.
  const int32_t status = download.status.load();
  if (status != 0) {
    Report(status, String::QuickFormat<1024>("FileManifest::ReadIndirectFile - DownloadURL failed - %s", path),
           Debug::kCategoryStreaming);
  } else {
    Report(0, "FileManifest::ReadIndirectFile - DownloadURL failed with no error", Debug::kCategoryStreaming);
  }
  return false;
}

}  // namespace Tarnwick::Streaming
