// Tarnwick::Crypt::RSA: the modular power of a little-endian value, the one
// operation of the strong signature (the public exponent to check it, the
// private one to make it).
#include "Tarnwick/Karvel/Signature.h"

#include <string.h>

namespace Tarnwick::Crypt {

void RSA::Prepare(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent, uint32_t exponentLength) {
  SBigFromBinary(m_modulus.get(), modulus, modulusLength);
  SBigFromBinary(m_exponent.get(), exponent, exponentLength);
}

void RSA::Process(uint8_t* buffer, uint32_t length) {
  BigNum value;
  SBigFromBinary(value.get(), buffer, length);
  SBigPowMod(value.get(), *value, *m_exponent, *m_modulus);
  value.ToBinaryBuffer(buffer, length);
}

}  // namespace Tarnwick::Crypt
