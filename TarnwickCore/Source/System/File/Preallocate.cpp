// Creation with preallocation: the file is given its target size with the
// space allocated, by reserving it without writing (the fast way, for the
// super-user only) or by writing zeros chunk by chunk with progress reports
// (the slow way).
#include "System/File/PosixLayer.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace System_File {

using namespace Tarnwick::File;

namespace {

constexpr int32_t kMinChunk = 1'000'000;
constexpr int32_t kMaxChunk = 100'000'000;

// Closes a record through the whole stack at the end of the scope.
struct OpenRecord {
  StreamRecord* record = nullptr;
  ~OpenRecord() {
    if (record) Tarnwick::File::Close(record);
  }
};

}  // namespace

bool PreallocateFast(StreamRecord* record, PreallocParms* parms) {
  if (!IsSuperUser()) return false;
  if (!record || !parms || parms->size < 0) return BadArgument();
  const int64_t size = parms->size;
  if (size > 0) {
    // Reserve the blocks without changing the size; a file system that
    // cannot reserve is asked for the blocks through the C library.
    int error = fallocate(record->fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0 ? 0 : errno;
    if (error) error = posix_fallocate(record->fd, 0, size);
    if (error) {
      ReportError(error + kErrorSystemBase, error, "PreallocateFast/Posix - preallocate - %s", record->path);
      return false;
    }
  }
  if (ftruncate(record->fd, size) != 0) {
    const int error = errno;
    ReportError(error + kErrorSystemBase, error, "PreallocateFast/Posix - truncate - %s", record->path);
    return false;
  }
  MarkInfo(record, false);
  parms->outcome = kPreallocReserved;
  return true;
}

bool PreallocateFast(const char* path, uint32_t mode, PreallocParms* parms) {
  OpenRecord file;
  if (!Open(path, mode, file.record)) {
    ReportErrorText(kErrorOpenFailed, "PreallocateFast/Posix - open - %s", path ? path : "");
    return false;
  }
  return PreallocateFast(file.record, parms);
}

bool PreallocateSlow(StreamRecord* record, PreallocParms* parms) {
  if (!record || !parms || parms->size < 0) return BadArgument();
  const int64_t size = parms->size;
  int32_t chunk = parms->chunkSize;
  chunk = chunk < kMinChunk ? kMinChunk : chunk > kMaxChunk ? kMaxChunk : chunk;
  // The buffer is freed on every way out.
  struct Zeros {
    void* data;
    ~Zeros() { std::free(data); }
  } zeros{std::calloc(1, static_cast<size_t>(chunk))};
  if (!zeros.data) {
    ReportErrorText(kErrorNotSupported, "PreallocateSlow - memory - %s", record->path);
    return false;
  }
  FileInfo info;
  if (!GetFileInfo(record, &info)) return false;
  int64_t current = info.size;
  if (current > size) {
    if (!SetEOF(record, size, kFromStart)) return false;
    current = size;
  }
  while (current < size) {
    const int32_t n = static_cast<int32_t>(size - current < chunk ? size - current : chunk);
    if (!Tarnwick::File::Write(record, zeros.data, current, n)) {
      ReportErrorText(kErrorNotSupported, "PreallocateSlow - filewrite - %s", record->path);
      return false;
    }
    current += n;
    if (parms->callback && !parms->callback(current, parms->context)) {
      parms->outcome = kPreallocCancelled;
      ReportErrorText(kErrorNotSupported, "PreallocateSlow - canceled - %s", record->path);
      return false;
    }
  }
  parms->outcome = kPreallocZeroFilled;
  return true;
}

bool PreallocateSlow(const char* path, uint32_t mode, PreallocParms* parms) {
  OpenRecord file;
  if (!Open(GetFilesystem<true>(), path, mode, file.record)) return false;
  return PreallocateSlow(file.record, parms);
}

}  // namespace System_File

namespace Tarnwick::File {

bool Preallocate(StreamRecord* record, PreallocParms* parms) {
  if (!record) return System_File::BadArgument();
  const uint32_t mode = record->mode;
  if ((mode & kOpenPreallocFast) && System_File::PreallocateFast(record, parms)) return true;
  return (mode & kOpenPreallocSlow) && System_File::PreallocateSlow(record, parms);
}

bool Preallocate(const char* path, uint32_t mode, PreallocParms* parms) {
  if ((mode & kOpenPreallocFast) && System_File::PreallocateFast(path, mode, parms)) return true;
  return (mode & kOpenPreallocSlow) && System_File::PreallocateSlow(path, mode, parms);
}

bool Create(const char* path, uint32_t mode, PreallocParms* parms) {
  if (mode & (kOpenPreallocFast | kOpenPreallocSlow)) return Preallocate(path, mode, parms);
  StreamRecord* record = nullptr;
  if (!Open(path, mode, record)) {
    if (parms) parms->outcome = kPreallocOpenFailed;
    return false;
  }
  Close(record);
  if (parms) parms->outcome = kPreallocNone;
  return true;
}

}  // namespace Tarnwick::File
