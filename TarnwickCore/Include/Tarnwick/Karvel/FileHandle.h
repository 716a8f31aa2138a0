// HSFILERecord — an open file of the archive engine, as callers hold it: one
// counted reference to the file's handle record (or none).
//
// The handle record (`Tarnwick::Karvel::KvlHandleRecord`, the engine's own)
// carries everything that is per file: its entry, position and streams, the
// states of the layers of its stack and its archive. The layers of the
// file's stack do the work of every operation below.
//
// Lifetime. An opener makes a record with a reference count of 0 and wraps
// it in an `HSFILERecord`, which adds the first reference. Copies of the
// handle add references; the release that takes the count to 0 closes the
// file (every layer of its stack, from the top down) and frees the record.
// Nothing else closes a file. The count is atomic, so handles may be copied
// and dropped on any thread; the operations themselves are serialised only
// when the file was opened with the lock layer (kFileLockLayer).
//
// The flat interface (Tarnwick/Karvel/SFile.h) hands files out as heap
// handles closed with `SFileCloseFile`; Tarnwick/Karvel/ScopedHandles.h has
// a handle that closes itself.
//
// Failure: operations return false (sizes -1, names "") and leave a record
// on the thread's error stack where a layer has something to say; nothing
// here throws. Every operation is safe on an empty handle.
#pragma once

#include "Tarnwick/Util/Digest.h"

#include <cstdint>

namespace Tarnwick::File {
struct StreamRecord;
}
namespace Tarnwick::Karvel {
// The handle record of one open file (the engine's internals).
struct KvlHandleRecord;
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
