// Table initialisation: loading an archive's tables once, on the first
// operation that needs them (or during the open), checking what the header
// says before it sizes anything, the verified read every table load goes
// through, and the locality of an open file's data.
//
// The load runs under the record lock, which is recursive: the lookups it
// makes for "(listfile)" and "(attributes)" re-enter it. Its outcome is
// final: a failure reduces the record to an empty archive, marked loaded, so
// later lookups find nothing and the load is not tried again.
#include "Packages/Karvel/Archive/Diagnostics.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Layers/KvlHandleRecord.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"

#include "Tarnwick/Karvel/ErrorHandler.h"
#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Karvel/Locality.h"
#include "Tarnwick/Streaming.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

namespace System_SFile {

namespace {

// Whether a classic table of `count` 16-byte entries, stored in `stored`
// bytes at `position` (relative to the archive start), can be what the
// archive file holds: its full size fits the loader's 32 bits, its stored
// bytes lie within the file and are at most its full size, and a compressed
// table does not claim to expand beyond what the writers' coder can.
bool TableFits(uint64_t count, uint64_t stored, uint64_t position, uint64_t available) {
  const uint64_t full = 16 * count;
  if (full > UINT32_MAX || stored == 0 || stored > full) return false;
  if (position > available || stored > available - position) return false;
  return stored == full || full <= stored * kMaxTableExpansion;
}

// Whether the stored data of every block entry, MD5 list included, lies in
// the `available` bytes of the archive file: data placed behind an entry
// that reaches past the end would make the file that much longer.
bool BlocksLieInFile(const ARCHIVEREC* record, uint64_t available) {
  const int32_t chunk = record->MD5ChunkSize();
  for (uint32_t i = 0; i < record->header.blockTableCount; ++i) {
    const BLOCKENTRY entry = record->GetBlockEntry(i);
    if (entry.storedSize == 0) continue;  // nothing stored: the position names no bytes
    if (entry.position > available || entry.storedSize > available - entry.position) return false;
    const uint64_t occupied = static_cast<uint64_t>(OccupiedSize(static_cast<int64_t>(entry.storedSize), chunk));
    if (occupied > available - entry.position) return false;
  }
  return true;
}

Tarnwick::File::StreamRecord* ArchiveStream(const ARCHIVEREC* record) {
  return record->archiveFile ? record->archiveFile->GetFileHandle() : nullptr;
}

// Whether a range of the archive (relative to its start) is local in the
// archive file's stream, whose positions are those of the whole file.
bool RangeIsLocal(const ARCHIVEREC* record, uint64_t position, uint64_t length) {
  return Tarnwick::Streaming::IsLocal(ArchiveStream(record), static_cast<int64_t>(record->archiveStart + position),
                                      static_cast<int64_t>(length)) == 1;
}

bool WantsExtendedTables(const ARCHIVEREC* record) {
  return (record->openFlags & kArchiveExtendedTables) && !(record->openFlags & kArchiveWritable);
}

// The classic tables and the hi-block table; false once the record has been
// cleared and the failure reported.
bool LoadClassicTables(ARCHIVEREC* record, bool localRequired) TW_REQUIRES(record->lock.mutex) {
  const ArchiveHeader& h = record->header;
  const uint64_t m = h.blockTableCount;
  const uint64_t hashAt = h.HashTablePosition(), blockAt = h.BlockTablePosition(), hiAt = h.hiBlockTablePosition;
  if (localRequired) {
    const uint64_t blockEnd = hiAt ? hiAt : record->archiveEnd - record->archiveStart;
    if (!RangeIsLocal(record, hashAt, static_cast<uint32_t>(blockAt - hashAt)) ||
        !RangeIsLocal(record, blockAt, static_cast<uint32_t>(blockEnd - blockAt)) ||
        (hiAt && !RangeIsLocal(record, hiAt, 2 * m))) {
      ClearTables(record, 1);
      ReportError(kErrorNotLocal, "InitializeTables - not local");
      return false;
    }
  }
  TableScratch scratch;
  if (!record->LoadOldHashTable(scratch)) {
    Diagnose("Unable to read archive hash table: \"%s\"\n", record->name);
    ClearTables(record, 1);
    return false;
  }
  if (!record->LoadOldBlockTable(scratch)) {
    Diagnose("Unable to read archive block table: \"%s\"\n", record->name);
    ClearTables(record, 1);
    return false;
  }
  if (hiAt) {
    std::unique_ptr<uint16_t[]> high(new (std::nothrow) uint16_t[m]);
    if (!high || !record->LoadAndVerifyBuffer(high.get(), static_cast<int64_t>(hiAt), static_cast<uint32_t>(2 * m),
                                              AsDigest(h.hiBlockTableMD5))) {
      Diagnose("Unable to read extended block table: \"%s\"\n", record->name);
      ClearTables(record, 1);
      return false;
    }
    for (uint64_t i = 0; i < m; ++i) record->blockEntries[i].position += uint64_t{high[i]} << 32;
  }
  return true;
}

}  // namespace

void ClearTables(ARCHIVEREC* record, uint32_t hashCount) TW_REQUIRES(record->lock.mutex) {
  Vector<BLOCKENTRY>().swap(record->blockEntries);
  record->extendedBlockTable.reset();
  record->extendedHashTable.reset();
  record->header.blockTableCount = 0;
  HashEntry empty;
  std::memset(&empty, 0xFF, sizeof(empty));
  record->hashEntries.assign(hashCount, empty);
  record->header.hashTableCount = hashCount;
  record->md5Map.clear();
  record->md5MapBuilt = true;
  record->tablesInitialised.store(true, std::memory_order_release);
}

bool ARCHIVEREC::InitializeTables() {
  if (tablesInitialised.load(std::memory_order_acquire)) return true;
  // The caller holds a reference, so the record outlives the lock.
  Tarnwick::Lock::ScopedMutex guard(lock.mutex);
  if (tablesInitialised.load(std::memory_order_acquire)) return true;

  // A view has no tables of its own: it uses its parent's.
  if (parentHandle != 0) {
    ArchivePtr parent(parentHandle);
    const bool loaded = parent && parent->InitializeTables();
    tablesInitialised.store(loaded, std::memory_order_release);
    return loaded;
  }
  if (!hashEntries.empty() || extendedBlockTable) return true;  // a writer filled them in

  const uint64_t n = header.hashTableCount, m = header.blockTableCount;
  if (n == 0 || m == 0) {
    Diagnose("Unable to read archive hash/block table: \"%s\"\n", name);
    ClearTables(this, 1);
    return false;
  }
  // Nothing from the header sizes an allocation before it has been checked
  // against what the archive file can hold.
  const int64_t fileSize = archiveFile ? archiveFile->GetFileSize() : -1;
  const uint64_t available = fileSize > 0 ? static_cast<uint64_t>(fileSize) : 0;
  const uint64_t hashAt = header.HashTablePosition(), blockAt = header.BlockTablePosition();
  const uint64_t blockEnd = header.hiBlockTablePosition ? header.hiBlockTablePosition : archiveEnd - archiveStart;
  // The probe masks with the count less one.
  if (!std::has_single_bit(n) || !TableFits(n, static_cast<uint32_t>(blockAt - hashAt), hashAt, available)) {
    Diagnose("Unable to read archive hash table: \"%s\"\n", name);
    ClearTables(this, 1);
    return false;
  }
  if (!TableFits(m, static_cast<uint32_t>(blockEnd - blockAt), blockAt, available)) {
    Diagnose("Unable to read archive block table: \"%s\"\n", name);
    ClearTables(this, 1);
    return false;
  }

  // The hash entries are made as their table loads.
  blockEntries.assign(m, BLOCKENTRY{});
  const bool localRequired = openFlags & kArchiveLocalOnly;

  bool extended = false;
  if (header.formatVersion >= 2 && WantsExtendedTables(this)) {
    if (localRequired && (!RangeIsLocal(this, header.extendedBlockTablePosition, header.extendedBlockTableStoredSize) ||
                          !RangeIsLocal(this, header.extendedHashTablePosition, header.extendedHashTableStoredSize))) {
      ClearTables(this, 1);
      ReportError(kErrorNotLocal, "InitializeTables - not local");
      return false;
    }
    // Tables that cannot be loaded leave the classic ones to be read.
    extended = LoadExtendedTables(this);
    if (extended) {
      ClearOldHashTable();
      ClearOldBlockTable();
    }
  }
  if (!extended && !LoadClassicTables(this, localRequired)) return false;
  if (!BlocksLieInFile(this, available)) {
    if (extended) {
      Diagnose("Unable to read extended block table: \"%s\"\n", name);
    } else {
      Diagnose("Unable to read archive block table: \"%s\"\n", name);
    }
    ClearTables(this, 1);
    return false;
  }
  // An archive opened for the extended tables that does not carry them gets
  // them built from its classic ones, unless its list file cannot account
  // for every entry: then it keeps its classic hash table.
  if (!extended && WantsExtendedTables(this)) ConvertToExtendedTables(this);

  // Missing or damaged attributes never fail the load.
  if (!System_KVLGlobals::GetKarvelGlobals().attributesOff && !ReadAdditionalAttributes(localRequired))
    Diagnose("Unable to read extra attributes: \"%s\"\n", name);

  md5MapBuilt = false;  // rebuilt from the new entries when needed
  tablesInitialised.store(true, std::memory_order_release);
  return true;
}

bool ARCHIVEREC::LoadAndVerifyBuffer(void* buffer, int64_t position, uint32_t length,
                                     const Tarnwick::Util::Digest<16>& expected) {
  uint32_t read = 0;
  if (!archiveFile || !archiveFile->Read(buffer, position, length, &read) || read != length) return false;
  if (MD5ChunkSize() <= 0) return true;
  Tarnwick::Util::Digest<16> digest;
  Tarnwick::Util::MD5::Hash(digest, buffer, length);
  if (digest == expected) return true;
  return !System_KVLGlobals::GetKarvelGlobals().repairOff &&
         Tarnwick::Karvel::KvlRepairOnDemandErrorHandler::HandleLoadAndVerify(
             archiveFile.get(), static_cast<uint8_t*>(buffer), position, length, expected);
}

int64_t GetStreamedFileSize(int64_t storedSize, uint64_t archive) {
  ArchivePtr record(archive);
  const int64_t chunk = record ? record->MD5ChunkSize() : 0;
  if (chunk <= 0 || storedSize <= 0) return storedSize;
  return storedSize + 16 * ((storedSize - 1) / chunk) + 16;
}

}  // namespace System_SFile

using System_SFile::ARCHIVEREC;

int SFileFileIsLocal(HSFILERecord* file, bool physical) {
  using Tarnwick::Streaming::IsStreamedFile;
  const Tarnwick::Karvel::KvlHandleRecord* handle = file ? file->get() : nullptr;
  if (!handle) return 1;
  const System_SFile::BLOCKENTRY& entry = handle->blockEntry;
  const ARCHIVEREC* archive = handle->archive;
  Tarnwick::File::StreamRecord* archiveStream =
      archive && archive->archiveFile ? archive->archiveFile->GetFileHandle() : nullptr;
  int local = 1;
  if (IsStreamedFile(archiveStream)) {
    // The entry's position is relative to the archive start; the stream's
    // are positions in the whole file.
    local = Tarnwick::Streaming::IsLocal(archiveStream, static_cast<int64_t>(archive->archiveStart + entry.position),
                                         System_SFile::GetStreamedFileSize(static_cast<int64_t>(entry.storedSize),
                                                                           archive->handle));
  } else if (IsStreamedFile(handle->stream)) {
    local = Tarnwick::Streaming::IsLocal(handle->stream, static_cast<int64_t>(entry.position),
                                         static_cast<int64_t>(entry.storedSize));
  }
  // A streamed delta file is local only with every earlier link of its
  // patch chain.
  if (!physical && entry.isDelta && local == 1 && Tarnwick::Streaming::s_streamingReady.load()) {
    return GetFileLocality(file->GetOwnerArchive(), file->GetFileName());
  }
  return local;
}
