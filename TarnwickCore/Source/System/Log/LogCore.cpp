// The log's lifetime and its public operations.
//
// The log starts on the first `Acquire`, on whichever thread logs first: a
// `DoOnce` makes the mutex and starts the idle thread exactly once, and the
// threads that arrive meanwhile wait for it. Every public operation is then
// `Acquire` (class) ... `Release`. Shutdown sets `state` to −1 before it
// takes the mutex to tear down, and `Acquire` looks at `state` again once it
// holds the mutex, so a writer racing shutdown finds a closed log rather
// than freed tables. For the same reason the mutex itself is never
// destroyed.
#include "System/Log/SystemLog.h"

#include "System/Time/TimerClock.h"

#include <algorithm>

namespace System_Log {

constinit LogGlobals s_LogGlobals;
Tarnwick::Log::AppLogCallback s_AppLog = nullptr;

namespace {

namespace Thread = Tarnwick::Thread;
namespace Lock = Tarnwick::Lock;

constexpr uint32_t kThreadSleepMs = 100;
// The idle pass runs when more than five seconds have passed.
constexpr uint32_t kServiceIntervalMs = 5001;
constexpr int32_t kThreadStackSize = 65536;

Lock::DoOnceData s_startOnce;

// Runs the idle rule about every five seconds until the log shuts down. The
// clock is the one in force when the log started.
uint32_t LogThread(void* argument) {
  System_Time::TimerClock& clock = *static_cast<System_Time::TimerClock*>(argument);
  LogGlobals& g = s_LogGlobals;
  uint32_t last = ToMs(clock.Now());
  while (g.state.load(std::memory_order_acquire) > 0) {
    clock.Sleep(kThreadSleepMs);
    const uint32_t now = ToMs(clock.Now());
    if (now - last < kServiceIntervalMs) continue;
    last = now;
    if (Acquire(0)) {
      FlushLogs(false);
      Release();
    }
  }
  g.threadExited.store(true, std::memory_order_release);
  return 0;
}

void Start(void*) {
  LogGlobals& g = s_LogGlobals;
  g.startTime = Now();
  Lock::MutexCreate(g.mutex);
  int32_t notStarted = 0;
  // A shutdown that came first keeps the log shut.
  if (!g.state.compare_exchange_strong(notStarted, 1, std::memory_order_acq_rel)) return;
  g.threadStarted = true;
  Thread::Create(&LogThread, &System_Time::GetTimerClock(), g.thread, "", 0, kThreadStackSize);
}

}  // namespace

int64_t Now() { return System_Time::GetTimerClock().Now(); }

uint32_t NowMs() { return ToMs(Now()); }

// The log's lock is held from an Acquire that returned true to its Release,
// across calls: more than the analysis can follow.
bool Acquire(int32_t logClass) TW_NO_THREAD_SAFETY_ANALYSIS {
  LogGlobals& g = s_LogGlobals;
  if (logClass < 0 || g.state.load(std::memory_order_acquire) < 0) return false;
  Lock::DoOnce(s_startOnce, &Start, nullptr);
  Lock::MutexEnter(g.mutex);
  if (g.state.load(std::memory_order_acquire) < 0 || !Init(logClass)) {
    Lock::MutexLeave(g.mutex);
    return false;
  }
  return true;
}

void Release() TW_NO_THREAD_SAFETY_ANALYSIS { Lock::MutexLeave(s_LogGlobals.mutex); }

void ShutdownProc() {
  LogGlobals& g = s_LogGlobals;
  // Only the first shutdown of a started log has anything to do.
  if (g.state.exchange(-1, std::memory_order_acq_rel) <= 0) return;
  // The thread sees the new state within one sleep.
  if (g.threadStarted && g.thread) {
    if (Thread::Exists(g.thread)) Thread::WaitForever(g.thread);
    Thread::Close(g.thread);
    g.thread = nullptr;
  }
  Lock::ScopedMutex guard(g.mutex);
  FlushLogs(true);
  FreeClasses();
  FreeArena();
}

}  // namespace System_Log

namespace Tarnwick::Log {

using System_Log::Acquire;
using System_Log::Release;

void Printf(int32_t logClass, const char* name, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  VPrintf(logClass, name, format, arguments);
  va_end(arguments);
}

void VPrintf(int32_t logClass, const char* name, const char* format, va_list arguments) {
  if (!name || !Acquire(logClass)) return;
  if (System_Log::IsEnabled(logClass)) System_Log::IVPrintf(logClass, name, format, arguments);
  Release();
}

void Write(int32_t logClass, const char* name, const void* data, size_t count) {
  if (!name || logClass == kAppLogClass || !Acquire(logClass)) return;
  if (System_Log::IsEnabled(logClass)) System_Log::IWrite(logClass, name, data, count);
  Release();
}

void SetPref(int32_t logClass, int32_t index, PrefValue value) {
  if (!Acquire(logClass)) return;
  System_Log::SetPref(logClass, index, value);
  Release();
}

int32_t NewClass() {
  if (!Acquire(0)) return -1;
  const int32_t logClass = std::max(System_Log::s_LogGlobals.classCount, 5);
  const bool made = System_Log::Init(logClass);
  Release();
  return made ? logClass : -1;
}

void Flush(int32_t logClass) {
  if (!Acquire(logClass)) return;
  System_Log::FlushLogs(true);
  Release();
}

void Service() {
  if (!Acquire(0)) return;
  System_Log::FlushLogs(false);
  Release();
}

void SetAppLogCallback(AppLogCallback callback) {
  if (!Acquire(0)) return;
  System_Log::s_AppLog = callback;
  Release();
}

bool Expand(int32_t logClass, const char* name, char* output, size_t size, bool createDirectories) {
  if (!Acquire(logClass)) return false;
  const bool whole = System_Log::Expand(logClass, name, output, size, createDirectories);
  Release();
  return whole;
}

}  // namespace Tarnwick::Log
