// The decoder of the PKWARE Data Compression Library's implode format (type
// 0x08, and every sector of files stored with it). The engine only reads this
// format; it never writes it.
//
// The bit stream is read from the least significant bit of each byte up. A 0
// bit starts a literal (8 plain bits or a literal code), a 1 bit a copy: a
// length code with extra bits, then a distance code with 2 (for length 2) or
// k low bits. Length 519 ends the stream. The three prefix codes are fixed
// canonical Huffman codes whose bits arrive most significant first, inverted.
// Output goes through a 4096-byte window, handed to the sink whenever it fills.
#include "Packages/Karvel/Codecs/BlockCompression.h"
#include "Packages/Karvel/Codecs/Coders.h"

#include <cstring>

namespace System_SComp {

namespace {

// ---- The fixed codes, as count-per-length and symbol tables ----

// Symbols first..last all have codes of `bits` bits.
struct CodeRun {
  uint8_t bits, first, last;
};

template <size_t Symbols, int MaxBits>
struct Huffman {
  static constexpr int kMaxBits = MaxBits;
  uint16_t count[MaxBits + 1];  // codes of each length
  uint8_t symbol[Symbols];      // symbols in code order: by length, then value
};

template <size_t Symbols, int MaxBits, size_t Runs>
constexpr Huffman<Symbols, MaxBits> BuildCode(const CodeRun (&runs)[Runs]) {
  uint8_t bits[Symbols] = {};
  for (const CodeRun& run : runs)
    for (size_t s = run.first; s <= run.last; ++s) bits[s] = run.bits;
  Huffman<Symbols, MaxBits> code{};
  for (uint8_t b : bits) ++code.count[b];
  size_t next = 0;
  for (int length = 1; length <= MaxBits; ++length)
    for (size_t s = 0; s < Symbols; ++s)
      if (bits[s] == length) code.symbol[next++] = static_cast<uint8_t>(s);
  return code;
}

// Every symbol has a code and the code leaves no bit pattern unused, so a
// decode always ends on a symbol within kMaxBits bits.
template <class Code>
constexpr bool IsComplete(const Code& code) {
  if (code.count[0] != 0) return false;
  int64_t open = 1;
  for (int length = 1; length <= Code::kMaxBits; ++length) {
    open = open * 2 - code.count[length];
    if (open < 0) return false;
  }
  return open == 0;
}

constexpr CodeRun kLengthRuns[] = {{2, 0, 0}, {3, 1, 3}, {4, 4, 6}, {5, 7, 10}, {6, 11, 13}, {7, 14, 15}};

constexpr CodeRun kDistanceRuns[] = {{2, 0x00, 0x00}, {4, 0x01, 0x02}, {5, 0x03, 0x06},
                                     {6, 0x07, 0x15}, {7, 0x16, 0x2F}, {8, 0x30, 0x3F}};

constexpr CodeRun kLiteralRuns[] = {
    {4, 0x20, 0x20},
    {5, 0x45, 0x45}, {5, 0x61, 0x61}, {5, 0x65, 0x65}, {5, 0x69, 0x69}, {5, 0x6C, 0x6C}, {5, 0x6E, 0x6F},
    {5, 0x72, 0x75},
    {6, 0x2D, 0x2D}, {6, 0x31, 0x31}, {6, 0x41, 0x41}, {6, 0x43, 0x44}, {6, 0x49, 0x49}, {6, 0x4C, 0x4C},
    {6, 0x4E, 0x4F}, {6, 0x52, 0x54}, {6, 0x62, 0x64}, {6, 0x66, 0x68}, {6, 0x6D, 0x6D}, {6, 0x70, 0x70},
    {7, 0x0A, 0x0A}, {7, 0x0D, 0x0D}, {7, 0x28, 0x29}, {7, 0x2C, 0x2C}, {7, 0x2E, 0x2E}, {7, 0x30, 0x30},
    {7, 0x32, 0x35}, {7, 0x37, 0x38}, {7, 0x3D, 0x3D}, {7, 0x42, 0x42}, {7, 0x46, 0x46}, {7, 0x4D, 0x4D},
    {7, 0x50, 0x50}, {7, 0x55, 0x55}, {7, 0x6B, 0x6B}, {7, 0x77, 0x77},
    {8, 0x09, 0x09}, {8, 0x22, 0x22}, {8, 0x27, 0x27}, {8, 0x2A, 0x2A}, {8, 0x2F, 0x2F}, {8, 0x36, 0x36},
    {8, 0x39, 0x3A}, {8, 0x47, 0x48}, {8, 0x57, 0x57}, {8, 0x5B, 0x5B}, {8, 0x5F, 0x5F}, {8, 0x76, 0x76},
    {8, 0x78, 0x79},
    {9, 0x2B, 0x2B}, {9, 0x3E, 0x3E}, {9, 0x4B, 0x4B}, {9, 0x56, 0x56}, {9, 0x58, 0x59}, {9, 0x5D, 0x5D},
    {10, 0x21, 0x21}, {10, 0x24, 0x24}, {10, 0x26, 0x26}, {10, 0x71, 0x71}, {10, 0x7A, 0x7A},
    {11, 0x00, 0x00}, {11, 0x3C, 0x3C}, {11, 0x3F, 0x3F}, {11, 0x4A, 0x4A}, {11, 0x51, 0x51}, {11, 0x5A, 0x5A},
    {11, 0x5C, 0x5C}, {11, 0x6A, 0x6A}, {11, 0x7B, 0x7C},
    {12, 0x01, 0x08}, {12, 0x0B, 0x0C}, {12, 0x0E, 0x19}, {12, 0x1B, 0x1F}, {12, 0x23, 0x23}, {12, 0x25, 0x25},
    {12, 0x3B, 0x3B}, {12, 0x40, 0x40}, {12, 0x5E, 0x5E}, {12, 0x60, 0x60}, {12, 0x7D, 0x7F}, {12, 0xB0, 0xDF},
    {12, 0xE1, 0xE1}, {12, 0xE5, 0xE5}, {12, 0xE9, 0xE9}, {12, 0xEE, 0xEE}, {12, 0xF2, 0xF4},
    {13, 0x1A, 0x1A}, {13, 0x80, 0xAF}, {13, 0xE0, 0xE0}, {13, 0xE2, 0xE4}, {13, 0xE6, 0xE8}, {13, 0xEA, 0xED},
    {13, 0xEF, 0xF1}, {13, 0xF5, 0xFF},
};

constexpr auto kLengthCode = BuildCode<16, 7>(kLengthRuns);
constexpr auto kDistanceCode = BuildCode<64, 8>(kDistanceRuns);
constexpr auto kLiteralCode = BuildCode<256, 13>(kLiteralRuns);
static_assert(IsComplete(kLengthCode) && IsComplete(kDistanceCode) && IsComplete(kLiteralCode));

constexpr uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr unsigned kEndLength = 519;
constexpr unsigned kWindowSize = 4096;

// ---- The decoder ----

class Exploder {
 public:
  Exploder(BlastRead read, void* readContext, BlastWrite write, void* writeContext)
      : m_read(read), m_readContext(readContext), m_write(write), m_writeContext(writeContext) {}

  int Run() {
    const unsigned mode = Bits(8);
    const unsigned dictionaryBits = Bits(8);
    if (m_exhausted) return kBlastInputExhausted;
    if (mode > 1) return kBlastBadLiteralMode;
    if (dictionaryBits < 4 || dictionaryBits > 6) return kBlastBadDictionary;

    for (;;) {
      if (Bits(1) == 0) {
        const unsigned literal = mode ? Decode(kLiteralCode) : Bits(8);
        if (m_exhausted) return kBlastInputExhausted;
        if (!Put(static_cast<uint8_t>(literal))) return kBlastOutputRefused;
        continue;
      }
      const unsigned symbol = Decode(kLengthCode);
      const unsigned length = kLengthBase[symbol] + Bits(kLengthExtra[symbol]);
      if (m_exhausted) return kBlastInputExhausted;
      if (length == kEndLength) break;
      const unsigned lowBits = length == 2 ? 2 : dictionaryBits;
      unsigned distance = Decode(kDistanceCode) << lowBits;
      distance += Bits(lowBits) + 1;
      if (m_exhausted) return kBlastInputExhausted;
      if (!m_wrapped && distance > m_next) return kBlastDistanceTooFar;
      for (unsigned i = 0; i < length; ++i)
        if (!Put(m_window[(m_next - distance) & (kWindowSize - 1)])) return kBlastOutputRefused;
    }
    if (m_next && m_write(m_writeContext, m_window, m_next)) return kBlastOutputRefused;
    return kBlastOk;
  }

 private:
  // The next n bits (n <= 16), first bit lowest. Past the end of the input
  // the bits read as 0 and the exhausted flag is set; callers check it before
  // they act on what they read.
  unsigned Bits(unsigned n) {
    while (m_bitCount < n) {
      if (m_left == 0) {
        m_left = m_exhausted ? 0 : m_read(m_readContext, &m_in);
        if (m_left == 0) {
          m_exhausted = true;
          return 0;
        }
      }
      m_bitBuffer |= uint32_t{*m_in++} << m_bitCount;
      --m_left;
      m_bitCount += 8;
    }
    const unsigned value = m_bitBuffer & ((1u << n) - 1);
    m_bitBuffer >>= n;
    m_bitCount -= n;
    return value;
  }

  // One symbol of a canonical code: walk the lengths, comparing the code read
  // so far with the first code of each length.
  template <class Code>
  unsigned Decode(const Code& code) {
    int value = 0, first = 0, index = 0;
    for (int length = 1; length <= Code::kMaxBits; ++length) {
      value |= static_cast<int>(Bits(1) ^ 1);
      const int count = code.count[length];
      if (value - first < count) return code.symbol[index + value - first];
      index += count;
      first = (first + count) << 1;
      value <<= 1;
    }
    return 0;  // unreachable for a complete code
  }

  bool Put(uint8_t byte) {
    m_window[m_next++] = byte;
    if (m_next < kWindowSize) return true;
    m_next = 0;
    m_wrapped = true;
    return m_write(m_writeContext, m_window, kWindowSize) == 0;
  }

  BlastRead m_read;
  void* m_readContext;
  BlastWrite m_write;
  void* m_writeContext;

  const unsigned char* m_in = nullptr;
  unsigned m_left = 0;
  bool m_exhausted = false;
  uint32_t m_bitBuffer = 0;
  unsigned m_bitCount = 0;

  unsigned m_next = 0;     // next free byte of the window
  bool m_wrapped = false;  // the window has been filled (and handed over) once
  unsigned char m_window[kWindowSize];
};

}  // namespace

int blast(BlastRead read, void* readContext, BlastWrite write, void* writeContext) {
  return Exploder(read, readContext, write, writeContext).Run();
}

unsigned PkwareBufferRead(void* source, const unsigned char** buffer) {
  auto* s = static_cast<PkwareSource*>(source);
  if (s->handedOver) return 0;
  s->handedOver = true;
  *buffer = s->data;
  return s->length;
}

int PkwareBufferWrite(void* sink, unsigned char* data, unsigned length) {
  auto* s = static_cast<PkwareSink*>(sink);
  if (length > s->capacity - s->written) return 1;
  std::memcpy(s->data + s->written, data, length);
  s->written += length;
  return 0;
}

bool PkwareDecompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength) {
  // Output is appended while input is still being read: decode beside the
  // source when the two share bytes.
  const uint32_t stagingSize = Overlaps(dst, *dstLength, src, srcLength) ? *dstLength : 0;
  Scratch staging(stagingSize);
  if (staging.Count() != stagingSize) return false;
  auto* out = stagingSize ? staging.Data() : static_cast<unsigned char*>(dst);
  PkwareSource source{static_cast<const unsigned char*>(src), srcLength, false};
  PkwareSink sink{out, *dstLength, 0};
  if (blast(PkwareBufferRead, &source, PkwareBufferWrite, &sink) != kBlastOk) return false;
  if (stagingSize) std::memcpy(dst, out, sink.written);
  *dstLength = sink.written;
  return true;
}

bool PkwareCompress(void*, uint32_t*, const void*, uint32_t, uint8_t) { return false; }

}  // namespace System_SComp
