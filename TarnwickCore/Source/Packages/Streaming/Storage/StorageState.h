// The storage system's process-wide state behind the unit handles: the unit
// map by id, the command event of the storage thread and the run flags,
// valid while the storage system is initialised. `Storage::Initialize` and
// `Storage::Shutdown` set them up and tear them down (the tests' stand-in
// for a running storage system does the same without the thread).
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/Storage.h"

#include <atomic>
#include <cstdint>
#include <map>

namespace Tarnwick::Storage {

using UnitMap =
    std::map<uint32_t, StorageUnit*, std::less<uint32_t>, Memory::AllocSTL<std::pair<const uint32_t, StorageUnit*>>>;

extern UnitMap* s_StorageMap TW_GUARDED_BY(s_storageMutex);  // the units by id; null while not initialised
extern std::atomic<bool> s_initialized;
extern std::atomic<bool> s_shuttingDown;
extern Lock::Event s_cmdEvent;  // wakes the storage thread: a write was queued, or it must stop

}  // namespace Tarnwick::Storage
