// The module lifetime registry: interning names, counting uses, recording
// dependencies and running the shutdowns that have become due.
//
// One mutex guards the tables. It is never held while a shutdown procedure
// runs: a procedure may give back uses of its own (which runs a nested
// pass) or wait for a thread that touches the registry. A procedure cannot
// run twice, since its slot is cleared before the lock is dropped, and its
// dependencies keep their uses until it has returned.
#include "System/Using/SystemUsing.h"

#include <cstring>

namespace System_Using {

void RegisterNull() {}

uint32_t Registry::Hash32(const char* name) {
  constexpr uint32_t kPrime = 16'777'619;
  uint32_t hash = kPrime;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    hash ^= *p;
    hash *= kPrime;
  }
  return hash ? hash : 1;
}

bool Registry::FindSlot(const char* name, uint32_t hash, int& slot) const {
  slot = -1;
  for (int step = 0, i = static_cast<int>(hash & (kHashSlots - 1)); step < kHashSlots;
       ++step, i = (i + 1) & (kHashSlots - 1)) {
    if (slots_[i].hash == 0) {
      slot = i;
      return false;
    }
    if (slots_[i].hash == hash && std::strcmp(use_[slots_[i].id].name, name) == 0) {
      slot = i;
      return true;
    }
  }
  return false;  // every slot taken; cannot happen with 32 modules in 64 slots
}

use* Registry::FindLocked(const char* name) const {
  int slot;
  if (!name || !FindSlot(name, Hash32(name), slot)) return nullptr;
  return const_cast<use*>(&use_[slots_[slot].id]);
}

use* Registry::InternLocked(const char* name) {
  if (!name) return nullptr;
  const uint32_t hash = Hash32(name);
  int slot;
  if (FindSlot(name, hash, slot)) return &use_[slots_[slot].id];
  const size_t size = std::strlen(name) + 1;
  if (slot < 0 || nextId_ == kMaxModules || size > kNamesSize - namesTail_) return nullptr;

  char* stored = names_ + namesTail_;
  std::memcpy(stored, name, size);
  namesTail_ += size;

  use& record = use_[nextId_];
  record = use{stored, nextId_, 0, &RegisterNull, 0, nullptr};
  slots_[slot] = Slot{hash, nextId_};
  ++slotCount_;
  ++nextId_;
  return &record;
}

void Registry::DependsOnLocked(use& module, use& dependency) {
  if (&module == &dependency) return;
  DependsNode** tail = &module.depends;
  for (; *tail; tail = &(*tail)->next) {
    if ((*tail)->id == dependency.id) return;
  }
  // Without a node the use could never be given back, so none is taken.
  if (dependsCount_ == kMaxDepends) return;
  DependsNode& node = depends_[dependsCount_++];
  node = DependsNode{dependency.id, nullptr};
  *tail = &node;
  ++module.dependsCount;
  ++dependency.useCount;
}

use* Registry::Intern(const char* name) {
  Lock lock(*this);
  return InternLocked(name);
}

use* Registry::Find(const char* name) {
  Lock lock(*this);
  return FindLocked(name);
}

use* Registry::Register(const char* name, ShutdownProc shutdown) {
  Lock lock(*this);
  use* record = InternLocked(name);
  if (record) record->shutdown = shutdown ? shutdown : &RegisterNull;
  return record;
}

use* Registry::StartUsing(const char* name) {
  Lock lock(*this);
  use* record = InternLocked(name);
  if (record) ++record->useCount;
  return record;
}

void Registry::StopUsing(const char* name) {
  use* record;
  {
    Lock lock(*this);
    record = InternLocked(name);
  }
  Release(record);
}

void Registry::Release(use* record) {
  if (!record) return;
  {
    Lock lock(*this);
    --record->useCount;
  }
  ShutdownAny();
}

void Registry::DependsOn(const char* module, const char* dependency) {
  Lock lock(*this);
  use* a = InternLocked(module);
  use* b = InternLocked(dependency);
  if (a && b) DependsOnLocked(*a, *b);
}

void Registry::ShutdownAny() {
  pthread_mutex_lock(&mutex_);
  for (bool ran = true; ran;) {
    ran = false;
    for (int slot = 0; slot < kHashSlots; ++slot) {
      if (slots_[slot].hash == 0) continue;
      use& record = use_[slots_[slot].id];
      if (!record.shutdown || record.useCount >= 1) continue;
      const ShutdownProc shutdown = record.shutdown;
      record.shutdown = nullptr;
      pthread_mutex_unlock(&mutex_);
      shutdown();
      pthread_mutex_lock(&mutex_);
      for (DependsNode* node = record.depends; node; node = node->next) --use_[node->id].useCount;
      record.dependsCount = 0;
      record.depends = nullptr;
      ran = true;
    }
  }
  pthread_mutex_unlock(&mutex_);
}

bool Registry::Next(int& index, int16_t& id) const {
  for (; index >= 0 && index < kHashSlots; ++index) {
    if (slots_[index].hash != 0) {
      id = slots_[index].id;
      ++index;
      return true;
    }
  }
  return false;
}

Registry& GlobalRegistry() {
  // Constant-initialised: usable by every dynamic initialiser and destructor.
  static constinit Registry s_Using;
  return s_Using;
}

Registration::Registration(const char* name, ShutdownProc shutdown, std::initializer_list<const char*> dependencies,
                           StartProc start) {
  Registry& registry = GlobalRegistry();
  record_ = registry.StartUsing(name);
  if (!record_) return;
  if (shutdown) registry.Register(name, shutdown);
  for (const char* dependency : dependencies) registry.DependsOn(name, dependency);
  if (start && !start()) {
    registry.Release(record_);
    record_ = nullptr;
  }
}

Registration::~Registration() { GlobalRegistry().Release(record_); }

}  // namespace System_Using

namespace Tarnwick::Using {

System_Using::use* Register(const char* name, ShutdownProc shutdown) {
  return System_Using::GlobalRegistry().Register(name, shutdown);
}

System_Using::use* StartUsing(const char* name) { return System_Using::GlobalRegistry().StartUsing(name); }

void StopUsing(const char* name) { System_Using::GlobalRegistry().StopUsing(name); }

void DependsOn(const char* module, const char* dependency) {
  System_Using::GlobalRegistry().DependsOn(module, dependency);
}

ScopedUse::ScopedUse(const char* name) : record_(StartUsing(name)) {}

ScopedUse::~ScopedUse() { System_Using::GlobalRegistry().Release(record_); }

}  // namespace Tarnwick::Using
