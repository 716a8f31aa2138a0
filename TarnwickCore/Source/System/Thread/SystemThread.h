// The internal half of Tarnwick::Thread: start-up and shutdown of the thread
// system, record making, the registry, thread-local storage slots with
// destructors, and the worker record that thread pools fill in.
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/Thread.h"

#include <cstdint>

namespace Tarnwick::Thread {
struct ThreadPoolRecord;
}

namespace System_Thread {

using Tarnwick::Thread::ThreadRecord;
using Tarnwick::Thread::TLSSlot;

// A pool worker: its own thread, and the pooled record it runs. A worker and
// its dispatcher meet only through the two events.
struct ThreadWorker {
  ThreadRecord* physical;  // the worker's own record
  Tarnwick::Thread::ThreadPoolRecord* pool;
  Tarnwick::Lock::Event wake;  // a job is ready
  Tarnwick::Lock::Event idle;  // the worker is free
  ThreadRecord* logical;       // the pooled record it runs; null while idle
  Tarnwick::Thread::ThreadProc proc;
  void* argument;
  Tarnwick::Thread::Affinity affinity;
};

// Starts the thread system once: its mutexes, the slot of the threads' own
// records and the main thread's record (the calling thread). Every entry
// point that needs it calls it; static initialisation calls it first.
void InitThreadSystem();
// Frees the main thread's record; run at process exit.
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
