// The job graph: jobs, worker pools, the controller and work orders.
//
// A job's references: `pending` holds one while it waits; a run takes one
// more that travels with it to `completed` and on to the pumping thread,
// which drops it after forwarding the output. `running` and `aborted` are
// touched only by the pumping thread; the queues lock themselves, and a
// job's results are read only after it has passed through `completed`.
#include "Tarnwick/Jobs.h"

#include "System/Time/TimerClock.h"

#include <algorithm>
#include <new>
#include <sched.h>
#include <vector>

namespace Tarnwick::Jobs {
namespace {

// What a pool thread needs to run one job.
struct JobRun {
  // Points at the pool's own queue, so the pool has to outlive every run it has handed out.
  Util::ThreadSafeQueue<Job*>* completed;
  Job* job;
};

constexpr uint32_t kAbortPollMs = 10;

}  // namespace

// ---- Jobs ---------------------------------------------------------------------

Job::Job(int32_t inputs) : numInputs(std::clamp(inputs, 0, kMaxJobInputs)) {}

// Drops the references taken by SetInputData and SetOutputData, skipping slots that were never
// filled or have been emptied.
Job::~Job() {
  for (JobData* data : inputs) {
    if (data) data->Release();
  }
  if (output) output->Release();
}

// A job with no inputs skips the loop and is ready at once. One with two inputs becomes ready only
// when the second is filled, whichever order they arrive in.
bool Job::IsReady() const {
  for (int32_t slot = 0; slot < numInputs; ++slot) {
    if (!inputs[slot]) return false;
  }
  return true;
}

bool Job::IsInputSet(int32_t slot) const { return slot >= 0 && slot < numInputs && inputs[slot]; }

// Null empties the slot. The new data gains its reference before the old one loses its own, so
// setting the same data again cannot free it in between.
void Job::SetInputData(int32_t slot, JobData* data) {
  if (slot < 0 || slot >= numInputs) return;
  if (data) Lock::Atomic::Increment(&data->count);
  if (inputs[slot]) inputs[slot]->Release();
  inputs[slot] = data;
}

void Job::SetOutputData(JobData* data) {
  if (data) Lock::Atomic::Increment(&data->count);
  if (output) output->Release();
  output = data;
}

void Job::ConnectTo(Job* target, int32_t inputSlot) {
  next = target;
  nextInput = inputSlot;
}

// Moves the output rather than sharing it: the target takes a reference, then this job drops its
// own. Without a target the output stays on the job. A job that succeeded but set no output counts
// as failed for its target.
Job* Job::ForwardOutput() {
  Job* target = next.get();
  if (!target || nextInput < 0 || nextInput >= kMaxJobInputs) return nullptr;
  if (succeeded && output) {
    target->SetInputData(nextInput, output);
    SetOutputData(nullptr);
  } else {
    // The input is filled so that the target becomes ready and completes,
    // as failed, like everything after it.
    target->SetInputData(nextInput, new JobData);
    target->propagatingFailure = true;
  }
  return target;
}

// A job marked by a failed predecessor is recorded as failed without calling Execute, so Execute
// never sees the placeholder input.
bool Job::MonitoredExecute() {
  if (propagatingFailure) {
    succeeded = false;
    return false;
  }
  succeeded = Execute();
  return succeeded;
}

// ---- Worker pools ---------------------------------------------------------------

WorkerPool::WorkerPool(uint32_t threads) : m_threadCount(threads) {
  Thread::CreatePool(m_threadPool, threads, threads, 0, Thread::Affinity{});
}

WorkerPool::~WorkerPool() {
  // The workers push to `m_completed`, so they must have ended before the queues are emptied.
  Thread::ClosePool(m_threadPool);  // every running job has reached `completed`
  DropCompleted();
  m_pending.Clear();
}

bool WorkerPool::RunOnThread(Thread::ThreadProc procedure, void* argument) {
  return m_threadPool && Thread::CreateFromPool(m_threadPool, procedure, argument, 0, 0);
}

uint32_t WorkerPool::RunJobThread(void* argument) {
  JobRun* run = static_cast<JobRun*>(argument);
  run->job->MonitoredExecute();
  // The pumping thread may release the job as soon as it is pushed, so the job is not touched
  // after this.
  run->completed->Push(run->job);
  delete run;
  // Let the pumping thread collect the job before this worker takes the next.
  sched_yield();
  return 0;
}

// A job that only passes on a failure needs no worker: it goes straight to `completed`, with the
// reference and the running count that RunJob would have given it, because GetCompletedJob and its
// caller take both back.
void WorkerPool::QueueJob(Job* job) {
  if (!job) return;
  if (job->IsPropagatingFailure()) {
    job->MonitoredExecute();
    Lock::Atomic::Increment(&job->count);
    m_completed.Push(job);
    ++m_running;
    return;
  }
  m_pending.Push(RefPtr<Job>(job));
}

bool WorkerPool::RunJob(Job* job) {
  if (m_aborted || !job) return false;
  // Taken before the hand-over, since a worker may finish the job before this method returns. If
  // the start fails it is given back, and the caller still holds its own.
  Lock::Atomic::Increment(&job->count);
  if (job->RunsInline()) {
    job->MonitoredExecute();
    m_completed.Push(job);
  } else {
    JobRun* run = new (std::nothrow) JobRun{&m_completed, job};
    if (!run || !RunOnThread(&RunJobThread, run)) {
      delete run;
      job->Release();
      return false;
    }
  }
  // Counts jobs not yet collected, not just those executing. Counting after the start is fine, as
  // the matching decrement happens on the pumping thread too.
  ++m_running;
  return true;
}

// Null can also mean that a job was taken and dropped because of an abort, so callers must not
// read it as an empty queue.
Job* WorkerPool::GetCompletedJob() {
  Job* job;
  if (!m_completed.Pop(job)) return nullptr;
  --m_running;
  if (m_aborted) {
    job->Release();
    return nullptr;
  }
  return job;
}

void WorkerPool::DropCompleted() {
  Job* job;
  while (m_completed.Pop(job)) {
    --m_running;
    job->Release();
  }
}

bool WorkerPool::Pump() {
  if (m_aborted) DropCompleted();
  // The limit is on starts per call, not on jobs in flight. With 4 threads and 10 waiting inline
  // jobs, this call runs 4 and leaves 6 for later pumps.
  for (uint32_t started = 0; started < m_threadCount && m_pending.Size() > 0; ++started) {
    RefPtr<Job> front = m_pending.Front();  // only the pumping thread pops
    // The job is popped only once it has started, so one that finds no worker, or meets an abort,
    // keeps its place at the front for the next pump.
    if (!RunJob(front.get())) break;
    m_pending.Pop();
  }
  if (m_running != 0 || m_pending.Size() != 0) return true;
  return m_completed.Size() != 0;
}

void WorkerPool::Abort() {
  m_pending.Clear();
  m_aborted = true;
  DropCompleted();
}

void WorkerPool::Restart() { m_aborted = false; }

// ---- The controller ---------------------------------------------------------------

JobController::JobController() { Lock::MutexCreate(m_mutex); }

JobController::~JobController() {
  Abort();
  for (WorkerPool* pool : m_pools) delete pool;
  Lock::MutexDestroy(m_mutex);
}

WorkerPool* JobController::CreateWorkerPool(uint32_t threads) const { return new (std::nothrow) WorkerPool(threads); }

int32_t JobController::CreateThreadPool(uint32_t threads) {
  Lock::ScopedMutex guard(m_mutex);
  WorkerPool* pool = CreateWorkerPool(threads);
  if (!pool) return -1;
  m_pools.push_back(pool);
  return static_cast<int32_t>(m_pools.size() - 1);
}

void JobController::MapJobClass(int32_t jobClass, int32_t poolIndex) {
  Lock::ScopedMutex guard(m_mutex);
  m_classMap[jobClass] = poolIndex;
}

// Classes that were never mapped use pool 0; a mapping to an index that does not exist gives null,
// and SubmitJob then refuses the job.
WorkerPool* JobController::PoolFor(const Job& job) {
  const auto mapped = m_classMap.find(job.GetJobClass());
  const int32_t index = mapped == m_classMap.end() ? 0 : mapped->second;
  return index >= 0 && static_cast<size_t>(index) < m_pools.size() ? m_pools[index] : nullptr;
}

bool JobController::SubmitJob(Job* job) {
  Lock::ScopedMutex guard(m_mutex);
  if (!job || !job->IsReady()) return false;
  WorkerPool* pool = PoolFor(*job);
  if (!pool) return false;
  pool->QueueJob(job);
  return true;
}

bool JobController::Pump() {
  Lock::ScopedMutex guard(m_mutex);
  for (WorkerPool* pool : m_pools) {
    while (pool->GetNumCompletedJobs() > 0) {
      Job* job = pool->GetCompletedJob();
      if (!job) continue;  // dropped by an abort
      // A target with several inputs is submitted by whichever predecessor fills the last one.
      // SubmitJob locks `m_mutex` again while it is held here, which relies on the mutex being
      // recursive.
      if (Job* next = job->ForwardOutput(); next && next->IsReady()) SubmitJob(next);
      // Released only after the target is queued, because this job's `next` may be what keeps the
      // target alive.
      job->Release();
    }
  }
  bool work = false;
  // Runs after all forwarding, so a target queued to any pool above can start in this same call.
  for (WorkerPool* pool : m_pools) work |= pool->Pump();
  return work;
}

size_t JobController::GetPendingJobCount() {
  Lock::ScopedMutex guard(m_mutex);
  size_t count = 0;
  for (WorkerPool* pool : m_pools) count += pool->GetPendingJobCount();
  return count;
}

size_t JobController::GetPendingJobCount(int32_t poolIndex) {
  Lock::ScopedMutex guard(m_mutex);
  if (poolIndex < 0 || static_cast<size_t>(poolIndex) >= m_pools.size()) return 0;
  return m_pools[poolIndex]->GetPendingJobCount();
}

void JobController::Abort_Async() {
  Lock::ScopedMutex guard(m_mutex);
  for (WorkerPool* pool : m_pools) pool->Abort();
}

// Pumps the pools directly, so finished jobs are dropped and nothing is forwarded. The mutex is
// free during each sleep. The pools stay aborted until Restart.
void JobController::Abort() {
  Abort_Async();
  for (;;) {
    bool running = false;
    {
      Lock::ScopedMutex guard(m_mutex);
      for (WorkerPool* pool : m_pools) {
        pool->Pump();
        running |= pool->GetNumRunningJobs() != 0;
      }
    }
    if (!running) return;
    System_Time::SleepMicroseconds(kAbortPollMs * 1000);
  }
}

void JobController::Restart() {
  Lock::ScopedMutex guard(m_mutex);
  for (WorkerPool* pool : m_pools) pool->Restart();
}

// ---- Work orders ------------------------------------------------------------------

int32_t WorkOrder::AddJob(Job* job) {
  if (!job) return -1;
  m_jobs.emplace_back(job);
  return static_cast<int32_t>(m_jobs.size() - 1);
}

Job* WorkOrder::GetJob(int32_t index) const {
  return index >= 0 && static_cast<size_t>(index) < m_jobs.size() ? m_jobs[index].get() : nullptr;
}

// Only records the link; the jobs are untouched until BuildJobGraph. Each job feeds at most one
// target, and each input has one source, either a connection or data set beforehand.
bool WorkOrder::Connect(int32_t from, int32_t to, int32_t input) {
  Job* source = GetJob(from);
  Job* target = GetJob(to);
  if (!source || !target || input < 0 || input >= target->GetNumInputs()) return false;
  if (GetNextJob(from) != -1 || IsInputConnected(to, input) || target->IsInputSet(input)) return false;
  m_connections.push_back(Connection{from, to, input});
  return true;
}

bool WorkOrder::IsInputConnected(int32_t job, int32_t input) const {
  return std::any_of(m_connections.begin(), m_connections.end(),
                     [&](const Connection& c) { return c.to == job && c.input == input; });
}

int32_t WorkOrder::GetNextJob(int32_t job) const {
  for (const Connection& c : m_connections) {
    if (c.from == job) return c.to;
  }
  return -1;
}

// With at most one successor per job, the walk is a single path: it ends at -1 or meets a visited
// job. For 0 to 1 to 2 to 0, the second arrival at 0 returns true.
bool WorkOrder::CheckForCycle(int32_t start) const {
  std::vector<bool> visited(m_jobs.size(), false);
  for (int32_t job = start; job >= 0 && static_cast<size_t>(job) < m_jobs.size(); job = GetNextJob(job)) {
    if (visited[job]) return true;
    visited[job] = true;
  }
  return false;
}

bool WorkOrder::Validate() const {
  for (size_t index = 0; index < m_jobs.size(); ++index) {
    const int32_t job = static_cast<int32_t>(index);
    if (CheckForCycle(job)) return false;
    for (int32_t input = 0; input < m_jobs[index]->GetNumInputs(); ++input) {
      // Exactly one of the two must hold. Equal values mean an input with no source (both false)
      // or with two (both true).
      if (IsInputConnected(job, input) == m_jobs[index]->IsInputSet(input)) return false;
    }
  }
  return true;
}

void WorkOrder::BuildJobGraph() {
  for (const Connection& c : m_connections) m_jobs[c.from]->ConnectTo(m_jobs[c.to].get(), c.input);
}

bool WorkOrder::SubmitTo(JobController& controller) {
  if (!Validate()) return false;
  BuildJobGraph();
  // After validation a job is ready exactly when none of its inputs is
  // connected: these start the graph, standalone jobs included.
  for (const RefPtr<Job>& job : m_jobs) {
    // Submitting only queues the job. Pumping should wait until this loop ends, or a target filled
    // midway could be submitted both by the pump and here.
    if (job->IsReady()) controller.SubmitJob(job.get());
  }
  return true;
}

}  // namespace Tarnwick::Jobs
