// The table writers and the header writer of a written archive (the rules
// are in TableWriters.h), the compaction of its block table and its MD5 map.
#include "Packages/Karvel/Writing/TableWriters.h"

#include "Packages/Karvel/Archive/Diagnostics.h"
#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Cipher/KeyTable.h"
#include "Packages/Karvel/Codecs/BlockCompression.h"
#include "Packages/Karvel/Tables/ExtendedTables.h"

#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Util/Buffer.h"
#include "Tarnwick/Util/Digest.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace System_SFile {

namespace {

using Bytes = Tarnwick::Util::Buffer<0, uint8_t>;

// Shared by the four encoded tables, since EncodeTable passes it to each compression. The
// high-word table does not go through EncodeTable.
constexpr Tarnwick::Karvel::CompressionAlgorithm kTableCoding{Tarnwick::Karvel::kTypeZlib, 0};

// Taking the field as a reference to a 16-byte array keeps its length in the type, so the copy
// below cannot be given a field of another size.
void StoreDigest(uint8_t (&field)[16], const void* data, uint32_t length) {
  Tarnwick::Util::Digest<16> digest;
  Tarnwick::Util::MD5::Hash(digest, data, length);
  std::memcpy(field, digest.bytes, sizeof(field));
}

// A negative position is refused here, so a writer may pass on the result of a reservation without
// testing it first and still report a failed write.
bool WriteAt(ARCHIVEREC& record, const void* data, int64_t position, uint32_t length) {
  return record.archiveFile && position >= 0 && record.archiveFile->Write(data, position, length);
}

// Compresses `length` bytes in place when the archive's tables are kept
// compressed (only a smaller result is kept), then encrypts them.
void EncodeTable(const ARCHIVEREC& record, uint8_t* data, uint32_t& length, uint32_t key) {
  // `length` goes in as the plain size and comes out as the stored size. It changes only when
  // compression succeeds, so callers must use the returned value for the write, the digest and the
  // header.
  if (record.options.tablesCompressed) {
    bool wantsChecksum = false;
    uint32_t compressed = length;
    if (System_SComp::Compress(data, &compressed, &wantsChecksum, data, length, 1, &kTableCoding)) length = compressed;
  }
  // Encryption comes second, over the compressed bytes and their reduced length, because encrypted
  // data would hardly compress. Callers hash after this call, so table digests describe the bytes
  // as stored.
  System_KVLEncrypt::Encrypt(data, length, key);
}

uint64_t Low32(uint64_t value) { return value & 0xFFFFFFFF; }

// Splits a position into its low 32 bits and bits 32 to 47: 0x123456789 becomes 0x23456789 and 1.
// Both halves have to be set together, or the header names a place 4 GiB or more away.
void SetHashTablePosition(ArchiveHeader& h, uint64_t position) {
  h.hashTablePosition = static_cast<uint32_t>(position);
  h.hashTablePositionHigh = static_cast<uint16_t>(position >> 32);
}
void SetBlockTablePosition(ArchiveHeader& h, uint64_t position) {
  h.blockTablePosition = static_cast<uint32_t>(position);
  h.blockTablePositionHigh = static_cast<uint16_t>(position >> 32);
}

// The header size a commit writes for a format version.
uint32_t HeaderSizeFor(uint16_t version) {
  // Version 2 writes 68 bytes here, while a restore point saves 208 for it. The saved region must
  // never be shorter than what is written, so a change here has to be checked against
  // SavedHeaderLength.
  switch (version) {
    case 0: return 32;
    case 1: return 44;
    case 2: return 68;
    default: return 208;  // every later version carries the full header
  }
}

// Where an extended table went; the header fields are packed, so the
// writer fills this and the caller copies it over.
struct Placed {
  uint64_t position = 0;
  // Envelope plus stored bytes, without the MD5 list that may follow them.
  uint64_t size = 0;
  uint8_t md5[16] = {};
};

// Writes one extended table: `save` serialises it behind a 12-byte envelope,
// which stays plain and keeps the uncompressed length.
template <class Save>
bool WriteEnvelopedTable(ARCHIVEREC& record, uint32_t magic, uint32_t length, uint32_t key, Save save,
                         const char* saveFailed, const char* writeFailed, Placed& placed) {
  Bytes bytes;
  // The sum is made in 64 bits, because a length close to UINT32_MAX would wrap in 32 and pass as
  // a tiny buffer.
  if (uint64_t{kExtendedEnvelopeSize} + length > UINT32_MAX || !bytes.Resize(kExtendedEnvelopeSize + length)) {
    Diagnose("%s", saveFailed);
    return false;
  }
  bool ok = true;
  uint8_t* data = bytes.Data() + kExtendedEnvelopeSize;
  if (!save(reinterpret_cast<char*>(data), length)) {
    Diagnose("%s", saveFailed);
    // The table is still encoded, placed and written after this, but its MD5 list is left out and
    // the caller gets false.
    ok = false;  // the writer goes on
  }
  const uint32_t head[3] = {magic, kExtendedTableVersion, length};
  std::memcpy(bytes.Data(), head, sizeof(head));
  // EncodeTable shrinks this copy and not `length`. A table of 1000 bytes that compresses to 600
  // keeps 1000 in its envelope and takes 612 bytes in the archive.
  uint32_t stored = length;
  EncodeTable(record, data, stored, key);
  const uint32_t total = kExtendedEnvelopeSize + stored;
  // The space is requested after encoding, when the exact size is known, so no later adjustment is
  // needed as in WriteHashTable.
  const int64_t position = record.RequestWriteReservation(total, false, false);  // with room for the list
  placed.position = static_cast<uint64_t>(position);
  placed.size = total;
  if (!WriteAt(record, bytes.Data(), position, total)) {
    Diagnose("%s", writeFailed);
    return false;
  }
  // The digest covers the plain envelope and the encoded table behind it, but not the MD5 list.
  StoreDigest(placed.md5, bytes.Data(), total);
  const int32_t chunk = record.MD5ChunkSize();
  if (ok && chunk > 0) ok = WriteMD5List(record.archiveFile.get(), bytes.Data(), position + total, total, chunk);
  return ok;
}

}  // namespace

// ---- Compaction ---------------------------------------------------------------

void CompactBlockTable(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex) {
  // Drops the entries that neither exist nor own space and closes the gaps. Free blocks that still
  // have a stored size keep their entries. Every index held elsewhere in the record then has to be
  // translated through `renumbered`.
  Vector<BLOCKENTRY>& entries = record.blockEntries;
  const size_t count = entries.size();
  Vector<uint32_t> renumbered(count, kNoBlockIndex);
  uint32_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    const BLOCKENTRY& entry = entries[i];
    if (!(entry.flags & kBlockExists) && entry.storedSize == 0) continue;
    renumbered[i] = kept;
    // `kept` never runs ahead of `i`, so moving entries down in place cannot overwrite one that
    // has not been read yet.
    entries[kept++] = entry;
  }
  entries.resize(kept);
  // The block a table entry names after compaction, or none when it holds
  // no file.
  const BLOCKENTRY* compacted = entries.data();
  // With a file, an empty entry, a free block and a file at 0 to 3, the new numbers are 0, none, 1
  // and 2. Index 3 then becomes 2, while 1 and 2 both give none: the first was dropped, the second
  // holds no file. An index beyond the old table also gives none.
  auto follow = [&](uint32_t index) {
    if (index >= count || renumbered[index] == kNoBlockIndex) return kNoBlockIndex;
    const uint32_t now = renumbered[index];
    return (compacted[now].flags & kBlockExists) ? now : kNoBlockIndex;
  };
  for (HashEntry& entry : record.hashEntries) {
    // Values from kHashEntryDeleted upwards are markers and not block indices, so they stay as
    // they are.
    if (entry.blockIndex >= kHashEntryDeleted) continue;
    const uint32_t now = follow(entry.blockIndex);
    // Keeping the old number would be wrong, since after the move it may belong to another file's
    // block.
    entry.blockIndex = now == kNoBlockIndex ? kHashEntryDeleted : now;
  }
  for (ListfileEntry& entry : record.listfileEntries)
    if (entry.blockIndex != kNoBlockIndex) entry.blockIndex = follow(entry.blockIndex);
  record.header.blockTableCount = kept;
  record.md5MapBuilt = false;
}

// ---- Table writers -------------------------------------------------------------

bool WriteHashTable(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex) {
  // Each entry takes 16 bytes. The product is 64 bits wide so that too large a table is noticed:
  // 2^28 entries need 2^32 bytes, one more than UINT32_MAX, and get position -1 instead of a
  // reservation.
  const uint64_t full = 16 * uint64_t{record.hashEntries.size()};
  Bytes bytes;
  const int64_t position = full <= UINT32_MAX ? record.RequestWriteReservation(static_cast<int64_t>(full), false, true) : -1;
  bool written = false;
  uint32_t stored = static_cast<uint32_t>(full);
  if (position >= 0 && bytes.Resize(stored)) {
    // Encoding works in place, so it is done on a copy; the record's own entries stay plain and
    // usable.
    std::memcpy(bytes.Data(), record.hashEntries.data(), stored);
    EncodeTable(record, bytes.Data(), stored, System_KVLEncrypt::kHashTableKey);
    written = WriteAt(record, bytes.Data(), position, stored);
    // The reservation was made for the uncompressed size, the most the table can need. This
    // reports the size really stored, even when the write failed.
    record.AdjustWriteReservation(position, static_cast<int64_t>(full), stored, true);
  }
  if (!written) {
    Diagnose("*** WriteArchiveChanges: writing hash table failed\n");
    return false;
  }
  // The header fields change only after the write succeeded, so a failure leaves them describing
  // the earlier table.
  ArchiveHeader& h = record.header;
  SetHashTablePosition(h, static_cast<uint64_t>(position));
  h.hashTableCount = static_cast<uint32_t>(record.hashEntries.size());
  h.hashTableStoredSize = stored;
  StoreDigest(h.hashTableMD5, bytes.Data(), stored);
  return true;
}

// With `relocate` the table gets newly reserved space and the header is pointed at it. Without it,
// the table is written over the place the header already names, and only its digest changes in the
// header. `needsHighWords` tells the caller whether the 32-bit positions written here must be
// completed by WriteExtendedBlockTable.
bool WriteBlockTable(ARCHIVEREC& record, bool& needsHighWords, bool relocate) TW_REQUIRES(record.lock.mutex) {
  ArchiveHeader& h = record.header;
  const size_t count = record.blockEntries.size();
  const uint64_t full = 16 * uint64_t{count};
  needsHighWords = false;
  Bytes bytes;
  if (full > UINT32_MAX || !bytes.Resize(static_cast<uint32_t>(full))) {
    Diagnose("*** WriteArchiveChanges: writing block table failed\n");
    return false;
  }
  auto* out = reinterpret_cast<BlockTableEntry*>(bytes.Data());
  bool sizesFit = true;
  for (size_t i = 0; i < count; ++i) {
    const BLOCKENTRY& entry = record.blockEntries[i];
    out[i] = {static_cast<uint32_t>(entry.position), static_cast<uint32_t>(entry.storedSize),
              static_cast<uint32_t>(entry.fileSize), entry.flags};
    // A position of 0x100000200 is stored above as 0x200; the lost 1 is what the extended block
    // table has to keep. One such entry is enough to need that table.
    needsHighWords |= (entry.position >> 32) != 0;
    sizesFit &= entry.storedSize <= UINT32_MAX && entry.fileSize <= UINT32_MAX;
  }
  // The table keeps 32-bit sizes: a larger one would name the wrong bytes.
  if (!sizesFit) {
    Diagnose("*** WriteArchiveChanges: writing block table failed\n");
    return false;
  }
  // Checked before any space is reserved or written, so the archive file is untouched when this
  // fails.
  if (needsHighWords && h.formatVersion == 0) {
    Diagnose("*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
    return false;
  }
  uint32_t stored = static_cast<uint32_t>(full);
  EncodeTable(record, bytes.Data(), stored, System_KVLEncrypt::kBlockTableKey);
  int64_t position = static_cast<int64_t>(h.BlockTablePosition());
  if (relocate) position = record.RequestWriteReservation(static_cast<int64_t>(full), false, true);
  // In place, a table longer than the stored one would run over whatever lies behind it, so it is
  // refused before the write.
  bool written = (relocate || stored <= h.blockTableStoredSize) && WriteAt(record, bytes.Data(), position, stored);
  if (relocate && position >= 0) record.AdjustWriteReservation(position, static_cast<int64_t>(full), stored, true);
  if (!written) {
    Diagnose("*** WriteArchiveChanges: writing block table failed\n");
    return false;
  }
  if (relocate) {
    SetBlockTablePosition(h, static_cast<uint64_t>(position));
    h.blockTableCount = static_cast<uint32_t>(count);
    h.blockTableStoredSize = stored;
    // The size is assigned, not raised to a maximum, so the last relocating writer decides it. A
    // table of 320 stored bytes at 5000 gives 5320; when a high-word table is relocated as well,
    // it has to be written after this one.
    h.archiveSize64 = static_cast<uint64_t>(position) + stored;
  }
  StoreDigest(h.blockTableMD5, bytes.Data(), stored);
  return true;
}

bool WriteExtendedBlockTable(ARCHIVEREC& record, bool relocate) TW_REQUIRES(record.lock.mutex) {
  ArchiveHeader& h = record.header;
  const size_t count = record.blockEntries.size();
  Vector<uint16_t> high(count);
  // Keeps bits 32 to 47 of each position, in the same order as the block table, so that entry i of
  // both tables belongs together. Position 0x300000010 gives 3.
  for (size_t i = 0; i < count; ++i) high[i] = static_cast<uint16_t>(record.blockEntries[i].position >> 32);
  const uint64_t size = 2 * uint64_t{count};
  int64_t position = static_cast<int64_t>(h.hiBlockTablePosition);
  if (relocate) position = record.RequestWriteReservation(static_cast<int64_t>(size), false, true);
  // This table is stored plain, so its size is known beforehand: two bytes for each block. In
  // place it may not outgrow the size in the header.
  const bool written = size <= UINT32_MAX && (relocate || size <= h.hiBlockTableSize) &&
                       WriteAt(record, high.data(), position, static_cast<uint32_t>(size));
  if (!written) {
    Diagnose("*** WriteArchiveChanges: writing extended block table failed\n");
    return false;
  }
  if (relocate) {
    h.hiBlockTablePosition = static_cast<uint64_t>(position);
    h.hiBlockTableSize = size;
    h.archiveSize64 = static_cast<uint64_t>(position) + size;
  }
  StoreDigest(h.hiBlockTableMD5, high.data(), static_cast<uint32_t>(size));
  return true;
}

bool WriteBitPackedHashTable(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex) {
  // The extended table must already have been built, as it is dereferenced without a test.
  const HashEntryTable& table = *record.extendedHashTable;
  Placed placed;
  const bool ok = WriteEnvelopedTable(
      record, kHetMagic, table.GetHashEntryTableBytes(), System_KVLEncrypt::kHashTableKey,
      [&table](char* data, uint32_t size) { return table.SaveHashEntryTableToBuffer(data, size); },
      "*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n",
      "*** WriteArchiveChangesNew: writing hash table failed\n", placed);
  ArchiveHeader& h = record.header;
  h.extendedHashTablePosition = placed.position;
  h.extendedHashTableStoredSize = placed.size;
  std::memcpy(h.extendedHashTableMD5, placed.md5, sizeof(placed.md5));
  return ok;
}

bool WriteBitPackedBlockTable(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex) {
  // As with the hash table above, the caller must have built this one first. It is encrypted with
  // the same key as the classic block table.
  const BlockEntryTable& table = *record.extendedBlockTable;
  Placed placed;
  const bool ok = WriteEnvelopedTable(
      record, kBetMagic, table.GetBlockTableBytes(), System_KVLEncrypt::kBlockTableKey,
      [&table](char* data, uint32_t size) { return table.SaveBlockTableToBuffer(data, size); },
      "*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n",
      "*** WriteArchiveChangesNew: writing block table failed\n", placed);
  ArchiveHeader& h = record.header;
  h.extendedBlockTablePosition = placed.position;
  h.extendedBlockTableStoredSize = placed.size;
  std::memcpy(h.extendedBlockTableMD5, placed.md5, sizeof(placed.md5));
  return ok;
}

bool WriteMD5List(HSFILERecord* file, const uint8_t* data, int64_t position, int64_t length, int32_t md5ChunkSize) {
  if (!file || md5ChunkSize <= 0 || length < 0) return false;
  // Rounds up, so a partial last chunk gets a digest too: 40000 bytes in chunks of 16384 make
  // three, the last of 7232 bytes, and a list of 48 bytes. OccupiedSize counts the same way, and
  // the two must agree or the list would not fit the space set aside for it.
  const int64_t chunks = (length + md5ChunkSize - 1) / md5ChunkSize;
  if (chunks * kMD5ListEntrySize > UINT32_MAX) return false;
  Bytes list;
  if (!list.Resize(static_cast<uint32_t>(chunks * kMD5ListEntrySize))) return false;
  for (int64_t i = 0; i < chunks; ++i) {
    const int64_t from = i * md5ChunkSize;
    Tarnwick::Util::Digest<16> digest;
    Tarnwick::Util::MD5::Hash(digest, data + from, static_cast<uint32_t>(std::min<int64_t>(md5ChunkSize, length - from)));
    std::memcpy(list.Data() + i * kMD5ListEntrySize, digest.bytes, kMD5ListEntrySize);
  }
  // Data of length 0 has no chunks and so no list, which counts as success without a write.
  return list.Count() == 0 || file->Write(list.Data(), position, list.Count());
}

bool WriteArchiveBlockTable(ARCHIVEREC* record) TW_REQUIRES(record->lock.mutex) {
  if (!record) return false;
  bool needsHighWords = false;
  // Neither table moves here. The fresh digests are set in the record's header only; this function
  // does not write the header itself.
  if (!WriteBlockTable(*record, needsHighWords, false)) return false;
  if (needsHighWords && !WriteExtendedBlockTable(*record, false)) return false;
  if (!record->archiveFile || !record->archiveFile->Flush()) {
    Diagnose("*** WriteArchiveBlockTable: flushing archive failed\n");
    return false;
  }
  return true;
}

bool ReleaseArchivePtr(ARCHIVEREC* record) { return record && record->RemoveInternalArchiveRef(); }

// ---- The record's writers ----------------------------------------------------------

bool ARCHIVEREC::WriteArchiveHeader() {
  // The table writers fill in the positions, sizes and digests, so they have to run before the
  // header is written.
  ArchiveHeader& h = header;
  h.magic = kArchiveHeaderMagic;
  h.headerSize = HeaderSizeFor(h.formatVersion);
  h.archiveSize32 = static_cast<uint32_t>(Low32(h.archiveSize64));
  // Gives the shift that turns 512 into the sector size: 4096 / 1024 is 4, its bit width is 3, and
  // 512 << 3 is 4096. A sector of 512 bytes gives 0. This holds for powers of two.
  h.sectorShift = static_cast<uint16_t>(std::bit_width(options.sectorSize / 1024));
  // Hashes the header up to the digest field itself, so it has to come after the assignments
  // above.
  if (h.formatVersion >= 2) StoreDigest(h.headerMD5, &h, offsetof(ArchiveHeader, headerMD5));
  return WriteAt(*this, &h, 0, h.headerSize);
}

void ARCHIVEREC::SetDefaultHeaderValues() {
  // An archive from 512 to 10752 in its file gives 10240.
  const uint64_t end = archiveEnd - archiveStart;  // table positions are archive-relative
  SetHashTablePosition(header, end);
  SetBlockTablePosition(header, end);
  header.archiveSize64 = end;
  header.hiBlockTablePosition = 0;
  header.hashTablePositionHigh = header.blockTablePositionHigh = 0;
}

void ARCHIVEREC::InitializeMD5Map() {
  InitializeTables();
  Tarnwick::Lock::ScopedMutex guard(lock.mutex);
  if (md5MapBuilt || !md5Map.empty()) return;
  const uint64_t available = extendedBlockTable ? extendedBlockTable->entryCount : blockEntries.size();
  // The smaller count bounds the loop, so no block is looked up beyond the header's count or the
  // entries at hand: 100 in the header with 80 entries maps 80.
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(header.blockTableCount, available));
  for (uint32_t i = 0; i < count; ++i) md5Map.emplace(GetBlockEntry(i).md5, i);
  md5MapBuilt = true;
}

}  // namespace System_SFile
