// The name hashes. One table lookup per byte, straight from the caller's
// text: lookups hash every name three times, so nothing is copied or
// normalised into a buffer first.
#include "Packages/Karvel/Cipher/Cipher.h"

#include "Packages/Karvel/Cipher/KeyTable.h"

namespace System_KVLEncrypt {

namespace {

constexpr std::array<uint8_t, 256> MakeFixPath() {
  std::array<uint8_t, 256> map{};
  for (int b = 0; b < 256; ++b) map[b] = static_cast<uint8_t>(b);
  for (int b = 'a'; b <= 'z'; ++b) map[b] = static_cast<uint8_t>(b - 'a' + 'A');
  map['/'] = '\\';
  return map;
}

}  // namespace

constinit const std::array<uint8_t, 256> s_fixpath = MakeFixPath();

uint32_t Hash(const char* name, HashType::HashKind kind) {
  const auto& row = kKeyTable[kind];
  uint32_t x = kHashSeed1;
  uint32_t y = kHashSeed2;
  for (auto* p = reinterpret_cast<const uint8_t*>(name); *p; ++p) {
    const uint32_t c = s_fixpath[*p];
    x = row[c] ^ (x + y);
    y = c + x + 33 * y + 3;
  }
  return x;
}

}  // namespace System_KVLEncrypt
