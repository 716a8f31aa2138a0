// The streaming transport: the scheme table, local reads, and ranged HTTP
// reads of plain files and of the MD5-record layout with its part files.
#include "Packages/Streaming/Transport/Transport.h"

#include "Packages/Streaming/Layer/LowerStack.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/Streaming.h"
#include "Tarnwick/Thread.h"
#include "Tarnwick/Util/Digest.h"

#include <algorithm>
#include <cstring>

namespace Tarnwick::Streaming::Transport {
namespace {

constexpr int32_t kDigestChars = 32;

Thread::TLSSlot s_receiveBuffer;

// The calling thread's receive buffer; null when none can be had.
Tarnwick::string* ReceiveBuffer() {
  using Object = Thread::LocalObject<Tarnwick::string>;
  return static_cast<Tarnwick::string*>(
      Thread::RegisterLocalStorage(s_receiveBuffer, &Object::New, nullptr, &Object::Delete));
}

// Both letter cases are accepted. Any other character, a terminating zero included, gives -1,
// which DigestMatches takes as a mismatch.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the 32 characters spell the digest.
bool DigestMatches(const char* hex, const Util::Digest<16>& digest) {
  for (int i = 0; i < 16; ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    // The first digit of a pair is the high half of the byte: "a7" gives 10 << 4 | 7 = 167. The
    // sign test comes first, so a -1 is never shifted into a value.
    if (high < 0 || low < 0 || digest.bytes[i] != (high << 4 | low)) return false;
  }
  return true;
}

// Why a read failed, for its record.
enum class Failure { kNone, kNotStarted, kShort, kUnsuccessful, kDigest, kCopiedShort };

const char* FailureText(Failure kind, int32_t completionStatus) {
  switch (kind) {
    case Failure::kNotStarted: return "DownloadURL failed with no error";
    case Failure::kShort: return "Downloaded smaller than expected";
    case Failure::kUnsuccessful:
      return completionStatus == URL::DownloadCallback::TimedOut   ? "DownloadURL failed - Timed out"
             : completionStatus == URL::DownloadCallback::NotFound ? "DownloadURL failed - File not found"
                                                                   : "DownloadURL failed";
    case Failure::kDigest: return "MD5 check failed";
    case Failure::kCopiedShort: return "Copied smaller than expected";
    // ReadHttp gets here with kNone when a read yields no piece to download.
    default: return "Unknown error";
  }
}

// A null callback means that no download was tried. Both status codes are then reported as 0.
void ReportFailure(Failure kind, const Manifests::TransportInfo& info, const TransportHttpCallback* callback) {
  const int32_t completion = callback ? callback->completionStatus.load() : 0;
  const int32_t http = callback ? callback->httpStatus.load() : 0;
  File::AddToLastErrorStack(completion,
                            String::QuickFormat<1024>("%s - %s (%d)", FailureText(kind, completion), info.url.c_str(),
                                                      static_cast<int>(http)),
                            Debug::kCategoryHTTP);
}

}  // namespace

TransportGlobals& Globals() {
  static Lock::ConstructOnce<TransportGlobals> globals;
  return *globals.Get();
}

void SetCookie(const char* name, const char* value) {
  TransportGlobals& globals = Globals();
  Lock::ScopedMutex hold(globals.cookieMutex.mutex);
  // A null argument leaves the stored half as it was; an empty string clears it. Both halves
  // change under one lock, so ReadHttp, which copies them under the same lock, cannot pair a new
  // name with an old value.
  if (name) globals.cookieName = name;
  if (value) globals.cookieValue = value;
}

void SetBlockDownload(bool block) { Globals().blockDownload.store(block); }

void SetFileTransportHTTPTimeOut(int milliseconds) { Globals().httpTimeoutMs.store(milliseconds); }

// ---- The callback ------------------------------------------------------------------

TransportHttpCallback::TransportHttpCallback(Tarnwick::string* buffer, int64_t expected)
    : buffer(buffer), timeoutMs(Globals().httpTimeoutMs.load()) {
  // The buffer still holds the bytes of this thread's previous read. ReadHttp takes the buffer's
  // size as the place where the first piece begins, so it must start at zero.
  buffer->clear();
  if (expected > 0) buffer->reserve(static_cast<size_t>(expected));
}

TransportHttpCallback::~TransportHttpCallback() = default;

// ReadHttp asks this again after starting a download to decide whether to wait, so the setting
// must not change while a read runs.
bool TransportHttpCallback::ShouldBlock() { return Globals().blockDownload.load(); }

void TransportHttpCallback::WaitForever() { Lock::EventWaitForever(completed.event); }

URL::DownloadCallback::Cookie TransportHttpCallback::GetCookie() {
  // A cookie needs both halves. The pointers returned below lead into this object's own strings
  // and hold only until SetCookie changes them.
  if (cookieName.empty() || cookieValue.empty()) return {nullptr, nullptr};
  return {cookieName.c_str(), cookieValue.c_str()};
}

void TransportHttpCallback::GetContentRange(int64_t first, int64_t, int64_t) {
  contentRangeSeen_ = true;
  contentRangeFirst_ = first;
}

void TransportHttpCallback::SetByteRange(int64_t start, int64_t end, int64_t length) {
  rangeStart = start;
  rangeEnd = end;
  resourceLength = length;
}

void TransportHttpCallback::SetCookie(const char* name, const char* value) {
  cookieName = name ? name : "";
  cookieValue = value ? value : "";
}

void TransportHttpCallback::ResetForTransfer(size_t keep) {
  keep_ = keep;
  // Drops what a failed attempt appended but keeps the checked data of earlier pieces. The min
  // keeps resize from growing the buffer with filler bytes.
  buffer->resize(std::min(keep, buffer->size()));
  receivedCount = 0;
  stop.store(false);
  success.store(false);
  completionStatus.store(0);
  httpStatus.store(0);
  checked_ = false;
  contentRangeSeen_ = false;
  contentRangeFirst_ = -1;
  Lock::EventWait(0, completed.event);  // no completion of an earlier attempt is left
}

// The status code and, for a 206, the content range must have been stored before this is asked.
// For a resource of 250 bytes, a 200 passes with range 0 to 249, since 249 + 1 = 250, and fails
// with range 0 to 131.
bool TransportHttpCallback::AnswerMatchesRange() const {
  const int32_t status = httpStatus.load();
  if (status == 206) return contentRangeSeen_ && contentRangeFirst_ == rangeStart;
  // A whole answer is the range only when the range is the whole resource.
  return status == 200 && rangeStart == 0 && rangeEnd + 1 == resourceLength;
}

bool TransportHttpCallback::ReceivedData(const void* data, int64_t length) {
  // Checking at the first bytes keeps the body of an error page or of a wrong range out of the
  // buffer.
  if (!checked_) {
    checked_ = true;
    if (!AnswerMatchesRange()) return false;  // ends the download, as aborted
  }
  const int64_t wanted = rangeEnd + 1 - rangeStart;
  // Reached when an earlier chunk ended exactly at the range and the server goes on sending.
  if (receivedCount >= wanted) {
    stop.store(true);
    return true;
  }
  if (length < 1) return true;
  // With range 0 to 99 and 60 bytes received, a chunk of 64 gives min(64, 40) = 40. The other 24
  // are dropped, and the stop flag is set below.
  const int64_t taken = std::min(length, wanted - receivedCount);
  buffer->append(static_cast<const char*>(data), static_cast<size_t>(taken));
  receivedCount += static_cast<int32_t>(taken);
  // Only bytes past the range stop the download: an answer that ends with
  // the range ends by itself and leaves its connection open for the next.
  if (taken < length) stop.store(true);
  return true;
}

void TransportHttpCallback::Completed(Status status) {
  completionStatus.store(status);
  // Stopped counts as success because ReceivedData raises the stop flag only once the range is
  // full. ReadHttp still compares the byte count. A status that fits neither branch leaves success
  // as ResetForTransfer set it, false.
  if (status == Success || status == Stopped) {
    success.store(true);
  } else if (status <= 12) {
    success.store(false);
  }
  // Set last: the waiting thread reads the status and success as soon as it wakes.
  Lock::EventSet(completed.event);
}

// ---- Layout arithmetic -----------------------------------------------------------------

int64_t PhysicalSize(int64_t fileSize, int32_t md5Size) {
  if (md5Size <= 0 || fileSize <= 0) return fileSize;
  // The division rounds up, as a short last record has a digest too. 250 bytes in blocks of 100
  // make 3 records, so 250 + 3 × 32 = 346.
  return fileSize + (fileSize + md5Size - 1) / md5Size * kDigestChars;
}

// Needs a block size above zero, since it divides by it. With blocks of 100 in a file of 250, the
// range 120 to 180 becomes 132 to 263, all of record 1, and 20 is returned.
int64_t GetByteRanges(int64_t* start, int64_t* end, int32_t md5Size, int64_t fileSize) {
  const int64_t m = md5Size;
  const int64_t inRecord = *start % m;
  // Rounds the end up to its record's last byte, cut at the file's end. In a file of 250 with
  // blocks of 100, an end of 240 gives min(299, 249) = 249, which is physical 249 + 3 × 32 = 345.
  const int64_t logicalEnd = std::min((*end / m + 1) * m - 1, fileSize - 1);
  *start = *start / m * (m + kDigestChars);
  *end = logicalEnd + (logicalEnd / m + 1) * kDigestChars;
  return inRecord;
}

// The list must be empty on entry, because an empty list marks the first piece. A part size of
// zero or less adds nothing.
void GetSplitFileURL(const char* relativePath, int64_t physicalStart, int64_t physicalEnd, int32_t offsetInRecord,
                     int32_t splitSize, int32_t md5Size, int32_t size, int64_t fileSize,
                     std::vector<URL_INFO>& pieces) {
  const int64_t m = md5Size;
  // The size of a full part on the server. A split of 200 with blocks of 100 gives 200 + 2 × 32 =
  // 264.
  const int64_t partSize = m > 0 ? splitSize + splitSize / m * kDigestChars : splitSize;
  if (partSize <= 0) return;
  const int64_t total = PhysicalSize(fileSize, md5Size);
  int64_t missing = size;
  // With parts of 264 bytes and a physical size of 346, the range 132 to 345 gives two pieces:
  // bytes 132 to 263 of part 0, and bytes 0 to 81 of part 1, whose whole length is min(264, 346 -
  // 264) = 82.
  for (int64_t part = physicalStart / partSize; part <= physicalEnd / partSize; ++part) {
    const int64_t partStart = part * partSize;
    URL_INFO piece;
    piece.url = String::QuickFormat<1024>("%s.%d", relativePath, static_cast<int>(part)).c_str();
    piece.start = std::max(physicalStart, partStart) - partStart;
    piece.end = std::min(physicalEnd, partStart + partSize - 1) - partStart;
    piece.resourceLength = std::min(partSize, total - partStart);
    // Parts hold whole records: a piece's data is its bytes less a digest
    // per record it touches.
    const int64_t bytes = piece.end - piece.start + 1;
    // Rounded up so that a short last record counts: 82 bytes with blocks of 100 are (82 + 131) /
    // 132 = 1 record, hence 50 data bytes.
    const int64_t records = m > 0 ? (bytes + m + kDigestChars - 1) / (m + kDigestChars) : 0;
    int64_t data = bytes - records * kDigestChars;
    // Only the first piece can begin ahead of the requested byte, as the range was widened to the
    // start of its record.
    if (pieces.empty()) data -= offsetInRecord;
    // Trailing bytes of the last record that were not asked for are left out, so the lengths add
    // up to no more than the requested size.
    piece.length = static_cast<int32_t>(std::clamp<int64_t>(data, 0, missing));
    missing -= piece.length;
    pieces.push_back(std::move(piece));
  }
}

bool MD5_Data(Tarnwick::string& buffer, int32_t md5Size) { return MD5_Data(buffer, 0, md5Size); }

bool MD5_Data(Tarnwick::string& buffer, size_t from, int32_t md5Size) {
  if (md5Size <= 0 || from >= buffer.size()) return false;
  char* bytes = buffer.data();
  // The write position trails the read position by 32 bytes for each record passed, so compacting
  // does not overwrite a record still to be checked.
  size_t read = from, written = from;
  const size_t end = buffer.size();
  while (read < end) {
    if (end - read <= static_cast<size_t>(kDigestChars)) return false;  // a digest without data
    const size_t data = std::min<size_t>(static_cast<size_t>(md5Size), end - read - kDigestChars);
    Util::Digest<16> digest;
    Util::MD5::Hash(digest, bytes + read + kDigestChars, static_cast<uint32_t>(data));
    // The check must come before the move, which may overwrite this digest. On a mismatch, earlier
    // records are already compacted and the buffer is not cut, so the caller must discard
    // everything after the starting position.
    if (!DigestMatches(bytes + read, digest)) return false;
    // Source and target overlap when a record holds more data than the gap between them, so memcpy
    // would not do here.
    std::memmove(bytes + written, bytes + read + kDigestChars, data);
    written += data;
    read += kDigestChars + data;
  }
  buffer.resize(written);
  return true;
}

// ---- Reads ------------------------------------------------------------------------------

bool Read(const Manifests::TransportInfo& info, void* buffer, int64_t fileSize, int64_t offset, int32_t size) {
  if (s_disableNetworkReads.load()) return false;
  struct Scheme {
    const char* prefix;
    bool (*read)(const Manifests::TransportInfo&, void*, int64_t, int64_t, int32_t);
  };
  // The null prefix ends the loop below, so new schemes go before it.
  static constexpr Scheme kSchemes[] = {{"file://", &ReadFile}, {"http://", &ReadHttp}, {nullptr, nullptr}};
  for (const Scheme* scheme = kSchemes; scheme->prefix; ++scheme) {
    if (String::EqualI(info.url.c_str(), scheme->prefix, String::Length(scheme->prefix))) {
      return scheme->read(info, buffer, fileSize, offset, size);
    }
  }
  return false;
}

bool ReadFile(const Manifests::TransportInfo& info, void* buffer, int64_t, int64_t offset, int32_t size) {
  const char* path = info.url.c_str() + String::Length("file://");
  File::StreamRecord* record = nullptr;
  if (!File::Open(LowerStack::Get(), path, File::kOpenMustExist | File::kOpenReadShared | File::kOpenRead, record)) {
    return false;
  }
  int32_t count = size;
  // The count goes in as the wanted size and comes back as the size read; a short read is a
  // failure. The record is closed either way.
  const bool read = File::Read(record, buffer, offset, &count) && count == size;
  File::Close(record);
  return read;
}

bool ReadHttp(const Manifests::TransportInfo& info, void* buffer, int64_t fileSize, int64_t offset, int32_t size) {
  if (size <= 0 || offset < 0) return false;
  const Manifests::TransportItem* transport = info.transport;
  std::vector<URL_INFO> pieces;
  int32_t inRecord = 0;
  int64_t expected = size;
  if (!transport) {
    // In a plain file, logical and physical offsets are the same, so one piece covers the read and
    // nothing is skipped at its start.
    pieces.push_back({info.relativePath, offset, offset + size - 1, size, fileSize});
  } else {
    int64_t start = offset, end = offset + size - 1;
    inRecord = static_cast<int32_t>(GetByteRanges(&start, &end, transport->md5Size, fileSize));
    // Now counts whole records with their digests, because the buffer holds those until MD5_Data
    // strips them.
    expected = end - start + 1;
    if (transport->splitSize > 0) {
      GetSplitFileURL(info.relativePath.c_str(), start, end, inRecord, transport->splitSize, transport->md5Size, size,
                      fileSize, pieces);
    }
  }
  // Also the outcome for a transport item whose split size is not above zero.
  if (pieces.empty()) {
    ReportFailure(Failure::kNone, info, nullptr);
    return false;
  }

  Tarnwick::string* received = ReceiveBuffer();
  if (!received) return false;
  TransportHttpCallback callback(received, expected);
  // Copies are taken so that the lock is not held during the downloads.
  Tarnwick::string cookieName, cookieValue;
  {
    TransportGlobals& globals = Globals();
    Lock::ScopedMutex hold(globals.cookieMutex.mutex);
    cookieName = globals.cookieName;
    cookieValue = globals.cookieValue;
  }
  // A retry count of zero or less still allows one attempt.
  const int32_t attempts = std::max(info.maxRetries, 1);
  for (const URL_INFO& piece : pieces) {
    // Everything below this position is checked data of earlier pieces. Retries cut the buffer
    // back to it, and MD5_Data starts from it.
    const size_t before = received->size();
    Failure failure = Failure::kNone;
    for (int32_t attempt = 0; attempt < attempts; ++attempt) {
      // Must precede DownloadURL, or the wait below could end on the completion of an earlier
      // attempt.
      callback.ResetForTransfer(before);
      callback.SetByteRange(piece.start, piece.end, piece.resourceLength);
      if (!cookieName.empty() && !cookieValue.empty()) callback.SetCookie(cookieName.c_str(), cookieValue.c_str());
      if (!URL::DownloadURL(info.serverList, piece.url.c_str(), &callback, 1000)) {
        failure = Failure::kNotStarted;
        Process::Sleep(10);
        continue;
      }
      // The download writes through the callback, which lives on this stack, so the function must
      // not leave or retry before completion is signalled.
      if (!callback.ShouldBlock()) Lock::EventWaitForever(callback.completed.event);
      if (!callback.success.load()) {
        failure = Failure::kUnsuccessful;
        Process::Sleep(10);
        continue;
      }
      // A transfer can end normally with too few bytes, or with no body at all, in which case
      // ReceivedData never checked the answer.
      if (callback.receivedCount != piece.end - piece.start + 1) {
        failure = Failure::kShort;
        continue;
      }
      // Run only on a complete piece. It also strips the digests, so the next piece is appended
      // straight after plain data.
      if (transport && !MD5_Data(*received, before, transport->md5Size)) {
        failure = Failure::kDigest;
        continue;
      }
      // Clears the failure an earlier attempt of this piece may have left.
      failure = Failure::kNone;
      break;
    }
    if (failure != Failure::kNone) {
      ReportFailure(failure, info, &callback);
      return false;
    }
  }
  // The data of every piece stands one after the other, from the start of
  // the first record.
  if (received->size() < static_cast<size_t>(inRecord) + static_cast<size_t>(size)) {
    ReportFailure(Failure::kCopiedShort, info, &callback);
    return false;
  }
  // The caller's buffer is written only here, so a failed read leaves it untouched.
  std::memcpy(buffer, received->data() + inRecord, static_cast<size_t>(size));
  return true;
}

}  // namespace Tarnwick::Streaming::Transport
