// The internal half of Tarnwick::Using: the registry's tables, the name
// hash, the shutdown passes and the registration objects of the library's
// modules.
//
// A `Registry` is a set of fixed tables that starts all zero, so the
// process's registry is constant-initialised and usable before any dynamic
// initialiser runs. Module ids are handed out in order of first mention;
// records are never removed. The hash maps a name to its id by linear
// probing over 64 slots; a slot whose hash matches but whose stored name
// differs is a collision and the probe goes on, so two names never share a
// record.
//
// Invariants: a module's use count is the number of its registration
// objects, `StartUsing` calls not yet stopped and modules that depend on it
// and have not shut down. `shutdown` is null only after the procedure has
// run (or while it runs); a module that is never given one has
// `RegisterNull`, so it still gives back its dependencies.
#pragma once

#include "Tarnwick/Using.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <pthread.h>

namespace System_Using {

using Tarnwick::Using::ShutdownProc;

inline constexpr int kMaxModules = 32;
inline constexpr int kMaxDepends = 128;
inline constexpr size_t kNamesSize = 1024;
inline constexpr int kHashSlots = 64;

// One dependency of a module: the module depended on, and the next node of
// the same module's list.
struct DependsNode {
  int16_t id;
  DependsNode* next;
};

// One module's record.
struct use {
  const char* name;  // in the registry's names area
  int16_t id;
  int16_t useCount;
  ShutdownProc shutdown;
  uint16_t dependsCount;
  DependsNode* depends;  // in order of `DependsOn`
};

// The shutdown procedure of a module that was never given one.
void RegisterNull();

class Registry {
 public:
  constexpr Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The record of the name, made on first mention (next id, name copied,
  // count 0, `RegisterNull`, no dependencies). Null for a null name or when
  // the tables are full.
  use* Intern(const char* name);
  // The record when the name has been mentioned, else null; makes nothing.
  use* Find(const char* name);

  use* Register(const char* name, ShutdownProc shutdown);
  use* StartUsing(const char* name);
  void StopUsing(const char* name);
  void DependsOn(const char* module, const char* dependency);
  // Gives one use of the record back (null: nothing), then `ShutdownAny`.
  void Release(use* record);

  // Runs every shutdown that has become due: passes over the hash slots in
  // order, shutting down each module that has a procedure and a count below
  // 1 and releasing its dependencies, until a pass runs none.
  void ShutdownAny();

  // The name hash: FNV-1a with the FNV prime as its starting value; 0
  // becomes 1, since 0 marks an empty slot.
  static uint32_t Hash32(const char* name);
  // From slot `index` on, the next used slot's module id; `index` moves past
  // it. False when no used slot is left.
  bool Next(int& index, int16_t& id) const;

 private:
  struct Slot {
    uint32_t hash;  // 0: empty
    int16_t id;
  };

  class Lock {
   public:
    explicit Lock(Registry& registry) : mutex_(&registry.mutex_) { pthread_mutex_lock(mutex_); }
    ~Lock() { pthread_mutex_unlock(mutex_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pthread_mutex_t* mutex_;
  };

  // The caller holds the lock in all of these.
  bool FindSlot(const char* name, uint32_t hash, int& slot) const;
  use* FindLocked(const char* name) const;
  use* InternLocked(const char* name);
  void DependsOnLocked(use& module, use& dependency);

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  use use_[kMaxModules] = {};
  DependsNode depends_[kMaxDepends] = {};
  int dependsCount_ = 0;
  char names_[kNamesSize] = {};
  size_t namesTail_ = 0;  // the next free byte of names_
  Slot slots_[kHashSlots] = {};
  int slotCount_ = 0;
  int16_t nextId_ = 0;
};

// The process's registry, behind Tarnwick::Using.
Registry& GlobalRegistry();

// A module's registration object, one per module in the static initialiser:
// takes one use of the module, sets its shutdown procedure (when one is
// given), records its dependencies, then runs the start procedure (when one
// is given). A start that fails gives the use back at once. The destructor
// gives the use back, so the module shuts down once nothing needs it.
class Registration {
 public:
  using StartProc = bool (*)();

  Registration(const char* name, ShutdownProc shutdown, std::initializer_list<const char*> dependencies = {},
               StartProc start = nullptr);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  use* record_;  // null when the use was given back
};

}  // namespace System_Using
