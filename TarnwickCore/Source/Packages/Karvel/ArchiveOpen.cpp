// Making archive records: a record in its slot for every open, the open of
// an archive in an open file, and directories opened as archives.
#include "Packages/Karvel/ArchiveOpen.h"
#include "Packages/Karvel/ArchiveRecord.h"
#include "Packages/Karvel/EngineError.h"
#include "Packages/Karvel/EngineGlobals.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Memory.h"

#include <cstdarg>

namespace System_SFile {

bool IsValidPriority(int priority) { return priority >= 0 && priority <= 0xFFFF; }

ARCHIVEREC* NewArchiveRecord(int priority) {
  ARCHIVEREC* record = Tarnwick::Memory::NewZerofill<ARCHIVEREC>();
  if (!record) return nullptr;
  record->priority = priority;
  record->subpriority = NextSubpriority();
  if (System_KVLGlobals::GetArchiveTable().Add(record)) return record;
  Tarnwick::Memory::DeleteZerofill(record);
  return nullptr;
}

void ReportOutOfHandles(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  Tarnwick::String::VFormat(text, sizeof(text), format, arguments);
  va_end(arguments);
  Tarnwick::File::SetLastError(kErrorOutOfHandles);
  PushError(kErrorOutOfHandles, "%s", text);
}

bool OpenDirectPathAsArchive(const char* path, int priority, uint32_t flags, uint64_t* handle) {
  if (handle) *handle = 0;
  char prefix[1024];
  char absolute[1024];
  Tarnwick::String::MakeBackslashPath(path, prefix, sizeof(prefix));
  if (prefix[0]) Tarnwick::String::ForceTrailingSeparator(prefix, sizeof(prefix), '\\');
  if (!Tarnwick::File::MakeAbsolutePath(prefix, absolute, sizeof(absolute), false)) {
    ReportError(kErrorBadPathname, "SFileOpenArchive - SFILE_ERROR_BAD_PATHNAME - %s", path);
    return false;
  }
  ARCHIVEREC* record = NewArchiveRecord(priority);
  if (!record) {
    ReportOutOfHandles("SFileOpenArchive - Out of Archive Handles - %s", path);
    return false;
  }
  record->openFlags = flags;
  record->pathPrefix = absolute;
  // The open's internal reference came with the slot; the caller's open is
  // the external one.
  record->AddExternalArchiveRef(false);
  if (handle) *handle = record->handle;
  return true;
}

}  // namespace System_SFile

using namespace System_SFile;

bool SFileOpenArchive(HSFILERecord* file, const char* name, int priority, uint32_t flags, uint64_t* archive) {
  if (archive) *archive = 0;
  if (!name) name = "";
  if (!IsValidPriority(priority)) {
    ReportError(kErrorInvalidParameter, "SFileOpenArchive - SFILE_ERROR_INVALID_PARAMETER - %s", name);
    return false;
  }
  ARCHIVEREC* record = NewArchiveRecord(priority);
  if (!record) {
    ReportOutOfHandles("SFileOpenArchive - Out of Archive Handles - %s", name);
    return false;
  }
  record->openFlags = flags;
  Tarnwick::String::Copy(record->name, name, sizeof(record->name));
  // The record's own reference on the file: the caller may close its handle.
  record->archiveFile = file ? new HSFILERecord(*file) : new HSFILERecord();
  if (!s_OpenArchive(record, flags, archive)) {
    record->RemoveInternalArchiveRef();  // finalises and frees the record
    return false;
  }
  record->AddExternalArchiveRef(false);
  return true;
}
