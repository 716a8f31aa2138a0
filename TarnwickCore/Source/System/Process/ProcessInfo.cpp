// This process: its bundle and folder, the special folders, temporary
// directories and files, the machine's name, and sleeping.
#include "Tarnwick/Process.h"

#include "Tarnwick/File.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Time.h"
#include "bundle/Bundle.h"
#include "folders/Folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

namespace Tarnwick::Process {

namespace {

// Copies a whole path into the buffer; false (buffer untouched) when it
// does not fit.
bool CopyWhole(const std::string& path, char* buffer, size_t size) {
  if (!buffer || path.empty() || path.size() >= size) return false;
  String::Copy(buffer, path.c_str(), size);
  return true;
}

bool SpecialFolder(Platform::Folders::Kind kind, char* buffer, size_t size) {
  if (!buffer || size < kPathSize) return false;
  std::string path;
  return Platform::Folders::FindFolder(kind, true, path) && CopyWhole(path, buffer, size);
}

// The names of temporary directories: a linear congruential generator
// seeded once with the millisecond clock. Each number takes two steps and
// joins the upper halves of both; one compare-and-swap per number keeps
// concurrent callers on distinct steps.
uint32_t RandomNumber() {
  static std::atomic<uint32_t> seed{Time::Milliseconds()};
  uint32_t current = seed.load(std::memory_order_relaxed);
  uint32_t first, second;
  do {
    first = current * 1103515245u + 12345u;
    second = first * 1103515245u + 12345u;
  } while (!seed.compare_exchange_weak(current, second, std::memory_order_relaxed));
  return (first & 0xFFFF0000u) | (second >> 16);
}

}  // namespace

bool GetProcessPath(char* buffer, size_t size) {
  if (!buffer || size < 1) return false;
  const std::string path = Platform::Bundle::MainBundlePath();
  if (path.empty()) return false;
  String::Copy(buffer, path.c_str(), size);
  return true;
}

bool GetProcessDirectory(char* buffer, size_t size) {
  if (!buffer || size < 1) return false;
  std::vector<char> path(size > kPathSize ? size : kPathSize);
  if (!GetProcessPath(path.data(), path.size())) return false;
  char* slash = String::FindReverse(path.data(), '/');
  if (!slash) return false;
  slash[1] = '\0';
  String::Copy(buffer, path.data(), size);
  return true;
}

bool GetTempPath(char* buffer, size_t size) {
  return SpecialFolder(Platform::Folders::Kind::TemporaryItems, buffer, size);
}

bool GetSharedDataPath(char* buffer, size_t size) {
  return SpecialFolder(Platform::Folders::Kind::SharedData, buffer, size);
}

bool GetUserSpecificLibraryPath(char* buffer) {
  return SpecialFolder(Platform::Folders::Kind::UserLibrary, buffer, kPathSize);
}

bool CreateTempDirectory(const char* prefix, char* buffer, size_t size) {
  if (!buffer || size < 1) return false;
  if (!prefix) prefix = "Temp";
  // The prefix names one directory: it must not lead anywhere else.
  if (String::FindPathSeparator(prefix)) return false;
  char base[kPathSize];
  if (!GetTempPath(base, sizeof base)) return false;
  String::JoinPath(base, sizeof base, base, "Tarnwick");
  if (!File::CreateDirectory(base, true)) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    char name[kPathSize];
    char path[kPathSize];
    if (String::Format(name, sizeof name, "%s_%08X", prefix, RandomNumber()) >= static_cast<int>(sizeof name))
      return false;
    const int length = String::Format(path, sizeof path, "%s/%s", base, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path || static_cast<size_t>(length) >= size) return false;
    // A name that exists already fails here and the next one is tried:
    // no directory is ever shared with another caller.
    if (::mkdir(path, 0700) == 0) {
      ::chmod(path, 0700);  // whatever the umask left
      String::Copy(buffer, path, size);
      return true;
    }
  }
  return false;
}

bool MakeTempFile(const char* directory, const char* prefix, char* buffer) {
  if (!directory || !buffer) return false;
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += prefix ? prefix : "";
  // mkstemp replaces six X's; the two before them are drawn here, so that
  // all eight vary.
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const uint32_t random = RandomNumber();
  path += kDigits[random % 62];
  path += kDigits[(random >> 16) % 62];
  path += "XXXXXX";
  char name[kPathSize];
  if (path.size() >= sizeof name) return false;
  String::Copy(name, path.c_str(), sizeof name);
  const int fd = ::mkostemp(name, O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  String::Copy(buffer, name, kPathSize);
  return true;
}

char* GetComputerName(char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  char name[256];
  if (::gethostname(name, sizeof name) == 0 && name[0] != '\0') {
    name[sizeof name - 1] = '\0';
    String::Copy(buffer, name, size);
  } else {
    String::Copy(buffer, "<unknown>", size);
  }
  return buffer;
}

int32_t GetCurrentProcessID() { return static_cast<int32_t>(::getpid()); }

bool Sleep(uint32_t milliseconds) {
  // Long waits go in slices, as the system's sleep calls take at most
  // 4,000,000,000 microseconds.
  constexpr uint32_t kSlice = 4'000'000;
  while (milliseconds > 0) {
    const uint32_t step = milliseconds >= kSlice ? kSlice : milliseconds;
    timespec wait{static_cast<time_t>(step / 1000), static_cast<long>(step % 1000) * 1'000'000};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    milliseconds -= step;
  }
  return true;
}

bool GetExecutablePathFromAppBundle(char* buffer, const char* bundlePath) {
  if (!buffer || !bundlePath) return false;
  std::string bundle = bundlePath;
  for (char& c : bundle)
    if (c == '\\') c = '/';
  return CopyWhole(Platform::Bundle::ExecutablePath(bundle), buffer, kPathSize);
}

}  // namespace Tarnwick::Process
