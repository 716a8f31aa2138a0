// System_SFile — how the engine finds a name and opens it: the lookup over
// the disk and the open archives, the layer stacks an opened file gets, and
// the whole-file load that the list file, the attributes and `SFileLoadFile`
// share.
//
// A lookup resolves a name in this order: the disk checks its flags ask for
// (the name as a path, or its last component, under the base path); then
// either the one archive it was given or every open archive in search order
// (highest handle first). Within one archive a directory-backed archive
// looks on disk under its directory, a view looks its prefix joined with
// the name up in the viewed archive, and an archive file searches its hash
// table. The first archive that knows the name ends the search, a delete
// marker too, so a marker hides the name in every lower archive.
//
// References: a lookup that hands back a record gives it one internal
// reference that the caller drops; the search takes and drops a reference
// on every archive it visits and holds no lock beyond its return.
#pragma once

#include "Packages/Karvel/Archive/ArchiveRecord.h"

#include "Tarnwick/Karvel/SFile.h"

#include <cstdint>

namespace System_SFile {

// The state one lookup carries from archive to archive.
struct FindInOneArchiveData {
  bool diskTried = false;  // the plain name was looked for on disk and is not there
  ARCHIVEREC* archiveFound = nullptr;
  uint32_t blockIndex = kNoBlockIndex;
  char* diskPath = nullptr;  // a caller buffer of kDiskPathSize bytes, or null
};

inline constexpr int kDiskPathSize = 1024;

// The lookup. Results are Tarnwick::Karvel::kFile... values. Every output
// may be null: `foundArchive` receives the handle the name was found
// through and `record` the record that holds it (with a reference for the
// caller), both for results 1, 2 and 4 only; `blockIndex` is set for result
// 1 only (else kNoBlockIndex); `diskPath` (kDiskPathSize bytes) the path of
// the last disk check. A `storedSize` other than -1 requires the entry's
// stored size to be exactly that.
int GetFileBlockEntry(uint64_t archive, const char* name, const Tarnwick::Util::Digest<16>& md5, uint32_t flags,
                      uint64_t* foundArchive, ARCHIVEREC** record, uint32_t* blockIndex, char* diskPath,
                      int64_t storedSize);

// The lookup in one archive; the record is the caller's (a reference held).
int FindFileInOneArchive(ARCHIVEREC* record, const char* name, const Tarnwick::Util::Digest<16>& md5,
                         uint32_t flags, int64_t storedSize, FindInOneArchiveData* state);
// The disk part of the lookup in one archive: 1 means that its tables are to
// be searched next.
int FindFileOnDisk(ARCHIVEREC* record, const char* name, bool prefixed, uint32_t flags,
                   FindInOneArchiveData* state);
// The disk checks of flags 0x1 (the name as a path) and 0x2 (its last
// component alone under the base path); a directory never counts. The path
// checked last goes to `outPath` (kDiskPathSize bytes) when given.
bool CheckFileExistsOnDisk(const char* name, uint32_t flags, char* outPath);
// Prefix and name joined into `out` (at most `size` bytes); true when the
// prefix was not empty.
bool GetFilenameWithPrefix(const Tarnwick::string& prefix, const char* name, char* out, int size);
// The name under the base path, made absolute (links not resolved), into
// `out` (kDiskPathSize bytes); the same for its last component alone.
void ConvertRelativePathName(const char* name, char* out);
void ConvertRelativePathNameFlattened(const char* name, char* out);
// A name's check values as one key: kind 2 in the high word, kind 1 low.
uint64_t ComputeHashCheck(const char* name);
// A block index whose entry carries the MD5 (building the record's MD5 map
// when needed): with `from` kNoBlockIndex the first one stored under it,
// else the first one not below `from`. kNoBlockIndex when there is none.
uint32_t SearchMD5MapTable(ARCHIVEREC* record, const Tarnwick::Util::Digest<16>& md5, const uint32_t& from);

// The block entries the record's loaded tables hold (0 before loading and
// after a failed load): every valid block index is below it.
uint32_t LoadedBlockCount(const ARCHIVEREC* record);

// ---- Whole files -------------------------------------------------------------

// A block from `LoadOpenFile`: `size` bytes of data and the zeroed extra
// bytes behind them. Frees the block unless released.
struct LoadedBytes {
  void* data = nullptr;
  uint32_t size = 0;

  LoadedBytes() = default;
  ~LoadedBytes();
  LoadedBytes(const LoadedBytes&) = delete;
  LoadedBytes& operator=(const LoadedBytes&) = delete;
  void* Release() {
    void* block = data;
    data = nullptr;
    return block;
  }
};

// Reads the whole open file, from position 0, into a new block of its size
// plus `extra` zeroed bytes (allocated with Tarnwick::Memory). False, with
// nothing allocated, when the size is unknown, when size + extra does not
// fit in 32 bits, or when any byte could not be read. Memory follows the
// bytes actually read: a file whose recorded size is far beyond its data
// fails before a block of that size is ever allocated.
bool LoadOpenFile(HSFILERecord* file, uint32_t extra, LoadedBytes& out);

// The calling thread's raw-read flag, offered to the layers during the last
// attempt of a failed read.
bool* GetRawReadInfo();
void SetRawRead(bool raw);

}  // namespace System_SFile

namespace System_Karvel {

// Opens `name` of `record` with `entry` on the stack of `stackFlags`, in a
// handle record of its own block that names `archiveHandle` as the archive
// it was opened through (0: the record's own); the new record (no
// reference taken yet), or null with the block freed when the open fails.
Tarnwick::Karvel::KvlHandleRecord* OpenOnStack(const char* name, System_SFile::ARCHIVEREC* record,
                                               const System_SFile::BLOCKENTRY& entry, uint32_t openFlags,
                                               uint32_t blockIndex, int stackFlags, uint64_t archiveHandle = 0);
// Opens a file of an archive whose block entry is known, through the stack
// its entry and the open flags choose; `*file` is a new heap handle, or null
// on failure.
void OpenArchiveFile(const char* name, uint64_t archive, System_SFile::ARCHIVEREC* record,
                     const System_SFile::BLOCKENTRY& entry, uint32_t blockIndex, uint32_t flags,
                     HSFILERecord** file);
// Opens a plain file with file-layer `mode` on the stack of `stackFlags`;
// `path` (when not null) is opened instead of the name. `*file` is a new
// heap handle, null on failure.
void OpenPlainFileOnStack(const char* name, const char* path, uint32_t mode, int stackFlags, HSFILERecord** file);
// Opens a plain file through the base layer's stack; `path` (when not null)
// is opened instead of the name. `*file` is null on failure.
void OpenDiskFile(const char* name, uint32_t flags, const char* path, System_SFile::ARCHIVEREC* record,
                  HSFILERecord** file);

}  // namespace System_Karvel

// The block entry of a name found in an archive: true only for
// kFileInArchive; `record` then holds the archive's record with one internal
// reference that the caller drops (`ARCHIVEREC::RemoveInternalArchiveRef`)
// and `entry` (when given) a copy of the entry. On false `record` is null.
// (The flat interface's form gives the entry alone.)
bool SFileGetFileDetails(uint64_t archive, const char* name, const Tarnwick::Util::Digest<16>& md5,
                         uint32_t flags, uint64_t* foundArchive, System_SFile::ARCHIVEREC*& record,
                         System_SFile::BLOCKENTRY* entry);
