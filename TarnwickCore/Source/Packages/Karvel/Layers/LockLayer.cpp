// The lock layer: the top of every stack that has it. It gives the handle a
// mutex of its own and holds it around every operation from read to
// abandon, so one handle may be shared by several threads. Open and close
// are not serialised (the handle is not shared yet, or no longer), nor is
// the span lookup.
#include "Packages/Karvel/Layers/LayerTables.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/Memory.h"

namespace System_Karvel {

namespace {

void DestroyMutex(Tarnwick::Lock::Mutex* mutex) {
  Tarnwick::Lock::MutexDestroy(*mutex);
  Tarnwick::Memory::DeleteZerofill(mutex);
}

// The mutex is made before the open goes down, so that a failure to make it
// never leaves the layers below open behind a failed open.
bool lock_open(Kvlsystem* self, KvlParams* params) {
  KvlHandleRecord* handle = params->handle;
  Tarnwick::Lock::Mutex* made = nullptr;
  if (!handle->lock) {
    made = Tarnwick::Memory::NewZerofill<Tarnwick::Lock::Mutex>();
    if (!made) return false;
    Tarnwick::Lock::MutexCreate(*made);
  }
  if (!PassDown(self, params)) {
    if (made) DestroyMutex(made);
    return false;
  }
  if (made) handle->lock = made;
  return true;
}

bool lock_close(Kvlsystem* self, KvlParams* params) {
  const bool closed = PassDown(self, params);
  KvlHandleRecord* handle = params->handle;
  if (handle->lock) {
    DestroyMutex(handle->lock);
    handle->lock = nullptr;
  }
  return closed;
}

bool lock_operation(Kvlsystem* self, KvlParams* params) {
  Tarnwick::Lock::Mutex* mutex = params->handle->lock;
  if (!mutex) return PassDown(self, params);
  Tarnwick::Lock::ScopedMutex held(*mutex);
  return PassDown(self, params);
}

}  // namespace

const Kvlsystem s_lockstack = {
    .bits = kLayerLock,
    .lower = nullptr,
    .open = lock_open,
    .close = lock_close,
    .read = lock_operation,
    .write = lock_operation,
    .flush = lock_operation,
    .getfilesize = lock_operation,
    .setfilesize = lock_operation,
    .setposition = lock_operation,
    .reload = lock_operation,
    .abandon = lock_operation,
    .getphysicalspan = nullptr,
};

}  // namespace System_Karvel
