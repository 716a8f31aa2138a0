// System_SComp — compression of one block at a time: archive sectors, sector
// checksum tables and the hash, block and extended tables.
//
// A compressed block is a type byte (Tarnwick/Karvel/Compression.h) followed
// by the coded bytes. A block whose length equals its decoded length is
// stored: plain bytes, no type byte. `Compress` keeps a result only when it is
// smaller than the source, so a reader tells the two apart by length alone.
//
// Every function may run on many threads at once. Buffers may be the same or
// overlap; the functions stage through scratch space where they must.
#pragma once

#include "Tarnwick/Karvel/Compression.h"

#include <cstdint>

namespace System_SComp {

using Tarnwick::Karvel::CompressionAlgorithm;

// Tries every entry of `algorithms` on the whole source and keeps the smallest
// result (a later entry wins a tie), or the source itself when nothing
// shrinks it. In: *dstLength is the capacity of dst, at least srcLength. Out:
// *dstLength is the result's length and *wantsChecksum tells whether the
// result lacks an integrity check of its own (stored, zero-run, implode and
// the two-stage types). False, with an error-stack entry, for an unknown type
// in the list or a capacity below the source length; dst is then unchanged.
bool Compress(void* dst, uint32_t* dstLength, bool* wantsChecksum, const void* src, uint32_t srcLength,
              uint32_t algorithmCount, const CompressionAlgorithm* algorithms);

// Decodes one block. In: *dstLength is the capacity; out: the decoded length,
// which the caller compares with the length it expects. A source as long as
// the capacity is stored and copied as it is. False, with an error-stack
// entry, for an empty source, one longer than the capacity or an unknown type
// byte; false without an entry when a coder rejects the data. Never writes
// beyond the capacity.
bool Decompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength);

// The PKWARE DCL implode decoder on a whole block (no type byte), for files
// stored with that coding. *dstLength in: capacity, out: the decoded length.
// True only when the stream ends with its end code within the capacity.
bool PkwareDecompress(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength);

}  // namespace System_SComp
