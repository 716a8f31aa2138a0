// Patch bytes: the memory stream, the null stream and the patch buffer that
// pages a patch in from its stream as parsing and application ask for it.
#include "Packages/Util/Patch/PatchContainers.h"

#include "Tarnwick/Memory.h"

#include <cstring>

namespace System_Patch {

IStream* GetNullStream() {
  static NullStream s_nullStream;
  return &s_nullStream;
}

}  // namespace System_Patch

namespace Tarnwick::Patch {

bool MemoryStream::ReadP(uint32_t offset, uint8_t* dest, uint32_t length) const {
  if (uint64_t{offset} + length > size) return false;
  if (length) std::memcpy(dest, data + offset, length);
  return true;
}

PatchBuffer::PatchBuffer(const uint8_t* data, uint32_t size)
    : m_present(size), m_data(const_cast<uint8_t*>(data)), m_size(size), m_source(System_Patch::GetNullStream()) {}

PatchBuffer::PatchBuffer(IStream* stream) : m_source(stream) {
  const uint32_t size = stream->GetSize();
  m_data = static_cast<uint8_t*>(Memory::Allocate(size ? size : 1));
  m_valid = m_data != nullptr;
  if (m_valid) {
    m_size = size;
    m_owned = true;
  }
}

PatchBuffer::~PatchBuffer() {
  if (m_owned) Memory::Free(m_data);
}

bool PatchBuffer::PageIn(uint32_t offset, uint32_t length) {
  const uint64_t end = uint64_t{offset} + length;
  if (end > m_size) return false;
  if (end <= m_present) return true;
  // The present bytes are a prefix: the missing ones are read in one piece.
  if (!m_source->ReadP(m_present, m_data + m_present, static_cast<uint32_t>(end) - m_present)) return false;
  m_present = static_cast<uint32_t>(end);
  return true;
}

const uint8_t* PatchBuffer::GetData(uint32_t offset, uint32_t length) {
  return PageIn(offset, length) ? m_data + offset : nullptr;
}

const uint8_t* PatchBuffer::GetData() { return PageIn(0, m_size) ? m_data : nullptr; }

bool PatchBuffer::ReadP(uint32_t offset, uint8_t* dest, uint32_t length) {
  const uint8_t* bytes = GetData(offset, length);
  if (!bytes) return false;
  if (length) std::memcpy(dest, bytes, length);
  return true;
}

}  // namespace Tarnwick::Patch
