// System_File — the POSIX base layer of the file-system stack and the pieces
// the file interface shares with it.
//
// The base layer (`Stacked::s_basestack`) is the layer that touches the disk:
// every one of its 32 slots is served here over the POSIX interface and none
// passes a call further down. Paths reach the system in universal form
// ('\\' turned into '/'). Failures set the calling thread's last error (and,
// where a system call failed, the external error and an error-stack record of
// category 1) as `report` below does it.
#pragma once

#include "System/File/FileError.h"
#include "System/File/FileStack.h"
#include "Tarnwick/File.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

namespace System_File {

using Tarnwick::File::FileInfo;
using Tarnwick::File::StreamRecord;
using Stacked::FileParms;
using Stacked::FileSystemPtr;

// ---- Failure reports ------------------------------------------------------

// The last error alone (no external error, no error-stack record).
void SetError(int32_t code);
// The last error, the external error and a record of category 1 with the
// formatted text.
void ReportError(int32_t code, int32_t externalError, const char* format, ...) TARNWICK_PRINTF(3, 4);
// The last error and a record of category 1, the external error untouched.
void ReportErrorText(int32_t code, const char* format, ...) TARNWICK_PRINTF(2, 3);
// Error 8 (a bad or missing argument) alone; false.
bool BadArgument();
// The reports of a transfer on a record, with the system's error number and
// the record's path: the end of the file met by a read (error 7), a failed
// read (the number + 100) and a failed write (`code`).
void ReportEndOfFile(const StreamRecord* record, int32_t error);
void ReportReadError(const StreamRecord* record, int32_t error);
void ReportWriteError(const StreamRecord* record, int32_t code, int32_t error);

// ---- Paths ------------------------------------------------------------------

// A path turned into universal form in a buffer of its own. The fixed kind
// works in the layer's 1024-byte buffer and refuses (`ok` false) a null path
// or one that does not fit, so a path is never cut and then acted on; the
// sized kind takes any path, on the heap beyond 1024 bytes.
class UnivPath {
 public:
  enum Kind { kFixed, kSized };
  UnivPath(const char* path, Kind kind);
  ~UnivPath();
  UnivPath(const UnivPath&) = delete;
  UnivPath& operator=(const UnivPath&) = delete;

  bool ok() const { return m_text != nullptr; }
  char* data() { return m_text; }
  const char* c_str() const { return m_text; }
  size_t length() const { return m_length; }

 private:
  char* m_text = nullptr;  // m_inline, a heap block, or null
  size_t m_length = 0;
  char m_inline[Tarnwick::File::kPathBufferSize];
};

// ---- Records ----------------------------------------------------------------

// The loops behind the read and write slots: `count` bytes at `offset` (< 0:
// the current position), repeating interrupted and partial calls. `count`
// becomes the bytes transferred. A read that meets the end succeeds (error 7
// recorded); a write is true only when every byte went out.
bool Read(StreamRecord* record, void* buffer, int64_t offset, int32_t& count);
bool Write(StreamRecord* record, const void* buffer, int64_t offset, int32_t& count);

// Whether the record's `info` is up to date, and marking it so. One open
// record may be shared by threads (an archive file written through several
// handles), so the mark is read and written atomically.
inline bool InfoIsFresh(StreamRecord* record) {
  return std::atomic_ref<uint8_t>(record->flags).load(std::memory_order_relaxed) & 1;
}
inline void MarkInfo(StreamRecord* record, bool fresh) {
  std::atomic_ref<uint8_t>(record->flags).store(fresh ? 1 : 0, std::memory_order_relaxed);
}

// Fills the record's `info` from `st` (the sizes only when the streaming
// layer has not attached its storage) and marks it up to date.
void s_UpdateFileInfoWithStats(StreamRecord* record, const struct stat& st);
// Refreshes the record's `info` when it is stale (or always, for a record
// opened with kOpenWriteRefresh); `exists` becomes 0 when `fstat` fails.
void s_UpdateFileInfo(StreamRecord* record);

// The base layer's file locking (off at start): a writer without
// kOpenReadShared takes an exclusive lock. Returns the previous value.
bool EnableFileLocking(bool enable);
extern std::atomic<bool> s_EnableFileLocks;

// Whether the process runs as the super-user (effective user 0). The fast
// preallocation and the hand-over of new directories depend on it; tests
// decide it with `OverrideSuperUser` (1 yes, 0 no, -1 ask the system).
bool IsSuperUser();
void OverrideSuperUser(int answer);

// ---- Directory walk ---------------------------------------------------------

// How the walk takes one entry of a directory.
enum class EntryKind { kSkip, kFile, kDirectory, kFailed };
// Decides an entry from the type `readdir` reported (a DT_ value). A link
// is reported as a file with `noFollowLinks`, else resolved and asked about
// through the whole stack (skipped when it leads nowhere). An entry of
// unknown type is examined with `lstat` relative to the open directory, so a
// link among them is never followed by accident. kFailed: the error is set.
EntryKind ClassifyEntry(int directoryFd, const char* directory, const char* name, unsigned char type,
                        bool noFollowLinks);

// ---- Preallocation ----------------------------------------------------------

// The two ways of `Tarnwick::File::Preallocate`. The path forms open the path
// with the mode (the fast way through the whole stack, the slow way below
// the streaming layer) and close it again.
bool PreallocateFast(StreamRecord* record, Tarnwick::File::PreallocParms* parms);
bool PreallocateFast(const char* path, uint32_t mode, Tarnwick::File::PreallocParms* parms);
bool PreallocateSlow(StreamRecord* record, Tarnwick::File::PreallocParms* parms);
bool PreallocateSlow(const char* path, uint32_t mode, Tarnwick::File::PreallocParms* parms);

// ---- The base layer's slot functions ----------------------------------------

bool CheckSparseFileSupport(const FileSystemPtr& self, FileParms* parms);
bool SetWorkingDirectory(const FileSystemPtr& self, FileParms* parms);
bool Close(const FileSystemPtr& self, FileParms* parms);
bool Create(const FileSystemPtr& self, FileParms* parms);
bool GetWorkingDirectory(const FileSystemPtr& self, FileParms* parms);
bool ProcessDirFast(const FileSystemPtr& self, FileParms* parms);
bool Exists(const FileSystemPtr& self, FileParms* parms);
bool Flush(const FileSystemPtr& self, FileParms* parms);
bool GetFileInfo(const FileSystemPtr& self, FileParms* parms);
bool GetFreeSpace(const FileSystemPtr& self, FileParms* parms);
bool GetPos(const FileSystemPtr& self, FileParms* parms);
bool GetRootChars(const FileSystemPtr& self, FileParms* parms);
bool IsAbsolutePath(const FileSystemPtr& self, FileParms* parms);
bool IsReadOnly(const FileSystemPtr& self, FileParms* parms);
bool MakeAbsolutePath(const FileSystemPtr& self, FileParms* parms);
bool CreateDirectory(const FileSystemPtr& self, FileParms* parms);
bool Move(const FileSystemPtr& self, FileParms* parms);
bool Copy(const FileSystemPtr& self, FileParms* parms);
bool Open(const FileSystemPtr& self, FileParms* parms);
bool Read(const FileSystemPtr& self, FileParms* parms);
bool ReadP(const FileSystemPtr& self, FileParms* parms);
bool RemoveDirectory(const FileSystemPtr& self, FileParms* parms);
bool SetCacheMode(const FileSystemPtr& self, FileParms* parms);
bool SetEOF(const FileSystemPtr& self, FileParms* parms);
bool SetAttributes(const FileSystemPtr& self, FileParms* parms);
bool SetPos(const FileSystemPtr& self, FileParms* parms);
bool SetSparseFile(const FileSystemPtr& self, FileParms* parms);
bool SetSparseRange(const FileSystemPtr& self, FileParms* parms);
bool Delete(const FileSystemPtr& self, FileParms* parms);
bool Write(const FileSystemPtr& self, FileParms* parms);
bool WriteP(const FileSystemPtr& self, FileParms* parms);
bool Shutdown(const FileSystemPtr& self, FileParms* parms);

}  // namespace System_File

namespace System_File::Stacked {

// What `stat` says of the path: kMissing, kIsFile or kIsDirectory.
uint32_t Exists(const char* path);
// Makes one directory (0755). An existing directory is success, an existing
// file failure. A directory made by the super-user is handed to the logged-in
// user.
bool CreateSingleDir(const char* path);
// Hands the path to the logged-in user (group unchanged); failures ignored.
void ChownSinglePath(const char* path);
// Takes the exclusive advisory lock without waiting; true when held.
bool InternalLockFile(int fd);

}  // namespace System_File::Stacked
