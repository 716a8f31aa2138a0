// The two tables the file layer keeps for the streaming layer: the
// lock-and-map object (open streamed files by inode id) and the inode maps
// (inode ids by path). The file stack itself never reads them.
#include "System/File/FileStack.h"

#include "Tarnwick/Using.h"

#include <new>

namespace System_File::Stacked {
namespace {

std::atomic<LockAndMap*> s_lockAndMap{nullptr};

}  // namespace

Tarnwick::Lock::Mutex* LockAndMap::Get() {
  LockAndMap* object = s_lockAndMap.load(std::memory_order_acquire);
  if (!object) {
    auto* made = new (std::nothrow) LockAndMap;
    if (!made) return nullptr;
    Tarnwick::Lock::MutexCreate(made->mutex);
    if (s_lockAndMap.compare_exchange_strong(object, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
      object = made;
    } else {
      // Another thread published its object first; ours was never seen.
      Tarnwick::Lock::MutexDestroy(made->mutex);
      delete made;
    }
  }
  return &object->mutex;
}

LockAndMap::StreamMap& LockAndMap::Map() { return s_lockAndMap.load(std::memory_order_acquire)->map; }

void LockAndMap::Release() {
  LockAndMap* object = s_lockAndMap.exchange(nullptr, std::memory_order_acq_rel);
  if (!object) return;
  object->map.clear();
  Tarnwick::Lock::MutexDestroy(object->mutex);
  delete object;
}

}  // namespace System_File::Stacked

namespace System_File {

InodeMap* s_Inode = nullptr;
InodeMap* s_InodeTracker = nullptr;

namespace {
Tarnwick::Lock::ConstructOnce<Tarnwick::Lock::RMutex> s_inodeMutex;
}

Tarnwick::Lock::Mutex& UsingInode::Mutex() { return s_inodeMutex.Get()->mutex; }

bool UsingInode::Start() {
  Tarnwick::Using::DependsOn("Tarnwick::File", "Tarnwick::Inode");
  return true;
}

void UsingInode::ShutdownProc() {
  Tarnwick::Lock::ScopedMutex hold(UsingInode::Mutex());
  delete s_Inode;
  s_Inode = nullptr;
  delete s_InodeTracker;
  s_InodeTracker = nullptr;
}

void ClearInodes() {
  Tarnwick::Lock::ScopedMutex hold(UsingInode::Mutex());
  if (s_Inode) s_Inode->clear();
  if (s_InodeTracker) s_InodeTracker->clear();
}

}  // namespace System_File
