// Inode ids of paths: the identity of a file for the manifest's file map and
// the storage units. Paths that name the same file on the target (whose file
// system ignores case) get the same id: the canonical form is universal,
// absolute, without a trailing separator and in lower case. Ids count from 1
// in order of first sight and are never reused, not even after the maps are
// emptied, so an id left over from an earlier streaming session names
// nothing of a later one.
#include "System/File/FileStack.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Streaming.h"

namespace System_File {
namespace {

uint32_t s_lastInode = 0;  // under the inode mutex

// The canonical form of a path; empty when it cannot be made absolute.
Tarnwick::string Canonical(const char* path) {
  char absolute[Tarnwick::File::kPathBufferSize];
  if (!Tarnwick::File::MakeAbsolutePath(path, absolute, sizeof absolute, false)) return {};
  Tarnwick::string text(absolute);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

}  // namespace

int32_t GetInode(const char* path) {
  if (!path || !*path) return 0;
  Tarnwick::Lock::ScopedMutex hold(UsingInode::Mutex());
  if (!s_Inode) s_Inode = new InodeMap;
  if (!s_InodeTracker) s_InodeTracker = new InodeMap;
  // Only an absolute text always names the same file: a relative one is
  // looked at afresh against the working directory of the moment.
  const bool absolute = path[0] == '/' || path[0] == '\\';
  if (absolute) {
    if (auto found = s_Inode->find(path); found != s_Inode->end()) return static_cast<int32_t>(found->second);
  }
  Tarnwick::string canonical = Canonical(path);
  if (canonical.empty()) return 0;
  uint32_t id;
  if (auto found = s_InodeTracker->find(canonical); found != s_InodeTracker->end()) {
    id = found->second;
  } else {
    id = ++s_lastInode;
    s_InodeTracker->emplace(std::move(canonical), id);
  }
  if (absolute) s_Inode->emplace(path, id);
  return static_cast<int32_t>(id);
}

}  // namespace System_File
