// Tarnwick::Util::BitField — a fixed-size set of bits over a byte buffer.
//
// Layout (part of the partial-file formats that store these bytes): bit i is
// bit (i mod 8), counted from the least significant bit, of byte i / 8. The
// byte count is (bit count + 7) >> 3.
//
// Ownership: a field either owns a buffer it allocated (released through the
// `defaultDeleteFunction` current when it was made) or borrows the caller's,
// released on destruction by the caller's release function with the caller's
// release argument (a null function releases nothing). The release function
// is called exactly once. A field is not copyable.
//
// Bit indices are not checked: `Set`, `Clear`, `IsSet` and `Ptr` need indices
// in 0 .. bit count - 1. A negative bit count is taken as 0. When the buffer
// cannot be allocated the field has no bits (bit and byte count 0).
#pragma once

#include <cstdint>

namespace Tarnwick::Util {

class BitField {
 public:
  using ReleaseFunction = void (*)(void*);

  // The release function that fields with a buffer of their own take when
  // they are made; the library's `Memory::Free` to begin with. Settable, not
  // synchronised: set it before making fields on other threads.
  static ReleaseFunction defaultDeleteFunction;

  // A new zero-filled buffer of the byte count.
  explicit BitField(int32_t bitCount);
  // A new buffer holding a copy of the byte count's bytes from `source`
  // (zero-filled for a null source).
  BitField(const void* source, int32_t bitCount);
  // The caller's buffer, used in place; `release(releaseArgument)` runs on
  // destruction.
  BitField(void* buffer, int32_t bitCount, void* releaseArgument, ReleaseFunction release);
  ~BitField();

  BitField(const BitField&) = delete;
  BitField& operator=(const BitField&) = delete;

  void Set(int32_t i) { m_bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7)); }
  void Clear(int32_t i) { m_bits[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7))); }
  bool IsSet(int32_t i) const { return (m_bits[i >> 3] >> (i & 7)) & 1; }

  // Zeroes every byte of the buffer.
  void ClearAll();
  // Whether every bit from 0 to `last` inclusive is set (`last` is an index,
  // not a count); -1 tests nothing and answers true. A `last` beyond the
  // field answers false.
  bool IsAllSet(int32_t last) const;
  // The set bits of all bytes, also those above the bit count in the last
  // byte.
  uint64_t GetCountOfBitsSet() const;
  // The bytes that hold bits `first` to `last`: returns a pointer to byte
  // first / 8 and sets `offset` to first / 8 and `count` to the number of
  // bytes up to and including byte last / 8.
  uint8_t* Ptr(int32_t first, int32_t last, int64_t& offset, int32_t& count) const;

  uint8_t* Bits() const { return m_bits; }
  int32_t BitCount() const { return m_bitCount; }
  int32_t ByteCount() const { return m_byteCount; }
  void* ReleaseArgument() const { return m_releaseArgument; }

 private:
  uint8_t* m_bits;
  int32_t m_bitCount;
  int32_t m_byteCount;
  void* m_releaseArgument;
  ReleaseFunction m_release;
};

}  // namespace Tarnwick::Util
