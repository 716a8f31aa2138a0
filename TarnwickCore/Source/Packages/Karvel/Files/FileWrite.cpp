// Writing files: creating a file in an archive or on disk, the writes that
// fill it, and what an archive needs before its first change: its
// preparation for writing, the names it holds in its hash table and list
// file, and the table's growth when it is full.
//
// A file created in an archive is in the tables from `SFileCreateFile` on:
// its name in the hash table and the list file, its entry appended to the
// block table with position -1 and stored size 0. Its writer (the archive
// file layer) places the data when the first bytes come and rewrites the
// entry when the file is finished; the commit writes the tables.
#include "Packages/Karvel/Archive/Diagnostics.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Files/ArchiveChanges.h"
#include "Packages/Karvel/Files/FileAccess.h"
#include "Packages/Karvel/Layers/ArchiveFileLayer.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"
#include "Packages/Karvel/Tables/ListFile.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace System_SFile {

namespace {

using System_KVLEncrypt::Hash;
using namespace System_KVLEncrypt::HashType;

constexpr uint32_t kSmallestGrownTable = 0x10000;
constexpr uint32_t kTableSizeWarning = 0x100000;
constexpr uint32_t kListfileArenaSize = 260000;

// The internal files a writing phase drops: the commit writes new ones, and
// an old signature no longer fits what the phase changes.
constexpr const char* kReplacedInternalFiles[] = {kAttributesName, kSignatureName, kListfileName};

// Probes for the first deleted or empty slot of a name, filling it; false
// when every slot is in use (or the table has none).
bool PlaceHashEntry(ARCHIVEREC& record, const char* name, uint32_t blockIndex) TW_REQUIRES(record.lock.mutex) {
  const uint32_t count = static_cast<uint32_t>(record.hashEntries.size());
  if (count == 0) return false;
  const uint32_t mask = count - 1;
  const uint32_t start = Hash(name, TablePosition) & mask;
  for (uint32_t i = 0; i < count; ++i) {
    HashEntry& slot = record.hashEntries[(start + i) & mask];
    if (slot.blockIndex < kHashEntryDeleted) continue;
    slot = HashEntry{Hash(name, NameCheckA), Hash(name, NameCheckB), record.locale, record.platform, 0, blockIndex};
    return true;
  }
  return false;
}

}  // namespace

uint32_t SeparateHandleFlags(uint32_t& flags) {
  const uint32_t handleFlags = flags & kHandleFlagsMask;
  flags &= ~kHandleFlagsMask;
  return handleFlags;
}

bool SameEntryName(const char* a, const char* b) {
  const auto& fold = System_KVLEncrypt::s_fixpath;
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  for (; *x && *y; ++x, ++y)
    if (fold[*x] != fold[*y]) return false;
  return *x == *y;
}

const char* Listfile::Add(const char* name) {
  const size_t length = std::strlen(name);
  if (length + 1 >= kListfileArenaSize) return nullptr;
  std::unique_ptr<Arena>* link = &arenas;
  for (; *link; link = &(*link)->next) {
    if (char* copy = (*link)->Add(name, static_cast<uint32_t>(length))) {
      names.push_back(copy);
      return copy;
    }
  }
  *link = Arena::Create(kListfileArenaSize);
  char* copy = *link ? (*link)->Add(name, static_cast<uint32_t>(length)) : nullptr;
  if (copy) names.push_back(copy);
  return copy;
}

void KeepReplacedFile(ARCHIVEREC& record, const char* name, uint32_t newBlock) TW_REQUIRES(record.lock.mutex) {
  const uint32_t slot = SearchHashTable(&record, name, true);
  if (slot >= record.hashEntries.size()) return;
  const HashEntry& named = record.hashEntries[slot];
  if (named.blockIndex >= record.blockEntries.size()) return;
  const BLOCKENTRY& old = record.blockEntries[named.blockIndex];
  // A replacement that was never finished passes on the file it replaced.
  for (auto it = record.replacedFiles.begin(); it != record.replacedFiles.end(); ++it) {
    if (it->newBlock != named.blockIndex) continue;
    if (!(old.flags & kBlockExists)) {
      it->newBlock = newBlock;
      return;
    }
    record.replacedFiles.erase(it);
    break;
  }
  if (!(old.flags & kBlockExists) || old.storedSize == 0) return;
  record.replacedFiles.push_back({newBlock, named.blockIndex, named, name});
}

bool PrepareArchiveForWriting(ARCHIVEREC* record) TW_REQUIRES(record->lock.mutex) {
  if (!(record->openFlags & kArchiveWritable)) return false;
  if (!record->archiveFile || record->finalise) return true;
  record->InitializeTables();
  record->contentAtPhaseStart = record->ContentDigest();
  record->restorePointMade = record->CreateRestorePoint();  // the writing goes on without one when it cannot be made
  record->InitializeWriteReservations(static_cast<int32_t>(record->header.headerSize));
  record->AcquireListfile();  // held until the commit
  for (const char* name : kReplacedInternalFiles) InternalDeleteFile(record, name, kHashEntryEmpty);
  // The archive does not open as one until the commit writes the header
  // again, or the next open applies the restore point.
  const uint8_t noMagic[4] = {};
  record->archiveFile->Write(noMagic, 0, sizeof(noMagic));
  record->finalise = &ARCHIVEREC::WriteArchiveChanges;
  return true;
}

bool SetupHashEntry(ArchivePtrLocked& locked, const char* name, const BLOCKENTRY& entry, uint32_t blockIndex) {
  ARCHIVEREC& record = *locked.get();
  record.AssertLocked();
  bool placed = PlaceHashEntry(record, name, blockIndex);
  if (!placed) {
    const uint32_t count = static_cast<uint32_t>(record.hashEntries.size());
    const uint32_t grown = std::max(count * 2, kSmallestGrownTable);
    if (grown >= kTableSizeWarning)
      Diagnose("SFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
    placed = grown > count && RebuildHashTable(&record, grown) && PlaceHashEntry(record, name, blockIndex);
  }
  if (!placed) {
    Diagnose("SFileCreateFile: unable to insert an entry into the hash table!\n");
    return false;
  }
  record.blockEntries.push_back(entry);
  return true;
}

bool RebuildHashTable(ARCHIVEREC* record, uint32_t newSize) TW_REQUIRES(record->lock.mutex) {
  struct Named {
    uint64_t check;  // hash kind 2 high, kind 1 low
    const char* name;
  };
  const bool listed = record->AcquireListfile();
  bool rebuilt = false;
  if (listed && newSize > 0 && (newSize & (newSize - 1)) == 0) {
    Vector<Named> names;
    names.reserve(record->listfileEntries.size());
    for (const ListfileEntry& entry : record->listfileEntries)
      if (entry.name) names.push_back({ComputeHashCheck(entry.name), entry.name});
    std::sort(names.begin(), names.end(), [](const Named& a, const Named& b) { return a.check < b.check; });

    const uint32_t mask = newSize - 1;
    Vector<HashEntry> table(newSize, HashEntry{kHashEntryEmpty, kHashEntryEmpty, 0xFFFF, 0xFF, 0xFF, kHashEntryEmpty});
    rebuilt = true;
    for (const HashEntry& old : record->hashEntries) {
      if (old.blockIndex >= kHashEntryDeleted) continue;
      const uint64_t check = uint64_t{old.nameCheckB} << 32 | old.nameCheckA;
      const auto found = std::lower_bound(names.begin(), names.end(), check,
                                          [](const Named& named, uint64_t key) { return named.check < key; });
      if (found == names.end() || found->check != check) {
        rebuilt = false;  // a name the list does not know
        break;
      }
      const uint32_t start = Hash(found->name, TablePosition) & mask;
      uint32_t i = 0;
      while (i < newSize && table[(start + i) & mask].blockIndex != kHashEntryEmpty) ++i;
      if (i == newSize) {
        rebuilt = false;
        break;
      }
      table[(start + i) & mask] = old;
    }
    if (rebuilt) {
      record->hashEntries.swap(table);
      record->header.hashTableCount = newSize;
    }
  }
  record->ReleaseListfile();
  return rebuilt;
}

}  // namespace System_SFile

namespace System_Karvel {

void CreateDiskFile(const char* path, uint32_t flags, const char*, System_SFile::ARCHIVEREC*, HSFILERecord** file) {
  namespace File = Tarnwick::File;
  *file = nullptr;
  uint32_t mode = File::kOpenRead | File::kOpenWrite | File::kOpenCreateTruncate;
  if (!(flags & Tarnwick::Karvel::kCreateReplace)) mode |= File::kOpenExclusive;
  const int stackFlags = kStackBase | ((flags & Tarnwick::Karvel::kFileLockLayer) ? kStackLock : 0);
  OpenPlainFileOnStack(path, nullptr, mode, stackFlags, file);
}

namespace {

// The stack of a file written into an archive: the archive file layer, the
// checksum layer when the archive's checksum flags ask for sums (and
// `checksummed`), the lock layer with handle flag 0x20, the delta layer for
// a delta file.
int NewFileStack(const System_SFile::ARCHIVEREC* record, uint32_t handleFlags, const System_SFile::BLOCKENTRY& entry,
                 bool checksummed) {
  int stackFlags = kStackKarvel;
  if (checksummed && (record->checksumFlags & 0x5)) stackFlags |= kStackChecksum;
  if (handleFlags & Tarnwick::Karvel::kFileLockLayer) stackFlags |= kStackLock;
  if (entry.flags & System_SFile::kBlockDelta) stackFlags |= kStackDelta;
  return stackFlags;
}

}  // namespace

void CreateArchiveFile(const char* name, System_SFile::ARCHIVEREC* record, uint32_t handleFlags,
                       const System_SFile::BLOCKENTRY& entry, uint32_t blockIndex, HSFILERecord** file) {
  *file = nullptr;
  // A raw file's bytes are stored as given: no sums over them.
  const int stackFlags = NewFileStack(record, handleFlags, entry, !(handleFlags & kOpenRaw));
  KvlHandleRecord* handle = OpenOnStack(name, record, entry, handleFlags | kOpenWrite, blockIndex, stackFlags);
  if (!handle) return;
  HSFILERecord opened(handle);  // from here its last release closes the layers
  const int chunk = record->MD5ChunkSize();
  if (chunk > 0 && (entry.storedSize != 0 || entry.fileSize != 0) &&
      !PrepareHandleForMD5Verification(handle, chunk, handleFlags, nullptr))
    return;
  *file = new HSFILERecord(opened);
}

void OpenKarvelCompression(System_SFile::ARCHIVEREC* record, const System_SFile::BLOCKENTRY& entry,
                           uint32_t handleFlags, HSFILERecord** file) {
  *file = nullptr;
  KvlHandleRecord* handle = OpenOnStack("", record, entry, handleFlags, System_SFile::kNoBlockIndex,
                                        NewFileStack(record, handleFlags, entry, true));
  if (!handle) return;
  // The file belongs to no archive and takes no space in one.
  RemoveArchiveRef(handle);
  *file = new HSFILERecord(handle);
}

}  // namespace System_Karvel

using namespace System_SFile;

namespace {

bool HasLineEnd(const char* name) { return std::strpbrk(name, "\r\n") != nullptr; }

}  // namespace

bool SFileCreateFileDirectToFileSystem(const char* path, const char*, ARCHIVEREC*, uint32_t flags,
                                       HSFILERecord** file) {
  char directory[Tarnwick::File::kPathBufferSize];
  char name[Tarnwick::File::kPathBufferSize];
  Tarnwick::String::SplitPath(path, directory, sizeof(directory), name, sizeof(name));
  if (directory[0]) Tarnwick::File::CreateDirectory(directory, true);
  System_Karvel::CreateDiskFile(path, flags, nullptr, nullptr, file);
  if (*file) return true;
  SetLastFileError(kErrorFileInvalid);
  return false;
}

bool SFileCreateFile(uint64_t archive, const char* name, uint32_t size, uint32_t flags, HSFILERecord** file) {
  using namespace Tarnwick::Karvel;
  if (!file) return false;
  *file = nullptr;
  if (!name || HasLineEnd(name)) return false;  // names become lines of "(listfile)"
  if (flags & kCreateOnDisk) {
    char path[kDiskPathSize];
    if (Tarnwick::File::GetRootChars(name) != 0) {
      Tarnwick::String::Copy(path, name, sizeof(path));
    } else {
      ConvertRelativePathName(name, path);
    }
    return SFileCreateFileDirectToFileSystem(path, nullptr, nullptr, flags, file);
  }
  // The record stays locked for the whole call.
  ArchivePtrLocked record(archive);
  if (!record) return false;

  char joined[kDiskPathSize];
  if (!GetFilenameWithPrefix(record->pathPrefix, name, joined, sizeof(joined)))
    Tarnwick::String::Copy(joined, name, sizeof(joined));
  if (record->parentHandle != 0) record.Set(record->parentHandle);  // a view writes into the viewed archive
  if (!record) return false;
  record->AssertLocked();
  if (!record->archiveFile) return SFileCreateFileDirectToFileSystem(joined, nullptr, nullptr, flags, file);

  if (!PrepareArchiveForWriting(record.get())) return false;
  const uint32_t handleFlags = SeparateHandleFlags(flags);
  char entryName[kDiskPathSize];
  Tarnwick::String::MakeBackslashPath(joined, entryName, sizeof(entryName));

  const bool replace = flags & kCreateReplace;
  flags &= ~kCreateReplace;
  if (!replace && SearchHashTable(record.get(), entryName, false) != kHashEntryEmpty) return false;
  // The room is promised before a replaced file is deleted: a creation
  // refused for want of room leaves the old file in place.
  if (!record->PreRequestWriteReservation(size)) return false;
  const uint32_t blockIndex = static_cast<uint32_t>(record->blockEntries.size());
  if (replace) {
    KeepReplacedFile(*record.get(), entryName, blockIndex);
    InternalDeleteFile(record.get(), entryName, kHashEntryEmpty);
  }

  BLOCKENTRY entry{};
  entry.position = static_cast<uint64_t>(-1);  // no data yet
  entry.fileSize = size;
  entry.flags = flags;
  if ((flags & kBlockCompressed) && !(flags & kBlockSingleUnit)) entry.flags |= kBlockSectorChecksums;
  if (!SetupHashEntry(record, entryName, entry, blockIndex)) return false;

  // A file that is not compressed is never a single unit; the table keeps
  // the flags as announced until the file's close rewrites the entry.
  BLOCKENTRY opened = entry;
  if (size == 0 || !(flags & kBlockSectored)) opened.flags &= ~kBlockSingleUnit;
  System_Karvel::CreateArchiveFile(entryName, record.get(), handleFlags, opened, blockIndex, file);
  if (!*file) {
    ReportError(kErrorFileInvalid, "SFileCreateFile - SFILE_ERROR_FILE_INVALID");
    return false;
  }
  if (record->listfile) {
    if (const char* listed = record->listfile->Add(entryName)) record->listfileEntries.push_back({listed, blockIndex});
  }
  return true;
}

bool SFileWriteFile(HSFILERecord* file, const void* data, uint32_t count) {
  if (!file || !file->get()) return false;
  Tarnwick::Karvel::KvlHandleRecord* record = file->get();
  const int64_t position = record->position;
  if (!file->Write(data, position, count)) return false;
  // The archive file layer advances the position itself; plain files do
  // not. Either way the next write follows this one.
  record->position = position + count;
  return true;
}

bool SFileSetFileTime(HSFILERecord* file, uint64_t time) { return file && file->SetFileTime(time); }

bool HSFILERecord::SetFileTime(uint64_t time) {
  Tarnwick::Karvel::KvlHandleRecord* record = get();
  if (!record || !record->archive) return false;
  ARCHIVEREC* archive = record->archive;
  Tarnwick::Lock::ScopedMutex locked(archive->lock.mutex);
  // Without kArchiveWritable the time stays in memory. Only the time goes
  // into the table: lookups on other threads may be reading the entry, and
  // a file being written records the rest of its entry when it is closed.
  PrepareArchiveForWriting(archive);
  record->blockEntry.fileTime = time;
  if (record->blockIndex < LoadedBlockCount(archive)) archive->SetTimestamp(record->blockIndex, time);
  return true;
}

bool SFileSetFileSize(HSFILERecord* file, int64_t size) { return file && file->SetFileSize(size); }

bool SFileCloseUnboundedWriteReservation(HSFILERecord* file) {
  Tarnwick::Karvel::KvlHandleRecord* record = file ? file->get() : nullptr;
  if (!record || !record->archive) return false;
  record->archive->CloseUnboundedWriteReservation(static_cast<int64_t>(record->blockEntry.storedSize),
                                                  static_cast<int64_t>(record->blockEntry.fileSize));
  return true;
}

bool SFileOpenKarvelCompressor(uint64_t archive, uint32_t size, uint32_t flags, HSFILERecord** file) {
  if (!file) return false;
  *file = nullptr;
  ArchivePtrLocked record(archive);
  if (!record) return false;
  BLOCKENTRY entry{};
  entry.position = static_cast<uint64_t>(-1);
  entry.fileSize = size;
  entry.flags = flags & ~(kHandleFlagsMask | Tarnwick::Karvel::kCreateReplace | Tarnwick::Karvel::kCreateOnDisk);
  System_Karvel::OpenKarvelCompression(record.get(), entry, (flags & 0x420) | System_Karvel::kOpenWrite, file);
  if (*file) return true;
  ReportError(kErrorFileInvalid, "SFileOpenKarvelCompressor - SFILE_ERROR_FILE_INVALID");
  return false;
}
