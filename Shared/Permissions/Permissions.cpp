// The access test, and the walk that gives a tree its standard modes.
//
// The walk holds a descriptor for each folder on its way down and opens the
// next entry relative to it with O_PATH | O_NOFOLLOW: the entry is then
// looked at (fstat) and changed through that very descriptor, so neither a
// link below the root nor one swapped in during the walk is followed. The
// change itself goes through the descriptor's /proc name, which changes the
// inode the descriptor holds; it works for entries the process cannot open
// for reading (a folder of mode 0000 must be opened up before it can be
// walked).
#include "Permissions/Permissions.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace Permissions {
namespace {

// Paths hold at most 1024 characters, so no real tree is deeper; the bound
// keeps a hostile one from exhausting the stack.
constexpr int kMaxDepth = 512;

// A descriptor closed at the end of its scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }

 private:
  int m_fd;
};

bool Accessible(const char* path, int mode) { return faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0; }

// Sets the mode of the entry a descriptor (O_PATH) holds.
bool ChangeMode(int fd, mode_t mode) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  return chmod(name, mode) == 0;
}

bool IsTreeEntry(const struct stat& info) { return S_ISDIR(info.st_mode) || S_ISREG(info.st_mode); }

// Gives the entry held by `fd` its standard mode and, for a folder, walks
// it; a mode that already is the standard one is not written again. True
// when every change succeeded.
bool GrantEntry(int fd, const struct stat& info, Audience audience, int depth) {
  bool succeeded = true;
  const mode_t wanted = StandardMode(info.st_mode, audience);
  if ((info.st_mode & 07777) != wanted && !ChangeMode(fd, wanted)) succeeded = false;
  if (!S_ISDIR(info.st_mode)) return succeeded;
  if (depth >= kMaxDepth) return false;

  const int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  DIR* folder = fdopendir(listing);
  if (!folder) {
    close(listing);
    return false;
  }
  while (const dirent* entry = readdir(folder)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // A look first: an entry in its standard mode that is no folder needs
    // nothing else.
    struct stat childInfo;
    if (fstatat(dirfd(folder), name, &childInfo, AT_SYMLINK_NOFOLLOW) != 0) {
      succeeded = false;
      continue;
    }
    if (!IsTreeEntry(childInfo)) continue;  // links, sockets, pipes, devices
    if (!S_ISDIR(childInfo.st_mode) && (childInfo.st_mode & 07777) == StandardMode(childInfo.st_mode, audience)) continue;
    // The change goes through a descriptor of the entry itself, looked at
    // again: it may have been swapped meanwhile.
    const Descriptor child(openat(dirfd(folder), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid() || fstat(child.get(), &childInfo) != 0) {
      succeeded = false;
      continue;
    }
    if (!IsTreeEntry(childInfo)) continue;
    if (!GrantEntry(child.get(), childInfo, audience, depth + 1)) succeeded = false;
  }
  closedir(folder);
  return succeeded;
}

// Opens the root of a walk; false (and no descriptor) for a missing path or
// one that is not a file or folder.
bool OpenRoot(const char* path, int& fd, struct stat& info) {
  fd = -1;
  if (!path || !*path) return false;
  fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  if (fstat(fd, &info) == 0 && IsTreeEntry(info)) return true;
  close(fd);
  fd = -1;
  return false;
}

}  // namespace

mode_t StandardMode(mode_t current, Audience audience) {
  const bool shared = audience == Audience::Group;
  if (S_ISDIR(current)) return shared ? 02775 : 0755;
  if (!S_ISREG(current)) return 0;
  if (current & 0111) return shared ? 0775 : 0755;
  return shared ? 0664 : 0644;
}

bool CurrentProcessHasAccessToPath(const char* path, uint32_t access) {
  if (!path || !*path) return false;
  // The common answer in one look; the access bits one by one only when it
  // is no.
  const int all = ((access & kRead) ? R_OK : 0) | ((access & kWrite) ? W_OK : 0) | ((access & kExecute) ? X_OK : 0);
  if (all != 0 && Accessible(path, all)) return true;
  if ((access & kRead) && !Accessible(path, R_OK)) return false;
  if ((access & kWrite) && !Accessible(path, W_OK)) {
    // Nothing can be made in a folder the system calls read-only; a file is
    // writable in effect when something can be made beside it (its
    // read-only state the repair clears).
    if (Tarnwick::File::IsDirectory(path)) return false;
    const std::string probe = std::string(path) + ".temp_827236_";
    if (mkdir(probe.c_str(), 0700) != 0) return false;
    rmdir(probe.c_str());
  }
  if ((access & kExecute) && !Accessible(path, X_OK)) return false;
  return true;
}

bool GrantAllUsersAccessToPath(const char* path, Audience audience) {
  int fd;
  struct stat info;
  if (!OpenRoot(path, fd, info)) return false;
  const Descriptor root(fd);
  if ((info.st_mode & 07777) == StandardMode(info.st_mode, audience)) return true;
  return GrantEntry(root.get(), info, audience, 0);
}

bool RepairPermissionsForPath(const char* path) {
  int fd;
  struct stat info;
  if (!OpenRoot(path, fd, info)) return false;
  const Descriptor root(fd);
  return GrantEntry(root.get(), info, Audience::User, 0);
}

bool EveryoneHasAccessToPath(const char* path, uint32_t access) {
  struct stat info;
  if (!path || stat(path, &info) != 0) return true;
  if ((access & kRead) && !(info.st_mode & 0444)) return false;
  if ((access & kWrite) && !(info.st_mode & 0222)) return false;
  if ((access & kExecute) && !(info.st_mode & 0111)) return false;
  return true;
}

bool IsCurrentProcessRunningAsAdmin() { return geteuid() == 0; }

bool CanLaunchProcessAsAdmin() { return true; }

std::string GetUserRegistryPath() {
  char library[Tarnwick::Process::kPathSize];
  if (!Tarnwick::Process::GetUserSpecificLibraryPath(library)) return {};
  return std::string(library) + "/Preferences";
}

std::string GetGlobalRegistryPath() {
  char shared[Tarnwick::Process::kPathSize];
  if (!Tarnwick::Process::GetSharedDataPath(shared, sizeof shared)) return {};
  return std::string(shared) + "/Tarnwick";
}

std::string GetRegistryPath(bool perUser) { return perUser ? GetUserRegistryPath() : GetGlobalRegistryPath(); }

bool CurrentProcessHasAccessToRegistry(bool perUser) {
  const std::string folder = GetRegistryPath(perUser);
  return !folder.empty() && Tarnwick::File::IsDirectory(folder.c_str()) &&
         CurrentProcessHasAccessToPath(folder.c_str(), kRead);
}

bool GrantAllUsersAccessToRegistry(bool perUser) {
  const std::string folder = GetRegistryPath(perUser);
  if (folder.empty()) return false;
  if (!Tarnwick::File::IsDirectory(folder.c_str()) && !Tarnwick::File::CreateDirectory(folder.c_str(), true))
    return false;
  return GrantAllUsersAccessToPath(folder.c_str(), perUser ? Audience::User : Audience::Group);
}

}  // namespace Permissions
