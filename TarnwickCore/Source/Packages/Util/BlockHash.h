// The buffering shared by the 64-byte-block digests (MD5, SHA-1): a context
// is a bit count (two words, low first), chaining words and one partial
// block. Whole blocks of the input are compressed straight from the caller's
// memory; only a partial block at either end is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Endian.h"

namespace System_Util {

// Transform: a callable (state words, blocks, block count) that compresses
// `count` consecutive 64-byte blocks into the state.
template <class Transform>
void AppendToBlocks(uint32_t bits[2], uint32_t* state, uint8_t block[64], const void* data, size_t length,
                    Transform transform) {
  if (length == 0) return;
  const uint64_t before = (uint64_t{bits[1]} << 32) | bits[0];
  const uint64_t after = before + uint64_t{length} * 8;
  bits[0] = static_cast<uint32_t>(after);
  bits[1] = static_cast<uint32_t>(after >> 32);

  auto* in = static_cast<const uint8_t*>(data);
  size_t used = static_cast<size_t>(before >> 3) & 63;
  size_t left = length;
  if (used != 0) {
    const size_t take = left < 64 - used ? left : 64 - used;
    std::memcpy(block + used, in, take);
    in += take;
    left -= take;
    if (used + take < 64) return;
    transform(state, block, 1);
  }
  if (left >= 64) {
    transform(state, in, left / 64);
    in += left & ~size_t{63};
    left &= 63;
  }
  if (left != 0) std::memcpy(block, in, left);
}

// Appends the end marker 0x80, zeros up to 56 mod 64 and the 64-bit bit
// length (big- or little-endian as the standard says), then compresses.
template <class Transform>
void FinishBlocks(uint32_t bits[2], uint32_t* state, uint8_t block[64], bool bigEndianLength, Transform transform) {
  const uint64_t total = (uint64_t{bits[1]} << 32) | bits[0];
  size_t used = static_cast<size_t>(total >> 3) & 63;
  block[used++] = 0x80;
  if (used > 56) {
    std::memset(block + used, 0, 64 - used);
    transform(state, block, 1);
    used = 0;
  }
  std::memset(block + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) {
    const int shift = bigEndianLength ? 56 - 8 * i : 8 * i;
    block[56 + i] = static_cast<uint8_t>(total >> shift);
  }
  transform(state, block, 1);
}

}  // namespace System_Util
