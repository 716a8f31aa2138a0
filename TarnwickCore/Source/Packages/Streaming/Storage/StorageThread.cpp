// The storage system's start and stop and the "Streaming Storage Thread",
// which writes the units' queued chunks into their backing stores.
//
// The thread sleeps on the command event until a write is queued or it must
// stop, then serves the units in turn, at most about 1 MiB of one unit at a
// time, so a large transfer into one file does not hold up the others.
#include "Packages/Streaming/Storage/StorageState.h"

#include "Tarnwick/Thread.h"

#include <vector>

namespace Tarnwick::Storage {

Lock::Event s_cmdEvent;

namespace {

Lock::ConstructOnce<Lock::RMutex> s_startStop;
std::atomic<bool> s_threadShutdown{false};
Thread::ThreadRecord* s_thread = nullptr;

// The first unit after `after` (in id order, wrapping round) whose queue
// holds writes; null when none does.
StorageUnit* NextUnitWithWrites(uint32_t after) TW_REQUIRES(s_storageMutex) {
  if (!s_StorageMap || s_StorageMap->empty()) return nullptr;
  auto start = s_StorageMap->upper_bound(after);
  for (size_t seen = 0; seen < s_StorageMap->size(); ++seen, ++start) {
    if (start == s_StorageMap->end()) start = s_StorageMap->begin();
    if (start->second->HasQueuedWrites()) return start->second;
  }
  return nullptr;
}

uint32_t StorageThread(void*) {
  uint32_t last = 0;
  std::vector<WriteEntry> batch;
  while (!s_threadShutdown.load()) {
    Lock::EventWaitForever(s_cmdEvent);
    while (!s_threadShutdown.load()) {
      // A batch is taken under the storage mutex and written without it, so
      // readers queue more meanwhile; the unit's writing mark keeps its close
      // waiting for the batch.
      StorageUnit* unit = nullptr;
      {
        Lock::ScopedMutex hold(s_storageMutex);
        unit = NextUnitWithWrites(last);
        if (unit && !unit->TakeBatch(0x100000, batch)) unit = nullptr;
      }
      if (!unit) break;
      last = unit->id;
      unit->WriteBatch(batch);
    }
  }
  return 0;
}

}  // namespace

bool Initialize() {
  Lock::ScopedMutex hold(s_startStop.Get()->mutex);
  if (IsInitialized()) return true;
  Lock::MutexCreate(s_storageMutex);
  {
    Lock::ScopedMutex map(s_storageMutex);
    s_StorageMap = new UnitMap;
  }
  Lock::EventCreate(s_cmdEvent);
  s_threadShutdown = false;
  s_shuttingDown = false;
  s_initialized.store(true, std::memory_order_release);
  // Without the thread, queued writes wait for the units' closing.
  Thread::Create(&StorageThread, nullptr, s_thread, "Streaming Storage Thread", 0, 0);
  return true;
}

void Shutdown() {
  Lock::ScopedMutex hold(s_startStop.Get()->mutex);
  if (!IsInitialized()) return;
  s_shuttingDown.store(true, std::memory_order_release);
  s_threadShutdown = true;
  Lock::EventSet(s_cmdEvent);
  if (s_thread) {
    Thread::WaitForever(s_thread);
    Thread::Close(s_thread);
    s_thread = nullptr;
  }
  // Units still referenced are closed now, their queues written and their
  // bit fields flushed; handles released later find nothing to do.
  std::vector<StorageUnit*> left;
  {
    Lock::ScopedMutex map(s_storageMutex);
    for (auto& [id, unit] : *s_StorageMap) left.push_back(unit);
    delete s_StorageMap;
    s_StorageMap = nullptr;
  }
  s_initialized.store(false, std::memory_order_release);
  for (StorageUnit* unit : left) {
    unit->Close();
    delete unit;
  }
  PartialBlock::Shutdown();
  Lock::EventDestroy(s_cmdEvent);
  Lock::MutexDestroy(s_storageMutex);
  s_shuttingDown.store(false, std::memory_order_release);
}

}  // namespace Tarnwick::Storage
