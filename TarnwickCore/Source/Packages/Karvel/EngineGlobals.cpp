// The engine's process-wide object, built once on first use.
#include "Packages/Karvel/EngineGlobals.h"

#include "Tarnwick/Process.h"

#include <cstring>

namespace System_KVLGlobals {

namespace {

// Constant-initialised, so usable from static initialisation on.
constinit Tarnwick::Lock::ConstructOnce<Globals> s_globals;

}  // namespace

// The base path starts as the process directory, or empty when that cannot
// be had or does not fit (a cut path would name another folder).
Globals::Globals() {
  char directory[Tarnwick::Process::kPathSize];
  if (Tarnwick::Process::GetProcessDirectory(directory, sizeof(directory)) &&
      std::strlen(directory) < sizeof(settings.basePath))
    std::strcpy(settings.basePath, directory);
  Tarnwick::Lock::MutexCreate(engineLock);
}

Globals::~Globals() { Tarnwick::Lock::MutexDestroy(engineLock); }

System_SFile::ArchiveTable& GetArchiveTable() { return s_globals.Get()->archiveTable; }

System_SFile::KarvelGlobals& GetKarvelGlobals() { return s_globals.Get()->settings; }

Tarnwick::Lock::Mutex& GetKarvelGlobalsLock() { return s_globals.Get()->engineLock; }

Tarnwick::DistributedTaskPool& GetDistributedTaskPool() { return s_globals.Get()->taskPool; }

void Destroy() { s_globals.Destroy(); }

}  // namespace System_KVLGlobals
