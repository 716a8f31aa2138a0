// The composite directory operations of the file interface: ordered
// directory processing, emptiness, tree removal and making a file's
// directories. They are built from the single-directory walk and run every
// step through the whole stack.
#include "System/File/PosixLayer.h"

#include "Tarnwick/String.h"

#include <vector>

namespace Tarnwick::File {

namespace {

struct OrderedWalk {
  const char* path;  // as the caller passed it
  void* context;
  ProcessDirCallback callback;
  std::vector<Tarnwick::string, Memory::AllocSTL<Tarnwick::string>> directories;
};

// Files go to the caller at once; directories wait until the walk is done.
bool FilesFirst(const ProcessDirParms& entry) {
  auto* walk = static_cast<OrderedWalk*>(entry.context);
  if (entry.isDirectory) {
    walk->directories.emplace_back(entry.name);
    return true;
  }
  return walk->callback(ProcessDirParms{walk->path, entry.name, walk->context, false});
}

struct Removal {
  bool ok;
  bool clearReadOnly;
};

// Removes one entry (a directory with everything in it), never stopping the
// walk: what can go, goes.
bool RemoveEntry(const ProcessDirParms& entry) {
  auto* removal = static_cast<Removal*>(entry.context);
  char child[kPathBufferSize];
  const int length = String::Format(child, sizeof child, entry.isDirectory ? "%s%s/" : "%s%s", entry.directory,
                                    entry.name);
  if (length < 0 || static_cast<size_t>(length) >= sizeof child) {
    removal->ok = false;  // never act on a cut path
    return true;
  }
  if (entry.isDirectory) {
    ProcessDirFast(child, removal, &RemoveEntry, true);
    if (!RemoveDirectory(child)) removal->ok = false;
  } else {
    if (removal->clearReadOnly) SetAttributes(child, kAttributeFile);
    if (!Delete(child)) removal->ok = false;
  }
  return true;
}

bool RefuseEntry(const ProcessDirParms&) { return false; }

}  // namespace

bool ProcessDir(const char* path, void* context, ProcessDirCallback callback, bool noFollowLinks) {
  if (!callback) return ProcessDirFast(path, context, callback, noFollowLinks);
  OrderedWalk walk{path, context, callback, {}};
  if (!ProcessDirFast(path, &walk, &FilesFirst, noFollowLinks)) return false;
  for (const Tarnwick::string& name : walk.directories) {
    if (!callback(ProcessDirParms{path, name.c_str(), context, true})) return false;
  }
  return true;
}

bool IsDirectoryEmpty(const char* path) { return ProcessDirFast(path, nullptr, &RefuseEntry, true); }

bool RemoveDirectoryContents(const char* path, bool clearReadOnly) {
  if (Exists(path) != kIsDirectory) return false;
  char directory[kPathBufferSize];
  const size_t length = String::Length(path);
  const bool hasSeparator = length && (path[length - 1] == '/' || path[length - 1] == '\\');
  if (length + (hasSeparator ? 0 : 1) >= sizeof directory) return System_File::BadArgument();
  String::Copy(directory, path, sizeof directory);
  String::ForceTrailingSeparator(directory, sizeof directory, 0);
  Removal removal{true, clearReadOnly};
  // Links are removed, never followed: the removal stays inside the tree.
  return ProcessDirFast(directory, &removal, &RemoveEntry, true) && removal.ok;
}

bool RemoveDirectoryAndContents(const char* path, bool clearReadOnly) {
  return RemoveDirectoryContents(path, clearReadOnly) && RemoveDirectory(path);
}

bool EnsureFileDirectoryExists(const char* path) {
  if (String::Length(path) >= kPathBufferSize) return System_File::BadArgument();
  char directory[kPathBufferSize] = {};
  String::SplitPath(path, directory, sizeof directory, nullptr, 0);
  if (!directory[0]) return true;
  const FileSystemPtr below = GetFilesystem<true>();
  if (Exists(below, directory) == kIsDirectory) return true;
  // A directory made meanwhile by someone else, or a file of that name,
  // counts: the caller's open will tell.
  return CreateDirectory(directory, true, true) || Exists(below, directory) != kMissing;
}

}  // namespace Tarnwick::File
