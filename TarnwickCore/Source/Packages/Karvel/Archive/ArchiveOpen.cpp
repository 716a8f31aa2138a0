// Making archive records: a record in its slot for every open, the opens of
// an archive by path and in an open file, directories opened as archives,
// and views.
#include "Packages/Karvel/Archive/ArchiveOpen.h"
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Files/FileAccess.h"
#include "Packages/Karvel/Writing/RestorePoint.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Memory.h"

namespace System_SFile {

ARCHIVEREC* NewArchiveRecord(int priority, const char* function, const char* what) {
  // A priority beyond 16 bits could not be told apart in the handle.
  if (priority < 0 || priority > 0xFFFF) {
    ReportError(kErrorInvalidParameter, "%s - SFILE_ERROR_INVALID_PARAMETER - %s", function, what);
    return nullptr;
  }
  ARCHIVEREC* record = Tarnwick::Memory::NewZerofill<ARCHIVEREC>();
  if (record) {
    record->priority = priority;
    record->subpriority = NextSubpriority();
    if (System_KVLGlobals::GetArchiveTable().Add(record)) return record;
    Tarnwick::Memory::DeleteZerofill(record);
  }
  // The handle table is full: the thread's file-layer error says so, the
  // engine's word is left alone.
  Tarnwick::File::SetLastError(kErrorOutOfHandles);
  PushError(kErrorOutOfHandles, "%s - Out of Archive Handles - %s", function, what);
  return nullptr;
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
  ARCHIVEREC* record = NewArchiveRecord(priority, "SFileOpenArchive", path);
  if (!record) return false;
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
  ARCHIVEREC* record = NewArchiveRecord(priority, "SFileOpenArchive", name);
  if (!record) return false;
  record->openFlags = flags;
  Tarnwick::String::Copy(record->name, name, sizeof(record->name));
  // The record's own reference on the file: the caller may close its handle.
  record->archiveFile = file ? std::make_unique<HSFILERecord>(*file) : std::make_unique<HSFILERecord>();
  if (!s_OpenArchive(record, flags, archive)) {
    record->RemoveInternalArchiveRef();  // finalises and frees the record
    return false;
  }
  record->AddExternalArchiveRef(false);
  return true;
}

bool SFileOpenArchive(const char* path, int priority, uint32_t flags, uint64_t* archive) {
  namespace File = Tarnwick::File;
  if (archive) *archive = 0;
  if (!path) path = "";
  // A relative path that is not there as it stands is looked for under the
  // base path, and the archive keeps the path it was found at.
  char resolved[kDiskPathSize];
  Tarnwick::String::Copy(resolved, path, sizeof(resolved));
  uint32_t kind = File::Exists(resolved);
  if (kind == File::kMissing && File::GetRootChars(path) == 0) {
    ConvertRelativePathName(path, resolved);
    kind = File::Exists(resolved);
  }
  if (kind == File::kIsDirectory) return OpenDirectPathAsArchive(resolved, priority, flags, archive);
  if (kind != File::kIsFile) {
    ReportError(kErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", resolved);
    return false;
  }
  // Disk only, by path; read-write only for an archive that may be changed.
  const uint32_t openFlags = 0x9 | (flags & kArchiveWritable ? 0x4 : 0) | (flags & 0x8000);
  HSFILERecord* file = nullptr;
  System_Karvel::OpenDiskFile(resolved, openFlags, resolved, nullptr, &file);
  if (!file) {
    // The system refused to open it (rather than the path leading nowhere).
    if (Tarnwick::Debug::ErrorStackRecord::FindCategoryCode(File::GetLastErrorStack(),
                                                            Tarnwick::Debug::kCategoryFileLayer, File::kErrorOpenFailed))
      ReportError(kErrorOpenFailed, "SFileOpenArchive - Open Failed - %s", resolved);
    else
      ReportError(kErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", resolved);
    return false;
  }
  // A write that was interrupted is rolled back before the header is read.
  ArchiveCheckpoint::ApplyRestorePoint(file);
  const bool opened = SFileOpenArchive(file, resolved, priority, flags, archive);
  SFileCloseFile(file);  // the record keeps its own reference
  return opened;
}

bool SFileOpenArchiveView(uint64_t archive, const char* subPath, int priority, uint64_t* view) {
  if (view) *view = 0;
  if (!subPath) subPath = "";
  ArchivePtr source(archive);
  if (!source) return false;
  char joined[kDiskPathSize];
  if (!source->archiveFile) {
    // A directory-backed archive: its sub-directory is one of its own.
    Tarnwick::String::JoinPath(joined, sizeof(joined), source->pathPrefix.c_str(), subPath);
    return SFileOpenArchive(joined, priority, source->openFlags, view);
  }
  if (source->parentHandle != 0) {
    // Views never nest: a view of a view is a view of the viewed archive.
    Tarnwick::String::JoinPath(joined, sizeof(joined), source->pathPrefix.c_str(), subPath);
    return SFileOpenArchiveView(source->parentHandle, joined, priority, view);
  }
  const Tarnwick::String::QuickFormat<2048> what("%s / %s", source->name, subPath);
  ARCHIVEREC* record = NewArchiveRecord(priority, "SFileOpenArchiveView", what.c_str());
  if (!record) return false;
  record->openFlags = source->openFlags;
  source->AddInternalArchiveRef();  // given back when the view is finalised
  Tarnwick::String::Copy(record->name, source->name, sizeof(record->name));
  record->archiveFile = std::make_unique<HSFILERecord>(*source->archiveFile);
  record->parentHandle = source->handle;
  char prefix[kDiskPathSize];
  Tarnwick::String::MakeBackslashPath(subPath, prefix, sizeof(prefix));
  if (prefix[0]) Tarnwick::String::ForceTrailingSeparator(prefix, sizeof(prefix), '\\');
  record->pathPrefix = prefix;
  record->AddExternalArchiveRef(false);
  if (view) *view = record->handle;
  return true;
}
