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

#include "Tarnwick/String.h"

#include <cstdint>

namespace System_SFile {

struct ARCHIVEREC;

// A zero-filled record with the priority and the next subpriority, placed in
// a slot with the open's reference. Null when no slot is free (the record is
// freed again); the caller reports 2201.
ARCHIVEREC* NewArchiveRecord(int priority);

// Whether a priority fits in a handle (0-65535).
bool IsValidPriority(int priority);

// Reports that no slot was free: 2201 as the calling thread's file-layer
// error (not the engine's word) and the formatted message on its stack.
void ReportOutOfHandles(const char* format, ...) TARNWICK_PRINTF(1, 2);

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
