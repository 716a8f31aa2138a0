// The archive's word cipher.
//
// Per word: t = v + K4[key & 0xFF]; cipher = plain XOR (key + t); then the
// stream value v = plain + 33t + 3 and the key steps on. Because v follows the
// plaintext, a change in one word changes every cipher word after it.
#include "Packages/Karvel/Cipher/Cipher.h"

#include "Packages/Karvel/Cipher/KeyTable.h"

#include <bit>
#include <cstring>

namespace System_KVLEncrypt {

namespace {

uint32_t LoadWord(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, 4);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  return word;
}

void StoreWord(uint8_t* p, uint32_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  std::memcpy(p, &word, 4);
}

// Both shifts use the key before the step.
uint32_t NextKey(uint32_t key) { return ((~key << 21) + kKeyScheduleAddend) | (key >> 11); }

template <bool kEncrypting>
void Transform(void* buffer, uint32_t length, uint32_t key) {
  const auto& stream = kKeyTable[kCipherRow];
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t v = kHashSeed2;
  for (uint32_t words = length / 4; words; --words, p += 4) {
    const uint32_t t = v + stream[key & 0xFF];
    const uint32_t in = LoadWord(p);
    const uint32_t out = in ^ (key + t);
    StoreWord(p, out);
    v = (kEncrypting ? in : out) + 33 * t + 3;
    key = NextKey(key);
  }
}

}  // namespace

void Encrypt(void* buffer, uint32_t length, uint32_t key) { Transform<true>(buffer, length, key); }

void Decrypt(void* buffer, uint32_t length, uint32_t key) { Transform<false>(buffer, length, key); }

}  // namespace System_KVLEncrypt
