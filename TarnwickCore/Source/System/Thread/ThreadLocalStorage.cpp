// Thread-local storage slots over POSIX thread-specific keys.
//
// Every slot allocated through the library is listed (at most 128), so that
// the main thread's values, which the system never destroys, can be
// destroyed at process exit. Other threads' values are destroyed by the
// system when those threads end, through the slot's destructor.
//
// Invariant: a slot's `key` and `destructor` are written before `allocated`
// is published, so a thread that sees `allocated` may use the key without
// taking the list's mutex.
#include "System/Thread/SystemThread.h"

namespace System_Thread {
namespace {

using Tarnwick::Lock::ScopedMutex;

constexpr int kMaxSlots = 128;

Tarnwick::Lock::Mutex s_mutex;  // guards the slot list and slot allocation
std::atomic<bool> s_storageReady{false};
TLSSlot* s_slotList[kMaxSlots];
int s_slotListUsed = 0;

bool IsAllocated(const TLSSlot& slot) { return slot.allocated.load(std::memory_order_acquire) & 1; }

// Creates the key and lists the slot; the caller holds s_mutex.
bool AllocateLocked(TLSSlot& slot, void (*destructor)(void*)) {
  if (IsAllocated(slot)) return true;
  if (s_slotListUsed == kMaxSlots) return false;
  if (pthread_key_create(&slot.key, destructor) != 0) return false;
  slot.destructor = destructor;
  slot.allocated.store(1, std::memory_order_release);
  s_slotList[s_slotListUsed++] = &slot;
  return true;
}

void RemoveFromSlotList(TLSSlot& slot) {
  for (int i = 0; i < s_slotListUsed; ++i) {
    if (s_slotList[i] == &slot) {
      s_slotList[i] = s_slotList[--s_slotListUsed];
      return;
    }
  }
}

}  // namespace

constinit TLSSlot s_threadRecordTLS;

void InitLocalStorage() {
  Tarnwick::Lock::MutexCreate(s_mutex);
  s_storageReady.store(true, std::memory_order_release);
  ScopedMutex guard(s_mutex);
  AllocateLocked(s_threadRecordTLS, nullptr);
}

bool AllocateTLSSlot(TLSSlot& slot, void (*destructor)(void*)) {
  InitThreadSystem();
  ScopedMutex guard(s_mutex);
  return AllocateLocked(slot, destructor);
}

void RunExternalTLSDestructors() {
  if (!s_storageReady.load(std::memory_order_acquire)) return;
  ScopedMutex guard(s_mutex);
  for (int i = 0; i < s_slotListUsed; ++i) {
    TLSSlot& slot = *s_slotList[i];
    if (!slot.destructor) continue;
    void* value = pthread_getspecific(slot.key);
    if (!value) continue;
    // Cleared first, so that nothing can reach the destroyed object and a
    // later use makes a fresh one.
    pthread_setspecific(slot.key, nullptr);
    slot.destructor(value);
  }
}

}  // namespace System_Thread

namespace Tarnwick::Thread {

bool AllocateLocalStorage(TLSSlot& slot) { return System_Thread::AllocateTLSSlot(slot, nullptr); }

void FreeLocalStorage(TLSSlot& slot) {
  System_Thread::InitThreadSystem();
  System_Thread::ScopedMutex guard(System_Thread::s_mutex);
  if (!System_Thread::IsAllocated(slot)) return;
  pthread_key_delete(slot.key);
  slot.allocated.store(0, std::memory_order_release);
  System_Thread::RemoveFromSlotList(slot);
}

void* GetLocalStorage(TLSSlot& slot) {
  return System_Thread::IsAllocated(slot) ? pthread_getspecific(slot.key) : nullptr;
}

bool SetLocalStorage(TLSSlot& slot, void* value) {
  return System_Thread::IsAllocated(slot) && pthread_setspecific(slot.key, value) == 0;
}

void* RegisterLocalStorage(TLSSlot& slot, void* (*constructor)(void*), void* context, void (*destructor)(void*)) {
  if (System_Thread::IsAllocated(slot)) {
    if (void* value = pthread_getspecific(slot.key)) return value;
  } else if (!System_Thread::AllocateTLSSlot(slot, destructor)) {
    return nullptr;
  }
  void* value = constructor(context);
  pthread_setspecific(slot.key, value);
  return value;
}

bool UnregisterLocalStorage(TLSSlot& slot) {
  if (!System_Thread::IsAllocated(slot)) return true;
  void* value = pthread_getspecific(slot.key);
  if (!value) return true;
  pthread_setspecific(slot.key, nullptr);
  if (slot.destructor) slot.destructor(value);
  return true;
}

bool TLSSlotIsAllocated(const TLSSlot& slot) { return System_Thread::IsAllocated(slot); }

}  // namespace Tarnwick::Thread
