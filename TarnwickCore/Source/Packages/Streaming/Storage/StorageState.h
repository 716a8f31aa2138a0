// The storage system's process-wide state behind the unit handles: the unit
// map by id and its mutex, valid while the storage system is initialised.
// The streaming subsystem's start and stop of storage set them up and tear
// them down.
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

extern UnitMap* s_StorageMap;          // the units by id; null while not initialised
extern Lock::Mutex s_storageMutex;     // guards the map and the units' counts (recursive)
extern std::atomic<bool> s_initialized;
extern std::atomic<bool> s_shuttingDown;

}  // namespace Tarnwick::Storage
