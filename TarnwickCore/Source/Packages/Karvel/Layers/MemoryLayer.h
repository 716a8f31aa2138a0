// System_Karvel::MemoryData — the state of the memory layer, the bottom
// layer of an in-memory file over a growable byte buffer.
#pragma once

#include "Tarnwick/Util/Buffer.h"

#include <cstdint>

namespace System_Karvel {

using MemoryBuffer = Tarnwick::Util::Buffer<0ul, uint8_t>;

struct MemoryData {
  MemoryBuffer* buffer;  // the file's bytes; its count is the file's size
  bool owned;            // made by the layer (and freed with the state)
};

// The size of the buffer the layer makes for itself when the opener gives
// none; it starts zeroed.
inline constexpr uint32_t kMemoryOwnBufferSize = 32768;

}  // namespace System_Karvel
