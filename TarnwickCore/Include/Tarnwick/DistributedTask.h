// Tarnwick::DistributedTask and Tarnwick::DistributedTaskPool — threads that
// each run one function at a time, lent out by a pool sized to the machine.
//
// A task is a thread of its own waiting for work: `PerformTask` hands it a
// function and an argument, which it runs once; the caller may go on and
// later block until the cycle is complete. A task takes one function at a
// time and refuses another while one is pending.
//
// The pool lends at most `maxTasks` tasks at once (the machine's processor
// cores unless set otherwise), reusing returned ones before making new
// ones; it owns every task it has made and destroys the idle ones with
// itself, so tasks must be returned before the pool goes. Pool operations
// are guarded by its mutex; a task is used by one borrower at a time.
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/Thread.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Tarnwick {

class DistributedTask {
 public:
  using Function = void (*)(void* argument);

  // Starts the task's thread (an empty name, 256 KiB of stack).
  DistributedTask();
  // Ends the thread, after the function it runs, if any, has returned.
  ~DistributedTask();
  DistributedTask(const DistributedTask&) = delete;
  DistributedTask& operator=(const DistributedTask&) = delete;

  // Whether the thread runs and can take work.
  bool IsValid() const { return m_thread != nullptr; }

  // Has the thread run function(argument); false while a function is
  // pending, or for a task that is not valid.
  bool PerformTask(Function function, void* argument);
  // No function is pending.
  bool TaskCycleIsComplete() const;
  void BlockUntilTaskCompletes();
  // True when the cycle completed within the time.
  bool BlockForDurationUntilTaskCompletes(uint32_t milliseconds);

 private:
  static uint32_t TaskThread(void* argument);

  Thread::ThreadRecord* m_thread = nullptr;
  Lock::Event m_start;
  Lock::Event m_done;
  std::atomic<Function> m_function{nullptr};  // the hand-off: set by the caller, cleared by the thread
  void* m_argument = nullptr;
};

class DistributedTaskPool {
 public:
  DistributedTaskPool();
  ~DistributedTaskPool();
  DistributedTaskPool(const DistributedTaskPool&) = delete;
  DistributedTaskPool& operator=(const DistributedTaskPool&) = delete;

  // Lends up to `count` tasks into `tasks` (room for `count`), no more than
  // the limit leaves; returns how many.
  uint32_t GetTasks(uint32_t count, DistributedTask** tasks);
  // Takes back tasks that `GetTasks` lent.
  void ReturnTasks(uint32_t count, DistributedTask* const* tasks);
  // Sets the most tasks lent at once.
  void SetMaximumTasks(uint32_t maximum);

 private:
  Lock::Mutex m_mutex;
  std::vector<DistributedTask*> m_idleTasks;
  uint32_t m_inUse = 0;
  uint32_t m_maxTasks;
};

}  // namespace Tarnwick
