// vant::log — named log sources, scoped log statements and the sinks that
// receive them.
//
// Code logs through a `Source`, whose level comes from a configuration
// variable of the host. A statement is a scoped `Logger`: text is streamed
// into it and, when its scope ends, one `Entry` is handed to every registered
// `Sink`. Write statements with `VANT_LOG(source, level) << ...;`, which
// builds nothing when the source's level is above the statement's.
//
// The configuration, the clock, thread names and mutexes belong to the host
// (VantLog/Host.h). With no sink registered an entry is built and dropped.
//
// Lifetime: sources are process-wide statics that must outlive their use;
// their name text is not copied. A sink is owned by whoever registers it: the
// library calls it between `RegisterSink` and `UnregisterSink` (or
// `Shutdown`), and never destroys it.
//
// Failure: logging never reports failure to its caller.
//
// Threads: statements may come from any thread; sinks are called one entry
// at a time, under the registry's lock, on the thread of the statement.
#pragma once

#include "Tarnwick/ThreadSafety.h"

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

namespace vant::log {

// The host's mutex. Recursive in this program, so a sink may log.
class TW_CAPABILITY("mutex") Mutex {
 public:
  virtual ~Mutex() = default;
  virtual void Lock() TW_ACQUIRE() = 0;
  virtual void Unlock() TW_RELEASE() = 0;
};

// Holds a host mutex for the scope.
class TW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) TW_ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexLock() TW_RELEASE() { mutex_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mutex_;
};

// A named origin of log lines with a level read from the host's variable
// "Log.Source.<name>".
class Source {
 public:
  // Asks the host to create the variable with the default level and keeps
  // its handle. `name` must outlive the source.
  Source(const char* name, int defaultLevel, uint32_t flags);

  // The level now: through the handle when the host gave one, else by the
  // variable's name.
  int GetLevel() const;

  const char* Name() const { return name_; }
  uint32_t Flags() const { return flags_; }

 private:
  const char* name_;
  void* levelVariable_;
  uint32_t flags_;
  std::string variableName_;
};

// One log record.
struct Entry {
  std::string source;
  std::string timestamp;
  int32_t level = 0;
  std::string file;
  int32_t line = 0;
  std::string message;
  uint32_t threadState = 0;
  std::string threadName;

  // Assigns every field from the other entry, each text up to its first NUL.
  void Copy(const Entry& other);
};

// A destination of entries.
class Sink {
 public:
  virtual ~Sink() = default;
  // Called by `RegisterSink`, each time it is called for the sink.
  virtual void OnAttach() {}
  // Called by `UnregisterSink` and `Shutdown`.
  virtual void OnDetach() {}
  virtual void Write(const Entry& entry) = 0;
};

// One statement. Construct it, stream the message, let it go out of scope.
class Logger {
 public:
  Logger(const Source& source, int level, const char* file, int line);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A null text is written as "(null)".
  Logger& operator<<(const char* text);
  Logger& operator<<(const std::string& text);
  Logger& operator<<(int32_t value);
  Logger& operator<<(uint32_t value);

 private:
  std::atomic<uint32_t>* threadState_ = nullptr;
  Entry entry_;
  std::ostringstream stream_;
};

// The library's default source, "Main" (default level 0).
extern const Source g_defaultSource;
const Source& GetVantLogSource();

// Library control. `Startup` makes statements carry the host's thread-state
// word; `Shutdown` (nothing before `Startup`) detaches every sink and
// forgets them and the registry.
void Startup();
void Shutdown();
// Calls `OnAttach`, then registers the sink unless it is registered.
void RegisterSink(Sink* sink);
// Calls `OnDetach` and removes the sink when it is registered; the order of
// the others may change.
void UnregisterSink(Sink* sink);
// Writes the entry to every registered sink.
void DispatchEntry(const Entry& entry);

}  // namespace vant::log

// A statement on a source at a level; skipped whole, operands included, when
// the source's level is above the statement's.
#define VANT_LOG(source, level)                     \
  if ((source).GetLevel() > (level)) {              \
  } else                                            \
    ::vant::log::Logger((source), (level), __FILE__, __LINE__)
