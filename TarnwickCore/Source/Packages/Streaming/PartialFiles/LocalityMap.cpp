// The bit-field factories of partial files: the process-local one in use
// from the start, and the shared one that keeps each file's bit field in a
// named shared-memory region made from its absolute path, so that processes
// streaming the same file see one locality map.
#include "Tarnwick/File.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/Storage.h"

#include <cstring>
#include <new>

namespace Tarnwick::Storage {
namespace {

void ReleaseMapping(void* handle) { Memory::DeleteMemoryMapping(static_cast<Memory::MemoryMappingHandle*>(handle)); }

Util::BitField* NewTemporary(int64_t bits) {
  if (bits < 0 || bits > INT32_MAX - 7) return nullptr;
  auto* field = new (std::nothrow) Util::BitField(static_cast<int32_t>(bits));
  if (field && field->BitCount() != bits) {
    delete field;  // its buffer could not be had
    return nullptr;
  }
  return field;
}

}  // namespace

// ---- Local --------------------------------------------------------------------------

Util::BitField* LocalBitfieldFactory::GetSharedLocality(const char*, int64_t, Util::BitField* temporary) {
  return temporary;
}

Util::BitField* LocalBitfieldFactory::GetTempLocality(int64_t bits) { return NewTemporary(bits); }

void LocalBitfieldFactory::ReleaseSharedLocality(Util::BitField* bitField) { delete bitField; }

// ---- Shared -------------------------------------------------------------------------

SharedLocalityFactory* SharedLocalityFactory::Create() { return new (std::nothrow) SharedLocalityFactory; }

Util::BitField* SharedLocalityFactory::GetSharedLocality(const char* path, int64_t bits, Util::BitField* temporary) {
  char absolute[File::kPathBufferSize];
  Memory::MemoryMappingHandle* handle = nullptr;
  const int32_t bytes = temporary ? temporary->ByteCount() : 0;
  const int attached = temporary && path && bits == temporary->BitCount() &&
                               File::MakeAbsolutePath(path, absolute, sizeof absolute, false)
                           ? Memory::CreateMemoryMapping(absolute, static_cast<uint32_t>(bytes > 0 ? bytes : 1), handle)
                           : 0;
  if (attached == 0) {
    delete temporary;
    return nullptr;
  }
  auto* data = static_cast<uint8_t*>(Memory::GetMemoryMappedAddress(handle));
  // The first user brings the bits it knows; later ones take the region's.
  if (attached == 1) std::memcpy(data, temporary->Bits(), static_cast<size_t>(bytes));
  delete temporary;
  auto* field = new (std::nothrow) Util::BitField(data, static_cast<int32_t>(bits), handle, &ReleaseMapping);
  if (!field) Memory::DeleteMemoryMapping(handle);
  return field;
}

Util::BitField* SharedLocalityFactory::GetTempLocality(int64_t bits) { return NewTemporary(bits); }

void SharedLocalityFactory::ReleaseSharedLocality(Util::BitField* bitField) { delete bitField; }

// ---- The factory in use -------------------------------------------------------------

IBitfieldFactory* g_bitfieldFactory = &localBitfields;

void SetLocalityFactory(IBitfieldFactory* factory) {
  if (g_bitfieldFactory && g_bitfieldFactory != &localBitfields) delete g_bitfieldFactory;
  g_bitfieldFactory = factory;
}

void InitializeLocalityMap(LocalityType type) {
  if (type == kLocalityLocal) return;
  Memory::InitMemoryResources();
  SetLocalityFactory(SharedLocalityFactory::Create());
}

void ShutdownLocalityMap() { SetLocalityFactory(nullptr); }

}  // namespace Tarnwick::Storage
