// The archive file layer (`karvel`, bit 0x2): the bottom layer of every
// stack that reads or writes a file stored inside an archive. It builds the
// file's I/O handler and error handler in the record's block at open and
// turns logical reads and writes into the handler's reads and writes of the
// stored bytes.
#include "Packages/Karvel/Layers/ArchiveFileLayer.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/LayerTables.h"
#include "Packages/Karvel/Sectors/IOHandler.h"

#include "Tarnwick/Karvel/ErrorHandler.h"
#include "Tarnwick/Streaming.h"

#include <algorithm>
#include <new>

namespace System_Karvel {

// karvel_open compares this size with the room in the record's block before BuildHandler
// constructs there. The two switches must therefore name the same class for each kind; too small a
// size here would let the object run past its room.
size_t IOHandlerSize(IOHandlerKind kind) {
  switch (kind) {
    case IOHandlerKind::KarvelRead: return sizeof(KarvelReadHandler);
    case IOHandlerKind::SectorRead: return sizeof(SectorReadHandler);
    case IOHandlerKind::KarvelReadWrite: return sizeof(KarvelReadWriteHandler);
    case IOHandlerKind::SectorReadWrite: return sizeof(SectorReadWriteHandler);
    case IOHandlerKind::KarvelInPlaceReadWrite: return sizeof(KarvelInPlaceReadWriteHandler);
    case IOHandlerKind::SectorInPlaceReadWrite: return sizeof(SectorInPlaceReadWriteHandler);
  }
  return 0;
}

namespace {

using Part = KvlHandleRecordPrealloc::Part;

// Builds the handler `kind` in `place` over the archive's own file.
IOHandler* BuildHandler(IOHandlerKind kind, void* place, KvlHandleRecord* record, const HSFILERecord& lower,
                        uint32_t openFlags) {
  // A file just created in an archive has position -1, so its handler starts with a base of -1
  // until the first bytes are placed.
  const int64_t base = static_cast<int64_t>(record->blockEntry.position);
  // Without a sector table part the count is 0. Otherwise the part's bytes are turned into 32-bit
  // entries, so 4096 bytes hold 1024.
  auto* table = static_cast<uint32_t*>(KvlHandleRecordPrealloc::GetPreallocPart(record, openFlags, Part::kSectorTable));
  const uint32_t entries =
      table ? KvlHandleRecordPrealloc::GetPreallocPartSize(record, Part::kSectorTable) / sizeof(uint32_t) : 0;
  switch (kind) {
    case IOHandlerKind::KarvelRead: return ::new (place) KarvelReadHandler(record, lower, base);
    case IOHandlerKind::SectorRead: return ::new (place) SectorReadHandler(record, lower, base, table, entries);
    case IOHandlerKind::KarvelReadWrite: return ::new (place) KarvelReadWriteHandler(record, lower, base);
    case IOHandlerKind::SectorReadWrite: return ::new (place) SectorReadWriteHandler(record, lower, base, table, entries);
    case IOHandlerKind::KarvelInPlaceReadWrite: return ::new (place) KarvelInPlaceReadWriteHandler(record, lower, base);
    case IOHandlerKind::SectorInPlaceReadWrite:
      return ::new (place) SectorInPlaceReadWriteHandler(record, lower, base, table, entries);
  }
  return nullptr;
}

// Ends the record's handler: destroyed in place when it lives in the block,
// deleted when it was made on the heap (a metadata reader's).
void DestroyHandler(KvlHandleRecord* record) {
  IOHandler* handler = record->ioHandler;
  if (!handler) return;
  // The pointer is cleared first, so a second call finds nothing to end.
  record->ioHandler = nullptr;
  // The address tells where the object lives. Using delete on one built in place would hand the
  // heap memory that belongs to the record's block.
  if (handler == KvlHandleRecordPrealloc::GetPreallocPart(record, 0, Part::kIOHandler)) handler->~IOHandler();
  else delete handler;
}

bool karvel_open(Kvlsystem*, KvlParams* params) {
  KvlHandleRecord* record = params->handle;
  InitializeHandle(record, params);
  // This return does not go through `fail`, which would drop an archive reference that was not
  // gained here.
  if (!AddArchiveRef(record, params)) return false;
  System_SFile::ARCHIVEREC* archive = record->archive;
  const char* name = record->name ? record->name : "";
  // Undoes the steps taken so far. The error handler is not among them because it is built last.
  // With kOpenInitialized set, the archive reference stays in place after a failure.
  auto fail = [&](const char* why) {
    System_SFile::PushError(System_SFile::kErrorFileInvalid, "%s - %s - %s", "karvel_open", why, name);
    DestroyHandler(record);
    if (!(params->openFlags & kOpenInitialized)) RemoveArchiveRef(record);
    return false;
  };
  if (!archive || !archive->archiveFile) return fail("no archive file");

  // A handler already in the record, such as a metadata reader's on the heap, is kept.
  if (!record->ioHandler) {
    const IOHandlerKind kind = ChooseIOHandler(archive, &record->blockEntry, params->openFlags);
    void* place = KvlHandleRecordPrealloc::GetPreallocPart(record, params->openFlags, Part::kIOHandler);
    if (!place || KvlHandleRecordPrealloc::GetPreallocPartSize(record, Part::kIOHandler) < IOHandlerSize(kind))
      return fail("no room for the handler");
    record->ioHandler = BuildHandler(kind, place, record, *archive->archiveFile, params->openFlags);
  }
  if (!record->errorHandler && !ConstructErrorHandler(record, params->openFlags)) return fail("no error handler");
  return true;
}

bool karvel_close(Kvlsystem*, KvlParams* params) {
  KvlHandleRecord* record = params->handle;
  bool result = true;
  if (IOHandler* handler = record->ioHandler) {
    // The flush comes first because it still needs the handler, the error handler and the archive.
    // When it fails the teardown goes on, and the failure becomes the result.
    result = handler->Flush();
    if (!result && record->errorHandler)
      record->errorHandler->HandleWriteFileError(record, nullptr, record->position);
    DestroyHandler(record);
  }
  DestroyErrorHandler(record);
  // The handler was built over the archive's own file, so the archive reference is dropped after
  // the handler is gone.
  RemoveArchiveRef(record);
  return result;
}

bool karvel_read(Kvlsystem*, KvlParams* params) {
  KvlHandleRecord* record = params->handle;
  const uint64_t size = record->blockEntry.fileSize;
  // An offset equal to the size is not an error: for a 100-byte file 100 passes and 101 fails.
  if (params->offset < 0 || static_cast<uint64_t>(params->offset) > size) {
    System_SFile::PushError(System_SFile::kErrorInvalidParameter, "%s - offset:%lld out of range (0, %llu)",
                            "karvel_read", static_cast<long long>(params->offset),
                            static_cast<unsigned long long>(size));
    return false;
  }
  IOHandler* handler = record->ioHandler;
  if (!handler || !record->dataRead) return false;
  // Set before the read, so that after a failure the error handler is given the offset that was
  // asked for. Success moves it on by the bytes delivered.
  record->position = params->offset;
  // The trimmed count also goes back into `params`, so the caller sees how much was left to read
  // even when the read then fails.
  int count = handler->TrimRead(params->count, record->blockEntry, params->offset);
  params->count = count;
  if (count == 0) return true;
  if (record->dataRead(handler, params->buffer, params->offset, &count)) {
    params->count = count;
    record->position += count;
    return true;
  }
  uint32_t amount = static_cast<uint32_t>(count);
  Tarnwick::Karvel::KvlErrorHandler* errors = record->errorHandler;
  if (!errors ||
      !errors->HandleReadKVLFileError(record, static_cast<uint8_t*>(params->buffer), record->position, &amount))
    System_SFile::PushError(System_SFile::kErrorInvalidParameter, "%s - fail to repair offset %lld amount %d",
                            "karvel_read", static_cast<long long>(record->position), static_cast<int>(amount));
  // The read stays failed even when the error handler returns true; that just suppresses the
  // message. SFileReadFile answers a failed read with a repair and further attempts.
  return false;
}

bool karvel_write(Kvlsystem*, KvlParams* params) {
  KvlHandleRecord* record = params->handle;
  IOHandler* handler = record->ioHandler;
  // Writes go on at the record's position, whatever the request says.
  if (handler && record->dataWrite && params->count >= 0 &&
      record->dataWrite(handler, params->buffer, record->position, params->count)) {
    // Moves on by the whole count, from 4096 to 4196 after 100 bytes. A failed write leaves the
    // position where it was, so a further write starts at the same place.
    record->position += params->count;
    return true;
  }
  if (record->errorHandler)
    record->errorHandler->HandleWriteFileError(record, static_cast<uint8_t*>(params->buffer), record->position);
  return false;
}

bool karvel_flush(Kvlsystem*, KvlParams* params) {
  IOHandler* handler = params->handle->ioHandler;
  return handler && handler->Flush();
}

bool karvel_getfilesize(Kvlsystem*, KvlParams* params) {
  // The `offset` field carries the result. It is the logical size from the record's own copy of
  // the block entry, so no I/O is done.
  params->offset = static_cast<int64_t>(params->handle->blockEntry.fileSize);
  return true;
}

bool karvel_setfilesize(Kvlsystem*, KvlParams* params) {
  KvlHandleRecord* record = params->handle;
  if (params->offset < 0) return false;
  const uint64_t size = static_cast<uint64_t>(params->offset);
  const bool grows = size > record->blockEntry.fileSize;
  // AdjustSectorTable is given no size, so the new one is stored in the record before the call.
  // Shrinking leaves the sector table as it is.
  record->blockEntry.fileSize = size;
  return !grows || (record->ioHandler && record->ioHandler->AdjustSectorTable());
}

bool karvel_getphysicalspan(Kvlsystem*, KvlParams* params) {
  IOHandler* handler = params->handle->ioHandler;
  // Offset and count are both input and output: the logical span goes in and the stored one comes
  // out. Any bit set in the low byte of `openFlags` counts as true.
  return handler && handler->GetPhysicalAddressSpan(&params->offset, &params->count, (params->openFlags & 0xFF) != 0);
}

}  // namespace

// `lower` is null because the chain of layers ends here; data leaves through the record's I/O
// handler. The other null entries are operations this layer supplies no function for.
const Kvlsystem s_karvelstack = {
    .bits = kLayerKarvel,
    .lower = nullptr,
    .open = karvel_open,
    .close = karvel_close,
    .read = karvel_read,
    .write = karvel_write,
    .flush = karvel_flush,
    .getfilesize = karvel_getfilesize,
    .setfilesize = karvel_setfilesize,
    .setposition = nullptr,
    .reload = nullptr,
    .abandon = nullptr,
    .getphysicalspan = karvel_getphysicalspan,
};

}  // namespace System_Karvel

int SFileLogicalFileIsLocal(HSFILERecord* file, int64_t offset, int64_t length) {
  if (!file || !file->get()) return 1;
  // The span is a signed 32-bit count, so a length of 3 GiB is asked about as INT32_MAX bytes and
  // a negative one as 0.
  int span = static_cast<int>(std::clamp<int64_t>(length, 0, INT32_MAX));
  // After this call `offset` and `span` describe stored bytes, not logical ones. A span that
  // cannot be worked out counts as not local.
  if (!file->GetPhysicalAddressSpan(&offset, &span, true)) return 0;
  // Streamed positions are those of the archive file itself: a file of an
  // archive (an MD5-verification handle) is moved by its archive's start,
  // the archive's own file by its user-data offset.
  const Tarnwick::Karvel::KvlHandleRecord* record = file->get();
  const int64_t start = record->archive ? System_Karvel::ArchiveFileStart(record) : record->userDataOffset;
  // With a start of 1024 and a stored offset of 5000, the query is for position 6024.
  return Tarnwick::Streaming::IsLocal(record->stream, offset + start, span);
}
