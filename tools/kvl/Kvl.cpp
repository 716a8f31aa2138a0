// kvl — the archive tool: shows what an archive holds, prints or extracts
// its files and verifies it, through the engine's public interface alone;
// the commands that make and change archives (create, add, delete, copy)
// are in KvlWrite.cpp.
//
//   kvl info    <archive>
//   kvl list    <archive> [sub-path]
//   kvl cat     <archive> <name>...
//   kvl extract <archive> <folder> [sub-path]
//   kvl verify  <archive> [--key <public key>]
//
// Each reading command takes `--base <archive>` (repeatable): the archives
// that hold the previous versions of the archive's delta files, searched
// after it in the order given. `kvl verify` also checks the archive's
// signature, under the build's key or the one given (KvlSign.cpp), and `kvl
// sign` signs an archive.
//
// Names inside archives use '\' between folders; '/' is accepted on input.
// Extraction writes only names that stay inside the destination folder
// (`SFileIsSafeEntryName`) and says why it refuses the others; it never
// follows a symbolic link below the folder, and a file takes its name only
// once it is written whole. Folders are created 0755 and files 0644,
// whatever the umask. The exit status is 0 on
// success, 1 when something failed or was refused, 2 for a usage error.
//
// `cat`, `extract` and `verify` read the files on several threads, a large
// file in pieces of whole sectors (PieceReader.h), so the memory they hold
// is a few buffers per thread whatever the sizes of the files. `cat` writes
// the named files one after the other, in the order named; a file that
// cannot be read is named on standard error, and one that fails in its
// middle is written up to the piece that failed.
#include "KvlSign.h"
#include "KvlText.h"
#include "KvlWrite.h"
#include "PieceReader.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Karvel/ScopedHandles.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/ThreadSafety.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace Tarnwick::Karvel;
using KvlText::Counted;
using KvlText::Shown;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int Usage() {
  std::fprintf(stderr,
               "usage: kvl info    <archive>\n"
               "       kvl list    <archive> [sub-path]\n"
               "       kvl cat     <archive> <name>...\n"
               "       kvl extract <archive> <folder> [sub-path]\n"
               "       kvl verify  <archive> [--key <public key>]\n"
               "         each with [--base <archive>]...: the previous versions of its delta files\n");
  KvlWrite::PrintUsage(stderr);
  KvlSign::PrintUsage(stderr);
  return kExitUsage;
}

// Opens an archive by its path (so a change of it that was cut short is
// rolled back first, the engine's restore point, as the changing commands'
// opens do); 0, with the reason on standard error, when it does not open.
uint64_t OpenByPath(const char* path, int priority) {
  // The engine resolves relative names against its base path; a path on
  // the command line is relative to the working directory.
  char absolute[1024];
  if (!Tarnwick::File::MakeAbsolutePath(path, absolute, sizeof(absolute), false) || !Tarnwick::File::IsFile(absolute)) {
    std::fprintf(stderr, "kvl: cannot open %s\n", path);
    return 0;
  }
  uint64_t handle = 0;
  if (!SFileOpenArchive(absolute, priority, kArchiveLoadTables, &handle))
    std::fprintf(stderr, "kvl: %s is not an archive (error %d)\n", path, SFileGetLastError());
  return handle;
}

// The archive of a command and the archives of its delta files' previous
// versions, all closed when the command ends. The archive gets the highest
// priority and the bases falling ones in their order, so a delta file's
// previous version is looked for in them, in that order.
class OpenArchive {
 public:
  OpenArchive(const char* path, const std::vector<const char*>& bases) : m_path(path) {
    const int top = static_cast<int>(bases.size()) + 1;
    m_archive = ScopedArchive(OpenByPath(path, top));
    for (size_t i = 0; m_archive && i < bases.size(); ++i) {
      ScopedArchive base(OpenByPath(bases[i], top - 1 - static_cast<int>(i)));
      if (!base) {
        m_archive.Close();
        m_bases.clear();
        return;
      }
      m_bases.push_back(std::move(base));
    }
  }

  uint64_t handle() const { return m_archive.get(); }
  const char* path() const { return m_path; }

 private:
  const char* m_path;
  // Declared first, so the archive is closed before its bases.
  std::vector<ScopedArchive> m_bases;
  ScopedArchive m_archive;
};

// The name of an entry inside the archive from a sub-path and a name below it.
std::string InArchive(const std::string& subPath, const char* name) {
  if (subPath.empty()) return name;
  std::string full = subPath;
  if (full.back() != '\\' && full.back() != '/') full += '\\';
  return full + name;
}

// Calls `visit` (name, result) for every name below the sub-path that the
// flags ask for, in list order, or in block order when the list does not
// account for every file. False when nothing could be enumerated or the
// enumeration ended in a failure.
template <class Visit>
bool ForEachName(uint64_t archive, const std::string& subPath, uint32_t flags, Visit visit) {
  Enumerator* enumerator = nullptr;
  if (!SFileOpenArchiveEnumerator(archive, subPath.c_str(), flags, &enumerator)) {
    if (!SFileOpenArchiveEnumerator(archive, subPath.c_str(), flags | kEnumBlockOrder, &enumerator)) {
      std::fprintf(stderr, "kvl: the archive's names cannot be listed\n");
      return false;
    }
  }
  char name[1024];
  int result;
  bool ok = true;
  while ((result = SFileEnumerateArchive(enumerator, name, sizeof(name))) == kEnumFile ||
         result == kEnumDirectory) {
    ok = visit(name, result) && ok;
  }
  SFileCloseArchiveEnumerator(enumerator);
  if (result == kEnumEndNoList) std::fprintf(stderr, "kvl: the archive has no complete list of names\n");
  if (result == kEnumTooLong) std::fprintf(stderr, "kvl: a name is too long\n");
  return ok && result == kEnumEnd;
}

// ---- Commands ---------------------------------------------------------------------

int Info(const OpenArchive& archive) {
  const uint64_t handle = archive.handle();
  int64_t start = 0;
  SFileGetArchiveStartingLocation(handle, &start);
  uint32_t files = 0;
  const bool listed = ForEachName(handle, "", kEnumFiles | kEnumRecursive, [&](const char*, int) {
    ++files;
    return true;
  });
  std::printf("archive       %s\n", archive.path());
  std::printf("version       %u\n", SFileGetArchiveVersion(handle));
  std::printf("header        %u bytes at %" PRId64 "\n", SFileGetArchiveHeaderSize(handle), start);
  std::printf("size          %" PRIu64 " bytes\n", SFileGetArchiveSize(handle));
  std::printf("sector size   %u\n", SFileGetArchiveSectorSize(handle));
  std::printf("MD5 chunks    %u\n", SFileGetArchiveMD5FrequencyFromHeader(handle));
  int64_t userData = 0;
  ScopedFile userDataFile;
  if (SFileOpenArchiveUserData(handle, userDataFile.out())) userData = SFileGetFileSize(userDataFile.get());
  std::printf("user data     %" PRId64 " bytes\n", userData);
  std::printf("block entries %u\n", SFileGetArchiveBlockCount(handle));
  std::printf("listed files  %u%s\n", files, listed ? "" : " (the list is incomplete)");
  return listed ? 0 : kExitFailed;
}

int List(const OpenArchive& archive, const std::string& subPath) {
  const uint64_t handle = archive.handle();
  std::printf("%12s %12s  %s\n", "size", "stored", "name");
  return ForEachName(handle, subPath, kEnumFiles | kEnumRecursive, [&](const char* name, int) {
           const std::string full = InArchive(subPath, name);
           ScopedFile file;
           if (!SFileOpenFileEx(handle, full.c_str(), 0, file.out())) {
             std::printf("%12s %12s  %s\n", "?", "?", Shown(name).c_str());
             return false;
           }
           std::printf("%12" PRId64 " %12" PRId64 "  %s\n", SFileGetFileSize(file.get()),
                       SFileGetFileCompressedSize(file.get()), Shown(name).c_str());
           return true;
         })
             ? 0
             : kExitFailed;
}

// What the block entry of a file to read says, taken from an open that is
// closed again; false, with the engine's error, when the file does not open.
struct Described {
  KvlRead::FileToRead file;
  Tarnwick::Util::Digest<16> md5{};
  bool hasMD5 = false;
  uint32_t crc = 0;
};

bool Describe(uint64_t archive, const std::string& name, Described& out) {
  ScopedFile file;
  if (!SFileOpenFileEx(archive, name.c_str(), 0, file.out())) return false;
  out.file.name = name;
  out.file.size = static_cast<uint64_t>(std::max<int64_t>(SFileGetFileSize(file.get()), 0));
  // The engine patches a delta file whole at its first read: one piece.
  out.file.whole = (SFileGetFileFlags(file.get()) & System_SFile::kBlockDeltaMask) != 0;
  out.hasMD5 = SFileGetFileMD5(file.get(), &out.md5);
  out.crc = SFileGetFileCrc(file.get());
  return true;
}

// Writes the bytes of the files to standard output, in their order.
class CatSink final : public KvlRead::PieceSink {
 public:
  bool Take(size_t, uint64_t, const uint8_t* data, uint32_t length, uint32_t) override {
    if (m_broken.load(std::memory_order_relaxed)) return false;
    for (uint32_t done = 0; done < length;) {
      const ssize_t n = write(STDOUT_FILENO, data + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        m_error = n < 0 ? errno : EIO;
        m_broken = true;
        return false;
      }
      done += static_cast<uint32_t>(n);
    }
    return true;
  }
  void Finish(size_t, bool) override {}

  // The error of the write that failed; 0 when every write went through.
  int Broken() const { return m_broken.load() ? m_error.load() : 0; }

 private:
  std::atomic<bool> m_broken{false};
  std::atomic<int> m_error{0};
};

int Cat(const OpenArchive& archive, const std::vector<const char*>& names) {
  std::vector<KvlRead::FileToRead> files;
  bool ok = true;
  for (const char* name : names) {
    Described described;
    if (!Describe(archive.handle(), name, described)) {
      std::fprintf(stderr, "kvl: cannot read %s (error %d)\n", Shown(name).c_str(), SFileGetLastError());
      ok = false;
      continue;
    }
    files.push_back(std::move(described.file));
  }
  CatSink sink;
  const std::vector<KvlRead::ReadResult> results =
      KvlRead::ReadFiles(archive.handle(), files, KvlRead::Order::kAll, sink, KvlRead::DefaultThreads());
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].whole) continue;
    ok = false;
    if (results[i].readFailed)
      std::fprintf(stderr, "kvl: cannot read %s (error %d)\n", Shown(files[i].name).c_str(), results[i].error);
  }
  if (const int error = sink.Broken()) std::fprintf(stderr, "kvl: cannot write the output: %s\n", std::strerror(error));
  return ok ? 0 : kExitFailed;
}

// The name's path below the destination: every '\' becomes '/'.
std::string RelativePath(const char* name) {
  std::string path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Creates the folder and any missing parents, 0755 each.
bool MakeFolders(const std::string& path) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) == 0) {
      chmod(part.c_str(), 0755);  // the umask does not decide
    } else if (errno != EEXIST) {
      return false;
    }
    struct stat st;
    if (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (at == std::string::npos) return true;
  }
}

// A descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  int get() const { return m_fd; }
  // Hands the descriptor over; the object then holds none.
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

// Opens the folder `relative` below the destination `root`, creating the
// missing components 0755. No component is followed when it is a symbolic
// link: the tool makes none, so one below the destination was put there by
// someone else, and a name passing through it would be written where it
// points. On failure `why` says which component failed and why.
Descriptor OpenFolders(int root, const std::string& relative, std::string& why, bool* madeLast = nullptr) {
  Descriptor folder(dup(root));
  for (size_t start = 0; folder.get() >= 0 && start < relative.size();) {
    const size_t end = std::min(relative.find('/', start), relative.size());
    const std::string component = relative.substr(start, end - start);
    const bool made = mkdirat(folder.get(), component.c_str(), 0755) == 0;
    if (madeLast) *madeLast = made;
    Descriptor next(openat(folder.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made && next.get() >= 0) fchmod(next.get(), 0755);  // the umask does not decide
    if (next.get() < 0) {
      const int error = errno;
      struct stat st;
      const bool link = fstatat(folder.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      why = relative.substr(0, end) + ": " + (link ? "a symbolic link, which is not followed" : std::strerror(error));
      return next;
    }
    folder = std::move(next);
    start = end + 1;
  }
  if (folder.get() < 0 && why.empty()) why = std::strerror(errno);
  return folder;
}

// The folders of the directory entries below the destination, made as they
// come. Entries come top down, each folder below one made before it or
// beside one, so the chain of folders opened last is kept: a folder one
// level below it costs one mkdirat and one openat, however deep it lies,
// and a name hundreds of folders deep costs time in proportion to its
// depth. Only the deepest levels keep their descriptors open; a level above
// them is opened again when an entry goes back up that far.
class FolderCursor {
 public:
  explicit FolderCursor(int root) : m_root(root) {}

  // Makes the folder `relative` and any folder above it missing, 0755, never
  // following a symbolic link (see `OpenFolders`). The folders it creates
  // are added to `made`. On failure `why` says which component failed and
  // why.
  bool Make(const std::string& relative, std::vector<std::string>& made, std::string& why) {
    std::vector<std::string> components;
    for (size_t start = 0; start < relative.size();) {
      const size_t end = std::min(relative.find('/', start), relative.size());
      components.push_back(relative.substr(start, end - start));
      start = end + 1;
    }
    size_t kept = 0;
    while (kept < m_levels.size() && kept < components.size() && m_levels[kept].name == components[kept]) ++kept;
    m_levels.resize(kept);
    for (size_t i = kept; i < components.size(); ++i) {
      const int parent = Parent(relative, why);
      if (parent < 0) return false;
      bool created = false;
      Descriptor folder = OpenFolders(parent, components[i], why, &created);
      if (folder.get() < 0) {
        why = Joined(components, i) + why.substr(components[i].size());
        return false;
      }
      if (created) made.push_back(Joined(components, i));
      m_levels.push_back({components[i], std::move(folder)});
      if (m_levels.size() > kOpenLevels) m_levels[m_levels.size() - 1 - kOpenLevels].fd = Descriptor();
    }
    return true;
  }

 private:
  static constexpr size_t kOpenLevels = 64;

  struct Level {
    std::string name;
    Descriptor fd;  // closed once the level is far enough above the deepest
  };

  static std::string Joined(const std::vector<std::string>& components, size_t count) {
    std::string path;
    for (size_t i = 0; i <= count && i < components.size(); ++i) path += (i ? "/" : "") + components[i];
    return path;
  }

  // The descriptor of the deepest level, opened again from the nearest open
  // level above it when it was closed; -1 when that fails.
  int Parent(const std::string& relative, std::string& why) {
    if (m_levels.empty()) return m_root;
    if (m_levels.back().fd.get() >= 0) return m_levels.back().fd.get();
    size_t open = m_levels.size();
    while (open > 0 && m_levels[open - 1].fd.get() < 0) --open;
    for (size_t i = open; i < m_levels.size(); ++i) {
      Descriptor again = OpenFolders(i ? m_levels[i - 1].fd.get() : m_root, m_levels[i].name, why);
      if (again.get() < 0) {
        why = relative + ": " + why;
        return -1;
      }
      m_levels[i].fd = std::move(again);
    }
    return m_levels.back().fd.get();
  }

  int m_root;
  std::vector<Level> m_levels;
};

// Writes the extracted files below the destination `root`, 0644 each. A
// file's pieces go to a new file beside it, made at its first piece, which
// takes the name only once complete, so a failed write leaves no cut file
// and an earlier file of the name whole; whatever held the name before (a
// file, a link) is replaced, never written through.
class ExtractSink final : public KvlRead::PieceSink {
 public:
  ExtractSink(int root, std::vector<std::string> relatives)
      : m_root(root), m_relatives(std::move(relatives)) {
    Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
    m_outputs.resize(m_relatives.size());
  }

  bool Take(size_t file, uint64_t offset, const uint8_t* data, uint32_t length, uint32_t) override {
    const int fd = Open(file);
    if (fd < 0) return false;
    for (uint32_t done = 0; done < length;) {
      const ssize_t n = pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Fail(file, std::strerror(n < 0 ? errno : EIO));
        return false;
      }
      done += static_cast<uint32_t>(n);
    }
    return true;
  }

  void Finish(size_t file, bool whole) override {
    Output output;
    {
      Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
      output = std::move(m_outputs[file]);
    }
    if (output.file.get() < 0) return;  // nothing was made
    const std::string& relative = m_relatives[file];
    const size_t slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    bool ok = close(output.file.release()) == 0;
    if (!ok && whole) Fail(file, std::strerror(errno));
    ok = ok && whole;
    if (ok && renameat(output.folder.get(), output.part.c_str(), output.folder.get(), name.c_str()) != 0) {
      Fail(file, std::strerror(errno));
      ok = false;
    }
    if (!ok) unlinkat(output.folder.get(), output.part.c_str(), 0);
  }

  // Why writing the file failed; empty when it did not.
  std::string Why(size_t file) {
    Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
    return m_outputs[file].why;
  }

 private:
  struct Output {
    Descriptor folder;
    Descriptor file;
    std::string part;  // the new file's name in the folder
    std::string why;
    bool tried = false;
  };

  // The descriptor of the file's new file, made at the first call; -1 when
  // it could not be made.
  int Open(size_t file) {
    Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
    Output& output = m_outputs[file];
    if (output.tried) return output.file.get();
    output.tried = true;
    const std::string& relative = m_relatives[file];
    const size_t slash = relative.rfind('/');
    output.folder = OpenFolders(m_root, slash == std::string::npos ? "" : relative.substr(0, slash), output.why);
    if (output.folder.get() < 0) return -1;
    while (output.file.get() < 0) {
      output.part = ".kvl-" + std::to_string(getpid()) + "-" + std::to_string(m_made++) + ".part";
      output.file = Descriptor(openat(output.folder.get(), output.part.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (output.file.get() < 0 && errno != EEXIST) {
        output.why = std::strerror(errno);
        return -1;
      }
    }
    fchmod(output.file.get(), 0644);  // the umask does not decide
    return output.file.get();
  }

  void Fail(size_t file, const char* why) {
    Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
    if (m_outputs[file].why.empty()) m_outputs[file].why = why;
  }

  const int m_root;
  const std::vector<std::string> m_relatives;  // below the destination
  Tarnwick::Lock::RMutex m_lock;
  std::vector<Output> m_outputs TW_GUARDED_BY(m_lock.mutex);
  unsigned m_made TW_GUARDED_BY(m_lock.mutex) = 0;
};

int Extract(const OpenArchive& archive, const std::string& folder, const std::string& subPath) {
  // The destination itself is the caller's to choose, links and all.
  const Descriptor root(MakeFolders(folder) ? open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (root.get() < 0) {
    std::fprintf(stderr, "kvl: cannot create %s\n", folder.c_str());
    return kExitFailed;
  }
  struct Job {
    std::string name;      // inside the archive
    std::string relative;  // below the destination
    std::string path;      // on disk, as shown
  };
  std::vector<Job> jobs;
  unsigned folders = 0, refused = 0, failed = 0;
  auto cursor = std::make_unique<FolderCursor>(root.get());
  std::vector<std::string> made;     // folders this extraction created, below the destination
  std::vector<std::string> refusals; // the refused names as paths below it
  const bool listed =
      ForEachName(archive.handle(), subPath, kEnumFiles | kEnumDirectories | kEnumRecursive, [&](const char* name, int kind) {
        const char* reason = nullptr;
        if (!SFileIsSafeEntryName(name, &reason)) {
          std::fprintf(stderr, "kvl: refusing \"%s\": %s\n", Shown(name).c_str(), reason);
          refusals.push_back(RelativePath(name));
          ++refused;
          return true;
        }
        std::string relative = RelativePath(name);
        std::string path = folder + '/' + relative;
        if (kind == kEnumDirectory) {
          std::string why;
          if (!cursor->Make(relative, made, why)) {
            std::fprintf(stderr, "kvl: cannot create %s: %s\n", Shown(path).c_str(), Shown(why).c_str());
            ++failed;
            return true;
          }
          ++folders;
          return true;
        }
        jobs.push_back({InArchive(subPath, name), std::move(relative), std::move(path)});
        return true;
      });

  cursor.reset();  // its descriptors are not needed by the writers

  // The files that open are read on several threads. A file that fails is
  // read again afterwards on this thread alone, which then says why.
  std::vector<KvlRead::FileToRead> files;
  std::vector<std::string> relatives;
  std::vector<size_t> jobOf;
  for (size_t i = 0; i < jobs.size(); ++i) {
    Described described;
    if (!Describe(archive.handle(), jobs[i].name, described)) {
      std::fprintf(stderr, "kvl: cannot read %s (error %d)\n", Shown(jobs[i].name).c_str(), SFileGetLastError());
      ++failed;
      continue;
    }
    files.push_back(std::move(described.file));
    relatives.push_back(jobs[i].relative);
    jobOf.push_back(i);
  }
  ExtractSink sink(root.get(), relatives);
  const std::vector<KvlRead::ReadResult> results =
      KvlRead::ReadFiles(archive.handle(), files, KvlRead::Order::kPerFile, sink, KvlRead::DefaultThreads());

  unsigned extracted = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const Job& job = jobs[jobOf[i]];
    if (!results[i].whole) {
      ExtractSink alone(root.get(), {job.relative});
      const KvlRead::ReadResult again =
          KvlRead::ReadFiles(archive.handle(), {files[i]}, KvlRead::Order::kAny, alone, 1).front();
      if (!again.whole) {
        if (again.readFailed) {
          std::fprintf(stderr, "kvl: cannot read %s (error %d)\n", Shown(job.name).c_str(), again.error);
        } else {
          std::fprintf(stderr, "kvl: cannot write %s: %s\n", Shown(job.path).c_str(), Shown(alone.Why(0)).c_str());
        }
        ++failed;
        continue;
      }
    }
    std::printf("%s\n", Shown(job.path).c_str());
    ++extracted;
  }
  // A folder made only for names that were all refused is taken away again,
  // the deepest first; one that holds anything stays.
  std::sort(made.begin(), made.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& emptied : made) {
    const bool refusedBelow = std::any_of(refusals.begin(), refusals.end(), [&](const std::string& path) {
      return path.size() > emptied.size() && path.compare(0, emptied.size(), emptied) == 0 && path[emptied.size()] == '/';
    });
    if (refusedBelow && unlinkat(root.get(), emptied.c_str(), AT_REMOVEDIR) == 0) --folders;
  }
  std::printf("extracted %s and %s into %s", Counted(extracted, "file").c_str(), Counted(folders, "folder").c_str(),
              folder.c_str());
  if (refused) std::printf("; refused %s", Counted(refused, "unsafe name").c_str());
  if (failed) std::printf("; %u failed", failed);
  std::printf("\n");
  return listed && !refused && !failed ? 0 : kExitFailed;
}

// Computes the MD5 and CRC of each file from its pieces, which come in
// order, and compares them with the recorded ones once the file is read.
// The MD5 is OpenSSL's, whose assembly is the faster by a fifth: a large
// file's MD5 is the one part of the check that cannot be shared out.
class VerifySink final : public KvlRead::PieceSink {
 public:
  explicit VerifySink(const std::vector<Described>& described)
      : m_described(described), m_sums(described.size()), m_problems(described.size()) {}

  // The CRC of each piece on the thread that decoded it; only the MD5
  // needs the pieces in order.
  uint32_t Examine(size_t, const uint8_t* data, uint32_t length) override {
    return Tarnwick::Util::CRC32(data, length, 0);
  }

  bool Take(size_t file, uint64_t, const uint8_t* data, uint32_t length, uint32_t crc) override {
    Sums& sums = m_sums[file];
    if (!sums.md5) {
      sums.md5.reset(EVP_MD_CTX_new());
      if (!sums.md5 || EVP_DigestInit_ex(sums.md5.get(), EVP_md5(), nullptr) != 1) return false;
    }
    if (EVP_DigestUpdate(sums.md5.get(), data, length) != 1) return false;
    sums.crc = Tarnwick::Util::CRC32Combine(sums.crc, crc, length);
    return true;
  }

  void Finish(size_t file, bool whole) override {
    if (!whole) {
      m_problems[file] = "unreadable";
      return;
    }
    const Described& recorded = m_described[file];
    Sums& sums = m_sums[file];
    Tarnwick::Util::Digest<16> md5{};
    unsigned length = 0;
    if (EVP_DigestFinal_ex(sums.md5.get(), md5.bytes, &length) != 1 || length != sizeof(md5.bytes)) {
      m_problems[file] = "unreadable";
      return;
    }
    sums.md5.reset();
    if (recorded.hasMD5 && md5 != recorded.md5) m_problems[file] = "MD5 differs";
    if (recorded.crc && sums.crc != recorded.crc) m_problems[file] = "CRC differs";
  }

  // What is wrong with the file; null when nothing is. Read after the
  // reading has ended.
  const char* Problem(size_t file) const { return m_problems[file]; }

 private:
  struct Sums {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5{nullptr, &EVP_MD_CTX_free};  // from the first piece
    uint32_t crc = 0;
  };
  const std::vector<Described>& m_described;
  // One slot per file, used only by the thread handing on that file's
  // pieces (the reader orders those calls).
  std::vector<Sums> m_sums;
  std::vector<const char*> m_problems;
};

int Verify(const OpenArchive& archive, const KvlSign::PublicKey* key) {
  const uint64_t handle = archive.handle();
  // Block order reads the archive front to back.
  std::vector<std::string> names;
  const bool listed = ForEachName(handle, "", kEnumFiles | kEnumRecursive | kEnumBlockOrder, [&](const char* name, int) {
    names.emplace_back(name);
    return true;
  });
  std::vector<Described> described;
  std::vector<std::string> unopened(names.size());  // why a name did not open
  std::vector<size_t> fileOf(names.size(), SIZE_MAX);
  for (size_t i = 0; i < names.size(); ++i) {
    Described file;
    if (!Describe(handle, names[i], file)) {
      unopened[i] = "cannot open (error " + std::to_string(SFileGetLastError()) + ")";
      continue;
    }
    fileOf[i] = described.size();
    described.push_back(std::move(file));
  }
  std::vector<KvlRead::FileToRead> files;
  for (const Described& file : described) files.push_back(file.file);
  VerifySink sink(described);
  KvlRead::ReadFiles(handle, files, KvlRead::Order::kPerFile, sink, KvlRead::DefaultThreads());

  unsigned checked = 0, bad = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const char* problem = fileOf[i] == SIZE_MAX ? unopened[i].c_str() : sink.Problem(fileOf[i]);
    if (fileOf[i] != SIZE_MAX) ++checked;
    if (problem) {
      std::printf("BAD  %s: %s\n", Shown(names[i]).c_str(), problem);
      ++bad;
    }
  }
  std::printf("verified %s: %s\n", Counted(checked, "file").c_str(), !bad && listed ? "all good" : "PROBLEMS FOUND");
  const bool signatureHolds = KvlSign::PrintSignature(handle, key);
  return listed && !bad && signatureHolds ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // Damage is reported, never handed to repair on demand.
  SFileDisableRepairOnDemand(true);
  if (const int status = KvlWrite::Run(argc, argv); status >= 0) return status;
  if (const int status = KvlSign::Run(argc, argv); status >= 0) return status;
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  // The options, wherever they stand; the rest are the command's words.
  std::vector<const char*> words, bases;
  const char* keyPath = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--base" && i + 1 < argc) {
      bases.push_back(argv[++i]);
      continue;
    }
    if (word == "--key" && i + 1 < argc) {
      keyPath = argv[++i];
      continue;
    }
    if (word.rfind("--", 0) == 0) return Usage();
    words.push_back(argv[i]);
  }
  const size_t extra = words.empty() ? 0 : words.size() - 1;
  const bool known = !words.empty() &&
                     ((command == "info" && extra == 0) || (command == "list" && extra <= 1) ||
                      (command == "cat" && extra >= 1) || (command == "extract" && (extra == 1 || extra == 2)) ||
                      (command == "verify" && extra == 0)) &&
                     (!keyPath || command == "verify");
  if (!known) return Usage();
  KvlSign::PublicKey key;
  if (keyPath && !KvlSign::ReadPublicKey(keyPath, key)) return kExitFailed;
  OpenArchive archive(words[0], bases);
  if (!archive.handle()) return kExitFailed;
  if (command == "info") return Info(archive);
  if (command == "list") return List(archive, extra ? words[1] : "");
  if (command == "cat") return Cat(archive, {words.begin() + 1, words.end()});
  if (command == "extract") return Extract(archive, words[1], extra == 2 ? words[2] : "");
  return Verify(archive, keyPath ? &key : nullptr);
}
