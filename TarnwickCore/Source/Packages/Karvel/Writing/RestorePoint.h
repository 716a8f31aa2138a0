// System_SFile::ArchiveCheckpoint — restore points: a side file beside an
// archive file that keeps a copy of the two regions a writing phase
// overwrites, so that a change cut short (the process killed, the archive
// abandoned) is undone by the next open by path.
//
// The regions are the archive header and the tail from
// `ARCHIVEREC::GetRestoreTailOffset` to the archive end: the internal files
// and the tables behind them. Everything else that a writing phase writes is
// space no committed table names (see WriteReservation.h).
//
// File: the archive file's name followed by ".writeCacheBackup", all numbers
// little-endian:
//   0        u64 header position   positions in the archive file, so the
//   8        u32 header length H   file can be applied without knowing
//   12       u64 tail position     where the archive starts
//   20       u32 tail length T
//   24       H header bytes, then T tail bytes
//   24+H+T   MD5 of bytes 0 to 24+H+T-1
// It is valid only when it is exactly 40 + H + T bytes long and its digest
// matches; the head and the digest are written after the data, so a restore
// point whose making was cut short is never applied.
//
// Lifecycle: made once per writing phase before its first change (the
// exclusive open refuses to replace one that is there), applied and removed
// by the next open by path, deleted when the record of a committed phase is
// destroyed. One that fails its checks is deleted without being applied; a
// valid one whose writing back failed is kept, since it is then the only copy
// of the last committed header and tail.
//
// Nothing here pushes error records of its own; the file layer's failures
// push theirs.
#pragma once

#include "Tarnwick/String.h"

#include <cstdint>

class HSFILERecord;

namespace System_SFile {
struct ARCHIVEREC;
}

namespace System_SFile::ArchiveCheckpoint {

inline constexpr const char* kRestorePointSuffix = ".writeCacheBackup";

// True when the record has an archive file with a name, has no finaliser
// installed yet and was opened with open flag 0x10.
bool CanCreateRestorePoint(const ARCHIVEREC* record);
// out := the archive file's name followed by ".writeCacheBackup".
void GetRestorePointName(Tarnwick::string& out, const char* archiveFileName);
// Makes the restore point of the record's archive file; true when it was
// written whole. False leaves no file behind (and an existing restore point
// unchanged).
bool CreateRestorePoint(ARCHIVEREC* record);
// Writes a valid restore point found beside the archive file back into it,
// cuts the file to the saved archive end, flushes, and removes the restore
// point. True when the archive file was restored and flushed; false, with
// nothing changed, when there is none or it fails its checks.
bool ApplyRestorePoint(HSFILERecord* archiveFile);
// Deletes the restore point of that archive file name, when there is one.
void DeleteRestorePoint(const char* archiveFileName);

}  // namespace System_SFile::ArchiveCheckpoint
