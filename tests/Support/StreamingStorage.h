// Streaming storage switched on for a test, as the streaming subsystem's
// start does it (without its thread), and the streaming data of one streamed
// file whose storage unit has a backing store of the test's.
//
// Declare the storage before the files that use it: the files' units are
// let go before the storage frees every unit left in its map.
#pragma once

#include "Packages/Streaming/Storage/StorageState.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/Storage.h"
#include "Tarnwick/Streaming.h"

#include <cstdint>

namespace TestSupport {

class RunningStorage {
 public:
  RunningStorage() {
    Tarnwick::Lock::MutexCreate(Tarnwick::Storage::s_storageMutex);
    {
      Tarnwick::Lock::ScopedMutex hold(Tarnwick::Storage::s_storageMutex);
      Tarnwick::Storage::s_StorageMap = new Tarnwick::Storage::UnitMap;
    }
    Tarnwick::Lock::EventCreate(Tarnwick::Storage::s_cmdEvent);
    Tarnwick::Storage::s_initialized = true;
    Tarnwick::Streaming::s_streamingReady = true;
  }
  ~RunningStorage() {
    Tarnwick::Streaming::s_streamingReady = false;
    Tarnwick::Storage::UnitMap* units;
    {
      Tarnwick::Lock::ScopedMutex hold(Tarnwick::Storage::s_storageMutex);
      units = Tarnwick::Storage::s_StorageMap;
      Tarnwick::Storage::s_StorageMap = nullptr;
    }
    Tarnwick::Storage::s_initialized = false;
    for (auto& [id, unit] : *units) delete unit;
    delete units;
    Tarnwick::Lock::EventDestroy(Tarnwick::Storage::s_cmdEvent);
    Tarnwick::Lock::MutexDestroy(Tarnwick::Storage::s_storageMutex);
  }
  RunningStorage(const RunningStorage&) = delete;
  RunningStorage& operator=(const RunningStorage&) = delete;
};

// The streaming data of a streamed file: the unit `unitId`, made now, whose
// backing store becomes `store` (the unit owns it).
struct StreamedFileData {
  StreamedFileData(uint32_t unitId, Tarnwick::Storage::BackingStore* store) {
    info.unitHandle.Set(unitId, false);
    info.unitHandle.unit->backingStore = store;
  }
  StreamedFileData(const StreamedFileData&) = delete;
  StreamedFileData& operator=(const StreamedFileData&) = delete;

  Tarnwick::Streaming::StreamingInfo info;
};

}  // namespace TestSupport
