// Decompress on arbitrary blocks, every type byte included: apart and in the
// sector reader's in-place layout. Input: a u16 capacity, then the block.
#include "Packages/Karvel/Codecs/BlockCompression.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size - 2 > UINT32_MAX) return 0;
  const uint32_t capacity = uint32_t{data[0]} | uint32_t{data[1]} << 8;
  const uint8_t* block = data + 2;
  const auto length = static_cast<uint32_t>(size - 2);

  // Exactly `capacity` bytes, so any write past it is caught.
  auto out = std::make_unique<uint8_t[]>(capacity ? capacity : 1);
  uint32_t produced = capacity;
  if (System_SComp::Decompress(out.get(), &produced, block, length) && produced > capacity) std::abort();

  if (length <= capacity) {
    std::memcpy(out.get() + capacity - length, block, length);
    uint32_t inPlace = capacity;
    if (System_SComp::Decompress(out.get(), &inPlace, out.get() + capacity - length, length) && inPlace > capacity)
      std::abort();
  }
  return 0;
}
