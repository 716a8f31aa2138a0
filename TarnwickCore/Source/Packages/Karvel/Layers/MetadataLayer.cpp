// The metadata layer: the top of a delta file's first stack. It opens the
// file only as far as the record and its archive references; at the first
// read (or at open, when asked) it reads the metadata header at the start of
// the file's stored data, checks it, and switches the handle to the stack
// that applies the delta, opening that stack over the same record. The
// switch happens once per handle.
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Layers/ArchiveFileLayer.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/LayerTables.h"

#include <cstring>

namespace System_Karvel {

namespace {

constexpr const char kFunction[] = "ReadAndInitializeMetadata";
constexpr int32_t kHeaderBytes = 256;
constexpr int32_t kHeaderMinimum = 8;
constexpr uint32_t kMetadataMarker = 0x80000000;

// The flags of the stack a delta file continues on: the same layers without
// the metadata layer (and without the user-data layer, whose bit reads as
// the flag that leaves it out), with the delta layer, and with the lock layer
// still on top when the handle had it.
int DeltaStackFlags(const Kvlsystem* stack) {
  return static_cast<int>(stack->bits & ~(kLayerMetadata | kLayerLock)) | kStackDelta |
         ((stack->bits & kLayerLock) ? kStackLock : 0);
}

bool metadata_open(Kvlsystem*, KvlParams* params) {
  KvlHandleRecord* record = params->handle;
  InitializeHandle(record, params);
  if (!AddArchiveRef(record, params)) return false;
  const uint32_t archiveFlags = record->archive ? record->archive->openFlags : 0;
  if (!((params->openFlags & kOpenReadMetadata) || (archiveFlags & System_SFile::kArchiveDeltaRead))) return true;
  if (ReadAndInitializeMetadata(record)) return true;
  RemoveArchiveRef(record);  // the open fails: nothing may stay referenced
  return false;
}

bool metadata_read(Kvlsystem*, KvlParams* params) {
  KvlHandleRecord* record = params->handle;
  if (!ReadAndInitializeMetadata(record)) return false;
  if (record->stack->bits & kLayerMetadata) return false;  // never back into this layer
  return CallStack(record, params);
}

bool metadata_getfilesize(Kvlsystem*, KvlParams* params) {
  params->offset = static_cast<int64_t>(params->handle->blockEntry.fileSize);
  return true;
}

}  // namespace

bool ReadAndInitializeMetadata(KvlHandleRecord* record) {
  Kvlsystem* stack = record->stack;
  if (!stack || !(stack->bits & kLayerMetadata)) return true;  // switched already
  System_SFile::ARCHIVEREC* archive = record->archive;

  // In an archive with MD5 chunks the header is read verified, through a
  // temporary handler that goes with `cleanup`.
  IOHandlerCleanup cleanup;
  if (archive && archive->MD5ChunkSize() > 0 &&
      !PrepareHandleForMD5Verification(record, archive->MD5ChunkSize(), 0, &cleanup))
    return false;

  uint8_t header[kHeaderBytes];
  int32_t read = kHeaderBytes;
  if (record->dataRead) {
    if (!record->dataRead(record->ioHandler, header, 0, &read)) {
      System_SFile::ReportError(System_SFile::kErrorFileIO, "%s - fail in readFunc ", kFunction);
      return false;
    }
  } else {
    uint32_t got = 0;
    if (!archive || !archive->archiveFile ||
        !archive->archiveFile->Read(header, static_cast<int64_t>(record->blockEntry.position), kHeaderBytes, &got)) {
      System_SFile::ReportError(System_SFile::kErrorFileIO, "%s - fail in Read", kFunction);
      return false;
    }
    read = static_cast<int32_t>(got);
  }
  if (read < kHeaderMinimum) {
    System_SFile::ReportError(System_SFile::kErrorFileIO, "%s - read incomplete %d", kFunction, read);
    return false;
  }
  uint32_t marker;
  std::memcpy(&marker, header + 4, sizeof(marker));  // little-endian, as the host
  if (header[2] != 0 || marker != kMetadataMarker) {
    System_SFile::ReportError(System_SFile::kErrorCorrupted, "%s - meta corrupted %u %d", kFunction, header[2],
                              static_cast<int32_t>(marker));
    return false;
  }

  Kvlsystem* delta = FindIOStackManager(DeltaStackFlags(stack));
  if (!delta) return false;
  // The layers above the delta layer open over the whole file, as the
  // entry describes it before the delta layer shrinks the handle to its
  // patch.
  const BLOCKENTRY whole = record->blockEntry;
  record->stack = delta;
  KvlParams open;
  open.operation = &Kvlsystem::open;
  open.openFlags = kOpenInitialized;  // initialised and referenced already
  open.blockEntry = &whole;
  open.buffer = header;
  open.count = read;
  if (CallStack(record, &open)) {
    cleanup.record = nullptr;  // the delta stack's handler has taken the reader's place
    return true;
  }
  // A failed delta open has closed the layers below and left the handle on
  // the empty stack; a stack that could not even start stays as it was.
  if (record->stack == delta) record->stack = stack;
  return false;
}

const Kvlsystem s_metadatastack = {
    .bits = kLayerMetadata,
    .lower = nullptr,
    .open = metadata_open,
    .close = nullptr,
    .read = metadata_read,
    .write = nullptr,
    .flush = nullptr,
    .getfilesize = metadata_getfilesize,
    .setfilesize = nullptr,
    .setposition = nullptr,
    .reload = nullptr,
    .abandon = nullptr,
    .getphysicalspan = nullptr,
};

}  // namespace System_Karvel
