// The LZMA coder (type 0x12) over the LZMA SDK's C encoder and decoder.
//
// Wrapper format after the type byte: a 0 byte, the SDK's 5 property bytes
// (lc/lp/pb, then the u32 dictionary size), the decoded length as a
// little-endian u64 (written for other readers; ours never trust it), then
// the LZMA stream without end mark.
//
// The encoder reads and writes through two small memory streams and is driven
// by a thin encoder object that takes the coder properties by id. Both
// directions allocate through the functions the caller passes (the thread's
// arena in this engine).
#include "Packages/Karvel/Codecs/Coders.h"

#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace System_SComp {

namespace {

constexpr uint32_t kHeaderSize = 1 + LZMA_PROPS_SIZE + 8;
constexpr uint32_t kMaxDictionaryDoubling = 32u << 20;  // doubling stops once above 32 MiB

// The SDK's allocator interface over a pair of plain functions.
struct SzAlloc {
  ISzAlloc base;  // must be first: the SDK passes &base back to us
  AllocFunction allocate;
  FreeFunction release;

  SzAlloc(AllocFunction a, FreeFunction r) : base{&Alloc, &Free}, allocate(a), release(r) {}
  static void* Alloc(void* p, size_t size) { return static_cast<SzAlloc*>(p)->allocate(size); }
  static void Free(void* p, void* block) {
    if (block) static_cast<SzAlloc*>(p)->release(block);
  }
};

// The encoder's input: the whole source in memory.
struct CInStreamMemory {
  ISeqInStream base;  // must be first
  const uint8_t* data;
  uint64_t size;
  uint64_t position = 0;

  CInStreamMemory(const uint8_t* d, uint64_t n) : base{&Read}, data(d), size(n) {}

  // Copies what is left, up to *length bytes; 0 bytes marks the end.
  static SRes Read(void* p, void* buffer, size_t* length) {
    auto* self = static_cast<CInStreamMemory*>(p);
    const uint64_t n = std::min<uint64_t>(*length, self->size - self->position);
    if (n) std::memcpy(buffer, self->data + self->position, n);
    self->position += n;
    *length = static_cast<size_t>(n);
    return SZ_OK;
  }
};

// The encoder's output: a fixed buffer. Bytes that do not fit set `overflow`
// and are refused, which makes the SDK stop with a write error.
struct COutStreamMemory {
  ISeqOutStream base;  // must be first
  uint8_t* buffer;
  uint64_t capacity;
  uint64_t position = 0;
  bool overflow = false;

  COutStreamMemory(uint8_t* b, uint64_t n) : base{&Write}, buffer(b), capacity(n) {}

  static size_t Write(void* p, const void* data, size_t length) {
    auto* self = static_cast<COutStreamMemory*>(p);
    if (length > self->capacity - self->position) {
      self->overflow = true;
      return 0;
    }
    if (length) std::memcpy(self->buffer + self->position, data, length);
    self->position += length;
    return length;
  }
  bool WriteByte(uint8_t value) { return Write(this, &value, 1) == 1; }
};

}  // namespace

namespace NCompress::NLZMA {
namespace {

// Coder property ids, as the encoder takes them.
constexpr uint32_t kDictionarySize = 0x400;
constexpr uint32_t kNumFastBytes = 0x450;
constexpr uint32_t kAlgorithm = 0x470;  // 0 fast, anything else the normal (optimal parsing) mode

struct CoderProperty {
  uint32_t id;
  uint32_t value;
};

// The encoder object: owns one SDK encoder; the SDK's defaults stand for every
// property that is not set.
class CEncoder {
 public:
  explicit CEncoder(SzAlloc* alloc) : m_alloc(alloc), m_handle(LzmaEnc_Create(&alloc->base)) {
    LzmaEncProps_Init(&m_props);
  }
  ~CEncoder() {
    if (m_handle) LzmaEnc_Destroy(m_handle, &m_alloc->base, &m_alloc->base);
  }
  CEncoder(const CEncoder&) = delete;
  CEncoder& operator=(const CEncoder&) = delete;

  // False for an unknown id, a value the SDK refuses, or no encoder.
  bool SetCoderProperties(const CoderProperty* properties, size_t count) {
    if (!m_handle) return false;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t value = properties[i].value;
      switch (properties[i].id) {
        case kDictionarySize: m_props.dictSize = value; break;
        case kNumFastBytes: m_props.fb = static_cast<int>(value); break;
        case kAlgorithm: m_props.algo = value ? 1 : 0; break;
        default: return false;
      }
    }
    return LzmaEnc_SetProps(m_handle, &m_props) == SZ_OK;
  }

  bool WriteCoderProperties(COutStreamMemory* out) {
    Byte properties[LZMA_PROPS_SIZE];
    SizeT size = sizeof(properties);
    return LzmaEnc_WriteProperties(m_handle, properties, &size) == SZ_OK &&
           COutStreamMemory::Write(out, properties, size) == size;
  }

  bool Code(CInStreamMemory* in, COutStreamMemory* out) {
    return LzmaEnc_Encode(m_handle, &out->base, &in->base, nullptr, &m_alloc->base, &m_alloc->base) == SZ_OK;
  }

 private:
  SzAlloc* m_alloc;
  CLzmaEncHandle m_handle;
  CLzmaEncProps m_props;
};

}  // namespace
}  // namespace NCompress::NLZMA

int LzmaMemEncode(const uint8_t* src, uint64_t srcLength, uint8_t* dst, uint64_t capacity, uint32_t* produced,
                  AllocFunction allocate, FreeFunction release) {
  using namespace NCompress::NLZMA;
  *produced = 0;

  // The smallest power of two above the length, at most 64 MiB.
  uint32_t dictionary = 1;
  for (uint64_t n = srcLength; n != 0 && dictionary <= kMaxDictionaryDoubling; n >>= 1) dictionary <<= 1;

  SzAlloc alloc(allocate, release);
  CEncoder encoder(&alloc);
  const CoderProperty properties[] = {{kAlgorithm, 2}, {kDictionarySize, dictionary}, {kNumFastBytes, 64}};
  if (!encoder.SetCoderProperties(properties, std::size(properties))) return -1;

  CInStreamMemory in(src, srcLength);
  COutStreamMemory out(dst, capacity);
  bool ok = out.WriteByte(0) && encoder.WriteCoderProperties(&out);
  for (int i = 0; ok && i < 8; ++i) ok = out.WriteByte(static_cast<uint8_t>(srcLength >> (8 * i)));
  ok = ok && encoder.Code(&in, &out);

  *produced = out.position > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(out.position);
  if (out.overflow) return 1;
  return ok ? 0 : -1;
}

bool LzmaMemDecode(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t capacity, uint32_t* produced,
                   AllocFunction allocate, FreeFunction release) {
  if (srcLength < kHeaderSize) return false;
  *produced = 0;
  if (src[0] != 0) return false;

  SzAlloc alloc(allocate, release);
  SizeT outLength = capacity;
  SizeT inLength = srcLength - kHeaderSize;
  ELzmaStatus status;
  // The decoder's dictionary is dst itself: only the probability model (sized
  // by lc and lp, at most a few MiB) is allocated.
  if (LzmaDecode(dst, &outLength, src + kHeaderSize, &inLength, src + 1, LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status,
                 &alloc.base) != SZ_OK)
    return false;
  *produced = static_cast<uint32_t>(outLength);
  return true;
}

bool LzmaCompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength, uint8_t) {
  StartZlibAllocBuffer();
  uint32_t produced = 0;
  if (LzmaMemEncode(static_cast<const uint8_t*>(src), srcLength, static_cast<uint8_t*>(dst), *dstLength, &produced,
                    alloc_wrap, free_wrap) != 0 ||
      produced >= *dstLength)
    return false;
  *dstLength = produced;
  return true;
}

bool LzmaDecompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength) {
  StartZlibAllocBuffer();
  uint32_t produced = 0;
  if (!LzmaMemDecode(static_cast<const uint8_t*>(src), srcLength, static_cast<uint8_t*>(dst), *dstLength, &produced,
                     alloc_wrap, free_wrap))
    return false;
  *dstLength = produced;
  return true;
}

}  // namespace System_SComp
