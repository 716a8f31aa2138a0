// Error folders and files, and the start of the error reporter.
#include "System/Debug/ErrorFiles.h"

#include "Tarnwick/Debug/Crash.h"
#include "Tarnwick/String.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace System_Debug {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// Root is accepted as an owner because it can change any file anyway.
bool OwnedByUs(const struct stat& status) { return status.st_uid == ::geteuid() || status.st_uid == 0; }

// A folder we may write into: ours (or root's) and not writable by others;
// group or other write on our own folder is taken away.
bool CheckFolder(int fd) {
  struct stat status;
  // Works on the open descriptor and not on the path, so the folder checked is the very one used
  // afterwards.
  if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || !OwnedByUs(status)) return false;
  if ((status.st_mode & 022) == 0) return true;
  // 0775 becomes 0755. The mask 07777 drops the file type bits that st_mode also carries. Only the
  // owner's case is mended; a root folder with such bits is refused unless we run as root.
  return status.st_uid == ::geteuid() && ::fchmod(fd, status.st_mode & ~022 & 07777) == 0;
}

// A number given by an elevation: digits only, 1 to INT_MAX.
bool ParseId(const char* text, long& id) {
  if (!text || !*text) return false;
  long value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    // Testing after every digit keeps the value small enough that the next step cannot overflow a
    // 64-bit long. "2147483648" is refused.
    if (value > INT_MAX) return false;
  }
  id = value;
  // Zero is refused, so an elevation can never name root as the user to drop to.
  return value > 0;
}

}  // namespace

int OpenErrorFolder(const char* path, bool create) {
  if (!path || !*path) return -1;
  // A failed mkdir is not yet an error: the folder may exist already, and the open below decides.
  if (create && ::mkdir(path, kFolderMode) == 0) {
    // Made now: give it exactly its mode, whatever the umask took.
    const int made = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made >= 0) ::fchmod(made, kFolderMode);
    // The folder is checked even though it was just made, since the name could have come to mean
    // something else between mkdir and open.
    if (made >= 0 && CheckFolder(made)) return made;
    if (made >= 0) ::close(made);
    return -1;
  }
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!CheckFolder(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int CreateUniqueFile(int folder, const char* stem, const char* suffix, char* name, size_t nameSize, int access) {
  if (folder < 0 || !stem || !suffix || !name || nameSize == 0) return -1;
  // With stem "crash" and suffix ".txt" the names tried are crash.txt, crash-1.txt and so on up to
  // crash-9999.txt.
  for (unsigned counter = 0; counter < 10'000; ++counter) {
    int length = counter == 0 ? Tarnwick::String::Format(name, nameSize, "%s%s", stem, suffix)
                              : Tarnwick::String::Format(name, nameSize, "%s-%u%s", stem, counter, suffix);
    if (length < 0 || static_cast<size_t>(length) >= nameSize || std::strchr(name, '/')) return -1;
    const int fd = ::openat(folder, name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
      ::fchmod(fd, kFileMode);
      return fd;
    }
    // Only a taken name is worth another try; any other failure would meet the next name as well.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int OpenAppendFile(int folder, const char* name) {
  if (folder < 0 || !name || !*name || std::strchr(name, '/')) return -1;
  // The second round is for a file that another process makes between the failed open and the
  // exclusive create; it is then opened and checked like any existing one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(folder, name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::openat(folder, name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
      if (fd >= 0) {
        ::fchmod(fd, kFileMode);
        return fd;
      }
      if (errno == EEXIST) continue;  // made meanwhile: open it as it is
    }
    if (fd < 0) return -1;
    struct stat status;
    // Stricter than for folders: the file must belong to our effective user, and root's ownership
    // is not enough.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 022) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

bool SplitFolder(const char* path, char* folder, size_t folderSize, const char** name) {
  if (!path || !*path) return false;
  const char* slash = std::strrchr(path, '/');
  if (!slash) {
    Tarnwick::String::Copy(folder, ".", folderSize);
    *name = path;
    return true;
  }
  // "logs/a.txt" gives "logs" and "a.txt"; for "/a.txt" the slash itself is kept as the folder.
  // The name points into the given path, so it lives only as long as that does.
  const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (length + 1 > folderSize) return false;
  std::memcpy(folder, path, length);
  folder[length] = '\0';
  *name = slash + 1;
  // A path ending in a slash has no name and counts as a failure.
  return **name != '\0';
}

pid_t SpawnReporter(const char* program, const char* const* arguments) {
  // Read before the fork: the child does nothing but system calls.
  long uid = 0, gid = 0;
  bool dropToUser = false;
  if (::geteuid() == 0) {
    const char* pkexec = std::getenv("PKEXEC_UID");
    if (ParseId(pkexec, uid)) {
      dropToUser = true;
      gid = uid;
    } else if (ParseId(std::getenv("SUDO_UID"), uid) && ParseId(std::getenv("SUDO_GID"), gid)) {
      dropToUser = true;
    }
  }
  const pid_t child = ::fork();
  if (child != 0) return child;

  // The child.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals and the blocked mask survive an exec, so without these resets the reporter
  // would inherit them from the failing process.
  for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_DFL);
  if (dropToUser) {
    // The groups go first and the user last, because once the user is no longer root the process
    // may not change its groups. Any failure ends the child before the program runs.
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(static_cast<gid_t>(gid), static_cast<gid_t>(gid), static_cast<gid_t>(gid)) != 0 ||
        ::setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0)
      ::_exit(127);
  } else if (::getegid() != ::getgid() || ::geteuid() != ::getuid()) {
    // Setting the real, effective and saved ids together leaves no saved id from which the
    // privileges could be taken back.
    if (::setresgid(::getgid(), ::getgid(), ::getgid()) != 0 || ::setresuid(::getuid(), ::getuid(), ::getuid()) != 0)
      ::_exit(127);
  }
  ::execv(program, const_cast<char* const*>(arguments));
  ::_exit(127);
}

}  // namespace System_Debug
