// The core library's static initialiser: every process-wide object that the
// library builds before main() runs, in one translation unit so that their
// order is this file's order.
//
// The objects are constructed from top to bottom, ahead of the program's
// own static objects (a high initialisation priority), and each one's
// destructor is registered with the exit handlers right after it is built,
// so at exit they are destroyed from the bottom up, after the program's own.
// Each registration object gives back its module's use when destroyed and
// the registry shuts modules down in dependency order: "Tarnwick::Memory"
// and "Tarnwick::ThreadLocalStorage" outlive every module that depends on
// them, whatever their place below.
//
// Adding a module: one line at its step (and the include of the header that
// declares its shutdown procedure), a `System_Using::Registration` named as
// the module's registration object, in the module's own namespace:
//   namespace System_File { ModuleObject Registration s_usingFile{"Tarnwick::File",
//       &Shutdown, {"Tarnwick::Memory", "Tarnwick::ThreadLocalStorage"}}; }
// A module that must also start something passes a start procedure (a
// `bool ()` that reports whether it started) as the fourth argument; plain
// objects (a storage system, statistics) are defined at their step with
// `ModuleObject` and their own type.
//
// The library is a static archive, whose members are linked only when
// referenced: every program that links tarnwick_core asks the linker for
// `TarnwickStaticInitialiser` (an interface link option of the library), so
// this file is always part of the program.
#include "System/Using/SystemUsing.h"

#include "System/File/FileStack.h"
#include "System/Log/SystemLog.h"
#include "System/Thread/SystemThread.h"
#include "Tarnwick/Debug/Crash.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/Storage.h"
#include "Tarnwick/Streaming.h"
#include "Tarnwick/Using.h"

// Before the program's static objects (default priority 65535), after the
// C++ runtime's own (0 to 100).
#define ModuleObject [[gnu::init_priority(101)]]

extern "C" const char TarnwickStaticInitialiser = 1;

using System_Using::Registration;

// Steps 1 to 3 belong to the archive engine, a library of its own (karvel)
// that registers itself: its registration object
// `System_KVLGlobals::s_registerGlobals` ("Tarnwick::Karvel" on
// "Tarnwick::Memory", "Tarnwick::File", "Tarnwick::ThreadLocalStorage" and
// "System_Karvel::IOStackManager") is in its EngineGlobals.cpp, and the
// records a thread is finalising are a plain thread-local there, which needs
// no step. It has no empty patch stream.

// Steps 4 to 8, storage and streaming: a use of "Tarnwick::File" for the
// storage system; its state words (constant-initialised to 0), the chunk
// pool `g_StorageSystem` and the empty block-map container `s_listmap`; a
// use of "Tarnwick::File" for the streaming system; the streaming statistics
// (cleared, started now); the bit-field factory `localBitfields`.
namespace Tarnwick::Storage {
ModuleObject Using::ScopedUse s_fileUse{"Tarnwick::File"};
ModuleObject StorageSystem g_StorageSystem;
ModuleObject BlockMapContainer s_listmap;
}  // namespace Tarnwick::Storage
namespace Tarnwick::Streaming {
ModuleObject Using::ScopedUse s_fileUse{"Tarnwick::File"};
ModuleObject StreamingX::Statistics StreamingX::Statistics::ms_stats;
}  // namespace Tarnwick::Streaming
namespace Tarnwick::Storage {
ModuleObject LocalBitfieldFactory localBitfields;
}

// Step 9: `Tarnwick::Debug::Hooks`, zeroed.
namespace Tarnwick::Debug {
ModuleObject DebugHooks Hooks{};
}

// Steps 10 and 11, the file layer: "Tarnwick::Inode" (its start records
// that "Tarnwick::File" depends on it), then "Tarnwick::File", whose
// shutdown runs `shutdown` through the file-system stack and resets it.
namespace System_File {
ModuleObject Registration s_usingInode{"Tarnwick::Inode", &UsingInode::ShutdownProc, {"Tarnwick::Memory"},
                                       &UsingInode::Start};
ModuleObject Registration s_usingFile{"Tarnwick::File", &Shutdown,
                                      {"Tarnwick::Memory", "Tarnwick::ThreadLocalStorage"}};
}  // namespace System_File

// Step 12: the read-only layer's table `s_readonly_stack` is a constant
// (System/File/ShimLayers.cpp), complete before anything runs.

// Step 13: the core log. Its shutdown joins the log's own thread, so it
// also holds the thread system.
namespace System_Log {
ModuleObject Registration s_usingLog{"Tarnwick::Log", &ShutdownProc, {"Tarnwick::Time", "Tarnwick::Thread"}};
}

// Step 14.
namespace System_Memory {
ModuleObject Registration s_usingMemory{"Tarnwick::Memory", &Tarnwick::Memory::Shutdown};
}

// Step 15: `System_ArgumentPassing::ImportSymbols`.

// Step 16: the thread system starts here, on the thread that runs static
// initialisation, which thereby becomes the main thread.
namespace System_Thread {
ModuleObject Registration s_usingThread{"Tarnwick::Thread", &ShutdownThreadSystem, {"Tarnwick::Memory"}, [] {
  InitThreadSystem();
  return true;
}};

// Step 17: the main thread's thread-local objects are destroyed when
// "Tarnwick::ThreadLocalStorage" shuts down, before the thread system does.
ModuleObject Registration s_registerMainThreadTLSDestructors{
    "Tarnwick::ThreadLocalStorage", &RunExternalTLSDestructors, {"Tarnwick::Thread", "Tarnwick::Memory"}};
}  // namespace System_Thread

// Step 18: the library's own use of itself, given back last.
namespace System_Using {
ModuleObject Registration s_globalusing{"Tarnwick::Using::GlobalUse", nullptr, {"Tarnwick::File", "Tarnwick::Memory"}};
}
