// vant::log::host — what the logging library asks of the program that embeds
// it: the level variables, the clock, thread names, mutexes and the
// thread-state word.
//
// This program's hooks (TarnwickHost.cpp) sit on the core library: every
// level variable reads 1, so every statement of level 1 or more is built;
// time stamps are UTC "HH:MM:SS.uuuuuu"; a thread's name is its core-library
// debug name. Every hook may be called from any thread, and during static
// initialisation.
#pragma once

#include "VantLog/Log.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vant::log::host {

int GetLogLevel(const char* variableName);
// The handle of a level variable; may be null.
void* GetStaticVarPtr(const char* variableName);
int GetLogLevelFromVar(void* variable);
void CreateVar(const char* variableName, int defaultLevel);

// The time stamp of an entry made now.
std::string GetTimestampString();
// The stamp of a library time (nanoseconds since 2000, Tarnwick::Time):
// hours, minutes and seconds of two digits and microseconds of six, UTC,
// for instance "09:05:03.000042".
std::string FormatTimestamp(int64_t libraryTime);

// The calling thread's name; empty for a thread the core library did not
// make.
std::string GetCurrentThreadId();

// A new recursive mutex, and its end (nothing for null).
Mutex* CreateMutex();
void DestroyMutex(Mutex* mutex);

// The process-wide thread-state word, 0 at first use.
std::atomic<uint32_t>* GetThreadState();

}  // namespace vant::log::host
