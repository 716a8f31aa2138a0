// The extended tables of an archive record: loading them from a version-3
// archive, building them from the classic tables, and finding names through
// them.
//
// Loading reads each table's envelope at the header's position, checks it
// (size, MD5, magic), decrypts and if needed decompresses it, and parses it.
// Nothing the header or the envelope says sizes an allocation before it has
// been checked against the archive file. The two tables must agree with
// each other and with the header; when anything fails, no extended table is
// kept and the caller loads the classic tables instead.
//
// Runs inside `InitializeTables`, under the record lock.
#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Cipher/KeyTable.h"
#include "Packages/Karvel/Codecs/BlockCompression.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"
#include "Packages/Karvel/Tables/ExtendedTables.h"
#include "Packages/Karvel/Tables/ListFile.h"

#include "Tarnwick/Karvel/FileHandle.h"

#include <algorithm>

namespace System_SFile {

namespace {

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Whether an extended table of `stored` bytes at `position` (relative to the
// archive start) can lie in the archive file and hold at least its envelope.
bool EnvelopeFits(const ARCHIVEREC* record, uint64_t position, uint64_t stored) {
  const int64_t fileSize = record->archiveFile ? record->archiveFile->GetFileSize() : -1;
  const uint64_t available = fileSize > 0 ? static_cast<uint64_t>(fileSize) : 0;
  return stored >= kExtendedEnvelopeSize && stored <= UINT32_MAX && position <= available &&
         stored <= available - position;
}

}  // namespace

bool ARCHIVEREC::LoadTable(ARCHIVEREC* record, TableScratch& scratch, TableScratch& scratch2, int64_t position,
                           uint32_t storedSize, const char** data, uint32_t& size, uint32_t key, uint32_t magic,
                           const Tarnwick::Util::Digest<16>& expected) {
  if (storedSize < kExtendedEnvelopeSize) return false;
  if (scratch.Count() < storedSize && !scratch.Resize(storedSize)) return false;
  uint8_t* stored = scratch.Data();
  if (!record->LoadAndVerifyBuffer(stored, position, storedSize, expected)) return false;
  if (Get32(stored) != magic) return false;
  // The head stays plain; it keeps the unpacked size of what follows.
  const uint32_t body = storedSize - kExtendedEnvelopeSize;
  System_KVLEncrypt::Decrypt(stored + kExtendedEnvelopeSize, body, key);
  const uint32_t unpacked = Get32(stored + 8);
  if (unpacked == body) {
    *data = reinterpret_cast<const char*>(stored + kExtendedEnvelopeSize);
    size = body;
    return true;
  }
  if (body == 0 || unpacked > body * kMaxTableExpansion) return false;
  if (scratch2.Count() < unpacked && !scratch2.Resize(unpacked)) return false;
  uint32_t produced = unpacked;
  if (!System_SComp::Decompress(scratch2.Data(), &produced, stored + kExtendedEnvelopeSize, body)) return false;
  *data = reinterpret_cast<const char*>(scratch2.Data());
  size = produced;
  return true;
}

bool ARCHIVEREC::LoadNewBitPackedHashTable(TableScratch& scratch, TableScratch& scratch2, const char** data,
                                           uint32_t& size) {
  const uint64_t position = header.extendedHashTablePosition, stored = header.extendedHashTableStoredSize;
  if (!EnvelopeFits(this, position, stored) ||
      !LoadTable(this, scratch, scratch2, static_cast<int64_t>(position), static_cast<uint32_t>(stored), data, size,
                 System_KVLEncrypt::kHashTableKey, kHetMagic, AsDigest(header.extendedHashTableMD5)))
    return false;
  // The writers compress the tables they write as they found them.
  if (Get32(scratch.Data() + 8) != stored - kExtendedEnvelopeSize) options.tablesCompressed = true;
  return true;
}

bool ARCHIVEREC::LoadNewBitPackedBlockTable(TableScratch& scratch, TableScratch& scratch2, const char** data,
                                            uint32_t& size) {
  const uint64_t position = header.extendedBlockTablePosition, stored = header.extendedBlockTableStoredSize;
  return EnvelopeFits(this, position, stored) &&
         LoadTable(this, scratch, scratch2, static_cast<int64_t>(position), static_cast<uint32_t>(stored), data, size,
                   System_KVLEncrypt::kBlockTableKey, kBetMagic, AsDigest(header.extendedBlockTableMD5));
}

bool LoadExtendedTables(ARCHIVEREC* record) TW_REQUIRES(record->lock.mutex) {
  TableScratch scratch, scratch2;
  const char* data = nullptr;
  uint32_t size = 0;
  if (!record->LoadNewBitPackedBlockTable(scratch, scratch2, &data, size)) return false;
  Owned<BlockEntryTable> blocks = BlockEntryTable::CreateBlockTableFromBuffer(data, size, record->openFlags);
  // Other code walks the header's block count; the table must hold as many.
  if (!blocks || blocks->entryCount != record->header.blockTableCount) return false;
  if (!record->LoadNewBitPackedHashTable(scratch, scratch2, &data, size)) return false;
  Owned<HashEntryTable> hash = HashEntryTable::CreateHashEntryTableFromBuffer(data, size);
  // Tables built together agree on their counts and on the check values'
  // width; tables that do not would find nothing.
  if (!hash || hash->entryCount != blocks->entryCount || hash->keyWidth - 8 != blocks->hashCheckWidth) return false;
  record->extendedBlockTable = std::move(blocks);
  record->extendedHashTable = std::move(hash);
  return true;
}

void ClearNewBlockHashTables(ARCHIVEREC* record) TW_REQUIRES(record->lock.mutex) {
  record->extendedBlockTable.reset();
  record->extendedHashTable.reset();
}

uint32_t ExtendedTableLookup(ARCHIVEREC* record, const char* name) TW_NO_THREAD_SAFETY_ANALYSIS {
  if (!record || !record->extendedHashTable) return kNoBlockIndex;
  return record->extendedHashTable->GetEntry(name, record->extendedBlockTable.get());
}

// ---- Conversion from the classic tables -------------------------------------------

bool ARCHIVEREC::ConvertToNewBlockTableFormat(bool clearClassic) {
  // Without classic entries there is nothing to build from; an extended
  // block table loaded already stands.
  if (blockEntries.empty()) return false;
  Owned<BlockEntryTable> table = NewBlockEntryTable(static_cast<uint32_t>(blockEntries.size()), openFlags);
  if (!table) return false;
  table->InitializeBlockTable(blockEntries);
  std::swap(extendedBlockTable, table);
  if (!FillNewBlockTable()) {
    std::swap(extendedBlockTable, table);
    return false;
  }
  if (clearClassic) ClearOldBlockTable();
  return true;
}

bool ARCHIVEREC::FillNewBlockTable() {
  for (uint32_t i = 0; i < blockEntries.size(); ++i)
    if (!extendedBlockTable->PackEntry(i, &blockEntries[i])) return false;
  return true;
}

bool ARCHIVEREC::ConvertToNewHashTableFormat(const char* names, int namesSize, bool clearClassic) {
  // The names are looked up in the classic hash table: without it there is
  // nothing to convert, and an extended hash table loaded already stands.
  if (!extendedBlockTable || hashEntries.empty()) return false;
  extendedBlockTable->InitializeHashCheckTable(kMaxKeyWidth);
  extendedHashTable = NewHashEntryTable(extendedBlockTable->entryCount, kMaxKeyWidth);
  if (!extendedHashTable || !FillNewHashTable(kMaxKeyWidth, names, namesSize)) {
    // The check values of a table that is not kept mean nothing.
    extendedHashTable.reset();
    extendedBlockTable->ClearHashCheckEntries();
    return false;
  }
  if (clearClassic) ClearOldHashTable();
  return true;
}

bool ARCHIVEREC::FillNewHashTable(uint32_t keyWidth, const char* names, int namesSize) {
  // The names: the given text, else the record's list file, read from the
  // archive's "(listfile)" when the record has none yet. Given text is
  // parsed apart from the record's list file, whose names the record's
  // list-file entries may point at. Without a list file nothing tells which
  // names the classic table holds, so it cannot be replaced.
  Listfile given;
  const Listfile* list = &given;
  if (names) {
    if (!given.Init(names, namesSize)) return false;
  } else {
    if (!listfile) {
      listfile = NewListfile();
      if (!listfile) return false;
      if (!listfile->Init(handle)) {
        listfile.reset();  // read again by whoever needs it next
        return false;
      }
    }
    list = listfile.get();
  }

  // The replacement must reach every classic entry in use, each through a
  // block no other name claims, or files would be lost: names missing from
  // the list, one name in several locales, two names sharing a block (the
  // block holds one check value), internal files the parser does not name.
  Vector<uint8_t> reached(hashEntries.size(), 0);
  Vector<uint8_t> claimed(extendedBlockTable->entryCount, 0);
  for (bool restart = true; restart;) {
    restart = false;
    std::fill(reached.begin(), reached.end(), 0);
    std::fill(claimed.begin(), claimed.end(), 0);
    // A new parser yields the internal files again after a restart.
    ListFileParser parser(list);
    while (!parser.EndOfFile()) {
      const char* name = parser.GetNextFile();
      const uint32_t index = SearchHashTable(this, name, true);
      if (index == kHashEntryEmpty) {
        if (parser.IsSpecialFile()) continue;
        return false;  // a listed name the archive does not hold
      }
      const uint32_t block = hashEntries[index].blockIndex;
      if (block >= claimed.size()) return false;
      if (claimed[block]) {
        // The same name listed again (in any case or slash) is there
        // already; another name for the same block cannot be told apart.
        if (extendedHashTable->GetEntry(name, extendedBlockTable.get()) != block) return false;
        continue;
      }
      if (!extendedHashTable->AddEntry(name, block, extendedBlockTable.get())) {
        // A key another name has already: only a wider key tells them apart.
        if (!UpdateHashKeyWidth(keyWidth)) return false;
        restart = true;
        break;
      }
      claimed[block] = 1;
      reached[index] = 1;
    }
  }
  for (size_t i = 0; i < hashEntries.size(); ++i)
    if (hashEntries[i].blockIndex < kHashEntryDeleted && !reached[i]) return false;
  return true;
}

bool ARCHIVEREC::UpdateHashKeyWidth(uint32_t& keyWidth) {
  if (keyWidth >= kMaxKeyWidth) return false;
  extendedHashTable->Clear();
  ++keyWidth;
  extendedHashTable->SetKeyWidth(keyWidth);
  extendedBlockTable->InitializeHashCheckTable(keyWidth);
  return true;
}

void ConvertToExtendedTables(ARCHIVEREC* record) TW_REQUIRES(record->lock.mutex) {
  if (record->ConvertToNewBlockTableFormat(true)) record->ConvertToNewHashTableFormat(nullptr, 0, true);
}

}  // namespace System_SFile
