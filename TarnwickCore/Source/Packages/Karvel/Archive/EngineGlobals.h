// System_KVLGlobals — the archive engine's process-wide object: the slot
// table of open archives, the engine-wide settings, the engine lock and the
// engine's pool of task threads.
//
// The object is built exactly once, by whichever accessor a thread reaches
// first, and lives until `Destroy` (the engine's shutdown), after which the
// next access builds a fresh one with every slot free. The settings are
// written under the engine lock; single switches are read without it.
#pragma once

#include "Packages/Karvel/Archive/ArchiveRecord.h"

#include "Tarnwick/DistributedTask.h"
#include "Tarnwick/Lock.h"

#include <cstdint>

namespace System_SFile {

// The engine-wide settings.
struct KarvelGlobals {
  uint32_t directAccessFlags = 0;  // default lookup flags of plain opens
  char basePath[260] = {};         // relative disk names are looked up under it; at first the process directory
  char archiveLogPath[260] = {};   // while set, every finalised record appends a trace
  uint32_t signatureCheckMode = 0;
  void (*signatureErrorCallback)(const char* fileName, const char* report) = nullptr;
  bool attributesOff = false;  // table loading skips "(attributes)"
  bool rawReadOff = false;
  bool repairOff = false;      // no damage is ever handed to repair
};

}  // namespace System_SFile

namespace System_KVLGlobals {

struct Globals {
  Globals();
  ~Globals();
  Globals(const Globals&) = delete;
  Globals& operator=(const Globals&) = delete;

  System_SFile::ArchiveTable archiveTable;
  System_SFile::KarvelGlobals settings;
  Tarnwick::Lock::Mutex engineLock;  // recursive; guards the settings
  Tarnwick::DistributedTaskPool taskPool;
};

// Sets the base path to the process directory (empty when that cannot be
// had or does not fit).
void ResetBasePath(System_SFile::KarvelGlobals& settings);

System_SFile::ArchiveTable& GetArchiveTable();
System_SFile::KarvelGlobals& GetKarvelGlobals();
Tarnwick::Lock::Mutex& GetKarvelGlobalsLock();
Tarnwick::DistributedTaskPool& GetDistributedTaskPool();

// Destroys the object when it was built; a later access builds a new one.
// Must not race with users of the engine.
void Destroy();

}  // namespace System_KVLGlobals
