// SHA-1 (FIPS 180-1). Two block transforms behind one entry point: the
// processor's SHA extensions when it has them (checked once through CPUID),
// otherwise fully unrolled scalar rounds over a rolling 16-word schedule.
#include "Tarnwick/Util/Digest.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TARNWICK_SHA_X86 1
#endif

#include "BlockHash.h"
#include "Endian.h"

namespace {

inline uint32_t Schedule(uint32_t w[16], int i) {
  const uint32_t v = std::rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
  w[i & 15] = v;
  return v;
}

inline void RoundCh(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t w, uint32_t k) {
  e += std::rotl(a, 5) + (d ^ (b & (c ^ d))) + w + k;
  b = std::rotl(b, 30);
}

inline void RoundParity(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t w, uint32_t k) {
  e += std::rotl(a, 5) + (b ^ c ^ d) + w + k;
  b = std::rotl(b, 30);
}

inline void RoundMaj(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t w, uint32_t k) {
  // Majority as (b & c) + (d & (b ^ c)): the two masks never overlap.
  e += std::rotl(a, 5) + (b & c) + (d & (b ^ c)) + w + k;
  b = std::rotl(b, 30);
}

void TransformScalar(uint32_t* state, const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  uint32_t w[16];
  for (; blocks != 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) w[i] = System_Util::Load32BE(data + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;

    RoundCh(a, b, c, d, e, w[0], 0x5a827999);
    RoundCh(e, a, b, c, d, w[1], 0x5a827999);
    RoundCh(d, e, a, b, c, w[2], 0x5a827999);
    RoundCh(c, d, e, a, b, w[3], 0x5a827999);
    RoundCh(b, c, d, e, a, w[4], 0x5a827999);
    RoundCh(a, b, c, d, e, w[5], 0x5a827999);
    RoundCh(e, a, b, c, d, w[6], 0x5a827999);
    RoundCh(d, e, a, b, c, w[7], 0x5a827999);
    RoundCh(c, d, e, a, b, w[8], 0x5a827999);
    RoundCh(b, c, d, e, a, w[9], 0x5a827999);
    RoundCh(a, b, c, d, e, w[10], 0x5a827999);
    RoundCh(e, a, b, c, d, w[11], 0x5a827999);
    RoundCh(d, e, a, b, c, w[12], 0x5a827999);
    RoundCh(c, d, e, a, b, w[13], 0x5a827999);
    RoundCh(b, c, d, e, a, w[14], 0x5a827999);
    RoundCh(a, b, c, d, e, w[15], 0x5a827999);
    RoundCh(e, a, b, c, d, Schedule(w, 16), 0x5a827999);
    RoundCh(d, e, a, b, c, Schedule(w, 17), 0x5a827999);
    RoundCh(c, d, e, a, b, Schedule(w, 18), 0x5a827999);
    RoundCh(b, c, d, e, a, Schedule(w, 19), 0x5a827999);

    RoundParity(a, b, c, d, e, Schedule(w, 20), 0x6ed9eba1);
    RoundParity(e, a, b, c, d, Schedule(w, 21), 0x6ed9eba1);
    RoundParity(d, e, a, b, c, Schedule(w, 22), 0x6ed9eba1);
    RoundParity(c, d, e, a, b, Schedule(w, 23), 0x6ed9eba1);
    RoundParity(b, c, d, e, a, Schedule(w, 24), 0x6ed9eba1);
    RoundParity(a, b, c, d, e, Schedule(w, 25), 0x6ed9eba1);
    RoundParity(e, a, b, c, d, Schedule(w, 26), 0x6ed9eba1);
    RoundParity(d, e, a, b, c, Schedule(w, 27), 0x6ed9eba1);
    RoundParity(c, d, e, a, b, Schedule(w, 28), 0x6ed9eba1);
    RoundParity(b, c, d, e, a, Schedule(w, 29), 0x6ed9eba1);
    RoundParity(a, b, c, d, e, Schedule(w, 30), 0x6ed9eba1);
    RoundParity(e, a, b, c, d, Schedule(w, 31), 0x6ed9eba1);
    RoundParity(d, e, a, b, c, Schedule(w, 32), 0x6ed9eba1);
    RoundParity(c, d, e, a, b, Schedule(w, 33), 0x6ed9eba1);
    RoundParity(b, c, d, e, a, Schedule(w, 34), 0x6ed9eba1);
    RoundParity(a, b, c, d, e, Schedule(w, 35), 0x6ed9eba1);
    RoundParity(e, a, b, c, d, Schedule(w, 36), 0x6ed9eba1);
    RoundParity(d, e, a, b, c, Schedule(w, 37), 0x6ed9eba1);
    RoundParity(c, d, e, a, b, Schedule(w, 38), 0x6ed9eba1);
    RoundParity(b, c, d, e, a, Schedule(w, 39), 0x6ed9eba1);

    RoundMaj(a, b, c, d, e, Schedule(w, 40), 0x8f1bbcdc);
    RoundMaj(e, a, b, c, d, Schedule(w, 41), 0x8f1bbcdc);
    RoundMaj(d, e, a, b, c, Schedule(w, 42), 0x8f1bbcdc);
    RoundMaj(c, d, e, a, b, Schedule(w, 43), 0x8f1bbcdc);
    RoundMaj(b, c, d, e, a, Schedule(w, 44), 0x8f1bbcdc);
    RoundMaj(a, b, c, d, e, Schedule(w, 45), 0x8f1bbcdc);
    RoundMaj(e, a, b, c, d, Schedule(w, 46), 0x8f1bbcdc);
    RoundMaj(d, e, a, b, c, Schedule(w, 47), 0x8f1bbcdc);
    RoundMaj(c, d, e, a, b, Schedule(w, 48), 0x8f1bbcdc);
    RoundMaj(b, c, d, e, a, Schedule(w, 49), 0x8f1bbcdc);
    RoundMaj(a, b, c, d, e, Schedule(w, 50), 0x8f1bbcdc);
    RoundMaj(e, a, b, c, d, Schedule(w, 51), 0x8f1bbcdc);
    RoundMaj(d, e, a, b, c, Schedule(w, 52), 0x8f1bbcdc);
    RoundMaj(c, d, e, a, b, Schedule(w, 53), 0x8f1bbcdc);
    RoundMaj(b, c, d, e, a, Schedule(w, 54), 0x8f1bbcdc);
    RoundMaj(a, b, c, d, e, Schedule(w, 55), 0x8f1bbcdc);
    RoundMaj(e, a, b, c, d, Schedule(w, 56), 0x8f1bbcdc);
    RoundMaj(d, e, a, b, c, Schedule(w, 57), 0x8f1bbcdc);
    RoundMaj(c, d, e, a, b, Schedule(w, 58), 0x8f1bbcdc);
    RoundMaj(b, c, d, e, a, Schedule(w, 59), 0x8f1bbcdc);

    RoundParity(a, b, c, d, e, Schedule(w, 60), 0xca62c1d6);
    RoundParity(e, a, b, c, d, Schedule(w, 61), 0xca62c1d6);
    RoundParity(d, e, a, b, c, Schedule(w, 62), 0xca62c1d6);
    RoundParity(c, d, e, a, b, Schedule(w, 63), 0xca62c1d6);
    RoundParity(b, c, d, e, a, Schedule(w, 64), 0xca62c1d6);
    RoundParity(a, b, c, d, e, Schedule(w, 65), 0xca62c1d6);
    RoundParity(e, a, b, c, d, Schedule(w, 66), 0xca62c1d6);
    RoundParity(d, e, a, b, c, Schedule(w, 67), 0xca62c1d6);
    RoundParity(c, d, e, a, b, Schedule(w, 68), 0xca62c1d6);
    RoundParity(b, c, d, e, a, Schedule(w, 69), 0xca62c1d6);
    RoundParity(a, b, c, d, e, Schedule(w, 70), 0xca62c1d6);
    RoundParity(e, a, b, c, d, Schedule(w, 71), 0xca62c1d6);
    RoundParity(d, e, a, b, c, Schedule(w, 72), 0xca62c1d6);
    RoundParity(c, d, e, a, b, Schedule(w, 73), 0xca62c1d6);
    RoundParity(b, c, d, e, a, Schedule(w, 74), 0xca62c1d6);
    RoundParity(a, b, c, d, e, Schedule(w, 75), 0xca62c1d6);
    RoundParity(e, a, b, c, d, Schedule(w, 76), 0xca62c1d6);
    RoundParity(d, e, a, b, c, Schedule(w, 77), 0xca62c1d6);
    RoundParity(c, d, e, a, b, Schedule(w, 78), 0xca62c1d6);
    RoundParity(b, c, d, e, a, Schedule(w, 79), 0xca62c1d6);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  state[4] = e;
  // The schedule words are derived from the message: leave none behind.
  volatile uint32_t* wipe = w;
  for (int i = 0; i < 16; ++i) wipe[i] = 0;
}

#ifdef TARNWICK_SHA_X86
// The schedule lives in vector registers only; there is nothing in memory to
// clear afterwards.
__attribute__((target("sha,sse4.1"))) void TransformSHANI(uint32_t* state, const uint8_t* data, size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abcdSaved = abcd;
    const __m128i eSaved = e0;
    __m128i e1;
    __m128i msg0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), mask);
    __m128i msg1, msg2, msg3;

    e0 = _mm_add_epi32(e0, msg0);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);

    msg1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), mask);
    e1 = _mm_sha1nexte_epu32(e1, msg1);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    msg0 = _mm_sha1msg1_epu32(msg0, msg1);

    msg2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), mask);
    e0 = _mm_sha1nexte_epu32(e0, msg2);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    msg1 = _mm_sha1msg1_epu32(msg1, msg2);
    msg0 = _mm_xor_si128(msg0, msg2);

    msg3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), mask);
    e1 = _mm_sha1nexte_epu32(e1, msg3);
    e0 = abcd;
    msg0 = _mm_sha1msg2_epu32(msg0, msg3);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    msg2 = _mm_sha1msg1_epu32(msg2, msg3);
    msg1 = _mm_xor_si128(msg1, msg3);

    e0 = _mm_sha1nexte_epu32(e0, msg0);
    e1 = abcd;
    msg1 = _mm_sha1msg2_epu32(msg1, msg0);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    msg3 = _mm_sha1msg1_epu32(msg3, msg0);
    msg2 = _mm_xor_si128(msg2, msg0);

    e1 = _mm_sha1nexte_epu32(e1, msg1);
    e0 = abcd;
    msg2 = _mm_sha1msg2_epu32(msg2, msg1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
    msg0 = _mm_sha1msg1_epu32(msg0, msg1);
    msg3 = _mm_xor_si128(msg3, msg1);

    e0 = _mm_sha1nexte_epu32(e0, msg2);
    e1 = abcd;
    msg3 = _mm_sha1msg2_epu32(msg3, msg2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 1);
    msg1 = _mm_sha1msg1_epu32(msg1, msg2);
    msg0 = _mm_xor_si128(msg0, msg2);

    e1 = _mm_sha1nexte_epu32(e1, msg3);
    e0 = abcd;
    msg0 = _mm_sha1msg2_epu32(msg0, msg3);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
    msg2 = _mm_sha1msg1_epu32(msg2, msg3);
    msg1 = _mm_xor_si128(msg1, msg3);

    e0 = _mm_sha1nexte_epu32(e0, msg0);
    e1 = abcd;
    msg1 = _mm_sha1msg2_epu32(msg1, msg0);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 1);
    msg3 = _mm_sha1msg1_epu32(msg3, msg0);
    msg2 = _mm_xor_si128(msg2, msg0);

    e1 = _mm_sha1nexte_epu32(e1, msg1);
    e0 = abcd;
    msg2 = _mm_sha1msg2_epu32(msg2, msg1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
    msg0 = _mm_sha1msg1_epu32(msg0, msg1);
    msg3 = _mm_xor_si128(msg3, msg1);

    e0 = _mm_sha1nexte_epu32(e0, msg2);
    e1 = abcd;
    msg3 = _mm_sha1msg2_epu32(msg3, msg2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
    msg1 = _mm_sha1msg1_epu32(msg1, msg2);
    msg0 = _mm_xor_si128(msg0, msg2);

    e1 = _mm_sha1nexte_epu32(e1, msg3);
    e0 = abcd;
    msg0 = _mm_sha1msg2_epu32(msg0, msg3);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 2);
    msg2 = _mm_sha1msg1_epu32(msg2, msg3);
    msg1 = _mm_xor_si128(msg1, msg3);

    e0 = _mm_sha1nexte_epu32(e0, msg0);
    e1 = abcd;
    msg1 = _mm_sha1msg2_epu32(msg1, msg0);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
    msg3 = _mm_sha1msg1_epu32(msg3, msg0);
    msg2 = _mm_xor_si128(msg2, msg0);

    e1 = _mm_sha1nexte_epu32(e1, msg1);
    e0 = abcd;
    msg2 = _mm_sha1msg2_epu32(msg2, msg1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 2);
    msg0 = _mm_sha1msg1_epu32(msg0, msg1);
    msg3 = _mm_xor_si128(msg3, msg1);

    e0 = _mm_sha1nexte_epu32(e0, msg2);
    e1 = abcd;
    msg3 = _mm_sha1msg2_epu32(msg3, msg2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
    msg1 = _mm_sha1msg1_epu32(msg1, msg2);
    msg0 = _mm_xor_si128(msg0, msg2);

    e1 = _mm_sha1nexte_epu32(e1, msg3);
    e0 = abcd;
    msg0 = _mm_sha1msg2_epu32(msg0, msg3);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    msg2 = _mm_sha1msg1_epu32(msg2, msg3);
    msg1 = _mm_xor_si128(msg1, msg3);

    e0 = _mm_sha1nexte_epu32(e0, msg0);
    e1 = abcd;
    msg1 = _mm_sha1msg2_epu32(msg1, msg0);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
    msg3 = _mm_sha1msg1_epu32(msg3, msg0);
    msg2 = _mm_xor_si128(msg2, msg0);

    e1 = _mm_sha1nexte_epu32(e1, msg1);
    e0 = abcd;
    msg2 = _mm_sha1msg2_epu32(msg2, msg1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    msg3 = _mm_xor_si128(msg3, msg1);

    e0 = _mm_sha1nexte_epu32(e0, msg2);
    e1 = abcd;
    msg3 = _mm_sha1msg2_epu32(msg3, msg2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);

    e1 = _mm_sha1nexte_epu32(e1, msg3);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);

    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool HasSHAExtensions() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx >> 29) & 1;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx >> 9) & 1, sse41 = (ecx >> 19) & 1;
  return sha && ssse3 && sse41;
}
#endif

using Transform = void (*)(uint32_t*, const uint8_t*, size_t);

Transform ChooseTransform() {
#ifdef TARNWICK_SHA_X86
  if (HasSHAExtensions()) return TransformSHANI;
#endif
  return TransformScalar;
}

// Chosen once per process; the choice never changes afterwards.
void TransformSHA1(uint32_t* state, const uint8_t* data, size_t blocks) {
  static const Transform transform = ChooseTransform();
  transform(state, data, blocks);
}

}  // namespace

namespace System_Util {
// For the tests, which check both transforms against each other.
void SHA1TransformScalar(uint32_t* state, const uint8_t* data, size_t blocks) { TransformScalar(state, data, blocks); }
void SHA1TransformChosen(uint32_t* state, const uint8_t* data, size_t blocks) { TransformSHA1(state, data, blocks); }
}  // namespace System_Util

namespace Tarnwick::Util {

void CryptoSHA1::Process(uint32_t state[5], const uint8_t block[64]) { TransformSHA1(state, block, 1); }

void SHA1::Prepare() {
  m_bits[0] = m_bits[1] = 0;
  m_state[0] = 0x67452301;
  m_state[1] = 0xefcdab89;
  m_state[2] = 0x98badcfe;
  m_state[3] = 0x10325476;
  m_state[4] = 0xc3d2e1f0;
}

void SHA1::Process(const void* data, uint32_t length) {
  System_Util::AppendToBlocks(m_bits, m_state, m_block, data, length, TransformSHA1);
}

void SHA1::Process(const char* text) {
  if (text) System_Util::AppendToBlocks(m_bits, m_state, m_block, text, std::strlen(text), TransformSHA1);
}

void SHA1::Finish(Digest<20>& digest) {
  System_Util::FinishBlocks(m_bits, m_state, m_block, true, TransformSHA1);
  for (int i = 0; i < 5; ++i) System_Util::Store32BE(digest.bytes + 4 * i, m_state[i]);
}

void SHA1::Hash(Digest<20>& digest, const void* data, uint32_t length) {
  SHA1 context;
  context.Prepare();
  context.Process(data, length);
  context.Finish(digest);
}

void SHA1::Hash(Digest<20>& digest, const char* text) {
  SHA1 context;
  context.Prepare();
  context.Process(text);
  context.Finish(digest);
}

}  // namespace Tarnwick::Util
