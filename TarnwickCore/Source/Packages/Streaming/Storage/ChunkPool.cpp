// The storage system's process-wide objects: the chunk pool, the kept
// partial-chunk maps and the process-local bit-field factory. The objects
// themselves are defined in the library's static initialiser, at their step.
#include "Tarnwick/Storage.h"

#include <cstdlib>
#include <new>

namespace Tarnwick::Storage {

StorageSystem::StorageSystem()
    : buffer(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(s_Chunk_Size) * kChunkCount))),
      inUse(static_cast<uint8_t*>(std::calloc(kChunkCount, 1))) {
  Lock::MutexCreate(mutex);
}

StorageSystem::~StorageSystem() {
  std::free(inUse);
  std::free(buffer);
  Lock::MutexDestroy(mutex);
}


std::atomic<int32_t> mapDestroyed{0};

BlockMapContainer::~BlockMapContainer() {
  if (mapDestroyed.fetch_add(1) == 0) entries.clear();
}


Util::BitField* LocalBitfieldFactory::GetSharedLocality(const char*, int64_t, Util::BitField* temporary) {
  return temporary;
}

Util::BitField* LocalBitfieldFactory::GetTempLocality(int64_t bits) {
  if (bits < 0 || bits > INT32_MAX) return nullptr;
  auto* field = new (std::nothrow) Util::BitField(static_cast<int32_t>(bits));
  if (field && field->BitCount() != bits) {
    delete field;  // its buffer could not be had
    return nullptr;
  }
  return field;
}

void LocalBitfieldFactory::ReleaseSharedLocality(Util::BitField* bitField) { delete bitField; }

IBitfieldFactory* g_bitfieldFactory = &localBitfields;

}  // namespace Tarnwick::Storage
