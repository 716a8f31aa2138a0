// The zero-run coding (type 0x20): the engine's own coder for data with long
// stretches of zero bytes, such as sector checksum tables of sparse files.
//
//   u32 big-endian   decoded length D
//   codes            c >= 0x80: c - 0x7F literal bytes follow (1 to 128)
//                    c <  0x80: c + 3 zero bytes (3 to 130)
//
// Every run is cut to the bytes still missing from D, which lets the encoder
// close a block with one short code (0x7F or 0xFF) whatever its true count.
#include "Packages/Karvel/Codecs/Coders.h"

#include <algorithm>
#include <cstring>

namespace System_SComp {

namespace {

constexpr uint32_t kHeaderSize = 4;
constexpr uint32_t kMaxLiterals = 128;
constexpr uint32_t kMinZeros = 3;
constexpr uint32_t kMaxZeros = 130;
constexpr uint8_t kLiteralBase = 0x80;  // code of a single literal

// Writes codes into dst while they stay below the capacity; the first code
// that would reach it makes the whole encoding give up.
class CodeWriter {
 public:
  CodeWriter(uint8_t* dst, uint32_t capacity) : m_dst(dst), m_capacity(capacity) {}

  bool Put(uint8_t code, const uint8_t* literals = nullptr, uint32_t count = 0) {
    if (!m_ok || uint64_t{m_length} + 1 + count >= m_capacity) return m_ok = false;
    m_dst[m_length++] = code;
    if (count) std::memcpy(m_dst + m_length, literals, count);
    m_length += count;
    return true;
  }
  bool Literals(const uint8_t* p, uint32_t n) {
    while (n >= kMaxLiterals + 2) {
      Put(kLiteralBase + kMaxLiterals - 1, p, kMaxLiterals);
      p += kMaxLiterals;
      n -= kMaxLiterals;
    }
    // 129 would leave a single byte after a full code; split it 1 + 128.
    if (n == kMaxLiterals + 1) {
      Put(kLiteralBase, p, 1);
      ++p;
      --n;
    }
    if (n) Put(static_cast<uint8_t>(kLiteralBase + n - 1), p, n);
    return m_ok;
  }
  // Codes a run of zeros and returns the part shorter than 3 that is left.
  uint32_t Zeros(uint32_t n) {
    while (n >= kMaxZeros + 4) {
      Put(kMaxZeros - kMinZeros);
      n -= kMaxZeros;
    }
    // 131 to 133 cannot be one code; 3 first leaves 128 to 130.
    if (n > kMaxZeros) {
      Put(0);
      n -= kMinZeros;
    }
    if (n >= kMinZeros) {
      Put(static_cast<uint8_t>(n - kMinZeros));
      n = 0;
    }
    return n;
  }
  void Header(uint32_t length) {
    for (int shift = 24; shift >= 0; shift -= 8) m_dst[m_length++] = static_cast<uint8_t>(length >> shift);
  }

  bool ok() const { return m_ok; }
  uint32_t length() const { return m_length; }

 private:
  uint8_t* m_dst;
  uint32_t m_capacity;
  uint32_t m_length = 0;
  bool m_ok = true;
};

}  // namespace

bool RLEZeroCompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength, uint8_t) {
  if (*dstLength <= kHeaderSize) return false;
  const auto* s = static_cast<const uint8_t*>(src);
  CodeWriter out(static_cast<uint8_t*>(dst), *dstLength);
  out.Header(srcLength);

  uint32_t i = 0;
  while (srcLength - i > 3 && out.ok()) {
    // The literal stretch runs up to the next run of three or more zeros, or
    // up to the zeros that end the source, however few.
    uint32_t run = i, zeros;
    for (;;) {
      zeros = 0;
      while (run + zeros < srcLength && s[run + zeros] == 0) ++zeros;
      if (run + zeros == srcLength || zeros >= kMinZeros) break;
      run += zeros + 1;
    }
    out.Literals(s + i, run - i);
    i = run + zeros - out.Zeros(zeros);
  }

  // At most three bytes are left: one code covers them, cut by the decoder.
  const uint32_t left = srcLength - i;
  if (left && out.ok()) {
    if (std::all_of(s + i, s + srcLength, [](uint8_t b) { return b == 0; }))
      out.Put(kMaxZeros - kMinZeros);
    else
      out.Put(kLiteralBase + kMaxLiterals - 1, s + i, left);
  }
  if (!out.ok()) return false;
  *dstLength = out.length();
  return true;
}

bool RLEZeroDecompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength) {
  if (srcLength <= kHeaderSize) return false;
  const auto* s = static_cast<const uint8_t*>(src);
  const uint32_t decoded = uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3];
  if (decoded > *dstLength) return false;

  auto* out = static_cast<uint8_t*>(dst);
  uint32_t produced = 0;
  for (uint32_t pos = kHeaderSize; pos < srcLength;) {
    const uint8_t code = s[pos++];
    const uint32_t missing = decoded - produced;
    if (code >= kLiteralBase) {
      const uint32_t n = std::min<uint32_t>(code - kLiteralBase + 1, missing);
      if (n > srcLength - pos) return false;  // the literals would run past the block
      if (n) std::memcpy(out + produced, s + pos, n);
      pos += n;
      produced += n;
    } else {
      const uint32_t n = std::min<uint32_t>(code + kMinZeros, missing);
      if (n) std::memset(out + produced, 0, n);
      produced += n;
    }
  }
  // Codes that end short of the announced length would leave bytes unwritten.
  if (produced != decoded) return false;
  *dstLength = decoded;
  return true;
}

}  // namespace System_SComp
