// The base layer's operations on paths: working directory, existence, free
// space, root characters, absolute paths, directories, move, copy and
// deletion.
//
// Operations that use the layer's 1024-byte path buffers refuse a longer
// path with error 8; `exists` and `unlink` take a path of any length.
// Composite operations (read-only check, move across volumes, copy) call the
// file interface again, so every layer of the stack sees their parts.
#include "System/File/PosixLayer.h"

#include "Tarnwick/String.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace System_File {

using namespace Tarnwick::File;

namespace {

constexpr int32_t kCopyChunk = 10 * 1024 * 1024;

// Sets the process umask to 0 for the scope when asked.
class ClearedUmask {
 public:
  explicit ClearedUmask(bool clear) : m_cleared(clear) {
    if (clear) m_previous = umask(0);
  }
  ~ClearedUmask() {
    if (m_cleared) umask(m_previous);
  }
  ClearedUmask(const ClearedUmask&) = delete;
  ClearedUmask& operator=(const ClearedUmask&) = delete;

 private:
  bool m_cleared;
  mode_t m_previous = 0;
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Closes a record of the file interface at the end of the scope.
class ClosingRecord {
 public:
  ClosingRecord() = default;
  ~ClosingRecord() {
    if (record) Tarnwick::File::Close(record);
  }
  ClosingRecord(const ClosingRecord&) = delete;
  ClosingRecord& operator=(const ClosingRecord&) = delete;

  StreamRecord* record = nullptr;
};

// The normalisation of an absolute path, segment by segment: "." and empty
// segments go, a ".." takes the segment before it along. A leading pair of
// separators, a ".." right after the root (or after other such ".."), a
// final "." or ".." and a final separator stay as they are.
void NormaliseSegments(Tarnwick::string& text) {
  const size_t rootLength = text.compare(0, 2, "//") == 0 ? 2 : text.compare(0, 1, "/") == 0 ? 1 : 0;
  const bool trailingSeparator = text.size() > rootLength && text.back() == '/';
  std::vector<std::string_view> segments;
  const std::string_view all(text);
  for (size_t start = rootLength; start < all.size();) {
    size_t end = all.find('/', start);
    const bool last = end == std::string_view::npos;
    if (last) end = all.size();
    const std::string_view segment = all.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || (segment == "." && !last)) continue;
    if (segment == ".." && !last && !segments.empty() && segments.back() != "..") {
      segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  Tarnwick::string result(text, 0, rootLength);
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) result += '/';
    result += segments[i];
  }
  if (trailingSeparator && !segments.empty()) result += '/';
  text.swap(result);
}

// Resolves links in the existing leading part of an absolute path, segment
// by segment; the part from the first segment that does not resolve stays as
// written.
void ResolveLinks(Tarnwick::string& text) {
  const bool endsInSeparator = !text.empty() && text.back() == '/';
  Tarnwick::string result;
  char resolved[PATH_MAX];
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('/', start);
    end = end == Tarnwick::string::npos ? text.size() : end + 1;
    result.append(text, start, end - start);
    const bool segmentEndsInSeparator = text[end - 1] == '/';
    if (realpath(result.c_str(), resolved)) {
      result = resolved;
      if ((segmentEndsInSeparator || endsInSeparator) && result.back() != '/') result += '/';
    }
    start = end;
  }
  text.swap(result);
}

enum class KernelCopy { kCopied, kFailed, kUnavailable };

// Copies `size` bytes from offset 0 with copy_file_range. kUnavailable when
// the kernel cannot copy between these files and nothing was copied yet.
KernelCopy CopyInKernel(StreamRecord* from, StreamRecord* to, int64_t size) {
  constexpr int64_t kMostPerCall = int64_t{1} << 30;
  to->flags = 0;
  for (int64_t done = 0; done < size;) {
    loff_t in = done;
    loff_t out = done;
    const ssize_t n = copy_file_range(from->fd, &in, to->fd, &out,
                                      static_cast<size_t>(size - done < kMostPerCall ? size - done : kMostPerCall), 0);
    if (n > 0) {
      done += n;
      continue;
    }
    const int error = errno;
    if (n < 0 && error == EINTR) continue;
    if (n < 0 && done == 0 && (error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP)) {
      return KernelCopy::kUnavailable;
    }
    if (n == 0) {
      ReportEndOfFile(from, error);  // the source ended early
    } else {
      ReportWriteError(to, error + kErrorSystemBase, error);
    }
    return KernelCopy::kFailed;
  }
  return KernelCopy::kCopied;
}

// Copies `size` bytes from offset 0 through the whole stack, in chunks of at
// most 10 MiB through one buffer. A short read fails the copy.
bool CopyThroughStack(StreamRecord* from, StreamRecord* to, int64_t size) {
  const int32_t chunk = static_cast<int32_t>(size < kCopyChunk ? size : kCopyChunk);
  if (chunk <= 0) return true;
  void* buffer = std::malloc(static_cast<size_t>(chunk));
  if (!buffer) {
    SetError(kErrorNotSupported);
    return false;
  }
  bool copied = true;
  for (int64_t offset = 0; copied && offset < size;) {
    const int32_t n = static_cast<int32_t>(size - offset < chunk ? size - offset : chunk);
    int32_t written = n;
    copied = Tarnwick::File::Read(from, buffer, offset, n) && Tarnwick::File::Write(to, buffer, offset, &written) &&
             written > 0;
    offset += written;
  }
  std::free(buffer);
  return copied;
}

}  // namespace

bool SetWorkingDirectory(const FileSystemPtr&, FileParms* parms) {
  UnivPath path(parms->path, UnivPath::kFixed);
  if (!path.ok()) return BadArgument();
  return chdir(path.c_str()) == 0;
}

bool GetWorkingDirectory(const FileSystemPtr&, FileParms* parms) {
  if (!parms->outBuffer || parms->outSize <= 0) return BadArgument();
  parms->outBuffer[0] = '\0';
  return getcwd(parms->outBuffer, static_cast<size_t>(parms->outSize)) != nullptr;
}

bool Exists(const FileSystemPtr&, FileParms* parms) {
  if (!parms->info) return BadArgument();
  UnivPath path(parms->path, UnivPath::kSized);
  parms->info->exists = path.ok() ? Stacked::Exists(path.c_str()) : kMissing;
  return true;
}

bool GetFreeSpace(const FileSystemPtr&, FileParms* parms) {
  if (!parms->path || !parms->path[0]) return BadArgument();
  UnivPath path(parms->path, UnivPath::kFixed);
  if (!path.ok()) return BadArgument();
  char* text = path.data();
  size_t length = path.length();
  struct statvfs volume;
  // A path that does not exist yet is answered for its nearest ancestor.
  while (statvfs(text, &volume) != 0) {
    size_t last = length;
    while (last > 0 && !IsSeparator(text[last - 1])) --last;
    if (last == 0) return BadArgument();  // no separator left
    size_t cut = last;                    // keep the separator...
    if (cut > 1) --cut;                   // ...unless more than it remains
    if (cut == length) return BadArgument();  // even the root failed
    text[cut] = '\0';
    length = cut;
  }
  parms->offset = static_cast<int64_t>(volume.f_frsize) * static_cast<int64_t>(volume.f_bavail);
  return true;
}

bool GetRootChars(const FileSystemPtr&, FileParms* parms) {
  const char* path = parms->path;
  int64_t count = 0;
  if (path && IsSeparator(path[0])) {
    count = 1;
    if (Tarnwick::String::EqualI(path + 1, "Volumes", 7) && IsSeparator(path[8])) {
      const char* end = path + 9;
      while (*end && !IsSeparator(*end)) ++end;
      count = (*end ? end + 1 : end) - path;
    }
  }
  parms->offset = count;
  return true;
}

bool IsAbsolutePath(const FileSystemPtr&, FileParms* parms) { return parms->path && IsSeparator(parms->path[0]); }

bool IsReadOnly(const FileSystemPtr&, FileParms* parms) {
  if (Tarnwick::File::Exists(parms->path) != kIsFile) return BadArgument();
  StreamRecord* record = nullptr;
  // The failed open has recorded why the file cannot be written.
  if (!Tarnwick::File::Open(GetFilesystem<true>(), parms->path, kOpenMustExist | kOpenWriteRefresh | kOpenWrite,
                            record)) {
    return true;
  }
  Tarnwick::File::Close(record);
  return BadArgument();
}

bool MakeAbsolutePath(const FileSystemPtr&, FileParms* parms) {
  if (!parms->outBuffer || parms->outSize <= 0 || !parms->path) return BadArgument();
  const size_t size = static_cast<size_t>(parms->outSize);
  Tarnwick::string text;
  if (!Tarnwick::File::IsAbsolutePath(parms->path)) {
    text.resize(size);
    if (!Tarnwick::File::GetWorkingDirectory(text.data(), parms->outSize)) return BadArgument();
    text.resize(std::strlen(text.c_str()));
    if (text.empty() || text.back() != '/') text += '/';
  }
  text += parms->path;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  NormaliseSegments(text);
  if (parms->resolveLinks & 1) ResolveLinks(text);
  // A result that does not fit is refused rather than cut.
  if (text.size() >= size) return BadArgument();
  std::memcpy(parms->outBuffer, text.c_str(), text.size() + 1);
  return !text.empty();
}

bool CreateDirectory(const FileSystemPtr&, FileParms* parms) {
  ClearedUmask umaskScope(parms->clearUmask & 1);
  UnivPath path(parms->path, UnivPath::kFixed);
  if (!path.ok()) return BadArgument();
  if (!(parms->createParents & 1)) return Stacked::CreateSingleDir(path.c_str());
  char prefix[kPathBufferSize];
  const char* text = path.c_str();
  for (size_t i = 0; i < path.length(); ++i) {
    if (text[i] != '/' && i + 1 != path.length()) continue;
    std::memcpy(prefix, text, i + 1);
    prefix[i + 1] = '\0';
    if (!Stacked::CreateSingleDir(prefix)) return BadArgument();
  }
  return true;
}

bool Move(const FileSystemPtr&, FileParms* parms) {
  UnivPath source(parms->path, UnivPath::kFixed);
  UnivPath destination(parms->newPath, UnivPath::kFixed);
  if (!source.ok() || !destination.ok()) return BadArgument();
  struct stat st;
  if (stat(destination.c_str(), &st) == 0) return BadArgument();  // never replaces
  if (rename(source.c_str(), destination.c_str()) == 0) return true;
  if (errno == EXDEV && Tarnwick::File::Copy(source.c_str(), destination.c_str(), false)) {
    Tarnwick::File::Delete(source.c_str());
    return true;
  }
  return BadArgument();
}

bool Copy(const FileSystemPtr&, FileParms* parms) {
  UnivPath sourcePath(parms->path, UnivPath::kFixed);
  UnivPath destinationPath(parms->newPath, UnivPath::kFixed);
  if (!sourcePath.ok() || !destinationPath.ok()) return BadArgument();
  ClosingRecord source;
  if (!Tarnwick::File::Open(sourcePath.c_str(), kOpenMustExist | kOpenReadShared | kOpenRead, source.record)) {
    SetError(kErrorNotFound);
    return false;
  }
  // Copying a file onto itself would truncate it before it is read.
  struct stat from, to;
  if (fstat(source.record->fd, &from) == 0 && stat(destinationPath.c_str(), &to) == 0 && from.st_dev == to.st_dev &&
      from.st_ino == to.st_ino) {
    SetError(kErrorOpenFailed);
    return false;
  }
  ClosingRecord destination;
  const uint32_t mode = (parms->overwrite & 1) ? (kOpenCreateTruncate | kOpenWrite)
                                               : (kOpenCreateTruncate | kOpenExclusive | kOpenWrite);
  if (!Tarnwick::File::Open(destinationPath.c_str(), mode, destination.record)) {
    SetError(kErrorOpenFailed);
    return false;
  }
  const int64_t size = source.record->info.size;
  // With nothing but the base layer on the stack, no layer would see the
  // reads and writes: the kernel copies without a trip through this process.
  KernelCopy kernel = KernelCopy::kUnavailable;
  if (Tarnwick::File::GetFilesystem<false>()->source == &Stacked::s_basestack && !source.record->streamData &&
      !destination.record->streamData) {
    kernel = CopyInKernel(source.record, destination.record, size);
  }
  const bool copied = kernel == KernelCopy::kCopied ||
                      (kernel == KernelCopy::kUnavailable && CopyThroughStack(source.record, destination.record, size));
  Tarnwick::File::Close(destination.record);
  destination.record = nullptr;
  if (copied) return true;
  Tarnwick::File::Delete(destinationPath.c_str());  // the read or write has said why
  return false;
}

bool RemoveDirectory(const FileSystemPtr&, FileParms* parms) {
  UnivPath path(parms->path, UnivPath::kFixed);
  if (!path.ok()) return BadArgument();
  return rmdir(path.c_str()) == 0;
}

bool Delete(const FileSystemPtr&, FileParms* parms) {
  UnivPath path(parms->path, UnivPath::kSized);
  return path.ok() && unlink(path.c_str()) == 0;
}

}  // namespace System_File

namespace System_File::Stacked {

uint32_t Exists(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return Tarnwick::File::kMissing;
  return S_ISDIR(st.st_mode) ? Tarnwick::File::kIsDirectory : Tarnwick::File::kIsFile;
}

bool CreateSingleDir(const char* path) {
  switch (Exists(path)) {
    case Tarnwick::File::kIsDirectory:
      return true;
    case Tarnwick::File::kIsFile:
      return false;
    default:
      break;
  }
  if (mkdir(path, 0755) != 0) {
    // Someone else may have made it meanwhile.
    return errno == EEXIST && Exists(path) == Tarnwick::File::kIsDirectory;
  }
  if (IsSuperUser()) ChownSinglePath(path);
  return true;
}

void ChownSinglePath(const char* path) {
  const char* login = getlogin();
  if (!login) return;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  if (getpwnam_r(login, &entry, buffer, sizeof buffer, &found) != 0 || !found) return;
  // A failure leaves the path to the super-user; it exists either way.
  [[maybe_unused]] const int ignored = lchown(path, found->pw_uid, static_cast<gid_t>(-1));
}

}  // namespace System_File::Stacked
