// What the two partial-file layouts share inside the storage system: the
// pauses between open attempts, the age after which a lock counts as stale,
// and the scan of new records on the calling thread's error stack.
#pragma once

#include "Packages/Util/Endian.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace Tarnwick::Storage::PartialFiles {

// Open attempts of `CreateShared` and the pause after each failed one (the
// last one ends the series). Tests shorten them.
inline constexpr int kOpenAttempts = 11;
extern std::atomic<uint32_t> g_openPausesMs[kOpenAttempts];

// The chunks that cover a size (the last one may be short), rounded up
// without adding first: a header may give a size near the largest the type
// holds. 0 for a chunk size that is not positive.
inline int64_t ChunksCovering(int64_t size, int64_t chunkSize) {
  if (chunkSize <= 0) return 0;
  return size / chunkSize + (size % chunkSize > 0);
}

// Seconds after which a lock file that is not touched counts as out of date.
inline constexpr uint32_t kLockStaleSeconds = 50;

// The depth of the calling thread's newest error record (-1 for none).
inline int32_t ErrorDepth() {
  const Debug::ErrorStackRecord* head = File::GetLastErrorStack();
  return head ? head->depth : -1;
}

// Whether a record of the category was pushed since the depth was taken.
inline bool PushedSince(int32_t depth, int32_t category) {
  for (const Debug::ErrorStackRecord* record = File::GetLastErrorStack(); record && record->depth > depth;
       record = record->next) {
    if (record->category == category) return true;
  }
  return false;
}

// The length of the record's file; -1 when it cannot be had.
inline int64_t FileLength(File::StreamRecord* record) {
  File::FileInfo info;
  return File::GetFileInfo(record, &info) ? info.size : -1;
}

// Whole reads and writes of a partial file's bytes, in pieces the file
// layer takes; false unless every byte moved.
inline bool ReadAll(File::StreamRecord* record, void* buffer, int64_t offset, int64_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const auto piece = static_cast<int32_t>(std::min<int64_t>(size, int64_t{1} << 30));
    int32_t count = piece;
    if (!File::Read(record, bytes, offset, &count) || count != piece) return false;
    bytes += piece;
    offset += piece;
    size -= piece;
  }
  return true;
}

inline bool WriteAll(File::StreamRecord* record, const void* buffer, int64_t offset, int64_t size) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    const auto piece = static_cast<int32_t>(std::min<int64_t>(size, int64_t{1} << 30));
    if (!File::Write(record, bytes, offset, piece)) return false;
    bytes += piece;
    offset += piece;
    size -= piece;
  }
  return true;
}

// Little-endian fields of the trailer and the metadata header.
inline uint32_t Read32(const uint8_t* p) { return System_Util::Load32LE(p); }
inline uint64_t Read64(const uint8_t* p) { return Read32(p) | uint64_t{Read32(p + 4)} << 32; }
inline void Write32(uint8_t* p, uint32_t v) { System_Util::Store32LE(p, v); }
inline void Write64(uint8_t* p, uint64_t v) {
  Write32(p, static_cast<uint32_t>(v));
  Write32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace Tarnwick::Storage::PartialFiles
