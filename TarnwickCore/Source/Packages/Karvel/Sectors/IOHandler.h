// System_Karvel::IOHandler and its subclasses — the objects that read and
// write a file's stored bytes in its archive, below the archive file layer.
//
// Stored forms (positions relative to the file's data, little-endian):
//   unsectored   the file's bytes, `storedSize` of them.
//   sectored     n = floor((F - 1) / S) + 1 sectors of S bytes (the last
//                F mod S, or S), behind a table of n + 2 u32 entries: entry i
//                is where sector i starts, entry n where the last one ends,
//                entry n + 1 where the sector checksum table ends (equal to
//                entry n: none). An older table has n + 1 entries, told by
//                entry 0 leaving no room for entry n + 1. A sector as long as
//                its file bytes is stored plain; others are compressed.
//   single unit  one sector, the whole stored size, no tables.
//   encrypted    every sector (key + i) and the sector table (key - 1), whole
//                words only.
// The checksum table holds, zero-run coded, one Adler-32 (from 0, 0 written
// as 0xFFFFFFFF) per sector of its stored bytes after decryption; 0 means
// unchecked.
//
// Invariants the readers keep: a sector table is used only after every entry
// has been checked to increase, to lie within the stored size and to give
// each sector at most its file bytes, so a run of sectors always fits the
// caller's buffer and is decoded there in place; a sector that fails its
// checksum is never decoded.
//
// A handler lives in its record's block (or, for the MD5-verification set-up,
// on the heap) and is used by one thread at a time; only table loading is
// guarded, so two threads racing to the first read load the tables once.
#pragma once

#include "Packages/Karvel/Layers/LayerStack.h"

#include "Tarnwick/Karvel/Compression.h"
#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/Util/Buffer.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace System_Karvel {

using System_SFile::BLOCKENTRY;

// The candidate codings a writer tries on each sector.
using CompressionList = Tarnwick::Util::Buffer<0, Tarnwick::Karvel::CompressionAlgorithm>;

// The sectors of one stretch of a file coded ahead of their write, on any
// thread, exactly as the sector writer codes them: the codes one after the
// other, with each sector's code length and checksum (0: none).
struct CodedRun {
  struct Sector {
    uint32_t length;
    uint32_t checksum;
  };
  uint32_t first = 0;  // the file's sector the run starts with
  uint32_t sectorSize = 0;
  uint32_t plainLength = 0;  // the file bytes the run holds
  const CompressionList* compression = nullptr;
  Tarnwick::Util::Buffer<0, uint8_t> codes;  // the first `codeLength` bytes
  uint32_t codeLength = 0;
  std::vector<Sector> sectors;
};

// Codes `length` bytes of a file, from the start of sector `first` on, in
// sectors of `sectorSize` (the last may be short). False when a coder fails.
bool CodeAhead(const CompressionList& compression, uint32_t sectorSize, uint32_t first, const uint8_t* data,
               uint32_t length, CodedRun& run);

// Whether the file's archive lies in a plain file, or in a streamed one
// (whose damage the repair of the stack above handles); both false for a
// record without an archive file.
bool ArchiveFileIsPlain(const KvlHandleRecord* record);
bool ArchiveFileIsStreamed(const KvlHandleRecord* record);
// Hands the record's block entry to its archive; nothing for a record
// without an archive or whose index names no entry of the block table
// (opened without one, or the "(user data)" pseudo-file).
void UpdateArchiveEntry(const KvlHandleRecord* record);
// Where the file's archive starts in the archive file (0 without one):
// streamed positions are positions of the archive file itself.
int64_t ArchiveFileStart(const KvlHandleRecord* record);

// The base handler: raw reads and writes of the lower file from the base
// offset on.
struct IOHandler {
  // Sets the owner's data-read and data-write entries to `ReadEntry` and
  // `WriteEntry`.
  IOHandler(KvlHandleRecord* owner, const HSFILERecord& lower, int64_t baseOffset);
  // Copies owner, lower file (one more reference) and base offset.
  IOHandler(const IOHandler& other);
  // Copies the other owner's record fields (not its count) into this owner,
  // then the base offset and the lower file.
  IOHandler& operator=(const IOHandler& other);
  virtual ~IOHandler();

  // Reads `*count` bytes at `offset` of the file's data; `*count` becomes
  // the bytes read.
  virtual bool ReadData(void* buffer, int64_t offset, int* count);
  // The first read of a handler with tables: loads them, then reads. The
  // base has none and only switches the entry to `ReadEntry`.
  virtual bool InitializeAndRead(void* buffer, int64_t offset, int* count);
  // Maps a logical range to the stored bytes that hold it. The base clips
  // the range to the file size.
  virtual bool GetPhysicalAddressSpan(int64_t* offset, int* length, bool localOnly);
  virtual bool WriteData(const uint8_t* data, int64_t offset, int count);
  virtual bool Flush();
  // The count clipped to the bytes left before the end (never below 0).
  virtual int TrimRead(int count, const BLOCKENTRY& entry, int64_t offset);
  // Base offset := the owner's data position.
  virtual void UpdateBaseOffset();
  virtual bool AdjustSectorTable();
  virtual void SetSizeFileBeforeDelta(uint64_t size);
  // Hands a writer the sectors its next write codes, coded ahead; null
  // takes them back. The caller keeps the run alive until then. Writers of
  // plain bytes have nothing to code and ignore it.
  virtual void UseCodedAhead(const CodedRun* run);

  // The record's data-read and data-write entries.
  static bool ReadEntry(IOHandler* handler, void* buffer, int64_t offset, int* count);
  static bool InitializeAndReadEntry(IOHandler* handler, void* buffer, int64_t offset, int* count);
  static bool WriteEntry(IOHandler* handler, const void* buffer, int64_t offset, int count);

  KvlHandleRecord* owner;
  HSFILERecord lower;  // the archive's own file, or an MD5-verification handle
  int64_t baseOffset;  // where the file's data starts in the lower file; < 0: not placed yet
};

// Reads a file stored as one plain run of bytes.
struct KarvelReadHandler : IOHandler {
  using IOHandler::IOHandler;

  bool ReadData(void* buffer, int64_t offset, int* count) override;
  bool WriteData(const uint8_t* data, int64_t offset, int count) override;
  int TrimRead(int count, const BLOCKENTRY& entry, int64_t offset) override;
  // Exactly `count` bytes of the lower file at base offset + offset.
  virtual bool PerformRead(void* buffer, int64_t offset, int count);

 protected:
  // The answer to a failed read of the data: refused for a streamed archive
  // file (the error handler of the stack above repairs those), else the
  // error handler's `HandleNonStreamableFileError`.
  bool HandleNonStreamable(void* buffer, int64_t offset, int count);
};

// Reads a file stored in sectors.
struct SectorReadHandler : KarvelReadHandler {
  // One run of file bytes, in the handler's 64-bit positions.
  struct Range {
    uint64_t offset;
    uint32_t count;
  };
  using Transform = bool (*)(SectorReadHandler* handler, uint8_t* in, uint8_t* out, uint32_t stored,
                             uint32_t expected, uint32_t sector);
  using Decoder = bool (*)(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength);

  enum TableOwnership : uint32_t { kOwned = 0, kUnallocated = 1, kInBlock = 2 };

  // `table` is the record's sector-table part, `tableEntries` its room.
  SectorReadHandler(KvlHandleRecord* owner, const HSFILERecord& lower, int64_t baseOffset, uint32_t* table,
                    uint32_t tableEntries);
  ~SectorReadHandler() override;
  SectorReadHandler(const SectorReadHandler&) = delete;
  SectorReadHandler& operator=(const SectorReadHandler&) = delete;

  bool ReadData(void* buffer, int64_t offset, int* count) override;
  bool InitializeAndRead(void* buffer, int64_t offset, int* count) override;
  bool GetPhysicalAddressSpan(int64_t* offset, int* length, bool localOnly) override;
  int TrimRead(int count, const BLOCKENTRY& entry, int64_t offset) override;

  // Loads the sector table and the checksum table once; with `localOnly`
  // only when their bytes are local.
  bool InitializeTables(bool localOnly);
  bool InitializeSectorTable();
  bool InitializeChecksumTable();
  bool IsSectorTableLocal();
  bool IsChecksumTableLocal();
  // Decodes whole sectors (the run may end at the file's end) into `out`.
  bool ReadAndDecompressData(uint8_t* out, Range range);
  // A run that starts or ends inside a sector, through the one-sector cache.
  bool UnalignedRead(uint8_t* out, Range range);
  // Runs the transform over each sector of the run, stored bytes at `in`.
  bool ProcessSectors(uint8_t* in, uint8_t* out, Range range);
  // A zeroed heap table of n + 2 entries, owned by the handler.
  bool ReallocSectorTable();

  uint32_t ComputeLastSector() const;  // the sector count floor((F - 1) / S) + 1
  uint32_t GetUncompressedSectorSize(uint32_t sector) const;
  int64_t AdjustMd5Offset(int64_t offset) const;
  int64_t AdjustMd5Length(int64_t length) const;
  void GetChecksumTableSizeAndOffset(uint32_t& offset, uint32_t& size, uint32_t& indexBytes) const;
  bool IsLastSectorAligned(Range range) const;
  bool IsAlignedRead(Range range) const;
  bool TablesLoaded() const { return m_tablesLoaded.load(std::memory_order_acquire); }

  // The transforms: decrypt (when encrypted), check (with a checksum table),
  // decode.
  static bool Decompress(SectorReadHandler* h, uint8_t* in, uint8_t* out, uint32_t stored, uint32_t expected,
                         uint32_t sector);
  static bool DecryptDecompress(SectorReadHandler* h, uint8_t* in, uint8_t* out, uint32_t stored, uint32_t expected,
                                uint32_t sector);
  static bool ChecksumDecompress(SectorReadHandler* h, uint8_t* in, uint8_t* out, uint32_t stored,
                                 uint32_t expected, uint32_t sector);
  static bool DecryptChecksumDecompress(SectorReadHandler* h, uint8_t* in, uint8_t* out, uint32_t stored,
                                        uint32_t expected, uint32_t sector);
  // Copies a sector stored plain, else the PKWARE decoder.
  static bool PkwareDecompressWrapper(void* dst, uint32_t* dstLength, const void* src, uint32_t srcLength);

  uint32_t sectorSize;            // the file size for a single-unit file
  uint32_t fileKey = 0;
  uint32_t* sectorTable;          // n + 2 entries once loaded
  uint32_t* checksumTable = nullptr;  // n values; null without a table
  uint32_t firstSector = 0;       // of the current read
  uint32_t lastSector = 0;
  uint32_t sectorCount = 0;
  struct SectorCache {
    Tarnwick::Util::Buffer<0, uint8_t> data;  // one sector, allocated at first need
    uint32_t index = kNoSector;               // the sector it holds
  };
  static constexpr uint32_t kNoSector = 0xFFFFFFFF;
  SectorCache cache;
  Transform transform;
  Decoder decoder;
  uint32_t tableOwnership;
  Tarnwick::Lock::RMutex tableLock;  // guards table loading

 protected:
  bool Encrypted() const;
  bool SingleUnit() const;
  // The end of sector i's file bytes, i.e. min((i + 1) S, F).
  uint64_t SectorEnd(uint32_t sector) const;
  bool CacheSector(uint32_t sector);
  // Whether the loaded sector table has a checksum table behind it.
  bool HasChecksumTable() const;
  // Pushes `what` followed by the file's block entry.
  void PushEntryError(int32_t code, const char* what);

  uint32_t m_tableEntries;     // room of the table part in the record's block
  uint32_t m_unitTable[2]{};   // the table of a single-unit file: {0, stored size}
  std::atomic<bool> m_tablesLoaded{false};
};

// Writers. Writes come in order, each at the bytes written so far, and a
// file is finished by the write that reaches its size or by `Flush` (also
// run at close), which finishes a file that ended early with the smaller
// size. A write that fails below leaves the count where it was and the file
// unfinished: every later write, the flush and the close fail.

// Writes a file stored plain, into space the archive reserves.
struct KarvelReadWriteHandler : KarvelReadHandler {
  using KarvelReadHandler::KarvelReadHandler;

  bool WriteData(const uint8_t* data, int64_t offset, int count) override;
  bool Flush() override;
  void SetSizeFileBeforeDelta(uint64_t size) override { sizeBeforeDelta = size; }
  // Stored size := file size, exists flag, block entry to the archive.
  virtual bool FinalizeWrite();
  void UpdateBlockEntry() { UpdateArchiveEntry(owner); }

  uint32_t bytesWritten = 0;
  uint64_t sizeBeforeDelta = 0;  // 0: unset

 protected:
  // A writer with no place yet takes one from the archive's reservations.
  bool Place(bool useFreeList);
  // The write of `count` bytes at `offset` of the file's data.
  bool WriteLower(const uint8_t* data, int64_t offset, int count);
  // Marks the file complete at `size` bytes and records its entry.
  void Complete(uint64_t size);

  bool m_writeFailed = false;
};

// Rewrites a whole plain file over its old place.
struct KarvelInPlaceReadWriteHandler : KarvelReadWriteHandler {
  using KarvelReadWriteHandler::KarvelReadWriteHandler;

  bool WriteData(const uint8_t* data, int64_t offset, int count) override;
  bool Flush() override { return !m_writeFailed; }

  uint32_t bytesWrittenInPlace = 0;
};

// Writes a file in sectors: compresses each sector as it completes, keeps
// the sectors' checksums, and finishes with the checksum and sector tables.
struct SectorReadWriteHandler : SectorReadHandler {
  SectorReadWriteHandler(KvlHandleRecord* owner, const HSFILERecord& lower, int64_t baseOffset, uint32_t* table,
                         uint32_t tableEntries);
  ~SectorReadWriteHandler() override;

  bool WriteData(const uint8_t* data, int64_t offset, int count) override;
  bool Flush() override;
  bool AdjustSectorTable() override;
  void SetSizeFileBeforeDelta(uint64_t size) override { sizeBeforeDelta = size; }
  // A run is taken for a write that codes exactly its sectors with the same
  // sector size and codings; any other write codes its sectors itself.
  void UseCodedAhead(const CodedRun* run) override { m_codedAhead = run; }

  virtual bool WriteChecksumTable();
  virtual bool FinalizeWrite();
  virtual bool PerformWrite(const uint8_t* data, int64_t offset, int count);
  virtual bool CompressAndWrite(const uint8_t* data, uint32_t first, uint32_t sectors);

  // Sizes the table for the file size and places sector 0 behind it; a file
  // of fewer than two sectors becomes a single unit.
  bool PrepareSectorTableForWriting();
  bool PrepareSector(const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t* dstLength, uint32_t sector);
  bool WriteSectorTable();
  // Stored size := the end of everything written; when `complete`, the
  // exists flag and the entry to the archive. Ends a held reservation.
  void UpdateBlockHashTable(bool complete = true);

  uint32_t bytesWritten = 0;
  uint64_t sizeBeforeDelta = 0;  // 0: unset
  CompressionList compression;
  bool reservationHeld = false;

 protected:
  // The sectors' compressed bytes into `scratch`; sets entries first + 1 to
  // first + sectors and the total length.
  bool CompressSectors(const uint8_t* data, uint32_t first, uint32_t sectors, Tarnwick::Util::Buffer<0, uint8_t>& scratch,
                       uint32_t* length);
  // Compresses and writes the checksum table behind the last sector when it
  // ends before `limit` (relative to the data); none leaves entry n + 1 at n.
  bool WriteChecksumTableBefore(uint64_t limit);
  // Keeps a sector's checksum (0: none) in the checksum table, made when the
  // first one comes; files of one sector keep none.
  bool NoteChecksum(uint32_t sector, uint32_t checksum);
  void MakeSingleUnit();
  // The table holds n + 2 entries for the current file size.
  bool SizeTableForWriting(bool singleUnit);
  void CloseReservation();
  bool Fail();
  // The run coded ahead for exactly these sectors, else null.
  const CodedRun* CodedAheadFor(uint32_t first, uint32_t sectors) const;
  // Enters a run's code lengths in the sector table and its checksums;
  // `length` the codes' total.
  bool PlaceCodedAhead(const CodedRun& run, uint32_t* length);

  Tarnwick::Util::Buffer<0, uint8_t> m_pending;  // the start of a sector a later write completes
  const CodedRun* m_codedAhead = nullptr;
  bool m_writeFailed = false;
};

// Rewrites a whole sectored file over its old place, never past its old
// stored size.
struct SectorInPlaceReadWriteHandler : SectorReadWriteHandler {
  using SectorReadWriteHandler::SectorReadWriteHandler;

  bool WriteData(const uint8_t* data, int64_t offset, int count) override;
  bool WriteChecksumTable() override;
  bool FinalizeWrite() override;
  bool CompressAndWrite(const uint8_t* data, uint32_t first, uint32_t sectors) override;

 private:
  uint64_t m_oldStoredSize = 0;
};

}  // namespace System_Karvel
