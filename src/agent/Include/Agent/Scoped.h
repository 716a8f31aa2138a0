// Agent::Scoped — the counted pointer of the agent client's shared objects.
//
// Every agent-client object that is shared between threads or kept in lists
// derives from `Tarnwick::Lock::RefCounted` and is held through a `Scoped`:
// making or copying one adds a reference, destroying one or pointing it
// elsewhere releases the old object, which is deleted with its last
// reference. The count is atomic, so copies may be made and dropped on any
// thread; the pointer object itself is not synchronised (one owner thread,
// or the owner's lock).
#pragma once

#include "Tarnwick/Lock.h"

#include <utility>

namespace Agent {

template <class T>
class Scoped {
 public:
  Scoped() = default;
  // Takes a reference on `object` (which may be null).
  Scoped(T* object) : object_(object) { Acquire(); }  // NOLINT: implicit by design
  Scoped(const Scoped& other) : object_(other.object_) { Acquire(); }
  Scoped(Scoped&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <class U>
  Scoped(const Scoped<U>& other) : object_(other.Get()) {  // NOLINT: derived to base
    Acquire();
  }
  ~Scoped() { Drop(); }

  Scoped& operator=(const Scoped& other) {
    Swap(other.object_);
    return *this;
  }
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) {
      Drop();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }

  // Holds `object` instead: a reference is added to it before the old one
  // is released, so swapping in the object already held is safe.
  void Swap(T* object) {
    T* old = object_;
    object_ = object;
    Acquire();
    if (old) old->Release();
  }
  void Reset() { Swap(nullptr); }

  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  void Acquire() {
    if (object_) Tarnwick::Lock::Atomic::Increment(&object_->count);
  }
  void Drop() {
    if (object_) std::exchange(object_, nullptr)->Release();
  }

  T* object_ = nullptr;
};

// A new object of type T, held.
template <class T, class... Arguments>
Scoped<T> MakeScoped(Arguments&&... arguments) {
  return Scoped<T>(new T(std::forward<Arguments>(arguments)...));
}

}  // namespace Agent
