// The writing handlers of the archive file layer: plain and sectored files,
// written front to back into space the archive reserves, or rewritten in
// place over their old stored bytes. Writers never encrypt.
#include "Packages/Karvel/Sectors/IOHandler.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Codecs/BlockCompression.h"
#include "Packages/Karvel/Layers/MD5VerifyLayer.h"

#include "Tarnwick/DistributedTask.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/Util/Digest.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace System_Karvel {

namespace {

constexpr uint64_t k4GiB = uint64_t{1} << 32;
constexpr Tarnwick::Karvel::CompressionAlgorithm kDefaultCompression{Tarnwick::Karvel::kTypeZlib, 0};
constexpr Tarnwick::Karvel::CompressionAlgorithm kChecksumTableCoding{Tarnwick::Karvel::kTypeZeroRun, 0};

// A writer placed at `position` tells the MD5-block state below it, so that
// the MD5 list goes behind the file's data.
void PlaceMD5State(HSFILERecord& lower, int64_t position) {
  if (KvlHandleRecord* record = lower.get(); record && record->md5) record->md5->SetBaseOffset(position);
}

bool WriteAt(HSFILERecord& lower, int64_t position, const uint8_t* data, int count) {
  return count == 0 || (count > 0 && lower.Write(data, position, static_cast<uint32_t>(count)));
}

// One sector coded: the length of its code and, when the coding carries no
// check of its own, its Adler-32 from 0 (a computed 0 given as 0xFFFFFFFF;
// 0 means unchecked).
struct CodedSector {
  uint32_t length = 0;
  uint32_t checksum = 0;
  bool ok = false;
};

CodedSector CodeSector(const CompressionList& compression, const uint8_t* src, uint32_t length, uint8_t* dst,
                       uint32_t capacity) {
  CodedSector coded;
  coded.length = capacity;
  bool wantsChecksum = false;
  coded.ok = System_SComp::Compress(dst, &coded.length, &wantsChecksum, src, length, compression.Count(),
                                    compression.Data());
  if (coded.ok && wantsChecksum) {
    const uint32_t value = Tarnwick::Util::Adler32(dst, coded.length, 0);
    coded.checksum = value ? value : 0xFFFFFFFF;
  }
  return coded;
}

// Runs of at least this many sectors are coded on the engine's task pool as
// well as on the writing thread; below it the hand-over costs more than it
// saves.
constexpr uint32_t kParallelSectors = 4;
constexpr uint32_t kMostTasks = 32;

// The sectors of one run, claimed one at a time by whichever thread is free.
// Sector k is read from data + k S and coded into its own slot at
// slots + k S (a code is never longer than its sector).
struct SectorRun {
  const CompressionList* compression;
  const uint8_t* data;
  uint8_t* slots;
  uint32_t sectorSize;
  uint32_t sectors;
  uint32_t lastLength;  // of the run's last sector (the file's may be short)
  CodedSector* coded;
  std::atomic<uint32_t> next{0};
};

void CodeShare(void* argument) {
  SectorRun& run = *static_cast<SectorRun*>(argument);
  for (uint32_t k; (k = run.next.fetch_add(1, std::memory_order_relaxed)) < run.sectors;) {
    const size_t at = size_t{k} * run.sectorSize;
    const uint32_t length = k + 1 == run.sectors ? run.lastLength : run.sectorSize;
    run.coded[k] = CodeSector(*run.compression, run.data + at, length, run.slots + at, run.sectorSize);
  }
}

// Codes every sector of the run on up to `kMostTasks` borrowed tasks and the
// calling thread; returns when all are done.
void CodeInParallel(SectorRun& run) {
  Tarnwick::DistributedTaskPool& pool = System_KVLGlobals::GetDistributedTaskPool();
  Tarnwick::DistributedTask* tasks[kMostTasks];
  const uint32_t lent = pool.GetTasks(std::min(run.sectors - 1, kMostTasks), tasks);
  uint32_t started = 0;
  for (uint32_t t = 0; t < lent; ++t)
    if (tasks[t]->PerformTask(&CodeShare, &run)) tasks[started++] = tasks[t];
  CodeShare(&run);
  for (uint32_t t = 0; t < started; ++t) tasks[t]->BlockUntilTaskCompletes();
  pool.ReturnTasks(lent, tasks);
}

bool SameCodings(const CompressionList& a, const CompressionList& b) {
  if (a.Count() != b.Count()) return false;
  for (uint32_t i = 0; i < a.Count(); ++i)
    if (a[i].type != b[i].type || a[i].level != b[i].level) return false;
  return true;
}

}  // namespace

bool CodeAhead(const CompressionList& compression, uint32_t sectorSize, uint32_t first, const uint8_t* data,
               uint32_t length, CodedRun& run) {
  const uint32_t sectors = length == 0 ? 0 : (length - 1) / sectorSize + 1;
  run.first = first;
  run.sectorSize = sectorSize;
  run.plainLength = length;
  run.compression = &compression;
  run.codeLength = 0;
  run.sectors.resize(sectors);
  // A code is never longer than its sector.
  if (run.codes.Count() < length && !run.codes.Resize(length)) return false;
  uint32_t used = 0;
  for (uint32_t k = 0; k < sectors; ++k) {
    const uint32_t at = k * sectorSize;
    const uint32_t plain = std::min(sectorSize, length - at);
    const CodedSector coded = CodeSector(compression, data + at, plain, run.codes.Data() + used, plain);
    if (!coded.ok) return false;
    run.sectors[k] = {coded.length, coded.checksum};
    used += coded.length;
  }
  run.codeLength = used;
  return true;
}

// ---- KarvelReadWriteHandler ----------------------------------------------------------

void KarvelReadWriteHandler::Complete(uint64_t size) {
  owner->blockEntry.storedSize = size;
  owner->blockEntry.flags |= System_SFile::kBlockExists;
  UpdateBlockEntry();
}

bool KarvelReadWriteHandler::FinalizeWrite() {
  Complete(owner->blockEntry.fileSize);
  return true;
}

bool KarvelReadWriteHandler::Place(bool useFreeList) {
  if (baseOffset >= 0 || owner->blockIndex == System_SFile::kUserDataBlockIndex) return true;
  System_SFile::ARCHIVEREC* archive = owner->archive;
  if (!archive) return false;
  {
    Tarnwick::Lock::ScopedMutex locked(archive->lock.mutex);  // a creation may be growing the table
    owner->blockEntry = archive->GetBlockEntry(owner->blockIndex);
  }
  const BLOCKENTRY& entry = owner->blockEntry;
  const int64_t size = static_cast<int64_t>(entry.storedSize ? entry.storedSize : entry.fileSize);
  const int64_t position = archive->RequestWriteReservation(size, useFreeList, false);
  if (position < 0) return false;
  baseOffset = position;
  owner->blockEntry.position = static_cast<uint64_t>(position);
  PlaceMD5State(lower, position);
  UpdateBlockEntry();
  return true;
}

bool KarvelReadWriteHandler::WriteLower(const uint8_t* data, int64_t offset, int count) {
  if (WriteAt(lower, baseOffset + offset, data, count)) return true;
  m_writeFailed = true;
  return false;
}

bool KarvelReadWriteHandler::WriteData(const uint8_t* data, int64_t offset, int count) {
  const BLOCKENTRY& entry = owner->blockEntry;
  const uint64_t limit = std::max(entry.storedSize, entry.fileSize);
  if (m_writeFailed || count < 0 || offset != bytesWritten || static_cast<uint64_t>(offset) >= k4GiB ||
      static_cast<uint64_t>(offset) + count > limit)
    return false;
  if (!Place(true) || !WriteLower(data, offset, count)) return false;
  bytesWritten += static_cast<uint32_t>(count);
  if (bytesWritten >= owner->blockEntry.fileSize) Complete(bytesWritten);
  return true;
}

bool KarvelReadWriteHandler::Flush() {
  if (m_writeFailed) return false;
  BLOCKENTRY& entry = owner->blockEntry;
  if (bytesWritten == 0 && owner->blockIndex != System_SFile::kUserDataBlockIndex) {
    // A file closed before its first byte is an empty file, never a claim
    // on bytes that were not written.
    owner->blockEntry.position = 0;
    entry.fileSize = 0;
    Complete(0);
    return true;
  }
  const uint64_t target = sizeBeforeDelta ? sizeBeforeDelta : entry.fileSize;
  if (bytesWritten == target) return true;
  if (owner->archive && baseOffset >= 0)
    owner->archive->AdjustWriteReservation(baseOffset, static_cast<int64_t>(entry.fileSize), bytesWritten, false);
  if (entry.storedSize != bytesWritten) {
    entry.fileSize = bytesWritten;
    Complete(bytesWritten);
  }
  return true;
}

bool KarvelInPlaceReadWriteHandler::WriteData(const uint8_t* data, int64_t offset, int count) {
  BLOCKENTRY& entry = owner->blockEntry;
  if (m_writeFailed || offset != 0 || count < 0 || static_cast<uint64_t>(count) > entry.fileSize) return false;
  entry.storedSize = entry.fileSize = static_cast<uint64_t>(count);
  if (!Place(false) || !WriteLower(data, 0, count)) return false;
  bytesWrittenInPlace += static_cast<uint32_t>(count);
  if (bytesWrittenInPlace >= entry.fileSize) Complete(bytesWrittenInPlace);
  return true;
}

// ---- SectorReadWriteHandler -------------------------------------------------------------

SectorReadWriteHandler::SectorReadWriteHandler(KvlHandleRecord* owner_, const HSFILERecord& lower_,
                                               int64_t baseOffset_, uint32_t* table, uint32_t tableEntries)
    : SectorReadHandler(owner_, lower_, baseOffset_, table, tableEntries) {
  const auto* list = owner->archive ? &owner->archive->compression : nullptr;
  if (list && !list->empty() && compression.Resize(static_cast<uint32_t>(list->size()))) {
    std::copy(list->begin(), list->end(), compression.begin());
  } else if (compression.Resize(1)) {
    compression[0] = kDefaultCompression;
  }
}

SectorReadWriteHandler::~SectorReadWriteHandler() { CloseReservation(); }

void SectorReadWriteHandler::CloseReservation() {
  if (!reservationHeld) return;
  reservationHeld = false;
  owner->archive->CloseUnboundedWriteReservation(static_cast<int64_t>(owner->blockEntry.storedSize),
                                                 static_cast<int64_t>(owner->blockEntry.fileSize));
}

bool SectorReadWriteHandler::Fail() {
  m_writeFailed = true;
  return false;
}

bool SectorReadWriteHandler::SizeTableForWriting(bool singleUnit) {
  const uint64_t size = owner->blockEntry.fileSize;
  // A file opened as a single unit is one sector as long as the file; any
  // other is laid out in the archive's sectors.
  if (singleUnit && size > 0) {
    if (size >= k4GiB) return false;
    sectorSize = static_cast<uint32_t>(size);
  } else {
    sectorSize = owner->archive ? owner->archive->options.sectorSize : 0;
  }
  if (sectorSize == 0) return false;
  const uint64_t n = size == 0 ? 0 : (size - 1) / sectorSize + 1;
  if (n + 2 > UINT32_MAX / 4) return false;
  sectorCount = static_cast<uint32_t>(n);
  if (tableOwnership == kUnallocated || m_tableEntries < sectorCount + 2 || sectorTable == m_unitTable)
    return ReallocSectorTable();
  std::memset(sectorTable, 0, 4 * size_t{m_tableEntries});
  return true;
}

void SectorReadWriteHandler::MakeSingleUnit() {
  sectorTable[0] = 0;
  owner->blockEntry.flags |= System_SFile::kBlockSingleUnit;
  owner->blockEntry.flags &= ~System_SFile::kBlockSectorChecksums;
  Tarnwick::Memory::Free(checksumTable);
  checksumTable = nullptr;
}

bool SectorReadWriteHandler::PrepareSectorTableForWriting() {
  const bool singleUnit = owner->blockEntry.flags & System_SFile::kBlockSingleUnit;
  owner->blockEntry.flags &= ~System_SFile::kBlockSingleUnit;
  if (!SizeTableForWriting(singleUnit)) return false;
  if (sectorCount < 2) MakeSingleUnit();
  else sectorTable[0] = 4 * sectorCount + 8;  // the data starts behind n + 2 entries
  return true;
}

bool SectorReadWriteHandler::PrepareSector(const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t* dstLength,
                                           uint32_t sector) {
  const CodedSector coded = CodeSector(compression, src, length, dst, *dstLength);
  if (!coded.ok) return false;
  *dstLength = coded.length;
  return NoteChecksum(sector, coded.checksum);
}

bool SectorReadWriteHandler::NoteChecksum(uint32_t sector, uint32_t checksum) {
  // Codings with a check of their own (zlib, bzip2, LZMA alone) keep 0.
  if (checksum == 0 || sectorCount < 2) return true;
  if (!checksumTable) {
    checksumTable =
        static_cast<uint32_t*>(Tarnwick::Memory::Allocate(4 * size_t{sectorCount}, Tarnwick::Memory::kZeroFill));
    if (!checksumTable) return false;
  }
  checksumTable[sector] = checksum;
  return true;
}

bool SectorReadWriteHandler::CompressSectors(const uint8_t* data, uint32_t first, uint32_t sectors,
                                             Tarnwick::Util::Buffer<0, uint8_t>& scratch, uint32_t* length) {
  const uint64_t room = uint64_t{sectors} * sectorSize;
  if (room > UINT32_MAX || !scratch.Resize(static_cast<uint32_t>(room))) return false;
  uint32_t used = 0;
  if (sectors < kParallelSectors) {
    for (uint32_t i = first; i < first + sectors; ++i) {
      const uint32_t expected = GetUncompressedSectorSize(i);
      uint32_t produced = static_cast<uint32_t>(room) - used;
      if (!PrepareSector(data, expected, scratch.Data() + used, &produced, i)) return false;
      sectorTable[i + 1] = sectorTable[i] + produced;
      data += expected;
      used += produced;
    }
    *length = used;
    return true;
  }
  // Each sector is coded into its own slot, several at a time; the codes
  // are then moved together in sector order, so the stored bytes, the
  // sector table and the checksums are those of the one-by-one coding.
  std::vector<CodedSector> coded(sectors);
  SectorRun run{&compression, data, scratch.Data(), sectorSize, sectors,
                GetUncompressedSectorSize(first + sectors - 1), coded.data()};
  CodeInParallel(run);
  for (uint32_t k = 0; k < sectors; ++k) {
    const uint32_t i = first + k;
    if (!coded[k].ok || !NoteChecksum(i, coded[k].checksum)) return false;
    std::memmove(scratch.Data() + used, scratch.Data() + size_t{k} * sectorSize, coded[k].length);
    sectorTable[i + 1] = sectorTable[i] + coded[k].length;
    used += coded[k].length;
  }
  *length = used;
  return true;
}

const CodedRun* SectorReadWriteHandler::CodedAheadFor(uint32_t first, uint32_t sectors) const {
  const CodedRun* run = m_codedAhead;
  if (!run || run->first != first || run->sectors.size() != sectors || run->sectorSize != sectorSize ||
      !run->compression || !SameCodings(*run->compression, compression))
    return nullptr;
  // The file's last sector may be short: the run must have coded it so.
  const uint64_t plain = SectorEnd(first + sectors - 1) - uint64_t{first} * sectorSize;
  return plain == run->plainLength ? run : nullptr;
}

bool SectorReadWriteHandler::PlaceCodedAhead(const CodedRun& run, uint32_t* length) {
  uint32_t used = 0;
  for (uint32_t k = 0; k < run.sectors.size(); ++k) {
    const uint32_t i = run.first + k;
    if (!NoteChecksum(i, run.sectors[k].checksum)) return false;
    sectorTable[i + 1] = sectorTable[i] + run.sectors[k].length;
    used += run.sectors[k].length;
  }
  *length = used;
  return true;
}

bool SectorReadWriteHandler::CompressAndWrite(const uint8_t* data, uint32_t first, uint32_t sectors) {
  if (const CodedRun* run = CodedAheadFor(first, sectors)) {
    uint32_t length = 0;
    return PlaceCodedAhead(*run, &length) &&
           PerformWrite(run->codes.Data(), sectorTable[first], static_cast<int>(length));
  }
  Tarnwick::Util::Buffer<0, uint8_t> scratch;
  uint32_t length = 0;
  return CompressSectors(data, first, sectors, scratch, &length) &&
         PerformWrite(scratch.Data(), sectorTable[first], static_cast<int>(length));
}

bool SectorReadWriteHandler::PerformWrite(const uint8_t* data, int64_t offset, int count) {
  if (baseOffset < 0) {
    // A new file goes at the archive's end of written data; the archive
    // takes no other reservation until this one is closed.
    System_SFile::ARCHIVEREC* archive = owner->archive;
    const int64_t position = archive ? archive->RequestUnboundedWriteReservation() : -1;
    if (position < 0) return false;
    reservationHeld = true;
    baseOffset = position;
    owner->blockEntry.position = static_cast<uint64_t>(position);
    PlaceMD5State(lower, position);
  }
  return WriteAt(lower, baseOffset + offset, data, count);
}

bool SectorReadWriteHandler::WriteChecksumTable() { return WriteChecksumTableBefore(UINT64_MAX); }

bool SectorReadWriteHandler::WriteChecksumTableBefore(uint64_t limit) {
  const uint32_t n = sectorCount;
  if (!checksumTable || n < 2) {
    sectorTable[n + 1] = sectorTable[n];
    return true;
  }
  bool wantsChecksum;
  uint32_t length = 4 * n;
  if (!System_SComp::Compress(checksumTable, &length, &wantsChecksum, checksumTable, 4 * n, 1, &kChecksumTableCoding) ||
      uint64_t{sectorTable[n]} + length >= limit ||
      !PerformWrite(reinterpret_cast<const uint8_t*>(checksumTable), sectorTable[n], static_cast<int>(length)))
    return false;
  sectorTable[n + 1] = sectorTable[n] + length;
  return true;
}

bool SectorReadWriteHandler::WriteSectorTable() {
  if (owner->blockEntry.flags & System_SFile::kBlockSingleUnit) return true;
  return PerformWrite(reinterpret_cast<const uint8_t*>(sectorTable), 0, static_cast<int>(4 * sectorCount + 8));
}

void SectorReadWriteHandler::UpdateBlockHashTable(bool complete) {
  BLOCKENTRY& entry = owner->blockEntry;
  entry.storedSize = sectorTable[sectorCount + 1];
  if (complete) {
    entry.flags |= System_SFile::kBlockExists;
    UpdateArchiveEntry(owner);
  }
  CloseReservation();
}

bool SectorReadWriteHandler::FinalizeWrite() {
  const bool ok = WriteChecksumTable() && WriteSectorTable();
  UpdateBlockHashTable(ok);
  return ok || Fail();
}

bool SectorReadWriteHandler::WriteData(const uint8_t* data, int64_t offset, int count) {
  const uint64_t size = owner->blockEntry.fileSize;
  if (m_writeFailed || count < 0 || offset != bytesWritten || static_cast<uint64_t>(offset) >= k4GiB ||
      static_cast<uint64_t>(offset) + count > size)
    return false;
  if (offset == 0 && !PrepareSectorTableForWriting()) return Fail();
  const uint64_t end = static_cast<uint64_t>(offset) + count;
  uint64_t position = static_cast<uint64_t>(offset);
  uint32_t left = static_cast<uint32_t>(count);

  // Complete a sector that an earlier write started.
  if (const uint32_t pending = static_cast<uint32_t>(position % sectorSize)) {
    const uint32_t sector = static_cast<uint32_t>(position / sectorSize);
    const uint32_t length = GetUncompressedSectorSize(sector);
    const uint32_t take = std::min(left, length - pending);
    std::memcpy(m_pending.Data() + pending, data, take);
    if (pending + take < length) {
      bytesWritten += take;
      return true;
    }
    if (!CompressAndWrite(m_pending.Data(), sector, 1)) return Fail();
    data += take;
    position += take;
    left -= take;
  }
  // Whole sectors, and the file's last sector when the write reaches it,
  // go straight out.
  const bool reachesEnd = end == size;
  const uint32_t direct = reachesEnd ? left : left - left % sectorSize;
  if (direct > 0) {
    const uint32_t first = static_cast<uint32_t>(position / sectorSize);
    const uint32_t sectors = static_cast<uint32_t>((uint64_t{direct} + sectorSize - 1) / sectorSize);
    if (!CompressAndWrite(data, first, sectors)) return Fail();
    data += direct;
    left -= direct;
  }
  // The start of a sector that a later write completes.
  if (left > 0) {
    if (m_pending.Count() != sectorSize && !m_pending.Resize(sectorSize)) return Fail();
    std::memcpy(m_pending.Data(), data, left);
  }
  bytesWritten += static_cast<uint32_t>(count);
  return !reachesEnd || FinalizeWrite();
}

bool SectorReadWriteHandler::Flush() {
  if (m_writeFailed) return false;
  BLOCKENTRY& entry = owner->blockEntry;
  if (bytesWritten == 0) {
    // Nothing written: an empty file, whatever size was announced.
    entry.position = 0;
    entry.fileSize = 0;
    return PrepareSectorTableForWriting() && FinalizeWrite();
  }
  const uint64_t target = sizeBeforeDelta ? sizeBeforeDelta : entry.fileSize;
  if (bytesWritten == target) return true;

  // The file ended early: it is as long as what was written.
  entry.fileSize = bytesWritten;
  const uint32_t pending = bytesWritten % sectorSize;
  const uint64_t n = (uint64_t{bytesWritten} - 1) / sectorSize + 1;
  if (n < sectorCount) sectorCount = static_cast<uint32_t>(n);
  // Only a file still wholly in the pending buffer can become a single
  // unit; one whose first sector went out behind its table stays sectored.
  if (n < 2 && pending == bytesWritten) MakeSingleUnit();
  if (pending && !CompressAndWrite(m_pending.Data(), bytesWritten / sectorSize, 1)) return Fail();
  return FinalizeWrite();
}

bool SectorReadWriteHandler::AdjustSectorTable() {
  // The first write sizes the table for the file size of that moment.
  return bytesWritten == 0;
}

// ---- SectorInPlaceReadWriteHandler ---------------------------------------------------------

bool SectorInPlaceReadWriteHandler::WriteData(const uint8_t* data, int64_t offset, int count) {
  BLOCKENTRY& entry = owner->blockEntry;
  if (m_writeFailed || offset != 0 || count < 0 || static_cast<uint64_t>(count) > entry.fileSize) return false;
  m_oldStoredSize = entry.storedSize;
  entry.fileSize = static_cast<uint64_t>(count);
  if (!PrepareSectorTableForWriting()) return Fail();
  const uint32_t sectors = static_cast<uint32_t>((uint64_t(count) + sectorSize - 1) / sectorSize);
  if (sectors > 0 && !CompressAndWrite(data, 0, sectors)) return Fail();
  bytesWritten += static_cast<uint32_t>(count);
  return FinalizeWrite();
}

bool SectorInPlaceReadWriteHandler::CompressAndWrite(const uint8_t* data, uint32_t first, uint32_t sectors) {
  Tarnwick::Util::Buffer<0, uint8_t> scratch;
  uint32_t length = 0;
  if (!CompressSectors(data, first, sectors, scratch, &length)) return false;
  // The new data must fit the old place: nothing is written otherwise.
  if (uint64_t{sectorTable[first]} + length > m_oldStoredSize) return false;
  return PerformWrite(scratch.Data(), sectorTable[first], static_cast<int>(length));
}

// A table ending exactly at the old stored size is refused too.
bool SectorInPlaceReadWriteHandler::WriteChecksumTable() { return WriteChecksumTableBefore(m_oldStoredSize); }

bool SectorInPlaceReadWriteHandler::FinalizeWrite() {
  if (!WriteChecksumTable() || !WriteSectorTable()) return Fail();
  UpdateBlockHashTable();
  return true;
}

}  // namespace System_Karvel
