// Distributed tasks and their pool.
//
// The task's `m_function` is the one hand-off between the borrower and the
// task thread: the borrower claims the task by swapping it from null to its
// function, then signals `start`; the thread clears it when the function has
// returned, then signals `done`. Since `done` is signalled only after the
// clear, a waiter that finds the function still set always gets a signal
// after it is cleared; a stale signal from a cycle nobody waited for only
// makes it look again.
#include "Tarnwick/DistributedTask.h"

#include "Tarnwick/Hardware.h"
#include "Tarnwick/Time.h"

#include <algorithm>
#include <new>

namespace Tarnwick {
namespace {

constexpr int32_t kTaskStackSize = 262'144;

}  // namespace

DistributedTask::DistributedTask() {
  if (!Lock::EventCreate(m_start) || !Lock::EventCreate(m_done)) return;
  if (!Thread::Create(&TaskThread, this, m_thread, "", 0, kTaskStackSize)) m_thread = nullptr;
}

DistributedTask::~DistributedTask() {
  if (m_thread) {
    // A function not yet started is dropped; a running one finishes first.
    m_function.store(nullptr, std::memory_order_release);
    Lock::EventSet(m_start);
    Thread::WaitForever(m_thread);
    Thread::Close(m_thread);
  }
  Lock::EventDestroy(m_start);
  Lock::EventDestroy(m_done);
}

uint32_t DistributedTask::TaskThread(void* argument) {
  DistributedTask* task = static_cast<DistributedTask*>(argument);
  for (;;) {
    Lock::EventWaitForever(task->m_start);
    const Function function = task->m_function.load(std::memory_order_acquire);
    if (!function) return 0;
    function(task->m_argument);
    task->m_argument = nullptr;
    task->m_function.store(nullptr, std::memory_order_release);
    Lock::EventSet(task->m_done);
  }
}

bool DistributedTask::PerformTask(Function function, void* argument) {
  if (!function || !m_thread) return false;
  Function idle = nullptr;
  if (!m_function.compare_exchange_strong(idle, function, std::memory_order_acq_rel)) return false;
  m_argument = argument;
  Lock::EventSet(m_start);
  return true;
}

bool DistributedTask::TaskCycleIsComplete() const { return m_function.load(std::memory_order_acquire) == nullptr; }

void DistributedTask::BlockUntilTaskCompletes() {
  while (!TaskCycleIsComplete()) Lock::EventWaitForever(m_done);
}

bool DistributedTask::BlockForDurationUntilTaskCompletes(uint32_t milliseconds) {
  const uint32_t start = Time::Milliseconds();
  for (;;) {
    if (TaskCycleIsComplete()) return true;
    const uint32_t elapsed = Time::Milliseconds() - start;
    if (elapsed >= milliseconds) return false;
    Lock::EventWait(milliseconds - elapsed, m_done);
  }
}

DistributedTaskPool::DistributedTaskPool() : m_maxTasks(Hardware::NumCores()) { Lock::MutexCreate(m_mutex); }

DistributedTaskPool::~DistributedTaskPool() {
  for (DistributedTask* task : m_idleTasks) delete task;
  Lock::MutexDestroy(m_mutex);
}

uint32_t DistributedTaskPool::GetTasks(uint32_t count, DistributedTask** tasks) {
  if (!tasks) return 0;
  Lock::ScopedMutex guard(m_mutex);
  const uint32_t wanted = std::min(count, m_maxTasks > m_inUse ? m_maxTasks - m_inUse : 0);
  uint32_t handed = 0;
  for (; handed < wanted && !m_idleTasks.empty(); ++handed) {
    tasks[handed] = m_idleTasks.back();
    m_idleTasks.pop_back();
  }
  for (; handed < wanted; ++handed) {
    DistributedTask* task = new (std::nothrow) DistributedTask;
    if (!task || !task->IsValid()) {
      delete task;  // a task without a thread could never complete
      break;
    }
    tasks[handed] = task;
  }
  m_inUse += handed;
  return handed;
}

void DistributedTaskPool::ReturnTasks(uint32_t count, DistributedTask* const* tasks) {
  if (!tasks) return;
  Lock::ScopedMutex guard(m_mutex);
  for (uint32_t i = 0; i < count; ++i) {
    if (!tasks[i]) continue;
    m_idleTasks.push_back(tasks[i]);
    if (m_inUse > 0) --m_inUse;
  }
}

void DistributedTaskPool::SetMaximumTasks(uint32_t maximum) {
  Lock::ScopedMutex guard(m_mutex);
  m_maxTasks = maximum;
}

}  // namespace Tarnwick
