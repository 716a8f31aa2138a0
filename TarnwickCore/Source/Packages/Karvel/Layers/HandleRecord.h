// System_Karvel — the single-allocation layout of an archive file's handle
// record, and the record services the layers use at open and close.
//
// An archive file's record is one zero-filled block holding, in order:
//   part 0  the handle record
//   part 1  the file's name with its NUL
//   part 3  the sector offset table (u32 entries; may be empty)
//   part 2  the I/O handler object
//   part 4  the error-handler object
// Each part starts on a 16-byte boundary. The block also remembers where
// each part lies (in a small header in front of the record), so that a
// layer always finds the parts the block was sized for and can check that
// what it builds there fits. Plain, memory and MD5-verification records are
// the same kind of block with every part but the record empty.
#pragma once

#include "Packages/Karvel/Layers/KvlHandleRecord.h"
#include "Packages/Karvel/Layers/LayerStack.h"

#include <cstddef>
#include <cstdint>

namespace Tarnwick::Util {
template <size_t N, class T>
class Buffer;
}
namespace System_SFile {
struct ARCHIVEREC;
}

namespace System_Karvel {

using System_SFile::ARCHIVEREC;
using System_SFile::BLOCKENTRY;

struct KvlHandleRecordPrealloc {
  enum Part : uint32_t {
    kRecord = 0,
    kName = 1,
    kIOHandler = 2,
    kSectorTable = 3,
    kErrorHandler = 4,
  };

  // A zero-filled block sized for an archive file's record and its parts;
  // returns the record's address (part 0). When the archive has MD5 chunks
  // the engine globals are made first: the handler choice at open reads
  // them. Null when a size does not fit or the heap is exhausted.
  static void* GetPrealloc(const char* name, const ARCHIVEREC* archive, const BLOCKENTRY* entry, uint32_t openFlags);
  // A zero-filled block holding a record alone.
  static void* GetPlain();
  // Frees a block of either form, given its record's address; null ignored.
  static void FreePrealloc(void* record);

  // The address of a part of the record's block; null for a part above 4
  // and for a part the block has no room for. (The open flags are those the
  // block was sized with; the block's own layout answers.)
  static void* GetPreallocPart(KvlHandleRecord* record, uint32_t openFlags, uint32_t part);
  // The bytes the block holds for a part (0: none).
  static uint32_t GetPreallocPartSize(const KvlHandleRecord* record, uint32_t part);

  // The part sizes.
  static size_t GetKvlHandleRecordSize_();
  static size_t GetFilenameSize_(const char* name);
  // None for a file not stored in sectors; 3 entries for a single-unit file;
  // else one per sector plus two. A table of more than 3 entries is left to
  // the handler (none here) with open flag 0x20000, or when it could not fit
  // in the file's stored bytes (the handler then refuses the file).
  static size_t GetSectorTableSize_(const ARCHIVEREC* archive, const BLOCKENTRY* entry, uint32_t openFlags);
  static size_t GetIOHandlerSize_(const ARCHIVEREC* archive, const BLOCKENTRY* entry, uint32_t openFlags);
  static size_t GetErrHandlerSize_(bool standalone, bool repairOnDemand);
};

// At open, unless open flag 0x10000 says the record is set up already:
// copies the block entry (when given) and the block index, sets the
// position to 0, and copies the name into the name part.
void InitializeHandle(KvlHandleRecord* record, KvlParams* params);

// At open, unless open flag 0x10000: takes the record's internal references
// on its archive and, when it was opened through another handle (a view), on
// that archive too. False when that other handle no longer names an archive.
bool AddArchiveRef(KvlHandleRecord* record, KvlParams* params);

// At close: gives back the references of `AddArchiveRef` and clears the
// record's archive and archive handle.
void RemoveArchiveRef(KvlHandleRecord* record);

// Opens an in-memory file over `buffer` (or a zeroed 32768-byte buffer of
// its own when null) on stack 0x4; `*out` is a new heap handle, or null when
// the open failed.
void CreateMemoryFile(HSFILERecord** out, Tarnwick::Util::Buffer<0ul, uint8_t>* buffer);

// The repair step that makes streaming storage forget a file's stored bytes
// and its MD5 list (with MD5 chunks of size B, 16 bytes per started chunk),
// so they are fetched again; the result is logged to the repair log. False,
// with nothing logged, when the file has no record, no stream (its own or
// its archive file's) or no open archive.
bool PurgeLocalFile(HSFILERecord* file);
// The repair step that deletes a file's copy from a cache archive (one
// opened with kArchiveWritable or kArchiveCache), so that the next lookup
// finds it further down the search order; the result is logged to the
// repair log. False when the file has no record or archive, the archive is
// no cache, or the deletion failed.
bool PurgeCacheFile(HSFILERecord* file);

// Builds the error handler that the open flags and the archive ask for in
// the record's error-handler part and stores it in the record; null when the
// part is missing or too small.
Tarnwick::Karvel::KvlErrorHandler* ConstructErrorHandler(KvlHandleRecord* record, uint32_t openFlags);
// Destroys (does not free) the record's error handler built in its block,
// and clears the record's pointer.
void DestroyErrorHandler(KvlHandleRecord* record);

}  // namespace System_Karvel
