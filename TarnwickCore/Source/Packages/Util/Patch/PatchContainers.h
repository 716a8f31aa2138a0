// The two patch containers behind `Tarnwick::Patch::Patch` (Tarnwick/Patch.h):
// the chunked one and the legacy one with its 24-byte header. Both are made
// only by `Patch::CreatePatch`, which has checked that every chunk and the
// header they point into lie inside their buffer.
#pragma once

#include "Tarnwick/Patch.h"

namespace System_Patch {

using namespace Tarnwick::Patch;

// The stream behind every buffer built over memory: empty, its reads fail.
class NullStream final : public IStream {
 public:
  uint32_t GetSize() override { return 0; }
  bool ReadP(uint32_t, uint8_t*, uint32_t) override { return false; }
};
IStream* GetNullStream();

class LegacyPatch final : public Patch {
 public:
  // `buffer` holds at least the header, paged in.
  explicit LegacyPatch(PatchBuffer* buffer);
  ~LegacyPatch() override;

  uint32_t GetSourceSize() override { return m_sourceSize; }
  uint32_t GetDestSize() override { return m_destSize; }
  uint32_t GetTransformType() override { return m_transform; }
  const char* GetPatchClass() override { return "legacy"; }
  const uint8_t* GetPatchData(uint32_t* length) override;
  uint32_t GetPatchDataOffset() override { return sizeof(BSDiff::_PATCHHDR); }
  bool ApplyPatch(const uint8_t* source, uint32_t sourceSize, uint8_t* dest, uint32_t destSize) override;
  bool ValidateSource(const uint8_t* source, uint32_t size, Tarnwick::string& error) override;

  // The transform type of a header's flag byte; 0 for a flag that names none.
  static uint32_t TransformOfFlag(uint8_t flag);

 private:
  uint32_t m_transform;
  uint32_t m_sourceCrc;
  uint32_t m_sourceSize;
  uint32_t m_destSize;
  PatchBuffer* m_buffer;
};

class V2Patch final : public Patch {
 public:
  // The three chunks' offsets in `buffer`, each paged in, the transform
  // chunk's data inside the buffer.
  V2Patch(PatchBuffer* buffer, uint32_t patchOffset, uint32_t md5Offset, uint32_t transformOffset);
  ~V2Patch() override;

  uint32_t GetSourceSize() override { return m_patch.sizeBefore; }
  uint32_t GetDestSize() override { return m_patch.sizeAfter; }
  uint32_t GetTransformType() override { return m_transform.type; }
  const char* GetPatchClass() override { return "v2patch"; }
  const uint8_t* GetPatchData(uint32_t* length) override;
  uint32_t GetPatchDataOffset() override { return m_dataOffset; }
  bool ApplyPatch(const uint8_t* source, uint32_t sourceSize, uint8_t* dest, uint32_t destSize) override;
  bool ValidateSource(const uint8_t* source, uint32_t size, Tarnwick::string& error) override;

 private:
  PatchChunk m_patch;
  MD5Chunk m_md5;
  TransformChunk m_transform;
  uint32_t m_transformOffset;
  uint32_t m_dataOffset;  // the transform chunk's offset + 12
  PatchBuffer* m_buffer;
};

}  // namespace System_Patch
