// System_SFile — changing archives: creating them, preparing an opened one
// for its first change, putting names into the classic hash table and taking
// them out, opening new files for writing, and copying files between
// archives.
//
// A writing phase starts with the archive's creation or with the first
// change of an archive opened with kArchiveWritable (`PrepareArchiveForWriting`)
// and ends with its commit, which the finaliser runs when the last reference
// to the record goes (WriteReservation.h has the space rules in between).
// During the phase the tables exist only in memory: a created file's entry
// is in the hash and block tables from `SFileCreateFile` on, with position
// -1 and stored size 0 until its writer places and finishes it; a deleted
// file's entry loses its exists flag but keeps its space until the commit.
//
// The list of names. A writing phase holds the record's list file acquired
// from its start to the commit, so that every name created in the phase is
// kept for "(listfile)" and the hash table can always be rebuilt larger: a
// rebuild finds every entry's name through the list, and fails when one is
// missing (an archive whose names are not all known cannot grow its table).
//
// Locks: everything here runs under the record lock, which the callers hold
// (`ArchivePtrLocked`); space is handed out under the reservation lock.
#pragma once

#include "Packages/Karvel/Archive/ArchiveRecord.h"

#include <cstdint>

class HSFILERecord;

namespace System_SFile {

// The bits of `SFileCreateFile`'s flags that are open flags of the new file
// (write, lock layer, raw); the rest are creation choices and block flags.
inline constexpr uint32_t kHandleFlagsMask = 0x424;

// Takes the handle flags out of `flags` and returns them.
uint32_t SeparateHandleFlags(uint32_t& flags);

// Makes an archive opened with kArchiveWritable writable, the first time it
// is changed: loads its tables, makes its restore point, seeds its write
// reservations, acquires its list file until the commit, drops the old
// "(attributes)", "(signature)" and "(listfile)" (the commit writes new
// ones), clears the archive's magic so that an interrupted change does not
// open as an archive until the restore point is applied, and installs the
// finaliser. True at once for an archive prepared before (or created) and
// for a directory-backed archive; false without kArchiveWritable.
bool PrepareArchiveForWriting(ARCHIVEREC* record) TW_REQUIRES(record->lock.mutex);

// Puts a name into the classic hash table at the first deleted or empty slot
// of its probe and appends `entry` as block `blockIndex`. A full table is
// rebuilt once at twice its size (at least 65536 entries) first. False, with
// a diagnostic line, when the name cannot be placed.
bool SetupHashEntry(ArchivePtrLocked& record, const char* name, const BLOCKENTRY& entry, uint32_t blockIndex);

// Rebuilds the classic hash table with `newSize` entries (a power of two),
// every entry placed again from its name in the list file. False, with the
// old table left as it was, when an entry's name is not in the list or the
// new table cannot hold every entry.
bool RebuildHashTable(ARCHIVEREC* record, uint32_t newSize) TW_REQUIRES(record->lock.mutex);

// Removes a name from the tables: its list-file entries, its hash entry
// (empty when the next slot of the probe is empty, else deleted, so probe
// chains through it stay whole) together with any other entry of the name
// for the same language and platform (a damaged table's), and the exists
// flag of each block they named that no other entry still names; a block's
// space is given back when it was the last appended, else it stays the
// block's until the commit. With `hashIndex` kHashEntryEmpty the name is
// searched first (neutral entries allowed). False when it is not found.
bool InternalDeleteFile(ARCHIVEREC* record, const char* name, uint32_t hashIndex) TW_REQUIRES(record->lock.mutex);
// Before a replace deletes the file of `name`: remembers it for the commit,
// which names it again when the file created as block `newBlock` is never
// finished (see `ARCHIVEREC::replacedFiles`).
void KeepReplacedFile(ARCHIVEREC& record, const char* name, uint32_t newBlock) TW_REQUIRES(record.lock.mutex);

// Whether two names are the same entry name: equal after the name hashes'
// own folding (ASCII case, '/' as '\').
bool SameEntryName(const char* a, const char* b);

// Writes the record's user-data header at offset 0 of its archive file and
// places the archive behind the user data: archive start, archive end and
// the user-data fields. With MD5 chunks the area in front of the archive is
// announced with room for its MD5 list. False for an MD5 chunk size from 1
// to 511, sizes beyond 32 bits, or a failed write.
bool s_CreateUserDataSection(ARCHIVEREC*& record, uint32_t size);

// Gives a file being copied raw the source's block entry (sizes, flags,
// time, CRC, MD5, check and delta flags), keeping its own position and
// block index, in its handle and in its archive's block table.
void SetBlockEntryForRawCopy(HSFILERecord* destination, HSFILERecord* source);

// The slow copy: the source's bytes from `start` on, read through its layers
// and written as a new file `name` of the destination (flags of
// `SFileCreateFile`), optionally with the source's file time. A copy that
// fails after the new file was created deletes it again.
bool InternalCopyFileSlow(HSFILERecord* source, uint64_t destination, const char* name, uint32_t flags,
                          bool copyTime, int64_t start);

}  // namespace System_SFile

namespace System_Karvel {

// Creates and opens a plain file: read and write, created and truncated
// with flag 0x1 (kCreateReplace), else created exclusively; the lock layer
// with flag 0x20. `*file` is a new heap handle, null on failure.
void CreateDiskFile(const char* path, uint32_t flags, const char* secondPath, System_SFile::ARCHIVEREC* record,
                    HSFILERecord** file);

// Opens a new file of an archive for writing through the archive file layer,
// with the checksum layer when the archive's checksum flags ask for it (not
// for raw files), the lock layer with handle flag 0x20 and the delta layer
// for delta files; MD5-block verification is set up when the archive has MD5
// chunks and the entry claims any bytes. `*file` is null on failure.
void CreateArchiveFile(const char* name, System_SFile::ARCHIVEREC* record, uint32_t handleFlags,
                       const System_SFile::BLOCKENTRY& entry, uint32_t blockIndex, HSFILERecord** file);

// A nameless writable file that runs the archive's encoding of a file but
// belongs to no archive (it holds no reference on the record). `*file` is
// null on failure.
void OpenKarvelCompression(System_SFile::ARCHIVEREC* record, const System_SFile::BLOCKENTRY& entry,
                           uint32_t handleFlags, HSFILERecord** file);

// Opens the record's user data as the pseudo-file "(user data)": writable
// in a writable archive, positioned from the archive start (so its data
// position reaches back to byte 12 of the file). `*file` is null, with
// error 104, when the archive has no user data.
void OpenUserDataFile(System_SFile::ARCHIVEREC* record, HSFILERecord** file);

// The fast copy: the source's stored bytes copied unchanged into a new file
// of the destination that takes the source's entry. The destination's
// checksum flags are 0 while the copy runs, so the new file gets no
// checksum layer over bytes that are already encoded.
bool CopyFileFast(HSFILERecord* source, uint64_t destination, const char* name, uint32_t flags);

}  // namespace System_Karvel

// Creates the folders that hold `path` and then the plain file (`flags` as
// for `SFileCreateFile`); `secondPath` and `record` are not read. 1006 in
// the last-error word on failure.
bool SFileCreateFileDirectToFileSystem(const char* path, const char* secondPath, System_SFile::ARCHIVEREC* record,
                                       uint32_t flags, HSFILERecord** file);
