// Tarnwick::Lock — the synchronisation primitives of the core library.
//
// Free functions over small structures that the caller owns (as members or
// globals); nothing here allocates. Mutexes are recursive: a thread that
// holds one may enter it again and must leave it as often. Events and
// semaphores are POSIX named semaphores: an event is anonymous (its name is
// unlinked as soon as it is open) and auto-resetting, holding at most one
// pending signal; a semaphore counts and keeps its name until destroyed.
//
// Timed operations take milliseconds, poll once per millisecond on the
// 32-bit millisecond clock (so they survive its wrap) and always make at
// least one attempt; a time-out of 0 is exactly one attempt. No operation
// reports the platform's error codes: a failed creation leaves an invalid
// handle, on which waits fail at once (timed waits after their time-out)
// and sets do nothing.
//
// Process-wide objects made on first use go through `DoOnce` or
// `ConstructOnce`, which run their initialiser exactly once however many
// threads arrive together.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <pthread.h>
#include <semaphore.h>

#include "Tarnwick/ThreadSafety.h"

namespace Tarnwick::Lock {

struct TW_CAPABILITY("mutex") Mutex {
  pthread_mutex_t mutex;
};

// An event or a semaphore: the semaphore handle (SEM_FAILED when creation
// failed) and the low 32 bits of the nanosecond clock its name was made from.
struct Event {
  sem_t* handle = SEM_FAILED;
  uint32_t stamp = 0;
};
struct Semaphore {
  sem_t* handle = SEM_FAILED;
  uint32_t stamp = 0;
};

// printf patterns of the names of events and semaphores, formatted with the
// stamp: the product's reverse-domain prefix (a build setting, by default
// "net.vantor"), the kind and eight lower-case hexadecimal digits.
extern const char* k_eventName;
extern const char* k_semaphoreName;

// The guard of a one-time initialisation; a zero-initialised static.
struct DoOnceData {
  std::atomic<uint8_t> done{0};     // bit 0: the initialisation has finished
  std::atomic<int32_t> entered{0};  // callers that tried to start it
};

// Mutexes. The plain operations return the platform's result (0 on success),
// which callers need not read.
int MutexCreate(Mutex& mutex);
int MutexDestroy(Mutex& mutex);
int MutexEnter(Mutex& mutex) TW_ACQUIRE(mutex);
int MutexLeave(Mutex& mutex) TW_RELEASE(mutex);
// Timed entry: the mutex when it is now held by the caller, null when it was
// not free within the time-out.
Mutex* MutexEnter(uint32_t timeoutMs, Mutex& mutex) TW_TRY_ACQUIRE(true, mutex);

// Events. `EventCreate` makes an anonymous event from a name pattern
// (default `k_eventName`); true when the event exists. `EventGet` opens an
// existing named semaphore as an event and returns its handle (SEM_FAILED
// when there is none).
bool EventCreate(Event& event);
bool EventCreate(Event& event, const char* namePattern);
sem_t* EventGet(Event& event, const char* name);
void EventDestroy(Event& event);
// Leaves exactly one pending signal, whether one was pending or not.
void EventSet(Event& event);
// True when a signal was taken within the time-out.
bool EventWait(uint32_t timeoutMs, Event& event);
// The same, with the thread asleep in the system until the signal or the
// time-out (on the monotonic clock) instead of polling every millisecond:
// for waits where the latency of a signal counts. A time-out of 0 is one
// attempt.
bool EventWaitBlocking(uint32_t timeoutMs, Event& event);
// Blocks until a signal is taken; false at once for an invalid event.
bool EventWaitForever(Event& event);
// Events of a process-wide pool, for objects made and dropped at a high
// rate: `EventTake` hands out an event that is no longer in use (making one
// when none is), with no signal pending; `EventGiveBack` takes its pending
// signal and keeps it for the next taker (destroying it when the pool is
// full), and leaves `event` invalid. Only events that `EventTake` handed
// out go back, and only once nothing will set or wait on them any more.
bool EventTake(Event& event);
void EventGiveBack(Event& event);

// Counting semaphores with a name that lasts until `SemaphoreDestroy`.
bool SemaphoreCreate(Semaphore& semaphore);
void SemaphoreDestroy(Semaphore& semaphore);
// Adds one signal; signals accumulate.
void SemaphoreSet(Semaphore& semaphore);
bool SemaphoreWait(uint32_t timeoutMs, Semaphore& semaphore);
bool SemaphoreWaitForever(Semaphore& semaphore);

// Runs function(argument) exactly once over all callers of the same guard.
// Every caller returns only after it has finished; the losers of a race
// sleep in 1 ms steps rather than block on a lock.
void DoOnce(DoOnceData& once, void (*function)(void*), void* argument);

namespace Atomic {
// Full-barrier atomic operations on 32-bit counts; they return the new value.
inline int32_t Increment(std::atomic<int32_t>* value) { return value->fetch_add(1) + 1; }
inline int32_t Decrement(std::atomic<int32_t>* value) { return value->fetch_sub(1) - 1; }
// Stores newValue when *value holds oldValue; true when it stored.
inline bool CompareAndSwap(int32_t oldValue, int32_t newValue, std::atomic<int32_t>* value) {
  return value->compare_exchange_strong(oldValue, newValue);
}
}  // namespace Atomic

// A `T` built in place on first use, exactly once even when threads race to
// it; constant-initialised as a static, so it may be used during static
// initialisation. `Get` is the accessor. `Destroy` destroys a built `T` and
// resets the guard, so the next `Get` builds a fresh one; it must not race
// with users of the object.
template <class T>
struct ConstructOnce {
  DoOnceData once;
  alignas(T) unsigned char storage[sizeof(T)]{};

  static void Construct(void* self) { ::new (static_cast<ConstructOnce*>(self)->storage) T(); }

  T* Get() {
    DoOnce(once, &Construct, this);
    return std::launder(reinterpret_cast<T*>(storage));
  }

  void Destroy() {
    if (!(once.done.load(std::memory_order_acquire) & 1)) return;
    std::launder(reinterpret_cast<T*>(storage))->~T();
    once.entered.store(0, std::memory_order_relaxed);
    once.done.store(0, std::memory_order_release);
  }
};

// The base of intrusively counted objects. The count starts at 0; a holder
// acquires with `Atomic::Increment(&count)` and lets go with `Release`, which
// deletes the object when the count reaches 0 and returns the new count.
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  virtual ~RefCounted() = default;

  int32_t Release() {
    const int32_t left = Atomic::Decrement(&count);
    if (left == 0) delete this;
    return left;
  }

  std::atomic<int32_t> count{0};
};

// A mutex that lives exactly as long as the object.
class RMutex {
 public:
  RMutex() { MutexCreate(mutex); }
  ~RMutex() { MutexDestroy(mutex); }
  RMutex(const RMutex&) = delete;
  RMutex& operator=(const RMutex&) = delete;

  Mutex mutex;
};

// An event that lives exactly as long as the object.
class REvent {
 public:
  REvent() { EventCreate(event); }
  ~REvent() { EventDestroy(event); }
  REvent(const REvent&) = delete;
  REvent& operator=(const REvent&) = delete;

  Event event;
};

// An event of the pool for the object's life (`EventTake`, `EventGiveBack`).
class RecycledEvent {
 public:
  RecycledEvent() { EventTake(event); }
  ~RecycledEvent() { EventGiveBack(event); }
  RecycledEvent(const RecycledEvent&) = delete;
  RecycledEvent& operator=(const RecycledEvent&) = delete;

  Event event;
};

// Holds a mutex for the scope.
class TW_SCOPED_CAPABILITY ScopedMutex {
 public:
  explicit ScopedMutex(Mutex* mutex) TW_ACQUIRE(mutex) : mutex_(mutex) { MutexEnter(*mutex_); }
  explicit ScopedMutex(Mutex& mutex) TW_ACQUIRE(mutex) : mutex_(&mutex) { MutexEnter(*mutex_); }
  ~ScopedMutex() TW_RELEASE() { MutexLeave(*mutex_); }
  ScopedMutex(const ScopedMutex&) = delete;
  ScopedMutex& operator=(const ScopedMutex&) = delete;

 private:
  Mutex* mutex_;
};

// Holds a mutex for the scope only when constructed with a true condition.
class ConditionalScopedMutex {
 public:
  ConditionalScopedMutex(Mutex* mutex, bool condition) : mutex_(mutex), entered_(condition) {
    if (entered_) MutexEnter(*mutex_);
  }
  ConditionalScopedMutex(Mutex& mutex, bool condition) : ConditionalScopedMutex(&mutex, condition) {}
  ~ConditionalScopedMutex() {
    if (entered_) MutexLeave(*mutex_);
  }
  ConditionalScopedMutex(const ConditionalScopedMutex&) = delete;
  ConditionalScopedMutex& operator=(const ConditionalScopedMutex&) = delete;

 private:
  Mutex* mutex_;
  bool entered_;
};

}  // namespace Tarnwick::Lock
