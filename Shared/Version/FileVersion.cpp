// Bundle versions from the information dictionary, and the running
// application's version kept once read.
#include "Version/FileVersion.h"

#include "bundle/Bundle.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/Process.h"

#include <atomic>

// Reads the four version numbers of an application bundle from its information dictionary and
// hands them out as a Quad, an int array or text. The path forms end in GetVersionDataMacOS, which
// fills a raw array. The FileVersion forms pass that array through a Quad and leave the caller's
// output untouched on failure, while the ProductVersion forms expose it as it stands, even after a
// failed read. GetAppVersion runs the process's own path through the same read and shares the kept
// result between threads through a flag and a lock.
bool GetVersionDataMacOS(const char* path, int32_t parts[4]) {
  for (int i = 0; i < 4; ++i) parts[i] = 0;
  if (!path) return false;
  char native[Tarnwick::File::kPathBufferSize];
  Tarnwick::String::MakeNativePath(path, native, sizeof native);
  Platform::PropertyList::Value info;
  if (!Platform::Bundle::ReadInfoDictionary(native, info)) return false;
  if (const char* text = info.FindString("TarnwickFileVersion")) {
    if (Version::ScanVersionNumbers(text, parts) == 4) return true;
  }
  if (const char* text = info.FindString("CFBundleVersion")) {
    if (Version::ScanVersionNumbers(text, parts) >= 1) return true;
  }
  return false;
}

namespace Version {

bool FileVersion(const char* path, Quad& out) {
  if (!path || !*path) return false;
  int32_t parts[4];
  if (!GetVersionDataMacOS(path, parts)) return false;
  out = Quad(parts);
  return true;
}

bool FileVersion(const Tarnwick::string& path, Quad& out) { return FileVersion(path.c_str(), out); }

namespace {

// The application's version: written once under the lock, before `s_read`
// is set, and never again, so a reader that sees the flag reads a settled
// value.
Quad s_appVersion;
std::atomic<bool> s_read{false};
Tarnwick::Lock::ConstructOnce<Tarnwick::Lock::RMutex> s_appVersionLock;

}  // namespace

const Quad& GetAppVersion() {
  if (s_read.load(std::memory_order_acquire)) return s_appVersion;
  Tarnwick::Lock::ScopedMutex hold(s_appVersionLock.Get()->mutex);
  // Checked again because another thread may have finished the read while this one waited for the
  // lock. Without it the value would be written a second time while lock-free readers use it.
  if (!s_read.load(std::memory_order_relaxed)) {
    char path[Tarnwick::Process::kPathSize - 1];
    Quad read;
    // The flag stays unset on this path, so the next call tries the read again.
    if (!Tarnwick::Process::GetProcessPath(path, sizeof path) || !FileVersion(path, read)) return Quad::k_invalid;
    s_appVersion = read;
    s_read.store(true, std::memory_order_release);
  }
  return s_appVersion;
}

}  // namespace Version

bool FileVersion(const char* path, int32_t parts[4]) {
  Version::Quad read;
  if (!Version::FileVersion(path, read)) return false;
  // A null array asks only whether the bundle has a version.
  if (parts) read.ToArray(parts);
  return true;
}

bool FileVersionString(const char* path, char* buffer, size_t size) {
  if (!buffer || size < 23) return false;
  int32_t parts[4];
  if (!FileVersion(path, parts)) return false;
  Tarnwick::String::Format(buffer, size, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
  return true;
}

bool FileBuildNumberString(const char* path, char* buffer, size_t size) {
  if (!path || !*path || !buffer || size < 6) return false;
  int32_t parts[4];
  if (!FileVersion(path, parts)) return false;
  Tarnwick::String::Format(buffer, size, "%d", parts[3]);
  return true;
}

bool ProductVersion(const char* path, int32_t parts[4]) {
  if (!path || !*path) return false;
  return GetVersionDataMacOS(path, parts);
}

bool ProductVersionString(const char* path, char* buffer, size_t size) {
  if (!path || !*path || !buffer || size < 24) return false;
  int32_t parts[4];
  const bool read = GetVersionDataMacOS(path, parts);
  Tarnwick::String::Format(buffer, size, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
  return read;
}
