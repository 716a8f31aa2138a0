// The extended hash table (HET) and extended block table (BET): their data
// layouts over bit-packed arrays, the 12-byte envelope they are stored in,
// and the lookup through them.
//
// Bit k of a packed array is bit k mod 8 of byte k / 8; a field's least
// significant bit comes first. The builder inserts names as the engine's
// conversion does (key width 64, linear probing from key mod slot count), so
// an archive converted by the engine and one built here agree byte for byte
// when they list the same names in the same order.
#include "FixtureDetail.h"

#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Codecs/BlockCompression.h"

namespace KarvelFixtures {

using namespace Detail;

namespace {

// The width the builder uses; ParseHetData accepts 9 to 64, and Lookup follows the width it read.
// Of the 64 bits, 8 go to the slot byte and 56 to the hash check.
constexpr uint32_t kKeyWidth = 64;
constexpr size_t kHetHead = 32;
// 19 fields of 4 bytes, in the order BuildBetData writes and ParseBetData reads them.
constexpr size_t kBetHead = 76;
constexpr size_t kEnvelopeHead = 12;

// A little-endian bit array of fixed-width fields.
class BitArray {
 public:
  // The size rounds up to whole bytes: 15 bits take 2 bytes, and the spare bit keeps the fill.
  BitArray(uint64_t bits, uint8_t fill) : m_bytes((bits + 7) / 8, fill) {}
  BitArray(const uint8_t* bytes, size_t length) : m_bytes(bytes, bytes + length) {}

  uint64_t BitCount() const { return uint64_t{m_bytes.size()} * 8; }
  const Bytes& bytes() const { return m_bytes; }

  // Clears bits as well as setting them, so it works over any fill. It does no range check: the
  // field must end inside the array and the width must not pass 64. Writing 5 at offset 6 with
  // width 3 sets bit 6, clears bit 7 and sets bit 0 of the next byte.
  void Write(uint64_t offset, uint32_t width, uint64_t value) {
    for (uint32_t i = 0; i < width; ++i) {
      const uint64_t bit = offset + i;
      const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
      if ((value >> i) & 1)
        m_bytes[bit / 8] |= mask;
      else
        m_bytes[bit / 8] &= static_cast<uint8_t>(~mask);
    }
  }

  // A width of 0 gives 0 without touching a byte. Like Write it does no range check, so the
  // parsers compare widths and offsets with the array sizes first.
  uint64_t Read(uint64_t offset, uint32_t width) const {
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) {
      const uint64_t bit = offset + i;
      value |= uint64_t{(m_bytes[bit / 8] >> (bit % 8)) & 1u} << i;
    }
    return value;
  }

 private:
  Bytes m_bytes;
};

// Shifting a 64-bit value by 64 is undefined, so the full width has its own branch.
uint64_t KeyMask(uint32_t width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

// The three things a name's key decides in a table of key width w.
struct NameKey {
  // The key's top 8 bits. The highest is always set, so the byte is 128 to 255 and 0 can mark a
  // free slot.
  uint8_t slotByte;
  // The key's remaining width - 8 bits; with slotByte they make up the whole key.
  uint64_t check;
  uint64_t startSlot;
};

// Needs a width of 8 to 64 and a slot count above 0. With width 16 and low hash bits 0x1234 the
// key becomes 0x9234: slot byte 0x92, check 0x34, and start slot 3 of 5 (37428 mod 5).
NameKey KeyOf(std::string_view name, uint32_t width, uint64_t slotCount) {
  const uint64_t mask = KeyMask(width);
  const uint64_t key = (ExtendedNameHash(name) & mask) | uint64_t{1} << (width - 1);
  return {static_cast<uint8_t>(key >> (width - 8)), key & (mask >> 8), key % slotCount};
}

}  // namespace

namespace Detail {

HetBuild BuildHetData(const std::vector<std::pair<std::string, uint32_t>>& names, uint32_t entryCount) {
  HetBuild out;
  // Four slots for three entries, rounded down: 4 entries get 5 slots, 1 entry gets 1. The product
  // is taken in 64 bits so that it cannot wrap before the division.
  const uint32_t slotCount = static_cast<uint32_t>(uint64_t{entryCount} * 100 / 75);
  const uint32_t indexWidth = BitLength(entryCount);
  std::vector<uint8_t> slots(slotCount, 0);
  // Free slots keep an index of all ones. That is never below entryCount, because the width is the
  // bit length of the count itself: for 4 entries the width is 3 and a free slot reads 7.
  BitArray index(uint64_t{indexWidth} * slotCount, 0xFF);
  out.hashChecks.assign(entryCount, 0);
  for (const auto& [name, block] : names) {
    // Without slots KeyOf would divide by zero, and a block past the count has no place in
    // hashChecks.
    if (!slotCount || block >= entryCount) continue;
    const NameKey key = KeyOf(name, kKeyWidth, slotCount);
    uint64_t slot = key.startSlot;
    bool placed = false;
    for (uint64_t probes = 0; probes < slotCount && !placed; ++probes, slot = (slot + 1) % slotCount) {
      if (slots[slot]) {
        const uint64_t other = index.Read(slot * indexWidth, indexWidth);
        // An equal slot byte and check mean an equal 64-bit key, so the earlier name keeps its
        // slot and this one is dropped. On any other collision the probe moves on.
        if (slots[slot] == key.slotByte && other < entryCount && out.hashChecks[other] == key.check) break;
        continue;
      }
      index.Write(slot * indexWidth, indexWidth, block);
      slots[slot] = key.slotByte;
      // Kept by block, not by slot: the BET stores one check per block, and Lookup reaches it
      // through the slot's index.
      out.hashChecks[block] = key.check;
      placed = true;
    }
  }
  const uint32_t indexBytes = static_cast<uint32_t>(index.bytes().size());
  out.data.resize(kHetHead);
  uint8_t* p = out.data.data();
  // The size counts the head too: 4 entries give 32 + 5 slot bytes + 2 index bytes = 39.
  Put32(p, static_cast<uint32_t>(kHetHead) + slotCount + indexBytes);
  Put32(p + 4, entryCount);
  Put32(p + 8, slotCount);
  Put32(p + 12, kKeyWidth);
  Put32(p + 16, indexWidth);  // stride
  Put32(p + 20, 0);           // extra bits
  Put32(p + 24, indexWidth);
  Put32(p + 28, indexBytes);
  out.data.insert(out.data.end(), slots.begin(), slots.end());
  Append(out.data, index.bytes());
  return out;
}

// Works in two passes: the first finds the largest numbers and the distinct flags, which fix the
// field widths; the second packs each block with them.
Bytes BuildBetData(const std::vector<BlockEntry>& blocks, const std::vector<uint64_t>& hashChecks,
                   uint32_t openFlags) {
  const uint32_t m = static_cast<uint32_t>(blocks.size());
  uint64_t maxPosition = 0, maxFileSize = 0, maxStored = 0;
  std::vector<uint32_t> flagValues;
  for (const BlockEntry& b : blocks) {
    maxPosition = std::max(maxPosition, b.position);
    maxFileSize = std::max(maxFileSize, b.fileSize);
    maxStored = std::max(maxStored, b.storedSize);
    // Flags are kept in order of first appearance, and the position in this list is what the
    // entries store.
    if (std::find(flagValues.begin(), flagValues.end(), b.flags) == flagValues.end()) flagValues.push_back(b.flags);
  }
  const uint32_t flagCount = static_cast<uint32_t>(flagValues.size());
  const uint32_t positionWidth = BitLength(maxPosition);
  const uint32_t fileSizeWidth = BitLength(maxFileSize);
  const uint32_t storedWidth = BitLength(maxStored);
  // A single flag value needs no index, and ParseBetData then takes index 0 unread. Two or three
  // values take 2 bits, four take 3.
  const uint32_t flagWidth = flagCount >= 2 ? BitLength(flagCount) : 0;
  const uint32_t fileSizeOffset = positionWidth;
  const uint32_t storedOffset = fileSizeOffset + fileSizeWidth;
  const uint32_t flagOffset = storedOffset + storedWidth;
  // Largest position 1000, file size 300 and stored size 200 with one flag value give widths 10,
  // 9, 8 and 0, so offsets 0, 10, 19 and 27 and an entry of 27 bits.
  const uint32_t entryWidth = flagOffset + flagWidth;
  const uint32_t checkWidth = kKeyWidth - 8;

  BitArray packed(uint64_t{entryWidth} * m, 0);
  BitArray checks(uint64_t{checkWidth} * m, 0);
  for (uint32_t i = 0; i < m; ++i) {
    const BlockEntry& b = blocks[i];
    const uint64_t at = uint64_t{i} * entryWidth;
    packed.Write(at, positionWidth, b.position);
    packed.Write(at + fileSizeOffset, fileSizeWidth, b.fileSize);
    packed.Write(at + storedOffset, storedWidth, b.storedSize);
    if (flagWidth) {
      const auto found = std::find(flagValues.begin(), flagValues.end(), b.flags);
      packed.Write(at + flagOffset, flagWidth, static_cast<uint64_t>(found - flagValues.begin()));
    }
    // Blocks beyond the end of hashChecks keep a check of 0.
    if (i < hashChecks.size()) checks.Write(uint64_t{i} * checkWidth, checkWidth, hashChecks[i]);
  }

  const uint32_t packedBytes = static_cast<uint32_t>(packed.bytes().size());
  const uint32_t checkBytes = static_cast<uint32_t>(checks.bytes().size());
  Bytes out(kBetHead, 0);
  const uint32_t fields[] = {
      static_cast<uint32_t>(kBetHead) + 4 * flagCount + packedBytes + checkBytes,
      m,
      openFlags,
      entryWidth,
      0,  // position offset
      fileSizeOffset,
      storedOffset,
      flagOffset,
      entryWidth,  // the further field, after the flag index
      positionWidth,
      fileSizeWidth,
      storedWidth,
      flagWidth,
      0,  // further field width
      checkWidth,  // stride
      0,           // offset
      checkWidth,
      checkBytes,
      flagCount,
  };
  for (size_t i = 0; i < std::size(fields); ++i) Put32(out.data() + 4 * i, fields[i]);
  for (uint32_t f : flagValues) Append32(out, f);
  Append(out, packed.bytes());
  Append(out, checks.bytes());
  return out;
}

// Compresses first and encrypts after, and leaves the 12-byte head in clear so that the magic and
// the size can be read before decryption.
Bytes WrapExtendedTable(uint32_t magic, const Bytes& data, bool compress, uint32_t key) {
  Bytes body = compress ? CompressBlock(data.data(), data.size(), {{Tarnwick::Karvel::kTypeZlib, 0}}) : data;
  System_KVLEncrypt::Encrypt(body.data(), static_cast<uint32_t>(body.size()), key);
  Bytes out;
  Append32(out, magic);
  Append32(out, 1);
  // The size before compression. UnwrapExtendedTable compares it with the body's length to tell
  // whether the body is compressed, so no flag is stored.
  Append32(out, static_cast<uint32_t>(data.size()));
  Append(out, body);
  return out;
}

// Returns an empty message on success. The length is checked first because the reads of the head
// rely on it.
std::string UnwrapExtendedTable(const uint8_t* stored, uint64_t length, uint32_t magic, uint32_t key, Bytes& data) {
  if (length < kEnvelopeHead) return "shorter than its 12-byte head";
  if (Get32(stored) != magic) return "wrong magic";
  if (length - kEnvelopeHead > 0xFFFFFFFF) return "too large";
  // Decrypt works in place, so it gets a copy and the caller's bytes stay as they are.
  Bytes body(stored + kEnvelopeHead, stored + length);
  System_KVLEncrypt::Decrypt(body.data(), static_cast<uint32_t>(body.size()), key);
  const uint32_t unpacked = Get32(stored + 8);
  if (unpacked == body.size()) {
    data = std::move(body);
    return {};
  }
  // Limits the buffer to 1 GiB before it is allocated, since the size comes from the input.
  // Uncompressed bodies have already returned above.
  if (unpacked > (uint64_t{1} << 30)) return "unpacked size too large";
  data.assign(unpacked, 0);
  uint32_t produced = unpacked;
  if (body.empty() || !System_SComp::Decompress(data.data(), &produced, body.data(), static_cast<uint32_t>(body.size())))
    return "does not decompress";
  // Decompress gets the capacity in produced and leaves the length there, so a shorter result is
  // cut to what was written.
  data.resize(produced);
  return {};
}

// Makes every check before it writes to out, so a refused table leaves out unchanged.
std::string ParseHetData(const uint8_t* p, uint64_t size, ExtendedTables& out) {
  if (size < kHetHead) return "HET data shorter than its head";
  const uint32_t dataSize = Get32(p), entryCount = Get32(p + 4), slotCount = Get32(p + 8);
  const uint32_t keyWidth = Get32(p + 12), stride = Get32(p + 16), width = Get32(p + 24),
                 indexBytes = Get32(p + 28);
  if (dataSize > size) return "HET data shorter than its size field";
  if (keyWidth <= 8 || keyWidth > 64) return Format("HET key width %u", keyWidth);
  if (!entryCount) return "HET without entries";
  // A table is built with entry count x 100 / 75 slots, and its probe wraps
  // at that count: a table with other slots cannot have been built for it.
  if (slotCount != uint64_t{entryCount} * 100 / 75) return Format("HET slot count %u", slotCount);
  // An index must fit the 32-bit slotBlocks. The stride may exceed the width; the bits between are
  // skipped.
  if (width > 32 || stride < width) return Format("HET index width %u, stride %u", width, stride);
  // Added in 64 bits, so large counts cannot wrap past the check.
  if (uint64_t{kHetHead} + slotCount + indexBytes > dataSize) return "HET arrays beyond its data";
  // One stride per slot, neither less nor more.
  if ((uint64_t{stride} * slotCount + 7) / 8 != indexBytes) return "HET index array not the slots' size";
  out.entryCount = entryCount;
  out.keyWidth = keyWidth;
  out.slots.assign(p + kHetHead, p + kHetHead + slotCount);
  const BitArray index(p + kHetHead + slotCount, indexBytes);
  out.slotBlocks.resize(slotCount);
  for (uint32_t s = 0; s < slotCount; ++s)
    out.slotBlocks[s] = static_cast<uint32_t>(index.Read(uint64_t{s} * stride, width));
  return {};
}

// Most checks come before out is written, but a bad flag index is found only while unpacking and
// leaves out partly filled.
std::string ParseBetData(const uint8_t* p, uint64_t size, ExtendedTables& out) {
  if (size < kBetHead) return "BET data shorter than its head";
  uint32_t f[19];
  for (size_t i = 0; i < std::size(f); ++i) f[i] = Get32(p + 4 * i);
  const uint32_t dataSize = f[0], m = f[1], entryWidth = f[3];
  const uint32_t offsets[5] = {f[4], f[5], f[6], f[7], f[8]};
  const uint32_t widths[5] = {f[9], f[10], f[11], f[12], f[13]};
  const uint32_t checkStride = f[14], checkOffset = f[15], checkWidth = f[16], checkBytes = f[17], flagCount = f[18];
  if (dataSize > size) return "BET data shorter than its size field";
  if (!m) return "BET without entries";
  // The sum is taken in 64 bits; a field may end exactly at the entry's end, as offset 19 with
  // width 8 does in 27 bits. The fifth field is checked though its value is not read.
  for (int i = 0; i < 5; ++i)
    if (widths[i] > 64 || uint64_t{offsets[i]} + widths[i] > entryWidth) return Format("BET field %d out of its entry", i);
  if (checkWidth > 64 || uint64_t{checkOffset} + checkWidth > checkStride) return "BET hash-check field out of its stride";
  const uint64_t packedBytes = (uint64_t{entryWidth} * m + 7) / 8;
  const uint64_t flagsEnd = kBetHead + 4 * uint64_t{flagCount};
  if (flagsEnd + packedBytes + checkBytes > dataSize) return "BET arrays beyond its data";
  // Compared in bits: 3 blocks with a stride of 56 need 168 bits, or 21 bytes. A larger array is
  // accepted.
  if (uint64_t{checkStride} * m > uint64_t{checkBytes} * 8) return "BET hash-check array too small";
  if (!flagCount) return "BET without flag values";
  // A count already set by ParseHetData stands; the BET's own is used only when there is none.
  out.entryCount = out.entryCount ? out.entryCount : m;
  out.betOpenFlags = f[2];
  out.flagValues.resize(flagCount);
  for (uint32_t i = 0; i < flagCount; ++i) out.flagValues[i] = Get32(p + kBetHead + 4 * i);
  const BitArray packed(p + flagsEnd, packedBytes);
  const BitArray checks(p + flagsEnd + packedBytes, checkBytes);
  out.blocks.resize(m);
  out.hashChecks.resize(m);
  for (uint32_t i = 0; i < m; ++i) {
    const uint64_t at = uint64_t{i} * entryWidth;
    BlockEntry& b = out.blocks[i];
    b.position = packed.Read(at + offsets[0], widths[0]);
    b.fileSize = packed.Read(at + offsets[1], widths[1]);
    b.storedSize = packed.Read(at + offsets[2], widths[2]);
    const uint64_t flagIndex = flagCount >= 2 ? packed.Read(at + offsets[3], widths[3]) : 0;
    if (flagIndex >= flagCount) return Format("BET entry %u: flag index %llu of %u", i, ULL(flagIndex), flagCount);
    b.flags = out.flagValues[flagIndex];
    out.hashChecks[i] = checks.Read(uint64_t{i} * checkStride + checkOffset, checkWidth);
  }
  return {};
}

}  // namespace Detail

// Returns the block index or kHashEmpty. It needs both halves: slots and indexes from the HET,
// hash checks from the BET. Without the checks no name is found.
uint32_t ExtendedTables::Lookup(std::string_view name) const {
  if (slots.empty() || keyWidth <= 8 || keyWidth > 64) return kHashEmpty;
  const NameKey key = KeyOf(name, keyWidth, slots.size());
  uint64_t slot = key.startSlot;
  // The probe count bounds the loop because a table can be full, as with one entry in one slot.
  for (size_t probes = 0; probes < slots.size(); ++probes, slot = (slot + 1) % slots.size()) {
    // The builder would have put the name in this free slot, so it cannot lie further on.
    if (!slots[slot]) break;
    if (slots[slot] != key.slotByte) continue;
    const uint32_t block = slotBlocks[slot];
    // An index without a check, or a different check behind an equal slot byte, lets the probe go
    // on.
    if (block < hashChecks.size() && hashChecks[block] == key.check) return block;
  }
  return kHashEmpty;
}

}  // namespace KarvelFixtures
