// Platform::Processes — the running processes, in place of the target's
// Process Manager and its kernel process records.
//
// The running applications are the processes whose executable lies in a
// bundle (Platform/bundle), with that bundle as their location; other
// processes are not applications. The processes come from a source: the
// live one walks /proc; tests install a `FixedProcessSource` (or their own)
// with `SetProcessSource`. The installed source must outlive its use and
// must be safe to call from any thread.
//
// Process records (name, start time) always come from /proc.
#pragma once

#include "Tarnwick/StdMutex.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Platform::Processes {

struct ProcessEntry {
  int32_t pid;             // <= 0: the id cannot be read
  std::string executable;  // the program's path, links resolved; "" when unknown
};

struct Application {
  int32_t pid;
  std::string bundlePath;
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  // Replaces `processes` with the processes running now, in ascending id
  // order; false when the list cannot be had.
  virtual bool List(std::vector<ProcessEntry>& processes) = 0;
};

// The live source: every process of /proc whose executable can be read
// (other users' processes may not be readable and are then left out).
class ProcProcessSource : public ProcessSource {
 public:
  bool List(std::vector<ProcessEntry>& processes) override;
};

// A source that answers a set list (or fails); thread-safe.
class FixedProcessSource : public ProcessSource {
 public:
  explicit FixedProcessSource(std::vector<ProcessEntry> processes = {}) : processes_(std::move(processes)) {}
  bool List(std::vector<ProcessEntry>& processes) override;
  void Set(std::vector<ProcessEntry> processes);
  void SetFailing(bool failing);

 private:
  Tarnwick::Lock::StdMutex mutex_;
  std::vector<ProcessEntry> processes_ TW_GUARDED_BY(mutex_);
  bool failing_ TW_GUARDED_BY(mutex_) = false;
};

// The source in force: the installed one, else the live /proc source.
ProcessSource& CurrentProcessSource();
// Installs a source (null: the live one again).
void SetProcessSource(ProcessSource* source);

// The running applications in the source's order; false when the source
// fails.
bool RunningApplications(std::vector<Application>& applications);

// The kernel's record of one process.
struct ProcessRecord {
  char name[17];          // the short command name, at most 16 characters
  int64_t startTimeUnix;  // start time, whole seconds since 1970
};
// False when no process has the id (ids <= 0 never do) or its record
// cannot be read.
bool ReadProcessRecord(int32_t pid, ProcessRecord& record);

// Parses the text of /proc/<pid>/stat; false when it is not such a text.
// The start time is returned in clock ticks after boot.
bool ParseStat(const char* text, size_t length, ProcessRecord& record, uint64_t& startTicks);

}  // namespace Platform::Processes
