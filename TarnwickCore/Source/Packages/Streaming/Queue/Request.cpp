// Make-local requests: a counted byte range of a storage unit with its
// state, its waiter's event and its pending writes.
//
// States: 1 local, 2 to be fetched, 3 cancelled, 4 failed (a fetch failed,
// no unit, or a range outside the unit), 5 a queued write failed. A request
// to fetch holds one pending write for the fetch itself and one more for
// every write queued for it; when the last one ends the state becomes 1 if
// the range is local now, and the waiter is woken. The reference counts, the
// state and the pending writes are atomic: the waiter, the queue's worker
// and the storage thread all touch them.
#include "Tarnwick/Streaming.h"

namespace Tarnwick::Streaming {

Request* Request::RequestFactory(const Storage::StorageUnitHandle& unit, int64_t offset, int64_t size) {
  return new Request(unit, offset, size);
}

Request::Request(const Storage::StorageUnitHandle& unit, int64_t offset, int64_t size)
    : m_unit(unit), m_offset(offset), m_size(size) {
  CheckStatus();
  if (GetState() == kFetch) m_pendingWrites.store(1);
}

Request::~Request() {
  if (m_callback) {
    // A file that is not streamed is local as it is.
    m_callback->success.store(GetState() == kLocal || !m_unit.unit);
    m_callback->Release();
  }
  delete m_queueData;
}

void Request::Release() {
  if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool Request::RangeAvailable() const {
  Storage::BackingStore* store = m_unit.unit ? m_unit.unit->backingStore : nullptr;
  return store && store->IsAvailable(m_offset, m_size);
}

void Request::CheckStatus() {
  Storage::StorageUnit* unit = m_unit.unit;
  if (!unit) {
    m_state.store(kFailed);
  } else if (m_offset < 0 || m_size < 0 || m_offset > unit->size - m_size) {
    // A range the unit does not have can never become local.
    m_state.store(kFailed);
  } else if (!unit->backingStore) {
    m_state.store(kFetch);
  } else {
    m_state.store(RangeAvailable() ? kLocal : kFetch);
  }
}

void Request::AcquireWrite() {
  Acquire();
  m_pendingWrites.fetch_add(1, std::memory_order_acq_rel);
}

void Request::ReleaseWrite(bool failed) {
  if (failed) m_state.store(kWriteFailed);
  if (m_pendingWrites.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (RangeAvailable()) m_state.store(kLocal);
    Lock::EventSet(m_event.event);
  }
  Release();
}

int32_t Request::Wait(uint32_t timeoutMs) { return Lock::EventWaitBlocking(timeoutMs, m_event.event) ? GetState() : 0; }

void Request::Cancel() {
  m_cancelled.store(true);
  m_state.store(kCancelled);
  Lock::EventSet(m_event.event);
}

void Request::Fail() {
  m_state.store(kFailed);
  m_finalFailure.store(true);
  Lock::EventSet(m_event.event);
}

void Request::SetFailedFetch() {
  m_state.store(kFailed);
  Lock::EventSet(m_event.event);
}

void Request::SetCompletionCallback(CompletionCallback* callback) {
  if (callback) callback->Acquire();
  if (m_callback) m_callback->Release();
  m_callback = callback;
}

void Request::SetQueueData(QueueData* data) {
  if (data != m_queueData) delete m_queueData;
  m_queueData = data;
}

}  // namespace Tarnwick::Streaming
