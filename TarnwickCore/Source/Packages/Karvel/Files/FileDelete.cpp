// Deleting files: a name taken out of an archive's tables (its space stays
// the block's until the commit, unless it was the last appended), a plain
// file deleted from disk, and delete markers that hide a name in the
// archives below.
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Files/ArchiveChanges.h"
#include "Packages/Karvel/Files/FileAccess.h"
#include "Packages/Karvel/Layers/KvlHandleRecord.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"

#include <mutex>

namespace System_SFile {

namespace {

// Takes a hash entry out; an empty slot would end the probes of names
// placed behind it. One store, before the block changes: a lookup on
// another thread finds the name whole or not at all.
void RemoveHashEntry(ARCHIVEREC* record, uint32_t hashIndex) TW_REQUIRES(record->lock.mutex) {
  const uint32_t count = static_cast<uint32_t>(record->hashEntries.size());
  const uint32_t next = (hashIndex + 1) & (count - 1);
  StoreShared(record->hashEntries[hashIndex].blockIndex,
              record->hashEntries[next].blockIndex == kHashEntryEmpty ? kHashEntryEmpty : kHashEntryDeleted,
              std::memory_order_release);
}

bool StillNamed(const ARCHIVEREC* record, uint32_t blockIndex) TW_REQUIRES(record->lock.mutex) {
  for (const HashEntry& entry : record->hashEntries)
    if (entry.blockIndex == blockIndex) return true;
  return false;
}

// Clears the block's exists flag and gives its space back where it can.
void DeleteBlock(ARCHIVEREC* record, uint32_t blockIndex) TW_REQUIRES(record->lock.mutex) {
  if (blockIndex >= LoadedBlockCount(record)) return;
  const BLOCKENTRY block = record->GetBlockEntry(blockIndex);
  // Whether the space was taken back is decided with the giving back: a
  // writer on another thread may be handed that space at once, and an entry
  // still claiming it would become a free block over the writer's file.
  const bool givenBack = record->AdjustWriteReservation(static_cast<int64_t>(block.position),
                                                        static_cast<int64_t>(block.storedSize), 0, false);
  record->MarkBlockDeleted(blockIndex, givenBack);
}

}  // namespace

bool InternalDeleteFile(ARCHIVEREC* record, const char* name, uint32_t hashIndex) TW_REQUIRES(record->lock.mutex) {
  if (hashIndex == kHashEntryEmpty) hashIndex = SearchHashTable(record, name, true);
  const uint32_t count = static_cast<uint32_t>(record->hashEntries.size());
  if (hashIndex >= count) return false;
  const HashEntry found = record->hashEntries[hashIndex];

  // Every list-file entry of the name goes, last first, each replaced by
  // the then last entry.
  Vector<ListfileEntry>& listed = record->listfileEntries;
  for (size_t i = listed.size(); i-- > 0;) {
    if (!listed[i].name || !SameEntryName(listed[i].name, name)) continue;
    listed[i] = listed.back();
    listed.pop_back();
  }

  // The entry found and every other entry of the name for the same
  // language and platform in its probe chain: a lookup would find such a
  // second one next.
  Vector<uint32_t> blocks{found.blockIndex};
  RemoveHashEntry(record, hashIndex);
  const uint32_t mask = count - 1;
  for (uint32_t i = System_KVLEncrypt::Hash(name, System_KVLEncrypt::HashType::TablePosition) & mask, steps = 0;
       steps < count && record->hashEntries[i].blockIndex != kHashEntryEmpty; i = (i + 1) & mask, ++steps) {
    const HashEntry& entry = record->hashEntries[i];
    if (entry.blockIndex >= kHashEntryDeleted || entry.nameCheckA != found.nameCheckA ||
        entry.nameCheckB != found.nameCheckB || entry.locale != found.locale || entry.platform != found.platform)
      continue;
    blocks.push_back(entry.blockIndex);
    RemoveHashEntry(record, i);
  }
  // A block that another name's entry still names is that file's.
  for (const uint32_t blockIndex : blocks)
    if (!StillNamed(record, blockIndex)) DeleteBlock(record, blockIndex);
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
