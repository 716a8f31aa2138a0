// Bob Jenkins' lookup2 (`BurtleBob`) and lookup3 hashes, as published,
// except that a length of 0 returns the seed unchanged (see Hash.h).
//
// Words are read with unaligned little- or big-endian loads, so results do not
// depend on the alignment of the input. The last, partial block is read as up
// to three partial words holding the remaining bytes in their published
// positions, the missing bytes as zeros; it never reads past the input.
#include <bit>
#include <cstring>

#include "Endian.h"
#include "Tarnwick/Util/Hash.h"

namespace {

using System_Util::Load32BE;
using System_Util::Load32LE;

// The first n (0..4) bytes at p as a little-endian word, zeros above.
inline uint32_t PartialLE(const uint8_t* p, size_t n) {
  switch (n) {
    case 0: return 0;
    case 1: return p[0];
    case 2: return p[0] | uint32_t{p[1]} << 8;
    case 3: return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    default: return Load32LE(p);
  }
}

// The first n (0..4) bytes at p as a big-endian word, zeros below.
inline uint32_t PartialBE(const uint8_t* p, size_t n) {
  switch (n) {
    case 0: return 0;
    case 1: return uint32_t{p[0]} << 24;
    case 2: return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16;
    case 3: return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8;
    default: return Load32BE(p);
  }
}

// The three words of a last block of `rest` (0..12) bytes.
struct Tail {
  uint32_t a, b, c;
};
template <uint32_t (*Partial)(const uint8_t*, size_t)>
inline Tail ReadTail(const uint8_t* k, size_t rest) {
  return {Partial(k, rest < 4 ? rest : 4), Partial(k + 4, rest <= 4 ? 0 : rest < 8 ? rest - 4 : 4),
          Partial(k + 8, rest <= 8 ? 0 : rest - 8)};
}

// ---- lookup2 ----

constexpr uint32_t kGoldenRatio = 0x9e3779b9;

inline void Mix2(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

// ASCII 'A'..'Z' to 'a'..'z' in each byte of a little-endian word.
inline uint32_t LowerWord(uint32_t w) {
  uint32_t out = 0;
  for (int i = 0; i < 32; i += 8) {
    uint32_t c = (w >> i) & 0xFF;
    if (c - 'A' < 26u) c += 32;
    out |= c << i;
  }
  return out;
}

template <bool Lower>
uint32_t Lookup2(const uint8_t* k, size_t length, uint32_t initval) {
  if (length == 0) return initval;
  auto fold = [](uint32_t w) { return Lower ? LowerWord(w) : w; };
  uint32_t a = kGoldenRatio, b = kGoldenRatio, c = initval;
  size_t left = length;
  for (; left >= 12; left -= 12, k += 12) {
    a += fold(Load32LE(k));
    b += fold(Load32LE(k + 4));
    c += fold(Load32LE(k + 8));
    Mix2(a, b, c);
  }
  // The low byte of c is taken by the length; the tail's bytes 8..10 go above.
  c += static_cast<uint32_t>(length);
  const Tail tail = ReadTail<PartialLE>(k, left);
  a += fold(tail.a);
  b += fold(tail.b);
  c += fold(tail.c) << 8;
  Mix2(a, b, c);
  return c;
}

// ---- lookup3 ----

inline void Mix3(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= std::rotl(c, 4);  c += b;
  b -= a; b ^= std::rotl(a, 6);  a += c;
  c -= b; c ^= std::rotl(b, 8);  b += a;
  a -= c; a ^= std::rotl(c, 16); c += b;
  b -= a; b ^= std::rotl(a, 19); a += c;
  c -= b; c ^= std::rotl(b, 4);  b += a;
}

inline void Final3(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= std::rotl(b, 14);
  a ^= c; a -= std::rotl(c, 11);
  b ^= a; b -= std::rotl(a, 25);
  c ^= b; c -= std::rotl(b, 16);
  a ^= c; a -= std::rotl(c, 4);
  b ^= a; b -= std::rotl(a, 14);
  c ^= b; c -= std::rotl(b, 24);
}

constexpr uint32_t kStart3 = 0xdeadbeef;

// The body of hashlittle/hashbig on a state already seeded; length > 0.
template <uint32_t (*Load)(const uint8_t*), uint32_t (*Partial)(const uint8_t*, size_t)>
inline void Lookup3Bytes(const uint8_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
  for (; length > 12; length -= 12, k += 12) {
    a += Load(k);
    b += Load(k + 4);
    c += Load(k + 8);
    Mix3(a, b, c);
  }
  const Tail tail = ReadTail<Partial>(k, length);
  a += tail.a;
  b += tail.b;
  c += tail.c;
  Final3(a, b, c);
}

// The body of hashword/hashword2 on a seeded state; length > 0.
inline void Lookup3Words(const uint32_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
  for (; length > 3; length -= 3, k += 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    Mix3(a, b, c);
  }
  switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1: a += k[0]; break;
  }
  Final3(a, b, c);
}

}  // namespace

namespace Tarnwick::Util {

uint32_t BurtleBob(const void* data, uint32_t length, uint32_t initval) {
  return Lookup2<false>(static_cast<const uint8_t*>(data), length, initval);
}

uint32_t BurtleBob(const char* text, uint32_t initval) {
  if (!text) return initval;
  return Lookup2<false>(reinterpret_cast<const uint8_t*>(text), std::strlen(text), initval);
}

uint32_t BurtleBobI(const void* data, uint32_t length, uint32_t initval) {
  return Lookup2<true>(static_cast<const uint8_t*>(data), length, initval);
}

uint32_t hashword(const uint32_t* words, size_t length, uint32_t initval) {
  if (length == 0) return initval;
  uint32_t a, b, c;
  a = b = c = kStart3 + (static_cast<uint32_t>(length) << 2) + initval;
  Lookup3Words(words, length, a, b, c);
  return c;
}

void hashword2(const uint32_t* words, size_t length, uint32_t* primary, uint32_t* secondary) {
  if (length == 0) return;
  uint32_t a, b, c;
  a = b = c = kStart3 + static_cast<uint32_t>(length << 2) + *primary;
  c += *secondary;
  Lookup3Words(words, length, a, b, c);
  *primary = c;
  *secondary = b;
}

uint32_t hashlittle(const void* data, size_t length, uint32_t initval) {
  if (length == 0) return initval;
  uint32_t a, b, c;
  a = b = c = kStart3 + static_cast<uint32_t>(length) + initval;
  Lookup3Bytes<Load32LE, PartialLE>(static_cast<const uint8_t*>(data), length, a, b, c);
  return c;
}

void hashlittle2(const void* data, size_t length, uint32_t* primary, uint32_t* secondary) {
  if (length == 0) return;
  uint32_t a, b, c;
  a = b = c = kStart3 + static_cast<uint32_t>(length) + *primary;
  c += *secondary;
  Lookup3Bytes<Load32LE, PartialLE>(static_cast<const uint8_t*>(data), length, a, b, c);
  *primary = c;
  *secondary = b;
}

uint32_t hashbig(const void* data, size_t length, uint32_t initval) {
  if (length == 0) return initval;
  uint32_t a, b, c;
  a = b = c = kStart3 + static_cast<uint32_t>(length) + initval;
  Lookup3Bytes<Load32BE, PartialBE>(static_cast<const uint8_t*>(data), length, a, b, c);
  return c;
}

}  // namespace Tarnwick::Util
