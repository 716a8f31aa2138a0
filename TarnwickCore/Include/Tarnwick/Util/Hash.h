// Tarnwick::Util hash functions: non-cryptographic hashes for containers,
// keys and look-up tables, and two hexadecimal digit converters.
//
// The algorithms are the published ones: FNV-1 and FNV-1a (32 and 64 bits),
// Bob Jenkins' lookup2 (`BurtleBob`) and lookup3 (`hashword`, `hashword2`,
// `hashlittle`, `hashlittle2`, `hashbig`). Results are stable across runs,
// processes and machines: stored data and keys depend on them.
//
// Input forms: a data pointer with a byte length, a constant C string and a
// writable C string (the string forms hash the bytes before the terminator; a
// null string counts as empty). The data form may be given a null pointer only
// with a length of 0.
//
// A length of 0 returns the seed unchanged for every hash here, lookup2 and
// lookup3 included (for those the published code would mix the seed once
// more; values stored by this library rely on the seed being returned).
//
// Case folding differs on purpose: the "I" forms of the FNV hashes fold ASCII
// letters to upper case, `BurtleBobI` folds ASCII capitals to lower case. The
// folding is ASCII-only, so the values do not depend on the locale (they equal
// those of `toupper`/`tolower` in the default locale).
//
// Nothing here allocates or fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tarnwick/Util/Digest.h"

namespace Tarnwick::Util {

// FNV-1a 32 from the standard offset basis 2166136261.
uint32_t Hash32(const void* data, uint32_t length);
uint32_t Hash32(const char* text);
uint32_t Hash32(char* text);

// As `Hash32`, each byte folded to upper case first.
uint32_t Hash32I(const void* data, uint32_t length);
uint32_t Hash32I(const char* text);
uint32_t Hash32I(char* text);

// FNV-1a 64 from the standard offset basis 14695981039346656037.
uint64_t Hash64(const void* data, uint32_t length);
uint64_t Hash64(const char* text);
uint64_t Hash64(char* text);

// As `Hash64`, each byte folded to upper case first.
uint64_t Hash64I(const void* data, uint32_t length);
uint64_t Hash64I(const char* text);
uint64_t Hash64I(char* text);

// The MD5 digest of the bytes.
Digest<16> Hash128(const void* data, uint32_t length);
Digest<16> Hash128(const char* text);
Digest<16> Hash128(char* text);

// FNV-1 32 (multiply, then xor) from the caller's seed.
uint32_t FNV1(const void* data, uint32_t length, uint32_t seed);
uint32_t FNV1(const char* text, uint32_t seed);
uint32_t FNV1(char* text, uint32_t seed);

// FNV-1a 32 (xor, then multiply) from the caller's seed.
uint32_t FNV1a(const void* data, uint32_t length, uint32_t seed);
uint32_t FNV1a(const char* text, uint32_t seed);
uint32_t FNV1a(char* text, uint32_t seed);

// FNV-1a 64 from the caller's seed.
uint64_t FNV1a_64(const void* data, uint32_t length, uint64_t seed);
uint64_t FNV1a_64(const char* text, uint64_t seed);
uint64_t FNV1a_64(char* text, uint64_t seed);

// lookup2's `hash` with the caller's initial value.
uint32_t BurtleBob(const void* data, uint32_t length, uint32_t initval);
uint32_t BurtleBob(const char* text, uint32_t initval);
// As `BurtleBob`, ASCII 'A'..'Z' hashed as 'a'..'z'.
uint32_t BurtleBobI(const void* data, uint32_t length, uint32_t initval);

// lookup3 over `length` 32-bit words.
uint32_t hashword(const uint32_t* words, size_t length, uint32_t initval);
// lookup3 over words with two seeds in and two results out: `*primary` and
// `*secondary` are both seed and result.
void hashword2(const uint32_t* words, size_t length, uint32_t* primary, uint32_t* secondary);
// lookup3 over bytes read little-endian, whatever their alignment.
uint32_t hashlittle(const void* data, size_t length, uint32_t initval);
void hashlittle2(const void* data, size_t length, uint32_t* primary, uint32_t* secondary);
// lookup3 over bytes read big-endian.
uint32_t hashbig(const void* data, size_t length, uint32_t initval);

// The value of a hexadecimal digit ('0'-'9', 'A'-'F', 'a'-'f'); 0 for any
// other character.
int xtoi(char digit);
// The digit of the low four bits: '0'-'9', then 'A'-'F'.
char itox(unsigned char value);

}  // namespace Tarnwick::Util
