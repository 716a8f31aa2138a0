// The extended hash and block tables: keys and probing, packing and
// unpacking block entries, and their stored layouts with the checks that
// make stored data safe to use.
//
// A parsed table keeps the invariants the rest of the code relies on
// without checking again: every array holds exactly the bits its counts and
// widths imply, every field lies inside its entry or stride, and the slot
// count is never 0. Lookups then only need to refuse block indices that the
// block table does not hold.
#include "Packages/Karvel/Tables/ExtendedTables.h"

#include "Tarnwick/Util/Hash.h"

#include <algorithm>
#include <cstring>

namespace System_SFile {

namespace {

// The bytes are joined one by one, so `p` needs no alignment; 01 02 00 00 reads as 0x201, or 513.
// Each byte is widened to 32 bits before its shift, since a byte promoted to a signed int could
// overflow when shifted by 24. The caller makes sure that four bytes are there.
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Moves the caller's pointer past the four bytes, as the other Put helpers do past theirs, so a
// run of calls writes fields back to back. None of them checks for room: the save methods compare
// the total with the buffer size first.
void Put32(uint8_t*& p, uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}

void PutBytes(uint8_t*& p, const uint8_t* bytes, uint64_t length) {
  // An empty array may have a null data pointer, which memcpy must not be given even for a length
  // of 0.
  if (length) std::memcpy(p, bytes, length);
  p += length;
}

// The bytes of an array that may not exist yet, as it would be created:
// `fill` throughout.
void PutArray(uint8_t*& p, const std::optional<BitPacked>& array, uint64_t length, uint8_t fill) {
  if (array) {
    PutBytes(p, array->Bytes(), length);
  } else {
    std::memset(p, fill, length);
    p += length;
  }
}

// A size beyond 32 bits is reported as UINT32_MAX rather than wrapped to a small number. The save
// methods compare the full 64-bit total, so they still refuse a buffer of that size.
uint32_t Saturate32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

// Slots for a table of `entryCount` names: a fill of at most 75 percent.
uint64_t SlotCountFor(uint32_t entryCount) { return uint64_t{entryCount} * 100 / 75; }

template <class T>
void Delete(T* object) {
  delete object;
}

}  // namespace

// ---- The extended hash table --------------------------------------------------

Owned<HashEntryTable> NewHashEntryTable(uint32_t entryCount, uint32_t keyWidth) {
  // The slot count is stored in 32 bits, so an entry count that would give more slots is refused
  // before the constructor narrows it. A key needs more than 8 bits because the slot byte takes 8
  // and the check value needs at least one.
  if (SlotCountFor(entryCount) > UINT32_MAX || keyWidth <= 8 || keyWidth > kMaxKeyWidth) return nullptr;
  return Owned<HashEntryTable>(new (std::nothrow) HashEntryTable(entryCount, keyWidth),
                               ForeignDeleter<HashEntryTable>{&Delete<HashEntryTable>});
}

// Members are initialised in the order the header declares them: `indexWidth` may read
// `indexStride`, which comes before it, but `slots` must be sized from the parameter because
// `entryCount` and `slotCount` are set later. For 1000 entries the index field has 10 bits and
// there are 1333 slots. An unused field, all ones, reads 1023, which is never a valid block index.
HashEntryTable::HashEntryTable(uint32_t entryCount_, uint32_t keyWidth_)
    : indexStride(BitLength(entryCount_)),
      indexWidth(indexStride),
      slots(static_cast<uint32_t>(SlotCountFor(entryCount_)), 0),
      entryCount(entryCount_),
      slotCount(static_cast<uint32_t>(SlotCountFor(entryCount_))) {
  SetKeyWidth(keyWidth_);
}

uint64_t HashEntryTable::CalculateHash(const char* name) {
  char normalised[260];
  uint32_t length = 0;
  // The limit of 259 keeps the copy inside the buffer, so names that differ only after that many
  // characters get the same hash. The hash takes an explicit length, so no terminator is written.
  for (const char* c = name ? name : ""; *c && length < 259; ++c) {
    char ch = *c;
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch == '/') ch = '\\';
    normalised[length++] = ch;
  }
  // hashlittle2 takes its two seeds through the same variables in which it returns its results, so
  // both must be set anew for each name. Other seeds would give other keys, and names in stored
  // tables would no longer be found.
  uint32_t primary = 2, secondary = 1;
  Tarnwick::Util::hashlittle2(normalised, length, &primary, &secondary);
  return uint64_t{secondary} << 32 | primary;
}

void HashEntryTable::SetKeyWidth(uint32_t width) {
  keyWidth = width;
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its mask directly.
  keyMask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  topBit = uint64_t{1} << (width - 1);
}

// With key width 12 and 5 slots, hash 0x1234 is masked to 0x234 and becomes 0xA34 with the top bit
// set. The slot byte is then 0xA3, the check value 0x4 and the start slot 2612 % 5 = 2. The forced
// top bit keeps the slot byte from being 0, the mark of an empty slot. The slot count must not be
// 0 here, which both callers check first.
HashEntryTable::Key HashEntryTable::KeyOf(uint64_t hash) const {
  const uint64_t key = (hash & keyMask) | topBit;
  return {static_cast<uint8_t>(key >> (keyWidth - 8)), key & (keyMask >> 8), static_cast<uint32_t>(key % slotCount)};
}

bool HashEntryTable::AddEntry(const char* name, uint32_t blockIndex, BlockEntryTable* blocks) {
  return AddEntry(CalculateHash(name), blockIndex, blocks);
}

bool HashEntryTable::AddEntry(uint64_t hash, uint32_t blockIndex, BlockEntryTable* blocks) {
  // Everything that could fail is checked before the first write, so a
  // refused insertion leaves the tables as they were.
  if (!blocks || slotCount == 0 || blockIndex >= blocks->entryCount || BitLength(blockIndex) > indexWidth ||
      !blocks->hashChecks || blocks->hashCheckWidth != keyWidth - 8)
    return false;
  // Comes after the checks above because the probe below reads index fields for occupied slots.
  // After `Clear` the array is created again here.
  if (!indices) indices.emplace(uint64_t{indexStride} * slotCount, 0xFF);
  const Key key = KeyOf(hash);
  uint32_t slot = key.start;
  while (slots[slot] != 0) {
    // Unrelated names often share a slot byte, as only seven of its bits vary, so a name counts as
    // present only if the check value of the block in that slot agrees as well. The index is
    // compared with the entry count first because `GetHashCheck` answers 0 for a block out of
    // range, and 0 can be a real check value.
    if (slots[slot] == key.slotByte) {
      const uint64_t other = indices->ReadBits(uint64_t{slot} * indexStride, indexWidth);
      if (other < blocks->entryCount && blocks->GetHashCheck(static_cast<uint32_t>(other)) == key.check) return false;
    }
    slot = slot + 1 == slotCount ? 0 : slot + 1;
    if (slot == key.start) return false;  // full
  }
  // The stride gives the distance between fields and the width the bits used in each; in a parsed
  // table the width may be the smaller. The check value goes to the block entry, not to the slot,
  // so a block can confirm only the name added for it last.
  indices->WriteBits(uint64_t{slot} * indexStride, indexWidth, blockIndex);
  slots[slot] = key.slotByte;
  return blocks->SetHashCheck(blockIndex, key.check);
}

uint32_t HashEntryTable::GetEntry(const char* name, const BlockEntryTable* blocks) const {
  return GetEntry(CalculateHash(name), blocks);
}

// Must follow the same probe order as `AddEntry`. The first empty slot ends the search, so zeroing
// a single slot would hide names that were placed beyond it. In a table with no empty slot the
// search ends when it is back at the start.
uint32_t HashEntryTable::GetEntry(uint64_t hash, const BlockEntryTable* blocks) const {
  if (!blocks || !indices || slotCount == 0) return kNoBlockIndex;
  const Key key = KeyOf(hash);
  uint32_t slot = key.start;
  do {
    const uint8_t byte = slots[slot];
    if (byte == 0) break;
    if (byte == key.slotByte) {
      // An index the block table does not hold is damaged data, never a
      // match.
      const uint64_t index = indices->ReadBits(uint64_t{slot} * indexStride, indexWidth);
      if (index < blocks->entryCount && blocks->GetHashCheck(static_cast<uint32_t>(index)) == key.check)
        return static_cast<uint32_t>(index);
    }
    slot = slot + 1 == slotCount ? 0 : slot + 1;
  } while (slot != key.start);
  return kNoBlockIndex;
}

// The check values in the block table stay, but no slot leads to them any more, and each is
// overwritten when its block is added again.
void HashEntryTable::Clear() {
  std::fill(slots.begin(), slots.end(), 0);
  indices.reset();
}

uint32_t HashEntryTable::GetHashEntryTableBytes() const {
  return Saturate32(uint64_t{kHashTableHeadSize} + slotCount + IndexArrayBytes());
}

bool HashEntryTable::SaveHashEntryTableToBuffer(char* buffer, uint32_t size) const {
  const uint64_t total = uint64_t{kHashTableHeadSize} + slotCount + IndexArrayBytes();
  if (!buffer || total > size) return false;
  uint8_t* p = reinterpret_cast<uint8_t*>(buffer);
  for (uint32_t field : {static_cast<uint32_t>(total), entryCount, slotCount, keyWidth, indexStride, indexExtraBits,
                         indexWidth, static_cast<uint32_t>(IndexArrayBytes())})
    Put32(p, field);
  PutBytes(p, slots.data(), slotCount);
  PutArray(p, indices, IndexArrayBytes(), 0xFF);
  return true;
}

Owned<HashEntryTable> HashEntryTable::CreateHashEntryTableFromBuffer(const char* data, uint32_t size) {
  if (!data || size < kHashTableHeadSize) return nullptr;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
  const uint32_t dataSize = Get32(p), entries = Get32(p + 4), slotCount = Get32(p + 8), keyWidth = Get32(p + 12),
                 stride = Get32(p + 16), extraBits = Get32(p + 20), width = Get32(p + 24),
                 indexBytes = Get32(p + 28);
  // The data may be shorter than the buffer, and bytes after it are ignored. The array checks
  // below use the stated data size, not the buffer size.
  if (dataSize > size || dataSize < kHashTableHeadSize) return nullptr;
  if (entries == 0 || keyWidth <= 8 || keyWidth > kMaxKeyWidth) return nullptr;
  // The slots are those the entry count gives (the probe wraps at that
  // count), and the index array is exactly one stride per slot.
  if (slotCount != SlotCountFor(entries)) return nullptr;
  if (width > 32 || stride > 64 || width > stride) return nullptr;
  if (indexBytes != BitPacked::ByteCountFor(uint64_t{stride} * slotCount)) return nullptr;
  // Summed in 64 bits, so large counts cannot wrap round to a small total. As this precedes the
  // allocation, the slots and index array are never larger than the data that holds them.
  if (uint64_t{kHashTableHeadSize} + slotCount + indexBytes > dataSize) return nullptr;

  Owned<HashEntryTable> table = NewHashEntryTable(entries, keyWidth);
  if (!table) return nullptr;
  // The constructor derived its own stride and width from the entry count; the stored ones replace
  // them because the index array was packed with those.
  table->indexStride = stride;
  table->indexExtraBits = extraBits;
  table->indexWidth = width;
  std::memcpy(table->slots.data(), p + kHashTableHeadSize, slotCount);
  table->indices.emplace(uint64_t{stride} * slotCount, 0xFF);
  if (indexBytes) std::memcpy(table->indices->Bytes(), p + kHashTableHeadSize + slotCount, indexBytes);
  return table;
}

// ---- The extended block table -------------------------------------------------

Owned<BlockEntryTable> NewBlockEntryTable(uint32_t entryCount, uint32_t attributeFlags) {
  return Owned<BlockEntryTable>(new (std::nothrow) BlockEntryTable(entryCount, attributeFlags),
                                ForeignDeleter<BlockEntryTable>{&Delete<BlockEntryTable>});
}

// An array that the flags do not ask for stays empty, and the getters and setters take emptiness
// as the sign that it is not kept. Delta flags take one bit per entry, rounded up to whole bytes:
// 9 entries need 2.
BlockEntryTable::BlockEntryTable(uint32_t entryCount_, uint32_t attributeFlags_)
    : entryCount(entryCount_), attributeFlags(attributeFlags_) {
  if (attributeFlags & kKeepTimes) fileTimes.assign(entryCount, 0);
  if (attributeFlags & kKeepCRCs) crcs.assign(entryCount, 0);
  if (attributeFlags & kKeepMD5s) md5s.assign(entryCount, Tarnwick::Util::Digest<16>{});
  if (attributeFlags & kKeepDeltas) deltaFlags.assign(entryCount / 8 + (entryCount % 8 != 0), 0);
}

void BlockEntryTable::CheckForUniqueFlags(uint32_t flags) {
  // The value's position is the list size before it is appended, and a value already in the map is
  // not appended again. `SetLayout` sizes the flag index from this list, so new values must be
  // listed before it runs.
  if (flagPositions.try_emplace(flags, static_cast<uint32_t>(flagValues.size())).second) flagValues.push_back(flags);
}

// Each maximum is taken on its own, so `max` need not match any one entry. The flag values add to
// those already listed rather than replace them.
void BlockEntryTable::ComputeMaxValues(BLOCKENTRY& max, const Vector<BLOCKENTRY>& entries) {
  max = BLOCKENTRY{};
  for (const BLOCKENTRY& entry : entries) {
    max.position = std::max(max.position, entry.position);
    max.storedSize = std::max(max.storedSize, entry.storedSize);
    max.fileSize = std::max(max.fileSize, entry.fileSize);
    CheckForUniqueFlags(entry.flags);
  }
}

void BlockEntryTable::SetLayout(const BLOCKENTRY& max) {
  fieldWidth[kPosition] = BitLength(max.position);
  fieldWidth[kFileSize] = BitLength(max.fileSize);
  fieldWidth[kStoredSize] = BitLength(max.storedSize);
  // One flag value needs no index: it applies to every entry.
  if (flagValues.size() >= 2) fieldWidth[kFlagIndex] = BitLength(flagValues.size());
  // Fields follow each other without gaps. Maxima of 1000 for the position, 300 for the file size
  // and 200 for the stored size, with two flag values, give widths 10, 9, 8 and 2, offsets 0, 10,
  // 19 and 27, and an entry of 29 bits. The further field is given no bits here.
  uint32_t offset = 0;
  for (int field = 0; field < kFieldCount; ++field) {
    fieldOffset[field] = offset;
    offset += fieldWidth[field];
  }
  entryWidth = offset;
  entries.reset();  // packed for the old layout, if at all
  if (attributeFlags & kKeepMD5Checks) {
    md5CheckStride = md5CheckWidth = 1;
    md5CheckOffset = 0;
    md5Checks.emplace(entryCount, 0);
  }
}

void BlockEntryTable::InitializeBlockTable(const Vector<BLOCKENTRY>& blockEntries) {
  BLOCKENTRY max;
  ComputeMaxValues(max, blockEntries);
  SetLayout(max);
}

void BlockEntryTable::InitializeHashCheckTable(uint32_t keyWidth) {
  // A change of key width replaces the array with zeros, so the names must be added again
  // afterwards. `AddEntry` refuses every name until the width here matches that of its hash table.
  if (keyWidth <= 8 || (keyWidth - 8 == hashCheckWidth && hashChecks)) return;
  hashCheckStride = hashCheckWidth = keyWidth - 8;
  hashCheckOffset = 0;
  hashChecks.emplace(uint64_t{hashCheckStride} * entryCount, 0);
}

bool BlockEntryTable::PackEntry(uint32_t index, const BLOCKENTRY* entry) {
  if (!entry || index >= entryCount) return false;
  if (BitLength(entry->position) > fieldWidth[kPosition] || BitLength(entry->fileSize) > fieldWidth[kFileSize] ||
      BitLength(entry->storedSize) > fieldWidth[kStoredSize])
    return false;
  // Flags are stored as their position in the value list, so an unlisted value cannot be packed.
  // Like the width checks, this comes before any write, and a refused entry leaves the old bits in
  // place.
  const auto flag = flagPositions.find(entry->flags);
  if (flag == flagPositions.end()) return false;
  if (!entries) entries.emplace(uint64_t{entryWidth} * entryCount, 0);
  const uint64_t at = uint64_t{index} * entryWidth;
  entries->WriteBits(at + fieldOffset[kPosition], fieldWidth[kPosition], entry->position);
  entries->WriteBits(at + fieldOffset[kFileSize], fieldWidth[kFileSize], entry->fileSize);
  entries->WriteBits(at + fieldOffset[kStoredSize], fieldWidth[kStoredSize], entry->storedSize);
  if (flagValues.size() >= 2) entries->WriteBits(at + fieldOffset[kFlagIndex], fieldWidth[kFlagIndex], flag->second);
  SetMD5Check(index, entry->md5Check);
  return true;
}

bool BlockEntryTable::UnpackEntry(uint32_t index, BLOCKENTRY* entry) const {
  if (!entry || !entries || index >= entryCount) return false;
  *entry = BLOCKENTRY{};
  const uint64_t at = uint64_t{index} * entryWidth;
  entry->position = entries->ReadBits(at + fieldOffset[kPosition], fieldWidth[kPosition]);
  entry->fileSize = entries->ReadBits(at + fieldOffset[kFileSize], fieldWidth[kFileSize]);
  entry->storedSize = entries->ReadBits(at + fieldOffset[kStoredSize], fieldWidth[kStoredSize]);
  if (flagValues.empty()) return false;
  uint64_t flag = 0;
  // A single flag value has no index field to read, and position 0 stands for it. With three
  // values the field has 2 bits and could hold 3, hence the check against the list.
  if (flagValues.size() >= 2) {
    flag = entries->ReadBits(at + fieldOffset[kFlagIndex], fieldWidth[kFlagIndex]);
    if (flag >= flagValues.size()) return false;
  }
  // Set only after the flag index has passed, so a refused entry keeps flags of 0. `GetBlockEntry`
  // relies on this: it returns the entry even when unpacking fails, and without the exists flag it
  // counts as no file.
  entry->flags = flagValues[flag];
  entry->md5Check = GetMD5Check(index);
  return true;
}

void BlockEntryTable::GetAttributes(uint32_t index, BLOCKENTRY* entry) const {
  if (!entry || index >= entryCount) return;
  if (!crcs.empty()) entry->crc = crcs[index];
  if (!md5s.empty()) entry->md5 = md5s[index];
  if (!fileTimes.empty()) entry->fileTime = LoadShared(fileTimes[index]);
  // Entry 10 is bit 0x80 >> 2 = 0x20 of byte 1.
  if (!deltaFlags.empty()) entry->isDelta = deltaFlags[index / 8] & (0x80 >> index % 8);
}

bool BlockEntryTable::SetHashCheck(uint32_t index, uint64_t value) {
  return hashChecks && index < entryCount &&
         hashChecks->WriteBits(uint64_t{index} * hashCheckStride + hashCheckOffset, hashCheckWidth, value);
}

uint64_t BlockEntryTable::GetHashCheck(uint32_t index) const {
  if (!hashChecks || index >= entryCount) return 0;
  return hashChecks->ReadBits(uint64_t{index} * hashCheckStride + hashCheckOffset, hashCheckWidth);
}

void BlockEntryTable::SetMD5Check(uint32_t index, bool check) {
  if (md5Checks && index < entryCount) md5Checks->SetBit(uint64_t{index} * md5CheckStride + md5CheckOffset, check);
}

bool BlockEntryTable::GetMD5Check(uint32_t index) const {
  return md5Checks && index < entryCount && md5Checks->TestBit(uint64_t{index} * md5CheckStride + md5CheckOffset);
}

void BlockEntryTable::SetTimestamp(uint32_t index, uint64_t time) {
  if (index < fileTimes.size()) StoreShared(fileTimes[index], time);
}

void BlockEntryTable::SetCrc(uint32_t index, uint32_t crc) {
  if (index < crcs.size()) crcs[index] = crc;
}

void BlockEntryTable::SetMD5(uint32_t index, const Tarnwick::Util::Digest<16>& md5) {
  if (index < md5s.size()) md5s[index] = md5;
}

void BlockEntryTable::SetIsDelta(uint32_t index, bool delta) {
  if (delta && index / 8 < deltaFlags.size()) deltaFlags[index / 8] |= static_cast<uint8_t>(0x80 >> index % 8);
}

// The attribute arrays and the MD5-check bits are not counted because the stored layout has no
// place for them.
uint32_t BlockEntryTable::GetBlockTableBytes() const {
  return Saturate32(uint64_t{kBlockTableHeadSize} + 4 * uint64_t{flagValues.size()} + PackedEntryBytes() +
                    HashCheckBytes());
}

bool BlockEntryTable::SaveBlockTableToBuffer(char* buffer, uint32_t size) const {
  const uint64_t total =
      uint64_t{kBlockTableHeadSize} + 4 * uint64_t{flagValues.size()} + PackedEntryBytes() + HashCheckBytes();
  if (!buffer || total > size) return false;
  uint8_t* p = reinterpret_cast<uint8_t*>(buffer);
  Put32(p, static_cast<uint32_t>(total));
  Put32(p, entryCount);
  Put32(p, attributeFlags);
  Put32(p, entryWidth);
  for (uint32_t offset : fieldOffset) Put32(p, offset);
  for (uint32_t width : fieldWidth) Put32(p, width);
  for (uint32_t field : {hashCheckStride, hashCheckOffset, hashCheckWidth, static_cast<uint32_t>(HashCheckBytes()),
                         static_cast<uint32_t>(flagValues.size())})
    Put32(p, field);
  for (uint32_t flags : flagValues) Put32(p, flags);
  PutArray(p, entries, PackedEntryBytes(), 0);
  PutArray(p, hashChecks, HashCheckBytes(), 0);
  return true;
}

Owned<BlockEntryTable> BlockEntryTable::CreateBlockTableFromBuffer(const char* data, uint32_t size,
                                                                   uint32_t attributeFlags) {
  if (!data || size < kBlockTableHeadSize) return nullptr;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
  uint32_t f[19];
  // The 19 numbers fill the 76-byte head: 4 to 8 are the field offsets, 9 to 13 the widths in the
  // same order, and 14 to 18 describe the check values and the flag list.
  for (int i = 0; i < 19; ++i) f[i] = Get32(p + 4 * i);
  const uint32_t dataSize = f[0], count = f[1], entryWidth = f[3];
  const uint32_t checkStride = f[14], checkOffset = f[15], checkWidth = f[16], checkBytes = f[17], flagCount = f[18];
  if (dataSize > size || dataSize < kBlockTableHeadSize || count == 0 || flagCount == 0) return nullptr;
  // Every field inside its entry, the check value inside its stride.
  for (int field = 0; field < kFieldCount; ++field) {
    const uint32_t offset = f[4 + field], width = f[9 + field];
    // Added in 64 bits, as an offset near UINT32_MAX plus a width would wrap in 32 bits and seem
    // to fit.
    if (width > 64 || uint64_t{offset} + width > entryWidth) return nullptr;
  }
  if (checkWidth > 64 || uint64_t{checkOffset} + checkWidth > checkStride) return nullptr;
  // Entries that occupy no bits at all would let a few bytes claim any
  // number of them.
  if (uint64_t{entryWidth} + checkStride == 0) return nullptr;
  // The head has no length for the packed entries, so it is worked out from the entry width and
  // count, and the check values are taken to start right after them.
  const uint64_t packedBytes = BitPacked::ByteCountFor(uint64_t{entryWidth} * count);
  if (checkBytes != BitPacked::ByteCountFor(uint64_t{checkStride} * count)) return nullptr;
  const uint64_t flagsAt = kBlockTableHeadSize, packedAt = flagsAt + 4 * uint64_t{flagCount};
  const uint64_t checksAt = packedAt + packedBytes;
  if (checksAt + checkBytes > dataSize) return nullptr;

  // Each entry takes at least one bit of data that is known to be present, so the count that sizes
  // the attribute arrays is at most eight times the data's bytes.
  Owned<BlockEntryTable> table = NewBlockEntryTable(count, attributeFlags);
  if (!table) return nullptr;
  table->entryWidth = entryWidth;
  for (int field = 0; field < kFieldCount; ++field) {
    table->fieldOffset[field] = f[4 + field];
    table->fieldWidth[field] = f[9 + field];
  }
  table->hashCheckStride = checkStride;
  table->hashCheckOffset = checkOffset;
  table->hashCheckWidth = checkWidth;
  table->flagValues.reserve(flagCount);
  for (uint32_t i = 0; i < flagCount; ++i) {
    const uint32_t flags = Get32(p + flagsAt + 4 * i);
    table->flagValues.push_back(flags);
    // If the data lists a flag value twice, the map keeps its first position while the list keeps
    // both, so stored flag indices still lead to the right value.
    table->flagPositions.try_emplace(flags, i);
  }
  table->entries.emplace(uint64_t{entryWidth} * count, 0);
  if (packedBytes) std::memcpy(table->entries->Bytes(), p + packedAt, packedBytes);
  table->hashChecks.emplace(uint64_t{checkStride} * count, 0);
  if (checkBytes) std::memcpy(table->hashChecks->Bytes(), p + checksAt, checkBytes);
  if (attributeFlags & kKeepMD5Checks) {
    table->md5CheckStride = table->md5CheckWidth = 1;
    table->md5Checks.emplace(count, 0);
  }
  return table;
}

}  // namespace System_SFile
