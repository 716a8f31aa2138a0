// The changing commands of kvl, through the engine's public interface:
//
//   kvl create <archive> <folder> [--sector-size N] [--compression C] [--compress-tables]
//                                 [--md5-chunk N] [--user-data N] [--extended-tables]
//   kvl add    <archive> <path> [--name NAME] [--compression C] [--replace]
//   kvl delete <archive> <name>...
//   kvl copy   <source> <name> <destination> [--as NAME] [--compression C] [--slow] [--replace]
//
// `create` makes a new archive (an existing file is refused) of every
// regular file below the folder, named by its path relative to the folder,
// in name order, so the same tree always gives the same archive. Files are
// read and coded on every core while they are written in that order. `add`
// stores a file under its last component (or NAME), a folder's files under
// their relative paths (below NAME when given). Compression C is one of
// zlib (the default), bzip2, lzma, zerorun, zerorun-zlib, zerorun-bzip2 or
// none (stored plain, not in sectors). Symbolic links and other special
// files are skipped and named. A name inside an archive uses '\' between
// folders, so a file whose own name holds '\' (or a line break, which the
// list of names cannot hold) is refused rather than stored under another
// path. A `create` that fails leaves no archive behind.
//
// Every change is committed when the archive is closed at the end of the
// command; an archive whose command was cut short opens in its state before
// the command (the engine's restore point).
#include "KvlWrite.h"

#include "KvlText.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/AddFiles.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Karvel/ScopedHandles.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace KvlWrite {

namespace {

using namespace Tarnwick::Karvel;
namespace fs = std::filesystem;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kNotMine = -1;

// ---- Options ---------------------------------------------------------------------

struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // options that take a value
  std::vector<std::string> switches;          // options that do not
  std::string error;

  bool Has(const std::string& name) const {
    return std::find(switches.begin(), switches.end(), name) != switches.end();
  }
  const std::string* Value(const std::string& name) const {
    const auto found = values.find(name);
    return found == values.end() ? nullptr : &found->second;
  }
};

// Splits argv[2...] into positional arguments and the options a command
// allows: `valued` take the next argument, `flags` stand alone.
Arguments Parse(int argc, char** argv, const std::vector<std::string>& valued, const std::vector<std::string>& flags) {
  Arguments parsed;
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.rfind("--", 0) != 0) {
      parsed.positional.push_back(word);
    } else if (std::find(valued.begin(), valued.end(), word) != valued.end()) {
      if (i + 1 == argc) {
        parsed.error = word + " needs a value";
        break;
      }
      parsed.values[word] = argv[++i];
    } else if (std::find(flags.begin(), flags.end(), word) != flags.end()) {
      parsed.switches.push_back(word);
    } else {
      parsed.error = "unknown option " + word;
      break;
    }
  }
  return parsed;
}

// A whole decimal number up to `maximum`.
std::optional<uint32_t> Number(const std::string& text, uint32_t maximum) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) return {};
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > maximum) return {};
  return static_cast<uint32_t>(value);
}

// How files are stored: the block flags and, for sectors, the coding.
struct Storage {
  uint32_t flags = kStoreCompressed;
  CompressionAlgorithm coding{kTypeZlib, 0};
};

std::optional<Storage> StorageFor(const std::string* name) {
  static const std::map<std::string, uint8_t> kCodings = {
      {"zlib", kTypeZlib},         {"bzip2", kTypeBzip2},
      {"lzma", kTypeLzma},         {"zerorun", kTypeZeroRun},
      {"zerorun-zlib", kTypeZeroRunZlib}, {"zerorun-bzip2", kTypeZeroRunBzip2}};
  Storage storage;
  if (!name) return storage;
  if (*name == "none") {
    storage.flags = 0;
    return storage;
  }
  const auto found = kCodings.find(*name);
  if (found == kCodings.end()) return {};
  storage.coding.type = found->second;
  return storage;
}

int UsageError(const std::string& text) {
  std::fprintf(stderr, "kvl: %s\n", text.c_str());
  PrintUsage(stderr);
  return kExitUsage;
}

std::string Absolute(const std::string& path) {
  char absolute[Tarnwick::File::kPathBufferSize];
  if (!Tarnwick::File::MakeAbsolutePath(path.c_str(), absolute, sizeof(absolute), false)) return {};
  return absolute;
}

// ---- Archives and files ----------------------------------------------------------------

// An archive opened or created by a command; closing it commits the
// command's changes.
class Archive {
 public:
  Archive() = default;
  ~Archive() { Close(); }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Opens the archive by path; its tables are loaded at once, so an archive
  // whose tables cannot be read is refused rather than changed into an
  // archive without its files.
  bool Open(const std::string& path, uint32_t flags) {
    m_path = Absolute(path);
    if (m_path.empty() || !SFileOpenArchive(m_path.c_str(), 1, flags | kArchiveLoadTables, m_archive.out())) {
      std::fprintf(stderr, "kvl: cannot open %s as an archive (error %d)\n", path.c_str(), SFileGetLastError());
      return false;
    }
    return true;
  }

  bool Create(const std::string& path, uint32_t userData, const ArchiveOptions& options) {
    m_path = Absolute(path);
    if (!m_path.empty() && Tarnwick::File::IsFile(m_path.c_str())) {
      std::fprintf(stderr, "kvl: %s exists already\n", path.c_str());
      return false;
    }
    if (m_path.empty() || !SFileCreateArchive(m_path.c_str(), 1, userData, m_archive.out(), &options)) {
      std::fprintf(stderr, "kvl: cannot create %s (error %d)\n", path.c_str(), SFileGetLastError());
      return false;
    }
    return true;
  }

  // Closes the archive; for a changed one this is the commit.
  bool Close() {
    const bool closed = m_archive.Close();
    if (!closed) std::fprintf(stderr, "kvl: writing the changes of %s failed\n", m_path.c_str());
    return closed;
  }

  uint64_t handle() const { return m_archive.get(); }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  ScopedArchive m_archive;
};

// Stores the files in their order, reading and coding them on every core,
// and names each: on standard output when stored, else with the reason.
bool AddFiles(uint64_t archive, const std::vector<FileToAdd>& files, const Storage& storage, uint32_t createFlags) {
  return SFileAddFiles(archive, files, storage.flags | createFlags, [&](size_t index, AddOutcome outcome) {
    const FileToAdd& file = files[index];
    switch (outcome) {
      case AddOutcome::kAdded:
        std::printf("%s\n", file.name.c_str());
        break;
      case AddOutcome::kUnreadable:
        std::fprintf(stderr, "kvl: cannot read %s\n", file.path.c_str());
        break;
      case AddOutcome::kTooLarge:
        std::fprintf(stderr, "kvl: cannot read %s: 4 GiB or more\n", file.path.c_str());
        break;
      case AddOutcome::kNotCreated:
        if (!(createFlags & kCreateReplace) &&
            SFileFileExists(archive, file.name.c_str(), 0, nullptr) == kFileInArchive) {
          std::fprintf(stderr, "kvl: \"%s\" is in the archive already (--replace replaces it)\n", file.name.c_str());
        } else {
          std::fprintf(stderr, "kvl: cannot add %s as \"%s\" (error %d)\n", file.path.c_str(), file.name.c_str(),
                       SFileGetLastError());
        }
        break;
      case AddOutcome::kNotWritten:
        std::fprintf(stderr, "kvl: writing \"%s\" failed\n", file.name.c_str());
        break;
    }
  });
}

// A name inside an archive for a path relative to a folder: '\' between
// its components, behind `prefix` when one is given.
std::string EntryName(const std::string& prefix, const fs::path& relative) {
  std::string name = prefix;
  for (const fs::path& part : relative) {
    if (!name.empty()) name += '\\';
    name += part.string();
  }
  return name;
}

// The regular files below a folder, by name. Links are not followed;
// anything but a regular file or a folder is skipped with a note. False when
// the folder cannot be read or a name cannot be stored (each is named).
bool CollectTree(const std::string& folder, const std::string& prefix, std::vector<FileToAdd>& files) {
  bool refused = false;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
  if (error) {
    std::fprintf(stderr, "kvl: cannot read the folder %s: %s\n", folder.c_str(), error.message().c_str());
    return false;
  }
  for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
    if (error) {
      std::fprintf(stderr, "kvl: cannot read below %s: %s\n", folder.c_str(), error.message().c_str());
      return false;
    }
    const fs::file_status status = walk->symlink_status(error);
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) {
      std::fprintf(stderr, "kvl: skipping %s: not a regular file\n", walk->path().c_str());
      continue;
    }
    const fs::path relative = walk->path().lexically_relative(folder);
    if (relative.string().find_first_of("\\\r\n") != std::string::npos) {
      std::fprintf(stderr, "kvl: cannot store %s: a name inside an archive cannot hold '\\' or a line break\n",
                   walk->path().c_str());
      refused = true;
      continue;
    }
    files.push_back({walk->path().string(), EntryName(prefix, relative)});
  }
  std::sort(files.begin(), files.end(), [](const FileToAdd& a, const FileToAdd& b) { return a.name < b.name; });
  return !refused;
}

void UseCoding(uint64_t archive, const Storage& storage) {
  SFileSetArchiveCompressionAlgorithms(archive, 1, &storage.coding);
}

// ---- Commands -------------------------------------------------------------------------

int Create(int argc, char** argv) {
  const Arguments args = Parse(argc, argv, {"--sector-size", "--compression", "--md5-chunk", "--user-data"},
                               {"--extended-tables", "--compress-tables"});
  if (!args.error.empty()) return UsageError(args.error);
  if (args.positional.size() != 2) return UsageError("create takes an archive and a folder");
  ArchiveOptions options;
  if (const std::string* text = args.Value("--sector-size")) {
    const auto value = Number(*text, 512u << 22);
    if (!value || *value < 512 || (*value & (*value - 1)) != 0)
      return UsageError("the sector size must be a power of two from 512 on");
    options.sectorSize = *value;
  }
  if (const std::string* text = args.Value("--md5-chunk")) {
    const auto value = Number(*text, INT32_MAX);
    if (!value || (*value != 0 && *value < 16)) return UsageError("the MD5 chunk size must be 0 or at least 16");
    options.md5Frequency = static_cast<int32_t>(*value);
  }
  uint32_t userData = 0;
  if (const std::string* text = args.Value("--user-data")) {
    const auto value = Number(*text, UINT32_MAX - 1024);
    if (!value) return UsageError("the user-data size must be a number");
    userData = *value;
  }
  // The MD5s of the area in front of the archive come in chunks of their own.
  if (userData > 0 && options.md5Frequency > 0 && options.md5Frequency < 512)
    return UsageError("with user data the MD5 chunk size must be at least 512");
  options.extendedTables = args.Has("--extended-tables");
  options.tablesCompressed = args.Has("--compress-tables");
  const auto storage = StorageFor(args.Value("--compression"));
  if (!storage) return UsageError("unknown compression " + *args.Value("--compression"));

  const std::string& folder = args.positional[1];
  std::vector<FileToAdd> files;
  if (!fs::is_directory(folder)) {
    std::fprintf(stderr, "kvl: %s is not a folder\n", folder.c_str());
    return kExitFailed;
  }
  if (!CollectTree(folder, "", files)) return kExitFailed;
  Archive archive;
  if (!archive.Create(args.positional[0], userData, options)) return kExitFailed;
  UseCoding(archive.handle(), *storage);
  const bool added = AddFiles(archive.handle(), files, *storage, 0);
  const bool committed = archive.Close();
  if (!added || !committed) {
    // Half an archive would pass for the whole tree.
    std::error_code ignored;
    fs::remove(archive.path(), ignored);
    std::fprintf(stderr, "kvl: %s not created\n", args.positional[0].c_str());
    return kExitFailed;
  }
  std::printf("created %s with %s\n", args.positional[0].c_str(), KvlText::Counted(files.size(), "file").c_str());
  return 0;
}

int Add(int argc, char** argv) {
  const Arguments args = Parse(argc, argv, {"--name", "--compression"}, {"--replace"});
  if (!args.error.empty()) return UsageError(args.error);
  if (args.positional.size() != 2) return UsageError("add takes an archive and a file or folder");
  const auto storage = StorageFor(args.Value("--compression"));
  if (!storage) return UsageError("unknown compression " + *args.Value("--compression"));
  const uint32_t createFlags = args.Has("--replace") ? kCreateReplace : 0;
  const std::string* name = args.Value("--name");
  const std::string& source = args.positional[1];

  std::vector<FileToAdd> files;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(source, error);
  if (fs::is_directory(status)) {
    if (!CollectTree(source, name ? *name : "", files)) return kExitFailed;
  } else if (fs::is_regular_file(status)) {
    files.push_back({source, name ? *name : fs::path(source).filename().string()});
  } else {
    std::fprintf(stderr, "kvl: %s is not a regular file or a folder\n", source.c_str());
    return kExitFailed;
  }
  Archive archive;
  if (!archive.Open(args.positional[0], kArchiveWritable)) return kExitFailed;
  UseCoding(archive.handle(), *storage);
  const bool added = AddFiles(archive.handle(), files, *storage, createFlags);
  return archive.Close() && added ? 0 : kExitFailed;
}

int Delete(int argc, char** argv) {
  const Arguments args = Parse(argc, argv, {}, {});
  if (!args.error.empty()) return UsageError(args.error);
  if (args.positional.size() < 2) return UsageError("delete takes an archive and one or more names");
  Archive archive;
  if (!archive.Open(args.positional[0], kArchiveWritable)) return kExitFailed;
  bool ok = true;
  for (size_t i = 1; i < args.positional.size(); ++i) {
    const char* name = args.positional[i].c_str();
    if (SFileDeleteFile(archive.handle(), name, 0) == kDeletedInArchive) {
      std::printf("deleted %s\n", name);
    } else {
      std::fprintf(stderr, "kvl: cannot delete \"%s\" (error %d)\n", name, SFileGetLastError());
      ok = false;
    }
  }
  return archive.Close() && ok ? 0 : kExitFailed;
}

int Copy(int argc, char** argv) {
  const Arguments args = Parse(argc, argv, {"--as", "--compression"}, {"--slow", "--replace"});
  if (!args.error.empty()) return UsageError(args.error);
  if (args.positional.size() != 3) return UsageError("copy takes a source archive, a name and a destination archive");
  const auto storage = StorageFor(args.Value("--compression"));
  if (!storage) return UsageError("unknown compression " + *args.Value("--compression"));
  const std::string& name = args.positional[1];
  const std::string target = args.Value("--as") ? *args.Value("--as") : name;

  // A copy inside one archive opens it once, for writing.
  Archive destination;
  if (!destination.Open(args.positional[2], kArchiveWritable)) return kExitFailed;
  Archive separate;
  uint64_t source = destination.handle();
  std::error_code error;
  if (!fs::equivalent(args.positional[0], args.positional[2], error)) {
    if (!separate.Open(args.positional[0], 0)) return kExitFailed;
    source = separate.handle();
  }
  ScopedFile file;
  if (SFileOpenFileEx(source, name.c_str(), 0, file.out()) != kOpenedInArchive) {
    std::fprintf(stderr, "kvl: no \"%s\" in %s (error %d)\n", name.c_str(), args.positional[0].c_str(),
                 SFileGetLastError());
    return kExitFailed;
  }
  UseCoding(destination.handle(), *storage);
  const uint32_t flags = storage->flags | (args.Has("--replace") ? kCreateReplace : 0);
  const bool fast = !args.Has("--slow") && SFileCanCopyFast(file.get(), destination.handle(), flags, 0);
  const bool copied = fast ? SFileCopyFileInternal(file.get(), destination.handle(), target.c_str(), flags, 0)
                           : SFileCopyFileSlow(file.get(), destination.handle(), target.c_str(), flags, 0);
  file.Close();
  if (copied) {
    std::printf("copied %s to \"%s\" (%s)\n", name.c_str(), target.c_str(), fast ? "stored bytes" : "re-encoded");
  } else {
    std::fprintf(stderr, "kvl: copying \"%s\" failed (error %d)\n", name.c_str(), SFileGetLastError());
  }
  const bool closedSource = separate.Close();
  return destination.Close() && closedSource && copied ? 0 : kExitFailed;
}

}  // namespace

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "       kvl create  <archive> <folder> [--sector-size N] [--compression C] [--compress-tables]\n"
               "                   [--md5-chunk N] [--user-data N] [--extended-tables]\n"
               "       kvl add     <archive> <file-or-folder> [--name NAME] [--compression C] [--replace]\n"
               "       kvl delete  <archive> <name>...\n"
               "       kvl copy    <source> <name> <destination> [--as NAME] [--compression C] [--slow] [--replace]\n"
               "       compressions: zlib (default), bzip2, lzma, zerorun, zerorun-zlib, zerorun-bzip2, none\n");
}

int Run(int argc, char** argv) {
  if (argc < 2) return kNotMine;
  const std::string command = argv[1];
  if (command == "create") return Create(argc, argv);
  if (command == "add") return Add(argc, argv);
  if (command == "delete") return Delete(argc, argv);
  if (command == "copy") return Copy(argc, argv);
  return kNotMine;
}

}  // namespace KvlWrite
