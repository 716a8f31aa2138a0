// Tarnwick::Patch — binary patches: the two container formats a delta file
// of an archive stores, and their application to a source held in memory.
//
// Containers. The chunked format is a sequence of chunks, each a 4-character
// tag and a u32 size (little-endian, like every field here): "PTCH" (the
// sizes), "MD5_" (the source's and the result's digests) and "XFRM" (the
// transform and its data), in that order with other chunks allowed between
// them. The legacy format is a 24-byte header followed by the data. A patch
// with a "PTCH" chunk is never read as a legacy one.
//
// Transforms. "BSDP" is a byte-level difference (a variant of bsdiff: data
// beginning "BSDIFF40", blocks stored uncompressed, integers in the first 4
// bytes of each 8-byte field in sign-magnitude form); "BSD0" is the same
// behind a zero-run coding; "COPY" passes data through; "COUP" and "CPOG"
// name transforms this engine does not apply.
//
// Patches are outside input: every size, count and offset read from one is
// checked against what the patch, the source and the destination hold
// before it is used, so a bad patch fails, never reads or writes outside
// its buffers and never sizes an allocation beyond what its own bytes can
// fill. `Apply` does not check digests; the delta layer checks the source
// and the result against the "MD5_" chunk itself.
//
// Failure: functions return false (or null) and never throw. Parsing
// reports why in an error text; of the application functions only
// `ApplyTransform` leaves an entry on the thread's error stack (category 4).
// Nothing here keeps state between calls; patches and buffers are used by
// one thread at a time.
#pragma once

#include "Tarnwick/String.h"
#include "Tarnwick/Util/Digest.h"

#include <cstdint>

namespace Tarnwick::Patch {

// A tag or transform type: four characters as a little-endian u32.
constexpr uint32_t FourCC(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

inline constexpr uint32_t kTagPatch = FourCC("PTCH");
inline constexpr uint32_t kTagMD5 = FourCC("MD5_");
inline constexpr uint32_t kTagTransform = FourCC("XFRM");
inline constexpr uint32_t kTransformBSDiff = FourCC("BSDP");
inline constexpr uint32_t kTransformRLEBSDiff = FourCC("BSD0");
inline constexpr uint32_t kTransformCopy = FourCC("COPY");
inline constexpr uint32_t kTransformCopyLegacy = FourCC("CPOG");
inline constexpr uint32_t kTransformCourgette = FourCC("COUP");

#pragma pack(push, 1)
// The head every chunk begins with.
struct ChunkHead {
  uint32_t tag;
  uint32_t size;
};
// "PTCH", 16 bytes. Its size field is the whole patch's size; the next chunk
// follows 16 bytes on, whatever that field says.
struct PatchChunk {
  uint32_t tag;
  uint32_t patchSize;
  uint32_t sizeBefore;  // the source's size
  uint32_t sizeAfter;   // the destination's size
};
// "MD5_", 40 bytes.
struct MD5Chunk {
  uint32_t tag;
  uint32_t size;
  Util::Digest<16> md5Before;
  Util::Digest<16> md5After;
};
// "XFRM": its size is 12 + the transform data's length.
struct TransformChunk {
  uint32_t tag;
  uint32_t size;
  uint32_t type;
};
#pragma pack(pop)
static_assert(sizeof(PatchChunk) == 16 && sizeof(MD5Chunk) == 40 && sizeof(TransformChunk) == 12);

// A source of patch bytes.
class IStream {
 public:
  IStream() = default;
  IStream(const IStream&) = delete;
  IStream& operator=(const IStream&) = delete;
  virtual ~IStream() = default;
  virtual uint32_t GetSize() = 0;
  // Copies `length` bytes at `offset`; false when they are not all there.
  virtual bool ReadP(uint32_t offset, uint8_t* dest, uint32_t length) = 0;
};

// Patch bytes in memory (not owned).
struct MemoryStream {
  const uint8_t* data;
  uint32_t size;

  uint32_t GetSize() const { return size; }
  bool ReadP(uint32_t offset, uint8_t* dest, uint32_t length) const;
};

// A view of a whole patch that fetches its bytes from a stream on demand.
// Built over memory, every byte is present and nothing is owned; built over
// a stream, it allocates the stream's size and reads prefixes as asked. A
// range that cannot be read from the stream is a failure, not present.
class PatchBuffer {
 public:
  PatchBuffer(const uint8_t* data, uint32_t size);
  // `stream` must outlive the buffer. `Valid()` is false when the room for
  // the stream's size could not be had.
  explicit PatchBuffer(IStream* stream);
  ~PatchBuffer();
  PatchBuffer(const PatchBuffer&) = delete;
  PatchBuffer& operator=(const PatchBuffer&) = delete;

  bool Valid() const { return m_valid; }
  uint32_t GetSize() const { return m_size; }
  // Makes [offset, offset + length) present; false when it lies outside the
  // patch or the stream fails to deliver it.
  bool PageIn(uint32_t offset, uint32_t length);
  // The bytes at `offset`, paged in; null when the range is not available.
  const uint8_t* GetData(uint32_t offset, uint32_t length);
  // Every byte, paged in; null when that fails.
  const uint8_t* GetData();
  bool ReadP(uint32_t offset, uint8_t* dest, uint32_t length);

 private:
  uint32_t m_present = 0;  // a prefix of the patch
  uint8_t* m_data = nullptr;
  uint32_t m_size = 0;
  bool m_owned = false;
  bool m_valid = true;
  IStream* m_source;
};

// Chunk searches over a patch held by any stream with `ReadP` and `GetSize`
// (`PatchBuffer`, `MemoryStream`, the engine's `KvlPatchStream`).
template <class Stream>
class PatchStream {
 public:
  explicit PatchStream(Stream& stream) : m_stream(stream) {}

  // From the chunk at `offset`: true with `offset` at the first chunk with
  // the tag. A "PTCH" chunk is followed 16 bytes on; any other chunk after
  // its size. The search ends, not found, at a head it cannot read, at a
  // size of 0 (or below a head's 8 bytes), and at a size that leads past
  // the stream's end.
  bool Search(uint32_t tag, uint32_t& offset) {
    const uint32_t end = m_stream.GetSize();
    while (true) {
      ChunkHead head;
      if (!ReadAt(offset, &head, sizeof(head))) return false;
      if (head.tag == tag) return true;
      const uint32_t advance = head.tag == kTagPatch ? uint32_t{sizeof(PatchChunk)} : head.size;
      if (advance < sizeof(ChunkHead) || advance > end - offset) return false;
      offset += advance;
    }
  }

  // The first "PTCH" or "MD5_" chunk searched from offset 0, whole.
  template <class Chunk>
  bool ReadChunk(Chunk& chunk) {
    uint32_t offset = 0;
    return Search(TagOf<Chunk>(), offset) && ReadAt(offset, &chunk, sizeof(Chunk));
  }

 private:
  template <class Chunk>
  static constexpr uint32_t TagOf() {
    if constexpr (sizeof(Chunk) == sizeof(PatchChunk)) return kTagPatch;
    else return kTagMD5;
  }
  bool ReadAt(uint32_t offset, void* dest, uint32_t length) {
    const uint32_t end = m_stream.GetSize();
    return offset <= end && length <= end - offset && m_stream.ReadP(offset, static_cast<uint8_t*>(dest), length);
  }

  Stream& m_stream;
};

// A parsed patch. It owns its buffer and deletes it with itself.
class Patch {
 public:
  Patch() = default;
  Patch(const Patch&) = delete;
  Patch& operator=(const Patch&) = delete;
  virtual ~Patch() = default;

  virtual uint32_t GetSourceSize() = 0;
  virtual uint32_t GetDestSize() = 0;
  // Four characters as a u32 (FourCC).
  virtual uint32_t GetTransformType() = 0;
  // "legacy" or "v2patch".
  virtual const char* GetPatchClass() = 0;
  // The transform data, paged in; `*length` its length. Null when it cannot
  // be had.
  virtual const uint8_t* GetPatchData(uint32_t* length) = 0;
  virtual uint32_t GetPatchDataOffset() = 0;
  virtual bool ApplyPatch(const uint8_t* source, uint32_t sourceSize, uint8_t* dest, uint32_t destSize) = 0;
  // Whether the source is the one the patch was made for (the legacy CRC-32
  // or the chunked source MD5); on a mismatch `error` says both values.
  virtual bool ValidateSource(const uint8_t* source, uint32_t size, Tarnwick::string& error) = 0;

  // A patch over the bytes (not copied; they must outlive the patch); null
  // when they are no patch.
  static Patch* GetPatch(const uint8_t* data, uint32_t size);
  // A patch over the buffer, which it takes over (deleted on failure too);
  // null with the reason in `error` when the bytes are no patch.
  static Patch* CreatePatch(PatchBuffer* buffer, Tarnwick::string& error);
};

// Parses and applies a patch to `source` into `dest`. False when the patch
// cannot be parsed or applied. The last argument is not used.
bool Apply(const uint8_t* patch, uint32_t patchSize, uint8_t* dest, uint32_t destSize, const uint8_t* source,
           uint32_t sourceSize, uint32_t unused = 0);

// Applies one transform chunk (its data follows it in memory, `chunk->size`
// − 12 bytes). An unrecognised type, "CPOG", and "COPY" between sizes that
// differ leave error 1006 "ApplyTransform - apply patch error <type> <data
// length> <destination size> <source size>"; "COUP" fails quietly.
bool ApplyTransform(const TransformChunk* chunk, uint8_t* dest, uint32_t destSize, const uint8_t* source,
                    uint32_t sourceSize);

// The transforms over their data.
bool ApplyBSDiffPatch(const uint8_t* data, uint32_t size, uint8_t* dest, uint32_t destSize, const uint8_t* source,
                      uint32_t sourceSize);
bool ApplyRLEBSDiffPatch(const uint8_t* data, uint32_t size, uint8_t* dest, uint32_t destSize,
                         const uint8_t* source, uint32_t sourceSize);
// The data is the destination: its size must equal the destination's.
bool ApplyCopyPatch(const uint8_t* data, uint32_t size, uint8_t* dest, uint32_t destSize, const uint8_t* source,
                    uint32_t sourceSize);
// Not implemented by this engine: always false.
bool ApplyCourgettePatch(const uint8_t* data, uint32_t size, uint8_t* dest, uint32_t destSize,
                         const uint8_t* source, uint32_t sourceSize);

namespace BSDiff {

#pragma pack(push, 1)
// The legacy patch's header.
struct _PATCHHDR {
  uint16_t headerSize;  // 24
  uint8_t version;      // 4
  uint8_t flag;         // 1 COPY, 2 BSDP, 4 BSD0, 16 CPOG, 32 COUP
  uint32_t sourceCrc;   // zlib's CRC-32 from 0
  uint32_t sourceSize;
  uint32_t destSize;
  uint8_t unused[8];
};
#pragma pack(pop)
static_assert(sizeof(_PATCHHDR) == 24);

// The integer in the first 4 bytes at `p`: bit 31 the sign, bits 0-30 the
// magnitude.
int64_t offtin(const uint8_t* p);

// The zero-run decoding: the input begins with a u32 declared length D,
// the output has D − `skip` bytes; then runs: a control byte b below 0x80
// stands for b + 1 zero bytes, one of 0x80 or more for the (b & 0x7F) + 1
// bytes that follow it. Runs are cut at the end of the output and of the
// input; output the runs do not reach is zero. `*size` is the input's
// length in and the output's out. Null (and `*size` 0) for an input too
// short to hold D, for D below `skip`, and for an output larger than the
// input's runs could fill. The caller frees the output with
// Tarnwick::Memory::Free.
uint8_t* DecodeRLE(const uint8_t* input, uint32_t* size, uint32_t skip);

// A whole legacy patch (header included) of flag 2 or 4.
bool PTCApply_BSDiff(const uint8_t* patch, uint32_t size, uint8_t* dest, uint32_t destSize, const uint8_t* source,
                     uint32_t sourceSize);
// Not implemented by this engine: always false.
bool PTCApply_Courgette(const uint8_t* patch, uint32_t size, uint8_t* dest, uint32_t destSize,
                        const uint8_t* source, uint32_t sourceSize);
// Copies the header field by field, in the same byte order.
void ByteSwapHeader(const _PATCHHDR* in, _PATCHHDR* out);

}  // namespace BSDiff

}  // namespace Tarnwick::Patch
