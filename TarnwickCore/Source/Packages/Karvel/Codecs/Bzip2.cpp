// The bzip2 coder (type 0x10): one stream over the whole block, coded with
// 900k blocks as the library's one-call buffer functions code it. The
// library's working state (7.6 MB to code, 3.7 MB to decode) comes from the
// thread's kept coder blocks, so a thread makes it once instead of for every
// sector.
#include "Packages/Karvel/Codecs/Coders.h"

#include <bzlib.h>

namespace System_SComp {

namespace {

constexpr int kBlockSize100k = 9;

void* TakeState(void*, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  return TakeCoderBlock(static_cast<size_t>(items) * static_cast<size_t>(size));
}

void GiveBackState(void*, void* block) { GiveBackCoderBlock(block); }

bz_stream KeptStateStream(void* dst, uint32_t capacity, const void* src, uint32_t srcLength) {
  bz_stream stream{};
  stream.next_in = static_cast<char*>(const_cast<void*>(src));
  stream.avail_in = srcLength;
  stream.next_out = static_cast<char*>(dst);
  stream.avail_out = capacity;
  stream.bzalloc = TakeState;
  stream.bzfree = GiveBackState;
  return stream;
}

}  // namespace

bool Bzip2Compress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength, uint8_t) {
  bz_stream stream = KeptStateStream(dst, *dstLength, src, srcLength);
  if (BZ2_bzCompressInit(&stream, kBlockSize100k, 0, 0) != BZ_OK) return false;
  // One finishing call codes it all; a stream that is not at its end filled
  // the capacity.
  const int result = BZ2_bzCompress(&stream, BZ_FINISH);
  const uint32_t produced = *dstLength - stream.avail_out;
  BZ2_bzCompressEnd(&stream);
  if (result != BZ_STREAM_END || produced >= *dstLength) return false;
  *dstLength = produced;
  return true;
}

bool Bzip2Decompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength) {
  bz_stream stream = KeptStateStream(dst, *dstLength, src, srcLength);
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return false;
  const int result = BZ2_bzDecompress(&stream);
  const uint32_t produced = *dstLength - stream.avail_out;
  BZ2_bzDecompressEnd(&stream);
  if (result != BZ_STREAM_END) return false;
  *dstLength = produced;
  return true;
}

}  // namespace System_SComp
