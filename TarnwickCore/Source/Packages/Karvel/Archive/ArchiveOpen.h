// System_SFile — making archive records and filling them from an archive
// file: the header search, the header checks and the opener's finish.
//
// An archive is a byte range of its file that starts at a multiple of 512
// bytes, possibly behind a user-data block that points at it. The opener
// looks for its header in 4096-byte windows, 512 bytes at a time, follows
// user-data headers, checks each candidate header in a fixed order, derives
// the fields older header versions lack, and leaves the record with the
// archive's start, end, sector size and settings. From then on every read
// through the record's archive file is relative to the archive start.
//
// Failures store their code in the engine's last-error word and push their
// message with the record's name: 108 no usable header, 2100 data not local
// or an HTTP error, 2200 tables not loadable. A header that fails a check is
// no header: the search goes on.
#pragma once

#include <cstdint>

namespace System_SFile {

struct ARCHIVEREC;

// A zero-filled record with the priority and the next subpriority, placed
// in a slot with the open's reference. Null, reported as "<function> -
// SFILE_ERROR_INVALID_PARAMETER - <what>" (87) for a priority outside
// 0-65535, or as "<function> - Out of Archive Handles - <what>" (2201, the
// calling thread's file-layer error, not the engine's word) when no slot is
// free.
ARCHIVEREC* NewArchiveRecord(int priority, const char* function, const char* what);

// Fills a record that is in its slot and has its handle, priority, name,
// open flags and archive file (archive start and end 0) from the archive
// file; `*handle` receives the record's handle. On failure the caller drops
// the record.
bool s_OpenArchive(ARCHIVEREC* record, uint32_t flags, uint64_t* handle);

// Opens a directory as an archive whose files are the directory's files: a
// record with no header, no tables and the directory's absolute path (in
// backslash form, ending in one) as its path prefix.
bool OpenDirectPathAsArchive(const char* path, int priority, uint32_t flags, uint64_t* handle);

}  // namespace System_SFile
