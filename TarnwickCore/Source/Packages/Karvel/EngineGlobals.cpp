// The engine's process-wide object, built once on first use.
#include "Packages/Karvel/EngineGlobals.h"

namespace System_KVLGlobals {

namespace {

// Constant-initialised, so usable from static initialisation on.
constinit Tarnwick::Lock::ConstructOnce<Globals> s_globals;

}  // namespace

Globals::Globals() { Tarnwick::Lock::MutexCreate(engineLock); }

Globals::~Globals() { Tarnwick::Lock::MutexDestroy(engineLock); }

System_SFile::ArchiveTable& GetArchiveTable() { return s_globals.Get()->archiveTable; }

System_SFile::KarvelGlobals& GetKarvelGlobals() { return s_globals.Get()->settings; }

Tarnwick::Lock::Mutex& GetKarvelGlobalsLock() { return s_globals.Get()->engineLock; }

void Destroy() { s_globals.Destroy(); }

}  // namespace System_KVLGlobals
