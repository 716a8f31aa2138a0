// Tarnwick::Using — the module lifetime registry.
//
// Every module of the library with process-wide state (memory, threads,
// thread-local storage, files, the log, ...) has a record here: a name, a
// use count, a shutdown procedure and the modules it depends on. A module
// whose use count drops to 0 is shut down, once, and then gives back the use
// it held of each module it depends on, which may shut those down in turn:
// a module always shuts down after every module that depends on it.
//
// Uses come from the library's registration objects (built by its static
// initialiser and destroyed at process exit), from `ScopedUse` objects and
// from `StartUsing`/`StopUsing` pairs of callers that keep a facility alive
// for a while.
//
// The registry lives in fixed static tables (32 modules, 128 dependencies,
// 1024 bytes of names) and never allocates, so it works before the heap
// services start and while they shut down. Nothing is reported: a name that
// no longer fits in the tables is ignored by every operation (`StartUsing`
// and `Register` then return null). All operations may be called from any
// thread; shutdown procedures run without the registry's lock held, so they
// may use the registry themselves.
#pragma once

namespace System_Using {
struct use;
}

namespace Tarnwick::Using {

// A module's shutdown procedure.
using ShutdownProc = void (*)();

// Makes the procedure the module's shutdown procedure (null: one that does
// nothing). Returns the module's record.
System_Using::use* Register(const char* name, ShutdownProc shutdown);

// Takes one use of the module; returns its record.
System_Using::use* StartUsing(const char* name);
// Gives one use back and shuts down every module that has become unused.
// Giving back a use that was never taken drives the count below 0, which
// shuts the module down as well.
void StopUsing(const char* name);

// Records that `module` depends on `dependency`: the dependency gets one use
// that `module` gives back when it shuts down. Recording the same pair twice,
// or a module depending on itself, changes nothing.
void DependsOn(const char* module, const char* dependency);

// Holds one use of a module for its own lifetime (`StartUsing` when made,
// the same as `StopUsing` when destroyed).
class ScopedUse {
 public:
  explicit ScopedUse(const char* name);
  ~ScopedUse();
  ScopedUse(const ScopedUse&) = delete;
  ScopedUse& operator=(const ScopedUse&) = delete;

 private:
  System_Using::use* record_;  // null when the name did not fit
};

}  // namespace Tarnwick::Using
