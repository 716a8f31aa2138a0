// Tarnwick::Streaming::Transport — reads one byte range of one streamed
// file from where the manifest says it lives: a local file ("file://") or
// the download servers ("http://").
//
// Remote layout. Without a transport item a file is stored plainly under
// its relative path. With one (MD5 block size m, split size s) it is a
// sequence of records, each 32 hexadecimal digits (the MD5 of the record's
// data) followed by up to m data bytes, every record but the last holding
// exactly m; logical byte o lies at physical o + (o / m + 1) × 32. The
// physical file is cut into parts of P = s + (s / m) × 32 bytes stored as
// "<relative path>.<k>", k from 0 (s is a multiple of m, so parts hold whole
// records). A read covers whole records: it downloads the records that hold
// the range, part by part, checks and strips their digests and copies the
// logical bytes out.
//
// Answers. A ranged request must be answered 206 with a "Content-Range"
// that starts where the request did; a 200 is taken only for a request from
// byte 0 over the whole resource. Anything else, and a body shorter than the
// range, is a failed attempt; each piece has the file's server retry count
// of attempts.
//
// Threads. `Read` runs on the fetching thread and waits for its download;
// each thread reuses one receive buffer of its own. The globals are set
// before streaming starts and read without a lock. Failures answer false;
// `ReadHttp` pushes "%s - %s (%d)" (category 21) with the kind's text.
#pragma once

#include "Packages/Streaming/Manifest/ManifestInfo.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/String.h"
#include "Tarnwick/URL.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Tarnwick::Streaming::Transport {

struct TransportGlobals {
  std::atomic<int32_t> httpTimeoutMs{10000};
  std::atomic<bool> blockDownload{false};
  Lock::RMutex cookieMutex;
  Tarnwick::string cookieName TW_GUARDED_BY(cookieMutex.mutex);
  Tarnwick::string cookieValue TW_GUARDED_BY(cookieMutex.mutex);
};
// The process-wide globals, built on first use.
TransportGlobals& Globals();

// One piece of a read: a byte range of one remote file.
struct URL_INFO {
  Tarnwick::string url;    // the relative path, or the part file's name
  int64_t start;           // first physical byte within that file
  int64_t end;             // last physical byte, inclusive
  int32_t length;          // logical bytes the piece contributes
  int64_t resourceLength;  // the whole length of that file
};

// The download of one piece into the reading thread's receive buffer.
class TransportHttpCallback final : public URL::DownloadCallback {
 public:
  // Reserves `expected` bytes in the buffer and empties it.
  TransportHttpCallback(Tarnwick::string* buffer, int64_t expected);
  ~TransportHttpCallback() override;
  TransportHttpCallback(const TransportHttpCallback&) = delete;
  TransportHttpCallback& operator=(const TransportHttpCallback&) = delete;

  bool WantData() override { return true; }
  void GetHTTPStatusCode(int32_t code) override { httpStatus.store(code); }
  void GetContentRange(int64_t first, int64_t last, int64_t length) override;
  uint32_t GetTimeout() override { return static_cast<uint32_t>(timeoutMs); }
  ByteRange GetByteRange() override { return {rangeStart, rangeEnd}; }
  bool Stop() override { return stop.load(); }
  bool ShouldBlock() override;
  void WaitForever() override;
  Cookie GetCookie() override;
  bool ReceivedData(const void* data, int64_t length) override;
  void Completed(Status status) override;

  void SetByteRange(int64_t start, int64_t end, int64_t resourceLength);
  void SetCookie(const char* name, const char* value);
  void SetTimeOutValue(uint32_t milliseconds) { timeoutMs = static_cast<int32_t>(milliseconds); }
  // Empties what the buffer got of this piece (bytes before `keep` stay) and
  // clears the count, the stop flag and success.
  void ResetForTransfer(size_t keep);

  Tarnwick::string* buffer;
  Tarnwick::string cookieName;
  Tarnwick::string cookieValue;
  int32_t receivedCount = 0;
  int64_t rangeStart = 0;
  int64_t rangeEnd = 0;
  int64_t resourceLength = 0;
  int32_t timeoutMs;
  Lock::RecycledEvent completed;
  std::atomic<bool> stop{false};
  std::atomic<int32_t> completionStatus{0};
  std::atomic<bool> success{false};
  std::atomic<int32_t> httpStatus{0};

 private:
  // Whether the answer is the range asked for (checked at its first bytes).
  bool AnswerMatchesRange() const;

  size_t keep_ = 0;
  bool checked_ = false;
  int64_t contentRangeFirst_ = -1;
  bool contentRangeSeen_ = false;
};

bool Read(const Manifests::TransportInfo& info, void* buffer, int64_t fileSize, int64_t offset, int32_t size);
bool ReadFile(const Manifests::TransportInfo& info, void* buffer, int64_t fileSize, int64_t offset, int32_t size);
bool ReadHttp(const Manifests::TransportInfo& info, void* buffer, int64_t fileSize, int64_t offset, int32_t size);

// In place: the start becomes the physical start of its record, the end (a
// logical offset) the physical position of the last byte of its record,
// within the file. Returns the start's offset within its record.
int64_t GetByteRanges(int64_t* start, int64_t* end, int32_t md5Size, int64_t fileSize);
// The pieces of a physical range over the part files of a file of
// `fileSize` logical bytes.
void GetSplitFileURL(const char* relativePath, int64_t physicalStart, int64_t physicalEnd, int32_t offsetInRecord,
                     int32_t splitSize, int32_t md5Size, int32_t size, int64_t fileSize,
                     std::vector<URL_INFO>& pieces);
// Checks every record of the buffer against its digest and compacts the data
// over the digests; false at the first mismatch and for an empty buffer.
bool MD5_Data(Tarnwick::string& buffer, int32_t md5Size);
// The same over the bytes from `from` on; the buffer is cut to the data.
bool MD5_Data(Tarnwick::string& buffer, size_t from, int32_t md5Size);

// The physical length of a file of that many logical bytes.
int64_t PhysicalSize(int64_t fileSize, int32_t md5Size);

void SetCookie(const char* name, const char* value);
void SetBlockDownload(bool block);
void SetFileTransportHTTPTimeOut(int milliseconds);

}  // namespace Tarnwick::Streaming::Transport
