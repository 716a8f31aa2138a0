// System_SFile — an archive's tables: loading them once (the classic hash,
// block and hi-block tables, or the extended tables in their place),
// reducing a record to an empty archive when they cannot be loaded, and
// finding a name's entry in the classic hash table.
//
// The classic hash table maps a name, through three hashes, and a
// language/platform pair to a block index; its size is a power of two and a
// probe walks it from the name's start slot until an empty entry, past
// deleted ones. The block table says where each file's data lies (relative
// to the archive start) and how it is stored; the hi-block table adds bits
// 32-47 of each position.
//
// Every count and size read from the header is checked before it sizes an
// allocation: the hash count must be a power of two, each table's full size
// must fit in 32 bits, and a table's stored bytes must lie in the archive
// file and be able to hold it. So must the stored data of every block entry
// that the loaded table holds. A table that fails leaves an empty archive.
#pragma once

#include "Packages/Karvel/Archive/ArchiveRecord.h"

#include <cstdint>
#include <cstring>

namespace System_SFile {

// The hash entry of a name, or kHashEntryEmpty. An entry of the record's
// locale and platform is taken at once; with `allowNeutral`, otherwise the
// last entry in probe order whose locale and platform are each 0 or the
// record's. Loads the tables first.
uint32_t SearchHashTable(ARCHIVEREC* record, const char* name, bool allowNeutral);

// The block index of a name through whichever table the record has (the
// extended hash table when there is no classic one), neutral entries
// allowed; kNoBlockIndex when it is not there. Loads the tables first.
uint32_t LookUpBlockIndex(ARCHIVEREC* record, const char* name);

// Makes the record an empty archive: no block entries, no extended tables,
// `hashCount` empty hash entries, the MD5 map built (empty) and the tables
// marked initialised.
void ClearTables(ARCHIVEREC* record, uint32_t hashCount) TW_REQUIRES(record->lock.mutex);

// The position of a named file's data, kNoOffset when the name is not found.
inline constexpr int64_t kNoOffset = INT64_MAX;
int64_t GetOffset(ARCHIVEREC* record, const char* name);

// The hash-table size a table of `blockCount` block entries is rebuilt with:
// 65536 from 32768 to 65535 entries, else the smallest power of two from 4
// on that is not below 4m/3.
uint32_t RebuiltHashTableSize(uint32_t blockCount);

// The bytes a file's stored data occupies in its archive file together with
// its MD5 list (one 16-byte MD5 per chunk of the archive's MD5 chunk size).
int64_t GetStreamedFileSize(int64_t storedSize, uint64_t archive);

// The most a compressed table expands: the table writers compress with
// zlib, which never produces more than 1032 bytes per input byte. A size
// that would need more cannot describe one of their tables.
inline constexpr uint64_t kMaxTableExpansion = 1032;

// A digest field of the header as a digest value.
inline Tarnwick::Util::Digest<16> AsDigest(const uint8_t (&bytes)[16]) {
  Tarnwick::Util::Digest<16> digest;
  std::memcpy(digest.bytes, bytes, sizeof(digest.bytes));
  return digest;
}

// ---- The extended tables (their own source) ----

// Loads and builds the extended hash and block tables into the record. False
// leaves no extended table behind; the classic tables are loaded instead.
bool LoadExtendedTables(ARCHIVEREC* record) TW_REQUIRES(record->lock.mutex);
// Replaces the classic tables of an archive opened with
// kArchiveExtendedTables by extended ones built from them and the list file.
// A list file that is missing or does not account for every entry leaves
// the classic hash table in place, so no file is lost.
void ConvertToExtendedTables(ARCHIVEREC* record) TW_REQUIRES(record->lock.mutex);

}  // namespace System_SFile
