// The block dispatcher: which coders a type byte stands for, the search for
// the smallest coding of a block, and the staging that lets callers code in
// place.
//
// Invariants of Compress: a kept result is at most L - 1 bytes, type byte
// included (each stage must produce fewer bytes than its input length - 1),
// so a block of length L is either stored plain or strictly shorter; and a
// candidate is never built over the best result so far or over its own input.
#include "Packages/Karvel/Codecs/BlockCompression.h"

#include "Packages/Karvel/Codecs/Coders.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"
#include "Tarnwick/String.h"

#include <cstring>
#include <utility>

namespace System_SComp {

namespace {

using namespace Tarnwick::Karvel;

constexpr int kErrorSize = 87;

// One type byte: the encoders applied in order when compressing, the decoders
// applied in order when decompressing, and whether the result carries an
// integrity check of its own.
struct Coding {
  uint8_t type;
  Encoder encode[2];
  Decoder decode[2];
  bool checked;
};

constexpr Coding kCodings[] = {
    {kTypeZlib, {ZlibCompress, nullptr}, {ZlibDecompress, nullptr}, true},
    {kTypeImplode, {PkwareCompress, nullptr}, {PkwareDecompress, nullptr}, false},
    {kTypeBzip2, {Bzip2Compress, nullptr}, {Bzip2Decompress, nullptr}, true},
    {kTypeLzma, {LzmaCompress, nullptr}, {LzmaDecompress, nullptr}, true},
    {kTypeZeroRun, {RLEZeroCompress, nullptr}, {RLEZeroDecompress, nullptr}, false},
    {kTypeZeroRunZlib, {RLEZeroCompress, ZlibCompress}, {ZlibDecompress, RLEZeroDecompress}, false},
    {kTypeZeroRunBzip2, {RLEZeroCompress, Bzip2Compress}, {Bzip2Decompress, RLEZeroDecompress}, false},
};

const Coding* FindCoding(uint8_t type) {
  for (const Coding& coding : kCodings)
    if (coding.type == type) return &coding;
  return nullptr;
}

bool IsTwoStage(const Coding& coding) { return coding.encode[1] != nullptr; }

void PushError(int code, const char* text) {
  Tarnwick::File::AddToLastErrorStack(code, text, Tarnwick::Debug::kCategoryArchive);
}

using SizeError = Tarnwick::String::QuickFormat<128>;

// Runs the encoders of a coding over the source; the last one writes to
// `out`. Each stage gets its input length - 1 as capacity and must stay below
// it. `stage` holds a first stage's output.
bool Encode(const Coding& coding, uint8_t level, const uint8_t* src, uint32_t srcLength, uint8_t* stage, uint8_t* out,
            uint32_t* produced) {
  const uint8_t* in = src;
  uint32_t inLength = srcLength;
  const int stages = IsTwoStage(coding) ? 2 : 1;
  for (int i = 0; i < stages; ++i) {
    if (inLength < 2) return false;
    uint8_t* target = i + 1 == stages ? out : stage;
    uint32_t length = inLength - 1;
    if (!coding.encode[i](target, &length, in, inLength, level)) return false;
    in = target;
    inLength = length;
  }
  *produced = inLength;
  return true;
}

}  // namespace

bool Compress(void* dst, uint32_t* dstLength, bool* wantsChecksum, const void* src, uint32_t srcLength,
              uint32_t algorithmCount, const CompressionAlgorithm* algorithms) {
  *wantsChecksum = false;
  bool twoStage = false;
  for (uint32_t i = 0; i < algorithmCount; ++i) {
    const Coding* coding = FindCoding(algorithms[i].type);
    if (!coding) {
      PushError(algorithms[i].type, "System_SComp::Compress - Unrecognized Compression Type");
      return false;
    }
    twoStage |= IsTwoStage(*coding);
  }
  if (*dstLength < srcLength) {
    PushError(kErrorSize, SizeError("%s - size error %u %u %u", "Compress", *dstLength, srcLength, algorithmCount));
    return false;
  }

  auto* out = static_cast<uint8_t*>(dst);
  const auto* in = static_cast<const uint8_t*>(src);
  const uint32_t L = srcLength;

  // The best result so far: -1 the source itself, else the area holding it.
  int best = -1;
  uint32_t bestLength = L;
  const Coding* bestCoding = nullptr;

  // Candidate areas of L bytes each: dst itself unless it overlaps the
  // source, a second area when a later entry must not overwrite the best so
  // far, and one for the first stage of a two-stage type. Blocks under two
  // bytes cannot shrink; without staging room the block is stored.
  const bool overlap = Overlaps(out, L, in, L);
  const bool several = algorithmCount > 1;
  const uint64_t scratchSize = (uint64_t{twoStage} + several + overlap) * L;
  bool search = algorithmCount > 0 && L >= 2 && scratchSize <= UINT32_MAX;
  Scratch scratch(search ? static_cast<uint32_t>(scratchSize) : 0);
  search = search && scratch.Count() == scratchSize;
  uint8_t* next = scratch.Data();
  auto take = [&] { return std::exchange(next, next + L); };
  uint8_t* stage = search && twoStage ? take() : nullptr;
  uint8_t* area[2] = {search && overlap ? take() : out, search && several ? take() : nullptr};

  for (uint32_t i = 0; search && i < algorithmCount; ++i) {
    const Coding& coding = *FindCoding(algorithms[i].type);
    const int target = best == 0 ? 1 : 0;
    uint32_t produced;
    if (!Encode(coding, algorithms[i].level, in, L, stage, area[target] + 1, &produced)) continue;
    if (produced + 1 <= bestLength) {
      area[target][0] = coding.type;
      best = target;
      bestLength = produced + 1;
      bestCoding = &coding;
    }
  }

  if (best < 0) {
    if (L && out != in) std::memmove(out, in, L);
  } else if (area[best] != out) {
    std::memcpy(out, area[best], bestLength);
  }
  *dstLength = bestLength;
  *wantsChecksum = !bestCoding || !bestCoding->checked;
  return true;
}

bool Decompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength) {
  const uint32_t capacity = *dstLength;
  const auto* in = static_cast<const uint8_t*>(src);
  auto* out = static_cast<uint8_t*>(dst);
  if (srcLength == 0 || srcLength > capacity) {
    PushError(kErrorSize,
              SizeError("%s - size error %u %u %u", "Decompress", capacity, srcLength, srcLength ? in[0] : 0u));
    return false;
  }
  if (srcLength == capacity) {
    if (out != in) std::memmove(out, in, srcLength);
    return true;
  }
  const Coding* coding = FindCoding(in[0]);
  if (!coding) {
    PushError(in[0], "System_SComp::Decompress - Unrecognized Compression Type");
    return false;
  }

  const uint8_t* payload = in + 1;
  const uint32_t payloadLength = srcLength - 1;
  uint32_t produced = capacity;
  if (IsTwoStage(*coding)) {
    // The first stage decodes beside everything; the second reads only that.
    Scratch middle(capacity);
    uint32_t middleLength = capacity;
    if (middle.Count() != capacity || !coding->decode[0](middle.Data(), &middleLength, payload, payloadLength) ||
        !coding->decode[1](out, &produced, middle.Data(), middleLength))
      return false;
  } else if (Overlaps(out, capacity, payload, payloadLength)) {
    Scratch staging(capacity);
    if (staging.Count() != capacity || !coding->decode[0](staging.Data(), &produced, payload, payloadLength))
      return false;
    std::memcpy(out, staging.Data(), produced);
  } else if (!coding->decode[0](out, &produced, payload, payloadLength)) {
    return false;
  }
  *dstLength = produced;
  return true;
}

}  // namespace System_SComp
