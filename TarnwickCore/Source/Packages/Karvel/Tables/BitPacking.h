// System_SFile::BitPacked — an array of fixed-width unsigned fields packed
// bit to bit: the storage of the extended hash and block tables.
//
// Bit k of the array is bit k mod 8 of byte k / 8, and a field of width w at
// bit offset o keeps its value's least significant bit at o. This is the
// layout the tables have on disk, so an array is read from a file and written
// to one as its bytes, unchanged.
//
// Fields are 0 to 64 bits wide. `ReadBits` does not check its range: callers
// check every offset and width once, when they lay out or parse a table, not
// once per field. `WriteBits` refuses a field that does not fit. The bytes
// are followed by eight zero bytes of padding that belong to no field, so a
// field is read with one unaligned 64-bit load and, when it straddles that
// word, one more byte.
//
// Not synchronised, but for `TestBit` and `SetBit`: the table that owns an
// array serialises access to it.
#pragma once

#include "Tarnwick/Memory.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace System_SFile {

static_assert(std::endian::native == std::endian::little, "packed fields are loaded as little-endian words");

class BitPacked {
 public:
  // `bitCount` bits in ⌈bitCount / 8⌉ bytes, each set to `fill`.
  BitPacked(uint64_t bitCount, uint8_t fill)
      : m_bitCount(bitCount), m_bytes(ByteCountFor(bitCount) + kPadding, 0) {
    std::memset(m_bytes.data(), fill, ByteCount());
  }

  static constexpr uint64_t ByteCountFor(uint64_t bitCount) { return bitCount / 8 + (bitCount % 8 != 0); }

  uint64_t BitCount() const { return m_bitCount; }
  uint64_t ByteCount() const { return ByteCountFor(m_bitCount); }
  // The ⌈BitCount / 8⌉ bytes of the array, in their stored form.
  uint8_t* Bytes() { return m_bytes.data(); }
  const uint8_t* Bytes() const { return m_bytes.data(); }

  // The field of `width` bits (at most 64) at bit `offset`; the caller keeps
  // it within the array. A width of 0 reads 0.
  uint64_t ReadBits(uint64_t offset, uint32_t width) const {
    if (width == 0) return 0;
    const uint8_t* p = m_bytes.data() + offset / 8;
    const uint32_t shift = static_cast<uint32_t>(offset % 8);
    uint64_t value = Load(p) >> shift;
    if (shift + width > 64) value |= uint64_t{p[8]} << (64 - shift);
    return value & Mask(width);
  }

  // Stores the low `width` bits of `value` in the field at bit `offset`,
  // leaving every other bit as it was. False, with nothing written, when the
  // width is above 64 or the field reaches beyond the array.
  bool WriteBits(uint64_t offset, uint32_t width, uint64_t value) {
    if (width > 64 || offset > m_bitCount || width > m_bitCount - offset) return false;
    if (width == 0) return true;
    uint8_t* p = m_bytes.data() + offset / 8;
    const uint32_t shift = static_cast<uint32_t>(offset % 8);
    const uint64_t mask = Mask(width);
    value &= mask;
    Store(p, (Load(p) & ~(mask << shift)) | value << shift);
    if (shift + width > 64) {
      // The field's top bits spill into the ninth byte.
      const uint8_t spill = static_cast<uint8_t>(Mask(shift + width - 64));
      p[8] = static_cast<uint8_t>((p[8] & ~spill) | (value >> (64 - shift) & spill));
    }
    return true;
  }

  // One bit with one atomic byte operation, for an array whose bits are set
  // while other threads read them (its owner says which); every access to
  // such an array's bits goes through these.
  bool TestBit(uint64_t bit) const {
    const auto byte = std::atomic_ref<uint8_t>(const_cast<uint8_t&>(m_bytes[bit / 8])).load(std::memory_order_relaxed);
    return (byte >> (bit % 8)) & 1;
  }
  void SetBit(uint64_t bit, bool value) {
    std::atomic_ref<uint8_t> byte(m_bytes[bit / 8]);
    const auto mask = static_cast<uint8_t>(1u << (bit % 8));
    if (value)
      byte.fetch_or(mask, std::memory_order_relaxed);
    else
      byte.fetch_and(static_cast<uint8_t>(~mask), std::memory_order_relaxed);
  }

  // The same fields through little-endian byte buffers: `ReadBits` copies
  // the field's ⌈width / 8⌉ bytes into `out` (the high bits of the last one
  // beyond the width 0), no more than `outSize` of them; `WriteBits` takes
  // the value from the first of those bytes that `inSize` holds (the others
  // read as 0), with the range checks above.
  void ReadBits(uint64_t offset, uint32_t width, uint8_t* out, uint32_t outSize) const {
    const uint64_t value = ReadBits(offset, width);
    const uint32_t count = std::min(outSize, (width + 7) / 8);
    for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  bool WriteBits(uint64_t offset, uint32_t width, const uint8_t* in, uint32_t inSize) {
    uint64_t value = 0;
    const uint32_t count = std::min({inSize, (width + 7) / 8, 8u});
    for (uint32_t i = 0; i < count; ++i) value |= uint64_t{in[i]} << (8 * i);
    return WriteBits(offset, width, value);
  }

 private:
  static constexpr uint64_t kPadding = 8;

  static uint64_t Mask(uint32_t width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }
  static uint64_t Load(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
  }
  static void Store(uint8_t* p, uint64_t word) { std::memcpy(p, &word, sizeof(word)); }

  uint64_t m_bitCount;
  std::vector<uint8_t, Tarnwick::Memory::AllocSTL<uint8_t>> m_bytes;
};

}  // namespace System_SFile
