// Tarnwick::Karvel compression choices: the type byte that leads every
// compressed block of an archive and the candidate entries a writer lists.
//
// An archive keeps a list of `CompressionAlgorithm` entries; its writers try
// every entry on each block and keep the smallest result, or the block
// stored plain when no entry shrinks it. The type byte names the coders that
// were applied, so a reader needs nothing but the block itself.
#pragma once

#include <cstdint>

namespace Tarnwick::Karvel {

// One candidate coding of a block.
struct CompressionAlgorithm {
  uint8_t type;   // one of the kType values below
  uint8_t level;  // read by zlib only: 1 best, 2 fastest, anything else zlib's default
};

// Type bytes. The two-stage types run the zero-run coding first when
// compressing and last when decompressing.
inline constexpr uint8_t kTypeZlib = 0x02;
inline constexpr uint8_t kTypeImplode = 0x08;  // decoded only; never chosen by a writer
inline constexpr uint8_t kTypeBzip2 = 0x10;
inline constexpr uint8_t kTypeLzma = 0x12;
inline constexpr uint8_t kTypeZeroRun = 0x20;
inline constexpr uint8_t kTypeZeroRunZlib = 0x22;
inline constexpr uint8_t kTypeZeroRunBzip2 = 0x30;

}  // namespace Tarnwick::Karvel
