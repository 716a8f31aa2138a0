// The archive engine's open files: the handle record of one open file,
// `Tarnwick::Karvel::KvlHandleRecord`, and the counted handle that callers
// hold, `HSFILERecord`.
//
// A handle record carries everything that is per file: a copy of its block
// entry, its position, its plain-file stream, its name, the states of the
// layers of its stack, its I/O and error handlers, and its archive. Layers
// keep no state of their own; they create their states in open and free them
// in close.
//
// Lifetime. An opener makes a record with a reference count of 0 and wraps it
// in an `HSFILERecord`, which adds the first reference. Copies of the handle
// add references; the release that takes the count to 0 runs the stack's
// close (every layer's close, from the top down, with the record still
// valid) and then frees the record's block. Nothing else closes a file. The
// count is atomic, so handles may be copied and dropped on any thread; the
// operations themselves are serialised only when the stack has the lock
// layer.
//
// An archive file's record is one allocation holding the record, its name,
// its sector table and its two handler objects (Packages/Karvel/Layers/HandleRecord.h),
// so opening it costs one allocation and closing it one free. Plain, memory
// and MD5-verification records are allocated alone. Records are made only by
// the two `operator new` forms below: the block remembers where its parts
// lie, and the layers find them there.
//
// Failure: operations return false (sizes -1, names "") and leave a record
// on the thread's error stack where a layer has something to say; nothing
// here throws. Every `HSFILERecord` operation is safe on an empty handle.
#pragma once

#include "Tarnwick/Karvel/BlockEntry.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Tarnwick::File {
struct StreamRecord;
}
namespace Tarnwick::Lock {
struct Mutex;
}
namespace System_SFile {
struct ARCHIVEREC;
}
namespace System_Karvel {
struct ChecksumData;
struct IOHandler;
struct MemoryData;
struct CacheData;
struct VerifyData;
struct DeltaData;
struct MD5VerifyData;
}  // namespace System_Karvel

namespace Tarnwick::Karvel {

struct Kvlsystem;
class KvlErrorHandler;

struct KvlHandleRecord {
  // The I/O handler's entry points for the file's stored bytes (set by the
  // handler; `count` in and out for reads).
  using DataRead = bool (*)(System_Karvel::IOHandler* handler, void* buffer, int64_t offset, int* count);
  using DataWrite = bool (*)(System_Karvel::IOHandler* handler, const void* buffer, int64_t offset, int count);

  System_SFile::BLOCKENTRY blockEntry{};  // as the opener passed it
  uint32_t blockIndex = 0;  // System_SFile::kNoBlockIndex, kUserDataBlockIndex or a table index
  int64_t position = 0;     // the archive file layer's read position
  File::StreamRecord* stream = nullptr;  // the base layer's open plain file
  // Archive files: into the record's own block; plain files: owned by the
  // base layer.
  char* name = nullptr;
  System_Karvel::ChecksumData* checksum = nullptr;
  Lock::Mutex* lock = nullptr;  // the lock layer's mutex
  System_Karvel::IOHandler* ioHandler = nullptr;
  KvlErrorHandler* errorHandler = nullptr;
  DataRead dataRead = nullptr;
  DataWrite dataWrite = nullptr;
  Kvlsystem* stack = nullptr;  // the top layer; the metadata layer may switch it once
  System_SFile::ARCHIVEREC* archive = nullptr;  // null for plain and in-memory files
  uint64_t archiveHandle = 0;  // the handle the file was opened through; 0: the archive's own
  std::atomic<int32_t> refCount{0};
  System_Karvel::MemoryData* memory = nullptr;
  System_Karvel::CacheData* cache = nullptr;
  System_Karvel::VerifyData* verify = nullptr;
  System_Karvel::DeltaData* delta = nullptr;
  System_Karvel::MD5VerifyData* md5 = nullptr;
  int64_t userDataOffset = 0;  // added to every position by the user-data layer
  bool repaired = false;       // a repair of the file has succeeded
  bool repairable = true;      // cleared when a delta file's patch chain is incomplete

  KvlHandleRecord() = default;
  KvlHandleRecord(const KvlHandleRecord&) = delete;
  KvlHandleRecord& operator=(const KvlHandleRecord&) = delete;

  // A zero-filled record alone (plain, memory and MD5-verification files);
  // null when the heap is exhausted.
  static void* operator new(size_t size) noexcept;
  // The single block of an archive file's record with its parts, sized from
  // the arguments (`KvlHandleRecordPrealloc::GetPrealloc`); null on failure.
  static void* operator new(size_t size, const char* name, System_SFile::ARCHIVEREC* archive,
                            const System_SFile::BLOCKENTRY* entry, uint32_t openFlags) noexcept;
  static void operator delete(void* block) noexcept;
  static void operator delete(void* block, const char* name, System_SFile::ARCHIVEREC* archive,
                              const System_SFile::BLOCKENTRY* entry, uint32_t openFlags) noexcept;

  // Adds one reference; returns the new count.
  int32_t Acquire();
  // Drops one reference and returns the new count. At 0 the stack's close
  // runs (when there is a stack) and the record's block is freed.
  int32_t Release();
  // `File::Flush` on the record's stream; false without one.
  bool Flush();
};

}  // namespace Tarnwick::Karvel

// The engine's file handle: one counted reference to a handle record (or
// none). The file interface hands these out on the heap as open files.
class HSFILERecord {
 public:
  HSFILERecord() = default;
  // Holds the record (may be null) and adds a reference.
  explicit HSFILERecord(Tarnwick::Karvel::KvlHandleRecord* record);
  // Copying adds a reference to the new record, then releases the old one.
  HSFILERecord(const HSFILERecord& other);
  HSFILERecord& operator=(const HSFILERecord& other);
  ~HSFILERecord();

  // Drops this handle's reference and empties the handle; true.
  bool Release();
  bool Close() { return Release(); }
  // Asks the layers to drop the file's unwritten data instead of writing it
  // when the file closes.
  void Abandon();
  // Adds a reference that this handle does not own.
  void Acquire();

  // Reads `count` bytes at `offset` through the stack; on success `*read`
  // (when given) receives the bytes read. Counts above INT32_MAX fail.
  bool Read(void* buffer, int64_t offset, uint32_t count, uint32_t* read = nullptr);
  // Writes through the stack; true when the layers accepted every byte.
  bool Write(const void* buffer, int64_t offset, uint32_t count);
  // The file's size as its stack reports it; -1 on failure or without a record.
  int64_t GetFileSize();
  // Sets the file's size through the stack; true without a record.
  bool SetFileSize(int64_t size);
  // Flushes through the stack; true without a record.
  bool Flush();
  // Sets the file time of a file of an archive, in its entry and in the
  // archive's block table (the archive is prepared for writing first; one
  // that cannot be written keeps the time in memory). False for a plain
  // file or without a record.
  bool SetFileTime(uint64_t time);
  // The record's name; "" without a record or name.
  const char* GetFileName() const;
  // The record's plain-file stream; null for files inside archives.
  Tarnwick::File::StreamRecord* GetFileHandle() const;
  // The stream of the archive file that holds the file: record, archive, the
  // archive's own file, its record's stream; null when a link is missing.
  Tarnwick::File::StreamRecord* GetArchiveFileHandle() const;
  // The delta flag of the record's block entry.
  bool GetIsDelta() const;
  // Maps a logical range to the span of stored data that holds it (offset
  // relative to the stored data; with `localOnly`, fails rather than read a
  // table that is not local). On success writes the span back.
  bool GetPhysicalAddressSpan(int64_t* offset, int* length, bool localOnly);

  // ---- Reading position, repair and the block entry (the file interface) ----

  // The read position of `SFileReadFile`; -1 without a record.
  int64_t GetCursor() const;
  void SetCursor(int64_t position);
  // Makes the next read able to succeed: marks the stored bytes remote in
  // streaming storage, or finds the file again past a cache archive it was
  // deleted from. False without a record, with repair off, for a file whose
  // patch chain is incomplete, and when neither step works.
  bool Repair();
  // The block entry's MD5, CRC, block flags, stored size (-1), data position
  // (relative to the archive start) and file time; zero without a record.
  const Tarnwick::Util::Digest<16>& GetMD5() const;
  uint32_t GetCrc() const;
  uint32_t GetFlags() const;
  int64_t GetFileCompressedSize() const;
  uint64_t GetFileStartingLocation() const;
  uint64_t GetFileTime() const;
  // The name the file was opened under; "" without a record.
  const char* GetActualName() const;
  // The handle the file was opened through.
  void SetLogicalArchive(uint64_t archive);
  // That handle, else the own handle of the file's archive; 0 for a plain
  // file.
  uint64_t GetLogicalArchive() const;
  // The own handle of the archive record that holds the file; 0 for a plain
  // file.
  uint64_t GetOwnerArchive() const;

  Tarnwick::Karvel::KvlHandleRecord* get() const { return m_record; }
  Tarnwick::Karvel::KvlHandleRecord* operator->() const { return m_record; }
  explicit operator bool() const { return m_record != nullptr; }

 private:
  Tarnwick::Karvel::KvlHandleRecord* m_record = nullptr;
};
