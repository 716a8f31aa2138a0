// Adler-32 and CRC-32 are zlib's: the arguments go through in zlib's order
// (start value first) and zlib's result comes back unchanged.
#include <zlib.h>

#include "Tarnwick/Util/Digest.h"

namespace Tarnwick::Util {

uint32_t Adler32(const void* data, uint32_t length, uint32_t start) {
  return static_cast<uint32_t>(adler32(start, static_cast<const Bytef*>(data), length));
}

uint32_t Adler32Combine(uint32_t first, uint32_t second, uint32_t secondLength) {
  return static_cast<uint32_t>(adler32_combine(first, second, static_cast<z_off_t>(secondLength)));
}

uint32_t CRC32(const void* data, uint32_t length, uint32_t start) {
  return static_cast<uint32_t>(crc32(start, static_cast<const Bytef*>(data), length));
}

uint32_t CRC32Combine(uint32_t first, uint32_t second, uint32_t secondLength) {
  return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(secondLength)));
}

}  // namespace Tarnwick::Util
