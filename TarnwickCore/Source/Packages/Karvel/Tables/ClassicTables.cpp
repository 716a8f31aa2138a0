// The classic hash and block tables: the lookup of a name's hash entry with
// its locale and platform rules, the loaders, and the per-entry accessors.
//
// Both tables are encrypted as a whole with their fixed keys and stored
// compressed when their stored size is below their full size. The block
// table is loaded raw into the front of the widened entries and widened in
// place from the last entry down, so no raw entry is overwritten before it
// has been read. In memory the hash entries keep their on-disk layout.
#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Cipher/KeyTable.h"
#include "Packages/Karvel/Codecs/BlockCompression.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"
#include "Packages/Karvel/Tables/ExtendedTables.h"

#include <bit>
#include <cstring>

namespace System_SFile {

static_assert(std::endian::native == std::endian::little, "the tables are read in their on-disk byte order");

namespace {

// A name's hash entry and the block index it held when the probe read it,
// which a deletion on another thread may change just after.
struct HashMatch {
  uint32_t hashIndex = kHashEntryEmpty;
  uint32_t blockIndex = kNoBlockIndex;
};

HashMatch FindHashEntry(ARCHIVEREC* record, const char* name, bool allowNeutral) TW_NO_THREAD_SAFETY_ANALYSIS {
  using System_KVLEncrypt::Hash;
  using namespace System_KVLEncrypt::HashType;
  if (!record || !name) return {};
  record->InitializeTables();
  const HashEntry* entries = record->hashEntries.data();
  const uint32_t count = static_cast<uint32_t>(record->hashEntries.size());
  if (count == 0) return {};
  const uint16_t locale = LoadShared(record->locale);
  const uint8_t platform = LoadShared(record->platform);
  const uint32_t mask = count - 1;  // the count is a power of two
  const uint32_t start = Hash(name, TablePosition) & mask;
  if (LoadShared(entries[start].blockIndex) == kHashEntryEmpty) return {};
  const uint32_t checkA = Hash(name, NameCheckA), checkB = Hash(name, NameCheckB);
  HashMatch candidate;
  uint32_t i = start;
  do {
    const HashEntry& entry = entries[i];
    const uint32_t block = LoadShared(entry.blockIndex);
    if (block == kHashEntryEmpty) break;
    if (entry.nameCheckA == checkA && entry.nameCheckB == checkB && block != kHashEntryDeleted) {
      if (entry.locale == locale && entry.platform == platform) return {i, block};
      // A later neutral match in probe order replaces an earlier one.
      if (allowNeutral && (entry.locale == 0 || entry.locale == locale) &&
          (entry.platform == 0 || entry.platform == platform))
        candidate = {i, block};
    }
    i = (i + 1) & mask;
  } while (i != start);
  return candidate;
}

}  // namespace

uint32_t SearchHashTable(ARCHIVEREC* record, const char* name, bool allowNeutral) {
  return FindHashEntry(record, name, allowNeutral).hashIndex;
}

uint32_t LookUpBlockIndex(ARCHIVEREC* record, const char* name) TW_NO_THREAD_SAFETY_ANALYSIS {
  record->InitializeTables();
  if (record->hashEntries.empty()) return ExtendedTableLookup(record, name);
  return FindHashEntry(record, name, true).blockIndex;
}

int64_t GetOffset(ARCHIVEREC* record, const char* name) {
  if (!record) return kNoOffset;
  const uint32_t block = LookUpBlockIndex(record, name);
  return block == kNoBlockIndex ? kNoOffset : static_cast<int64_t>(record->GetBlockEntry(block).position);
}

uint32_t RebuiltHashTableSize(uint32_t blockCount) {
  if (blockCount >= 32768 && blockCount <= 65535) return 65536;
  const uint64_t least = uint64_t{blockCount} * 4 / 3;
  uint64_t size = 4;
  while (size < least) size <<= 1;
  return static_cast<uint32_t>(std::min<uint64_t>(size, uint64_t{1} << 31));
}

bool ARCHIVEREC::IsValidHashEntry(const char* name, uint32_t& index) {
  index = SearchHashTable(this, name, true);
  return index != kHashEntryEmpty;
}

bool ARCHIVEREC::LoadOldTable(ARCHIVEREC* record, void* destination, TableScratch& scratch, uint32_t stored,
                              uint32_t full, int64_t position, uint32_t key,
                              const Tarnwick::Util::Digest<16>& expected) {
  if (stored == full) {
    if (!record->LoadAndVerifyBuffer(destination, position, stored, expected)) return false;
    System_KVLEncrypt::Decrypt(destination, full, key);
    return true;
  }
  if (stored > full) return false;
  if (scratch.Count() < stored && !scratch.Resize(stored)) return false;
  if (!record->LoadAndVerifyBuffer(scratch.Data(), position, stored, expected)) return false;
  System_KVLEncrypt::Decrypt(scratch.Data(), stored, key);
  // A table that decodes to less than its full size is as damaged as one
  // that does not decode.
  uint32_t produced = full;
  return System_SComp::Decompress(destination, &produced, scratch.Data(), stored) && produced == full;
}

bool ARCHIVEREC::LoadOldHashTable(TableScratch& scratch) {
  const uint64_t n = header.hashTableCount, m = header.blockTableCount;
  const uint32_t stored = static_cast<uint32_t>(header.BlockTablePosition() - header.HashTablePosition());
  const uint32_t full = static_cast<uint32_t>(16 * n);
  const auto position = static_cast<int64_t>(header.HashTablePosition());
  const Tarnwick::Util::Digest<16> expected = AsDigest(header.hashTableMD5);
  if (stored == full) {
    hashEntries.assign(n, HashEntry{});
    if (!LoadOldTable(this, hashEntries.data(), scratch, stored, full, position, System_KVLEncrypt::kHashTableKey,
                      expected))
      return false;
  } else {
    // The count of a compressed table may claim a thousand times its stored
    // bytes: it is decoded into untouched memory first, and only a table
    // that decodes whole becomes entries.
    options.tablesCompressed = true;
    TableScratch decoded;
    if (!decoded.Resize(full) ||
        !LoadOldTable(this, decoded.Data(), scratch, stored, full, position, System_KVLEncrypt::kHashTableKey, expected))
      return false;
    hashEntries.resize(n);
    std::memcpy(hashEntries.data(), decoded.Data(), full);
  }
  for (HashEntry& entry : hashEntries) {
    entry.reserved = 0;
    if (entry.blockIndex < kHashEntryDeleted && entry.blockIndex >= m) return false;
  }
  return true;
}

bool ARCHIVEREC::LoadOldBlockTable(TableScratch& scratch) {
  const uint64_t end = header.hiBlockTablePosition ? header.hiBlockTablePosition : archiveEnd - archiveStart;
  const uint32_t stored = static_cast<uint32_t>(end - header.BlockTablePosition());
  const uint32_t count = header.blockTableCount;
  uint8_t* raw = reinterpret_cast<uint8_t*>(blockEntries.data());
  if (!LoadOldTable(this, raw, scratch, stored, 16 * count, static_cast<int64_t>(header.BlockTablePosition()),
                    System_KVLEncrypt::kBlockTableKey, AsDigest(header.blockTableMD5)))
    return false;
  static_assert(sizeof(BLOCKENTRY) >= sizeof(BlockTableEntry));
  for (uint32_t i = count; i-- > 0;) {
    BlockTableEntry entry;
    std::memcpy(&entry, raw + sizeof(BlockTableEntry) * i, sizeof(entry));
    BLOCKENTRY widened{};
    widened.position = entry.position;
    widened.storedSize = entry.storedSize;
    widened.fileSize = entry.fileSize;
    widened.flags = entry.flags;
    std::memcpy(raw + sizeof(BLOCKENTRY) * i, &widened, sizeof(widened));
  }
  return true;
}

void ARCHIVEREC::ClearOldHashTable() { Vector<HashEntry>().swap(hashEntries); }

void ARCHIVEREC::ClearOldBlockTable() { Vector<BLOCKENTRY>().swap(blockEntries); }

// ---- Block entries -------------------------------------------------------------

const BLOCKENTRY* ARCHIVEREC::ClassicEntry(uint32_t index) const {
  return extendedBlockTable ? nullptr : &blockEntries[index];
}

BLOCKENTRY* ARCHIVEREC::ClassicEntry(uint32_t index) {
  return extendedBlockTable ? nullptr : &blockEntries[index];
}

BLOCKENTRY ARCHIVEREC::GetBlockEntry(uint32_t index) const TW_NO_THREAD_SAFETY_ANALYSIS {
  if (extendedBlockTable) {
    // An entry that does not unpack holds no file.
    BLOCKENTRY entry{};
    if (extendedBlockTable->UnpackEntry(index, &entry)) extendedBlockTable->GetAttributes(index, &entry);
    return entry;
  }
  // The sizes before the flags: sizes a deletion zeroed come with its
  // cleared exists flag.
  const BLOCKENTRY& stored = blockEntries[index];
  BLOCKENTRY entry{};
  entry.storedSize = LoadShared(stored.storedSize, std::memory_order_acquire);
  entry.fileSize = LoadShared(stored.fileSize, std::memory_order_acquire);
  entry.flags = LoadShared(stored.flags);
  entry.position = stored.position;
  entry.fileTime = LoadShared(stored.fileTime);
  entry.crc = stored.crc;
  entry.md5 = stored.md5;
  entry.md5Check = LoadShared(stored.md5Check);
  entry.isDelta = stored.isDelta;
  return entry;
}

// Writers on other threads record their entries while a creation may grow
// (and move) the table under the lock.
void ARCHIVEREC::UpdateBlockEntry(uint32_t index, const BLOCKENTRY& entry) {
  Tarnwick::Lock::ScopedMutex locked(lock.mutex);
  blockEntries[index] = entry;
}

void ARCHIVEREC::MarkBlockDeleted(uint32_t index, bool spaceGivenBack) {
  BLOCKENTRY* entry = ClassicEntry(index);
  if (!entry) return;
  // An entry without the exists flag that still owns space is a free block
  // once the change is committed.
  StoreShared(entry->flags, entry->flags & ~kBlockExists);
  if (!spaceGivenBack) return;
  StoreShared(entry->storedSize, uint64_t{0}, std::memory_order_release);
  StoreShared(entry->fileSize, uint64_t{0}, std::memory_order_release);
}

// With an extended block table, each attribute goes to its array when the
// open flags keep it, else nowhere.

void ARCHIVEREC::SetTimestamp(uint32_t index, uint64_t time) {
  if (BLOCKENTRY* entry = ClassicEntry(index))
    StoreShared(entry->fileTime, time);
  else
    extendedBlockTable->SetTimestamp(index, time);
}

void ARCHIVEREC::SetMD5(uint32_t index, const Tarnwick::Util::Digest<16>& md5) {
  if (BLOCKENTRY* entry = ClassicEntry(index))
    entry->md5 = md5;
  else
    extendedBlockTable->SetMD5(index, md5);
}

void ARCHIVEREC::SetCrc(uint32_t index, uint32_t crc) {
  if (BLOCKENTRY* entry = ClassicEntry(index))
    entry->crc = crc;
  else
    extendedBlockTable->SetCrc(index, crc);
}

void ARCHIVEREC::SetMD5Check(uint32_t index, bool check) {
  if (BLOCKENTRY* entry = ClassicEntry(index))
    StoreShared(entry->md5Check, check);
  else
    extendedBlockTable->SetMD5Check(index, check);
}

void ARCHIVEREC::SetIsDelta(uint32_t index, bool delta) {
  if (BLOCKENTRY* entry = ClassicEntry(index))
    entry->isDelta = delta;
  else
    extendedBlockTable->SetIsDelta(index, delta);
}

bool ARCHIVEREC::GetMD5Check(uint32_t index) const {
  if (const BLOCKENTRY* entry = ClassicEntry(index)) return entry->md5Check;
  return extendedBlockTable->GetMD5Check(index);
}

}  // namespace System_SFile
