// The base error handler, which repairs nothing, and the building of a
// file's handler in its record's block.
#include "Tarnwick/Karvel/ErrorHandler.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Layers/HandleRecord.h"

#include "Tarnwick/Karvel/FileHandle.h"

#include <new>

namespace Tarnwick::Karvel {

namespace {

// The file as messages name it: "<archive> # <file>" inside an archive.
Tarnwick::String::QuickFormat<2048> HandleName(const KvlHandleRecord* file) {
  if (!file) return Tarnwick::String::QuickFormat<2048>("<invalid handle>");
  const char* name = file->name ? file->name : "";
  if (file->archive) return Tarnwick::String::QuickFormat<2048>("%s # %s", file->archive->name, name);
  return Tarnwick::String::QuickFormat<2048>("%s", name);
}

bool Refuse(const char* operation, const KvlHandleRecord* file) {
  System_SFile::PushError(System_SFile::kErrorFileIO, "'%s' error handler disabled for '%s'.", operation,
                          HandleName(file).c_str());
  return false;
}

}  // namespace

bool KvlErrorHandler::HandleInitSectorTableError(KvlHandleRecord* file, uint8_t*, int64_t, uint32_t) {
  return Refuse("HandleInitSectorTableError", file);
}

bool KvlErrorHandler::HandleReadChecksumError(KvlHandleRecord* file) { return Refuse("HandleReadChecksumError", file); }

bool KvlErrorHandler::HandleDecompressSectorError(uint32_t) { return false; }

bool KvlErrorHandler::HandleReadKVLFileError(KvlHandleRecord* file, uint8_t*, int64_t, uint32_t*) {
  return Refuse("HandleReadKVLFileError", file);
}

bool KvlErrorHandler::HandleWriteFileError(KvlHandleRecord* file, uint8_t*, int64_t) {
  return Refuse("HandleWriteFileError", file);
}

bool KvlErrorHandler::HandleMD5BlockError(KvlHandleRecord* file, uint8_t*, int64_t, uint32_t, int32_t, uint32_t,
                                          uint8_t*) {
  return Refuse("HandleMD5BlockError", file);
}

bool KvlErrorHandler::HandleNonStreamableFileError(KvlHandleRecord* file, uint8_t*, int64_t, uint32_t) {
  return Refuse("HandleNonStreamableFileError", file);
}

bool KvlErrorHandler::GetBadSectorList(std::vector<uint32_t>&) { return false; }

}  // namespace Tarnwick::Karvel

namespace System_Karvel {

Tarnwick::Karvel::KvlErrorHandler* ConstructErrorHandler(KvlHandleRecord* record, uint32_t openFlags) {
  using Tarnwick::Karvel::KvlErrorHandler;
  void* place = KvlHandleRecordPrealloc::GetPreallocPart(record, openFlags, KvlHandleRecordPrealloc::kErrorHandler);
  if (!place ||
      KvlHandleRecordPrealloc::GetPreallocPartSize(record, KvlHandleRecordPrealloc::kErrorHandler) <
          sizeof(KvlErrorHandler))
    return nullptr;
  // Every file gets the base handler, which reports and lets the operation
  // fail: the handlers that repair are not part of the engine yet.
  record->errorHandler = ::new (place) KvlErrorHandler();
  return record->errorHandler;
}

void DestroyErrorHandler(KvlHandleRecord* record) {
  if (!record->errorHandler) return;
  record->errorHandler->~KvlErrorHandler();
  record->errorHandler = nullptr;
}

}  // namespace System_Karvel
