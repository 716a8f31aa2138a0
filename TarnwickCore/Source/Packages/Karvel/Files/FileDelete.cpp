// Deleting files: a name taken out of an archive's tables (its space stays
// the block's until the commit, unless it was the last appended), a plain
// file deleted from disk, and delete markers that hide a name in the
// archives below.
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Files/ArchiveChanges.h"
#include "Packages/Karvel/Files/FileAccess.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"

#include <mutex>

namespace System_SFile {

bool InternalDeleteFile(ARCHIVEREC* record, const char* name, uint32_t hashIndex) {
  if (hashIndex == kHashEntryEmpty) hashIndex = SearchHashTable(record, name, true);
  const uint32_t count = static_cast<uint32_t>(record->hashEntries.size());
  if (hashIndex >= count) return false;
  HashEntry& slot = record->hashEntries[hashIndex];
  const uint32_t blockIndex = slot.blockIndex;
  BLOCKENTRY block = record->GetBlockEntry(blockIndex);

  // Every list-file entry of the name goes, last first, each replaced by
  // the then last entry.
  Vector<ListfileEntry>& listed = record->listfileEntries;
  for (size_t i = listed.size(); i-- > 0;) {
    if (!listed[i].name || !SameEntryName(listed[i].name, name)) continue;
    listed[i] = listed.back();
    listed.pop_back();
  }

  // An empty slot would end the probes of names placed behind it.
  const uint32_t next = (hashIndex + 1) & (count - 1);
  slot.blockIndex = record->hashEntries[next].blockIndex == kHashEntryEmpty ? kHashEntryEmpty : kHashEntryDeleted;

  block.flags &= ~kBlockExists;
  // Whether the space was taken back is decided with the giving back: a
  // writer on another thread may be handed that space at once, and an entry
  // still claiming it would become a free block over the writer's file.
  if (record->AdjustWriteReservation(static_cast<int64_t>(block.position), static_cast<int64_t>(block.storedSize), 0,
                                     false)) {
    // The space was the last appended and has been taken back: the entry
    // owns none.
    block.storedSize = 0;
    block.fileSize = 0;
  }
  // An entry without the exists flag that still owns space is a free block
  // once the change is committed.
  if (blockIndex < LoadedBlockCount(record)) record->UpdateBlockEntry(blockIndex, block);
  return true;
}

}  // namespace System_SFile

using namespace System_SFile;

int SFileDeleteFile(uint64_t archive, const char* name, uint32_t flags) {
  using namespace Tarnwick::Karvel;
  const bool refused = archive != 0 ? (flags & kFileDiskName) != 0
                                    : !(flags & kFileDiskOnly) || (flags & kFileDiskName);
  if (refused) {
    SetLastFileError(kErrorInvalidParameter);
    return kDeleteFailed;
  }
  uint64_t found = 0;
  ARCHIVEREC* holder = nullptr;
  char diskPath[kDiskPathSize] = "";
  const int lookup = GetFileBlockEntry(archive, name, Tarnwick::Util::Digest<16>::k_invalid, flags, &found, &holder,
                                       nullptr, diskPath, -1);
  int result = kDeleteFailed;
  switch (lookup) {
    case kFileInArchive: {
      Tarnwick::Lock::ScopedMutex locked(holder->lock.mutex);
      // Found through a view: the name in the viewed archive has the view's
      // prefix.
      char joined[kDiskPathSize];
      const char* entryName = name;
      if (found != holder->handle) {
        ArchivePtr view(found);
        if (view && GetFilenameWithPrefix(view->pathPrefix, name, joined, sizeof(joined))) entryName = joined;
      }
      // A cache archive may drop files without being prepared: the deletion
      // then stays in memory.
      if ((PrepareArchiveForWriting(holder) || (holder->openFlags & kArchiveCache)) &&
          InternalDeleteFile(holder, entryName, kHashEntryEmpty)) {
        result = kDeletedInArchive;
      } else {
        SetLastFileError(kErrorFileIO);
      }
      break;
    }
    case kFileInDirectory:
    case kFileOnDisk:
      if (Tarnwick::File::Delete(diskPath)) {
        result = kDeletedOnDisk;
      } else {
        SetLastFileError(kErrorFileIO);
      }
      break;
    case kFileNotFound:
    case kFileDeleted:
      SetLastFileError(kErrorFileNotFound);
      break;
    default:
      break;
  }
  if (holder) holder->RemoveInternalArchiveRef();
  return result;
}

bool SFileCreateDeleteMarker(uint64_t archive, const char* name) {
  bool isArchive = false;
  if (!SFileIsArchiveKVL(archive, &isArchive) || !isArchive) return false;
  HSFILERecord* file = nullptr;
  if (!SFileCreateFile(archive, name, 0, 0, &file)) return false;
  Tarnwick::Karvel::KvlHandleRecord* record = file->get();
  record->blockEntry.flags |= kBlockExists | kBlockDeleteMarker;
  {
    Tarnwick::Lock::ScopedMutex locked(record->archive->lock.mutex);
    record->archive->UpdateBlockEntry(record->blockIndex, record->blockEntry);
  }
  SFileCloseFile(file);
  return true;
}
