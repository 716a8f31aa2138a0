// System_Karvel — what the rest of the engine needs of the archive file
// layer (the karvel layer and its I/O handlers): which handler an open
// builds, how big it is, and the MD5-verification set-up of a handle.
//
// `ChooseIOHandler` is the one place that decides the handler class; the
// record's block is sized by it and `karvel_open` builds what it says.
#pragma once

#include "Packages/Karvel/Layers/LayerStack.h"

#include <cstddef>
#include <cstdint>

namespace System_SFile {
struct ARCHIVEREC;
}

namespace System_Karvel {

// The handler classes of the archive file layer.
enum class IOHandlerKind {
  KarvelRead,            // unsectored reader
  SectorRead,            // sector reader
  KarvelReadWrite,       // unsectored writer
  SectorReadWrite,       // sector writer
  KarvelInPlaceReadWrite,
  SectorInPlaceReadWrite,
};

// Sectored when the block flags have a bit in 0x0000FF00 and open flag
// 0x400 is clear. Open flag 0x200: an in-place writer; open flag 0x4 in an
// archive opened with archive open flag 0x10: a writer; else a reader.
IOHandlerKind ChooseIOHandler(const System_SFile::ARCHIVEREC* archive, const System_SFile::BLOCKENTRY* entry,
                              uint32_t openFlags);

// The size of a handler class's object (defined with the handlers).
size_t IOHandlerSize(IOHandlerKind kind);

// At its end, deletes the record's I/O handler, if any, and clears it: the
// scope of a temporary handler made for one read (a delta file's metadata).
class IOHandlerCleanup {
 public:
  IOHandlerCleanup() = default;
  ~IOHandlerCleanup();
  IOHandlerCleanup(const IOHandlerCleanup&) = delete;
  IOHandlerCleanup& operator=(const IOHandlerCleanup&) = delete;

  KvlHandleRecord* record = nullptr;
};

// Routes the file's reads and writes through a new MD5-verification handle
// (stack 0x4000) with chunk size `chunkSize`. A file with no I/O handler yet
// gets a temporary one, which `cleanup` (when given) deletes. False when the
// verification handle cannot be set up.
bool PrepareHandleForMD5Verification(KvlHandleRecord* file, int chunkSize, uint32_t openFlags,
                                     IOHandlerCleanup* cleanup);

// A new record on stack 0x4000 opened over the file's block entry with
// chunk size `chunkSize`; `*out` is null and the result false when it
// cannot be opened (its MD5-block state cannot be set up).
bool OpenMD5VerificationHandle(const System_SFile::BLOCKENTRY* file, int chunkSize, uint32_t openFlags,
                               KvlHandleRecord** out);

}  // namespace System_Karvel

// 1 when every byte of the file's logical range, mapped through its stack
// to the stored bytes that hold it, is present locally; 0 otherwise; 1 for
// a null file. Always 1 while streaming is not running.
int SFileLogicalFileIsLocal(HSFILERecord* file, int64_t offset, int64_t length);
