// The bzip2 coder (type 0x10): the library's one-call buffer functions.
#include "Packages/Karvel/Codecs/Coders.h"

#include <bzlib.h>

namespace System_SComp {

namespace {
constexpr int kBlockSize100k = 9;
}

bool Bzip2Compress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength, uint8_t) {
  unsigned produced = *dstLength;
  if (BZ2_bzBuffToBuffCompress(static_cast<char*>(dst), &produced, static_cast<char*>(const_cast<void*>(src)),
                               srcLength, kBlockSize100k, 0, 0) != BZ_OK ||
      produced >= *dstLength)
    return false;
  *dstLength = produced;
  return true;
}

bool Bzip2Decompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength) {
  unsigned produced = *dstLength;
  if (BZ2_bzBuffToBuffDecompress(static_cast<char*>(dst), &produced, static_cast<char*>(const_cast<void*>(src)),
                                 srcLength, 0, 0) != BZ_OK)
    return false;
  *dstLength = produced;
  return true;
}

}  // namespace System_SComp
