// System_SFile — the record of one open archive, the table of 256 slots that
// turns archive handles into records, their reference counts, and the guards
// through which engine code reaches a record.
//
// Handles. Callers hold a 64-bit archive handle, never a record:
//   bits 0-7    slot number
//   bits 8-47   the record's subpriority (signed 32 bits, sign-extended)
//   bits 48-63  the record's priority (0-65535)
// Handle 0 names no archive. A slot that is freed and reused gets a record
// with another subpriority, so a stale handle no longer equals the handle
// stored in its slot and is refused. Compared as unsigned numbers, handles
// order archives by priority, then by open order.
//
// Slot states (the slot's count word): 0 free; kSlotBusy (negative) while
// the slot is being claimed or its record finalised; a positive count of
// internal references otherwise. The first internal reference belongs to the
// open; every guard, every open file of the archive and every view of it
// holds one more. The last release finalises the record (runs its finalise
// operation, then destroys it) and frees the slot. A thread that is
// finalising a record may still reach records whose slots are marked busy,
// so a finaliser's nested lookups neither deadlock nor finalise twice.
//
// Counts change only atomically; records are changed under their record
// lock (`ArchivePtrLocked`). The members that change after the open carry
// the lock that guards them (TW_GUARDED_BY) and the functions that expect it
// held say so (TW_REQUIRES), so clang's thread-safety analysis checks every
// use; the members set by the opener before anyone else can reach the record
// carry none.
//
// Once loaded, the tables are read by lookups without the lock
// (`SearchHashTable`, `LookUpBlockIndex`, `ExtendedTableLookup`,
// `GetBlockEntry`, `LoadedBlockCount`, which the analysis passes over). Some
// of what they read changes under the lock while lookups run on other
// threads: deleting a file (from a cache, from an archive opened to be
// changed, or by the repair of a damaged cached copy), a file's time, its
// signature-check mark, the archive's language, platform and disabled count.
// Each such field is written with one atomic store and read by the lookups
// with one atomic load (`LoadShared` and `StoreShared`, the extended block
// table's `TestBit` and `SetBit`, `disableCount`), in an order that never
// shows half a change: a deletion first marks the hash entry's block index
// deleted (a lookup loads it once and uses what it loaded), then clears the
// block's exists flag, and only then zeroes its sizes with release stores,
// which the lookup loads with acquire before the flags, so sizes seen zeroed
// come with the flag seen cleared. Everything else a lookup reads (names'
// hashes, positions, sums, the rest of the extended tables, the tables'
// sizes and places) changes only while the tables load (before `tablesInitialised`),
// while files are created, written and closed in a writing phase, when a
// table grows, and in the commit; those changes stay plain writes: the
// commit runs when the last reference goes, so no lookup can run, and an
// archive being written to is not looked in on other threads meanwhile,
// since a creation may move or refill whole tables.
#pragma once

#include "Packages/Karvel/Writing/WriteReservation.h"

#include "Tarnwick/Karvel/ArchiveOptions.h"
#include "Tarnwick/Karvel/BlockEntry.h"
#include "Tarnwick/Karvel/Compression.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Util/Buffer.h"
#include "Tarnwick/Util/Digest.h"
#include "Tarnwick/Util/Map.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

class HSFILERecord;

namespace System_SFile {

template <class T>
using Vector = std::vector<T, Tarnwick::Memory::AllocSTL<T>>;

// The archive header as the record keeps it: 208 bytes, little-endian, the
// layout of the newest version. A file holds only its first header-size
// bytes; the opener fills what older versions lack.
#pragma pack(push, 1)
struct ArchiveHeader {
  uint32_t magic;          // "KVL\x1A"
  uint32_t headerSize;
  uint32_t archiveSize32;
  uint16_t formatVersion;
  uint16_t sectorShift;    // sector size = 512 << shift
  uint32_t hashTablePosition;   // low 32 bits
  uint32_t blockTablePosition;  // low 32 bits
  uint32_t hashTableCount;
  uint32_t blockTableCount;
  // Version 1 and later.
  uint64_t hiBlockTablePosition;  // 0: none
  uint16_t hashTablePositionHigh;
  uint16_t blockTablePositionHigh;
  // Version 3.
  uint64_t archiveSize64;
  uint64_t extendedBlockTablePosition;
  uint64_t extendedHashTablePosition;
  uint64_t hashTableStoredSize;
  uint64_t blockTableStoredSize;
  uint64_t hiBlockTableSize;
  uint64_t extendedHashTableStoredSize;
  uint64_t extendedBlockTableStoredSize;
  uint32_t md5ChunkSize;  // 0: no MD5 chunks
  uint8_t blockTableMD5[16];
  uint8_t hashTableMD5[16];
  uint8_t hiBlockTableMD5[16];
  uint8_t extendedBlockTableMD5[16];
  uint8_t extendedHashTableMD5[16];
  uint8_t headerMD5[16];  // of bytes 0-191

  // The 48-bit table positions, relative to the archive start.
  uint64_t HashTablePosition() const { return hashTablePosition | uint64_t{hashTablePositionHigh} << 32; }
  uint64_t BlockTablePosition() const { return blockTablePosition | uint64_t{blockTablePositionHigh} << 32; }
};
#pragma pack(pop)
static_assert(sizeof(ArchiveHeader) == 208, "the record keeps 208 header bytes");

inline constexpr uint32_t kArchiveHeaderMagic = 0x1A4C564B;  // "KVL\x1A"

// One entry of the classic hash table, on disk and in memory.
struct HashEntry {
  uint32_t nameCheckA;  // name hash kind 1
  uint32_t nameCheckB;  // name hash kind 2
  uint16_t locale;      // 0: neutral
  uint8_t platform;     // 0: neutral
  uint8_t reserved;     // cleared on load
  uint32_t blockIndex;  // kHashEntryEmpty, kHashEntryDeleted or a block index
};
static_assert(sizeof(HashEntry) == 16);

inline constexpr uint32_t kHashEntryEmpty = 0xFFFFFFFF;    // never used: ends a probe
inline constexpr uint32_t kHashEntryDeleted = 0xFFFFFFFE;  // the probe goes on past it

// One field of the tables or the record that lookups read without the lock
// while a writer holding it changes it (the file comment): a single atomic
// load or store, relaxed unless the order matters.
template <class T>
T LoadShared(const T& field, std::memory_order order = std::memory_order_relaxed) {
  static_assert(std::atomic_ref<T>::is_always_lock_free);
  return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}
template <class T>
void StoreShared(T& field, std::type_identity_t<T> value, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<T>(field).store(value, order);
}
static_assert(alignof(HashEntry) >= std::atomic_ref<uint32_t>::required_alignment);

// One entry of the classic block table as stored.
struct BlockTableEntry {
  uint32_t position;  // low 32 bits, from the archive start
  uint32_t storedSize;
  uint32_t fileSize;
  uint32_t flags;
};
static_assert(sizeof(BlockTableEntry) == 16);

// A partly checksummed file's running state, parked in its archive when the
// file is closed and taken up when it is opened again.
struct ParkedChecksum {
  uint32_t blockIndex;
  uint64_t position;  // leading bytes already checksummed
  Tarnwick::Util::MD5 md5;
  uint32_t crc;
};

// A name of the list file paired with its block index (kNoBlockIndex for
// internal files and names the archive does not hold).
struct ListfileEntry {
  const char* name;
  uint32_t blockIndex;
};

// The MD5s registered for files whose signature is checked, by lower-cased
// name.
struct SignatureHashTable {
  Tarnwick::Util::Map<Tarnwick::Util::MapString<uint64_t>, Tarnwick::Util::Digest<16>, 0, 8> map;

  // Stores the digest under the name, replacing one stored before; true.
  bool AddEntry(const char* name, const Tarnwick::Util::Digest<16>& md5);
  // Copies the name's digest; false with a null `out` or an absent name.
  bool GetEntry(const char* name, Tarnwick::Util::Digest<16>* out);
  // Removes the name's digest; false when there was none.
  bool DelEntry(const char* name);
  // Removes every digest.
  void Clear();
};

// Tables and objects owned by the record whose code lives with the table
// loaders, the list file and the signatures.
struct BlockEntryTable;
struct HashEntryTable;
struct Listfile;
struct DigitalSignatureKey;

// An owned object of a type the record only declares: whoever creates it
// hands its deleter over with it, so the record can free it without knowing
// the type.
template <class T>
struct ForeignDeleter {
  void (*destroy)(T* object) = nullptr;
  void operator()(T* object) const {
    if (destroy) destroy(object);
  }
};
template <class T>
using Owned = std::unique_ptr<T, ForeignDeleter<T>>;

// Archive open flags (Tarnwick/Karvel/SFile.h).
using Tarnwick::Karvel::kArchiveCache;
using Tarnwick::Karvel::kArchiveDeltaRead;
using Tarnwick::Karvel::kArchiveExtendedTables;
using Tarnwick::Karvel::kArchiveLoadTables;
using Tarnwick::Karvel::kArchiveLocalOnly;
using Tarnwick::Karvel::kArchiveNoSearch;
using Tarnwick::Karvel::kArchiveNoTruncate;
using Tarnwick::Karvel::kArchiveTakeLast;
using Tarnwick::Karvel::kArchiveWritable;

// The scratch space of one table load: tables up to 4096 bytes stay on the
// stack.
using TableScratch = Tarnwick::Util::Buffer<4096, uint8_t>;

struct ARCHIVEREC {
  ARCHIVEREC();
  ~ARCHIVEREC();
  ARCHIVEREC(const ARCHIVEREC&) = delete;
  ARCHIVEREC& operator=(const ARCHIVEREC&) = delete;

  Tarnwick::Lock::RMutex lock;  // recursive; table loading, locked lookups, every change
  uint64_t handle = 0;          // set when the record enters its slot
  std::unique_ptr<HSFILERecord> archiveFile;  // null for a directory-backed archive
  int32_t priority = 0;
  int32_t subpriority = 0;
  uint64_t parentHandle = 0;  // a view: the viewed archive
  ArchiveHeader header{};
  uint64_t archiveStart = 0;  // the header's offset in the archive file
  uint64_t archiveEnd = 0;
  uint64_t userDataPosition = 0;
  uint32_t userDataSize = 0;
  uint32_t openFlags = 0;
  Tarnwick::Karvel::ArchiveOptions options;  // sector size 16384 until the opener sets it
  char name[1024] = {};
  Tarnwick::string pathPrefix;
  uint32_t attributeFlags = 0;  // arrays of "(attributes)": 1 CRC, 2 times, 4 MD5s, 8 delta flags
  Owned<BlockEntryTable> extendedBlockTable TW_GUARDED_BY(lock.mutex);  // null when not loaded
  Owned<HashEntryTable> extendedHashTable TW_GUARDED_BY(lock.mutex);
  Vector<BLOCKENTRY> blockEntries TW_GUARDED_BY(lock.mutex);
  Vector<HashEntry> hashEntries TW_GUARDED_BY(lock.mutex);
  std::multimap<Tarnwick::Util::Digest<16>, uint32_t, std::less<>,
                Tarnwick::Memory::AllocSTL<std::pair<const Tarnwick::Util::Digest<16>, uint32_t>>>
      md5Map TW_GUARDED_BY(lock.mutex);
  bool md5MapBuilt TW_GUARDED_BY(lock.mutex) = false;
  Vector<ParkedChecksum> parkedChecksums TW_GUARDED_BY(lock.mutex);
  // Set once, when the tables are loaded or cleared to an empty archive;
  // read without the record lock.
  std::atomic<bool> tablesInitialised{false};
  uint16_t locale = 0;   // shared with the lookups (LoadShared)
  uint8_t platform = 0;  // shared with the lookups (LoadShared)
  uint32_t checksumFlags = 0;  // 1 CRC, 4 MD5
  Vector<Tarnwick::Karvel::CompressionAlgorithm> compression;
  void* refCon = nullptr;
  Owned<DigitalSignatureKey> signingKey TW_GUARDED_BY(lock.mutex);
  bool (*finalise)(ARCHIVEREC* record) = nullptr;  // set while the archive is being written
  std::atomic<int32_t> disableCount{0};  // above 0: lookups over all archives pass it by
  Owned<Listfile> listfile TW_GUARDED_BY(lock.mutex);  // null until first needed
  Vector<ListfileEntry> listfileEntries TW_GUARDED_BY(lock.mutex);
  bool listfileEntriesComplete TW_GUARDED_BY(lock.mutex) = false;
  int32_t listfileAcquireCount TW_GUARDED_BY(lock.mutex) = 0;
  Tarnwick::Util::Buffer<0, char> patchMetadata TW_GUARDED_BY(patchMetadataLock.mutex);  // the text and a NUL behind it
  bool patchMetadataLoaded TW_GUARDED_BY(patchMetadataLock.mutex) = false;
  Tarnwick::Lock::RMutex patchMetadataLock;
  WriteReservations reservations;  // the space of a writing phase
  // Files replaced during the writing phase. The commit names an old file
  // again when the file that replaced it was never finished (its writing
  // failed) and the old data is still in place.
  struct ReplacedFile {
    uint32_t newBlock = 0;
    uint32_t oldBlock = 0;
    HashEntry oldSlot{};
    Tarnwick::string name;
  };
  Vector<ReplacedFile> replacedFiles TW_GUARDED_BY(lock.mutex);
  // Where the writing phase of an opened archive started: whether its
  // restore point was made, and what the tables said the archive held
  // (`ContentDigest`). A created archive has neither.
  bool restorePointMade TW_GUARDED_BY(lock.mutex) = false;
  std::optional<Tarnwick::Util::Digest<16>> contentAtPhaseStart TW_GUARDED_BY(lock.mutex);
  bool changesCommitted TW_GUARDED_BY(lock.mutex) = false;   // the commit succeeded: the restore point is spent
  SignatureHashTable signatureHashes TW_GUARDED_BY(lock.mutex);
  std::atomic<int32_t> externalRefCount{0};  // the callers' opens

  // Tells the thread-safety analysis that the calling thread holds `lock`,
  // as it does inside an `ArchivePtrLocked` or a finalisation, which the
  // analysis cannot follow from a handle to its record.
  void AssertLocked() const TW_ASSERT_CAPABILITY(lock.mutex) {}

  // The MD5 chunk size of the header; 0 without MD5 chunks.
  int32_t MD5ChunkSize() const { return static_cast<int32_t>(header.md5ChunkSize); }

  // One internal reference more, on the record's slot.
  void AddInternalArchiveRef();
  // One external reference more, and one internal too when asked.
  void AddExternalArchiveRef(bool alsoInternal);
  // One external reference less, then `RemoveInternalArchiveRef`.
  bool RemoveExternalArchiveRef();
  // One internal reference less; the last finalises and frees the record
  // and its slot. True, or the finalisation's result.
  bool RemoveInternalArchiveRef();
  // Whether any external reference is left or the slot's count is above 0.
  bool HasReferences() const;

  // ---- Tables (TableInit.cpp, ClassicTables.cpp) ----

  // Loads the tables once; true when they are (or were already) loaded. A
  // failure leaves an empty archive (`ClearTables`), reports why, and is not
  // retried. The caller holds a reference on the record.
  bool InitializeTables();
  // Reads `length` bytes at `position` (relative to the archive start)
  // through the archive file and, when the archive has MD5 chunks, checks
  // them against `expected`. A short read fails.
  bool LoadAndVerifyBuffer(void* buffer, int64_t position, uint32_t length,
                           const Tarnwick::Util::Digest<16>& expected);
  // The classic tables into the sized hash and block entries.
  bool LoadOldHashTable(TableScratch& scratch) TW_REQUIRES(lock.mutex);
  bool LoadOldBlockTable(TableScratch& scratch) TW_REQUIRES(lock.mutex);
  // Reads, verifies, decrypts and, when it is stored smaller than `full`,
  // decompresses one classic table into `destination` (room for `full`).
  static bool LoadOldTable(ARCHIVEREC* record, void* destination, TableScratch& scratch, uint32_t stored,
                           uint32_t full, int64_t position, uint32_t key,
                           const Tarnwick::Util::Digest<16>& expected);
  void ClearOldHashTable() TW_REQUIRES(lock.mutex);
  void ClearOldBlockTable() TW_REQUIRES(lock.mutex);
  // "(attributes)" into the block entries (the list-file code); false when it
  // is there but unreadable or malformed.
  bool ReadAdditionalAttributes(bool localRequired) TW_REQUIRES(lock.mutex);

  // ---- Extended tables (ArchiveExtendedTables.cpp) ----

  // Reads one extended table's envelope of `storedSize` bytes at `position`
  // into `scratch`, checks its MD5 and magic, decrypts it and, when it was
  // stored compressed, decompresses it into `scratch2`; `*data` and `size`
  // then give the table data inside one of the two.
  static bool LoadTable(ARCHIVEREC* record, TableScratch& scratch, TableScratch& scratch2, int64_t position,
                        uint32_t storedSize, const char** data, uint32_t& size, uint32_t key, uint32_t magic,
                        const Tarnwick::Util::Digest<16>& expected);
  // `LoadTable` with the header's position, size and MD5 of each table; an
  // envelope that cannot lie in the archive file is not read. The hash table
  // found compressed marks the tables compressed.
  bool LoadNewBitPackedHashTable(TableScratch& scratch, TableScratch& scratch2, const char** data, uint32_t& size);
  bool LoadNewBitPackedBlockTable(TableScratch& scratch, TableScratch& scratch2, const char** data, uint32_t& size);
  // An extended block table built from the widened classic entries (which
  // `clearClassic` then frees); false, with the record's tables as they
  // were, when there are no classic entries or they cannot be packed.
  bool ConvertToNewBlockTableFormat(bool clearClassic) TW_REQUIRES(lock.mutex);
  // Packs every classic entry into the extended block table.
  bool FillNewBlockTable() TW_REQUIRES(lock.mutex);
  // An extended hash table of 64-bit keys for the extended block table,
  // filled with the names of `names` (a list-file text of `namesSize`
  // bytes) or, when that is null, of the record's list file (read from the
  // archive's "(listfile)" when the record has none); with `clearClassic`
  // the classic hash table is then freed. False, with no extended hash
  // table and the classic one kept, when there is no classic hash table,
  // the list file is missing, names a file the archive lacks, leaves an
  // entry of the classic table unnamed, gives one block two names, or two
  // names share a key.
  bool ConvertToNewHashTableFormat(const char* names, int namesSize, bool clearClassic) TW_REQUIRES(lock.mutex);
  // Adds every name of the list file (and the internal files) with its
  // classic entry's block index at key width `keyWidth`, widening the key
  // and starting again when two names share one; the same conditions fail.
  bool FillNewHashTable(uint32_t keyWidth, const char* names, int namesSize) TW_REQUIRES(lock.mutex);
  // Empties the extended hash table for a key one bit wider; false at 64.
  bool UpdateHashKeyWidth(uint32_t& keyWidth) TW_REQUIRES(lock.mutex);

  // The hash entry of a name (neutral entries allowed) into `index`; false
  // when there is none.
  bool IsValidHashEntry(const char* name, uint32_t& index);
  // The block entry of an index a lookup returned (unchecked).
  BLOCKENTRY GetBlockEntry(uint32_t index) const;
  // Overwrites a block entry of the classic table, under the record's lock
  // (a file created on another thread may be growing the table). For the
  // entries of files being written, which lookups do not race.
  void UpdateBlockEntry(uint32_t index, const BLOCKENTRY& entry);
  // Marks the block of a deleted file as no longer existing and, when its
  // space has been given back, as owning none, while lookups may be reading
  // it (the file comment). Nothing with an extended block table, which
  // deletions leave as loaded: the name's hash entry is gone already.
  void MarkBlockDeleted(uint32_t index, bool spaceGivenBack) TW_REQUIRES(lock.mutex);
  // Single attributes of a block entry; the caller holds the record's lock
  // (they run in loops over whole tables, which take it once).
  void SetTimestamp(uint32_t index, uint64_t time) TW_REQUIRES(lock.mutex);
  void SetMD5(uint32_t index, const Tarnwick::Util::Digest<16>& md5) TW_REQUIRES(lock.mutex);
  void SetCrc(uint32_t index, uint32_t crc) TW_REQUIRES(lock.mutex);
  void SetMD5Check(uint32_t index, bool check) TW_REQUIRES(lock.mutex);
  void SetIsDelta(uint32_t index, bool delta) TW_REQUIRES(lock.mutex);
  bool GetMD5Check(uint32_t index) const TW_REQUIRES(lock.mutex);

  // Loads "(patch_metadata)" once, with a NUL behind it; false (and tried
  // again next time) when the archive has none or it cannot be read.
  bool InitPatchMetadata();

  // ---- Writing archive changes (WriteReservation.cpp, FreeBlocks.cpp,
  // RestorePoint.cpp, CommitChanges.cpp) ----
  //
  // Positions are archive-relative; sizes "with MD5" are occupied sizes
  // (`OccupiedSize`), the others stored sizes that the call widens itself.

  // Seeds the reservations of a writing phase (only the first call does
  // anything): nothing promised, the append position behind the header and
  // every block that owns space, the floor at the restore point's tail, and
  // the free-block list built from the blocks free at this moment.
  void InitializeWriteReservations(int32_t headerSize) TW_REQUIRES(lock.mutex);
  // Promises room for a file of `size` bytes, so that the archive stays
  // within what its tables can address once every promised file and the
  // commit's own writes are in; false when it would not.
  bool PreRequestWriteReservation(int64_t size) TW_REQUIRES(lock.mutex);
  // A place for `size` bytes: a free block that can hold them (with
  // `useFreeList`), else the append position, which advances. -1 (with an
  // error) before seeding, or when asked on a thread that holds an
  // unbounded reservation.
  int64_t RequestWriteReservation(int64_t size, bool useFreeList, bool sizeIncludesMD5);
  // Gives back the unused part of the latest appended reservation: when
  // position + reserved is the append position, the append position moves
  // to position + used, never below the floor. Nothing otherwise, nor while
  // an unbounded reservation is held. True when the space from position +
  // used on was given back (decided under the lock, before another thread
  // can take it).
  bool AdjustWriteReservation(int64_t position, int64_t reserved, int64_t used, bool sizesIncludeMD5);
  // The append position for a file of not yet known stored size; no other
  // reservation is made until `CloseUnboundedWriteReservation`. -1 (with an
  // error) before seeding or when the calling thread holds one already.
  int64_t RequestUnboundedWriteReservation();
  // Ends the unbounded reservation: the append position moves behind the
  // file's stored bytes and MD5 list, the promise of its file size is taken
  // off. Nothing when none is held.
  void CloseUnboundedWriteReservation(int64_t storedSize, int64_t fileSize);
  // Rebuilds the free-block list from the block entries, merging runs of
  // free blocks that no existing entry separates into one.
  void CondenseFreeBlocks() TW_REQUIRES(lock.mutex);

  // The smallest data position of "(attributes)", "(listfile)" and
  // "(signature)"; INT64_MAX when none of them exists.
  int64_t GetMetadataOffset() TW_REQUIRES(lock.mutex);
  // Where the bytes that a writing phase may overwrite begin: the metadata
  // offset, or the end of the used area when that comes first (an archive
  // without internal files, whose tables lie behind its last file).
  int64_t GetRestoreTailOffset() TW_REQUIRES(lock.mutex);
  // Forward to ArchiveCheckpoint (RestorePoint.h).
  bool CreateRestorePoint() TW_REQUIRES(lock.mutex);
  static bool ApplyRestorePoint(HSFILERecord* archiveFile);

  // Writes the header copy at the archive start, with the magic, the header
  // size of its version, the 32-bit archive size, the sector shift and (from
  // version 2) the MD5 of its first 192 bytes set first (TableWriters.cpp).
  bool WriteArchiveHeader();
  // Points both classic tables and the archive size at the archive end; no
  // high-word table.
  void SetDefaultHeaderValues();
  // Builds the map from MD5 to block index once, under the record lock.
  void InitializeMD5Map();
  // A digest of what the tables say the archive holds: every name's hashes,
  // language and platform with the entry of the file it names (where and how
  // it is stored, its time and sums), in no particular order, the internal
  // files that a commit writes anew left out. Equal digests mean that a
  // commit would write the same archive again.
  Tarnwick::Util::Digest<16> ContentDigest() const TW_REQUIRES(lock.mutex);

  // The finaliser of an archive being written (CommitChanges.cpp): writes
  // "(listfile)", "(attributes)", the tables and last the header, then sets
  // the file's size and flushes. True when every step succeeded; failures
  // write "*** " lines to the engine's diagnostics.
  static bool WriteArchiveChanges(ARCHIVEREC* record) TW_REQUIRES(record->lock.mutex);

  // ---- The list file (ListFile.cpp, Enumerate.cpp) ----

  // One more user of the list-file entries; the first loads the tables,
  // reads "(listfile)" once and pairs its names with block indices. Returns
  // whether the list accounts for every file. Every call is paired with one
  // `ReleaseListfile`, whatever it returned. The caller holds the record lock.
  bool AcquireListfile() TW_REQUIRES(lock.mutex);
  // One user less; the last empties the entries (the names stay loaded).
  void ReleaseListfile() TW_REQUIRES(lock.mutex);
  // The entries from the classic hash table: the internal files present,
  // then every listed name the table holds, sorted; complete when every
  // entry in use was named. A second entry of a name for the same language
  // and platform is never found by it, so it counts as unnamed. Unknown
  // names, such second entries and an incomplete list are reported in the
  // engine's diagnostics.
  void AcquireListfileUncompressedBlockHash() TW_REQUIRES(lock.mutex);
  // The entries from the extended hash table: every listed name that is not
  // an internal file, with kNoBlockIndex when the table lacks it.
  void AcquireListfileCompressedBlockHash() TW_REQUIRES(lock.mutex);

 private:
  // The classic entry behind an index, or null while an extended block table
  // holds the entries (it keeps their attributes itself).
  BLOCKENTRY* ClassicEntry(uint32_t index) TW_REQUIRES(lock.mutex);
  const BLOCKENTRY* ClassicEntry(uint32_t index) const TW_REQUIRES(lock.mutex);
};

// `ARCHIVEREC::CondenseFreeBlocks` for a caller that holds the
// reservations' lock (WriteReservation.h).
void CondenseFreeBlocksLocked(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex, record.reservations.lock);

// The end of the used area: behind the header and behind every block that
// owns space, existing or free. Where a writing phase starts appending.
int64_t GetUsedEnd(const ARCHIVEREC& record, int64_t headerSize) TW_REQUIRES(record.lock.mutex);

// ---- The slot table ----------------------------------------------------------

inline constexpr int32_t kSlotBusy = static_cast<int32_t>(0xDEAD8000);  // claimed or finalising
inline constexpr int32_t kSlotClosed = static_cast<int32_t>(0x80000000);
inline constexpr uint32_t kArchiveSlots = 256;

struct ArchiveSlot {
  std::atomic<uint64_t> handle{0};
  std::atomic<ARCHIVEREC*> record{nullptr};
  std::atomic<int32_t> count{0};   // 0 free, kSlotBusy, or internal references
  std::atomic<int32_t> closed{0};  // kSlotClosed once the archive has been closed
};

struct ArchiveTable {
  ArchiveSlot slots[kArchiveSlots];
  std::atomic<uint32_t> nextSlot{0};

  // Puts the record into a free slot and gives it its handle from its
  // priority and subpriority; the slot starts with one internal reference
  // (the open's). False when 256 attempts found no free slot, or when the
  // record's priority does not fit in 16 bits (no handle could name it).
  bool Add(ARCHIVEREC* record, uint32_t* slotOut = nullptr);
  // The slot named by the handle's low byte; unchecked.
  ArchiveSlot& Get(uint64_t handle, uint32_t* slotOut = nullptr);
};

// The handle of a record in a slot.
uint64_t MakeArchiveHandle(uint32_t slot, int32_t subpriority, int32_t priority);

// The next subpriority: the process-wide counter before an atomic
// increment, starting at INT32_MIN.
int32_t NextSubpriority();

// The record of a handle, with a new internal reference when `addRef`
// (without it the caller must already hold one). Null for handle 0, and null
// with error 6 "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE" for a handle that
// names no open archive.
ARCHIVEREC* GetArchivePtr(uint64_t handle, bool addRef);

// Drops one internal reference counted on the slot, whichever record the
// slot holds now. The last one finalises that record, or frees a slot that
// holds none. True, or the finalisation's result; false when the count held
// no reference.
bool ReleaseSlotReference(ArchiveSlot& slot);

// Whether the calling thread is running a record's finalisation, and
// whether it is running this record's.
bool ThreadIsFinalizingArchive();
bool ThreadIsFinalizing(const ARCHIVEREC* record);

// ---- Guards --------------------------------------------------------------------

// Holds an internal reference on the record of a handle (null when the
// handle names none) and, while entered, its record lock.
class ArchivePtr {
 public:
  explicit ArchivePtr(uint64_t handle) : m_record(GetArchivePtr(handle, true)) {}
  ~ArchivePtr();
  ArchivePtr(const ArchivePtr&) = delete;
  ArchivePtr& operator=(const ArchivePtr&) = delete;

  // Locks the record (when there is one and it is not locked yet).
  void Enter();
  // Unlocks it when locked.
  void Leave();
  // Holds the record of another handle instead, keeping the locked state.
  void Set(uint64_t handle);

  ARCHIVEREC* get() const { return m_record; }
  ARCHIVEREC* operator->() const { return m_record; }
  explicit operator bool() const { return m_record != nullptr; }

 private:
  ARCHIVEREC* m_record;
  bool m_locked = false;
};

// An `ArchivePtr` that is entered for its whole life: the usual way engine
// functions lock an archive for the length of a call.
class ArchivePtrLocked : public ArchivePtr {
 public:
  explicit ArchivePtrLocked(uint64_t handle) : ArchivePtr(handle) { Enter(); }
};

}  // namespace System_SFile
