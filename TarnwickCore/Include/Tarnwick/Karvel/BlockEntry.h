// System_SFile::BLOCKENTRY — where and how one file of an archive is stored,
// as the engine keeps it in memory, and the block flags that say how.
//
// The on-disk block table holds 16-byte entries with 32-bit fields; the
// engine widens each one to this record, which also carries the file's
// attributes (time, CRC, MD5, delta flag). Callers of the file interface read
// it (file details, open files), so it is part of the engine's interface
// although it lives beside the engine's internals.
//
// Positions are relative to the start of the archive, not of its file.
#pragma once

#include "Tarnwick/Util/Digest.h"

#include <cstdint>

namespace System_SFile {

struct BLOCKENTRY {
  uint64_t position;    // of the file's stored data, from the archive start
  uint64_t storedSize;  // bytes the data occupies (without an MD5 list)
  uint64_t fileSize;    // bytes of the file itself
  uint32_t flags;       // kBlock... below
  uint64_t fileTime;    // as stored in "(attributes)"
  uint32_t crc;
  Tarnwick::Util::Digest<16> md5;
  bool md5Check;  // an MD5 registered for the file's signature awaits checking
  bool isDelta;   // the file is stored as a patch of an earlier one
};

// Block flags.
inline constexpr uint32_t kBlockImplode = 0x00000100;     // every sector PKWARE-imploded
inline constexpr uint32_t kBlockCompressed = 0x00000200;  // sectors lead with a type byte
inline constexpr uint32_t kBlockSectored = 0x0000FF00;    // mask: stored in sectors
inline constexpr uint32_t kBlockEncrypted = 0x00010000;
inline constexpr uint32_t kBlockFixKey = 0x00020000;        // key adjusted by position and size
inline constexpr uint32_t kBlockEncryptedMask = 0x000F0000; // mask: encrypted
inline constexpr uint32_t kBlockDelta = 0x00100000;
inline constexpr uint32_t kBlockDeltaMask = 0x00F00000;     // mask: a delta file
inline constexpr uint32_t kBlockStoredForms = 0x001FFF00;   // none of these: stored plain
inline constexpr uint32_t kBlockSingleUnit = 0x01000000;    // the whole file is one sector
inline constexpr uint32_t kBlockDeleteMarker = 0x02000000;  // the name is deleted in this archive
inline constexpr uint32_t kBlockSectorChecksums = 0x04000000;
inline constexpr uint32_t kBlockExists = 0x80000000;

// Block indices with a meaning of their own (open parameters, handle records).
inline constexpr uint32_t kNoBlockIndex = 0xFFFFFFFF;        // opened without a block-table index
inline constexpr uint32_t kUserDataBlockIndex = 0xFFFFFFFE;  // the "(user data)" pseudo-file

}  // namespace System_SFile
