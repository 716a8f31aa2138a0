// SHA-1 (FIPS 180-1). Three block transforms behind one entry point, chosen
// once through CPUID: the processor's SHA extensions when it has them; else
// (on x86) scalar rounds over a message schedule computed four words at a
// time in vector registers; elsewhere fully unrolled scalar rounds over a
// rolling 16-word schedule.
#include "Tarnwick/Util/Digest.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <string.h>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Defined only on x86, where CPUID and the intrinsics exist. Elsewhere the SHA extension and
// vector code drops out, ChooseTransform returns the scalar transform, and the three getters near
// the end return null.
#define TARNWICK_SHA_X86 1
#endif

#include "BlockHash.h"
#include "Endian.h"
#include "SHA1Transforms.h"

namespace {

// The window holds the last 16 schedule words, W[t] at index t mod 16. Adding 13, 8 and 2 modulo
// 16 therefore reaches back 3, 8 and 14 words, and the slot itself still holds W[t-16]. For i = 16
// it combines w[13], w[8], w[2] and w[0], then overwrites w[0], so each i must be asked for once
// and in ascending order.
inline uint32_t Schedule(uint32_t w[16], int i) {
  const uint32_t v = std::rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
  w[i & 15] = v;
  return v;
}

// The expression takes the bit of c where b is 1 and the bit of d where b is 0. With b = 1, c = 0,
// d = 1 it gives 1 ^ (1 & 1) = 0, the bit of c. The round's result is left in e and b is rotated
// in place, so no values move between variables.
inline void RoundCh(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t w, uint32_t k) {
  e += std::rotl(a, 5) + (d ^ (b & (c ^ d))) + w + k;
  b = std::rotl(b, 30);
}

// Serves rounds 20-39 and 60-79, which share this function and differ only in k.
inline void RoundParity(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t w, uint32_t k) {
  e += std::rotl(a, 5) + (b ^ c ^ d) + w + k;
  b = std::rotl(b, 30);
}

inline void RoundMaj(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t w, uint32_t k) {
  // Majority as (b & c) + (d & (b ^ c)): the two masks never overlap.
  e += std::rotl(a, 5) + (b & c) + (d & (b ^ c)) + w + k;
  b = std::rotl(b, 30);
}

// The running state stays in locals across blocks and is written back once after the last one;
// zero blocks leave it unchanged.
void TransformScalar(uint32_t* state, const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  uint32_t w[16];
  for (; blocks != 0; --blocks, data += 64) {
    // SHA-1 reads the message as big-endian words, so the bytes 00 00 00 01 must load as 1 on
    // every host.
    for (int i = 0; i < 16; ++i) w[i] = System_Util::Load32BE(data + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;

    // Each call shifts the five arguments by one place instead of moving the values: round 0
    // leaves its result in e, so round 1 passes e as its a. The pattern repeats every five rounds,
    // and one argument out of place changes the digest.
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
    // From round 16 on, words are derived as they are consumed. Schedule(w, 16) replaces w[0],
    // which round 0 has already used.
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

    // Eighty rounds are sixteen full turns of the five names, so a to e stand for their own words
    // again and the block's starting values can be added directly. The sums wrap modulo 2^32, as
    // SHA-1 requires, and start the next block.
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
  // Writing through the volatile pointer keeps the compiler from dropping stores to an array that
  // is not read again.
  for (int i = 0; i < 16; ++i) wipe[i] = 0;
}

#ifdef TARNWICK_SHA_X86
// The schedule lives in vector registers only; there is nothing in memory to
// clear afterwards.
__attribute__((target("sha,sse4.1"))) void TransformSHANI(uint32_t* state, const uint8_t* data, size_t blocks) {
  // Reverses all 16 bytes of a load. That makes each word big-endian and puts the earliest one in
  // the top lane, where the SHA instructions expect it: message byte 0 becomes the highest byte of
  // lane 3.
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // 0x1B reverses the four lanes, so a, from state[0], sits in the top lane and d in the lowest.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  // E occupies the top lane only. The other lanes must be zero, because the first addition of a
  // block adds all four message words to this register.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abcdSaved = abcd;
    const __m128i eSaved = e0;
    __m128i e1;
    __m128i msg0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), mask);
    __m128i msg1, msg2, msg3;

    // The first group takes E as it stands, so a plain addition is enough. Later groups get E from
    // sha1nexte, which rotates the a of four rounds earlier by 30 and adds it to the top message
    // word.
    e0 = _mm_add_epi32(e0, msg0);
    // Copied before the rounds replace abcd, because the next sha1nexte derives E from this a. e0
    // and e1 swap parts from one group to the next.
    e1 = abcd;
    // Four rounds at once. The immediate selects function and constant: 0 for rounds 0-19, 1 for
    // 20-39, 2 for 40-59 and 3 for 60-79, so it changes after every five calls.
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);

    msg1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), mask);
    e1 = _mm_sha1nexte_epu32(e1, msg1);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    // Words 16-19 are built inside msg0 in three steps: sha1msg1 combines W[t-16] with W[t-14],
    // the xor with msg2 brings in W[t-8], and sha1msg2 brings in W[t-3] and rotates by 1. Each
    // step needs a later message group, which fixes the order. The other registers go through the
    // same cycle, each one group later.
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

    // Rounds 16-19, the first on derived words. From here msg0 to msg3 act as a ring, each new
    // group replacing the words sixteen places back.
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
    // There is no sha1msg1 on msg0 in this group, since it would begin words 80-83, which no round
    // uses. Only msg2 and msg3 are still completed, for rounds 72-79.
    msg3 = _mm_xor_si128(msg3, msg1);

    e0 = _mm_sha1nexte_epu32(e0, msg2);
    e1 = abcd;
    msg3 = _mm_sha1msg2_epu32(msg3, msg2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);

    e1 = _mm_sha1nexte_epu32(e1, msg3);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);

    // e0 holds abcd from before the last four rounds, so sha1nexte produces the final E and adds
    // the block's starting E in one instruction. The lower lanes come from eSaved and stay zero
    // for the next block.
    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  // Undoes the lane reversal made on entry, so state[0] receives a again.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// The vector schedule. Four schedule words at a time in SSE2 registers
// (every x86-64 processor has them): words 16-31 by the defining recurrence
// W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), whose W[t-3] term for
// the last word of a group of four is the group's own first word, taken as
// 0 and folded in afterwards as rotl2 of that word's sum; from word 32 on,
// the equivalent W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]), which
// has no term inside the group. The rounds consume W[t] + K[t]. Schedule and
// rounds are written out as one straight run per block, the schedule four
// groups ahead of the rounds, so the vector work fills the slots the rounds'
// dependency chain leaves idle.
namespace VectorSchedule {

// Indexed by group / 5, because twenty rounds are five groups of four: group 5, words 20-23, is
// the first to take the second constant.
constexpr uint32_t kConstants[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

template <int N>
__attribute__((always_inline)) inline __m128i Rotl(__m128i x) {
  // SSE2 and AVX have no packed rotate, so it is put together from two shifts.
  return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

// Words 2 and 3 of `low`, then 0 and 1 of `high`.
__attribute__((always_inline)) inline __m128i Middle(__m128i high, __m128i low) {
  // Selector 1 takes the upper half of the first operand and the lower half of the second. Groups
  // 1 and 0 give words 2, 3, 4 and 5, a window across two registers. The casts only change the
  // type.
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(low), _mm_castsi128_pd(high), 1));
}

// Schedule group G (words 4G to 4G+3), from the groups before it.
template <int G>
__attribute__((always_inline)) inline void Schedule(__m128i (&v)[20]) {
  // The second recurrence reaches back 32 words, so it can start only at group 8, which is word
  // 32.
  if constexpr (G < 8) {
    // For G = 4 the terms are words 13, 14, 15 and a zero, then words 8-11, 2-5 and 0-3.
    const __m128i x = _mm_xor_si128(_mm_xor_si128(_mm_srli_si128(v[G - 1], 4), v[G - 2]),
                                    _mm_xor_si128(Middle(v[G - 3], v[G - 4]), v[G - 4]));
    // With G = 4 and x0 the lowest lane of x, W[16] is rotl1(x0). W[19] still lacks rotl1(W[16]),
    // which equals rotl2(x0). Shifting x up by 12 bytes leaves x0 in the top lane and zeros below,
    // so only W[19] is corrected.
    v[G] = _mm_xor_si128(Rotl<1>(x), Rotl<2>(_mm_slli_si128(x, 12)));
  } else {
    // For G = 8 the four terms are words 26-29, 16-19, 4-7 and 0-3, all finished by then.
    v[G] = Rotl<2>(_mm_xor_si128(_mm_xor_si128(Middle(v[G - 1], v[G - 2]), v[G - 4]), _mm_xor_si128(v[G - 7], v[G - 8])));
  }
}

// Round T over the five state words, whose roles turn by one each round.
// Everything but the rotation of `a` (the previous round's result) is added
// first, so each round's chain is that rotation and one addition.
template <int T>
__attribute__((always_inline)) inline void Round(uint32_t (&s)[5], uint32_t wk) {
  // For T = 0, a to e are s[0] to s[4]; for T = 1 they are s[4], s[0], s[1], s[2] and s[3]. The
  // word written as e in one round is thus read as a in the next. T is a template argument, so the
  // indexes are compile-time constants.
  uint32_t& a = s[(5 - T % 5) % 5];
  uint32_t& b = s[(6 - T % 5) % 5];
  uint32_t& c = s[(7 - T % 5) % 5];
  uint32_t& d = s[(8 - T % 5) % 5];
  uint32_t& e = s[(9 - T % 5) % 5];
  uint32_t f;
  if constexpr (T < 20) {
    f = d ^ (b & (c ^ d));
  } else if constexpr (T < 40 || T >= 60) {
    f = b ^ c ^ d;
  } else {
    f = (b & c) + (d & (b ^ c));
  }
  e = (e + wk + f) + std::rotl(a, 5);
  b = std::rotl(b, 30);
}

// Rounds 4G to 4G+3, with group G+4 scheduled meanwhile.
template <int G>
__attribute__((always_inline)) inline void Step(uint32_t (&s)[5], __m128i (&v)[20], uint32_t (&wk)[80]) {
  // Group 19 is the last, so steps 16 to 19 run rounds only.
  if constexpr (G + 4 < 20) {
    Schedule<G + 4>(v);
    // Step G + 4 reads these sums, so they have to be stored before it runs; the sums for groups 0
    // to 3 come from VectorScheduleBlocks. G = 1 fills wk[20] to wk[23] with constant (1 + 4) / 5
    // = 1.
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * (G + 4)),
                    _mm_add_epi32(v[G + 4], _mm_set1_epi32(static_cast<int>(kConstants[(G + 4) / 5]))));
  }
  Round<4 * G>(s, wk[4 * G]);
  Round<4 * G + 1>(s, wk[4 * G + 1]);
  Round<4 * G + 2>(s, wk[4 * G + 2]);
  Round<4 * G + 3>(s, wk[4 * G + 3]);
}

// A fold over the comma operator runs strictly left to right, so the steps execute in ascending G,
// as the schedule and the rounds both need.
template <int... G>
__attribute__((always_inline)) inline void Block(uint32_t (&s)[5], __m128i (&v)[20], uint32_t (&wk)[80],
                                                 std::integer_sequence<int, G...>) {
  (Step<G>(s, v, wk), ...);
}

}  // namespace VectorSchedule

// The transform body, inlined into the two compilations below.
__attribute__((always_inline)) inline void VectorScheduleBlocks(uint32_t* state, const uint8_t* data, size_t blocks) {
  // The aligned stores into this array fault on an address that is not a multiple of 16.
  alignas(16) uint32_t wk[80];
  __m128i v[20];
  for (; blocks != 0; --blocks, data += 64) {
    for (int g = 0; g < 4; ++g) {
      const uint8_t* p = data + 16 * g;
      // The first word goes to lane 0, the opposite of TransformSHANI's order. The lane shifts in
      // Schedule and the order of the sums in wk depend on it.
      v[g] = _mm_setr_epi32(static_cast<int>(System_Util::Load32BE(p)), static_cast<int>(System_Util::Load32BE(p + 4)),
                            static_cast<int>(System_Util::Load32BE(p + 8)),
                            static_cast<int>(System_Util::Load32BE(p + 12)));
      // Groups 0 to 3 feed rounds 0-15, which all use the first constant.
      _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * g),
                      _mm_add_epi32(v[g], _mm_set1_epi32(static_cast<int>(VectorSchedule::kConstants[0]))));
    }
    // The rounds work on a copy, because state must keep the block's starting values for the
    // addition below.
    uint32_t s[5] = {state[0], state[1], state[2], state[3], state[4]};
    VectorSchedule::Block(s, v, wk, std::make_integer_sequence<int, 20>());
    // Round 79 ends a full turn of the roles, so s[i] lines up with state[i] without reordering.
    for (int i = 0; i < 5; ++i) state[i] += s[i];
  }
  // The schedule words are derived from the message: leave none behind.
  explicit_bzero(wk, sizeof(wk));
  explicit_bzero(v, sizeof(v));
}

// SSE2, which every x86-64 processor has.
void TransformVectorSchedule(uint32_t* state, const uint8_t* data, size_t blocks) {
  VectorScheduleBlocks(state, data, blocks);
}

// The same with the AVX encoding (no register copies in the schedule) and
// BMI2's rotations that leave their source alone.
__attribute__((target("avx,bmi,bmi2"))) void TransformVectorScheduleAVX(uint32_t* state, const uint8_t* data,
                                                                        size_t blocks) {
  VectorScheduleBlocks(state, data, blocks);
}

// The builtin returns some nonzero value for a supported feature, not necessarily 1; the &&
// reduces both answers to a bool.
bool HasAVXAndBMI2() { return __builtin_cpu_supports("avx") && __builtin_cpu_supports("bmi2"); }

// TransformSHANI also needs SSSE3 for its byte shuffle and SSE4.1 for the lane extract, so the SHA
// bit alone is not enough. A CPUID leaf the processor does not offer counts as no support.
bool HasSHAExtensions() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  // Taken out now, because the next CPUID query overwrites ebx.
  const bool sha = (ebx >> 29) & 1;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx >> 9) & 1, sse41 = (ecx >> 19) & 1;
  return sha && ssse3 && sse41;
}
#endif

using Transform = void (*)(uint32_t*, const uint8_t*, size_t);

// Tries the most specialised transform first. On x86 the scalar one is never picked here and is
// reached only through SHA1TransformScalar or SHA1UseTransform.
Transform ChooseTransform() {
#ifdef TARNWICK_SHA_X86
  if (HasSHAExtensions()) return TransformSHANI;
  if (HasAVXAndBMI2()) return TransformVectorScheduleAVX;
  return TransformVectorSchedule;
#else
  return TransformScalar;
#endif
}

// Chosen once per process (tests and benchmarks may set another).
std::atomic<Transform> s_transform{nullptr};

// Threads that find the pointer null together may each run ChooseTransform, but they store the
// same answer. Relaxed order is enough, since the pointer publishes no other data.
void TransformSHA1(uint32_t* state, const uint8_t* data, size_t blocks) {
  Transform transform = s_transform.load(std::memory_order_relaxed);
  if (!transform) {
    transform = ChooseTransform();
    s_transform.store(transform, std::memory_order_relaxed);
  }
  transform(state, data, blocks);
}

}  // namespace

namespace System_Util {

void SHA1TransformScalar(uint32_t* state, const uint8_t* data, size_t blocks) { TransformScalar(state, data, blocks); }
void SHA1TransformChosen(uint32_t* state, const uint8_t* data, size_t blocks) { TransformSHA1(state, data, blocks); }

// Uses the same probe as ChooseTransform, so a non-null result can run on this processor.
SHA1BlockTransform SHA1TransformSHANI() {
#ifdef TARNWICK_SHA_X86
  if (HasSHAExtensions()) return TransformSHANI;
#endif
  return nullptr;
}
SHA1BlockTransform SHA1TransformVectorSchedule() {
#ifdef TARNWICK_SHA_X86
  return TransformVectorSchedule;
#else
  return nullptr;
#endif
}
SHA1BlockTransform SHA1TransformVectorScheduleAVX() {
#ifdef TARNWICK_SHA_X86
  if (HasAVXAndBMI2()) return TransformVectorScheduleAVX;
#endif
  return nullptr;
}

// Storing null restores the initial value, so the next TransformSHA1 call chooses again. Do not
// pass SHA1TransformChosen: it calls TransformSHA1, which would call it back without end.
void SHA1UseTransform(SHA1BlockTransform transform) { s_transform.store(transform, std::memory_order_relaxed); }
}  // namespace System_Util

namespace Tarnwick::Util {

// Compresses exactly one 64-byte block into the caller's state, with no padding and no length
// count.
void CryptoSHA1::Process(uint32_t state[5], const uint8_t block[64]) { TransformSHA1(state, block, 1); }

// Loads SHA-1's standard starting state and clears the length counter. It must come before the
// first Process, and again before an object is reused for another message.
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

// The terminating NUL is not hashed, so "abc" adds three bytes. Null adds nothing, which makes
// Hash of a null text the digest of an empty message.
void SHA1::Process(const char* text) {
  if (text) System_Util::AppendToBlocks(m_bits, m_state, m_block, text, std::strlen(text), TransformSHA1);
}

// The state words are the digest only once FinishBlocks has run. They are stored big-endian, five
// words of four bytes filling the 20. Finishing alters the context, so call Prepare before using
// it again.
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
