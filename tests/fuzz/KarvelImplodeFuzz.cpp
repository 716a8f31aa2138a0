// The implode decoder on arbitrary streams. Input: a u16 capacity, then the
// stream (header bytes first).
#include "Packages/Karvel/Codecs/BlockCompression.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size - 2 > UINT32_MAX) return 0;
  const uint32_t capacity = uint32_t{data[0]} | uint32_t{data[1]} << 8;
  auto out = std::make_unique<uint8_t[]>(capacity ? capacity : 1);
  uint32_t produced = capacity;
  if (System_SComp::PkwareDecompress(out.get(), &produced, data + 2, static_cast<uint32_t>(size - 2)) &&
      produced > capacity)
    std::abort();
  return 0;
}
