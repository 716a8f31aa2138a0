// The slot table: placing records, making handles, turning handles back
// into records, and the guards over that.
#include "Packages/Karvel/Archive/ArchiveRecord.h"

#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"

namespace System_SFile {

namespace {

std::atomic<int32_t> s_subpriority{INT32_MIN};

ARCHIVEREC* InvalidHandle() {
  ReportError(kErrorInvalidHandle, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE");
  return nullptr;
}

}  // namespace

uint64_t MakeArchiveHandle(uint32_t slot, int32_t subpriority, int32_t priority) {
  const uint64_t sub40 = static_cast<uint64_t>(static_cast<int64_t>(subpriority)) & 0xFFFFFFFFFFull;
  return (slot & 0xFFu) | (sub40 << 8) | (static_cast<uint64_t>(static_cast<uint16_t>(priority)) << 48);
}

int32_t NextSubpriority() { return s_subpriority.fetch_add(1, std::memory_order_relaxed); }

bool ArchiveTable::Add(ARCHIVEREC* record, uint32_t* slotOut) {
  if (!record || record->priority < 0 || record->priority > 0xFFFF) return false;
  for (uint32_t attempt = 0; attempt < kArchiveSlots; ++attempt) {
    const uint32_t index = (nextSlot.fetch_add(1, std::memory_order_relaxed) + 1) & 0xFFu;
    ArchiveSlot& slot = slots[index];
    int32_t free = 0;
    if (slot.count.load(std::memory_order_relaxed) != 0) continue;
    if (!slot.count.compare_exchange_strong(free, kSlotBusy, std::memory_order_acq_rel)) continue;
    const uint64_t handle = MakeArchiveHandle(index, record->subpriority, record->priority);
    slot.record.store(record, std::memory_order_release);
    slot.handle.store(handle, std::memory_order_release);
    record->handle = handle;
    slot.closed.store(0, std::memory_order_relaxed);
    slot.count.store(1, std::memory_order_release);  // the open's reference
    if (slotOut) *slotOut = index;
    return true;
  }
  return false;
}

ArchiveSlot& ArchiveTable::Get(uint64_t handle, uint32_t* slotOut) {
  const uint32_t index = static_cast<uint32_t>(handle & 0xFFu);
  if (slotOut) *slotOut = index;
  return slots[index];
}

ARCHIVEREC* GetArchivePtr(uint64_t handle, bool addRef) {
  if (handle == 0) return nullptr;
  ArchiveSlot& slot = System_KVLGlobals::GetArchiveTable().Get(handle);
  if (slot.handle.load(std::memory_order_acquire) != handle) return InvalidHandle();
  if (!addRef) {
    ARCHIVEREC* record = slot.record.load(std::memory_order_acquire);
    return record ? record : InvalidHandle();
  }
  const int32_t count = slot.count.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (count >= 0) {
    ARCHIVEREC* record = slot.record.load(std::memory_order_acquire);
    if (slot.handle.load(std::memory_order_acquire) != handle || !record) {
      // The slot was freed or reused meanwhile: the reference taken is not
      // ours to keep, and it goes back on the slot's count word, never on
      // the record the handle named. Were it the last reference of the
      // record now in the slot (whose holders all let go while it was
      // counted), giving it back finalises that record as their last
      // release would have; otherwise it only counts down.
      ReleaseSlotReference(slot);
      return InvalidHandle();
    }
    return record;
  }
  // Being finalised: only the finalising thread's own nested lookups get
  // through. The count added stays; the slot is cleared when the
  // finalisation ends.
  ARCHIVEREC* record = slot.record.load(std::memory_order_acquire);
  if (record && ThreadIsFinalizing(record)) return record;
  return InvalidHandle();
}

ArchivePtr::~ArchivePtr() {
  Leave();
  if (m_record) m_record->RemoveInternalArchiveRef();
}

// The analysis cannot follow a lock taken only when there is a record and
// it is not yet held: `ArchivePtrLocked` users say so with `AssertLocked`.
void ArchivePtr::Enter() TW_NO_THREAD_SAFETY_ANALYSIS {
  if (!m_locked && m_record) Tarnwick::Lock::MutexEnter(m_record->lock.mutex);
  m_locked = true;
}

void ArchivePtr::Leave() TW_NO_THREAD_SAFETY_ANALYSIS {
  if (m_locked && m_record) Tarnwick::Lock::MutexLeave(m_record->lock.mutex);
  m_locked = false;
}

void ArchivePtr::Set(uint64_t handle) {
  const bool locked = m_locked;
  Leave();
  if (m_record) m_record->RemoveInternalArchiveRef();
  m_record = GetArchivePtr(handle, true);
  if (locked) Enter();
}

}  // namespace System_SFile
