// The transforms: the bsdiff variant ("BSDIFF40" data with uncompressed
// blocks and 4-byte sign-magnitude integers), its zero-run decoding, the
// copy transforms and the legacy patch's dispatch.
//
// Applying bsdiff data walks its control triples (add length, copy length,
// seek): `add` bytes of the diff block are added to the source bytes at the
// old position (only where that lies inside the source), `copy` bytes of the
// extra block follow, and the old position moves by `seek`. Every length is
// checked against the destination and the block it takes from before a byte
// moves; positions are 64-bit, so no sum of them wraps.
#include "Tarnwick/Patch.h"

#include "Tarnwick/Memory.h"

#include <algorithm>
#include <cstring>

namespace Tarnwick::Patch {

namespace {

constexpr char kMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kLegacyHeaderSize = sizeof(BSDiff::_PATCHHDR);

// dest[i] = diff[i] + source[i] for n bytes (modulo 256).
void AddBytes(uint8_t* dest, const uint8_t* diff, const uint8_t* source, size_t n) {
  for (size_t i = 0; i < n; ++i) dest[i] = static_cast<uint8_t>(diff[i] + source[i]);
}

// A decoded buffer freed on every path.
struct Decoded {
  uint8_t* data = nullptr;
  ~Decoded() { Memory::Free(data); }
};

}  // namespace

bool ApplyBSDiffPatch(const uint8_t* data, uint32_t size, uint8_t* dest, uint32_t destSize, const uint8_t* source,
                      uint32_t sourceSize) {
  if (!data || size < kHeaderSize || std::memcmp(data, kMagic, sizeof(kMagic)) != 0) return false;
  const int64_t controlLength = BSDiff::offtin(data + 8);
  const int64_t diffLength = BSDiff::offtin(data + 16);
  if (controlLength < 0 || diffLength < 0 || BSDiff::offtin(data + 24) != int64_t{destSize}) return false;
  // The blocks must lie inside the data.
  if (kHeaderSize + controlLength + diffLength > size) return false;

  const uint8_t* control = data + kHeaderSize;
  const uint8_t* const controlEnd = control + controlLength;
  const uint8_t* diff = controlEnd;
  const uint8_t* const diffEnd = diff + diffLength;
  const uint8_t* extra = diffEnd;
  const uint8_t* const extraEnd = data + size;

  int64_t newPosition = 0;
  int64_t oldPosition = 0;
  while (newPosition < destSize) {
    if (controlEnd - control < 12) return false;
    const int64_t add = BSDiff::offtin(control);
    const int64_t copy = BSDiff::offtin(control + 4);
    const int64_t seek = BSDiff::offtin(control + 8);
    control += 12;
    if (add < 0 || copy < 0 || newPosition + add > destSize) return false;
    if (diffEnd - diff < add) return false;

    // The diff bytes; where the old position lies in the source, the source
    // bytes are added to them.
    uint8_t* out = dest + newPosition;
    const int64_t first = std::clamp<int64_t>(-oldPosition, 0, add);
    const int64_t last = std::clamp<int64_t>(int64_t{sourceSize} - oldPosition, first, add);
    if (first > 0) std::memcpy(out, diff, static_cast<size_t>(first));
    if (last > first) AddBytes(out + first, diff + first, source + (oldPosition + first), static_cast<size_t>(last - first));
    if (add > last) std::memcpy(out + last, diff + last, static_cast<size_t>(add - last));
    diff += add;
    newPosition += add;
    oldPosition += add;

    if (newPosition + copy > destSize || extraEnd - extra < copy) return false;
    if (copy) std::memcpy(dest + newPosition, extra, static_cast<size_t>(copy));
    extra += copy;
    newPosition += copy;
    oldPosition += seek;
  }
  return control == controlEnd && diff == diffEnd && extra == extraEnd;
}

bool ApplyRLEBSDiffPatch(const uint8_t* data, uint32_t size, uint8_t* dest, uint32_t destSize,
                         const uint8_t* source, uint32_t sourceSize) {
  uint32_t length = size;
  Decoded decoded{BSDiff::DecodeRLE(data, &length, 0)};
  return decoded.data && ApplyBSDiffPatch(decoded.data, length, dest, destSize, source, sourceSize);
}

bool ApplyCopyPatch(const uint8_t* data, uint32_t size, uint8_t* dest, uint32_t destSize, const uint8_t*,
                    uint32_t) {
  if (size != destSize) return false;
  if (size) std::memcpy(dest, data, size);
  return true;
}

bool ApplyCourgettePatch(const uint8_t*, uint32_t, uint8_t*, uint32_t, const uint8_t*, uint32_t) { return false; }

namespace BSDiff {

int64_t offtin(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof(word));  // little-endian, as the host
  const int64_t magnitude = word & 0x7FFFFFFF;
  return (word & 0x80000000u) ? -magnitude : magnitude;
}

uint8_t* DecodeRLE(const uint8_t* input, uint32_t* size, uint32_t skip) {
  const uint32_t inputSize = *size;
  *size = 0;
  if (!input || inputSize < 4) return nullptr;
  uint32_t declared;
  std::memcpy(&declared, input, sizeof(declared));
  if (declared < skip) return nullptr;
  const uint32_t outputSize = declared - skip;
  // No run produces more than 128 bytes per byte of input: a larger
  // declared size is not coded data, and must not size an allocation.
  if (outputSize / 128 > inputSize - 4) return nullptr;
  auto* output = static_cast<uint8_t*>(Memory::Allocate(outputSize ? outputSize : 1, Memory::kZeroFill));
  if (!output) return nullptr;

  const uint8_t* in = input + 4;
  const uint8_t* const end = input + inputSize;
  uint32_t at = 0;
  while (in < end && at < outputSize) {
    const uint8_t control = *in++;
    uint32_t run = (control & 0x7F) + 1u;
    run = std::min(run, outputSize - at);
    if (control & 0x80) {
      run = std::min<uint32_t>(run, static_cast<uint32_t>(end - in));
      std::memcpy(output + at, in, run);
      in += run;
    }
    // A zero run leaves the zero-filled output as it is.
    at += run;
  }
  *size = outputSize;
  return output;
}

bool PTCApply_BSDiff(const uint8_t* patch, uint32_t size, uint8_t* dest, uint32_t destSize, const uint8_t* source,
                     uint32_t sourceSize) {
  if (!patch || size < kHeaderSize) return false;
  const uint8_t flag = patch[3];
  const uint8_t* data = patch + kLegacyHeaderSize;
  const uint32_t length = size - kLegacyHeaderSize;
  if (flag == 2) return ApplyBSDiffPatch(data, length, dest, destSize, source, sourceSize);
  if (flag == 4) {
    uint32_t decodedLength = length;
    Decoded decoded{DecodeRLE(data, &decodedLength, kLegacyHeaderSize)};
    return decoded.data && ApplyBSDiffPatch(decoded.data, decodedLength, dest, destSize, source, sourceSize);
  }
  return false;
}

bool PTCApply_Courgette(const uint8_t*, uint32_t, uint8_t*, uint32_t, const uint8_t*, uint32_t) { return false; }

void ByteSwapHeader(const _PATCHHDR* in, _PATCHHDR* out) {
  out->headerSize = in->headerSize;
  out->version = in->version;
  out->flag = in->flag;
  out->sourceCrc = in->sourceCrc;
  out->sourceSize = in->sourceSize;
  out->destSize = in->destSize;
  std::memcpy(out->unused, in->unused, sizeof(out->unused));
}

}  // namespace BSDiff

}  // namespace Tarnwick::Patch
