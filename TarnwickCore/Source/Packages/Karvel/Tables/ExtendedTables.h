// System_SFile — the extended hash and block tables, which replace the
// classic tables in memory for archives with hundreds of thousands of files.
//
// The extended hash table (`HashEntryTable`) finds a file by a 64-bit hash of
// its name: one byte per slot (0 empty, else the top 8 bits of the name's
// key) and a bit-packed array of block indices, probed linearly from the
// key's start slot. The extended block table (`BlockEntryTable`) packs each
// block entry into as many bits as the archive's largest position and sizes
// need, keeps the flags as an index into the few distinct flag values, holds
// per block the check value (the key without its top 8 bits) that confirms a
// hash-table match, and keeps beside it the per-file attributes that the
// archive's open flags ask for.
//
// A name's key in a table of key width w is (hash & mask) | bit w-1, with
// the mask of the low w bits; the start slot is key mod slot count. A name
// is found when a slot holds its key's top byte and the block that slot
// names holds its check value, so a lookup reads the index and the check
// value only when the slot byte matches.
//
// Stored form. Each table's data is the layout below, kept in an envelope
// {u32 magic "HET\x1A" or "BET\x1A", u32 version 1, u32 unpacked size} and,
// after that head, encrypted with the table key and compressed when that
// made it smaller. All numbers are little-endian.
//   hash table:  u32 data size, entry count, slot count, key width, index
//                stride, index extra bits, index width, index array bytes;
//                the slot bytes; the index array.
//   block table: u32 data size, entry count, open flags, entry width, the
//                offsets of position, file size, stored size, flag index and
//                a further field, their five widths, hash-check stride,
//                offset and width, hash-check array bytes, flag-value count;
//                the flag values; the packed entries; the hash-check array.
//
// Parsing outside data (`CreateHashEntryTableFromBuffer`,
// `CreateBlockTableFromBuffer`) checks every count, width and length against
// the buffer before anything is sized or read by it: field widths at most 64
// (block indices at most 32), key widths from 9 to 64, at least one entry,
// slot and array sizes exactly those the counts and widths imply, and every
// array inside the data. Data that fails gives null, and the archive falls
// back to its classic tables. A table that parses is safe to probe and
// unpack with any name and any index below its entry count.
//
// Not synchronised: a table belongs to one archive record and is changed
// under its lock (or while no other thread can reach the record); lookups
// read it without the lock (ArchiveRecord.h). The MD5-check bits and the
// file times, which change while lookups run, are set and read atomically.
#pragma once

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Tables/BitPacking.h"

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

namespace System_SFile {

inline constexpr uint32_t kHetMagic = 0x1A544548;  // "HET\x1A"
inline constexpr uint32_t kBetMagic = 0x1A544542;  // "BET\x1A"
inline constexpr uint32_t kExtendedTableVersion = 1;
inline constexpr uint32_t kExtendedEnvelopeSize = 12;  // magic, version, unpacked size
inline constexpr uint32_t kHashTableHeadSize = 32;
inline constexpr uint32_t kBlockTableHeadSize = 76;

// The key width of the tables the engine builds, and the widest there is.
inline constexpr uint32_t kMaxKeyWidth = 64;

// Open flags that choose the attribute arrays an extended block table keeps.
inline constexpr uint32_t kKeepMD5s = 0x40;
inline constexpr uint32_t kKeepCRCs = 0x80;
inline constexpr uint32_t kKeepTimes = 0x100;
inline constexpr uint32_t kKeepMD5Checks = 0x200;
inline constexpr uint32_t kKeepDeltas = 0x1000;

// The number of bits needed to write a value: 0 for 0, 1 for 1, 10 for 1000.
inline uint32_t BitLength(uint64_t value) { return static_cast<uint32_t>(std::bit_width(value)); }

struct BlockEntryTable;

// ---- The extended hash table --------------------------------------------------

struct HashEntryTable {
  // A table for `entryCount` files: entryCount × 100 / 75 empty slots, index
  // fields as wide as the bit length of the entry count, key width
  // `keyWidth` (9 to 64). The index array is created on the first insertion.
  HashEntryTable(uint32_t entryCount, uint32_t keyWidth);

  // The 64-bit name hash: lookup3's hashlittle2 with seeds 2 and 1 over the
  // name's first 259 characters, ASCII capitals lowered and '/' taken as
  // '\'; the second result in the high word. A null name hashes as "".
  static uint64_t CalculateHash(const char* name);

  // Sets the key width (9 to 64) with its mask and top bit.
  void SetKeyWidth(uint32_t width);

  // Inserts a name for a block index and records its check value in the
  // block table. False when the name (its key and check value) is present
  // already, when the table is full, or when the block index is not below
  // the block table's entry count; nothing changes then.
  bool AddEntry(const char* name, uint32_t blockIndex, BlockEntryTable* blocks);
  bool AddEntry(uint64_t hash, uint32_t blockIndex, BlockEntryTable* blocks);

  // The block index of a name, or of a hash from `CalculateHash`;
  // kNoBlockIndex when it is absent (or no block table is given).
  uint32_t GetEntry(const char* name, const BlockEntryTable* blocks) const;
  uint32_t GetEntry(uint64_t hash, const BlockEntryTable* blocks) const;

  // Empties every slot and drops the index array (the key width stays).
  void Clear();

  // 32 + slot count + the index array's bytes.
  uint32_t GetHashEntryTableBytes() const;
  // Writes the stored layout; false when the buffer is null or smaller than
  // `GetHashEntryTableBytes`.
  bool SaveHashEntryTableToBuffer(char* buffer, uint32_t size) const;
  // Reads the stored layout (checks in the file comment); null when the data
  // is refused.
  static Owned<HashEntryTable> CreateHashEntryTableFromBuffer(const char* data, uint32_t size);

  uint64_t IndexArrayBytes() const { return BitPacked::ByteCountFor(uint64_t{indexStride} * slotCount); }

  uint32_t indexStride = 0;     // bits per slot in the index array
  uint32_t indexExtraBits = 0;  // kept as stored; always 0 here
  uint32_t indexWidth = 0;      // bits of the block index in each field
  Vector<uint8_t> slots;        // slotCount bytes
  std::optional<BitPacked> indices;  // one field per slot, all ones when unused
  uint32_t entryCount = 0;
  uint32_t slotCount = 0;
  uint32_t keyWidth = 0;
  uint64_t keyMask = 0;  // the low keyWidth bits
  uint64_t topBit = 0;   // bit keyWidth - 1, set in every key

 private:
  struct Key {
    uint8_t slotByte;  // 0x80-0xFF
    uint64_t check;    // the key without its top 8 bits
    uint32_t start;    // the probe's first slot
  };
  Key KeyOf(uint64_t hash) const;
};

// Creates a table with a deleter the archive record can call.
Owned<HashEntryTable> NewHashEntryTable(uint32_t entryCount, uint32_t keyWidth);

// ---- The extended block table -------------------------------------------------

struct BlockEntryTable {
  // A table for `entryCount` entries that keeps the attribute arrays named by
  // `attributeFlags` (open flags: kKeep...). Nothing else is created: the
  // layout comes from `InitializeBlockTable` or from stored data.
  BlockEntryTable(uint32_t entryCount, uint32_t attributeFlags);

  // The largest position, stored size and file size over the entries (in
  // `max`), and the distinct flag values in order of first use.
  void ComputeMaxValues(BLOCKENTRY& max, const Vector<BLOCKENTRY>& entries);
  // Adds a flag value not listed yet.
  void CheckForUniqueFlags(uint32_t flags);
  // Field widths and offsets for entries up to `max`, and the MD5-check
  // array when it is kept.
  void SetLayout(const BLOCKENTRY& max);
  // `ComputeMaxValues`, then `SetLayout`.
  void InitializeBlockTable(const Vector<BLOCKENTRY>& entries);
  // Sizes the hash-check array, zero-filled, for check values of a key
  // width (w - 8 bits each); an array of that width already there is kept.
  void InitializeHashCheckTable(uint32_t keyWidth);

  // Packs the position, sizes and flag index of one entry (and its MD5-check
  // bit when kept). False for an index not below the entry count, a value
  // wider than its field, or flags that are not among the flag values.
  bool PackEntry(uint32_t index, const BLOCKENTRY* entry);
  // Clears `*entry` and unpacks position, sizes, flags (and the MD5-check
  // bit). False when nothing is packed, for an index not below the entry
  // count, when there are no flag values, or for a flag index that is not
  // below their number.
  bool UnpackEntry(uint32_t index, BLOCKENTRY* entry) const;
  // Copies the kept attributes of an entry (CRC, MD5, file time, delta flag)
  // into `*entry`; the others stay as they are.
  void GetAttributes(uint32_t index, BLOCKENTRY* entry) const;

  // One check value; false (set) or 0 (get) without a hash-check array or
  // for an index not below the entry count.
  bool SetHashCheck(uint32_t index, uint64_t value);
  uint64_t GetHashCheck(uint32_t index) const;
  // One MD5-check bit; nothing, or false, unless kKeepMD5Checks is kept.
  void SetMD5Check(uint32_t index, bool check);
  bool GetMD5Check(uint32_t index) const;
  // The kept attribute arrays; a setter for an array that is not kept (or
  // an index beyond the table) does nothing. `SetIsDelta` only sets bits.
  void SetTimestamp(uint32_t index, uint64_t time);
  void SetCrc(uint32_t index, uint32_t crc);
  void SetMD5(uint32_t index, const Tarnwick::Util::Digest<16>& md5);
  void SetIsDelta(uint32_t index, bool delta);

  void ClearHashCheckEntries() { hashChecks.reset(); }
  void ClearMD5CheckEntries() { md5Checks.reset(); }

  // 76 + 4 × flag values + packed-entry bytes + hash-check bytes.
  uint32_t GetBlockTableBytes() const;
  // Writes the stored layout; false when the buffer is null or smaller than
  // `GetBlockTableBytes`.
  bool SaveBlockTableToBuffer(char* buffer, uint32_t size) const;
  // Reads the stored layout (checks in the file comment). The attribute
  // arrays are those `attributeFlags` keeps, zero-filled; the open flags in
  // the data are not used. Null when the data is refused.
  static Owned<BlockEntryTable> CreateBlockTableFromBuffer(const char* data, uint32_t size, uint32_t attributeFlags);

  uint64_t PackedEntryBytes() const { return BitPacked::ByteCountFor(uint64_t{entryWidth} * entryCount); }
  uint64_t HashCheckBytes() const { return BitPacked::ByteCountFor(uint64_t{hashCheckStride} * entryCount); }

  // The five fields of a packed entry, in order.
  enum Field { kPosition, kFileSize, kStoredSize, kFlagIndex, kFurther, kFieldCount };

  Vector<uint32_t> flagValues;  // distinct block flags, in order of first use
  // Where each value stands in `flagValues`, so that packing an entry is no
  // search; filled together with it.
  std::unordered_map<uint32_t, uint32_t, std::hash<uint32_t>, std::equal_to<uint32_t>,
                     Tarnwick::Memory::AllocSTL<std::pair<const uint32_t, uint32_t>>>
      flagPositions;
  uint32_t entryWidth = 0;      // bits per packed entry
  uint32_t fieldOffset[kFieldCount] = {};
  uint32_t fieldWidth[kFieldCount] = {};
  uint32_t hashCheckStride = 0, hashCheckOffset = 0, hashCheckWidth = 0;
  uint32_t md5CheckStride = 0, md5CheckOffset = 0, md5CheckWidth = 0;
  std::optional<BitPacked> md5Checks;  // with kKeepMD5Checks
  std::optional<BitPacked> hashChecks;
  std::optional<BitPacked> entries;  // entryCount × entryWidth bits
  uint32_t entryCount = 0;
  Vector<uint64_t> fileTimes;  // with kKeepTimes
  Vector<uint32_t> crcs;       // with kKeepCRCs
  Vector<Tarnwick::Util::Digest<16>> md5s;  // with kKeepMD5s
  Vector<uint8_t> deltaFlags;  // with kKeepDeltas: entry i is bit 0x80 >> i % 8 of byte i / 8
  uint32_t attributeFlags = 0;
};

// Creates a table with a deleter the archive record can call.
Owned<BlockEntryTable> NewBlockEntryTable(uint32_t entryCount, uint32_t attributeFlags);

// ---- The tables of an archive record (ArchiveExtendedTables.cpp) ----

// Deletes both extended tables of the record.
void ClearNewBlockHashTables(ARCHIVEREC* record) TW_REQUIRES(record->lock.mutex);
// The block index of a name through the record's extended hash table;
// kNoBlockIndex when it has none or the name is absent.
uint32_t ExtendedTableLookup(ARCHIVEREC* record, const char* name);

}  // namespace System_SFile
