// The commit of a written archive, `ARCHIVEREC::WriteArchiveChanges`.
//
// It runs once, from the last release of the record, on the thread that
// releases it; no file of the archive is open then. It writes, in order and
// each into fresh space at the append position:
//   "(listfile)"    the names, sorted as the list-file entries order them,
//                   each followed by CR LF
//   "(attributes)"  CRCs, times, MD5s and delta bits of every block, when any
//                   is set
//   the extended hash and block tables (version 2 and later, when there are
//                   names and they can be built), then the classic hash,
//                   block and high-word tables
//   the header      last: until it is written the file still holds the header
//                   and tables of the last commit (or, for a file being
//                   written, the zeroed magic that makes its restore point
//                   apply)
// then sets the file's size to the new archive end and flushes. A step runs
// only when the ones before it succeeded; failures write lines beginning with
// "*** " to the engine's diagnostics and make the result false. The list
// file acquired for writing is released in every case.
//
// Two things keep an archive whose phase came to nothing as it was. A phase
// that changed nothing the tables say (every change refused, or undone like a
// copy that failed after its file was created) commits nothing: its restore
// point is applied, so the file is byte for byte what it was. And a commit
// that fails applies the restore point at once, so the archive opens as it
// was before the phase rather than not at all.
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/Diagnostics.h"
#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Files/ArchiveChanges.h"
#include "Packages/Karvel/Layers/KvlHandleRecord.h"
#include "Packages/Karvel/Signatures/ArchiveSignature.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"
#include "Packages/Karvel/Tables/ListFile.h"
#include "Packages/Karvel/Writing/RestorePoint.h"
#include "Packages/Karvel/Writing/TableWriters.h"

#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Util/Digest.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace System_SFile {

namespace {

constexpr uint32_t kInternalFileFlags = kBlockCompressed;  // sectored, with a type byte per sector
constexpr uint32_t kChecksumCRC = 1;
constexpr uint32_t kAttributesVersion = 100;

// ---- "(listfile)" and "(attributes)" -------------------------------------------

// Creates an internal file of `size` bytes in the archive. A file the phase
// created under that name gives way: the name is the engine's, and leaving
// it would fail the commit and so lose every change of the phase.
HSFILERecord* CreateInternalFile(ARCHIVEREC& record, const char* name, uint64_t size) {
  HSFILERecord* file = nullptr;
  if (size > UINT32_MAX || !SFileCreateFile(record.handle, name, static_cast<uint32_t>(size),
                                            kInternalFileFlags | Tarnwick::Karvel::kCreateReplace, &file))
    return nullptr;
  return file;
}

// Closes a created file; true when its close completed its block entry.
bool CloseInternalFile(ARCHIVEREC& record, HSFILERecord* file) TW_REQUIRES(record.lock.mutex) {
  const uint32_t index = file->get() ? file->get()->blockIndex : kNoBlockIndex;
  SFileCloseFile(file);
  return index < record.blockEntries.size() && (record.blockEntries[index].flags & kBlockExists);
}

bool WriteListfile(ARCHIVEREC& record, const Tarnwick::string& text) TW_REQUIRES(record.lock.mutex) {
  HSFILERecord* file = CreateInternalFile(record, kListfileName, text.size());
  if (!file) {
    Diagnose("*** WriteArchiveChanges: creating listfile failed\n");
    return false;
  }
  bool written = text.empty() || file->Write(text.data(), 0, static_cast<uint32_t>(text.size()));
  written = CloseInternalFile(record, file) && written;
  if (!written) Diagnose("*** WriteArchiveChanges: writing listfile failed\n");
  return written;
}

// The arrays of "(attributes)" for the block entries and one all-zero entry
// for the file itself; flag bits 1 CRC, 2 times, 4 MD5s, 8 delta bits.
struct AttributeArrays {
  uint32_t flags = 0;
  Vector<uint32_t> crcs;
  Vector<uint64_t> times;
  Vector<Tarnwick::Util::Digest<16>> md5s;
  Vector<uint8_t> deltas;  // entry i is bit 0x80 >> i % 8 of byte i / 8
};

AttributeArrays BuildAttributes(const ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex) {
  const size_t n = record.blockEntries.size();
  AttributeArrays a;
  a.crcs.assign(n + 1, 0);
  a.times.assign(n + 1, 0);
  a.md5s.assign(n + 1, Tarnwick::Util::Digest<16>{});
  a.deltas.assign((n + 7) / 8, 0);
  for (size_t i = 0; i < n; ++i) {
    const BLOCKENTRY& entry = record.blockEntries[i];
    a.crcs[i] = entry.crc;
    a.times[i] = entry.fileTime;
    a.md5s[i] = entry.md5;
    if (entry.isDelta) a.deltas[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    a.flags |= (entry.crc ? 1 : 0) | (entry.fileTime ? 2 : 0) |
               (entry.md5 != Tarnwick::Util::Digest<16>{} ? 4 : 0) | (entry.isDelta ? 8 : 0);
  }
  return a;
}

bool WriteAttributeFile(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex) {
  const AttributeArrays a = BuildAttributes(record);
  if (a.flags == 0) return true;  // nothing to keep: no file
  const uint32_t head[2] = {kAttributesVersion, a.flags};
  // Announced with every array; the file, closed early, ends with the size
  // actually written.
  const uint64_t size = sizeof(head) + 4 * a.crcs.size() + 8 * a.times.size() + 16 * a.md5s.size() + a.deltas.size();
  HSFILERecord* file = CreateInternalFile(record, kAttributesName, size);
  if (!file) {
    Diagnose("*** WriteAttributeFile: creating attributes file failed\n");
    return false;
  }
  struct Part {
    uint32_t flag;
    const void* data;
    size_t bytes;
    const char* failed;
  } const parts[] = {
      {0, head, sizeof(head), "*** WriteAttributeFile: writing attributes file header failed\n"},
      {1, a.crcs.data(), 4 * a.crcs.size(), "*** WriteAttributeFile: writing attributes file CRC block failed\n"},
      {2, a.times.data(), 8 * a.times.size(), "*** WriteAttributeFile: writing attributes file time block failed\n"},
      {4, a.md5s.data(), 16 * a.md5s.size(), "*** WriteAttributeFile: writing attributes file MD5 block failed\n"},
      {8, a.deltas.data(), a.deltas.size(),
       "*** WriteAttributeFile: writing attributes file deltaFlag block failed\n"},
  };
  bool written = true;
  for (const Part& part : parts) {
    if (part.flag && !(a.flags & part.flag)) continue;
    if (part.bytes && !SFileWriteFile(file, part.data, static_cast<uint32_t>(part.bytes))) {
      Diagnose("%s", part.failed);
      written = false;
      break;
    }
  }
  return CloseInternalFile(record, file) && written;
}

// ---- Replacements that were never finished -----------------------------------

// Whether the data of a block the phase deleted is still in place: below the
// floor nothing is written before the commit, and space the phase itself
// appended is handed out again only when it is given back (which leaves the
// block owning nothing).
bool DataKept(ARCHIVEREC& record, const BLOCKENTRY& block) {
  const int64_t position = static_cast<int64_t>(block.position);
  const int64_t end = position + OccupiedSize(static_cast<int64_t>(block.storedSize), record.MD5ChunkSize());
  Tarnwick::Lock::StdGuard guard(record.reservations.lock);
  return block.storedSize > 0 && (end <= record.reservations.floor || position >= record.reservations.seededEnd);
}

// Names a replaced file again when its replacement never got its data (its
// writing failed): the name's slot and list-file entry go back to the old
// block, which exists again.
void RestoreUnfinishedReplacements(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex) {
  const uint32_t blocks = static_cast<uint32_t>(record.blockEntries.size());
  for (const ARCHIVEREC::ReplacedFile& replaced : record.replacedFiles) {
    if (replaced.newBlock >= blocks || replaced.oldBlock >= blocks) continue;
    if (record.blockEntries[replaced.newBlock].flags & kBlockExists) continue;
    BLOCKENTRY& old = record.blockEntries[replaced.oldBlock];
    if ((old.flags & kBlockExists) || !DataKept(record, old)) continue;
    auto slot = std::find_if(record.hashEntries.begin(), record.hashEntries.end(), [&](const HashEntry& entry) {
      return entry.blockIndex == replaced.newBlock && entry.nameCheckA == replaced.oldSlot.nameCheckA &&
             entry.nameCheckB == replaced.oldSlot.nameCheckB;
    });
    if (slot == record.hashEntries.end()) continue;
    *slot = replaced.oldSlot;
    old.flags |= kBlockExists;
    bool listed = false;
    for (ListfileEntry& entry : record.listfileEntries) {
      if (entry.blockIndex != replaced.newBlock) continue;
      entry.blockIndex = replaced.oldBlock;
      listed = true;
    }
    if (!listed && record.listfile) {
      if (const char* name = record.listfile->Add(replaced.name.c_str()))
        record.listfileEntries.push_back({name, replaced.oldBlock});
    }
  }
  record.replacedFiles.clear();
}

// ---- The tables -----------------------------------------------------------------

// The hash-table size for the commit: room for every block with at most
// three quarters of the slots used.
bool ResizeHashTable(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex) {
  const uint32_t size = RebuiltHashTableSize(static_cast<uint32_t>(record.blockEntries.size()));
  // A list of names that misses a name of the table cannot rebuild it; the
  // table as it stands holds every entry, so the commit keeps it.
  if (size != record.hashEntries.size()) RebuildHashTable(&record, size);
  return true;
}

void ClearExtendedFields(ArchiveHeader& h) {
  h.extendedHashTablePosition = h.extendedHashTableStoredSize = 0;
  h.extendedBlockTablePosition = h.extendedBlockTableStoredSize = 0;
  std::memset(h.extendedHashTableMD5, 0, sizeof(h.extendedHashTableMD5));
  std::memset(h.extendedBlockTableMD5, 0, sizeof(h.extendedBlockTableMD5));
}

// Version 2 and later: extended tables built from the classic ones and the
// names, each written when it could be built. One that cannot be built (a
// name the list lacks) is left out, and the archive is read through its
// classic tables.
bool WriteExtendedTables(ARCHIVEREC& record, const Tarnwick::string& names) TW_REQUIRES(record.lock.mutex) {
  if (record.header.formatVersion < 2 || names.empty() || names.size() > INT32_MAX) return true;
  if (record.ConvertToNewBlockTableFormat(false))
    record.ConvertToNewHashTableFormat(names.data(), static_cast<int>(names.size()), false);
  bool written = true;
  if (record.extendedHashTable) written = WriteBitPackedHashTable(record) && written;
  if (record.extendedBlockTable) written = WriteBitPackedBlockTable(record) && written;
  return written;
}

bool WriteTables(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex) {
  ArchiveHeader& h = record.header;
  bool needsHighWords = false;
  if (!WriteHashTable(record) || !WriteBlockTable(record, needsHighWords, true)) return false;
  if (needsHighWords) return WriteExtendedBlockTable(record, true);
  // A table of an earlier commit is not there any more.
  h.hiBlockTablePosition = 0;
  h.hiBlockTableSize = 0;
  std::memset(h.hiBlockTableMD5, 0, sizeof(h.hiBlockTableMD5));
  return true;
}

bool SetSizeAndFlush(ARCHIVEREC& record) {
  if (record.options.truncateAtCommit) {
    const int64_t start = static_cast<int64_t>(record.archiveStart);
    const int64_t minimum = static_cast<int64_t>(record.options.minimumFileSizeAtCommit) - start;
    const int64_t size = std::max(static_cast<int64_t>(record.header.archiveSize64), minimum);
    if (!record.archiveFile->SetFileSize(size)) {
      Diagnose("*** WriteArchiveChanges: flushing archive failed\n");
      return false;
    }
  }
  if (!record.archiveFile->Flush()) {
    Diagnose("*** WriteArchiveChanges: flushing archive failed\n");
    return false;
  }
  return true;
}

// The "(listfile)" text: the names of the list-file entries that have a
// block, in the order of `ListfileEntry`, each followed by CR LF.
Tarnwick::string BuildListfileText(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex) {
  std::sort(record.listfileEntries.begin(), record.listfileEntries.end());
  size_t length = 0;
  for (const ListfileEntry& entry : record.listfileEntries)
    if (entry.blockIndex != kNoBlockIndex && entry.name) length += std::strlen(entry.name) + 2;
  Tarnwick::string text;
  text.reserve(length);
  for (const ListfileEntry& entry : record.listfileEntries) {
    if (entry.blockIndex == kNoBlockIndex || !entry.name) continue;
    text += entry.name;
    text += "\r\n";
  }
  return text;
}

// Whether the phase left the tables saying what they said at its start.
bool ChangedNothing(const ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex) {
  return record.contentAtPhaseStart && *record.contentAtPhaseStart == record.ContentDigest();
}

// Steps 1 to 9: the internal files, the tables, the header, the size.
bool Commit(ARCHIVEREC& r) TW_REQUIRES(r.lock.mutex) {
  bool ok = r.archiveFile != nullptr;

  // 1. The internal files are written neutral, with CRCs only. The free
  // blocks are merged for the new tables, but none is written into: a block
  // freed by this phase still holds a file the last commit names.
  r.locale = 0;
  r.platform = 0;
  r.checksumFlags = kChecksumCRC;
  r.CondenseFreeBlocks();
  {
    Tarnwick::Lock::StdGuard guard(r.reservations.lock);
    r.reservations.freeBlocks.clear();
  }
  // 2.
  CompactBlockTable(r);
  // 3, 4.
  const Tarnwick::string names = BuildListfileText(r);
  ok = ok && WriteListfile(r, names);
  ok = ok && WriteAttributeFile(r);
  // 5, 6, 7.
  ok = ok && ResizeHashTable(r);
  ClearExtendedFields(r.header);
  ok = ok && WriteExtendedTables(r, names);
  ok = ok && WriteTables(r);
  // 8, 9.
  if (ok && !r.WriteArchiveHeader()) {
    Diagnose("*** WriteArchiveChanges: writing archive header failed\n");
    ok = false;
  }
  ok = ok && SetSizeAndFlush(r);
  if (ok) r.archiveEnd = r.archiveStart + r.header.archiveSize64;
  return ok;
}

}  // namespace

Tarnwick::Util::Digest<16> ARCHIVEREC::ContentDigest() const {
#pragma pack(push, 1)  // no padding: the bytes are digested as they are
  struct Named {
    uint32_t nameCheckA, nameCheckB;
    uint16_t locale;
    uint8_t platform;
    uint8_t isDelta;
    uint64_t position, storedSize, fileSize, fileTime;
    uint32_t flags, crc;
    uint8_t md5[16];
  };
#pragma pack(pop)
  using System_KVLEncrypt::Hash;
  using namespace System_KVLEncrypt::HashType;
  uint32_t internal[3][2];
  const char* const internalNames[3] = {kListfileName, kAttributesName, kSignatureName};
  for (int i = 0; i < 3; ++i) {
    internal[i][0] = Hash(internalNames[i], NameCheckA);
    internal[i][1] = Hash(internalNames[i], NameCheckB);
  }
  Vector<Named> named;
  named.reserve(hashEntries.size());
  for (const HashEntry& entry : hashEntries) {
    if (entry.blockIndex >= blockEntries.size()) continue;  // empty, deleted, or naming nothing
    const BLOCKENTRY& block = blockEntries[entry.blockIndex];
    if (!(block.flags & kBlockExists)) continue;
    if (std::any_of(std::begin(internal), std::end(internal), [&](const uint32_t (&checks)[2]) {
          return checks[0] == entry.nameCheckA && checks[1] == entry.nameCheckB;
        }))
      continue;
    Named item{entry.nameCheckA, entry.nameCheckB, entry.locale, entry.platform, block.isDelta, block.position,
               block.storedSize, block.fileSize, block.fileTime, block.flags, block.crc, {}};
    std::memcpy(item.md5, block.md5.bytes, sizeof(item.md5));
    named.push_back(item);
  }
  std::sort(named.begin(), named.end(),
            [](const Named& a, const Named& b) { return std::memcmp(&a, &b, sizeof(Named)) < 0; });
  Tarnwick::Util::Digest<16> digest;
  Tarnwick::Util::MD5::Hash(digest, named.data(), named.size() * sizeof(Named));
  return digest;
}

bool ARCHIVEREC::WriteArchiveChanges(ARCHIVEREC* record) {
  ARCHIVEREC& r = *record;
  r.AssertLocked();  // the same record
  RestoreUnfinishedReplacements(r);  // first: it names old files again
  bool ok;
  if (ChangedNothing(r) && r.restorePointMade && ArchiveCheckpoint::ApplyRestorePoint(r.archiveFile.get())) {
    ok = true;  // the archive is what it was
  } else {
    ok = Commit(r);
    // The restore point holds the header and tail of the last commit.
    if (!ok && r.restorePointMade && r.archiveFile) ArchiveCheckpoint::ApplyRestorePoint(r.archiveFile.get());
  }

  // The key of SFileSignArchive signs what is committed now; a key left
  // attached makes the finalisation report the archive unsigned.
  if (ok && r.signingKey && !SignCommittedArchive(r)) Diagnose("*** WriteArchiveChanges: signing archive failed\n");

  // 10. Always.
  r.ReleaseListfile();
  if (r.listfileAcquireCount >= 1) Diagnose("*** WriteArchiveChanges: listfile was Acquired more than Released\n");
  if (r.header.formatVersion >= 2) {
    r.ClearOldBlockTable();
    r.ClearOldHashTable();
  }
  r.changesCommitted = ok;
  return ok;
}

}  // namespace System_SFile
