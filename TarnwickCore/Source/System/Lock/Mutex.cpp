// Recursive mutexes over POSIX mutexes.
//
// Every mutex of the library is initialised from one shared attribute object
// of the recursive type, made once on the first `MutexCreate`.
#include "System/Lock/SystemLock.h"

namespace System_Lock {
namespace {

pthread_mutexattr_t s_mutexattr;
Tarnwick::Lock::DoOnceData s_initMutexAttrOnce;

void InitAttr(void*) {
  pthread_mutexattr_init(&s_mutexattr);
  pthread_mutexattr_settype(&s_mutexattr, PTHREAD_MUTEX_RECURSIVE);
}

}  // namespace

bool MutexTryEnter(Tarnwick::Lock::Mutex& mutex) { return pthread_mutex_trylock(&mutex.mutex) == 0; }

}  // namespace System_Lock

namespace Tarnwick::Lock {

int MutexCreate(Mutex& mutex) {
  DoOnce(System_Lock::s_initMutexAttrOnce, &System_Lock::InitAttr, nullptr);
  return pthread_mutex_init(&mutex.mutex, &System_Lock::s_mutexattr);
}

int MutexDestroy(Mutex& mutex) { return pthread_mutex_destroy(&mutex.mutex); }

// The capability's own implementation: what they acquire and release is
// declared in Tarnwick/Lock.h.
int MutexEnter(Mutex& mutex) TW_NO_THREAD_SAFETY_ANALYSIS { return pthread_mutex_lock(&mutex.mutex); }

int MutexLeave(Mutex& mutex) TW_NO_THREAD_SAFETY_ANALYSIS { return pthread_mutex_unlock(&mutex.mutex); }

Mutex* MutexEnter(uint32_t timeoutMs, Mutex& mutex) {
  return System_Lock::TimedAttempt(timeoutMs, [&] { return System_Lock::MutexTryEnter(mutex); }) ? &mutex : nullptr;
}

}  // namespace Tarnwick::Lock
