// Events and counting semaphores over POSIX named semaphores.
//
// A name is made from a printf pattern and a stamp, the low 32 bits of the
// nanosecond clock; creation is exclusive and retries with a fresh stamp
// while the name is taken. An event's name is unlinked as soon as the
// semaphore is open, so the event is reachable only through its handle and
// nothing is left behind when the process dies. A semaphore keeps its name
// until `SemaphoreDestroy` unlinks it.
//
// Making a named semaphore takes a dozen system calls; objects made at a
// high rate take their events from a pool of those given back instead.
//
// Operations on a handle whose creation failed do nothing and fail: the
// platform must never be handed SEM_FAILED.
#include "System/Lock/SystemLock.h"

#include "Tarnwick/String.h"

#include <cerrno>
#include <fcntl.h>
#include <time.h>

#ifndef TARNWICK_SEMAPHORE_NAME_PREFIX
#error "TARNWICK_SEMAPHORE_NAME_PREFIX is set by the build"
#endif

namespace Tarnwick::Lock {

const char* k_eventName = TARNWICK_SEMAPHORE_NAME_PREFIX ".event-%08x";
const char* k_semaphoreName = TARNWICK_SEMAPHORE_NAME_PREFIX ".sem-%08x";

}  // namespace Tarnwick::Lock

namespace System_Lock {
namespace {

// Creation gives up after this many taken names in a row: with a stamp in the
// name a collision is rare, so only a pattern without one gets this far.
constexpr int kMaxNameAttempts = 1000;

using Name = Tarnwick::String::QuickFormat<1024>;

// Opens a new semaphore with count 0 under a fresh name made from the pattern
// and a stamp; on success the handle and the stamp are set.
bool CreateNamed(sem_t*& handle, uint32_t& stamp, const char* pattern) {
  handle = SEM_FAILED;
  if (!pattern) return false;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    stamp = static_cast<uint32_t>(Tarnwick::Time::Nanoseconds());
    handle = sem_open(Name(pattern, stamp), O_CREAT | O_EXCL, 0600, 0);
    if (handle != SEM_FAILED) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

bool TryTake(sem_t* handle) { return sem_trywait(handle) == 0; }

bool WaitForever(sem_t* handle) {
  if (handle == SEM_FAILED) return false;
  while (sem_wait(handle) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool TimedWait(uint32_t timeoutMs, sem_t* handle) {
  if (handle == SEM_FAILED) {
    // Nothing can arrive; the caller still sees its time-out pass.
    System_Time::SleepMicroseconds(uint64_t{timeoutMs} * 1000);
    return false;
  }
  return TimedAttempt(timeoutMs, [handle] { return TryTake(handle); });
}

// Sleeps in the system until a signal is taken or the time-out has passed
// on the monotonic clock: the wait's deadline is on that clock itself, so a
// change of the wall clock neither ends it early nor stretches it, and the
// thread is not woken until then.
bool BlockingWait(uint32_t timeoutMs, sem_t* handle) {
  if (handle == SEM_FAILED) {
    System_Time::SleepMicroseconds(uint64_t{timeoutMs} * 1000);
    return false;
  }
  if (timeoutMs == 0) return TryTake(handle);
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const uint64_t nanoseconds = static_cast<uint64_t>(deadline.tv_nsec) + uint64_t{timeoutMs % 1000} * 1'000'000;
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000 + nanoseconds / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  while (sem_clockwait(handle, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void Close(sem_t*& handle) {
  if (handle != SEM_FAILED) sem_close(handle);
  handle = SEM_FAILED;
}

}  // namespace
}  // namespace System_Lock

namespace Tarnwick::Lock {

bool EventCreate(Event& event) { return EventCreate(event, k_eventName); }

bool EventCreate(Event& event, const char* namePattern) {
  if (!System_Lock::CreateNamed(event.handle, event.stamp, namePattern)) return false;
  sem_unlink(System_Lock::Name(namePattern, event.stamp));
  return true;
}

sem_t* EventGet(Event& event, const char* name) {
  event.handle = name ? sem_open(name, O_RDWR) : SEM_FAILED;
  return event.handle;
}

void EventDestroy(Event& event) { System_Lock::Close(event.handle); }

void EventSet(Event& event) {
  if (event.handle == SEM_FAILED) return;
  // Take a pending signal first so that the post leaves exactly one. The
  // take-then-post pair is serialised, or two setters could both find
  // nothing pending and leave two signals.
  static pthread_mutex_t s_setLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&s_setLock);
  System_Lock::TryTake(event.handle);
  sem_post(event.handle);
  pthread_mutex_unlock(&s_setLock);
}

bool EventWait(uint32_t timeoutMs, Event& event) { return System_Lock::TimedWait(timeoutMs, event.handle); }

bool EventWaitBlocking(uint32_t timeoutMs, Event& event) { return System_Lock::BlockingWait(timeoutMs, event.handle); }

bool EventWaitForever(Event& event) { return System_Lock::WaitForever(event.handle); }

namespace {

// Events given back and kept for the next taker: enough for the objects of
// a few busy threads, few enough to hold on to.
constexpr int kMostRecycledEvents = 256;

struct EventPool {
  EventPool() { MutexCreate(mutex); }
  Mutex mutex;
  Event kept[kMostRecycledEvents] TW_GUARDED_BY(mutex);
  int count TW_GUARDED_BY(mutex) = 0;
};

// Never destroyed: events go back while static destructors run.
ConstructOnce<EventPool> s_pool;

EventPool& Pool() { return *s_pool.Get(); }

// Takes every pending signal.
void Drain(Event& event) {
  while (System_Lock::TryTake(event.handle)) {
  }
}

}  // namespace

bool EventTake(Event& event) {
  EventPool& pool = Pool();
  {
    ScopedMutex hold(pool.mutex);
    if (pool.count > 0) {
      event = pool.kept[--pool.count];
      pool.kept[pool.count] = Event{};
    }
  }
  if (event.handle == SEM_FAILED) return EventCreate(event);
  Drain(event);  // a signal that came after it was given back is not the taker's
  return true;
}

void EventGiveBack(Event& event) {
  if (event.handle == SEM_FAILED) return;
  Drain(event);
  EventPool& pool = Pool();
  {
    ScopedMutex hold(pool.mutex);
    if (pool.count < kMostRecycledEvents) {
      pool.kept[pool.count++] = event;
      event = Event{};
      return;
    }
  }
  EventDestroy(event);
}

bool SemaphoreCreate(Semaphore& semaphore) {
  return System_Lock::CreateNamed(semaphore.handle, semaphore.stamp, k_semaphoreName);
}

void SemaphoreDestroy(Semaphore& semaphore) {
  if (semaphore.handle == SEM_FAILED) return;
  System_Lock::Close(semaphore.handle);
  sem_unlink(System_Lock::Name(k_semaphoreName, semaphore.stamp));
}

void SemaphoreSet(Semaphore& semaphore) {
  if (semaphore.handle != SEM_FAILED) sem_post(semaphore.handle);
}

bool SemaphoreWait(uint32_t timeoutMs, Semaphore& semaphore) {
  return System_Lock::TimedWait(timeoutMs, semaphore.handle);
}

bool SemaphoreWaitForever(Semaphore& semaphore) { return System_Lock::WaitForever(semaphore.handle); }

}  // namespace Tarnwick::Lock
