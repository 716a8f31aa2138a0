// The internal half of Tarnwick::Thread: start-up and shutdown of the thread
// system, record making, the registry, thread-local storage slots with
// destructors, and the pools' workers.
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/Thread.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace System_Thread {

using Tarnwick::Thread::ThreadRecord;
using Tarnwick::Thread::TLSSlot;

// A pool worker: its own thread, and the pooled record it runs. A worker and
// its dispatcher meet only through the two events: the dispatcher fills in
// the job and sets `wake`; the worker sets `idle` whenever it is free.
struct ThreadWorker {
  // Creates the events; `Init` starts the thread.
  ThreadWorker();
  // Closes the worker's record and its events; the thread must have ended.
  ~ThreadWorker();
  ThreadWorker(const ThreadWorker&) = delete;
  ThreadWorker& operator=(const ThreadWorker&) = delete;

  // Starts the worker's thread ("Tarnwick Thread Pool Worker") for the
  // pool; false when it cannot start.
  bool Init(Tarnwick::Thread::ThreadPoolRecord* pool, uint32_t flags, int32_t stackSize,
            const Tarnwick::Thread::Affinity& affinity);
  // The worker's thread: runs one job per wake until woken without one.
  static uint32_t Executive(void* worker);

  ThreadRecord* physical = nullptr;  // the worker's own record
  Tarnwick::Thread::ThreadPoolRecord* pool = nullptr;
  Tarnwick::Lock::Event wake;  // a job is ready
  Tarnwick::Lock::Event idle;  // the worker is free
  // The pooled record it runs; null while idle. Read by other threads
  // (waits and resumes on pooled records), so atomic.
  std::atomic<ThreadRecord*> logical{nullptr};
  Tarnwick::Thread::ThreadProc proc = nullptr;
  void* argument = nullptr;
  Tarnwick::Thread::Affinity affinity{};
};

// The implicit pool of `CreateFromPool` without a pool: one worker at start,
// no limit. Made on first use; closed when the thread system shuts down (it
// must not race with its users then). Close: true when there was one.
bool CreateSystemThreadPool();
bool CloseSystemThreadPool();

// A worker's current pooled record and its own record (null for null).
ThreadRecord* WorkerLogical(ThreadWorker* worker);
ThreadRecord* WorkerPhysical(ThreadWorker* worker);
// Priorities and affinities are not applied on this platform: false.
bool WorkerSavePriority(ThreadWorker* worker);
bool WorkerSaveAffinity(ThreadWorker* worker);
bool WorkerRestorePriority(ThreadWorker* worker);
bool WorkerRestoreAffinity(ThreadWorker* worker);

}  // namespace System_Thread

namespace Tarnwick::Thread {

// A pool of workers; see ThreadPool.cpp. Every field is guarded by `mutex`.
struct ThreadPoolRecord {
  using WorkerList = std::vector<System_Thread::ThreadWorker*, Memory::AllocSTL<System_Thread::ThreadWorker*>>;

  // Starts `threads` workers (those that cannot start are not kept).
  ThreadPoolRecord(uint32_t threads, uint32_t maxThreads, const Affinity& affinity);
  // Ends every worker, each after the job it runs.
  ~ThreadPoolRecord();
  ThreadPoolRecord(const ThreadPoolRecord&) = delete;
  ThreadPoolRecord& operator=(const ThreadPoolRecord&) = delete;

  // An idle worker (the most recently returned), else a new one while the
  // pool is below its limit; null for a closed pool or at the limit.
  System_Thread::ThreadWorker* GetWorker(int32_t unused, int32_t stackSize);
  // A started worker of this pool, or null.
  System_Thread::ThreadWorker* NewWorker(int32_t stackSize);

  uint32_t threadCount = 0;  // workers at start; 0 once closed (hands out nothing)
  uint32_t maxThreads = 0;   // 0: no limit
  Lock::Mutex mutex;
  WorkerList idleWorkers;
  WorkerList allWorkers;
  Affinity affinity;
};

}  // namespace Tarnwick::Thread

namespace System_Thread {

// Starts the thread system once: its mutexes, the slot of the threads' own
// records and the main thread's record (the calling thread). Every entry
// point that needs it calls it; static initialisation calls it first.
void InitThreadSystem();
// Closes the implicit pool and frees the main thread's record; run at
// process exit.
void ShutdownThreadSystem();
// Runs the calling thread's destructors of every slot (the main thread's, at
// process exit; other threads' run when those threads end).
void RunExternalTLSDestructors();

// A new registered record: `state` 0, two references, the name copied ("" for
// null). Null when the heap is exhausted.
ThreadRecord* NewThread(Tarnwick::Thread::ThreadProc proc, void* argument, const char* name);
// Unregisters and frees a record whose references are gone.
void FreeThread(ThreadRecord* record);

// Part of `InitThreadSystem`: the slot list's mutex and `s_threadRecordTLS`.
void InitLocalStorage();

// Allocates the slot with a destructor run on each thread's value when the
// thread ends; true at once when it is already allocated.
bool AllocateTLSSlot(TLSSlot& slot, void (*destructor)(void* value));

// The slot that holds each thread's own record.
extern TLSSlot s_threadRecordTLS;

}  // namespace System_Thread
