// The POSIX base layer: its table, the operations on open records (open,
// close, read, write, positions, end of file, information, cache mode) and
// the shared failure reports and path buffers. The path operations are in
// PosixPaths.cpp, the directory walk in PosixDirWalk.cpp.
//
// Records made here are one calloc block: the fixed fields, then the path
// text. The reads and writes go straight to the descriptor, repeating the
// system call until the request is done; nothing is buffered in user space
// and nothing is allocated on that path.
#include "System/File/PosixLayer.h"

#include "Tarnwick/Streaming.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Time.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

namespace System_File {

using namespace Tarnwick::File;

// ---- Failure reports ------------------------------------------------------

namespace {

constexpr size_t kMessageSize = 2048;

// Shared by the two variadic reporters. The caller starts and ends the argument list; the text is
// built on the stack, so reporting needs no heap block of its own here.
void Push(int32_t code, const char* format, va_list arguments) {
  char text[kMessageSize];
  Tarnwick::String::VFormat(text, sizeof text, format, arguments);
  AddToLastErrorStack(code, text, Tarnwick::Debug::kCategoryFileLayer);
}

}  // namespace

void SetError(int32_t code) {
  // Without an error slot for the thread, the code is dropped quietly.
  if (FileError* error = GetFileError()) error->lastError = code;
}

void ReportError(int32_t code, int32_t externalError, const char* format, ...) {
  // The slot is filled before the record is pushed, and the record is pushed even when there is no
  // slot.
  if (FileError* error = GetFileError()) {
    error->lastError = code;
    error->lastExternalError = externalError;
  }
  va_list arguments;
  va_start(arguments, format);
  Push(code, format, arguments);
  va_end(arguments);
}

void ReportErrorText(int32_t code, const char* format, ...) {
  // An external error left by an earlier call stays in place, so it need not belong to this code.
  SetError(code);
  va_list arguments;
  va_start(arguments, format);
  Push(code, format, arguments);
  va_end(arguments);
}

void ReportEndOfFile(const StreamRecord* record, int32_t error) {
  ReportError(kErrorEndOfFile, error, "Posix Read (%d) - End of File - %s", error, record->path);
}

void ReportReadError(const StreamRecord* record, int32_t error) {
  // The offset keeps system numbers apart from the layer's own codes: errno 5 is stored as 105,
  // while the external error keeps the plain 5.
  ReportError(error + kErrorSystemBase, error, "Posix Read (%d) - %s", error, record->path);
}

void ReportWriteError(const StreamRecord* record, int32_t code, int32_t error) {
  // The code comes from the caller because a write that moved nothing has no errno of its own to
  // derive it from.
  ReportError(code, error, "Posix Write (%d) - %s", error, record->path);
}

// ---- Paths ------------------------------------------------------------------

UnivPath::UnivPath(const char* path, Kind kind) {
  if (!path) return;
  const size_t length = std::strlen(path);
  char* text = m_inline;
  // The terminator needs a byte too: 1023 characters still fit inline, while 1024 are refused for
  // the fixed kind or go to the heap for the sized kind.
  if (length >= sizeof m_inline) {
    if (kind == kFixed) return;
    text = static_cast<char*>(std::malloc(length + 1));
    if (!text) return;
  }
  Tarnwick::String::MakeUnivPath(path, text, length + 1);
  // Set only once the text is ready, so every early return above leaves ok() false.
  m_text = text;
  m_length = length;
}

UnivPath::~UnivPath() {
  // Only a heap block may be freed; m_text usually points into the object itself.
  if (m_text && m_text != m_inline) std::free(m_text);
}

// ---- Layer state ----------------------------------------------------------

std::atomic<bool> s_EnableFileLocks{false};

// The swap is atomic, and the returned value lets a caller restore the setting. Open reads it once
// per call, so files already open keep the lock state they have.
bool EnableFileLocking(bool enable) { return s_EnableFileLocks.exchange(enable); }

namespace {
std::atomic<int> s_superUserOverride{-1};
}

bool IsSuperUser() {
  const int answer = s_superUserOverride.load(std::memory_order_relaxed);
  // The system is asked on each call rather than once, so a change of effective user is noticed.
  return answer < 0 ? geteuid() == 0 : answer != 0;
}

// Folds the answer to three values: any negative becomes -1 and any other nonzero number becomes
// 1.
void OverrideSuperUser(int answer) { s_superUserOverride.store(answer < 0 ? -1 : answer != 0); }

// ---- Record information -----------------------------------------------------

void s_UpdateFileInfoWithStats(StreamRecord* record, const struct stat& st) {
  FileInfo& info = record->info;
  // A streamed file's sizes are the streaming layer's to report.
  const bool streamed = record->streamData && record->streamData->unitHandle.unit;
  if (!streamed) {
    info.size = st.st_size;
    info.localSize = st.st_size;
  }
  // Both time slots get the modification time; the access time is not used.
  info.times[0] = info.times[1] = Tarnwick::Time::FromUnixTime64(st.st_mtime);
  // Anything that is not a directory counts as a file here, devices and pipes included.
  info.exists = S_ISDIR(st.st_mode) ? kIsDirectory : kIsFile;
  MarkInfo(record, true);
}

void s_UpdateFileInfo(StreamRecord* record) {
  // A kOpenWriteRefresh record is examined every time, even when its mark says fresh.
  if (InfoIsFresh(record) && !(record->mode & kOpenWriteRefresh)) return;
  // Cleared first, so a failing fstat leaves the mark off; GetFileInfo reads that mark as its
  // result.
  MarkInfo(record, false);
  struct stat st;
  if (fstat(record->fd, &st) != 0) {
    record->info.exists = kMissing;
    return;
  }
  s_UpdateFileInfoWithStats(record, st);
}

// ---- Reads and writes -------------------------------------------------------

namespace {

// Calls `move(done, left)` (which moves up to `left` bytes from `done` bytes
// into the request) until the whole count has moved, repeating interrupted
// and partial calls. Returns 1 when everything moved, else the last call's
// result (0, or -1 with errno set); `count` becomes the bytes moved.
template <class Move>
ssize_t MoveAll(int32_t& count, Move move) {
  // A negative count would turn into a huge size here, so callers must rule it out first, as the
  // slots do.
  const auto total = static_cast<size_t>(count);
  for (size_t done = 0; done < total;) {
    // For 100 bytes, calls giving 60, an interruption and 40 return 1 with the count still 100. If
    // the second call gives 0 instead, the count becomes 60 and the result is 0.
    const ssize_t n = move(done, total - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      count = static_cast<int32_t>(done);
      return n;
    }
  }
  return 1;
}

}  // namespace

bool Read(StreamRecord* record, void* buffer, int64_t offset, int32_t& count) {
  // Returning before any system call means an empty read at the end of the file records no
  // end-of-file error.
  if (count == 0) return true;
  char* bytes = static_cast<char*>(buffer);
  const ssize_t last = MoveAll(count, [&](size_t done, size_t left) {
    // pread leaves the descriptor's position alone, so the bytes already done must be added to the
    // offset. Plain read moves the position itself and needs no such sum.
    return offset >= 0 ? pread(record->fd, bytes + done, left, offset + static_cast<int64_t>(done))
                       : read(record->fd, bytes + done, left);
  });
  if (last > 0) return true;
  const int error = errno;
  if (last == 0) {
    // The caller compares the count; the end of the file is no failure.
    ReportEndOfFile(record, error);
    return true;
  }
  // Bytes read before the failure are in the buffer, and the count tells how many.
  ReportReadError(record, error);
  return false;
}

bool Write(StreamRecord* record, const void* buffer, int64_t offset, int32_t& count) {
  if (count == 0) return true;
  const char* bytes = static_cast<const char*>(buffer);
  const ssize_t last = MoveAll(count, [&](size_t done, size_t left) {
    // As in Read, a positioned write leaves the descriptor's position where it was.
    return offset >= 0 ? pwrite(record->fd, bytes + done, left, offset + static_cast<int64_t>(done))
                       : write(record->fd, bytes + done, left);
  });
  // The size and times are stale now; marked after the write, so that an
  // update another thread made meanwhile cannot keep the old size.
  MarkInfo(record, false);
  if (last > 0) return true;
  const int error = errno;
  // A result of 0 sets no errno, so it gets a code of its own. On failure the count still tells
  // how many bytes went out.
  ReportWriteError(record, last == 0 ? kErrorNothingWritten : error + kErrorSystemBase, error);
  return false;
}

// ---- Slots on records -------------------------------------------------------

bool BadArgument() {
  SetError(kErrorBadArgument);
  return false;
}

namespace {

bool ReadSlot(FileParms* parms, int64_t offset) {
  // The count is checked before MoveAll converts it to an unsigned size.
  if (!parms->stream || !parms->buffer || parms->count < 0) return BadArgument();
  // The count is passed by reference, so parms->count ends as the bytes really moved; a short read
  // shows only there.
  return System_File::Read(parms->stream, parms->buffer, offset, parms->count);
}

bool WriteSlot(FileParms* parms, int64_t offset) {
  if (!parms->stream || !parms->buffer || parms->count < 0) return BadArgument();
  return System_File::Write(parms->stream, parms->buffer, offset, parms->count);
}

// Every origin other than the start and the current position is taken as the end.
int Whence(uint32_t origin) { return origin == kFromStart ? SEEK_SET : origin == kFromCurrent ? SEEK_CUR : SEEK_END; }

}  // namespace

// Turns the mode into system flags, opens, locks if asked, checks what was opened, and only then
// builds the record. Every failure after the open closes the descriptor, and parms->stream is
// changed only on success.
bool Open(const FileSystemPtr&, FileParms* parms) {
  UnivPath path(parms->path, UnivPath::kSized);
  if (!path.ok()) return BadArgument();
  const uint32_t mode = parms->mode;
  const bool read = mode & (kOpenRead | kOpenReadShared);
  const bool write = mode & (kOpenWrite | kOpenWriteRefresh);
  if (!read && !write) {
    ReportErrorText(kErrorBadArgument, "Posix Open - Bad file mode - %s", path.c_str());
    return false;
  }
  // O_CLOEXEC keeps the descriptor from leaking into programs the process starts with exec.
  int flags = (read && write ? O_RDWR : read ? O_RDONLY : O_WRONLY) | O_CLOEXEC;
  if (mode & kOpenCreateTruncate) flags |= O_CREAT | O_TRUNC;
  if (mode & kOpenExclusive) flags |= O_EXCL;
  if (mode & kOpenTruncate) flags |= O_TRUNC;
  // Creation is the default, for reading as well; kOpenMustExist turns it off unless
  // kOpenCreateTruncate has already asked for it.
  if (!(mode & kOpenMustExist)) flags |= O_CREAT;
  // The permission argument is read only when O_CREAT is set. The process's umask is taken off
  // 0644.
  const int fd = (flags & O_CREAT) ? ::open(path.c_str(), flags, 0644) : ::open(path.c_str(), flags);
  if (fd < 0) {
    const int error = errno;
    ReportError(kErrorOpenFailed, error, "Posix Open (%d) - %s", error, path.c_str());
    return false;
  }
  // The lock is tried without waiting, so a file locked elsewhere fails the open at once.
  if (s_EnableFileLocks.load(std::memory_order_relaxed) && (mode & kOpenWrite) && !(mode & kOpenReadShared) &&
      !Stacked::InternalLockFile(fd)) {
    ::close(fd);
    ReportErrorText(kErrorOpenFailed, "Posix Open");
    return false;
  }
  // The end is sought once; O_APPEND is not set, so later seeks and positioned writes go where
  // they are told.
  if (mode & kOpenAppend) lseek(fd, 0, SEEK_END);
  struct stat st;
  // A directory can be opened for reading, so it has to be turned away here.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error = errno;
    ::close(fd);
    ReportError(kErrorNotFound, error, "Posix Read (%d) - File not found - %s", error, path.c_str());
    return false;
  }
  StreamRecord* record = parms->stream;
  // A record supplied by the caller is reused and keeps its own path and mode; only the descriptor
  // and the information are renewed.
  if (!record) {
    // The zeroed block leaves streamData null, so the record starts as not streamed. A
    // 10-character path adds 11 bytes for text and terminator.
    record = static_cast<StreamRecord*>(std::calloc(1, sizeof(StreamRecord) + path.length() + 1));
    if (!record) {
      ::close(fd);
      SetError(kErrorOpenFailed);
      return false;
    }
    record->path = record->text;
    std::memcpy(record->text, path.c_str(), path.length() + 1);
    record->mode = mode;
  }
  if (mode & kOpenNoCache) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  // Removing the name after the open leaves the data usable through the descriptor until the last
  // reference to it is closed.
  if (mode & kOpenDeleteOnOpen) unlink(path.c_str());
  record->fd = fd;
  MarkInfo(record, false);
  // The name points at the record's own path text and lives as long as the record.
  record->info.name = record->path;
  s_UpdateFileInfoWithStats(record, st);
  parms->stream = record;
  return true;
}

bool Close(const FileSystemPtr&, FileParms* parms) {
  StreamRecord* record = parms->stream;
  if (!record) return BadArgument();
  // A streamed record that outlived the stop of its streaming layer has no
  // descriptor: its close only lets it go.
  if (record->streamData && Stacked::CloseRecordClosedByShutdown(record)) return true;
  ::close(record->fd);
  // The path text sits in the same block, so one call releases both. Information that GetFileInfo
  // handed out for this record ends here too.
  std::free(record);
  return true;
}

// The offset -1 selects the descriptor's current position, which the transfer then advances.
bool Read(const FileSystemPtr&, FileParms* parms) { return ReadSlot(parms, -1); }
bool ReadP(const FileSystemPtr&, FileParms* parms) { return ReadSlot(parms, parms->offset); }
bool Write(const FileSystemPtr&, FileParms* parms) { return WriteSlot(parms, -1); }
bool WriteP(const FileSystemPtr&, FileParms* parms) { return WriteSlot(parms, parms->offset); }

bool Flush(const FileSystemPtr&, FileParms* parms) {
  if (!parms->stream) return BadArgument();
  return fsync(parms->stream->fd) == 0;
}

bool GetPos(const FileSystemPtr&, FileParms* parms) {
  if (!parms->stream) return BadArgument();
  // Seeking by zero reports the position without moving it. Descriptors that cannot seek, such as
  // pipes, fail here.
  const off_t position = lseek(parms->stream->fd, 0, SEEK_CUR);
  if (position < 0) return BadArgument();
  parms->offset = position;
  return true;
}

bool SetPos(const FileSystemPtr&, FileParms* parms) {
  if (!parms->stream) return BadArgument();
  if (lseek(parms->stream->fd, parms->offset, Whence(parms->origin)) < 0) {
    SetError(errno == ENOSPC ? kErrorNoSpace : kErrorBadArgument);
    return false;
  }
  return true;
}

// Resolves offset and origin to an absolute position by seeking, then cuts or extends the file
// there. For a 100-byte file, -20 from the end gives 80. The descriptor is left at the new end.
bool SetEOF(const FileSystemPtr&, FileParms* parms) {
  StreamRecord* record = parms->stream;
  if (!record) return BadArgument();
  int64_t end = 0;
  // These calls go through the public file interface rather than this layer's own slots.
  if (!Tarnwick::File::SetPos(record, parms->offset, parms->origin) || !Tarnwick::File::GetPos(record, end)) {
    return BadArgument();
  }
  // The caller gets the absolute end back in place of the relative offset.
  parms->offset = end;
  if (ftruncate(record->fd, end) != 0) {
    SetError(errno == ENOSPC ? kErrorNoSpace : kErrorBadArgument);
    return false;
  }
  // The cached size no longer holds, so the next GetFileInfo on this record asks the system again.
  MarkInfo(record, false);
  return true;
}

bool SetCacheMode(const FileSystemPtr&, FileParms* parms) {
  StreamRecord* record = parms->stream;
  if (!record) return BadArgument();
  // Pages not yet written out cannot be dropped by the advice, so they are flushed first.
  Tarnwick::File::Flush(record);
  // Dropping the cached pages is this host's way of keeping a file uncached.
  const int advice = (parms->mode & kCacheModeNoCache) ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL;
  // Offset 0 with length 0 covers the whole file. The call returns an error number directly
  // instead of setting errno.
  return posix_fadvise(record->fd, 0, 0, advice) == 0;
}

bool GetFileInfo(const FileSystemPtr&, FileParms* parms) {
  // A path takes precedence over a record when both are given.
  if (parms->path) {
    FileInfo* info = parms->info;
    UnivPath path(parms->path, UnivPath::kFixed);
    struct stat st;
    if (!path.ok() || stat(path.c_str(), &st) != 0) {
      // The caller's structure says missing even though the call fails, so a caller that reads
      // only exists gets an answer.
      if (info) info->exists = kMissing;
      return BadArgument();
    }
    if (!info) return BadArgument();
    const bool directory = S_ISDIR(st.st_mode);
    // The converted path dies with this call, so no name is handed out.
    info->name = nullptr;
    info->size = info->localSize = st.st_size;
    info->times[0] = info->times[1] = Tarnwick::Time::FromUnixTime64(st.st_mtime);
    info->times[2] = 0;
    // Stricter than exists below: a device has isFile false but exists as kIsFile.
    info->isFile = S_ISREG(st.st_mode);
    info->attributes = directory ? kAttributeDirectory : kAttributeFile;
    info->exists = directory ? kIsDirectory : kIsFile;
    return true;
  }
  if (StreamRecord* record = parms->stream) {
    s_UpdateFileInfo(record);
    if (!record->info.name) record->info.name = record->path;
    // The caller receives a pointer to the record's own information, not a copy; later updates
    // show through it, and it is valid only while the record lives.
    parms->info = &record->info;
    // Still stale at this point means fstat failed.
    return InfoIsFresh(record);
  }
  return BadArgument();
}

namespace {

// The seconds a modification time sets. The file layer saturates at its own
// thresholds, not the time conversion's: the first library times whose
// seconds reach the smallest and the largest 32-bit values.
time_t ModificationSeconds(int64_t time) {
  constexpr int64_t kNanoseconds = 1'000'000'000;
  constexpr int64_t kUnixEpoch = 946'684'800'000'000'000;  // 1970 in library time, negated
  // In seconds, -3,094,168,448 + 946,684,800 = -2,147,483,648, the smallest 32-bit value.
  if (time <= -3'094'168'448'000'000'000) return INT32_MIN;
  // Likewise 1,200,798,847 + 946,684,800 = 2,147,483,647. With both ends cut off, the sum below
  // cannot overflow.
  if (time >= 1'200'798'847'000'000'000) return INT32_MAX;
  // Library time 0 gives 946,684,800 seconds, the start of 2000 in UTC.
  return static_cast<time_t>((time + kUnixEpoch) / kNanoseconds);
}

}  // namespace

// Applies the requested changes one by one and clears the mask bit of each that succeeded. The
// modification time needs an open record and the attributes need a path; a bit whose target is
// absent stays set, is returned in parms->infoMask and makes the result false.
bool SetAttributes(const FileSystemPtr&, FileParms* parms) {
  const FileInfo* info = parms->info;
  if (!info) return BadArgument();
  uint32_t mask = parms->infoMask;
  if ((mask & Stacked::kInfoMaskModTime) && parms->stream) {
    StreamRecord* record = parms->stream;
    const time_t seconds = ModificationSeconds(info->times[1]);
    // The call takes an access and a modification time, so both are set to the same second.
    const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    if (futimes(record->fd, times) != 0) return BadArgument();
    // Keeps the cached time in step without another fstat.
    record->info.times[1] = info->times[1];
    mask &= ~Stacked::kInfoMaskModTime;
  }
  if ((mask & Stacked::kInfoMaskAttributes) && parms->path) {
    UnivPath path(parms->path, UnivPath::kSized);
    struct stat st;
    if (path.ok() && stat(path.c_str(), &st) == 0) {
      // Clearing read-only gives the owner write permission, and nobody else.
      const mode_t permissions = st.st_mode & 07777;
      // Read-only turns 0664 into 0444; clearing it again gives 0644, so the group's write
      // permission does not come back.
      const mode_t wanted = (info->attributes & kAttributeReadOnly) ? (permissions & ~mode_t{0222})
                                                                     : (permissions | S_IWUSR);
      if (chmod(path.c_str(), wanted) != 0) return BadArgument();
      mask &= ~Stacked::kInfoMaskAttributes;
    }
  }
  parms->infoMask = mask;
  return mask == 0;
}

bool Create(const FileSystemPtr&, FileParms*) {
  // Unlike the sparse-file slots, this refusal leaves an error code behind.
  SetError(kErrorNotSupported);
  return false;
}

// Sparse files are not supported: decline without touching anything.
bool CheckSparseFileSupport(const FileSystemPtr&, FileParms*) { return false; }
bool SetSparseFile(const FileSystemPtr&, FileParms*) { return false; }
bool SetSparseRange(const FileSystemPtr&, FileParms*) { return false; }

// Only reports success; records still open are not closed here.
bool Shutdown(const FileSystemPtr&, FileParms*) { return true; }

}  // namespace System_File

namespace System_File::Stacked {

// The lock belongs to the open file description, so a second open of the same file conflicts even
// within one process. It goes away when the last descriptor for that open is closed.
bool InternalLockFile(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

namespace {

constexpr FileSystem::Functions MakeBaseTable() {
  // Slots start empty, so an operation left out of the list below would have no function.
  FileSystem::Functions table{};
  // The parameter type picks the slot form of overloaded names such as Read and Write, which also
  // have a form working on a record.
  auto set = [&table](uint32_t op, FileSystem::Function function) { table.slots[SlotOf(op)] = function; };
  set(kOpCheckSparseFileSupport, &System_File::CheckSparseFileSupport);
  set(kOpCd, &System_File::SetWorkingDirectory);
  set(kOpClose, &System_File::Close);
  set(kOpCreate, &System_File::Create);
  set(kOpCwd, &System_File::GetWorkingDirectory);
  set(kOpDirWalk, &System_File::ProcessDirFast);
  set(kOpExists, &System_File::Exists);
  set(kOpFlush, &System_File::Flush);
  set(kOpGetFileInfo, &System_File::GetFileInfo);
  set(kOpGetFreeSpace, &System_File::GetFreeSpace);
  set(kOpGetPos, &System_File::GetPos);
  set(kOpGetRootChars, &System_File::GetRootChars);
  set(kOpIsAbsPath, &System_File::IsAbsolutePath);
  set(kOpIsReadOnly, &System_File::IsReadOnly);
  set(kOpMakeAbsPath, &System_File::MakeAbsolutePath);
  set(kOpMkdir, &System_File::CreateDirectory);
  set(kOpMove, &System_File::Move);
  set(kOpCopy, &System_File::Copy);
  set(kOpOpen, &System_File::Open);
  set(kOpRead, &System_File::Read);
  set(kOpReadP, &System_File::ReadP);
  set(kOpRmdir, &System_File::RemoveDirectory);
  set(kOpSetCacheMode, &System_File::SetCacheMode);
  set(kOpSetEOF, &System_File::SetEOF);
  set(kOpSetFileInfo, &System_File::SetAttributes);
  set(kOpSetPos, &System_File::SetPos);
  set(kOpSetSparseFile, &System_File::SetSparseFile);
  set(kOpSetSparseRange, &System_File::SetSparseRange);
  set(kOpUnlink, &System_File::Delete);
  set(kOpWrite, &System_File::Write);
  set(kOpWriteP, &System_File::WriteP);
  set(kOpShutdown, &System_File::Shutdown);
  return table;
}

}  // namespace

const FileSystem::Functions s_basestack = MakeBaseTable();

}  // namespace System_File::Stacked
