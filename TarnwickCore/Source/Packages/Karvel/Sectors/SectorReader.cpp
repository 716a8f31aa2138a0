// The sector reader: loads and checks a file's sector table and checksum
// table at its first read, then decodes runs of sectors straight into the
// caller's buffer.
//
// A run of whole sectors is read with one read of its stored bytes into the
// tail of the caller's buffer and decoded in place, front to back: every
// sector is at most as long stored as decoded (the table check makes sure),
// so the output of each sector lands at or before its own input and never
// over the input of a later one. Only a partial head or tail sector goes
// through the one-sector cache.
#include "Packages/Karvel/Sectors/IOHandler.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Codecs/BlockCompression.h"
#include "Packages/Karvel/Layers/ArchiveFileLayer.h"

#include "Tarnwick/Karvel/ErrorHandler.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/Streaming.h"
#include "Tarnwick/Util/Digest.h"

#include <algorithm>
#include <cstring>

namespace System_Karvel {

namespace {

using System_SFile::PushError;

constexpr uint64_t k4GiB = uint64_t{1} << 32;

// Adler-32 from 0 of a sector's stored bytes; 0 is kept as 0xFFFFFFFF, so
// that a table entry of 0 can mean "not checked".
uint32_t SectorChecksum(const uint8_t* data, uint32_t length) {
  const uint32_t value = Tarnwick::Util::Adler32(data, length, 0);
  return value ? value : 0xFFFFFFFF;
}

// The file key: the name hash of the name's last component, adjusted by the
// data position (relative to the archive start, so an archive behind user
// data keeps its keys) and the file size when the block flags ask for it.
uint32_t FileKey(const KvlHandleRecord* owner) {
  const char* name = owner->name ? owner->name : "";
  for (const char* p = name; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  uint32_t key = System_KVLEncrypt::Hash(name, System_KVLEncrypt::HashType::FileKey);
  const BLOCKENTRY& entry = owner->blockEntry;
  if (entry.flags & System_SFile::kBlockFixKey)
    key = (key + static_cast<uint32_t>(entry.position)) ^ static_cast<uint32_t>(entry.fileSize);
  return key;
}

}  // namespace

SectorReadHandler::SectorReadHandler(KvlHandleRecord* owner_, const HSFILERecord& lower_, int64_t baseOffset_,
                                     uint32_t* table, uint32_t tableEntries)
    : KarvelReadHandler(owner_, lower_, baseOffset_),
      sectorSize(owner_->archive ? owner_->archive->options.sectorSize : 0),
      sectorTable(table),
      transform(&SectorReadHandler::Decompress),
      decoder((owner_->blockEntry.flags & System_SFile::kBlockSectored) == System_SFile::kBlockCompressed
                  ? &System_SComp::Decompress
                  : &SectorReadHandler::PkwareDecompressWrapper),
      tableOwnership(table ? kInBlock : kUnallocated),
      m_tableEntries(table ? tableEntries : 0) {
  const BLOCKENTRY& entry = owner->blockEntry;
  if (SingleUnit()) {
    // One sector of the file's size, with the table {0, stored size}.
    tableOwnership = kInBlock;
    sectorCount = 1;
    m_unitTable[1] = static_cast<uint32_t>(entry.storedSize);
    sectorTable = m_unitTable;
    m_tableEntries = 2;
    sectorSize = static_cast<uint32_t>(entry.fileSize);
  }
  // Even a single unit's table is checked before its first read.
  owner->dataRead = &IOHandler::InitializeAndReadEntry;
  if (Encrypted()) {
    transform = &SectorReadHandler::DecryptDecompress;
    fileKey = FileKey(owner);
  }
}

SectorReadHandler::~SectorReadHandler() {
  Tarnwick::Memory::Free(checksumTable);
  if (tableOwnership == kOwned) Tarnwick::Memory::Free(sectorTable);
}

bool SectorReadHandler::Encrypted() const {
  return (owner->blockEntry.flags & System_SFile::kBlockEncryptedMask) != 0;
}

bool SectorReadHandler::SingleUnit() const { return (owner->blockEntry.flags & System_SFile::kBlockSingleUnit) != 0; }

uint32_t SectorReadHandler::ComputeLastSector() const {
  const uint64_t size = owner->blockEntry.fileSize;
  if (size == 0 || sectorSize == 0) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>((size - 1) / sectorSize + 1, UINT32_MAX));
}

uint64_t SectorReadHandler::SectorEnd(uint32_t sector) const {
  return std::min<uint64_t>((uint64_t{sector} + 1) * sectorSize, owner->blockEntry.fileSize);
}

uint32_t SectorReadHandler::GetUncompressedSectorSize(uint32_t sector) const {
  return static_cast<uint32_t>(SectorEnd(sector) - uint64_t{sector} * sectorSize);
}

int64_t SectorReadHandler::AdjustMd5Offset(int64_t offset) const {
  const int64_t stored = static_cast<int64_t>(owner->blockEntry.storedSize);
  const int32_t chunk = owner->archive ? owner->archive->MD5ChunkSize() : 0;
  return chunk > 0 ? stored + 16 * (offset / chunk) : stored;
}

int64_t SectorReadHandler::AdjustMd5Length(int64_t length) const {
  const int32_t chunk = owner->archive ? owner->archive->MD5ChunkSize() : 0;
  if (chunk <= 0 || length <= 0) return 0;
  return 16 * ((length - 1) / chunk) + 16;
}

void SectorReadHandler::GetChecksumTableSizeAndOffset(uint32_t& offset, uint32_t& size, uint32_t& indexBytes) const {
  const uint32_t n = sectorCount;
  if (!TablesLoaded() || SingleUnit() || int64_t{sectorTable[0]} - 4 * (int64_t{n} + 1) < 4) {
    offset = size = indexBytes = 0;
    return;
  }
  offset = sectorTable[n];
  size = sectorTable[n + 1] - sectorTable[n];
  indexBytes = 4 * n;
}

bool SectorReadHandler::IsLastSectorAligned(Range range) const {
  const uint64_t end = range.offset + range.count;
  return end == owner->blockEntry.fileSize || end % sectorSize == 0;
}

bool SectorReadHandler::IsAlignedRead(Range range) const {
  return range.offset % sectorSize == 0 && IsLastSectorAligned(range);
}

void SectorReadHandler::PushEntryError(int32_t code, const char* what) {
  const BLOCKENTRY& e = owner->blockEntry;
  PushError(code, "%s entry: %lld %llu %llu %u %d", what, static_cast<long long>(e.position),
            static_cast<unsigned long long>(e.storedSize), static_cast<unsigned long long>(e.fileSize), e.flags,
            e.isDelta ? 1 : 0);
}

// ---- Tables --------------------------------------------------------------------------------

bool SectorReadHandler::HasChecksumTable() const {
  // A single unit and an old table of n + 1 entries (entry 0 leaves no room
  // for entry n + 1) have none; nor does a table whose entry n + 1 equals n.
  const uint32_t n = sectorCount;
  return !SingleUnit() && int64_t{sectorTable[0]} - 4 * (int64_t{n} + 1) >= 4 && sectorTable[n + 1] != sectorTable[n];
}

bool SectorReadHandler::InitializeAndRead(void* buffer, int64_t offset, int* count) {
  if (InitializeTables(false) && ReadData(buffer, offset, count)) return true;
  PushError(System_SFile::kErrorInvalidParameter, "%s - fail to repair offset %lld amount %d", "InitializeAndRead",
            static_cast<long long>(offset), *count);
  return false;
}

bool SectorReadHandler::InitializeTables(bool localOnly) {
  Tarnwick::Lock::ScopedMutex guard(tableLock.mutex);
  if (TablesLoaded()) return true;  // another thread was first
  if (localOnly && !IsSectorTableLocal()) return false;
  if (!InitializeSectorTable()) return false;
  if (localOnly && !IsChecksumTableLocal()) return false;
  if (!InitializeChecksumTable()) return false;
  owner->dataRead = &IOHandler::ReadEntry;
  m_tablesLoaded.store(true, std::memory_order_release);
  return true;
}

bool SectorReadHandler::ReallocSectorTable() {
  const uint32_t entries = sectorCount + 2;
  auto* table = static_cast<uint32_t*>(Tarnwick::Memory::Allocate(4 * size_t{entries}, Tarnwick::Memory::kZeroFill));
  if (!table) return false;
  if (tableOwnership == kOwned) Tarnwick::Memory::Free(sectorTable);
  sectorTable = table;
  m_tableEntries = entries;
  tableOwnership = kOwned;
  return true;
}

bool SectorReadHandler::InitializeSectorTable() {
  const BLOCKENTRY& entry = owner->blockEntry;
  const uint64_t stored = entry.storedSize;
  auto invalid = [this](uint32_t i, uint32_t current, uint32_t previous) {
    PushEntryError(System_SFile::kErrorFileIO, Tarnwick::String::QuickFormat<128>(
                                                   "%s - fail to validate %u %u %u", "ValidateSectorTable", i,
                                                   current, previous));
    return false;
  };

  if (SingleUnit()) {
    // The pair {0, stored size}: one sector, never longer stored than its
    // file bytes, so it always fits the read buffer.
    if (stored > entry.fileSize || entry.fileSize >= k4GiB) return invalid(1, sectorTable[1], 0);
    return true;
  }

  // The table lies in the stored bytes, so a size that cannot even hold its
  // first n + 1 entries is refused before anything is allocated for it.
  const uint64_t n64 = entry.fileSize == 0 || sectorSize == 0 ? 0 : (entry.fileSize - 1) / sectorSize + 1;
  if (sectorSize == 0 || 4 * (n64 + 1) > stored || n64 + 2 > UINT32_MAX / 4) return invalid(0, 0, 0);
  sectorCount = static_cast<uint32_t>(n64);
  const uint32_t n = sectorCount;
  if ((tableOwnership == kUnallocated || m_tableEntries < n + 2) && !ReallocSectorTable()) return false;

  const uint32_t bytes = 4 * (n + 2);
  if (!PerformRead(sectorTable, 0, static_cast<int>(bytes))) {
    const bool streamed = ArchiveFileIsStreamed(owner);
    PushError(System_SFile::kErrorFileIO, "%s - fail to read sector table of size:%u, streaming:%d",
              "InitializeSectorTable", bytes, streamed ? 1 : 0);
    Tarnwick::Karvel::KvlErrorHandler* handler = owner->errorHandler;
    if (!streamed || !handler ||
        !handler->HandleInitSectorTableError(owner, reinterpret_cast<uint8_t*>(sectorTable), 0, bytes))
      return false;
  }
  if (Encrypted()) System_KVLEncrypt::Decrypt(sectorTable, bytes, fileKey - 1);

  // Each sector starts after the one before, ends within the stored size and
  // is no longer stored than decoded.
  for (uint32_t i = 1; i <= n; ++i) {
    const uint32_t previous = sectorTable[i - 1], current = sectorTable[i];
    if (current <= previous || (stored < k4GiB && current > stored) ||
        current - previous > GetUncompressedSectorSize(i - 1))
      return invalid(i, current, previous);
  }
  return true;
}

bool SectorReadHandler::InitializeChecksumTable() {
  const uint32_t n = sectorCount;
  if (!HasChecksumTable()) return true;
  Tarnwick::Karvel::KvlErrorHandler* handler = owner->errorHandler;
  // What a handler that answers true leaves: no checksum table, so no read
  // goes past the table's 4n bytes and no sector is checked against bytes
  // that are not there.
  auto refuse = [&] {
    Tarnwick::Memory::Free(checksumTable);
    checksumTable = nullptr;
    return handler && handler->HandleReadChecksumError(owner);
  };

  const uint32_t length = sectorTable[n + 1] - sectorTable[n];
  const uint32_t indexBytes = 4 * n;
  if (length > indexBytes) {
    PushError(System_SFile::kErrorFileIO, "%s - fail to validate checksum %u %u", "InitializeChecksumTable", length,
              indexBytes);
    return refuse();
  }
  Tarnwick::Memory::Free(checksumTable);
  checksumTable = static_cast<uint32_t*>(Tarnwick::Memory::Allocate(indexBytes, Tarnwick::Memory::kZeroFill));
  if (!checksumTable) return false;
  if (!PerformRead(checksumTable, sectorTable[n], static_cast<int>(length))) {
    PushError(System_SFile::kErrorFileIO, "%s - fail to read checksum %u %u", "InitializeChecksumTable",
              sectorTable[n], length);
    return refuse();
  }
  uint32_t produced = indexBytes;
  if (!System_SComp::Decompress(checksumTable, &produced, checksumTable, length) || produced != indexBytes) {
    PushError(System_SFile::kErrorFileInvalid, "%s - fail to decompress checksum %u", "InitializeChecksumTable",
              length);
    return refuse();
  }
  transform = Encrypted() ? &SectorReadHandler::DecryptChecksumDecompress : &SectorReadHandler::ChecksumDecompress;
  return true;
}

// Locality: the streamed archive file holds positions of the archive file
// itself, so the file's positions are moved by the archive's own start.
bool SectorReadHandler::IsSectorTableLocal() {
  if (SingleUnit() || sectorSize == 0) return true;
  Tarnwick::File::StreamRecord* stream = lower.GetFileHandle();
  const int64_t start = ArchiveFileStart(owner);
  const int64_t tableBytes = 4 * static_cast<int64_t>((owner->blockEntry.fileSize - 1) / sectorSize) + 12;
  const int64_t md5Bytes = AdjustMd5Length(tableBytes);
  return Tarnwick::Streaming::IsLocal(stream, start + baseOffset, tableBytes) == 1 &&
         Tarnwick::Streaming::IsLocal(stream, start + baseOffset + static_cast<int64_t>(owner->blockEntry.storedSize),
                                      md5Bytes) == 1;
}

bool SectorReadHandler::IsChecksumTableLocal() {
  const uint32_t n = sectorCount;
  if (!HasChecksumTable()) return true;
  const uint32_t offset = sectorTable[n];
  const uint32_t length = sectorTable[n + 1] - sectorTable[n];
  const int64_t stored = static_cast<int64_t>(owner->blockEntry.storedSize);
  const int32_t chunk = owner->archive ? owner->archive->MD5ChunkSize() : 0;
  const int64_t md5Offset = baseOffset + (chunk > 0 ? AdjustMd5Offset(offset) : stored);
  return SFileLogicalFileIsLocal(&lower, baseOffset + offset, length) == 1 &&
         SFileLogicalFileIsLocal(&lower, md5Offset, AdjustMd5Length(length)) == 1;
}

// ---- Reading ----------------------------------------------------------------------------------

int SectorReadHandler::TrimRead(int count, const BLOCKENTRY& entry, int64_t offset) {
  const int64_t left = static_cast<int64_t>(entry.fileSize) - offset;
  return static_cast<int>(std::clamp<int64_t>(left, 0, std::max(count, 0)));
}

bool SectorReadHandler::ReadData(void* buffer, int64_t offset, int* count) {
  const uint64_t size = owner->blockEntry.fileSize;
  if (offset < 0 || static_cast<uint64_t>(offset) > size || *count < 0 || !TablesLoaded()) return false;
  *count = static_cast<int>(std::min<uint64_t>(static_cast<uint32_t>(*count), size - offset));
  if (*count == 0) return true;
  const Range range{static_cast<uint64_t>(offset), static_cast<uint32_t>(*count)};
  auto* out = static_cast<uint8_t*>(buffer);
  if (IsAlignedRead(range) ? ReadAndDecompressData(out, range) : UnalignedRead(out, range)) return true;

  if (!ArchiveFileIsPlain(owner)) return false;
  Tarnwick::Karvel::KvlErrorHandler* handler = owner->errorHandler;
  if (handler && handler->HandleNonStreamableFileError(owner, out, offset, range.count)) return true;
  PushError(System_SFile::kErrorInvalidParameter, "%s - fail to repair non-streamed file offset %lld amount %d",
            "ReadData", static_cast<long long>(offset), *count);
  return false;
}

bool SectorReadHandler::ReadAndDecompressData(uint8_t* out, Range range) {
  const uint32_t first = static_cast<uint32_t>(range.offset / sectorSize);
  const uint32_t last = static_cast<uint32_t>((range.offset + range.count - 1) / sectorSize);
  firstSector = first;
  lastSector = last;
  const uint32_t stored = sectorTable[last + 1] - sectorTable[first];
  const uint32_t expected =
      static_cast<uint32_t>(uint64_t{last - first} * sectorSize + GetUncompressedSectorSize(last));
  // The checked table gives stored <= expected, and expected is the range.
  uint8_t* in = out + (expected - stored);
  if (!PerformRead(in, sectorTable[first], static_cast<int>(stored))) {
    PushEntryError(System_SFile::kErrorFileIO,
                   Tarnwick::String::QuickFormat<128>("%s - PerformRead error %u %u %u %u", "ReadAndDecompressData",
                                                      static_cast<uint32_t>(range.offset), sectorTable[first], stored,
                                                      expected));
    return false;
  }
  return ProcessSectors(in, out, range);
}

bool SectorReadHandler::ProcessSectors(uint8_t* in, uint8_t* out, Range range) {
  const uint32_t first = static_cast<uint32_t>(range.offset / sectorSize);
  const uint32_t last = static_cast<uint32_t>((range.offset + range.count - 1) / sectorSize);
  bool ok = true;
  for (uint32_t i = first; i <= last; ++i) {
    const uint32_t stored = sectorTable[i + 1] - sectorTable[i];
    const uint32_t expected = GetUncompressedSectorSize(i);
    if (!transform(this, in, out + uint64_t{i - first} * sectorSize, stored, expected, i)) {
      PushEntryError(System_SFile::kErrorFileInvalid,
                     Tarnwick::String::QuickFormat<128>("%s - transform error %u, %u %u", "ProcessSectors", i, stored,
                                                        expected));
      // A handler that collects bad sectors lets the run go on, but the
      // read has failed all the same.
      ok = false;
      Tarnwick::Karvel::KvlErrorHandler* handler = owner->errorHandler;
      if (!handler || !handler->HandleDecompressSectorError(i)) return false;
    }
    in += stored;
  }
  return ok;
}

bool SectorReadHandler::CacheSector(uint32_t sector) {
  if (cache.index == sector) return true;
  // As large as what the sector holds, not as the archive's sector size: a
  // header may claim sectors of up to 2 GiB over a file of a few bytes.
  const uint32_t size = GetUncompressedSectorSize(sector);
  if (cache.data.Count() < size && !cache.data.Resize(size)) return false;
  const Range whole{uint64_t{sector} * sectorSize, size};
  cache.index = ReadAndDecompressData(cache.data.Data(), whole) ? sector : kNoSector;
  return cache.index == sector;
}

bool SectorReadHandler::UnalignedRead(uint8_t* out, Range range) {
  const bool lastAligned = IsLastSectorAligned(range);
  uint64_t position = range.offset;
  uint32_t left = range.count;

  if (const uint32_t head = static_cast<uint32_t>(position % sectorSize)) {
    const uint32_t sector = static_cast<uint32_t>(position / sectorSize);
    if (!CacheSector(sector)) return false;
    const uint32_t take = std::min(left, GetUncompressedSectorSize(sector) - head);
    std::memcpy(out, cache.data.Data() + head, take);
    out += take;
    position += take;
    left -= take;
  }
  if (left >= sectorSize) {
    const uint32_t middle = lastAligned ? left : left - left % sectorSize;
    if (!ReadAndDecompressData(out, Range{position, middle})) return false;
    out += middle;
    position += middle;
    left -= middle;
  }
  if (left > 0) {
    if (!CacheSector(static_cast<uint32_t>(position / sectorSize))) return false;
    std::memcpy(out, cache.data.Data(), left);
  }
  return true;
}

bool SectorReadHandler::GetPhysicalAddressSpan(int64_t* offset, int* length, bool localOnly) {
  const BLOCKENTRY& entry = owner->blockEntry;
  if (*offset < 0) return false;
  if (static_cast<uint64_t>(*offset) >= entry.fileSize) {
    *offset = static_cast<int64_t>(entry.storedSize);
    *length = 0;
    return true;
  }
  if (*offset == 0 && *length >= 0 && static_cast<uint64_t>(*length) >= entry.fileSize) {
    *length = static_cast<int>(std::min<uint64_t>(entry.storedSize, INT32_MAX));
    return true;
  }
  if (!TablesLoaded() && !InitializeTables(localOnly)) {
    PushError(System_SFile::kErrorInvalidParameter, "%s - fail to initialize sector table for read offset %lld amount %d",
              "GetPhysicalAddressSpan", static_cast<long long>(*offset), *length);
    return false;
  }
  if (SingleUnit()) {
    *offset = 0;
    *length = static_cast<int>(sectorTable[1]);
    return true;
  }
  const uint64_t end = static_cast<uint64_t>(*offset) + static_cast<uint64_t>(std::max(*length, 0));
  const uint32_t first = static_cast<uint32_t>(*offset / sectorSize);
  const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(end / sectorSize, sectorCount - 1));
  *offset = sectorTable[first];
  *length = static_cast<int>(sectorTable[last + 1] - sectorTable[first]);
  return lower.GetPhysicalAddressSpan(offset, length, localOnly);
}

// ---- Transforms ---------------------------------------------------------------------------

namespace {

bool Decode(SectorReadHandler* h, uint8_t* in, uint8_t* out, uint32_t stored, uint32_t expected) {
  uint32_t produced = expected;
  return h->decoder(out, &produced, in, stored) && produced == expected;
}

bool Checked(const SectorReadHandler* h, const uint8_t* in, uint32_t stored, uint32_t sector) {
  const uint32_t expected = h->checksumTable[sector];
  return expected == 0 || SectorChecksum(in, stored) == expected;
}

}  // namespace

bool SectorReadHandler::Decompress(SectorReadHandler* h, uint8_t* in, uint8_t* out, uint32_t stored,
                                   uint32_t expected, uint32_t) {
  return Decode(h, in, out, stored, expected);
}

bool SectorReadHandler::DecryptDecompress(SectorReadHandler* h, uint8_t* in, uint8_t* out, uint32_t stored,
                                          uint32_t expected, uint32_t sector) {
  System_KVLEncrypt::Decrypt(in, stored, h->fileKey + sector);
  return Decode(h, in, out, stored, expected);
}

bool SectorReadHandler::ChecksumDecompress(SectorReadHandler* h, uint8_t* in, uint8_t* out, uint32_t stored,
                                           uint32_t expected, uint32_t sector) {
  return Checked(h, in, stored, sector) && Decode(h, in, out, stored, expected);
}

bool SectorReadHandler::DecryptChecksumDecompress(SectorReadHandler* h, uint8_t* in, uint8_t* out, uint32_t stored,
                                                  uint32_t expected, uint32_t sector) {
  System_KVLEncrypt::Decrypt(in, stored, h->fileKey + sector);
  return Checked(h, in, stored, sector) && Decode(h, in, out, stored, expected);
}

bool SectorReadHandler::PkwareDecompressWrapper(void* dst, uint32_t* dstLength, const void* src,
                                                uint32_t srcLength) {
  if (srcLength == *dstLength) {
    if (dst != src) std::memmove(dst, src, srcLength);
    return true;
  }
  return System_SComp::PkwareDecompress(dst, dstLength, src, srcLength);
}

}  // namespace System_Karvel
