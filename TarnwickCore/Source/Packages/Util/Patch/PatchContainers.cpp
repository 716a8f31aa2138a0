// Parsing a patch into one of its two containers, applying it, and the
// dispatch of a chunked patch's transform.
//
// Parsing pages in only what it looks at: the chunk heads, the three chunks
// (the transform chunk's first 12 bytes) or the legacy header. Before a
// container is made, every chunk it keeps and the transform data behind it
// are known to lie inside the patch, so nothing later reads outside it.
#include "Packages/Util/Patch/PatchContainers.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"
#include "Tarnwick/String.h"

#include <cstring>

namespace System_Patch {

namespace {

constexpr uint32_t kLegacyHeaderSize = sizeof(BSDiff::_PATCHHDR);
constexpr uint8_t kLegacyVersion = 4;

// Skipping the call for length 0 allows null pointers then, which memcpy itself does not.
void CopyOut(uint8_t* dest, const uint8_t* data, uint32_t length) {
  if (length) std::memcpy(dest, data, length);
}

}  // namespace

// ---- The legacy container -----------------------------------------------------------

uint32_t LegacyPatch::TransformOfFlag(uint8_t flag) {
  // The flag is compared as a whole value, not as a set of bits, so 3 is as unknown as 0. The
  // result 0 means "unknown"; CreatePatch refuses such a patch before making a container.
  switch (flag) {
    case 1: return kTransformCopy;
    case 2: return kTransformBSDiff;
    case 4: return kTransformRLEBSDiff;
    case 16: return kTransformCopyLegacy;
    case 32: return kTransformCourgette;
    default: return 0;
  }
}

// Takes ownership of the buffer. The header must already have been read successfully, as
// CreatePatch does, because the pointer from GetData is not tested here.
LegacyPatch::LegacyPatch(PatchBuffer* buffer) : m_buffer(buffer) {
  BSDiff::_PATCHHDR header;
  std::memcpy(&header, buffer->GetData(0, kLegacyHeaderSize), sizeof(header));
  m_transform = TransformOfFlag(header.flag);
  m_sourceCrc = header.sourceCrc;
  m_sourceSize = header.sourceSize;
  m_destSize = header.destSize;
}

LegacyPatch::~LegacyPatch() { delete m_buffer; }

// The subtraction cannot wrap, since CreatePatch requires at least a whole header. The length is
// set even when paging in fails and null is returned.
const uint8_t* LegacyPatch::GetPatchData(uint32_t* length) {
  *length = m_buffer->GetSize() - kLegacyHeaderSize;
  return m_buffer->GetData(kLegacyHeaderSize, *length);
}

// The source must match in both size and CRC, while dest may be larger than the patch's stated
// size. That slack helps only the copy kinds: ApplyBSDiffPatch compares its own size field with
// destSize for equality.
bool LegacyPatch::ApplyPatch(const uint8_t* source, uint32_t sourceSize, uint8_t* dest, uint32_t destSize) {
  if (m_destSize > destSize || m_sourceSize != sourceSize) return false;
  if (Tarnwick::Util::CRC32(source, sourceSize, 0) != m_sourceCrc) return false;
  uint32_t length = 0;
  switch (m_transform) {
    case kTransformBSDiff:
    case kTransformRLEBSDiff: {
      // PTCApply_BSDiff gets the patch with its header, because it reads the flag from there and
      // skips the header itself.
      const uint8_t* whole = m_buffer->GetData();
      return whole && BSDiff::PTCApply_BSDiff(whole, m_buffer->GetSize(), dest, destSize, source, sourceSize);
    }
    case kTransformCopy:
    case kTransformCopyLegacy: {
      const uint8_t* data = GetPatchData(&length);
      // What is copied is everything behind the header; bytes of dest past that length keep their
      // old values.
      if (!data || length > destSize) return false;
      CopyOut(dest, data, length);
      return true;
    }
    default:  // "COUP": the data is paged in, then refused
      GetPatchData(&length);
      return false;
  }
}

// Compares only the CRC, not the size, which ApplyPatch checks. On success error is left
// untouched.
bool LegacyPatch::ValidateSource(const uint8_t* source, uint32_t size, Tarnwick::string& error) {
  const uint32_t actual = Tarnwick::Util::CRC32(source, size, 0);
  if (actual == m_sourceCrc) return true;
  error = Tarnwick::String::QuickFormat<128>("(CRC mismatch: expected 0x%08x, actual 0x%08x.)", m_sourceCrc, actual)
              .c_str();
  return false;
}

// ---- The chunked container ------------------------------------------------------------

V2Patch::V2Patch(PatchBuffer* buffer, uint32_t patchOffset, uint32_t md5Offset, uint32_t transformOffset)
    : m_transformOffset(transformOffset), m_dataOffset(transformOffset + sizeof(TransformChunk)), m_buffer(buffer) {
  // CreatePatch has already paged in these three ranges, so GetData succeeds here. Copying into
  // members avoids any alignment demand on the patch bytes. The data behind the transform chunk
  // may still be unread at this point.
  std::memcpy(&m_patch, buffer->GetData(patchOffset, sizeof(m_patch)), sizeof(m_patch));
  std::memcpy(&m_md5, buffer->GetData(md5Offset, sizeof(m_md5)), sizeof(m_md5));
  std::memcpy(&m_transform, buffer->GetData(transformOffset, sizeof(m_transform)), sizeof(m_transform));
}

V2Patch::~V2Patch() { delete m_buffer; }

// The chunk's size includes its own head, so the head is taken off. CreatePatch has refused
// smaller sizes, which keeps the subtraction from wrapping.
const uint8_t* V2Patch::GetPatchData(uint32_t* length) {
  *length = m_transform.size - sizeof(TransformChunk);
  return m_buffer->GetData(m_dataOffset, *length);
}

// The MD5 is not compared here, unlike the CRC in the legacy container; a caller that wants the
// check calls ValidateSource first.
bool V2Patch::ApplyPatch(const uint8_t* source, uint32_t sourceSize, uint8_t* dest, uint32_t destSize) {
  // Head and data are paged in as one range, because ApplyTransform expects the data directly
  // behind the head.
  const uint8_t* chunk = m_buffer->GetData(m_transformOffset, m_transform.size);
  return chunk && ApplyTransform(reinterpret_cast<const TransformChunk*>(chunk), dest, destSize, source, sourceSize);
}

bool V2Patch::ValidateSource(const uint8_t* source, uint32_t size, Tarnwick::string& error) {
  Tarnwick::Util::Digest<16> actual;
  Tarnwick::Util::MD5::Hash(actual, source, size);
  if (actual == m_md5.md5Before) return true;
  // Two digits for each of 16 bytes plus the terminator make 33. The finished message is 103
  // characters long, which fits the 128 below.
  char expected[33], computed[33];
  Tarnwick::Util::ToHex(m_md5.md5Before, expected);
  Tarnwick::Util::ToHex(actual, computed);
  error = Tarnwick::String::QuickFormat<128>("(MD5 mismatch: expected 0x%s, actual 0x%s.)", expected, computed).c_str();
  return false;
}

}  // namespace System_Patch

namespace Tarnwick::Patch {

using System_Patch::LegacyPatch;
using System_Patch::V2Patch;

// Owns the buffer from the moment of the call: on failure it is deleted here, on success the
// container deletes it in its destructor. Callers must not free it in either case. The error is
// empty on success and set whenever null is returned.
Patch* Patch::CreatePatch(PatchBuffer* buffer, Tarnwick::string& error) {
  error.clear();
  if (!buffer || !buffer->Valid()) {
    delete buffer;
    error = "Failed to read patch - no buffer";
    return nullptr;
  }
  PatchStream<PatchBuffer> stream(*buffer);

  uint32_t offset = 0;
  // Finding this tag commits to the chunked format. Each search reuses offset, so a position is
  // saved before the next search replaces it.
  if (stream.Search(kTagPatch, offset)) {
    const uint32_t patchOffset = offset;
    if (!buffer->PageIn(patchOffset, sizeof(PatchChunk)) || !stream.Search(kTagMD5, offset) ||
        !buffer->PageIn(offset, sizeof(MD5Chunk))) {
      // A message set in this branch also keeps the legacy attempt below from running, so a
      // damaged chunked patch is not parsed as a legacy one.
      error = "New style patch - couldn't find MD5 chunk";
    } else {
      const uint32_t md5Offset = offset;
      if (!stream.Search(kTagTransform, offset) || !buffer->PageIn(offset, sizeof(TransformChunk))) {
        error = "New style patch - couldn't find transform chunk";
      } else {
        TransformChunk transform;
        // The size read here counts from the chunk's start, head included. It is compared with the
        // bytes left rather than added to offset, as that sum could wrap in 32 bits: at offset 100
        // of a 300-byte patch, up to 200 is accepted.
        std::memcpy(&transform, buffer->GetData(offset, sizeof(transform)), sizeof(transform));
        // The transform data must lie inside the patch.
        if (transform.size < sizeof(TransformChunk) || transform.size > buffer->GetSize() - offset) {
          error = "New style patch - transform chunk out of bounds";
        } else {
          return new V2Patch(buffer, patchOffset, md5Offset, offset);
        }
      }
    }
  }

  if (error.empty()) {
    constexpr uint32_t kHeader = sizeof(BSDiff::_PATCHHDR);
    BSDiff::_PATCHHDR header;
    // The legacy format is recognised by its header fields alone, so size, version and flag must
    // all match before a container is made.
    if (buffer->GetSize() < kHeader || !buffer->ReadP(0, reinterpret_cast<uint8_t*>(&header), kHeader)) {
      error = "Failed to read old-style header - too short?";
    } else if (header.headerSize != kHeader) {
      error = "Old style patch - header size mismatch";
    } else if (header.version != System_Patch::kLegacyVersion) {
      error = "Old style patch - version mismatch";
    } else if (LegacyPatch::TransformOfFlag(header.flag) == 0) {
      error = "Old style patch - Invalid flag for transform type";
    } else {
      return new LegacyPatch(buffer);
    }
  }
  if (error.empty()) error = "Unknown patch type!";
  delete buffer;
  return nullptr;
}

// The bytes are used in place, not copied, so data must outlive the returned patch. The reason for
// a failure is discarded; callers see only null.
Patch* Patch::GetPatch(const uint8_t* data, uint32_t size) {
  Tarnwick::string dropped;
  return CreatePatch(new PatchBuffer(data, size), dropped);
}

// The last argument is ignored.
bool Apply(const uint8_t* patch, uint32_t patchSize, uint8_t* dest, uint32_t destSize, const uint8_t* source,
           uint32_t sourceSize, uint32_t) {
  Patch* parsed = Patch::GetPatch(patch, patchSize);
  if (!parsed) return false;
  // Mind the order: ApplyPatch takes the source first, Apply the destination. A false result can
  // leave dest partly written, since bsdiff output is produced while its control data is still
  // being checked.
  const bool applied = parsed->ApplyPatch(source, sourceSize, dest, destSize);
  delete parsed;
  return applied;
}

// The chunk's whole stated size must be readable behind the pointer; only the minimum size can be
// checked here.
bool ApplyTransform(const TransformChunk* chunk, uint8_t* dest, uint32_t destSize, const uint8_t* source,
                    uint32_t sourceSize) {
  if (!chunk || chunk->size < sizeof(TransformChunk)) return false;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(chunk) + sizeof(TransformChunk);
  const uint32_t length = chunk->size - sizeof(TransformChunk);
  switch (chunk->type) {
    case kTransformBSDiff: return ApplyBSDiffPatch(data, length, dest, destSize, source, sourceSize);
    case kTransformRLEBSDiff: return ApplyRLEBSDiffPatch(data, length, dest, destSize, source, sourceSize);
    // Refused at once, without the error entry that the cases ending in break produce.
    case kTransformCourgette: return false;
    case kTransformCopy:
      // This copy duplicates the source and ignores the chunk's data, whereas the legacy copy
      // kinds take their bytes from the patch. Unequal sizes fall through to the error report.
      if (destSize == sourceSize) {
        System_Patch::CopyOut(dest, source, destSize);
        return true;
      }
      break;
    default: break;
  }
  char text[256];
  Tarnwick::String::Format(text, sizeof(text), "%s - apply patch error %u %u %u %u", "ApplyTransform", chunk->type,
                           length, destSize, sourceSize);
  Tarnwick::File::AddToLastErrorStack(1006, text, Tarnwick::Debug::kCategoryArchive);
  return false;
}

}  // namespace Tarnwick::Patch
