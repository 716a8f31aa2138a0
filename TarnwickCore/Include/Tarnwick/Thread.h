// Tarnwick::Thread — named threads, their records, thread pools,
// thread-local storage, the watchdog and the housekeeper.
//
// Every thread the library starts has a `ThreadRecord`: a counted heap block
// carrying the thread's procedure, state, result and debug name (stored in
// the record, never handed to the system). `Create` hands out a record with
// two references, one for the caller and one for the running thread; each
// side drops its own with `Close`, and the last one frees the record. Every
// live record, the main thread's included, is in a process-wide registry.
// The main thread is the thread that runs static initialisation.
//
// Thread-local storage goes through `TLSSlot`s, statics owned by the modules
// that use them: `RegisterLocalStorage` makes a thread's object on first use
// and the slot's destructor deletes it when the thread ends (for the main
// thread, at process exit).
//
// The watchdog reports records that have not pinged within their threshold;
// the housekeeper runs periodic items. Both run on a thread of their own,
// started on first use, until the process ends.
//
// Failures are reported by the result (false or null) only.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace System_Thread {
struct ThreadWorker;
}

namespace Tarnwick::Thread {

// A pool of reusable worker threads (opaque; `CreatePool`, `ClosePool`).
struct ThreadPoolRecord;

// An opaque value kept for each thread; stored and copied, never applied.
struct Affinity {
  uint32_t words[2];
};

using ThreadProc = uint32_t (*)(void* argument);

// `Create` flag: the thread waits for `Resume` before running its procedure.
inline constexpr uint32_t kCreateSuspended = 0x1;

struct ThreadRecord {
  pthread_t thread;  // 0 for the main thread's record and for pooled records
  Affinity affinity;
  void* argument;
  ThreadProc proc;
  // 0 created suspended, 1 released or running, -1 finished or killed.
  std::atomic<int32_t> state;
  std::atomic<int32_t> refCount;
  uint32_t result;            // the procedure's result, once it has returned
  // For a pooled record the worker that runs it; for a worker's own record
  // its worker once it has had a job; null otherwise.
  System_Thread::ThreadWorker* worker;
  std::atomic<int64_t> lastPing;           // library time of the last ping
  std::atomic<int64_t> watchdogThreshold;  // nanoseconds; 0: not watched
  std::atomic<bool> joinClaimed;           // a `WaitForever` has joined (or is joining) the thread
  char name[];                             // the debug name, "" for none
};

// A thread-local storage slot: a static of its module. Constant-initialised,
// so a slot may be used by static initialisers in any order.
struct TLSSlot {
  pthread_key_t key{};
  void (*destructor)(void* value) = nullptr;
  std::atomic<uint8_t> allocated{0};  // bit 0
};

// ---- Threads --------------------------------------------------------------

// Starts a thread running proc(argument) under the name. With
// `kCreateSuspended` it waits for `Resume`. A stack size of 0 takes the
// default (`SetDefaultStackSize`, else the system's). On success the record
// (two references: drop yours with `Close`) is stored in `record`; on failure
// `record` is null and false is returned.
bool Create(ThreadProc proc, void* argument, ThreadRecord*& record, const char* name, uint32_t flags,
            int32_t stackSize);
// The same with flags and stack size 0, keeping no record: the thread frees
// its record itself when it ends.
bool Create(ThreadProc proc, void* argument, const char* name);

// Waits until the thread has finished. True at once for null or a finished
// record; otherwise whether the thread could be joined (false for a thread
// waiting for itself and for the main thread).
bool WaitForever(ThreadRecord* record);
// Drops one reference; the last one frees the record. Always true.
bool Close(ThreadRecord* record);
// Whether the record is not null and its thread has not finished.
bool Exists(const ThreadRecord* record);
// Releases a thread created suspended; nothing for one already released.
bool Resume(ThreadRecord* record);
// Marks the thread finished and asks the system to cancel it; true when the
// request was accepted.
bool Kill(ThreadRecord* record);

// The calling thread's record (for a pool worker, the pooled record it runs,
// null while idle); null for a thread that the library did not make.
ThreadRecord* CurrentThread();
// The record of the calling thread itself (a pool worker's own record).
ThreadRecord* CurrentPhysicalThread();
bool IsMainThread();
// The record's name; for null the calling thread's; "" when there is no record.
const char* GetDebugName(const ThreadRecord* record);

// Calls the callback once for every registered record. The records are held
// while the callback runs, so it may use them safely.
void EnumerateThreads(void (*callback)(ThreadRecord* record, void* context), void* context);

// Sets the record's last ping to now (null: the calling thread's record;
// nothing when it has none).
void PingThread(ThreadRecord* record);
// A non-zero threshold (nanoseconds) pings the record and starts the
// watchdog, which calls the triggered callback for the record on every pass
// (every 250 ms) while its last ping is at least that old.
void SetWatchdogThreshold(ThreadRecord* record, int64_t nanoseconds);
void SetWatchdogTriggeredCallback(void (*callback)(ThreadRecord* record));

void SetDefaultStackSize(int32_t bytes);

// Not supported on this platform: change nothing and return false.
bool SetPriority(ThreadRecord* record, int32_t priority);
bool SetAffinity(ThreadRecord* record, const Affinity& affinity);
bool GetAffinity(ThreadRecord* record, Affinity& affinity);

// Starts the housekeeper if needed and adds an item due now. On every pass
// (at least every 100 ms) each due item's procedure runs; its result is the
// item's next due time (library time), or 0 to run again on the next pass.
void AddHousekeeperItem(int64_t (*proc)(void* argument), void* argument);

// ---- Thread pools -------------------------------------------------------------
//
// A pool runs procedures as pooled threads: each `CreateFromPool` hands the
// procedure to an idle worker (or a new one, while the pool is below its
// limit) under a record of its own, which works with `WaitForever`,
// `Resume`, `Exists` and `Close` like any other; inside the procedure,
// `CurrentThread` is that record. A pool at its limit with every worker busy
// refuses at once. Without a pool the implicit one is used: one worker at
// start and no limit, made on first use and closed with the thread system.

// Makes a pool with `threadsAtStart` workers and at most `maxThreads` (0: no
// limit); `reserved` must be 0, otherwise false and no pool. A pool made
// with no workers hands out none.
bool CreatePool(ThreadPoolRecord*& pool, uint32_t threadsAtStart, uint32_t maxThreads, uint64_t reserved,
                const Affinity& affinity);
// Ends every worker, each after the procedure it runs, and frees the pool
// (null: nothing). True.
bool ClosePool(ThreadPoolRecord* pool);
// Runs proc(argument) on a worker of the pool (null: the implicit pool);
// with `kCreateSuspended` it waits for `Resume`. The record (two
// references: drop yours with `Close`) goes to `record`. False, and a null
// record, when no worker could be had.
bool CreateFromPool(ThreadPoolRecord* pool, ThreadProc proc, void* argument, ThreadRecord*& record, uint32_t flags,
                    int32_t stackSize);
// The same, keeping no record.
bool CreateFromPool(ThreadPoolRecord* pool, ThreadProc proc, void* argument, uint32_t flags, int32_t stackSize);
// The same on the implicit pool.
bool CreateFromPool(ThreadProc proc, void* argument, ThreadRecord*& record, uint32_t flags, int32_t stackSize);
bool CreateFromPool(ThreadProc proc, void* argument, uint32_t flags, int32_t stackSize);
// Stores the affinity in the pool and its workers, for workers made later;
// nothing applies it to a running thread.
void SetPoolDefaultAffinity(ThreadPoolRecord* pool, const Affinity& affinity);

// ---- Thread-local storage ---------------------------------------------------

// Allocates the slot without destructor; true when it is allocated.
bool AllocateLocalStorage(TLSSlot& slot);
// Frees the slot; the threads' values are left to their owners.
void FreeLocalStorage(TLSSlot& slot);
// The calling thread's value; null for an unallocated slot.
void* GetLocalStorage(TLSSlot& slot);
// Sets the calling thread's value; false for an unallocated slot.
bool SetLocalStorage(TLSSlot& slot, void* value);
// The calling thread's object of the slot: made by constructor(context) on
// first use and deleted by the destructor when the thread ends. Null when the
// slot cannot be allocated.
void* RegisterLocalStorage(TLSSlot& slot, void* (*constructor)(void* context), void* context,
                           void (*destructor)(void* value));
// Destroys the calling thread's object of the slot now, if it has one, and
// clears its value. True.
bool UnregisterLocalStorage(TLSSlot& slot);
bool TLSSlotIsAllocated(const TLSSlot& slot);

// The constructor and destructor pair of a thread-local `T` for
// `RegisterLocalStorage`: a new value-initialised `T`, and its deletion.
template <class T>
struct LocalObject {
  static void* New(void*) { return new T(); }
  static void Delete(void* value) { delete static_cast<T*>(value); }
};

}  // namespace Tarnwick::Thread
