// RC4: the standard key schedule and keystream. The key length is the
// divisor of the schedule's key index, so an empty key is refused.
#include <utility>

#include "Tarnwick/Util/Digest.h"

namespace Tarnwick::Util {

bool ARC4::Prepare(const void* key, uint32_t length) {
  for (int k = 0; k < 256; ++k) m_s[k] = static_cast<uint8_t>(k);
  m_i = m_j = 0;
  if (key == nullptr || length == 0) return false;

  auto* bytes = static_cast<const uint8_t*>(key);
  uint8_t j = 0;
  uint32_t keyIndex = 0;
  for (int k = 0; k < 256; ++k) {
    j = static_cast<uint8_t>(j + m_s[k] + bytes[keyIndex]);
    if (++keyIndex == length) keyIndex = 0;
    std::swap(m_s[k], m_s[j]);
  }
  return true;
}

void ARC4::Process(void* data, uint32_t length) {
  auto* bytes = static_cast<uint8_t*>(data);
  uint8_t i = m_i, j = m_j;
  for (uint32_t n = 0; n < length; ++n) {
    i = static_cast<uint8_t>(i + 1);
    const uint8_t si = m_s[i];
    j = static_cast<uint8_t>(j + si);
    const uint8_t sj = m_s[j];
    m_s[i] = sj;
    m_s[j] = si;
    bytes[n] ^= m_s[static_cast<uint8_t>(si + sj)];
  }
  m_i = i;
  m_j = j;
}

}  // namespace Tarnwick::Util
