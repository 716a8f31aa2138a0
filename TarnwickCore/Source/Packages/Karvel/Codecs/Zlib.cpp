// The zlib coder (type 0x02): one deflate or inflate call over the whole
// block, allocating from the calling thread's arena.
#include "Packages/Karvel/Codecs/Coders.h"

#include <zlib.h>

namespace System_SComp {

namespace {

int ZlibLevel(uint8_t level) {
  switch (level) {
    case 1: return Z_BEST_COMPRESSION;
    case 2: return Z_BEST_SPEED;
    default: return Z_DEFAULT_COMPRESSION;
  }
}

// The smallest window of 2^8 to 2^15 bytes that covers the block, so small
// sectors are coded with little memory.
int WindowBits(uint32_t length) {
  int bits = 8;
  while (bits < MAX_WBITS && (uint32_t{1} << bits) < length) ++bits;
  return bits;
}

// A stream over the whole block, allocating from the thread's fresh arena.
z_stream ArenaStream(void* dst, uint32_t capacity, const void* src, uint32_t srcLength) {
  z_stream stream{};
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(src));
  stream.avail_in = srcLength;
  stream.next_out = static_cast<Bytef*>(dst);
  stream.avail_out = capacity;
  stream.zalloc = ZlibAlloc;
  stream.zfree = ZlibFree;
  stream.opaque = StartZlibAllocBuffer();
  return stream;
}

}  // namespace

bool ZlibCompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength, uint8_t level) {
  z_stream stream = ArenaStream(dst, *dstLength, src, srcLength);
  if (deflateInit2(&stream, ZlibLevel(level), Z_DEFLATED, WindowBits(srcLength), 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  const int result = deflate(&stream, Z_FINISH);
  const uLong produced = stream.total_out;
  if (deflateEnd(&stream) != Z_OK || result != Z_STREAM_END || produced >= *dstLength) return false;
  *dstLength = static_cast<uint32_t>(produced);
  return true;
}

bool ZlibDecompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength) {
  z_stream stream = ArenaStream(dst, *dstLength, src, srcLength);
  if (inflateInit(&stream) != Z_OK) return false;
  const int result = inflate(&stream, Z_FINISH);
  const uLong produced = stream.total_out;
  if (inflateEnd(&stream) != Z_OK || result != Z_STREAM_END) return false;
  *dstLength = static_cast<uint32_t>(produced);
  return true;
}

}  // namespace System_SComp
