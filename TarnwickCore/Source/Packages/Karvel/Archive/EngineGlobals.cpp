// The engine's process-wide object, built once on first use.
#include "Packages/Karvel/Archive/EngineGlobals.h"

#include "System/Using/SystemUsing.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/Using.h"

#include <cstring>

namespace System_KVLGlobals {

namespace {

// Constant-initialised, so usable from static initialisation on.
constinit Tarnwick::Lock::ConstructOnce<Globals> s_globals;

}  // namespace

// The engine's module: one use for the life of the program, whose end
// destroys the global object once nothing the engine needs is shut down.
System_Using::Registration s_registerGlobals{"Tarnwick::Karvel",
                                             &Destroy,
                                             {"Tarnwick::Memory", "Tarnwick::File", "Tarnwick::ThreadLocalStorage",
                                              "System_Karvel::IOStackManager"},
                                             [] {
                                               Tarnwick::Using::DependsOn("Tarnwick::ThreadLocalStorage",
                                                                          "Tarnwick::Memory");
                                               return true;
                                             }};

Globals::Globals() {
  ResetBasePath(settings);
  Tarnwick::Lock::MutexCreate(engineLock);
}

Globals::~Globals() { Tarnwick::Lock::MutexDestroy(engineLock); }

// The process directory, or empty when that cannot be had or does not fit
// (a cut path would name another folder).
void ResetBasePath(System_SFile::KarvelGlobals& settings) {
  char directory[Tarnwick::Process::kPathSize];
  settings.basePath[0] = '\0';
  if (Tarnwick::Process::GetProcessDirectory(directory, sizeof(directory)) &&
      std::strlen(directory) < sizeof(settings.basePath))
    std::strcpy(settings.basePath, directory);
}

System_SFile::ArchiveTable& GetArchiveTable() { return s_globals.Get()->archiveTable; }

System_SFile::KarvelGlobals& GetKarvelGlobals() { return s_globals.Get()->settings; }

Tarnwick::Lock::Mutex& GetKarvelGlobalsLock() { return s_globals.Get()->engineLock; }

Tarnwick::DistributedTaskPool& GetDistributedTaskPool() { return s_globals.Get()->taskPool; }

void Destroy() { s_globals.Destroy(); }

}  // namespace System_KVLGlobals
