// The base layer's directory walk: one directory, its entries in the order
// the system lists them, each handed to the caller's callback.
#include "System/File/PosixLayer.h"

#include "Tarnwick/String.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace System_File {

using namespace Tarnwick::File;

namespace {

// Ties the open directory to a scope, so each early return in the walk closes it. The pointer must
// not be null, and copying is disabled because two owners would close the same directory twice.
class DirectoryCloser {
 public:
  explicit DirectoryCloser(DIR* directory) : m_directory(directory) {}
  ~DirectoryCloser() { closedir(m_directory); }
  DirectoryCloser(const DirectoryCloser&) = delete;
  DirectoryCloser& operator=(const DirectoryCloser&) = delete;

 private:
  DIR* m_directory;
};

EntryKind FollowLink(const char* directory, const char* name) {
  char joined[kPathBufferSize];
  // A result as large as the buffer means the joined path was cut, and a cut path could name
  // another entry. With 1024 bytes, a 1000-character directory, the slash and a 30-character name
  // need 1031 and are refused.
  if (static_cast<size_t>(Tarnwick::String::Format(joined, sizeof joined, "%s/%s", directory, name)) >=
      sizeof joined) {
    SetError(kErrorBadArgument);
    return EntryKind::kFailed;
  }
  char resolved[PATH_MAX];
  if (!realpath(joined, resolved)) return EntryKind::kSkip;  // leads nowhere
  switch (Tarnwick::File::Exists(resolved)) {
    case kIsFile:
      return EntryKind::kFile;
    case kIsDirectory:
      return EntryKind::kDirectory;
    default:
      return EntryKind::kSkip;
  }
}

}  // namespace

EntryKind ClassifyEntry(int directoryFd, const char* directory, const char* name, unsigned char type,
                        bool noFollowLinks) {
  if (type == DT_UNKNOWN) {
    struct stat st;
    // Links are not followed here, so that a link still reaches the DT_LNK case, where
    // noFollowLinks decides.
    if (fstatat(directoryFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      ReportError(error + kErrorSystemBase, error, "Posix ProcessDirFast (%d) - %s/%s", error, directory, name);
      return EntryKind::kFailed;
    }
    // DT_FIFO stands for every remaining kind: a socket becomes DT_FIFO and ends as kSkip.
    type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
  }
  switch (type) {
    case DT_DIR:
      return EntryKind::kDirectory;
    case DT_REG:
      return EntryKind::kFile;
    case DT_LNK:
      return noFollowLinks ? EntryKind::kFile : FollowLink(directory, name);
    default:
      return EntryKind::kSkip;  // devices, pipes, sockets
  }
}

bool ProcessDirFast(const FileSystemPtr&, FileParms* parms) {
  UnivPath path(parms->path, UnivPath::kFixed);
  if (!path.ok() || !parms->callback) return BadArgument();
  DIR* directory = opendir(path.c_str());
  if (!directory) {
    const int error = errno;
    ReportError(error + kErrorSystemBase, error, "Posix ProcessDirFast (%d) - %s", error, path.c_str());
    return false;
  }
  DirectoryCloser closer(directory);
  const bool noFollowLinks = parms->mode != 0;
  while (const dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    // Only "." and ".." are dropped; other dotted names such as ".git" or "..." are reported.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    const EntryKind kind = ClassifyEntry(dirfd(directory), path.c_str(), name, entry->d_type, noFollowLinks);
    // One failed entry ends the whole walk, while a skipped one does not.
    if (kind == EntryKind::kFailed) return false;
    if (kind == EntryKind::kSkip) continue;
    const ProcessDirParms entryParms{path.c_str(), name, parms->context, kind == EntryKind::kDirectory};
    // A callback returning false stops the walk, and the caller sees the same false as for a
    // failure.
    if (!parms->callback(entryParms)) return false;
  }
  return true;
}

}  // namespace System_File
