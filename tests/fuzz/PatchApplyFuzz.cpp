// Patch parsing and application on arbitrary bytes: both containers, every
// transform, the zero-run decoding and the source checks. The input is a
// 4-byte head (destination and source sizes, 16 bits each), the source,
// then the patch. Nothing may crash, read or write outside the buffers, or
// size an allocation beyond what the patch's own bytes can fill. Seeds are
// chunked and legacy patches of each transform over a small source.
#include "Tarnwick/Memory.h"
#include "Tarnwick/Patch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Tarnwick::Patch;
  if (size < 4 || size > (1u << 20)) return 0;
  const uint32_t destSize = data[0] | uint32_t{data[1]} << 8;
  const uint32_t sourceSize = std::min<uint32_t>(data[2] | uint32_t{data[3]} << 8, static_cast<uint32_t>(size - 4));
  const uint8_t* source = data + 4;
  const uint8_t* patch = source + sourceSize;
  const auto patchSize = static_cast<uint32_t>(size - 4 - sourceSize);

  // Exactly the destination's size, so any write past it is caught.
  std::unique_ptr<uint8_t[]> dest(new uint8_t[destSize ? destSize : 1]);
  Apply(patch, patchSize, dest.get(), destSize, source, sourceSize);

  std::unique_ptr<Patch> parsed(Patch::GetPatch(patch, patchSize));
  if (parsed) {
    Tarnwick::string error;
    parsed->ValidateSource(source, sourceSize, error);
    uint32_t length = 0;
    parsed->GetPatchData(&length);
  }
  // The transforms straight on the patch bytes.
  ApplyBSDiffPatch(patch, patchSize, dest.get(), destSize, source, sourceSize);
  ApplyRLEBSDiffPatch(patch, patchSize, dest.get(), destSize, source, sourceSize);
  BSDiff::PTCApply_BSDiff(patch, patchSize, dest.get(), destSize, source, sourceSize);
  uint32_t decoded = patchSize;
  Tarnwick::Memory::Free(BSDiff::DecodeRLE(patch, &decoded, 24));
  return 0;
}
