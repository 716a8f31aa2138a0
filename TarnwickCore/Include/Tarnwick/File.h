// Tarnwick::File — the file interface of the core library.
//
// Every file access of the program goes through these functions. Each entry
// fills one parameter block with an operation and its arguments and runs it
// on the process-wide stack of file-system layers: from the top layer down,
// the first layer whose slot for the operation is set serves it or passes it
// on. The live stack is the POSIX base layer over a null layer that refuses
// everything; the streaming system keeps its own layer on top while it runs,
// so the same calls reach streamed files. The stack is built by the first
// operation of any kind, on any thread.
//
// Records. `Open` hands out a `StreamRecord` that the caller owns until
// `Close` (which always frees it). One record is not meant for use by two
// threads at once; different records may be used concurrently.
//
// Failure. Entries return false (or 0, or the constant failure `FileInfo`
// whose size is -1) and never throw. The serving layer records why on the
// calling thread: the last error code (codes below; other packages use their
// own), the system error number as last external error, and a record on the
// thread's error stack (Tarnwick/Debug.h) with category 1. A success leaves
// that state alone, with one exception: a read that meets the end of the file
// succeeds and still records error 7.
//
// Paths use '/' and accept '\\' on input: every '\\' becomes '/' before a
// path reaches the system (this host's file system is case-sensitive and '\\'
// is an ordinary character in a name). Operations that work in 1024-byte path
// buffers fail with error 8 on a longer path instead of cutting it.
//
// Nothing is created world-writable: files get 0644 and directories 0755
// (less only when the process umask takes more away).
#pragma once

#include "Tarnwick/Debug.h"

#include <cstddef>
#include <atomic>
#include <cstdint>

namespace System_File::Stacked {
struct FileParms;
struct StackAccess;
}  // namespace System_File::Stacked

namespace Tarnwick::Streaming {
struct StreamingInfo;
}

namespace Tarnwick::File {

// ---- Error codes of the file layer ----------------------------------------

inline constexpr int32_t kErrorNotFound = 2;        // not found, or a directory
inline constexpr int32_t kErrorOpenFailed = 4;
inline constexpr int32_t kErrorNothingWritten = 6;
inline constexpr int32_t kErrorEndOfFile = 7;       // a read stopped at the end (the read succeeds)
inline constexpr int32_t kErrorBadArgument = 8;
inline constexpr int32_t kErrorNotSupported = 9;
inline constexpr int32_t kErrorNoSpace = 11;
// Other failed reads, writes, directory walks and preallocations report the
// system error number plus this.
inline constexpr int32_t kErrorSystemBase = 100;

// The size of the path buffers of the layer, terminator included.
inline constexpr size_t kPathBufferSize = 1024;

// ---- Open modes -----------------------------------------------------------

inline constexpr uint32_t kOpenRead = 0x0001;
inline constexpr uint32_t kOpenWrite = 0x0002;
inline constexpr uint32_t kOpenReadShared = 0x0004;   // read; a writer with it takes no file lock
inline constexpr uint32_t kOpenWriteRefresh = 0x0008; // write; `GetFileInfo` on the record always re-reads
inline constexpr uint32_t kOpenNoCache = 0x0040;      // keep the file out of the page cache
inline constexpr uint32_t kOpenDeleteOnOpen = 0x0080; // unlink the path once open
inline constexpr uint32_t kOpenTruncate = 0x0100;
inline constexpr uint32_t kOpenAppend = 0x0200;       // start at the end (later positioned writes are free)
inline constexpr uint32_t kOpenCreateTruncate = 0x0400;
inline constexpr uint32_t kOpenExclusive = 0x0800;    // fail when the file exists
inline constexpr uint32_t kOpenMustExist = 0x1000;    // without it a missing file is created
inline constexpr uint32_t kOpenPreallocFast = 0x2000; // `Create`/`Preallocate`: reserve without writing
inline constexpr uint32_t kOpenPreallocSlow = 0x4000; // `Create`/`Preallocate`: write zeros
inline constexpr uint32_t kOpenStreamingSplit = 0x8000; // read by the streaming layer only

// Origins of `SetPos` and `SetEOF`.
inline constexpr uint32_t kFromStart = 0;
inline constexpr uint32_t kFromCurrent = 1;
inline constexpr uint32_t kFromEnd = 2;  // any other value means the same

// `SetCacheMode`: no caching.
inline constexpr uint32_t kCacheModeNoCache = 0x40;

// ---- Records --------------------------------------------------------------

// `FileInfo::attributes`.
inline constexpr uint32_t kAttributeReadOnly = 0x01;  // only as input to `SetAttributes`
inline constexpr uint32_t kAttributeFile = 0x20;
inline constexpr uint32_t kAttributeDirectory = 0x40;

// `FileInfo::exists` and the result of `Exists`.
inline constexpr uint32_t kMissing = 0;
inline constexpr uint32_t kIsFile = 1;
inline constexpr uint32_t kIsDirectory = 2;

// What is known about a file.
struct FileInfo {
  const char* name;     // null when got by path; an open file's path
  int64_t size;         // bytes (a layer above may report a logical size)
  int64_t localSize;    // bytes held locally; the base layer reports `size`
  uint32_t attributes;  // by path: 0x40 a directory, else 0x20; 0 for an open record
  int64_t times[3];     // library times; [0] and [1] the modification time, [2] unused
  uint32_t exists;      // kMissing, kIsFile or kIsDirectory
  uint8_t isFile;       // by path: a regular file
};

// An open file. The base layer allocates it as one block with the path text
// behind the fixed fields; a layer above may make a larger record with the
// same leading fields and have the base layer fill it.
struct StreamRecord {
  int32_t fd;           // the POSIX descriptor
  uint32_t mode;        // the open mode it was opened with
  uint8_t flags;        // bit 0: `info` is up to date
  FileInfo info;        // `info.name` points to `path`
  Streaming::StreamingInfo* streamData;  // the streaming layer's data; null in base records
  char* path;           // the normalised path as opened
  char text[];          // (base records) the path text
};

// What a directory walk's callback receives; valid during the call only.
struct ProcessDirParms {
  const char* directory;  // the walked directory, as passed to the walk
  const char* name;       // the entry's name
  void* context;          // the walk's context
  bool isDirectory;
};

// Called once per entry; false stops the walk.
using ProcessDirCallback = bool (*)(const ProcessDirParms& parms);

// `PreallocParms::outcome`.
inline constexpr uint32_t kPreallocOpenFailed = 1;
inline constexpr uint32_t kPreallocNone = 2;       // created or opened without preallocation
inline constexpr uint32_t kPreallocZeroFilled = 3; // the slow way
inline constexpr uint32_t kPreallocReserved = 4;   // the fast way
inline constexpr uint32_t kPreallocCancelled = 5;

// The target and outcome of a creation with preallocation.
struct PreallocParms {
  using Callback = bool (*)(int64_t bytesDone, void* context);

  int64_t size = 0;             // the file's target size
  uint32_t outcome = kPreallocOpenFailed;
  Callback callback = nullptr;  // progress of the slow way; false cancels
  void* context = nullptr;
  int32_t chunkSize = 1'000'000;  // bytes per write of the slow way (1,000,000 to 100,000,000)
  uint8_t flag = 0;             // carried for the storage system; not read here
};

// ---- Layers of the file-system stack ----------------------------------------

struct FileSystem;

// A counted pointer to a layer (may be null). Copying adds a reference and
// destruction drops one.
class FileSystemPtr {
 public:
  FileSystemPtr() = default;
  explicit FileSystemPtr(FileSystem* layer);
  FileSystemPtr(const FileSystemPtr& other);
  FileSystemPtr& operator=(const FileSystemPtr& other);
  ~FileSystemPtr() {
    if (m_layer) ReleaseLayer();
  }

  // Holds `layer` instead: adds a reference to it when it differs from the
  // held one, then drops the old one.
  void Swap(FileSystem* layer);
  // Exchanges the two pointers; no count changes.
  void Swap(FileSystemPtr& other);

  FileSystem* get() const { return m_layer.load(std::memory_order_acquire); }
  FileSystem* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  friend struct System_File::Stacked::StackAccess;
  void ReleaseLayer();  // drops the held layer's reference (not null)

  std::atomic<FileSystem*> m_layer{nullptr};  // the process-wide holder is shared between threads
};

// One layer: a copy of an operation table and the layer below it. A plain
// heap block; it frees itself when its last reference goes.
struct FileSystem {
  // A slot function: the layer it was found in and the caller's block.
  using Function = bool (*)(const FileSystemPtr& self, System_File::Stacked::FileParms* parms);
  static constexpr int kSlotCount = 32;
  // The 32 operation slots in their fixed order (checksparsefilesupport, cd,
  // close, create, cwd, dirwalk, exists, flush, getfileinfo, getfreespace,
  // getpos, getrootchars, isabspath, isreadonly, makeabspath, mkdir, move,
  // copy, open, read, readp, rmdir, setcachemode, seteof, setfileinfo,
  // setpos, setsparsefile, setsparserange, unlink, write, writep, shutdown);
  // an operation's code is 4 × its index. An empty slot passes the call to
  // the layer below.
  struct Functions {
    Function slots[kSlotCount];
  };

  FileSystemPtr lower;        // the layer below; null for the bottom layer
  Functions table;            // this layer's slots, copied from `source`
  const Functions* source;    // the table it was built from: identifies the kind of layer
  std::atomic<int32_t> refCount;

  // A new layer with no lower layer and a count of 0 (wrap it in a
  // `FileSystemPtr`); null when the heap is exhausted.
  static FileSystem* CreateFromTemplate(const Functions* table);
  // Adds one reference; returns the new count.
  int32_t AddRef();
  // Drops one reference; at 0 drops `lower` and frees the layer. Returns the
  // new count.
  int32_t Release();
};

// The process-wide stack. <false>: its top layer. <true>: the stack below the
// streaming layer when that layer is in it (and has a layer below), else the
// same as <false>. Both build the stack holder on first use.
template <bool BelowStreaming>
FileSystemPtr GetFilesystem();
template <>
FileSystemPtr GetFilesystem<false>();
template <>
FileSystemPtr GetFilesystem<true>();

// ---- Opening and closing --------------------------------------------------

// Opens the path with the mode (kOpen... bits); on success `record` is the
// new record. A mode with neither read nor write access fails with error 8.
bool Open(const char* path, uint32_t mode, StreamRecord*& record);
bool Open(const FileSystemPtr& stack, const char* path, uint32_t mode, StreamRecord*& record);
// Closes and frees the record (also when the system close fails).
bool Close(StreamRecord* record);
// Closes the record and opens its path again with its mode; `record` is the
// new record, or null when the open failed.
bool Reopen(StreamRecord*& record);

// ---- Reading and writing ----------------------------------------------------

// Positioned reads (offset < 0: at the current position). The count forms
// set `*count` to 0 first and to the bytes read on success; the value forms
// are true only when exactly `count` bytes arrived. Reaching the end of the
// file is a success with fewer bytes (error 7 recorded).
bool Read(StreamRecord* record, void* buffer, int64_t offset, int32_t* count, uint32_t flags = 0);
bool Read(StreamRecord* record, void* buffer, int64_t offset, int32_t count, uint32_t flags = 0);
// Reads at the current position, as above.
bool Read(StreamRecord* record, void* buffer, int32_t* count);
bool Read(StreamRecord* record, void* buffer, int32_t count);
// Positioned reads on the given stack: the executor's result only (the value
// form does not compare the count; the count form sets it on success).
bool Read(const FileSystemPtr& stack, StreamRecord* record, void* buffer, int64_t offset, int32_t count);
bool Read(const FileSystemPtr& stack, StreamRecord* record, void* buffer, int64_t offset, int32_t* count);

// Positioned writes (offset < 0: at the current position); true only when
// every byte was written. The count forms set `*count` to the bytes written
// on success.
bool Write(StreamRecord* record, const void* buffer, int64_t offset, int32_t* count, uint32_t flags = 0);
bool Write(StreamRecord* record, const void* buffer, int64_t offset, int32_t count, uint32_t flags = 0);
bool Write(StreamRecord* record, const void* buffer, int32_t* count);
bool Write(StreamRecord* record, const void* buffer, int32_t count);
bool Write(const FileSystemPtr& stack, StreamRecord* record, const void* buffer, int64_t offset, int32_t count);
bool Write(const FileSystemPtr& stack, StreamRecord* record, const void* buffer, int64_t offset, int32_t* count);

// Pushes the file's data to the device.
bool Flush(StreamRecord* record);
bool Flush(const FileSystemPtr& stack, StreamRecord* record);

// ---- Positions, sizes and information ---------------------------------------

bool GetPos(StreamRecord* record, int64_t& position);
// Moves to offset from the origin (kFromStart, kFromCurrent, other: the end).
bool SetPos(StreamRecord* record, int64_t offset, uint32_t origin);
// Ends the file at offset from the origin; the position moves there too.
bool SetEOF(StreamRecord* record, int64_t offset, uint32_t origin);
// Flushes, then keeps the file out of the page cache when `mode` has
// kCacheModeNoCache.
bool SetCacheMode(StreamRecord* record, uint32_t mode);
// Sets the file's access and modification time (library time, whole seconds
// kept).
bool SetFileModTime(StreamRecord* record, int64_t time);
// kAttributeReadOnly removes every write permission; without it (for example
// kAttributeFile) the owner's write permission is added.
bool SetAttributes(const char* path, uint32_t attributes);

// The record's information (refreshed when stale) copied into `info`.
bool GetFileInfo(StreamRecord* record, FileInfo* info);
// The record's own information, or the constant failure record (size -1).
const FileInfo* GetFileInfo(StreamRecord* record);
// Information by path (name null); on failure `info` is left alone.
bool GetFileInfo(const char* path, FileInfo* info);
bool GetFileInfo(const FileSystemPtr& stack, const char* path, FileInfo* info);
// The information the streaming layer keeps for a streamed record, else the
// record's own; the constant failure record (size -1) when the query fails.
const FileInfo* GetFileStreamingInfo(StreamRecord* record);

// kMissing, kIsFile or kIsDirectory; kMissing also for a null path (nothing
// is run) and when the call fails.
uint32_t Exists(const char* path);
uint32_t Exists(const FileSystemPtr& stack, const char* path);
bool IsFile(const char* path);
bool IsDirectory(const char* path);
// Whether an existing file cannot be opened for writing. False (error 8)
// for a writable file and for anything that is not a file.
bool IsReadOnly(const char* path);

// ---- Names and directories --------------------------------------------------

bool Delete(const char* path);
// Renames; across file systems copies and deletes the source. Fails (error
// 8) when the destination exists.
bool Move(const char* source, const char* destination);
// Copies the bytes (not times or permissions). Without `overwrite` an
// existing destination fails with error 4. A failed copy removes the partial
// destination.
bool Copy(const char* source, const char* destination, bool overwrite);
// Creates the directory (with its missing parents when asked; with the
// process umask cleared meanwhile when asked). An existing directory counts
// as created; an existing file fails.
bool CreateDirectory(const char* path, bool createParents, bool clearUmask);
bool CreateDirectory(const char* path, bool createParents);
// Removes an empty directory.
bool RemoveDirectory(const char* path);
// Creates the directories above the file's path. True when they exist
// afterwards, or when the path has no directory part.
bool EnsureFileDirectoryExists(const char* path);

bool GetWorkingDirectory(char* buffer, int32_t size);
bool SetWorkingDirectory(const char* path);
bool IsAbsolutePath(const char* path);
// The path made absolute against the working directory, with "." and ".."
// segments and doubled separators removed (a leading pair of separators, a
// ".." right after the root and a final "/." or "/.." stay); with
// `resolveLinks`, links in the existing leading part are resolved. Fails with
// error 8 when the result does not fit `size`.
bool MakeAbsolutePath(const char* path, char* buffer, int32_t size, bool resolveLinks);
// The number of characters of the path's root: 0 for a relative path, 1 for
// "/", the whole "/Volumes/<name>/" prefix for a volume path.
int32_t GetRootChars(const char* path);
// Free bytes on the volume of the path, or of its nearest existing ancestor;
// 0 when the query fails.
int64_t GetFreeSpace(const char* path);
// The same, telling a failed query (false, `bytes` left alone) from a full
// volume (true with 0).
bool GetFreeSpace(const char* path, int64_t& bytes);

// Sparse files are not supported by the base layer: these return false.
bool CheckSparseFileSupport(const char* path);
bool SetSparseFile(StreamRecord* record, bool sparse);
bool SetSparseRange(StreamRecord* record, int64_t offset, int64_t length);

// Calls the callback for every entry of the directory ("." and ".." left
// out), in the order the system lists them. A symbolic link is followed to
// decide whether it is a directory (and skipped when it leads nowhere),
// unless `noFollowLinks`, which reports it as a file. False when the
// directory cannot be opened or the callback stopped the walk.
bool ProcessDirFast(const char* path, void* context, ProcessDirCallback callback, bool noFollowLinks);
// The same with every file first, then every directory, each in walk order;
// `directory` is the path as passed.
bool ProcessDir(const char* path, void* context, ProcessDirCallback callback, bool noFollowLinks);
// True only when the directory opens and has no entries.
bool IsDirectoryEmpty(const char* path);
// Removes everything inside the directory, never following a link out of it;
// with `clearReadOnly`, files are made writable first. Removes as much as it
// can; false when anything remained.
bool RemoveDirectoryContents(const char* path, bool clearReadOnly);
// `RemoveDirectoryContents`, then the directory itself.
bool RemoveDirectoryAndContents(const char* path, bool clearReadOnly);

// Whether the whole text matches the whole pattern, ignoring case: '?' one
// character, '*' any run (also none), '\\' makes the next character literal.
bool SimpleGlob(const char* text, const char* pattern);

// ---- Creation with preallocation --------------------------------------------

// With kOpenPreallocFast or kOpenPreallocSlow in the mode: `Preallocate`.
// Otherwise opens and closes the path (outcome kPreallocNone, or
// kPreallocOpenFailed).
bool Create(const char* path, uint32_t mode, PreallocParms* parms);
// Gives the file `parms->size` bytes with their space allocated, by the ways
// the mode allows: reserving without writing (kOpenPreallocFast; only for
// the super-user), then writing zeros (kOpenPreallocSlow; a longer file is
// cut first). The record form uses the record's mode.
bool Preallocate(StreamRecord* record, PreallocParms* parms);
bool Preallocate(const char* path, uint32_t mode, PreallocParms* parms);

// ---- Whole files -------------------------------------------------------------

// Loads the whole file into a new heap block of its size plus a NUL byte
// (freed with `UnloadFile` or `free`); `*size` (when given) is the size
// without the NUL. False for an empty file, a failed open or read, and a file
// too large for one read (error 8); `buffer` is then null. The path form
// opens with read, must-exist and the extra mode bits.
bool LoadFile(const char* path, void*& buffer, uint32_t* size, uint32_t extraMode = 0);
bool LoadFile(StreamRecord* record, void*& buffer, uint32_t* size);
// Frees a `LoadFile` block; nothing for null. True.
bool UnloadFile(void* buffer);

// ---- Last error and error stack ---------------------------------------------
//
// Every thread has its own file-error state: the last error code, the last
// external error (the system error number that went with it) and the
// thread's error stack (Tarnwick/Debug.h). The state is made on the thread's
// first access and freed, error stack and all, when the thread ends.

// Pushes a record (a null text counts as "") onto the calling thread's error
// stack. Leaves the last error code alone; with error stacks disabled it
// changes nothing.
void AddToLastErrorStack(int32_t code, const char* text, int32_t category);

// Makes the chain (null: none) the calling thread's error stack, freeing the
// previous chain unless it is the same one. The chain must not be part of the
// previous one.
void SetLastErrorStack(Debug::ErrorStackRecord* stack);
// The calling thread's error stack, newest record first; null when empty.
Debug::ErrorStackRecord* GetLastErrorStack();

void SetLastError(int32_t code);
int32_t GetLastError();
void SetLastExternalError(int32_t number);
int32_t GetLastExternalError();

}  // namespace Tarnwick::File
