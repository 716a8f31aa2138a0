// Tarnwick::Karvel::ArchiveOptions — the creation options of an archive,
// which every open archive also keeps a copy of (its sector size among them),
// and ArchiveOptionsEx, the options of the creator that makes the archive
// file itself (Tarnwick/Karvel/SFile.h, `SFileCreateArchive`).
#pragma once

#include "Tarnwick/File.h"

#include <cstdint>

namespace Tarnwick::Karvel {

struct ArchiveOptions {
  // Bytes per sector of data stored in sectors; a power of two, at least 512.
  uint32_t sectorSize = 16384;
  uint32_t reserved = 0;  // copied with the options, not interpreted
  bool tablesCompressed = false;
  // A version-3 archive (208-byte header) even without MD5 chunks.
  bool extendedTables = false;
  // The MD5 chunk size; above 0 every chunk of stored data is followed by
  // its MD5 and the archive is version 3.
  int32_t md5Frequency = 0;
  bool truncateAtCommit = true;  // set the archive file's size at commit
  // With truncation on, the file's size at commit is at least this.
  uint64_t minimumFileSizeAtCommit = 0;
};

struct ArchiveOptionsEx {
  int priority = 0;
  // Bytes of user data reserved in front of the archive; 0 for none.
  uint32_t userDataSize = 0;
  // File-layer mode bits ORed with read, write and create-and-truncate when
  // the archive file is created; kOpenPreallocFast or kOpenPreallocSlow ask
  // for `preallocation`.
  uint32_t fileMode = 0;
  ArchiveOptions options{};
  File::PreallocParms preallocation{};
};

}  // namespace Tarnwick::Karvel
