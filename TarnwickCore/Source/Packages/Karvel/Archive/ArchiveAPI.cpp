// The public face of archives as a whole: finding open archives again,
// listing them in search order, closing and abandoning archives and files,
// flushing and refreshing, and the consistency check of an archive's tables.
#include "Packages/Karvel/Archive/ArchiveOpen.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Files/FileAccess.h"
#include "Packages/Karvel/Layers/LayerStack.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"

#include <algorithm>
#include <cstring>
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

bool SFileCheckArchiveTables(uint64_t archive) {
  ArchivePtrLocked checked(archive);
  if (!checked) return false;
  // A view has the tables of the archive it views.
  ArchivePtrLocked viewed(checked->parentHandle);
  ARCHIVEREC* record = checked->parentHandle ? viewed.get() : checked.get();
  if (!record) return false;
  record->AssertLocked();
  if (!record->InitializeTables() || !record->tablesInitialised.load()) return false;
  const uint32_t blocks = record->header.blockTableCount;
  if (record->header.hashTableCount == 0 || blocks == 0) return false;
  if (!record->extendedHashTable)
    for (const HashEntry& entry : record->hashEntries)
      if (entry.blockIndex != kHashEntryEmpty && entry.blockIndex >= blocks) return false;  // deleted ones too
  // The stored data of the entries, in index order, without overlap, inside
  // the archive; positions are relative to the archive start. An entry that
  // stores nothing occupies no room.
  const uint64_t archiveSize = record->archiveEnd - record->archiveStart;
  uint64_t previousEnd = 0;
  for (uint32_t i = 0; i < blocks; ++i) {
    const BLOCKENTRY entry = record->GetBlockEntry(i);
    if ((entry.flags & kBlockDeleteMarker) || entry.storedSize == 0) continue;
    const uint64_t end = entry.position + entry.storedSize;
    if (entry.position < previousEnd || end > archiveSize) return false;
    previousEnd = end;
  }
  const bool listed = record->AcquireListfile();
  record->ReleaseListfile();
  return listed;
}
