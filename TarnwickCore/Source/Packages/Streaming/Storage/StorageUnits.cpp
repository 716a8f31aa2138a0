// Storage units, their counted handles and the chunk bookkeeping of partial
// files.
#include "Packages/Streaming/StorageState.h"

#include "Tarnwick/Streaming.h"

#include <new>

namespace Tarnwick::Storage {

int32_t s_Chunk_Size = 16384;

UnitMap* s_StorageMap = nullptr;
Lock::Mutex s_storageMutex;
std::atomic<bool> s_initialized{false};
std::atomic<bool> s_shuttingDown{false};

bool IsInitialized() { return s_initialized.load(std::memory_order_acquire); }

// ---- Handles ----------------------------------------------------------------

StorageUnitHandle::StorageUnitHandle(const File::StreamRecord* record) {
  if (record && record->streamData) Set(record->streamData->unitHandle.unitId, true);
}

StorageUnitHandle::StorageUnitHandle(uint32_t id, bool existingOnly) { Set(id, existingOnly); }

StorageUnitHandle::StorageUnitHandle(const StorageUnitHandle& other) {
  if (other.unit) Set(other.unitId, true);
}

StorageUnitHandle& StorageUnitHandle::operator=(const StorageUnitHandle& other) {
  if (this != &other) {
    if (other.unit) {
      Set(other.unitId, true);
    } else {
      Release();
    }
  }
  return *this;
}

void StorageUnitHandle::Set(uint32_t id, bool existingOnly) {
  Release();
  if (!IsInitialized() || s_shuttingDown.load(std::memory_order_acquire)) return;
  Lock::ScopedMutex hold(s_storageMutex);
  if (!s_StorageMap) return;
  if (auto found = s_StorageMap->find(id); found != s_StorageMap->end()) {
    Lock::Atomic::Increment(&found->second->refCount);
    unit = found->second;
  } else {
    if (existingOnly) return;
    unit = new (std::nothrow) StorageUnit;
    if (!unit) return;
    s_StorageMap->emplace(id, unit);
  }
  unitId = id;
}

void StorageUnitHandle::Release() {
  if (unit) Storage::Release(unitId);
  unit = nullptr;
  unitId = 0;
}

void Release(uint32_t id) {
  if (!IsInitialized()) return;
  Lock::ScopedMutex hold(s_storageMutex);
  if (!s_StorageMap) return;
  auto found = s_StorageMap->find(id);
  if (found == s_StorageMap->end()) return;
  StorageUnit* unit = found->second;
  if (Lock::Atomic::Decrement(&unit->refCount) > 0) return;
  s_StorageMap->erase(found);
  delete unit;
}

// ---- Partial-file chunks ------------------------------------------------------

PartialFileBase::PartialFileBase(int64_t size, int32_t chunkSize, int32_t fileVersion, Util::BitField* bitField)
    : size(size), chunkSize(chunkSize), fileVersion(fileVersion), bitField(bitField) {}

PartialFileBase::~PartialFileBase() {
  if (g_bitfieldFactory) {
    g_bitfieldFactory->ReleaseSharedLocality(bitField);
  } else {
    delete bitField;
  }
}

bool PartialFileBase::IsAvailable(int64_t offset, int64_t length) {
  if (allLocal) return true;
  if (!bitField || chunkSize <= 0 || offset < 0) return false;
  if (length <= 0) return true;
  const int64_t first = offset / chunkSize;
  const int64_t last = (offset + length - 1) / chunkSize;
  if (last >= bitField->BitCount()) return false;  // past the file: not here
  for (int64_t chunk = first; chunk <= last; ++chunk) {
    if (!bitField->IsSet(static_cast<int32_t>(chunk))) return false;
  }
  return true;
}

bool PartialFileBase::Invalidate(int64_t offset, int64_t length) {
  if (length <= 0 || offset < 0 || chunkSize <= 0) return true;  // no chunk in the range
  const int64_t first = offset / chunkSize;
  int64_t last = (offset + length - 1) / chunkSize;
  if (bitField) {
    if (last >= bitField->BitCount()) last = bitField->BitCount() - 1;
    for (int64_t chunk = first; chunk <= last; ++chunk) bitField->Clear(static_cast<int32_t>(chunk));
  }
  if (first <= last) MarkDirty(static_cast<int32_t>(first), static_cast<int32_t>(last));
  allLocal = false;
  return true;
}

void PartialFileBase::MarkDirty(int32_t, int32_t) {}

}  // namespace Tarnwick::Storage
