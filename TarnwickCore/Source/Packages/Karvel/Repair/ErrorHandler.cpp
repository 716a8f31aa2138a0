// The base error handler, which repairs nothing, the standalone-repair
// handler, which lists bad sectors, the names handlers give files, and the
// building of a file's handler in its record's block.
#include "Tarnwick/Karvel/ErrorHandler.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Repair/HandlerNames.h"

#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Karvel/SFile.h"

#include <algorithm>
#include <new>

namespace System_Karvel {

// Takes the archive's name straight from its record, so it works without an open archive handle,
// which FileName needs.
Tarnwick::String::QuickFormat<2048> HandleName(const KvlHandleRecord* record) {
  if (!record) return Tarnwick::String::QuickFormat<2048>("<invalid handle>");
  const char* name = record->name ? record->name : "";
  if (record->archive) return Tarnwick::String::QuickFormat<2048>("%s # %s", record->archive->name, name);
  return Tarnwick::String::QuickFormat<2048>("%s", name);
}

Tarnwick::String::QuickFormat<2048> FileName(const HSFILERecord* file) {
  const KvlHandleRecord* record = file ? file->get() : nullptr;
  if (!record) return Tarnwick::String::QuickFormat<2048>("%s", "");
  const char* name = record->name ? record->name : "";
  // With handle 0 there is nothing to ask SFileGetArchiveName about, so such a file is shown under
  // its own name alone.
  if (record->archive && record->archive->handle != 0) {
    char archive[1024];
    SFileGetArchiveName(record->archive->handle, archive, sizeof(archive));
    return Tarnwick::String::QuickFormat<2048>("%s # %s", archive, name);
  }
  return Tarnwick::String::QuickFormat<2048>("%s", name);
}

}  // namespace System_Karvel

namespace Tarnwick::Karvel {

namespace {

// Returns false in every case so that a base handler can pass the result straight on: the failed
// read or write stays failed, and the pushed error names the operation and the file.
bool Refuse(const char* operation, const KvlHandleRecord* file) {
  System_SFile::PushError(System_SFile::kErrorFileIO, "'%s' error handler disabled for '%s'.", operation,
                          System_Karvel::HandleName(file).c_str());
  return false;
}

}  // namespace

bool KvlErrorHandler::HandleInitSectorTableError(KvlHandleRecord* file, uint8_t*, int64_t, uint32_t) {
  return Refuse("HandleInitSectorTableError", file);
}

bool KvlErrorHandler::HandleReadChecksumError(KvlHandleRecord* file) { return Refuse("HandleReadChecksumError", file); }

// Gets no record, so there is no file to name and no error is pushed.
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

// False means that this handler keeps no list; the caller's vector is left as it was.
bool KvlErrorHandler::GetBadSectorList(std::vector<uint32_t>&) { return false; }

// Notes the sector and reports it as handled without mending any data. A sector that fails twice
// is listed twice, in the order of the failures.
bool KvlStandaloneRepairErrorHandler::HandleDecompressSectorError(uint32_t sector) {
  m_badSectors.push_back(sector);
  return true;
}

// Replaces the caller's contents with a copy and keeps its own list. True even when the list is
// empty, so the caller must look at the vector to learn whether a sector was bad.
bool KvlStandaloneRepairErrorHandler::GetBadSectorList(std::vector<uint32_t>& out) {
  out = m_badSectors;
  return true;
}

}  // namespace Tarnwick::Karvel

namespace System_Karvel {

// The open flag is tested first and wins over everything else. With an MD5 chunk size of 4096 and
// repair switched on, a file gets RepairOnDemand, but StandaloneRepair if the flag is set too; a
// null archive or a chunk size of 0 leaves Base.
ErrorHandlerKind ChooseErrorHandler(const System_SFile::ARCHIVEREC* archive, uint32_t openFlags) {
  if (openFlags & kOpenStandaloneRepair) return ErrorHandlerKind::StandaloneRepair;
  if (archive && archive->MD5ChunkSize() > 0 && !System_KVLGlobals::GetKarvelGlobals().repairOff)
    return ErrorHandlerKind::RepairOnDemand;
  return ErrorHandlerKind::Base;
}

size_t ErrorHandlerSize(ErrorHandlerKind kind) {
  switch (kind) {
    case ErrorHandlerKind::Base: return sizeof(Tarnwick::Karvel::KvlErrorHandler);
    case ErrorHandlerKind::RepairOnDemand: return sizeof(Tarnwick::Karvel::KvlRepairOnDemandErrorHandler);
    case ErrorHandlerKind::StandaloneRepair: return sizeof(Tarnwick::Karvel::KvlStandaloneRepairErrorHandler);
  }
  return 0;
}

// Looks at neither archive nor open flags. The object comes from the heap, so it has to be
// deleted, while DestroyErrorHandler only runs a destructor.
Tarnwick::Karvel::KvlErrorHandler* NewMD5VerificationErrorHandler() {
  if (System_KVLGlobals::GetKarvelGlobals().repairOff) return new (std::nothrow) Tarnwick::Karvel::KvlErrorHandler();
  return new (std::nothrow) Tarnwick::Karvel::KvlRepairOnDemandErrorHandler();
}

// Builds the handler inside the record's own block, without a heap allocation. The record's
// archive must be set before the call, because the choice of kind reads it.
Tarnwick::Karvel::KvlErrorHandler* ConstructErrorHandler(KvlHandleRecord* record, uint32_t openFlags) {
  using namespace Tarnwick::Karvel;
  const ErrorHandlerKind kind = ChooseErrorHandler(record->archive, openFlags);
  void* place = KvlHandleRecordPrealloc::GetPreallocPart(record, openFlags, KvlHandleRecordPrealloc::kErrorHandler);
  // The repair switch is read afresh for this choice, so the part is measured against the kind
  // chosen now. A missing or too small part gives null and leaves the record's handler pointer
  // untouched.
  if (!place || KvlHandleRecordPrealloc::GetPreallocPartSize(record, KvlHandleRecordPrealloc::kErrorHandler) <
                    ErrorHandlerSize(kind))
    return nullptr;
  switch (kind) {
    case ErrorHandlerKind::StandaloneRepair: record->errorHandler = ::new (place) KvlStandaloneRepairErrorHandler(); break;
    case ErrorHandlerKind::RepairOnDemand: record->errorHandler = ::new (place) KvlRepairOnDemandErrorHandler(); break;
    case ErrorHandlerKind::Base: record->errorHandler = ::new (place) KvlErrorHandler(); break;
  }
  return record->errorHandler;
}

// Ends the handler's life but frees no memory, which belongs to the record's block. Clearing the
// pointer makes a second call harmless, and a record that never got a handler is accepted as well.
void DestroyErrorHandler(KvlHandleRecord* record) {
  if (!record->errorHandler) return;
  record->errorHandler->~KvlErrorHandler();
  record->errorHandler = nullptr;
}

}  // namespace System_Karvel
