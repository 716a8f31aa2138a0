// The internal half of Tarnwick::Log: the class table, the process-wide log
// state with its 16 file entries and name arena, and the steps that every
// public operation is made of.
//
// Everything below `state` in `LogGlobals` is guarded by its mutex; the
// functions marked "mutex held" must be called between a successful
// `Acquire` and `Release`. `state` goes 0 (not started) → 1 (running) → −1
// (shut down) and never back, so a shut-down log stays silent.
//
// Times: the log reads the library's timer clock (System_Time::TimerClock),
// which is the real clock in a running program and a test's own clock in
// tests; entry times are its milliseconds cut to 32 bits, compared by
// unsigned difference, so they survive the wrap.
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/Log.h"
#include "Tarnwick/Thread.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace System_Log {

using Tarnwick::Log::HeaderProc;

inline constexpr int kMaxOpenLogs = 16;
inline constexpr int32_t kArenaSize = 4096;
inline constexpr size_t kPathSize = 1024;
// Classes 0 to 5 always exist.
inline constexpr int32_t kMinClassCount = 6;

// One class's preferences, in preference-index order. Zero fields of a
// class other than 0 fall back to class 0's (flags combine with class 0's).
struct ClassPref {
  const char* mode;        // fopen mode; not owned
  HeaderProc preamble;
  HeaderProc dayHeader;
  bool disabled;
  bool noTimestamp;
  uint32_t keepOpenTime;   // ms
  uint32_t keepActiveTime; // ms
  char* logDir;            // owned ('/' separators)
};

// One known log file. `name` and `path` live in the arena; `file` is null
// while the file is closed. The entry keeps its name when its file is
// closed, so the next record for that name comes back to it.
struct LogEntry {
  const char* name;
  const char* path;
  FILE* file;
  int32_t logClass;
  uint32_t openedAt;   // ms when last (re)opened
  uint32_t lastWrite;  // ms of the last record
  bool preambleDone;   // a preamble went out through this entry; never cleared
  bool rawMode;        // the mode the open file was opened in
};

struct LogGlobals {
  std::atomic<int32_t> state{0};
  int64_t startTime = 0;  // library time of the start
  LogEntry entries[kMaxOpenLogs] = {};
  char* arena = nullptr;
  int32_t arenaUsed = 0;
  int32_t arenaSize = 0;
  ClassPref* prefs = nullptr;  // classCount entries
  int32_t classCount = 0;
  Tarnwick::Lock::Mutex mutex{};
  Tarnwick::Thread::ThreadRecord* thread = nullptr;
  bool threadStarted = false;
  std::atomic<bool> threadExited{false};
};

extern constinit LogGlobals s_LogGlobals;
// The application callback of class 4; null by default (mutex held).
extern Tarnwick::Log::AppLogCallback s_AppLog;

// ---- Lifetime (LogCore.cpp) -------------------------------------------------

// Starts the log on first use (exactly once, whichever threads arrive
// together), enters the mutex and makes sure the class exists. False, with
// the mutex not held, after shutdown, for a negative class and when the
// class table cannot grow.
bool Acquire(int32_t logClass);
// Leaves the mutex that `Acquire` entered.
void Release();

// The shutdown procedure of "Tarnwick::Log": stops the log thread, closes
// every file and frees the tables. Later calls do nothing.
void ShutdownProc();

// Library time and 32-bit milliseconds of the timer clock; a time in the
// entries' milliseconds.
int64_t Now();
uint32_t NowMs();
inline uint32_t ToMs(int64_t time) { return static_cast<uint32_t>(time / 1'000'000); }

// ---- Classes (LogClasses.cpp, mutex held) -----------------------------------

// Grows the class table to hold the class (6 entries, or class + 1 from 5
// on), filling in the first-made classes. False when the heap is exhausted.
bool Init(int32_t logClass);
// Frees every class's log folder and the table.
void FreeClasses();
void SetPref(int32_t logClass, int32_t index, Tarnwick::Log::PrefValue value);

bool IsEnabled(int32_t logClass);
bool AddTimestamp(int32_t logClass);
const char* GetMode(int32_t logClass);
HeaderProc GetPreamble(int32_t logClass);
HeaderProc GetDayHeader(int32_t logClass);
uint32_t KeepOpenTime(int32_t logClass);
uint32_t KeepActiveTime(int32_t logClass);
// The class's own log folder, or class 0's; null when neither has one.
const char* GetLogDir(int32_t logClass);
// Class 0's log folder only; null when it has none.
const char* GetBaseLogDir();

// ---- Names (LogNames.cpp) ---------------------------------------------------

// `Tarnwick::Log::Expand` without the lock (mutex held).
bool Expand(int32_t logClass, const char* name, char* output, size_t size, bool createDirectories);
// The default preamble and day header (new heap texts).
char* DefaultPreamble();
char* DefaultDayHeader();

// ---- Files (LogFiles.cpp, mutex held) ---------------------------------------

// Writes a formatted or raw record of the class (already checked enabled).
void IVPrintf(int32_t logClass, const char* name, const char* format, va_list arguments);
void IWrite(int32_t logClass, const char* name, const void* data, size_t count);
// The open stream of the name's entry, opened at `now` (and given its
// preamble or day header) when needed; null when the file cannot be opened.
FILE* Reopen(int32_t logClass, const char* name, bool raw, uint32_t now, int& index);
// The entry for a name (see Tarnwick/Log.h: same name, free, oldest closed,
// oldest open — whose file is then closed).
int FindBest(const char* name, uint32_t now);
// Closes the files of the idle rule, or every open file when forced.
void FlushLogs(bool force);
// A copy of the text in the arena (null for null); null when the heap is
// exhausted.
const char* Intern(const char* text);
// Frees the arena and forgets every entry's texts.
void FreeArena();

}  // namespace System_Log
