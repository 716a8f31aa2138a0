// Enumerating archives: the shared list-file entries, the archive
// enumerators in list and block order with their made-up directories, the
// directory enumerator, and the flat interface over them.
#include "Packages/Karvel/Files/Enumerate.h"

#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Files/FileAccess.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"
#include "Packages/Karvel/Tables/ListFile.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Lock.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <strings.h>

using System_SFile::ARCHIVEREC;
using System_SFile::ListfileEntry;

namespace System_SFile {

// Counts its users: only the first acquire loads the tables and fills the entries, and later ones
// share them. The count goes up even when the result is false, so every call needs its own
// ReleaseListfile.
bool ARCHIVEREC::AcquireListfile() {
  if (listfileAcquireCount++ <= 0) {
    InitializeTables();
    if (!listfile) {
      listfile = NewListfile();
      if (listfile) listfile->Init(handle);
    }
    if (listfile) {
      // The extended table is used only when there are no classic hash entries; an archive with
      // both is listed through the classic one.
      if (hashEntries.empty() && extendedHashTable) {
        AcquireListfileCompressedBlockHash();
      } else {
        AcquireListfileUncompressedBlockHash();
      }
    }
  }
  return listfileEntriesComplete;
}

// The last release drops the entries but keeps the list file object, so the next first acquire
// only has to fill the entries again.
void ARCHIVEREC::ReleaseListfile() {
  if (--listfileAcquireCount <= 0) {
    listfileEntries.clear();
    listfileEntriesComplete = false;
  }
}

}  // namespace System_SFile

namespace Tarnwick::Karvel {

namespace {

constexpr size_t kPathSize = 1024;

// Folds ASCII letters only and ignores the locale: 'Q' becomes 'q', while bytes above 0x7F stay as
// they are.
char FoldedByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Has to fold exactly as FoldedEqual does. Otherwise "Units" and "units" would compare equal yet
// hash apart, and the same directory would be reported twice.
size_t KVLEnumerator::FoldedHash::operator()(std::string_view text) const {
  size_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(FoldedByte(c))) * 1099511628211ull;
  return hash;
}

bool KVLEnumerator::FoldedEqual::operator()(std::string_view a, std::string_view b) const {
  // The size test comes first because this form of std::equal takes no end for b and would read
  // past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldedByte(x) == FoldedByte(y);
         });
}

// ---- The base ---------------------------------------------------------------------

Enumerator::Enumerator(uint64_t archive, const char* subPath, uint32_t flags)
    : m_record(System_SFile::GetArchivePtr(archive, true)), m_flags(flags) {
  SetSubpath(subPath);
}

// Runs after the derived destructor, so the record is still held while KVLEnumerator gives back
// the list.
Enumerator::~Enumerator() {
  if (m_record) m_record->RemoveInternalArchiveRef();
}

// An enumerator that keeps this version cannot be restarted: SFileResetArchiveEnumerator returns
// false and leaves the sub-path alone.
bool Enumerator::Reset(const char*) { return false; }

void Enumerator::SetSubpath(const char* subPath) {
  char path[kPathSize];
  String::MakeBackslashPath(subPath ? subPath : "", path, sizeof(path));
  // The closing backslash makes the prefix test stop at a folder boundary: "units" is kept as
  // "units\", which does not match "unitsold\a.txt". An empty path stays empty and matches every
  // name.
  if (path[0]) String::ForceTrailingSeparator(path, sizeof(path), '\\');
  m_subPath = path;
}

// ---- Archive enumerators ------------------------------------------------------------

KVLEnumerator::KVLEnumerator(uint64_t archive, const char* subPath, uint32_t flags)
    : Enumerator(archive, subPath, flags) {}

KVLEnumerator::~KVLEnumerator() {
  if (!m_record) return;
  // Pairs with the acquire in Initialize, also when that returned false. The lock is let go at the
  // end of this body, before the base destructor drops the reference to the record that holds the
  // mutex.
  Lock::ScopedMutex held(m_record->lock.mutex);
  m_record->ReleaseListfile();
}

void KVLEnumerator::RestartDirectories() {
  m_root.below.clear();
  // Clearing the tree leaves m_splitDirectory possibly pointing at a freed node. SIZE_MAX equals
  // no real position, so the next SynthesizeDirectories call sets the pointer again before using
  // it.
  m_splitPosition = SIZE_MAX;
}

bool KVLEnumerator::Initialize() {
  if (!m_record) return false;
  Lock::ScopedMutex held(m_record->lock.mutex);
  m_listLoaded = m_record->AcquireListfile();
  m_position = 0;
  // An incomplete list makes the open fail in this order, whereas block order carries on with the
  // names it has.
  return m_listLoaded;
}

bool KVLEnumerator::Reset(const char* subPath) {
  SetSubpath(subPath);
  RestartDirectories();
  m_position = 0;
  return true;
}

// A writer on another thread may be adding names meanwhile.
size_t KVLEnumerator::NameCount() const {
  if (!m_record) return 0;
  Lock::ScopedMutex held(m_record->lock.mutex);
  return m_record->listfileEntries.size();
}

ListfileEntry KVLEnumerator::NameAt(size_t index) const {
  // The entry is copied out under the lock, since a name added by another thread can move the
  // vector's elements.
  Lock::ScopedMutex held(m_record->lock.mutex);
  return m_record->listfileEntries[index];
}

// Returns one new directory per call, sub-path included, and an empty string when the name has no
// more. With no sub-path, "a\b\c.txt" gives "a", then "a\b", then empty; a following "a\b\d.txt"
// gives empty at once, as both are in the tree by then.
Tarnwick::string KVLEnumerator::SynthesizeDirectories(const char* name) {
  // The name's directories are its components below the root up to each
  // backslash, each returned the first time the walk from the root meets it.
  const std::string_view whole(name);
  // The walk state belongs to one list position. Repeated calls for the same entry go on from
  // m_splitOffset, and a new position starts again at the root, just behind the sub-path.
  if (m_splitPosition != m_position) {
    m_splitPosition = m_position;
    m_splitDirectory = &m_root;
    m_splitOffset = std::min(m_subPath.size(), whole.size());
    // A name with an empty first component below the root makes up none.
    if (whole.substr(m_splitOffset).starts_with('\\')) m_splitOffset = whole.size();
  }
  for (;;) {
    const size_t end = whole.find('\\', m_splitOffset);
    if (end == std::string_view::npos) {
      m_splitOffset = whole.size();
      return {};
    }
    const std::string_view component = whole.substr(m_splitOffset, end - m_splitOffset);
    m_splitOffset = end + 1;
    auto found = m_splitDirectory->below.find(component);
    if (found != m_splitDirectory->below.end()) {
      m_splitDirectory = found->second.get();
      continue;
    }
    auto made = m_splitDirectory->below.emplace(Tarnwick::string(component), std::make_unique<Directory>());
    m_splitDirectory = made.first->second.get();
    return Tarnwick::string(whole.substr(0, end));
  }
}

// Returns one item per call, written relative to the sub-path. m_position moves on only when an
// entry is finished, so a single entry can first yield several directories and then its own name.
int KVLEnumerator::Enumerate(char* buffer, unsigned long size) {
  const size_t count = NameCount();
  const size_t subLength = m_subPath.size();
  while (m_position < count) {
    const ListfileEntry entry = NameAt(m_position);
    if (entry.blockIndex == System_SFile::kNoBlockIndex ||
        (subLength && strncasecmp(entry.name, m_subPath.c_str(), subLength) != 0)) {
      ++m_position;
      continue;
    }
    if (m_flags & kEnumDirectories) {
      const Tarnwick::string directory = SynthesizeDirectories(entry.name);
      if (!directory.empty()) {
        const std::string_view below = std::string_view(directory).substr(std::min(subLength, directory.size()));
        // The terminating zero needs a byte too: size 4 holds "orc" but not "orcs". Jumping to the
        // count ends the enumeration instead of failing on the same name again.
        if (below.size() >= size) {
          m_position = count;
          return kEnumTooLong;
        }
        // Without recursion, "orc\base\x.txt" yields "orc" on one call. The next call meets
        // "orc\base" and drops the whole entry, because its file name lies at least as deep.
        if (!(m_flags & kEnumRecursive) && below.find('\\') != std::string_view::npos) {
          ++m_position;
          continue;
        }
        String::Copy(buffer, Tarnwick::string(below).c_str(), size);
        return kEnumDirectory;  // the same entry again next: a deeper directory or the name
      }
    }
    const char* below = entry.name + subLength;
    if (!(m_flags & (kEnumFiles | kEnumDeleteMarkers)) ||
        (!(m_flags & kEnumRecursive) && std::strchr(below, '\\'))) {
      ++m_position;
      continue;
    }
    int kind = kEnumFile;
    // Each name is looked up when it is reached. Only the deleted result is singled out; any other
    // result leaves the entry a file.
    if (System_SFile::GetFileBlockEntry(m_record->handle, entry.name, Util::Digest<16>::k_invalid, LookupFlags(),
                                        nullptr, nullptr, nullptr, nullptr, -1) == kFileDeleted) {
      if (!(m_flags & kEnumDeleteMarkers)) {
        ++m_position;
        continue;
      }
      kind = kEnumDeleteMarker;
    }
    if (std::strlen(below) >= size) {
      m_position = count;
      return kEnumTooLong;
    }
    String::Copy(buffer, below, size);
    ++m_position;
    return kind;
  }
  m_position = count;
  return m_listLoaded ? kEnumEnd : kEnumEndNoList;
}

bool KVLEnumeratorBlockOrder::Initialize() {
  if (!m_record) return false;
  Lock::ScopedMutex held(m_record->lock.mutex);
  m_listLoaded = m_record->AcquireListfile();
  m_byBlock.clear();
  for (const ListfileEntry& entry : m_record->listfileEntries) {
    if (entry.blockIndex != System_SFile::kNoBlockIndex) m_byBlock.push_back(entry);
  }
  // Several names can share a block. Ties are ordered by the address of the name, not its
  // spelling, and std::less gives unrelated pointers a consistent order, which std::sort needs.
  std::sort(m_byBlock.begin(), m_byBlock.end(), [](const ListfileEntry& a, const ListfileEntry& b) {
    return a.blockIndex != b.blockIndex ? a.blockIndex < b.blockIndex : std::less<const char*>()(a.name, b.name);
  });
  m_position = 0;
  return true;
}

// ---- The directory enumerator ---------------------------------------------------------

bool OnDiskEnumerator::Initialize() {
  char path[kPathSize];
  String::MakeUnivPath(m_subPath.c_str(), path, sizeof(path));
  // A missing path or a plain file makes the open fail.
  if (File::Exists(path) != File::kIsDirectory) return false;
  return DoGlob(path, nullptr);
}

bool OnDiskEnumerator::DoGlob(const char* path, bool* grew) {
  const size_t before = m_directories.size();
  const bool walked = File::ProcessDirFast(path, this, &DoGlobCallback, true);
  // Only growth of a queue that already held something is reported. Enumerate expands a directory
  // while it is still at the front, so any subdirectory found there counts.
  if (grew && before > 0 && m_directories.size() > before) *grew = true;
  return walked;
}

bool OnDiskEnumerator::DoGlobCallback(const File::ProcessDirParms& parms) {
  auto* self = static_cast<OnDiskEnumerator*>(parms.context);
  char path[kPathSize];
  String::MakeUnivPath(parms.directory, path, sizeof(path));
  Tarnwick::string full(path);
  // No separator is added here, which is why Enumerate passes the directory with "/" on its end.
  full += parms.name;
  (parms.isDirectory ? self->m_directories : self->m_files).push_back(std::move(full));
  return true;
}

// With both queues empty, the next Enumerate call returns kEnumEnd.
void OnDiskEnumerator::CancelParse() {
  m_files.clear();
  m_directories.clear();
}

bool OnDiskEnumerator::CopyBelow(const Tarnwick::string& path, char* buffer, unsigned long size) const {
  const std::string_view below = std::string_view(path).substr(std::min(m_subPath.size(), path.size()));
  if (below.size() >= size) return false;
  String::MakeBackslashPath(Tarnwick::string(below).c_str(), buffer, size);
  return true;
}

// Empties the file queue first, then takes the front directory, whose contents refill both queues
// when recursing. With file "x" and directory "a" holding "y", the results are "x", "a", "a\y".
int OnDiskEnumerator::Enumerate(char* buffer, unsigned long size) {
  for (;;) {
    while (m_files.empty()) {
      if (m_directories.empty()) return kEnumEnd;
      const Tarnwick::string directory = m_directories.front();
      bool grew = false;
      if (m_flags & kEnumRecursive) DoGlob((directory + "/").c_str(), &grew);
      if ((m_flags & kEnumDirectories) && !CopyBelow(directory, buffer, size)) {
        CancelParse();
        return kEnumTooLong;
      }
      m_directories.pop_front();
      // New subdirectories were appended at the back. Sorting turns "b", "a/c" into "a/c", "b", so
      // what lies below "a" comes before "b".
      if (grew) std::sort(m_directories.begin(), m_directories.end());
      if (m_flags & kEnumDirectories) return kEnumDirectory;
    }
    // Files that were not asked for are still taken off the queue, as directories are reached only
    // once it is empty.
    const bool report = (m_flags & kEnumFiles) != 0;
    if (report && !CopyBelow(m_files.front(), buffer, size)) {
      CancelParse();
      return kEnumTooLong;
    }
    m_files.pop_front();
    if (report) return kEnumFile;
  }
}

}  // namespace Tarnwick::Karvel

// ---- The flat interface ----------------------------------------------------------------

using namespace Tarnwick::Karvel;

bool SFileOpenArchiveEnumerator(uint64_t archive, const char* subPath, uint32_t flags, Enumerator** enumerator) {
  *enumerator = nullptr;
  System_SFile::ArchivePtr record(archive);
  if (!record) return false;
  char full[kPathSize];
  Tarnwick::String::JoinPath(full, sizeof(full), record->pathPrefix.c_str(), subPath ? subPath : "");
  // A view enumerates the archive it views below its own sub-path.
  if (record->parentHandle) return SFileOpenArchiveEnumerator(record->parentHandle, full, flags, enumerator);
  // Asking for delete markers alone is refused. A view never gets here; its flags are checked in
  // the call for its parent.
  if (!(flags & (kEnumFiles | kEnumDirectories))) {
    System_SFile::ReportError(kErrorInvalidParameter, "SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER");
    return false;
  }
  Enumerator* made = nullptr;
  // A record without an archive file is backed by a directory, where the block order flag has no
  // effect.
  if (!record->archiveFile) {
    made = new (std::nothrow) OnDiskEnumerator(archive, full, flags);
  } else if (flags & kEnumBlockOrder) {
    made = new (std::nothrow) KVLEnumeratorBlockOrder(archive, full, flags);
  } else {
    made = new (std::nothrow) KVLEnumerator(archive, full, flags);
  }
  if (!made) return false;
  if (!made->Initialize()) {
    // Deleting also gives back the archive reference and any list acquire the failed Initialize
    // made.
    delete made;
    return false;
  }
  *enumerator = made;
  return true;
}

int SFileEnumerateArchive(Enumerator* enumerator, char* buffer, unsigned long size) {
  return enumerator ? enumerator->Enumerate(buffer, size) : kEnumEnd;
}

bool SFileResetArchiveEnumerator(Enumerator* enumerator, const char* subPath) {
  if (!enumerator || !enumerator->Reset(subPath)) return false;
  enumerator->SetSubpath(subPath);
  return true;
}

bool SFileCloseArchiveEnumerator(Enumerator* enumerator) {
  delete enumerator;
  return true;
}

bool SFileArchiveCanEnumerate(uint64_t archive) {
  System_SFile::ArchivePtr record(archive);
  if (!record) return false;
  // A view answers true without asking its parent. Otherwise the header's counts decide, so no
  // list has to be loaded.
  if (record->parentHandle) return true;
  return record->header.hashTableCount > 0 && record->header.blockTableCount > 0;
}
