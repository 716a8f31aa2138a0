// Thread pools: workers that run pooled ("logical") thread records.
//
// A worker is a library thread looping in `Executive`: it signals `idle`,
// waits for `wake`, runs the job its dispatcher left in `proc`/`argument`
// for the pooled record in `logical`, then puts itself back on its pool's
// idle list. A wake with no job ends the thread. The dispatcher
// (`CreateFromPool`) takes a worker from the idle list, or has the pool make
// one while it is below its limit, waits for the worker's `idle` signal and
// hands it the job. The job fields (`logical`, `proc`, `argument`) are
// filled by the dispatcher that holds the worker before it sets `wake`, and
// cleared by the worker before it goes back on the idle list.
//
// Invariants: a worker is in `allWorkers` from its start to the pool's
// close, and in `idleWorkers` only while it has no job and no dispatcher.
// A pool whose `threadCount` is 0 (made empty, or closed) hands out nothing.
#include "System/Thread/SystemThread.h"
#include "Tarnwick/StdMutex.h"

#include <new>

namespace System_Thread {
namespace {

using Tarnwick::Lock::ScopedMutex;
using Tarnwick::Thread::Affinity;
using Tarnwick::Thread::ThreadPoolRecord;

constexpr Affinity kSystemPoolAffinity{{1, 0}};

Tarnwick::Lock::StdMutex s_systemPoolMutex;  // guards the implicit pool's making and closing
ThreadPoolRecord* s_SystemThreadPool TW_GUARDED_BY(s_systemPoolMutex) = nullptr;

void PutBack(ThreadPoolRecord* pool, ThreadWorker* worker) {
  ScopedMutex guard(pool->mutex);
  pool->idleWorkers.push_back(worker);
}

// The implicit pool, made on first use.
ThreadPoolRecord* SystemPool() {
  Tarnwick::Lock::StdGuard guard(s_systemPoolMutex);
  if (!s_SystemThreadPool) s_SystemThreadPool = new (std::nothrow) ThreadPoolRecord(1, 0, kSystemPoolAffinity);
  return s_SystemThreadPool;
}

}  // namespace

ThreadWorker::ThreadWorker() {
  Tarnwick::Lock::EventCreate(wake);
  Tarnwick::Lock::EventCreate(idle);
}

ThreadWorker::~ThreadWorker() {
  Tarnwick::Thread::Close(physical);
  Tarnwick::Lock::EventDestroy(wake);
  Tarnwick::Lock::EventDestroy(idle);
}

bool ThreadWorker::Init(ThreadPoolRecord* owner, uint32_t flags, int32_t stackSize, const Affinity& startAffinity) {
  if (wake.handle == SEM_FAILED || idle.handle == SEM_FAILED) return false;
  affinity = startAffinity;
  pool = owner;
  return Tarnwick::Thread::Create(&Executive, this, physical, "Tarnwick Thread Pool Worker", flags, stackSize);
}

uint32_t ThreadWorker::Executive(void* argument) {
  ThreadWorker* worker = static_cast<ThreadWorker*>(argument);
  for (;;) {
    Tarnwick::Lock::EventSet(worker->idle);
    Tarnwick::Lock::EventWaitForever(worker->wake);
    if (!worker->proc) {
      // The pool is closing; whoever waits for this worker's idle signal
      // finds it once more.
      Tarnwick::Lock::EventSet(worker->idle);
      return 0;
    }
    ThreadRecord* record = worker->logical.load(std::memory_order_acquire);
    record->state.store(1, std::memory_order_release);
    record->result = worker->proc(worker->argument);
    record->state.store(-1, std::memory_order_release);
    // Cleared before the worker's reference goes, so that no one compares
    // against a record that may be freed.
    worker->logical.store(nullptr, std::memory_order_release);
    worker->proc = nullptr;
    worker->argument = nullptr;
    Tarnwick::Thread::Close(record);
    PutBack(worker->pool, worker);
  }
}

bool CreateSystemThreadPool() { return SystemPool() != nullptr; }

bool CloseSystemThreadPool() {
  ThreadPoolRecord* pool;
  {
    Tarnwick::Lock::StdGuard guard(s_systemPoolMutex);
    pool = s_SystemThreadPool;
    s_SystemThreadPool = nullptr;
  }
  delete pool;
  return pool != nullptr;
}

ThreadRecord* WorkerLogical(ThreadWorker* worker) {
  return worker ? worker->logical.load(std::memory_order_acquire) : nullptr;
}
ThreadRecord* WorkerPhysical(ThreadWorker* worker) { return worker ? worker->physical : nullptr; }

bool WorkerSavePriority(ThreadWorker*) { return false; }
bool WorkerSaveAffinity(ThreadWorker*) { return false; }
bool WorkerRestorePriority(ThreadWorker*) { return false; }
bool WorkerRestoreAffinity(ThreadWorker*) { return false; }

}  // namespace System_Thread

namespace Tarnwick::Thread {

using System_Thread::ThreadWorker;

ThreadPoolRecord::ThreadPoolRecord(uint32_t threads, uint32_t limit, const Affinity& defaultAffinity)
    : affinity(defaultAffinity) {
  Lock::MutexCreate(mutex);
  Lock::ScopedMutex guard(mutex);
  threadCount = threads;
  maxThreads = limit;
  for (uint32_t i = 0; i < threads; ++i) {
    if (ThreadWorker* worker = NewWorker(0)) {
      allWorkers.push_back(worker);
      idleWorkers.push_back(worker);
    }
  }
}

ThreadPoolRecord::~ThreadPoolRecord() {
  WorkerList workers;
  {
    Lock::ScopedMutex guard(mutex);
    idleWorkers.clear();
    threadCount = 0;
    workers.swap(allWorkers);
  }
  for (ThreadWorker* worker : workers) {
    // A worker with no job ends on its next wake; a busy one after its job.
    Lock::EventSet(worker->wake);
    Lock::EventWaitForever(worker->idle);
    Lock::EventSet(worker->wake);
    WaitForever(worker->physical);
    delete worker;
  }
  Lock::MutexDestroy(mutex);
}

ThreadWorker* ThreadPoolRecord::NewWorker(int32_t stackSize) {
  ThreadWorker* worker = new (std::nothrow) ThreadWorker;
  if (worker && !worker->Init(this, 0, stackSize, affinity)) {
    delete worker;
    worker = nullptr;
  }
  return worker;
}

ThreadWorker* ThreadPoolRecord::GetWorker(int32_t, int32_t stackSize) {
  Lock::ScopedMutex guard(mutex);
  if (threadCount == 0) return nullptr;
  if (!idleWorkers.empty()) {
    ThreadWorker* worker = idleWorkers.back();
    idleWorkers.pop_back();
    return worker;
  }
  if (maxThreads != 0 && allWorkers.size() >= maxThreads) return nullptr;
  ThreadWorker* worker = NewWorker(stackSize);
  if (worker) allWorkers.push_back(worker);
  return worker;
}

bool CreatePool(ThreadPoolRecord*& pool, uint32_t threadsAtStart, uint32_t maxThreads, uint64_t reserved,
                const Affinity& affinity) {
  pool = nullptr;
  if (reserved != 0) return false;
  pool = new (std::nothrow) ThreadPoolRecord(threadsAtStart, maxThreads, affinity);
  return pool != nullptr;
}

bool ClosePool(ThreadPoolRecord* pool) {
  delete pool;
  return true;
}

bool CreateFromPool(ThreadPoolRecord* pool, ThreadProc proc, void* argument, ThreadRecord*& record, uint32_t flags,
                    int32_t stackSize) {
  record = nullptr;
  if (!proc) return false;
  if (!pool) pool = System_Thread::SystemPool();
  if (!pool) return false;
  ThreadWorker* worker = pool->GetWorker(0, stackSize);
  if (!worker) return false;
  // A worker just made or just put back may not have signalled yet.
  Lock::EventWaitForever(worker->idle);

  ThreadRecord* pooled = System_Thread::NewThread(proc, argument, "");
  if (!pooled) {
    Lock::EventSet(worker->idle);
    System_Thread::PutBack(pool, worker);
    return false;
  }
  const bool suspended = flags & kCreateSuspended;
  pooled->state.store(suspended ? 0 : 1, std::memory_order_relaxed);
  pooled->worker = worker;
  pooled->affinity = worker->affinity;
  worker->proc = proc;
  worker->argument = argument;
  worker->physical->worker = worker;
  worker->logical.store(pooled, std::memory_order_release);
  record = pooled;
  if (!suspended) Lock::EventSet(worker->wake);
  return true;
}

bool CreateFromPool(ThreadPoolRecord* pool, ThreadProc proc, void* argument, uint32_t flags, int32_t stackSize) {
  ThreadRecord* record;
  if (!CreateFromPool(pool, proc, argument, record, flags, stackSize)) return false;
  Close(record);
  return true;
}

bool CreateFromPool(ThreadProc proc, void* argument, ThreadRecord*& record, uint32_t flags, int32_t stackSize) {
  return CreateFromPool(nullptr, proc, argument, record, flags, stackSize);
}

bool CreateFromPool(ThreadProc proc, void* argument, uint32_t flags, int32_t stackSize) {
  return CreateFromPool(nullptr, proc, argument, flags, stackSize);
}

void SetPoolDefaultAffinity(ThreadPoolRecord* pool, const Affinity& affinity) {
  if (!pool) return;
  Lock::ScopedMutex guard(pool->mutex);
  pool->affinity = affinity;
  for (ThreadWorker* worker : pool->idleWorkers) worker->physical->affinity = affinity;
  for (ThreadWorker* worker : pool->allWorkers) worker->affinity = affinity;
}

}  // namespace Tarnwick::Thread
