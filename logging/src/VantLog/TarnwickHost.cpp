// This program's host hooks of the logging library, over the core library.
//
// Levels are not configurable here: every variable reads 1. Each time stamp
// is a string of its own, so threads logging together never share a buffer.
#include "VantLog/Host.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/Thread.h"
#include "Tarnwick/Time.h"

#include <cstdio>

namespace vant::log::host {
namespace {

constexpr int kLevel = 1;

// The core library's recursive mutex as the library's mutex.
class LogMutex final : public Mutex {
 public:
  LogMutex() { Tarnwick::Lock::MutexCreate(mutex_); }
  ~LogMutex() override { Tarnwick::Lock::MutexDestroy(mutex_); }
  void Lock() override TW_NO_THREAD_SAFETY_ANALYSIS { Tarnwick::Lock::MutexEnter(mutex_); }
  void Unlock() override TW_NO_THREAD_SAFETY_ANALYSIS { Tarnwick::Lock::MutexLeave(mutex_); }

 private:
  Tarnwick::Lock::Mutex mutex_;
};

}  // namespace

int GetLogLevel(const char*) { return kLevel; }
void* GetStaticVarPtr(const char*) { return nullptr; }
int GetLogLevelFromVar(void*) { return kLevel; }
void CreateVar(const char*, int) {}

std::string FormatTimestamp(int64_t libraryTime) {
  Tarnwick::Time::TimeRec rec{};
  Tarnwick::Time::BreakTime(libraryTime, rec);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06d", rec.hour, rec.minute, rec.second, rec.nanosecond / 1000);
  return text;
}

std::string GetTimestampString() { return FormatTimestamp(Tarnwick::Time::GetTimestamp()); }

std::string GetCurrentThreadId() { return Tarnwick::Thread::GetDebugName(Tarnwick::Thread::CurrentThread()); }

Mutex* CreateMutex() { return new LogMutex; }
void DestroyMutex(Mutex* mutex) { delete mutex; }

std::atomic<uint32_t>* GetThreadState() {
  static std::atomic<uint32_t> word{0};
  return &word;
}

}  // namespace vant::log::host
