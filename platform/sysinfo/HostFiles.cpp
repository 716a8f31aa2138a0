// The host's files under the (test-redirectable) root.
//
// Files of /proc and /sys report a size of 0 or a page, so they are read to
// their end rather than by their size.
#include "sysinfo/HostFiles.h"

#include "sysinfo/SysInfo.h"
#include "Tarnwick/StdMutex.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Platform::SysInfo {
namespace {

// Reads whole text files into strings and turns them into integers, processor lists or key/value
// blocks. ReadFile opens the files, and ReadInteger and ReadCpuInfo go through it, so a root set
// by SetRootForTesting applies to them as well. That root is the one piece of shared state:
// s_rootMutex guards it, and HostPath returns a joined copy so the lock is released before any
// file is touched.
Tarnwick::Lock::StdMutex s_rootMutex;
std::string s_root TW_GUARDED_BY(s_rootMutex);  // "" is the real root

std::string HostPath(const char* path) {
  Tarnwick::Lock::StdGuard guard(s_rootMutex);
  return s_root + path;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

void SetRootForTesting(const char* root) {
  Tarnwick::Lock::StdGuard guard(s_rootMutex);
  s_root = root ? root : "";
}

namespace Host {

// When the open fails, contents keeps its old text; when a later read fails, it holds what arrived
// before the error.
bool ReadFile(const char* path, std::string& contents) {
  const int fd = open(HostPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  contents.clear();
  char chunk[4096];
  bool ok = true;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      contents.append(chunk, static_cast<size_t>(got));
    } else if (got == 0) {
      // A read interrupted by a signal (EINTR) falls through every branch and is tried again.
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  close(fd);
  return ok;
}

bool ReadInteger(const char* path, int64_t& value) {
  std::string text;
  if (!ReadFile(path, text)) return false;
  const char* start = text.c_str();
  char* end;
  // strtoll reports overflow through errno and does not reset it on success, so a stale error
  // would reject a good number.
  errno = 0;
  const long long parsed = std::strtoll(start, &end, 10);
  if (end == start || errno != 0) return false;
  value = parsed;
  return true;
}

std::vector<int> ParseProcessorList(const std::string& text) {
  std::vector<int> processors;
  const std::string list = Trim(text);
  size_t at = 0;
  while (at < list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    const std::string range = list.substr(at, comma - at);
    char* end;
    const long first = std::strtol(range.c_str(), &end, 10);
    long last = first;
    // One bad piece discards the whole list, so callers never get part of it.
    if (end == range.c_str()) return {};
    if (*end == '-') {
      const char* second = end + 1;
      last = std::strtol(second, &end, 10);
      if (end == second) return {};
    }
    // An overflowing number comes back from strtol as LONG_MAX or LONG_MIN and fails here too. The
    // upper limit bounds the loop below and keeps the cast to int exact. "3-1" is refused because
    // it runs backwards.
    if (*end != '\0' || first < 0 || last < first || last > 65535) return {};
    for (long cpu = first; cpu <= last; ++cpu) processors.push_back(static_cast<int>(cpu));
    at = comma + 1;
  }
  return processors;
}

std::vector<CpuInfoBlock> ReadCpuInfo() {
  std::vector<CpuInfoBlock> blocks;
  std::string text;
  if (!ReadFile("/proc/cpuinfo", text)) return blocks;
  bool inBlock = false;
  size_t at = 0;
  while (at <= text.size()) {
    size_t newline = text.find('\n', at);
    if (newline == std::string::npos) newline = text.size();
    const std::string line = text.substr(at, newline - at);
    at = newline + 1;
    const size_t colon = line.find(':');
    if (Trim(line).empty() || colon == std::string::npos) {
      inBlock = false;  // a blank line ends a processor's block
      continue;
    }
    if (!inBlock) {
      blocks.emplace_back();
      inBlock = true;
    }
    // emplace keeps the first value when a key repeats within a block. The split is at the first
    // colon, so later colons stay in the value.
    blocks.back().emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return blocks;
}

bool CopyText(const std::string& text, char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return true;
}

}  // namespace Host
}  // namespace Platform::SysInfo
