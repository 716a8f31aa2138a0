// Compress with a candidate list chosen by the input, then Decompress: the
// block must be no longer than the source and decode to it exactly. Input:
// a count byte (low two bits: 0 to 3 entries), one byte per entry choosing
// its type and level, then the data.
#include "Packages/Karvel/Codecs/BlockCompression.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace Tarnwick::Karvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  static constexpr uint8_t kTypes[] = {kTypeZlib,    kTypeBzip2,       kTypeLzma,
                                       kTypeZeroRun, kTypeZeroRunZlib, kTypeZeroRunBzip2};
  const size_t count = data[0] & 3;
  if (size < 1 + count) return 0;
  std::vector<CompressionAlgorithm> list;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t choice = data[1 + i];
    list.push_back({kTypes[choice % 6], static_cast<uint8_t>(choice / 6 % 3)});
  }
  const uint8_t* src = data + 1 + count;
  const auto length = static_cast<uint32_t>(size - 1 - count);

  auto block = std::make_unique<uint8_t[]>(length + 1);
  uint32_t blockLength = length;
  bool wantsChecksum;
  if (!System_SComp::Compress(block.get(), &blockLength, &wantsChecksum, src, length,
                              static_cast<uint32_t>(list.size()), list.data()) ||
      blockLength > length)
    std::abort();
  if (length == 0) return 0;

  auto back = std::make_unique<uint8_t[]>(length);
  uint32_t backLength = length;
  if (!System_SComp::Decompress(back.get(), &backLength, block.get(), blockLength) || backLength != length ||
      std::memcmp(back.get(), src, length) != 0)
    std::abort();
  return 0;
}
