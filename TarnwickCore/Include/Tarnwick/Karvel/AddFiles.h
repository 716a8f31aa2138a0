// SFileAddFiles — many plain files stored into an archive in one call, with
// every core at work.
//
// Result: the files are stored in the order given, each exactly as
// `SFileCreateFile` with the given flags and `SFileWriteFile` of all its
// bytes store it, so the archive is byte for byte the one those calls make
// one file after the other.
//
// How: the engine's task threads read the files ahead, code their sectors
// (a large file's on several threads at once) and compute each file's
// CRC-32 and MD5, while the calling thread creates the files and writes the
// coded bytes in order. At most a few dozen MiB of file data are in flight,
// whatever the sizes of the files.
//
// Threads: call it on the thread that writes the archive; no other thread
// may change the archive meanwhile. The report runs on the calling thread,
// once per file and in order, right after the file is done, so the engine's
// last-error word still holds the failure of a file reported as not stored.
//
// Failure: a file that cannot be read (gone, not a regular file, 4 GiB or
// more, shorter than when the call began) or stored is reported and left
// out (one cut short is taken out of the archive again); the others go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Tarnwick::Karvel {

// A plain file to store: where it is read and the name it gets.
struct FileToAdd {
  std::string path;
  std::string name;
};

enum class AddOutcome {
  kAdded,
  kUnreadable,  // not a regular file (links are not followed), or its bytes could not be read
  kTooLarge,    // 4 GiB or more
  kNotCreated,  // the archive refused the name (`SFileCreateFile` failed)
  kNotWritten,  // the archive could not take its bytes
};

// Called with the index of the file in the list.
using AddReport = std::function<void(size_t index, AddOutcome outcome)>;

}  // namespace Tarnwick::Karvel

// Stores the files into an archive open for writing (see above). True when
// every file was stored; false also for an archive handle that names none.
bool SFileAddFiles(uint64_t archive, const std::vector<Tarnwick::Karvel::FileToAdd>& files, uint32_t flags,
                   const Tarnwick::Karvel::AddReport& report);
