// Thread records, the registry and the life of a library thread.
//
// A record is one heap block: the fixed fields, then the name. It carries
// one reference per holder: the creator's handle and the running thread,
// or only the main thread's record for the main thread. Whoever drops the
// last reference detaches the system thread (unless it was joined),
// unregisters the record and frees it.
//
// The registry is an ordered set of every live record, guarded by its own
// mutex; enumeration copies it and holds a reference on each record while
// the callback runs, taking none on a record whose count has already reached
// 0 (that one is being freed by its last holder).
#include "System/Thread/SystemThread.h"

#include "Tarnwick/Memory.h"
#include "Tarnwick/String.h"
#include "System/Time/TimerClock.h"
#include "exceptions/Threads.h"

#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

namespace System_Thread {
namespace {

using Tarnwick::Lock::ScopedMutex;
namespace Atomic = Tarnwick::Lock::Atomic;

using Registry = std::set<ThreadRecord*, std::less<ThreadRecord*>, Tarnwick::Memory::AllocSTL<ThreadRecord*>>;

std::once_flag s_initOnce;
Tarnwick::Lock::Mutex s_registryMutex;
Registry* s_ThreadRegistry = nullptr;  // made on the first insertion, deleted when emptied
std::atomic<ThreadRecord*> s_mainThread{nullptr};
std::atomic<int32_t> s_DefaultStackSize{0};

void AddToRegistry(ThreadRecord* record) {
  ScopedMutex guard(s_registryMutex);
  if (!s_ThreadRegistry) s_ThreadRegistry = new Registry;
  s_ThreadRegistry->insert(record);
}

void RemoveFromRegistry(ThreadRecord* record) {
  ScopedMutex guard(s_registryMutex);
  if (!s_ThreadRegistry) return;
  s_ThreadRegistry->erase(record);
  if (s_ThreadRegistry->empty()) {
    delete s_ThreadRegistry;
    s_ThreadRegistry = nullptr;
  }
}

// Takes a reference unless the count has already reached 0.
bool TryAcquire(ThreadRecord* record) {
  for (;;) {
    const int32_t count = record->refCount.load(std::memory_order_acquire);
    if (count <= 0) return false;
    if (Atomic::CompareAndSwap(count, count + 1, &record->refCount)) return true;
  }
}

// The registry's records, each with a reference the caller drops.
std::vector<ThreadRecord*> GetThreads() {
  std::vector<ThreadRecord*> records;
  ScopedMutex guard(s_registryMutex);
  if (!s_ThreadRegistry) return records;
  records.reserve(s_ThreadRegistry->size());
  for (ThreadRecord* record : *s_ThreadRegistry) {
    if (TryAcquire(record)) records.push_back(record);
  }
  return records;
}

ThreadRecord* OwnRecord() {
  return static_cast<ThreadRecord*>(Tarnwick::Thread::GetLocalStorage(s_threadRecordTLS));
}

void NewMainThread() {
  ThreadRecord* record = NewThread(nullptr, nullptr, "");
  if (!record) return;
  record->state = 1;
  record->refCount = 1;
  Tarnwick::Thread::SetLocalStorage(s_threadRecordTLS, record);
  s_mainThread.store(record, std::memory_order_release);
}

// Marks the record finished and drops the running thread's reference, also
// when the thread is cancelled (cancellation unwinds through this guard).
class FinishGuard {
 public:
  explicit FinishGuard(ThreadRecord* record) : record_(record) {}
  ~FinishGuard() {
    record_->state.store(-1, std::memory_order_release);
    Tarnwick::Thread::Close(record_);
  }
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;

 private:
  ThreadRecord* record_;
};

// Entry of every thread made by `Create`.
void* ThreadStarter(void* argument) {
  ThreadRecord* record = static_cast<ThreadRecord*>(argument);
  // Faults are handled on a stack of their own, also a stack overflow's.
  Platform::Exceptions::PrepareThread();
  Tarnwick::Thread::SetLocalStorage(s_threadRecordTLS, record);
  // The system knows the thread by the start of its name too (it keeps 15
  // bytes), so debuggers and process listings tell the threads apart.
  if (record->name[0] != '\0') {
    char shown[16] = {};
    std::strncpy(shown, record->name, sizeof shown - 1);
    pthread_setname_np(pthread_self(), shown);
  }
  // Created suspended: `Resume` releases it; the start is noticed within 1 ms.
  while (record->state.load(std::memory_order_acquire) == 0) System_Time::SleepMicroseconds(1000);
  uint32_t result;
  {
    FinishGuard finish(record);
    result = record->proc(record->argument);
    record->result = result;
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

bool StartThread(ThreadRecord* record, int32_t stackSize) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const int32_t size = stackSize != 0 ? stackSize : s_DefaultStackSize.load(std::memory_order_relaxed);
  // A size the system refuses leaves its default in place.
  if (size > 0) pthread_attr_setstacksize(&attributes, static_cast<size_t>(size));
  const bool started = pthread_create(&record->thread, &attributes, &ThreadStarter, record) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace

void InitThreadSystem() {
  std::call_once(s_initOnce, [] {
    Tarnwick::Lock::MutexCreate(s_registryMutex);
    InitLocalStorage();
    NewMainThread();
  });
}

void ShutdownThreadSystem() {
  CloseSystemThreadPool();
  ThreadRecord* main = s_mainThread.exchange(nullptr, std::memory_order_acq_rel);
  if (!main) return;
  if (OwnRecord() == main) Tarnwick::Thread::SetLocalStorage(s_threadRecordTLS, nullptr);
  Tarnwick::Thread::Close(main);
}

ThreadRecord* NewThread(Tarnwick::Thread::ThreadProc proc, void* argument, const char* name) {
  const size_t length = Tarnwick::String::Length(name);
  void* block = Tarnwick::Memory::Allocate(sizeof(ThreadRecord) + length + 1, Tarnwick::Memory::kZeroFill);
  if (!block) return nullptr;
  ThreadRecord* record = ::new (block) ThreadRecord{};
  record->argument = argument;
  record->proc = proc;
  record->state = 0;
  record->refCount = 2;
  if (length) std::memcpy(record->name, name, length);
  record->name[length] = '\0';
  AddToRegistry(record);
  return record;
}

void FreeThread(ThreadRecord* record) {
  RemoveFromRegistry(record);
  record->~ThreadRecord();
  Tarnwick::Memory::Free(record);
}

}  // namespace System_Thread

namespace Tarnwick::Thread {

bool Create(ThreadProc proc, void* argument, ThreadRecord*& record, const char* name, uint32_t flags,
            int32_t stackSize) {
  System_Thread::InitThreadSystem();
  record = nullptr;
  if (!proc) return false;
  ThreadRecord* made = System_Thread::NewThread(proc, argument, name);
  if (!made) return false;
  made->state = (flags & kCreateSuspended) ? 0 : 1;
  if (!System_Thread::StartThread(made, stackSize)) {
    System_Thread::FreeThread(made);
    return false;
  }
  record = made;
  return true;
}

bool Create(ThreadProc proc, void* argument, const char* name) {
  ThreadRecord* record;
  if (!Create(proc, argument, record, name, 0, 0)) return false;
  Close(record);
  return true;
}

bool WaitForever(ThreadRecord* record) {
  if (!record || record->state.load(std::memory_order_acquire) < 0) return true;
  System_Thread::ThreadWorker* worker = record->worker;
  if (!worker || worker->physical == record) {
    // The main thread's record has no system thread to join, and no thread
    // can outlive itself.
    if (!record->thread || pthread_equal(record->thread, pthread_self())) return false;
    if (record->joinClaimed.exchange(true, std::memory_order_acq_rel)) {
      // Another waiter is joining: only one may. Wait for the end instead.
      while (record->state.load(std::memory_order_acquire) >= 0) System_Time::SleepMicroseconds(1000);
      return true;
    }
    return pthread_join(record->thread, nullptr) == 0;
  }
  // A pooled record: finished once its worker has moved on, else when the
  // worker goes idle (the signal is put back for the pool and other waiters).
  if (worker->logical != record) return true;
  Lock::EventWaitForever(worker->idle);
  Lock::EventSet(worker->idle);
  return true;
}

bool Close(ThreadRecord* record) {
  if (!record) return true;
  if (Lock::Atomic::Decrement(&record->refCount) > 0) return true;
  if (record->thread && !record->joinClaimed.load(std::memory_order_acquire)) pthread_detach(record->thread);
  System_Thread::FreeThread(record);
  return true;
}

bool Exists(const ThreadRecord* record) { return record && record->state.load(std::memory_order_acquire) >= 0; }

bool Resume(ThreadRecord* record) {
  if (!record) return true;
  int32_t suspended = 0;
  System_Thread::ThreadWorker* worker = record->worker;
  if (!worker) {
    record->state.compare_exchange_strong(suspended, 1, std::memory_order_acq_rel);
  } else if (worker->logical == record &&
             record->state.compare_exchange_strong(suspended, 1, std::memory_order_acq_rel)) {
    Lock::EventSet(worker->wake);
  }
  return true;
}

bool Kill(ThreadRecord* record) {
  if (!record) return false;
  ThreadRecord* target = record->worker ? record->worker->physical : record;
  if (!target) return false;
  target->state.store(-1, std::memory_order_release);
  return target->thread && pthread_cancel(target->thread) == 0;
}

ThreadRecord* CurrentThread() {
  System_Thread::InitThreadSystem();
  ThreadRecord* record = System_Thread::OwnRecord();
  if (!record) return nullptr;
  if (System_Thread::ThreadWorker* worker = record->worker) return worker->logical;
  return record;
}

ThreadRecord* CurrentPhysicalThread() {
  System_Thread::InitThreadSystem();
  return System_Thread::OwnRecord();
}

bool IsMainThread() {
  ThreadRecord* current = CurrentThread();
  return current && current == System_Thread::s_mainThread.load(std::memory_order_acquire);
}

const char* GetDebugName(const ThreadRecord* record) {
  if (!record) record = CurrentThread();
  return record ? record->name : "";
}

void EnumerateThreads(void (*callback)(ThreadRecord*, void*), void* context) {
  System_Thread::InitThreadSystem();
  for (ThreadRecord* record : System_Thread::GetThreads()) {
    callback(record, context);
    Close(record);
  }
}

void PingThread(ThreadRecord* record) {
  if (!record) record = CurrentThread();
  if (record) record->lastPing.store(System_Time::GetTimerClock().Now(), std::memory_order_relaxed);
}

void SetDefaultStackSize(int32_t bytes) { System_Thread::s_DefaultStackSize.store(bytes, std::memory_order_relaxed); }

bool SetPriority(ThreadRecord*, int32_t) { return false; }
bool SetAffinity(ThreadRecord*, const Affinity&) { return false; }
bool GetAffinity(ThreadRecord*, Affinity&) { return false; }

}  // namespace Tarnwick::Thread
