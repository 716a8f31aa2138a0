// The file-system stack below the streaming layer. The files of the storage
// system itself (partial files, their ".lock" and ".meta" files) and the
// disk tests of the streaming API go here, so that a name in the manifest
// never turns them into streamed files.
#pragma once

#include "System/File/FileStack.h"

#include "Tarnwick/File.h"

namespace Tarnwick::Streaming::LowerStack {

// The process-wide stack without the streaming layer (the whole stack when
// the layer is not pushed).
inline File::FileSystemPtr Get() { return File::GetFilesystem<true>(); }

// Deletes the file at the path on that stack.
inline bool Delete(const char* path) {
  System_File::Stacked::FileParms parms;
  parms.op = System_File::Stacked::kOpUnlink;
  parms.path = path;
  return System_File::Stacked::Execute(Get(), &parms);
}

// Ends the record's file at the offset (from the start) on that stack.
inline bool SetEOF(File::StreamRecord* record, int64_t offset) {
  System_File::Stacked::FileParms parms;
  parms.op = System_File::Stacked::kOpSetEOF;
  parms.stream = record;
  parms.offset = offset;
  parms.origin = File::kFromStart;
  return System_File::Stacked::Execute(Get(), &parms);
}

// Creates the folders above the file's path on that stack.
inline bool EnsureFileDirectoryExists(const char* path) {
  char folder[File::kPathBufferSize];
  String::SplitPath(path, folder, sizeof folder, nullptr, 0);
  if (!folder[0]) return true;
  System_File::Stacked::FileParms parms;
  parms.op = System_File::Stacked::kOpMkdir;
  parms.path = folder;
  parms.createParents = 1;
  parms.clearUmask = 0;
  return System_File::Stacked::Execute(Get(), &parms);
}

}  // namespace Tarnwick::Streaming::LowerStack
