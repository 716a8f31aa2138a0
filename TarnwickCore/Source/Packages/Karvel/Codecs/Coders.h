// System_SComp coders — the single-stage encoders and decoders behind
// `Compress` and `Decompress`, and the per-thread arena that zlib and the
// LZMA SDK allocate from.
//
// Encoders: in *dstLength the capacity, out the produced length. An encoder
// returns true only when it produced fewer bytes than the capacity; false
// means "did not shrink" (or failed), and the caller then keeps what it had.
// Decoders: in *dstLength the capacity, out the decoded length; false when the
// data is malformed or does not fit. No coder writes beyond its capacity or
// reads beyond its source, and none of these supports overlapping buffers:
// the dispatcher stages around them (PkwareDecompress stages by itself).
#pragma once

#include "Tarnwick/Util/Buffer.h"

#include <cstddef>
#include <cstdint>

namespace System_SComp {

// Staging memory of the coders: sector-sized blocks stay off the heap.
using Scratch = Tarnwick::Util::Buffer<16384, uint8_t>;

using Encoder = bool (*)(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength, uint8_t level);
using Decoder = bool (*)(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength);

// Zero-run coding (type 0x20): a big-endian u32 decoded length, then codes.
// A code c >= 0x80 is followed by c - 0x7F literal bytes; c < 0x80 stands for
// c + 3 zero bytes. Runs are cut to the bytes still missing.
bool RLEZeroCompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength, uint8_t level);
bool RLEZeroDecompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength);

// A zlib stream (header and Adler-32 trailer), window fitted to the block.
// Level byte: 1 best, 2 fastest, anything else zlib's default.
bool ZlibCompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength, uint8_t level);
bool ZlibDecompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength);

// A bzip2 stream, 900k blocks.
bool Bzip2Compress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength, uint8_t level);
bool Bzip2Decompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength);

// The LZMA wrapper: a 0 byte, the SDK's 5 property bytes, the u64 decoded
// length (little-endian; written, never trusted), then the LZMA stream.
bool LzmaCompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength, uint8_t level);
bool LzmaDecompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength);

// The implode "encoder": the coding never shrinks data, so this always says
// so. PkwareDecompress (BlockCompression.h) is the decoder.
bool PkwareCompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength, uint8_t level);

// The implode decoder proper, over a pull source and a push sink.
//   read:  hands over the next piece of input (*buffer, returned length);
//          0 means the input has ended.
//   write: takes a piece of output; non-zero refuses it and stops decoding.
// The stream: byte 0 the literal mode (0 plain, 1 Huffman-coded literals),
// byte 1 the dictionary bits (4 to 6), then the bit stream up to its end code.
using BlastRead = unsigned (*)(void* context, const unsigned char** buffer);
using BlastWrite = int (*)(void* context, unsigned char* data, unsigned length);

enum BlastResult : int {
  kBlastOk = 0,
  kBlastOutputRefused = 1,
  kBlastInputExhausted = 2,  // the input ended before the end code
  kBlastBadLiteralMode = -1,
  kBlastBadDictionary = -2,
  kBlastDistanceTooFar = -3,  // a copy reaches back before the first byte
};
int blast(BlastRead read, void* readContext, BlastWrite write, void* writeContext);

// The read and write functions PkwareDecompress gives `blast`: a whole block
// handed over at once, output appended within a fixed capacity.
struct PkwareSource {
  const unsigned char* data;
  unsigned length;
  bool handedOver;
};
struct PkwareSink {
  unsigned char* data;
  uint32_t capacity;
  uint32_t written;
};
unsigned PkwareBufferRead(void* source, const unsigned char** buffer);
int PkwareBufferWrite(void* sink, unsigned char* data, unsigned length);

// Whether two byte ranges share a byte.
inline bool Overlaps(const void* a, size_t aLength, const void* b, size_t bLength) {
  const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return aLength && bLength && x < y + bLength && y < x + aLength;
}

// Allocation functions handed to the LZMA wrapper.
using AllocFunction = void* (*)(size_t size);
using FreeFunction = void (*)(void* block);

// Encodes src into dst in the wrapper format above (without the type byte).
// *produced is the output length (0xFFFFFFFF when it does not fit 32 bits).
// Result: 0 success, 1 the output did not fit the capacity, -1 failure.
int LzmaMemEncode(const uint8_t* src, uint64_t srcLength, uint8_t* dst, uint64_t capacity, uint32_t* produced,
                  AllocFunction allocate, FreeFunction release);
// Decodes a wrapper-format block into at most `capacity` bytes. The decoder
// works in dst itself and allocates only its probability model, so the
// dictionary size a block announces cannot force an allocation.
bool LzmaMemDecode(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t capacity, uint32_t* produced,
                   AllocFunction allocate, FreeFunction release);

// The per-thread arena: every zlib or LZMA call on a thread starts it afresh,
// so their working memory costs no heap traffic while it fits; larger requests
// are coder blocks (below). Frees inside the arena are ignored.
struct ZlibAllocBuffer {
  static constexpr size_t kSize = 300000;
  uint8_t* next;  // first free byte
  alignas(16) uint8_t arena[kSize];

  ZlibAllocBuffer() : next(arena) {}  // the arena itself is left uninitialised

  void Reset() { next = arena; }
  bool Owns(const void* p) const {
    auto* b = static_cast<const uint8_t*>(p);
    return b >= arena && b < arena + kSize;
  }
};

// The calling thread's arena, made on its first use; null only when it
// cannot be allocated.
ZlibAllocBuffer* GetThreadSafeZlibAllocBuffer();
// The same, started afresh: what each zlib or LZMA call does first.
ZlibAllocBuffer* StartZlibAllocBuffer();
// Frees the calling thread's arena now; its next use makes a new one.
void DeleteZlibAllocBuffer();

// The calling thread's keep of coder working blocks: a block given back is
// kept for the thread's next request of the same size, so a coder that
// allocates its state for every block (bzip2's 7.6 MB, what the LZMA
// encoder's tables take beyond the arena) makes it once per thread rather
// than mapping and unmapping it for every sector. A few blocks are kept; the
// rest go back to the heap, and all of them when the thread ends. A block
// must be given back on the thread that took it.
void* TakeCoderBlock(size_t size);
void GiveBackCoderBlock(void* block);

// zlib's allocation functions, with the arena as the opaque value.
void* ZlibAlloc(void* arena, unsigned items, unsigned size);
void ZlibFree(void* arena, void* block);
// The same on the calling thread's arena, for the LZMA wrapper.
void* alloc_wrap(size_t size);
void free_wrap(void* block);

}  // namespace System_SComp
