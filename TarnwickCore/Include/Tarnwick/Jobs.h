// Tarnwick::Jobs — a graph of jobs run on pools of worker threads.
//
// A `Job` takes up to four inputs (`JobData`, counted values), does its work
// in `Execute` and may leave an output, which goes to one input of the job
// it is connected to. A job runs once all its inputs are set. When a job
// fails (or is handed an empty input because its predecessor failed), every
// job downstream of it completes as failed without its `Execute` being
// called.
//
// A `JobController` owns the worker pools and sends each submitted job to
// the pool mapped to its class (pool 0 by default). Nothing runs by itself:
// the owner calls `Pump` until it returns false, which collects completed
// jobs, forwards their outputs, submits the jobs that became ready and
// starts pending jobs on free threads. A pool runs at most as many jobs at
// once as it has threads; the others wait in its pending queue. A
// `WorkOrder` describes a graph, checks it and submits its starting jobs.
//
// Jobs and data are counted (`Lock::RefCounted`); a `RefPtr` holds one
// reference. Submitting a job takes references of its own, so the caller
// may drop its job once submitted. The controller's and the pools'
// operations are meant for one pumping thread; jobs run on the pool
// threads. Nothing throws; failures are results.
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/Thread.h"
#include "Tarnwick/Util/ThreadSafeQueue.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace Tarnwick::Jobs {

// A value handed from job to job; derive to carry something.
class JobData : public Lock::RefCounted {};

// Holds one reference to a counted object (null allowed).
template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  // Implicit, as a counted pointer takes the place of the raw one.
  RefPtr(T* object) { Assign(object); }
  RefPtr(const RefPtr& other) { Assign(other.m_object); }
  RefPtr& operator=(const RefPtr& other) {
    Assign(other.m_object);
    return *this;
  }
  RefPtr& operator=(T* object) {
    Assign(object);
    return *this;
  }
  ~RefPtr() { Assign(nullptr); }

  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  // The new object is acquired before the old one is released, so
  // assigning an object to itself keeps it alive.
  void Assign(T* object) {
    if (object) Lock::Atomic::Increment(&object->count);
    T* old = m_object;
    m_object = object;
    if (old) old->Release();
  }

  T* m_object = nullptr;
};

inline constexpr int32_t kMaxJobInputs = 4;

class Job : public Lock::RefCounted {
 public:
  // A job with that many inputs (clamped to 0 .. 4).
  explicit Job(int32_t numInputs);
  ~Job() override;

  // Does the job's work, reading `inputs` and leaving its result with
  // `SetOutputData`; true on success. Runs on a pool thread (or the pumping
  // thread for a job with `runInline`).
  virtual bool Execute() = 0;
  // The class that chooses the job's pool (`JobController::MapJobClass`).
  virtual int32_t GetJobClass() const = 0;
  // Whether every input is set.
  virtual bool IsReady() const;

  int32_t GetNumInputs() const { return numInputs; }
  // False outside 0 .. `GetNumInputs()` − 1.
  bool IsInputSet(int32_t slot) const;
  // Sets an input (acquiring the data, releasing the previous one); a slot
  // outside the job's inputs is ignored.
  void SetInputData(int32_t slot, JobData* data);
  JobData* GetOutputData() const { return output; }

  // Makes the job's output go to that input of `next`.
  void ConnectTo(Job* next, int32_t inputSlot);
  // Hands the outcome to the connected job and returns it (null when there
  // is none): the output when the job succeeded and has one, otherwise an
  // empty value together with the failure, which `next` then propagates.
  Job* ForwardOutput();
  // Runs `Execute`, unless a failure is being propagated; the result is
  // whether the job succeeded.
  bool MonitoredExecute();
  bool DidFail() const { return !succeeded; }
  bool IsPropagatingFailure() const { return propagatingFailure; }
  bool RunsInline() const { return runInline; }

 protected:
  // Sets the output, acquiring the data and releasing the previous one.
  void SetOutputData(JobData* data);

  int32_t numInputs;
  JobData* inputs[kMaxJobInputs] = {};  // each holds a reference
  JobData* output = nullptr;            // holds a reference
  RefPtr<Job> next;
  int32_t nextInput = 0;
  bool runInline = false;  // set by a job that must run on the pumping thread
  bool succeeded = true;
  bool propagatingFailure = false;
};

// The threads of one class of jobs, with its queues: `pending` jobs wait for
// a thread, `completed` ones for the pump. `running` counts the jobs handed
// out and not yet collected.
class WorkerPool {
 public:
  explicit WorkerPool(uint32_t threads);
  // Closes the threads (waiting for the jobs that run) and drops every job.
  virtual ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs procedure(argument) on one of the pool's threads; false when none
  // is free.
  virtual bool RunOnThread(Thread::ThreadProc procedure, void* argument);

  // A job propagating a failure completes at once; any other waits in
  // `pending`.
  void QueueJob(Job* job);
  // Starts the job (on the calling thread for a job that runs inline); false
  // when the pool is aborted or no thread is free.
  bool RunJob(Job* job);
  // The next completed job with one reference for the caller, or null (none
  // completed, or the pool is aborted: the job is dropped).
  Job* GetCompletedJob();
  // Starts up to one job per thread from the front of `pending`. True while
  // jobs run or wait, else whether completed jobs wait for collection.
  bool Pump();
  // Drops the pending and completed jobs and refuses new runs until
  // `Restart`; jobs already running finish and are dropped when collected.
  void Abort();
  void Restart();

  size_t GetPendingJobCount() { return m_pending.Size(); }
  int32_t GetNumRunningJobs() const { return m_running; }
  size_t GetNumCompletedJobs() { return m_completed.Size(); }

 private:
  static uint32_t RunJobThread(void* argument);
  void DropCompleted();

  int32_t m_running = 0;
  bool m_aborted = false;
  Thread::ThreadPoolRecord* m_threadPool = nullptr;
  Util::ThreadSafeQueue<RefPtr<Job>> m_pending;
  Util::ThreadSafeQueue<Job*> m_completed;  // each holds a reference
  uint32_t m_threadCount;
};

class JobController {
 public:
  JobController();
  // Aborts and deletes the pools.
  virtual ~JobController();
  JobController(const JobController&) = delete;
  JobController& operator=(const JobController&) = delete;

  // A new pool with that many threads.
  virtual WorkerPool* CreateWorkerPool(uint32_t threads) const;

  // Adds a pool; its index, or −1 when it cannot be made.
  int32_t CreateThreadPool(uint32_t threads);
  // Sends the jobs of a class to a pool.
  void MapJobClass(int32_t jobClass, int32_t poolIndex);
  // Queues a ready job on its class's pool; returns whether the job was
  // ready and its pool exists (otherwise nothing happens).
  bool SubmitJob(Job* job);
  // One round of collecting, forwarding, submitting and starting; true
  // while any pool has work left.
  bool Pump();

  size_t GetPendingJobCount();
  size_t GetPendingJobCount(int32_t poolIndex);

  // Drops every waiting and completed job and refuses new runs.
  void Abort_Async();
  // `Abort_Async`, then pumps every 10 ms until no job is running.
  void Abort();
  // Accepts jobs again after an abort.
  void Restart();

 private:
  WorkerPool* PoolFor(const Job& job);

  std::vector<WorkerPool*> m_pools;
  std::map<int32_t, int32_t> m_classMap;
  Lock::Mutex m_mutex;
};

// A graph of jobs: each job feeds at most one input of one other job.
class WorkOrder {
 public:
  // Adds a job (acquired); its index, −1 for null.
  int32_t AddJob(Job* job);
  // Null outside the job list.
  Job* GetJob(int32_t index) const;
  // Connects the output of job `from` to an input of job `to`; refused when
  // an index is outside the list, the input is not one of the target's,
  // `from` already feeds a job, the input is already connected, or it is
  // already set.
  bool Connect(int32_t from, int32_t to, int32_t input);
  bool IsInputConnected(int32_t job, int32_t input) const;
  // The job that `job` feeds, −1 when none.
  int32_t GetNextJob(int32_t job) const;
  // Whether following the connections from `start` reaches a job twice.
  bool CheckForCycle(int32_t start) const;
  // True when there is no cycle and every input of every job is either
  // connected or set, never both.
  bool Validate() const;
  // Makes the connections between the jobs themselves.
  void BuildJobGraph();
  // `Validate` (false: nothing happens), `BuildJobGraph`, then submits
  // every job that is ready, those that depend on others being reached
  // through their inputs. True.
  bool SubmitTo(JobController& controller);

 private:
  struct Connection {
    int32_t from, to, input;
  };

  std::vector<RefPtr<Job>> m_jobs;
  std::vector<Connection> m_connections;
};

}  // namespace Tarnwick::Jobs
