// The FNV hashes, their fixed-seed wrappers, Hash128 and the hexadecimal
// digit converters. Each FNV step depends on the previous one, so the loops
// are kept to one xor and one multiply per byte; the string forms hash while
// they look for the terminator instead of measuring the string first.
#include "Tarnwick/Util/Hash.h"

namespace {

// These bases seed the Hash32 and Hash64 wrappers, so empty or null text returns the basis itself.
// The FNV1 and FNV1a forms take the seed from the caller, which lets a hash be continued:
// FNV1a("b", FNV1a("a", s)) equals FNV1a("ab", s).
constexpr uint32_t kBasis32 = 2166136261u;
constexpr uint32_t kPrime32 = 16777619u;
constexpr uint64_t kBasis64 = 14695981039346656037ull;
constexpr uint64_t kPrime64 = 1099511628211ull;

struct AsIs {
  uint8_t operator()(uint8_t c) const { return c; }
};

// ASCII 'a'..'z' to 'A'..'Z', as `toupper` in the default locale.
struct Upper {
  // The uint8_t cast makes bytes below 'a' wrap to large values, so one compare tests both ends of
  // the range. 'q' (0x71) gives 16, which is below 26, so 32 is subtracted and 'Q' (0x51) results;
  // '{' gives 26 and stays as it is.
  uint8_t operator()(uint8_t c) const { return static_cast<uint8_t>(c - ((uint8_t(c - 'a') < 26u) << 5)); }
};

// XorFirst selects the FNV-1a order, otherwise it is FNV-1. The product is meant to wrap at the
// width of Word.
template <class Word, Word Prime, bool XorFirst>
inline Word Step(Word h, uint8_t c) {
  if constexpr (XorFirst) {
    return (h ^ c) * Prime;
  } else {
    return (h * Prime) ^ c;
  }
}

// A length of 0 returns h without touching data, so data may then be null.
template <class Word, Word Prime, bool XorFirst, class Fold = AsIs>
Word Bytes(const void* data, uint32_t length, Word h) {
  auto* p = static_cast<const uint8_t*>(data);
  const Fold fold;
  for (uint32_t i = 0; i < length; ++i) h = Step<Word, Prime, XorFirst>(h, fold(p[i]));
  return h;
}

// Null hashes like an empty string: h comes back unchanged.
template <class Word, Word Prime, bool XorFirst, class Fold = AsIs>
Word Text(const char* text, Word h) {
  if (!text) return h;
  const Fold fold;
  for (auto* p = reinterpret_cast<const uint8_t*>(text); *p; ++p) h = Step<Word, Prime, XorFirst>(h, fold(*p));
  return h;
}

}  // namespace

namespace Tarnwick::Util {

uint32_t Hash32(const void* data, uint32_t length) { return Bytes<uint32_t, kPrime32, true>(data, length, kBasis32); }
uint32_t Hash32(const char* text) { return Text<uint32_t, kPrime32, true>(text, kBasis32); }
// The cast selects the const overload; without it this function would call itself forever.
uint32_t Hash32(char* text) { return Hash32(static_cast<const char*>(text)); }

// Folding happens per byte before the step, so "Ab" and "aB" both hash to Hash32 of "AB".
uint32_t Hash32I(const void* data, uint32_t length) {
  return Bytes<uint32_t, kPrime32, true, Upper>(data, length, kBasis32);
}
uint32_t Hash32I(const char* text) { return Text<uint32_t, kPrime32, true, Upper>(text, kBasis32); }
uint32_t Hash32I(char* text) { return Hash32I(static_cast<const char*>(text)); }

uint64_t Hash64(const void* data, uint32_t length) { return Bytes<uint64_t, kPrime64, true>(data, length, kBasis64); }
uint64_t Hash64(const char* text) { return Text<uint64_t, kPrime64, true>(text, kBasis64); }
uint64_t Hash64(char* text) { return Hash64(static_cast<const char*>(text)); }

uint64_t Hash64I(const void* data, uint32_t length) {
  return Bytes<uint64_t, kPrime64, true, Upper>(data, length, kBasis64);
}
uint64_t Hash64I(const char* text) { return Text<uint64_t, kPrime64, true, Upper>(text, kBasis64); }
uint64_t Hash64I(char* text) { return Hash64I(static_cast<const char*>(text)); }

Digest<16> Hash128(const void* data, uint32_t length) {
  Digest<16> digest;
  MD5::Hash(digest, data, length);
  return digest;
}
// Null text gives the MD5 of an empty message, because MD5::Process skips a null pointer.
Digest<16> Hash128(const char* text) {
  Digest<16> digest;
  MD5::Hash(digest, text);
  return digest;
}
Digest<16> Hash128(char* text) { return Hash128(static_cast<const char*>(text)); }

// Multiplying first makes results differ from FNV1a even for one byte: with seed 0, 'a' gives 0x61
// here, but 0x61 * kPrime32 there.
uint32_t FNV1(const void* data, uint32_t length, uint32_t seed) {
  return Bytes<uint32_t, kPrime32, false>(data, length, seed);
}
uint32_t FNV1(const char* text, uint32_t seed) { return Text<uint32_t, kPrime32, false>(text, seed); }
uint32_t FNV1(char* text, uint32_t seed) { return FNV1(static_cast<const char*>(text), seed); }

uint32_t FNV1a(const void* data, uint32_t length, uint32_t seed) {
  return Bytes<uint32_t, kPrime32, true>(data, length, seed);
}
uint32_t FNV1a(const char* text, uint32_t seed) { return Text<uint32_t, kPrime32, true>(text, seed); }
uint32_t FNV1a(char* text, uint32_t seed) { return FNV1a(static_cast<const char*>(text), seed); }

uint64_t FNV1a_64(const void* data, uint32_t length, uint64_t seed) {
  return Bytes<uint64_t, kPrime64, true>(data, length, seed);
}
uint64_t FNV1a_64(const char* text, uint64_t seed) { return Text<uint64_t, kPrime64, true>(text, seed); }
uint64_t FNV1a_64(char* text, uint64_t seed) { return FNV1a_64(static_cast<const char*>(text), seed); }

// A character that is not a hexadecimal digit gives 0, the same as '0', so callers that must tell
// them apart have to check first. 'b' gives 1 + 10 = 11.
int xtoi(char digit) {
  const auto c = static_cast<unsigned char>(digit);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// Only the low four bits count: 0xAB gives 'B', and the high digit needs value >> 4.
char itox(unsigned char value) { return "0123456789ABCDEF"[value & 0xF]; }

}  // namespace Tarnwick::Util
