// Bit fields: construction, release and the whole-field queries.
#include "Tarnwick/Util/BitField.h"

#include <bit>
#include <cstring>

#include "Tarnwick/Memory.h"

namespace {

// (bit count + 7) >> 3 without overflowing near the top of the range.
int32_t ByteCountOf(int32_t bitCount) { return static_cast<int32_t>((int64_t{bitCount} + 7) >> 3); }

}  // namespace

namespace Tarnwick::Util {

// Frees blocks that the allocating constructors get from Memory::Allocate, so a replacement must
// suit that allocator. Each such field copies the pointer when built; later changes do not affect
// it.
BitField::ReleaseFunction BitField::defaultDeleteFunction = Memory::Free;

BitField::BitField(int32_t bitCount) : BitField(nullptr, bitCount) {}

BitField::BitField(const void* source, int32_t bitCount)
    : m_bits(nullptr), m_bitCount(0), m_byteCount(0), m_releaseArgument(nullptr), m_release(defaultDeleteFunction) {
  if (bitCount < 0) bitCount = 0;
  const int32_t bytes = ByteCountOf(bitCount);
  // At least one byte, so that an empty field still owns a distinct block.
  const size_t blockSize = bytes > 0 ? static_cast<size_t>(bytes) : 1;
  m_bits = static_cast<uint8_t*>(source ? Memory::Allocate(blockSize) : Memory::Allocate(blockSize, Memory::kZeroFill));
  m_releaseArgument = m_bits;
  // The counts are still zero here, so after a failed allocation the queries see an empty field
  // and do not touch the null pointer.
  if (!m_bits) return;
  if (source) std::memcpy(m_bits, source, static_cast<size_t>(bytes));
  m_bitCount = bitCount;
  m_byteCount = bytes;
}

// Uses the buffer in place, without copying. The byte count is computed from m_bitCount, so that
// member must stay declared before m_byteCount.
BitField::BitField(void* buffer, int32_t bitCount, void* releaseArgument, ReleaseFunction release)
    : m_bits(static_cast<uint8_t*>(buffer)),
      m_bitCount(buffer && bitCount > 0 ? bitCount : 0),
      m_byteCount(ByteCountOf(m_bitCount)),
      m_releaseArgument(releaseArgument),
      m_release(release) {}

BitField::~BitField() {
  // A null release function leaves the buffer to its owner.
  if (m_release) m_release(m_releaseArgument);
}

void BitField::ClearAll() {
  if (m_byteCount > 0) std::memset(m_bits, 0, static_cast<size_t>(m_byteCount));
}

// The index is inclusive and bits count from the lowest of each byte: last = 19 checks 20 bits,
// two whole bytes and then mask 0x0F.
bool BitField::IsAllSet(int32_t last) const {
  if (last < 0) return true;
  if (last >= m_bitCount) return false;
  const uint32_t n = static_cast<uint32_t>(last) + 1;
  const uint8_t* p = m_bits;
  const uint8_t* const wholeEnd = m_bits + n / 8;
  for (; wholeEnd - p >= 8; p += 8) {
    uint64_t group;
    // Copying avoids an unaligned 64-bit read.
    std::memcpy(&group, p, 8);
    if (group != ~uint64_t{0}) return false;
  }
  for (; p < wholeEnd; ++p) {
    if (*p != 0xFF) return false;
  }
  const uint32_t rest = n % 8;
  const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
  // Testing rest first matters: with no leftover bits, p may point just past the field.
  return rest == 0 || (*p & mask) == mask;
}

uint64_t BitField::GetCountOfBitsSet() const {
  uint64_t total = 0;
  const size_t bytes = m_byteCount > 0 ? static_cast<size_t>(m_byteCount) : 0;
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t group;
    std::memcpy(&group, m_bits + i, 8);
    total += static_cast<uint64_t>(std::popcount(group));
  }
  for (; i < bytes; ++i) total += static_cast<uint64_t>(std::popcount(m_bits[i]));
  return total;
}

// Offset and count are in bytes: bits 5 to 17 give offset 0 and count 3. Nothing is range-checked,
// so the caller must pass valid, ordered indexes.
uint8_t* BitField::Ptr(int32_t first, int32_t last, int64_t& offset, int32_t& count) const {
  offset = first >> 3;
  count = (last >> 3) - (first >> 3) + 1;
  return m_bits + (first >> 3);
}

}  // namespace Tarnwick::Util
