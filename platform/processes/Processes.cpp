// The running processes from /proc, and the record of one process from its
// /proc/<pid>/stat.
#include "processes/Processes.h"

#include "bundle/Bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Platform::Processes {

namespace {

// Null stands for the live /proc source. The pointer is borrowed: nothing here deletes what it
// points to.
std::atomic<ProcessSource*> g_source{nullptr};

// Reads a small /proc file whole; false when it cannot be opened or read.
bool ReadProcFile(const char* path, std::string& text) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  // The loop ends on 0 at end of file or on -1 for an error. After an error the text may hold a
  // partial read, so callers must check the result first.
  return got == 0;
}

// The system's boot time in seconds since 1970 ("btime" of /proc/stat),
// read once; 0 when unknown.
int64_t BootTime() {
  // The static initialiser runs once even with several threads calling. A failed read is kept as 0
  // too and is not tried again.
  static const int64_t bootTime = [] {
    std::string text;
    if (!ReadProcFile("/proc/stat", text)) return int64_t{0};
    // The leading newline ties the match to the start of a line. The 7 added below is the length
    // of this pattern, so parsing starts at the number.
    const size_t at = text.find("\nbtime ");
    return at == std::string::npos ? int64_t{0} : int64_t{std::strtoll(text.c_str() + at + 7, nullptr, 10)};
  }();
  return bootTime;
}

}  // namespace

bool ProcProcessSource::List(std::vector<ProcessEntry>& processes) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  // Cleared only once /proc is open, so a failure leaves the caller's list as it was.
  processes.clear();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Names that are not wholly a number, such as "self", stop strtol early and are skipped.
    if (*end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%ld/exe", pid);
    char executable[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length.
    const ssize_t length = ::readlink(link, executable, sizeof executable - 1);
    if (length <= 0) continue;  // a kernel thread, gone, or not ours to read
    processes.push_back({static_cast<int32_t>(pid), std::string(executable, static_cast<size_t>(length))});
  }
  ::closedir(proc);
  // readdir promises no order. RunningApplications keeps this one, so OpenApplication tries the
  // lowest pid of a bundle first.
  std::sort(processes.begin(), processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return true;
}

bool FixedProcessSource::List(std::vector<ProcessEntry>& processes) {
  Tarnwick::Lock::StdGuard guard(mutex_);
  if (failing_) return false;
  processes = processes_;
  return true;
}

void FixedProcessSource::Set(std::vector<ProcessEntry> processes) {
  Tarnwick::Lock::StdGuard guard(mutex_);
  processes_ = std::move(processes);
}

void FixedProcessSource::SetFailing(bool failing) {
  Tarnwick::Lock::StdGuard guard(mutex_);
  failing_ = failing;
}

ProcessSource& CurrentProcessSource() {
  if (ProcessSource* source = g_source.load(std::memory_order_acquire)) return *source;
  static ProcProcessSource live;
  return live;
}

// Null brings back the live source. A source set here must outlive any call still using it.
void SetProcessSource(ProcessSource* source) { g_source.store(source, std::memory_order_release); }

bool RunningApplications(std::vector<Application>& applications) {
  std::vector<ProcessEntry> processes;
  if (!CurrentProcessSource().List(processes)) return false;
  applications.clear();
  for (const ProcessEntry& process : processes) {
    // An empty result drops the process. Several processes of one bundle each get their own entry.
    std::string bundle = Bundle::BundlePathForExecutable(process.executable);
    if (!bundle.empty()) applications.push_back({process.pid, std::move(bundle)});
  }
  return true;
}

bool ParseStat(const char* text, size_t length, ProcessRecord& record, uint64_t& startTicks) {
  // "pid (name) state ppid ...": the name may hold spaces and parentheses,
  // so it ends at the last ')'.
  const std::string_view stat(text, length);
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  const std::string_view name = stat.substr(open + 1, std::min<size_t>(close - open - 1, sizeof record.name - 1));
  // The start time is the 20th field after the name (field 22 of the line).
  std::string_view rest = stat.substr(close + 1);
  // The first pass drops the state (field 3) and the nineteenth drops field 21, leaving field 22
  // in front.
  for (int field = 0; field < 19; ++field) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    const size_t end = rest.find(' ', start);
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end);
  }
  const size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  rest.remove_prefix(start);
  uint64_t ticks = 0;
  size_t digits = 0;
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
    // At the limit, 1844674407370955160, the next step gives at most 18446744073709551609, which
    // still fits in 64 bits.
    if (ticks > (UINT64_MAX - 9) / 10) return false;
    ticks = ticks * 10 + static_cast<uint64_t>(rest[digits] - '0');
  }
  if (digits == 0) return false;
  // The record is written only after all checks have passed, so a malformed line leaves it
  // untouched. The name was cut above to leave room for the terminator.
  std::memcpy(record.name, name.data(), name.size());
  record.name[name.size()] = '\0';
  startTicks = ticks;
  return true;
}

bool ReadProcessRecord(int32_t pid, ProcessRecord& record) {
  if (pid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  std::string text;
  uint64_t ticks = 0;
  if (!ReadProcFile(path, text) || !ParseStat(text.data(), text.size(), record, ticks)) return false;
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  // Ticks count from boot and the division drops the fraction: with boot at 1700000000, 12345
  // ticks at 100 per second give 1700000123.
  record.startTimeUnix = BootTime() + static_cast<int64_t>(ticks / static_cast<uint64_t>(ticksPerSecond > 0 ? ticksPerSecond : 100));
  return true;
}

}  // namespace Platform::Processes
