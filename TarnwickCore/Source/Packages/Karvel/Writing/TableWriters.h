// System_SFile — the writers of an archive's tables, used by the commit of
// a written archive (`ARCHIVEREC::WriteArchiveChanges`, CommitChanges.cpp).
//
// Table writers build the table in a buffer, compress it when the archive's
// tables were found compressed (zlib), encrypt it with its fixed key, write
// it through the archive file (positions relative to the archive start) and
// record position, count, stored size and MD5 in the record's header copy.
// Tables written with relocation go to fresh space at the append position,
// the extended ones first, then hash, block and high-word tables, each right
// behind the one before (a reader of an older version derives the stored
// sizes from the next table's position). Failures write a line beginning
// with "*** " to the engine's diagnostics and return false.
#pragma once

#include "Packages/Karvel/Archive/ArchiveRecord.h"

#include <cstdint>

namespace System_SFile {

// Drops block entries that neither exist nor own space, renumbering the
// others; hash entries and list-file entries follow their blocks, and those
// of blocks without the exists flag are dropped (a hash entry becomes a
// deleted one, a list-file entry loses its block index).
void CompactBlockTable(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex);

// The classic table writers. With `relocate` the table goes to fresh space at
// the append position and the archive size becomes its end; without, it is
// rewritten where the header says, only when it fits in the recorded size.
bool WriteHashTable(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex);
// Sets `needsHighWords` when a position does not fit in 32 bits (which a
// version-0 archive cannot record: false).
bool WriteBlockTable(ARCHIVEREC& record, bool& needsHighWords, bool relocate) TW_REQUIRES(record.lock.mutex);
bool WriteExtendedBlockTable(ARCHIVEREC& record, bool relocate) TW_REQUIRES(record.lock.mutex);
// The extended tables, each in its envelope and followed by its MD5 list
// when the archive has MD5 chunks.
bool WriteBitPackedHashTable(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex);
bool WriteBitPackedBlockTable(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex);
// Writes the MD5 of each `md5ChunkSize`-byte chunk of `data` (16 bytes each)
// at `position` of the file.
bool WriteMD5List(HSFILERecord* file, const uint8_t* data, int64_t position, int64_t length, int32_t md5ChunkSize);

// Rewrites the classic block table (and the high-word table) in place and
// flushes.
bool WriteArchiveBlockTable(ARCHIVEREC* record) TW_REQUIRES(record->lock.mutex);
// Drops one internal reference to the record; false for none.
bool ReleaseArchivePtr(ARCHIVEREC* record);

}  // namespace System_SFile
