// Tarnwick::Karvel::KvlHandleRecord — the handle record of one open file
// of the archive engine, behind the callers' `HSFILERecord`
// (Tarnwick/Karvel/FileHandle.h has its lifetime).
//
// A handle record carries everything that is per file: a copy of its block
// entry, its position, its plain-file stream, its name, the states of the
// layers of its stack, its I/O and error handlers, and its archive. Layers
// keep no state of their own; they create their states in open and free them
// in close.
//
// An archive file's record is one allocation holding the record, its name,
// its sector table and its two handler objects (HandleRecord.h), so opening
// it costs one allocation and closing it one free. Plain, memory and
// MD5-verification records are allocated alone. Records are made only by
// the two `operator new` forms below: the block remembers where its parts
// lie, and the layers find them there.
#pragma once

#include "Tarnwick/Karvel/BlockEntry.h"
#include "Tarnwick/Karvel/FileHandle.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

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
