// MD5 (RFC 1321). The block transform is fully unrolled and reads the
// message words straight from the input; the round functions are written so
// that the part not depending on the previous step's result can be computed
// ahead of it (G as a sum of disjoint masks, I with ~d ready early), which
// keeps the critical path of each step short.
#include "Tarnwick/Util/Digest.h"

#include <bit>
#include <cstring>

#include "BlockHash.h"
#include "Endian.h"

namespace {

inline void StepF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  // The mask picks c where a bit of b is set and d where it is clear: c ^ d flips d into c exactly
  // at the set bits. It equals (b & c) | (~b & d) without needing ~b.
  a += x + t + (d ^ (b & (c ^ d)));
  a = std::rotl(a, s) + b;
}

// Here d is the selector: b where its bit is set, c where it is clear.
inline void StepG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  // (b & d) | (c & ~d): the two masks never overlap, so | may be +.
  a += x + t + (c & ~d) + (b & d);
  a = std::rotl(a, s) + b;
}

inline void StepH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a += x + t + (b ^ c ^ d);
  a = std::rotl(a, s) + b;
}

inline void StepI(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  // Where a bit of d is clear, ~d forces the OR to 1 and the result is the inverse of c; where it
  // is set, the result is c ^ b.
  a += x + t + (c ^ (b | ~d));
  a = std::rotl(a, s) + b;
}

// This is the callback that the shared block code gets from Process and Finish. It takes any
// number of consecutive 64-byte blocks and keeps the state in locals between them; with zero
// blocks the state is written back unchanged.
void TransformMD5(uint32_t* state, const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t x[16];
    // MD5 defines its words as little-endian, so the load swaps on a big-endian host. It also
    // accepts unaligned data, as callers may pass any byte pointer.
    for (int i = 0; i < 16; ++i) x[i] = System_Util::Load32LE(data + 4 * i);
    // The values before the rounds are needed again after the last step, when the rounds have
    // overwritten all four.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // Each step changes just its first argument. Instead of moving values between variables, the
    // calls rotate the argument order a, d, c, b, which lines up again after four steps. Swapping
    // two lines breaks the chain, since each step uses the result of the one before.
    StepF(a, b, c, d, x[ 0], 0xd76aa478,  7);
    StepF(d, a, b, c, x[ 1], 0xe8c7b756, 12);
    StepF(c, d, a, b, x[ 2], 0x242070db, 17);
    StepF(b, c, d, a, x[ 3], 0xc1bdceee, 22);
    StepF(a, b, c, d, x[ 4], 0xf57c0faf,  7);
    StepF(d, a, b, c, x[ 5], 0x4787c62a, 12);
    StepF(c, d, a, b, x[ 6], 0xa8304613, 17);
    StepF(b, c, d, a, x[ 7], 0xfd469501, 22);
    StepF(a, b, c, d, x[ 8], 0x698098d8,  7);
    StepF(d, a, b, c, x[ 9], 0x8b44f7af, 12);
    StepF(c, d, a, b, x[10], 0xffff5bb1, 17);
    StepF(b, c, d, a, x[11], 0x895cd7be, 22);
    StepF(a, b, c, d, x[12], 0x6b901122,  7);
    StepF(d, a, b, c, x[13], 0xfd987193, 12);
    StepF(c, d, a, b, x[14], 0xa679438e, 17);
    StepF(b, c, d, a, x[15], 0x49b40821, 22);

    // The second round takes word (1 + 5i) mod 16: 1, 6, 11, then 16 mod 16 = 0.
    StepG(a, b, c, d, x[ 1], 0xf61e2562,  5);
    StepG(d, a, b, c, x[ 6], 0xc040b340,  9);
    StepG(c, d, a, b, x[11], 0x265e5a51, 14);
    StepG(b, c, d, a, x[ 0], 0xe9b6c7aa, 20);
    StepG(a, b, c, d, x[ 5], 0xd62f105d,  5);
    StepG(d, a, b, c, x[10], 0x02441453,  9);
    StepG(c, d, a, b, x[15], 0xd8a1e681, 14);
    StepG(b, c, d, a, x[ 4], 0xe7d3fbc8, 20);
    StepG(a, b, c, d, x[ 9], 0x21e1cde6,  5);
    StepG(d, a, b, c, x[14], 0xc33707d6,  9);
    StepG(c, d, a, b, x[ 3], 0xf4d50d87, 14);
    StepG(b, c, d, a, x[ 8], 0x455a14ed, 20);
    StepG(a, b, c, d, x[13], 0xa9e3e905,  5);
    StepG(d, a, b, c, x[ 2], 0xfcefa3f8,  9);
    StepG(c, d, a, b, x[ 7], 0x676f02d9, 14);
    StepG(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // The third round takes word (5 + 3i) mod 16: 5, 8, 11, 14, then 17 mod 16 = 1.
    StepH(a, b, c, d, x[ 5], 0xfffa3942,  4);
    StepH(d, a, b, c, x[ 8], 0x8771f681, 11);
    StepH(c, d, a, b, x[11], 0x6d9d6122, 16);
    StepH(b, c, d, a, x[14], 0xfde5380c, 23);
    StepH(a, b, c, d, x[ 1], 0xa4beea44,  4);
    StepH(d, a, b, c, x[ 4], 0x4bdecfa9, 11);
    StepH(c, d, a, b, x[ 7], 0xf6bb4b60, 16);
    StepH(b, c, d, a, x[10], 0xbebfbc70, 23);
    StepH(a, b, c, d, x[13], 0x289b7ec6,  4);
    StepH(d, a, b, c, x[ 0], 0xeaa127fa, 11);
    StepH(c, d, a, b, x[ 3], 0xd4ef3085, 16);
    StepH(b, c, d, a, x[ 6], 0x04881d05, 23);
    StepH(a, b, c, d, x[ 9], 0xd9d4d039,  4);
    StepH(d, a, b, c, x[12], 0xe6db99e5, 11);
    StepH(c, d, a, b, x[15], 0x1fa27cf8, 16);
    StepH(b, c, d, a, x[ 2], 0xc4ac5665, 23);

    // The fourth round takes word 7i mod 16: 0, 7, 14, then 21 mod 16 = 5.
    StepI(a, b, c, d, x[ 0], 0xf4292244,  6);
    StepI(d, a, b, c, x[ 7], 0x432aff97, 10);
    StepI(c, d, a, b, x[14], 0xab9423a7, 15);
    StepI(b, c, d, a, x[ 5], 0xfc93a039, 21);
    StepI(a, b, c, d, x[12], 0x655b59c3,  6);
    StepI(d, a, b, c, x[ 3], 0x8f0ccc92, 10);
    StepI(c, d, a, b, x[10], 0xffeff47d, 15);
    StepI(b, c, d, a, x[ 1], 0x85845dd1, 21);
    StepI(a, b, c, d, x[ 8], 0x6fa87e4f,  6);
    StepI(d, a, b, c, x[15], 0xfe2ce6e0, 10);
    StepI(c, d, a, b, x[ 6], 0xa3014314, 15);
    StepI(b, c, d, a, x[13], 0x4e0811a1, 21);
    StepI(a, b, c, d, x[ 4], 0xf7537e82,  6);
    StepI(d, a, b, c, x[11], 0xbd3af235, 10);
    StepI(c, d, a, b, x[ 2], 0x2ad7d2bb, 15);
    StepI(b, c, d, a, x[ 9], 0xeb86d391, 21);

    // Adding the saved input chains the blocks: the sums are the starting state of the next block,
    // or the result after the last one.
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

}  // namespace

namespace Tarnwick::Util {

// Must run before the first Process, and again before the object is used for another message,
// since Finish leaves the finished state behind. m_block is not cleared here.
void MD5::Prepare() {
  m_bits[0] = m_bits[1] = 0;
  m_state[0] = 0x67452301;
  m_state[1] = 0xefcdab89;
  m_state[2] = 0x98badcfe;
  m_state[3] = 0x10325476;
}

void MD5::Process(const void* data, uint32_t length) {
  System_Util::AppendToBlocks(m_bits, m_state, m_block, data, length, TransformMD5);
}

// The terminator is not hashed, and null adds nothing to the message.
void MD5::Process(const char* text) {
  if (text) System_Util::AppendToBlocks(m_bits, m_state, m_block, text, std::strlen(text), TransformMD5);
}

void MD5::Finish(Digest<16>& digest) {
  System_Util::FinishBlocks(m_bits, m_state, m_block, false, TransformMD5);
  // The state is read only after FinishBlocks has worked on it. Words go out low byte first, so
  // 0x67452301 would be stored as 01 23 45 67 on every host.
  for (int i = 0; i < 4; ++i) System_Util::Store32LE(digest.bytes + 4 * i, m_state[i]);
}

// The digest is written last, after all input has been read, so data may overlap it.
void MD5::Hash(Digest<16>& digest, const void* data, uint32_t length) {
  MD5 context;
  context.Prepare();
  context.Process(data, length);
  context.Finish(digest);
}

void MD5::Hash(Digest<16>& digest, const char* text) {
  MD5 context;
  context.Prepare();
  context.Process(text);
  context.Finish(digest);
}

}  // namespace Tarnwick::Util
