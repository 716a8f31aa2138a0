// The preference store: its cache, the reading of preference files into it
// and the writing back.
//
// The cache maps full keys ("label\key\value", compared without regard to
// case) to entries; a second set remembers which files have been read, so
// each is read once between two write-backs. Loading a key reads its
// program's file first, so that a save never loses the file's other values.
// Everything below the public functions runs under the store's lock.
#include "SRegCompat/SRegCompat.h"

#include "SRegCompat/EscapedStrings.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/String.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TARNWICK_PREFERENCES_PREFIX
#error "TARNWICK_PREFERENCES_PREFIX is set by the build"
#endif

namespace {

using Tarnwick::String::QuickFormat;

constexpr size_t kKeySize = 1024;           // full keys and file paths, terminator included
constexpr size_t kMaxKeyLine = 16383;       // longer key lines end the reading of a file
constexpr off_t kMaxFileSize = 16 << 20;    // a larger preference file is not read

enum EntryType : int32_t { kNone = 0, kNumber = 1, kText = 2, kData = 3 };

struct RegistryEntry {
  int32_t type = kNone;
  uint32_t number = 0;
  std::string bytes;  // a text without its NUL, or the data

  void Clear() { *this = RegistryEntry{}; }
};

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return Tarnwick::String::CompareI(a.c_str(), b.c_str()) < 0;
  }
};

struct Store {
  Tarnwick::Lock::RMutex lock;
  std::map<std::string, RegistryEntry, CaseInsensitiveLess> entries TW_GUARDED_BY(lock.mutex);
  std::set<std::string> loadedFiles TW_GUARDED_BY(lock.mutex);
};

Store& TheStore() {
  static Store store;
  return store;
}

// ---- Keys and folders ---------------------------------------------------------------

const char* LabelOf(uint32_t flags) {
  if (flags & kSRegFlagVantor) return "Vantor";
  if (flags & kSRegFlagLocalMachine) return "Local Machine";
  return "Current User";
}

// The folder of the store a label names (by its first letter); false for a
// label of none or a folder that cannot be had.
bool FolderOf(const std::string& label, std::string& folder) {
  char base[Tarnwick::Process::kPathSize];
  switch (label.empty() ? '\0' : std::toupper(static_cast<unsigned char>(label[0]))) {
    case 'V':
      if (!Tarnwick::Process::GetSharedDataPath(base, sizeof base)) return false;
      folder = std::string(base) + "/Vantor";
      return true;
    case 'L':
      if (!Tarnwick::Process::GetSharedDataPath(base, sizeof base)) return false;
      folder = std::string(base) + "/Tarnwick";
      return true;
    case 'C':
      if (!Tarnwick::Process::GetUserSpecificLibraryPath(base)) return false;
      folder = std::string(base) + "/Preferences";
      return true;
    default: return false;
  }
}

// A program part names one file in its folder.
bool IsPlainProgram(std::string_view program) {
  return !program.empty() && program.find('/') == std::string_view::npos && program != "." && program != "..";
}

bool HasLineBreak(const char* text) { return Tarnwick::String::FindInSet(text, "\r\n") != nullptr; }

// The preference file of a label and program part.
bool FileOf(const std::string& label, std::string_view program, std::string& path) {
  std::string folder;
  if (!IsPlainProgram(program) || !FolderOf(label, folder)) return false;
  std::string name(program);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  path = folder + "/" TARNWICK_PREFERENCES_PREFIX "." + name + ".prefs";
  return path.size() < kKeySize;
}

// The full key and the preference file of a value; false for a key the
// store refuses.
bool CreateKey(const char* key, const char* valueName, uint32_t flags, std::string& fullKey, std::string& filePath) {
  if (!key || !*key || !valueName || !*valueName || HasLineBreak(key) || HasLineBreak(valueName)) return false;
  const std::string label = LabelOf(flags);
  fullKey = std::string(label) + "\\" + key + "\\" + valueName;
  if (fullKey.size() >= kKeySize) return false;
  const std::string_view keyPath(key);
  return FileOf(label, keyPath.substr(0, keyPath.find('\\')), filePath);
}

// ---- Reading files ----------------------------------------------------------------------

// The file's bytes when it is a regular file of this user's that is no link
// and not too large; empty otherwise.
std::string ReadOwnFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
      status.st_size <= kMaxFileSize) {
    bytes.resize(static_cast<size_t>(status.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  close(fd);
  return bytes;
}

// A number as the files hold it: decimal, signed or not, within 32 bits.
bool ParseNumber(std::string_view text, uint32_t& number) {
  std::string digits(text);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(digits.c_str(), &end, 10);
  if (end == digits.c_str() || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > UINT32_MAX) return false;
  number = static_cast<uint32_t>(value);
  return true;
}

void ReadPreferenceFile(Store& store, const std::string& path) TW_REQUIRES(store.lock.mutex) {
  const std::string bytes = ReadOwnFile(path);
  const std::string_view text(bytes);
  size_t at = 0;
  // The next line from `at` (without its break); false at the end.
  const auto nextLine = [&](std::string_view& line) {
    if (at >= text.size()) return false;
    const size_t end = std::min(text.find('\n', at), text.size());
    line = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  while (at < text.size()) {
    const char type = text[at++];
    const size_t keyEnd = text.find('\n', at);
    if (keyEnd == std::string_view::npos || keyEnd - at > kMaxKeyLine) break;
    const std::string key(text.substr(at, keyEnd - at));
    at = keyEnd + 1;
    std::string_view value;
    const bool hasValue = (type == '#' || type == '$' || type == '@') && nextLine(value);
    // A key the file holds twice keeps its first value.
    const auto [entry, inserted] = store.entries.try_emplace(key);
    if (!inserted || !hasValue) continue;
    if (type == '#') {
      if (ParseNumber(value, entry->second.number)) entry->second.type = kNumber;
    } else {
      entry->second.type = type == '$' ? kText : kData;
      entry->second.bytes = SRegCompat::ReadEscapedString(value);
    }
  }
}

// Reads the file once between write-backs.
void LoadFile(Store& store, const std::string& path) TW_REQUIRES(store.lock.mutex) {
  if (store.loadedFiles.insert(path).second) ReadPreferenceFile(store, path);
}

RegistryEntry* LoadRegistryEntry(Store& store, const std::string& fullKey, const std::string& filePath)
    TW_REQUIRES(store.lock.mutex) {
  auto found = store.entries.find(fullKey);
  if (found != store.entries.end()) return &found->second;
  LoadFile(store, filePath);
  found = store.entries.find(fullKey);
  return found == store.entries.end() ? nullptr : &found->second;
}

// The entry to fill, emptied, after the file's other values are in the
// cache.
RegistryEntry& CreateRegistryEntry(Store& store, const std::string& fullKey, const std::string& filePath)
    TW_REQUIRES(store.lock.mutex) {
  if (RegistryEntry* existing = LoadRegistryEntry(store, fullKey, filePath)) {
    existing->Clear();
    return *existing;
  }
  return store.entries[fullKey];
}

// The entry of a value when it has the type; null otherwise.
const RegistryEntry* LoadTyped(Store& store, const char* key, const char* valueName, uint32_t flags, int32_t type)
    TW_REQUIRES(store.lock.mutex) {
  std::string fullKey, filePath;
  if (!CreateKey(key, valueName, flags, fullKey, filePath)) return nullptr;
  const RegistryEntry* entry = LoadRegistryEntry(store, fullKey, filePath);
  return entry && entry->type == type ? entry : nullptr;
}

bool SaveEntry(const char* key, const char* valueName, uint32_t flags, int32_t type, uint32_t number,
               std::string bytes) {
  std::string fullKey, filePath;
  if (!CreateKey(key, valueName, flags, fullKey, filePath)) return false;
  Store& store = TheStore();
  Tarnwick::Lock::ScopedMutex hold(store.lock.mutex);
  RegistryEntry& entry = CreateRegistryEntry(store, fullKey, filePath);
  entry.type = type;
  entry.number = number;
  entry.bytes = std::move(bytes);
  return true;
}

// ---- Writing back -----------------------------------------------------------------------

// One preference file being rewritten: a new file beside it that replaces it
// once complete.
struct PreferenceWriter {
  std::string path;
  std::string temporary;
  FILE* file = nullptr;
  bool written = false;

  PreferenceWriter() = default;
  PreferenceWriter(const PreferenceWriter&) = delete;
  PreferenceWriter& operator=(const PreferenceWriter&) = delete;
  // A writer never finished leaves nothing behind.
  ~PreferenceWriter() {
    if (!file) return;
    std::fclose(file);
    unlink(temporary.c_str());
  }

  bool Open(const std::string& folder) {
    if (!Tarnwick::File::CreateDirectory(folder.c_str(), true)) return false;
    struct stat status;
    // Ours, and never left open to everyone.
    if (lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
        (status.st_mode & 07777) != 0755)
      chmod(folder.c_str(), 0755);
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
      temporary =
          path + QuickFormat<32>(".%d.%08X", static_cast<int>(getpid()), static_cast<unsigned>(random())).c_str();
      const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) {
        if (errno != EEXIST) return false;
        continue;
      }
      file = fdopen(fd, "w");
      if (!file) {
        close(fd);
        unlink(temporary.c_str());
        return false;
      }
    }
    return file != nullptr;
  }

  void Write(const std::string& fullKey, const RegistryEntry& entry) {
    std::string record;
    if (entry.type == kNumber) {
      record = QuickFormat<32>("%d", static_cast<int32_t>(entry.number)).c_str();
    } else {
      SRegCompat::WriteEscapedString(record, entry.bytes);
    }
    const char type = entry.type == kNumber ? '#' : entry.type == kText ? '$' : '@';
    std::fprintf(file, "%c%s\n%s\n", type, fullKey.c_str(), record.c_str());
    written = true;
  }

  // Puts the new file in place, or removes both when nothing was written.
  void Finish() {
    const bool complete = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    std::fclose(file);
    file = nullptr;
    if (written && complete && rename(temporary.c_str(), path.c_str()) == 0) return;
    unlink(temporary.c_str());
    if (!written) Tarnwick::File::Delete(path.c_str());
  }
};

}  // namespace

// ---- The interface ------------------------------------------------------------------------

bool SRegLoadValue(const char* key, const char* valueName, uint32_t flags, uint32_t* value) {
  Store& store = TheStore();
  Tarnwick::Lock::ScopedMutex hold(store.lock.mutex);
  const RegistryEntry* entry = LoadTyped(store, key, valueName, flags, kNumber);
  if (!entry) return false;
  if (value) *value = entry->number;
  return true;
}

bool SRegLoadString(const char* key, const char* valueName, uint32_t flags, char* buffer, uint32_t size) {
  Store& store = TheStore();
  Tarnwick::Lock::ScopedMutex hold(store.lock.mutex);
  const RegistryEntry* entry = LoadTyped(store, key, valueName, flags, kText);
  if (!entry) return false;
  Tarnwick::String::Copy(buffer, entry->bytes.c_str(), size);
  return true;
}

bool SRegLoadData(const char* key, const char* valueName, uint32_t flags, void* buffer, uint32_t size,
                  uint32_t* stored) {
  Store& store = TheStore();
  Tarnwick::Lock::ScopedMutex hold(store.lock.mutex);
  const RegistryEntry* entry = LoadTyped(store, key, valueName, flags, kData);
  if (!entry) return false;
  uint32_t count = static_cast<uint32_t>(entry->bytes.size());
  if (buffer) {
    count = std::min(count, size);
    Tarnwick::String::MemCopy(buffer, entry->bytes.data(), count);
  }
  if (stored) *stored = count;
  return true;
}

bool SRegLoadPath(const char* key, const char* valueName, uint32_t flags, char* buffer, uint32_t size) {
  std::string path;
  {
    Store& store = TheStore();
    Tarnwick::Lock::ScopedMutex hold(store.lock.mutex);
    const RegistryEntry* entry = LoadTyped(store, key, valueName, flags, kData);
    if (!entry) return false;
    path = entry->bytes;
  }
  // The record is the path itself: it resolves while something is there.
  if (!buffer || path.empty() || path.find('\0') != std::string::npos || path.size() >= size ||
      Tarnwick::File::Exists(path.c_str()) == Tarnwick::File::kMissing)
    return false;
  Tarnwick::String::Copy(buffer, path.c_str(), size);
  return true;
}

bool SRegSaveValue(const char* key, const char* valueName, uint32_t flags, uint32_t value, bool /*unused*/) {
  return SaveEntry(key, valueName, flags, kNumber, value, {});
}

bool SRegSaveString(const char* key, const char* valueName, uint32_t flags, const char* text, bool /*unused*/) {
  return SaveEntry(key, valueName, flags, kText, 0, text ? text : "");
}

bool SRegSaveData(const char* key, const char* valueName, uint32_t flags, const void* data, uint32_t size,
                  bool /*unused*/) {
  if (!data && size) return false;
  return SaveEntry(key, valueName, flags, kData, 0, std::string(static_cast<const char*>(data), data ? size : 0));
}

bool SRegSavePath(const char* key, const char* valueName, uint32_t flags, const char* path, bool /*unused*/) {
  char absolute[Tarnwick::File::kPathBufferSize];
  if (!path || Tarnwick::File::Exists(path) == Tarnwick::File::kMissing ||
      !Tarnwick::File::MakeAbsolutePath(path, absolute, sizeof absolute, false))
    return false;
  return SaveEntry(key, valueName, flags, kData, 0, absolute);
}

bool SRegDeleteValue(const char* key, const char* valueName, uint32_t flags) {
  std::string fullKey, filePath;
  if (!CreateKey(key, valueName, flags, fullKey, filePath)) return true;
  Store& store = TheStore();
  Tarnwick::Lock::ScopedMutex hold(store.lock.mutex);
  if (RegistryEntry* entry = LoadRegistryEntry(store, fullKey, filePath)) entry->Clear();
  return true;
}

bool SRegDeleteKey(const char* key, uint32_t flags) {
  if (!key || !*key) return false;
  const std::string label = LabelOf(flags);
  const std::string prefix = label + "\\" + key + "\\";
  Store& store = TheStore();
  Tarnwick::Lock::ScopedMutex hold(store.lock.mutex);
  // The program's file is read first: its values are deleted too, not just
  // those loaded so far.
  const std::string_view keyPath(key);
  if (std::string filePath; FileOf(label, keyPath.substr(0, keyPath.find('\\')), filePath)) LoadFile(store, filePath);
  for (auto& [fullKey, entry] : store.entries) {
    if (Tarnwick::String::CompareI(fullKey.c_str(), prefix.c_str(), prefix.size()) == 0) entry.Clear();
  }
  return true;
}

void SRegDestroy() {
  Store& store = TheStore();
  Tarnwick::Lock::ScopedMutex hold(store.lock.mutex);
  // By "label\program" without regard to case: the writer, or none when the
  // file cannot be written (its values are lost with the cache).
  std::map<std::string, std::unique_ptr<PreferenceWriter>, CaseInsensitiveLess> writers;
  for (const auto& [fullKey, entry] : store.entries) {
    const size_t first = fullKey.find('\\');
    const size_t second = first == std::string::npos ? first : fullKey.find('\\', first + 1);
    if (second == std::string::npos) continue;
    const std::string part = fullKey.substr(0, second);
    auto writer = writers.find(part);
    if (writer == writers.end()) {
      auto opened = std::make_unique<PreferenceWriter>();
      const std::string label = fullKey.substr(0, first);
      std::string folder;
      if (!FileOf(label, std::string_view(fullKey).substr(first + 1, second - first - 1), opened->path) ||
          !FolderOf(label, folder) || !opened->Open(folder))
        opened.reset();
      writer = writers.emplace(part, std::move(opened)).first;
    }
    if (writer->second && entry.type != kNone) writer->second->Write(fullKey, entry);
  }
  store.entries.clear();
  store.loadedFiles.clear();
  for (auto& [part, writer] : writers) {
    if (writer) writer->Finish();
  }
}
