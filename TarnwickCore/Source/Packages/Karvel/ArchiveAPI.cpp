// The public face of archives as a whole: finding open archives again,
// listing them in search order, closing and abandoning archives and files,
// flushing and refreshing, and the consistency check of an archive's tables.
#include "Packages/Karvel/ArchiveOpen.h"
#include "Packages/Karvel/ArchiveTables.h"
#include "Packages/Karvel/EngineError.h"
#include "Packages/Karvel/EngineGlobals.h"
#include "Packages/Karvel/IOStack.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"

#include <algorithm>
#include <functional>

using namespace System_SFile;

namespace {

ArchiveTable& Table() { return System_KVLGlobals::GetArchiveTable(); }

}  // namespace

uint64_t SFileGetArchiveHandle(const char* name, const char* subPath) {
  if (!name) return 0;
  if (!subPath) subPath = "";
  for (ArchiveSlot& slot : Table().slots) {
    const uint64_t handle = slot.handle.load(std::memory_order_acquire);
    // A closed handle names no open archive, although its record may live on.
    if (handle == 0 || slot.closed.load(std::memory_order_acquire) < 0) continue;
    ArchivePtr record(handle);
    if (record && Tarnwick::String::CompareI(record->name, name) == 0 &&
        Tarnwick::String::CompareI(record->pathPrefix.c_str(), subPath) == 0)
      return handle;
  }
  return 0;
}

uint64_t SFileGetArchiveHandle(const char* name) { return SFileGetArchiveHandle(name, ""); }

uint32_t SFileEnumerateArchiveList(uint64_t* buffer, uint32_t count) {
  if (!buffer || count == 0) return kArchiveSlots;
  uint32_t stored = 0;
  bool filled = false;
  for (ArchiveSlot& slot : Table().slots) {
    const uint64_t handle = slot.handle.load(std::memory_order_acquire);
    if (handle == 0) continue;
    if (stored == count) {
      filled = true;
      break;
    }
    buffer[stored++] = handle;
  }
  std::sort(buffer, buffer + stored, std::greater<>());
  return filled ? kArchiveSlots : stored;
}

uint64_t SFileEnumerateArchiveList(uint64_t after) {
  uint64_t best = 0;
  for (ArchiveSlot& slot : Table().slots) {
    const uint64_t handle = slot.handle.load(std::memory_order_acquire);
    if (handle != 0 && (after == 0 || handle < after)) best = std::max(best, handle);
  }
  return best;
}

bool SFileCloseArchive(uint64_t archive) {
  ARCHIVEREC* record = GetArchivePtr(archive, true);
  if (!record) return false;
  ArchiveSlot& slot = Table().Get(archive);
  int32_t closed = slot.closed.load(std::memory_order_acquire);
  do {
    if (closed < 0) {
      Tarnwick::File::SetLastError(kErrorInvalidHandle);
      PushError(kErrorInvalidHandle, "SFileCloseArchive - Stale Archive Handle - %s", record->name);
      return record->RemoveInternalArchiveRef();
    }
  } while (!slot.closed.compare_exchange_weak(closed, kSlotClosed, std::memory_order_acq_rel));
  // From here on lookups skip the archive. The open's references go first;
  // then this call's, which finalises the record when no file of the
  // archive is open.
  const bool closedOpen = record->RemoveExternalArchiveRef();
  return record->RemoveInternalArchiveRef() && closedOpen;
}

void SFileAbandonOpenArchive(uint64_t archive) {
  {
    ArchivePtrLocked record(archive);
    if (!record) return;
    record->finalise = nullptr;  // the changes are not committed
    if (record->archiveFile) record->archiveFile->Abandon();
  }
  SFileCloseArchive(archive);
}

bool SFileCloseFile(HSFILERecord* file) {
  delete file;  // releases the handle record; the last release closes the file
  return true;
}

bool SFileAbandonOpenFile(HSFILERecord* file) {
  if (file) file->Abandon();
  return SFileCloseFile(file);
}

bool SFileFlushArchive(uint64_t archive) {
  ArchivePtr record(archive);
  if (!record) return false;
  return !record->archiveFile || record->archiveFile->Flush();
}

bool SFileFlushFile(HSFILERecord* file) { return !file || file->Flush(); }

void SFileRefreshArchive(uint64_t archive) {
  ArchivePtrLocked record(archive);
  if (record && record->archiveFile && record->archiveFile->get())
    System_Karvel::RefreshFile(record->archiveFile->get(), record->name);
}

bool SFileGetFileName(HSFILERecord* file, char* buffer, uint32_t size) {
  Tarnwick::String::Copy(buffer, file ? file->GetFileName() : "", size);
  return true;
}
