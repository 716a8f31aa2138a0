// Tarnwick::Storage — the storage system of the streaming subsystem: the
// storage units that hold a streamed file's chunks, the backing stores
// (partial local files) behind them, the process-wide chunk pool and the
// bit-field factory of partial files.
//
// What stands here is what the core library and the archive engine rely on
// while streaming is not running: the unit handles (which refer to no unit
// until the storage system is initialised), the locality questions and
// invalidation of a backing store's chunks, and the process-wide objects
// built at start-up. The streaming subsystem builds the rest on these types.
//
// Units are counted (one reference per handle) and kept in a map by id under
// the storage mutex; a unit owns its backing store. Chunk ranges: the chunks
// of bytes [offset, offset + size) run from offset / chunk size to
// (offset + size − 1) / chunk size. Nothing here reports failures beyond its
// result.
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Util/BitField.h"

#include <atomic>
#include <cstdint>
#include <map>

namespace Tarnwick::File {
struct StreamRecord;
}

namespace Tarnwick::Storage {

// The storage chunk size in bytes: of the pool and of new units.
extern int32_t s_Chunk_Size;  // 16384

// Whether the storage system runs (the streaming subsystem's `Initialize`
// switches it on); until then no handle refers to a unit.
bool IsInitialized();

// A store that keeps a unit's chunks.
class BackingStore {
 public:
  BackingStore() = default;
  BackingStore(const BackingStore&) = delete;
  BackingStore& operator=(const BackingStore&) = delete;
  virtual ~BackingStore() = default;

  // Whether every byte of the range is present.
  virtual bool IsAvailable(int64_t offset, int64_t size) = 0;
  // Marks every chunk of the range absent, so its next read fetches it
  // again; true.
  virtual bool Invalidate(int64_t offset, int64_t size) = 0;
};

// The base of the partial-file layouts: which chunks of the file are present,
// as one bit per chunk.
class PartialFileBase : public BackingStore {
 public:
  // Takes over the bit field (released through the bit-field factory).
  PartialFileBase(int64_t size, int32_t chunkSize, int32_t fileVersion, Util::BitField* bitField);
  ~PartialFileBase() override;

  bool IsAvailable(int64_t offset, int64_t size) override;
  bool Invalidate(int64_t offset, int64_t size) override;
  // Records that chunks first to last changed; nothing in the base.
  virtual void MarkDirty(int32_t first, int32_t last);

  int32_t formatVersion = 3;
  int64_t size;
  int32_t chunkSize;
  int32_t fileVersion;
  Util::BitField* bitField;  // null: nothing known to be present
  bool allLocal = false;     // every chunk present (the store is complete)
};

// One streamed file's storage, kept while referenced.
struct StorageUnit {
  StorageUnit() = default;
  StorageUnit(const StorageUnit&) = delete;
  StorageUnit& operator=(const StorageUnit&) = delete;
  ~StorageUnit() { delete backingStore; }

  int64_t size = 0;                    // the file's size
  int32_t chunkSize = s_Chunk_Size;
  volatile int32_t refCount = 1;
  BackingStore* backingStore = nullptr;  // owned; null when the unit has none
};

// A counted reference on a unit, or on none (id 0, unit null).
struct StorageUnitHandle {
  StorageUnitHandle() = default;
  // The unit of a streamed record (existing units only); none for a null
  // record or one without streaming data.
  explicit StorageUnitHandle(const File::StreamRecord* record);
  StorageUnitHandle(uint32_t unitId, bool existingOnly);
  StorageUnitHandle(const StorageUnitHandle& other);
  StorageUnitHandle& operator=(const StorageUnitHandle& other);
  ~StorageUnitHandle() { Release(); }

  // Drops the previous reference, then refers to the unit of the id: found
  // in the unit map, or (unless `existingOnly`) made empty and entered there.
  // Refers to none while the storage system is not initialised.
  void Set(uint32_t unitId, bool existingOnly);
  // Drops the handle's reference; the handle then refers to none.
  void Release();

  uint32_t unitId = 0;
  StorageUnit* unit = nullptr;
};

// Drops one reference on the unit of the id; the last one removes the unit
// from the map and destroys it.
void Release(uint32_t unitId);

// The process-wide chunk pool: 128 chunks of the chunk size, with one
// reference count per chunk.
class StorageSystem {
 public:
  static constexpr int32_t kChunkCount = 128;

  StorageSystem();
  ~StorageSystem();
  StorageSystem(const StorageSystem&) = delete;
  StorageSystem& operator=(const StorageSystem&) = delete;

  int32_t writeBackCounter = 0;
  Lock::Mutex mutex;
  uint8_t* buffer;          // kChunkCount × chunk size bytes (null when the heap was exhausted)
  uint8_t* inUse;           // kChunkCount counts, zeroed
  int32_t chunkCount = kChunkCount;
};
extern StorageSystem g_StorageSystem;

// The partial-chunk maps that outlive their trackers: for each data file
// (by its path in universal form), the bytes received per chunk index.
class BlockMapContainer {
 public:
  using ChunkBytes = std::map<uint32_t, uint32_t, std::less<uint32_t>,
                              Memory::AllocSTL<std::pair<const uint32_t, uint32_t>>>;
  using Map = std::map<Tarnwick::string, ChunkBytes, std::less<Tarnwick::string>,
                       Memory::AllocSTL<std::pair<const Tarnwick::string, ChunkBytes>>>;

  BlockMapContainer() = default;
  BlockMapContainer(const BlockMapContainer&) = delete;
  BlockMapContainer& operator=(const BlockMapContainer&) = delete;
  // The first container destroyed (counted by `mapDestroyed`) empties itself.
  ~BlockMapContainer();

  Map entries;
};
extern BlockMapContainer s_listmap;
extern std::atomic<int32_t> mapDestroyed;

// Makes the bit fields of partial files.
class IBitfieldFactory {
 public:
  virtual ~IBitfieldFactory() = default;
  // The bit field to use from now on for the file at the path, given a
  // temporary one of `bits` bits.
  virtual Util::BitField* GetSharedLocality(const char* path, int64_t bits, Util::BitField* temporary) = 0;
  // A new zero-filled bit field; null when `bits` is negative, too large or
  // the heap is exhausted.
  virtual Util::BitField* GetTempLocality(int64_t bits) = 0;
  // Releases a bit field of the factory; nothing for null.
  virtual void ReleaseSharedLocality(Util::BitField* bitField) = 0;
};

// The factory that keeps every bit field in the process's own memory.
class LocalBitfieldFactory final : public IBitfieldFactory {
 public:
  Util::BitField* GetSharedLocality(const char* path, int64_t bits, Util::BitField* temporary) override;
  Util::BitField* GetTempLocality(int64_t bits) override;
  void ReleaseSharedLocality(Util::BitField* bitField) override;
};
extern LocalBitfieldFactory localBitfields;
// The factory in use: `localBitfields` unless replaced.
extern IBitfieldFactory* g_bitfieldFactory;

}  // namespace Tarnwick::Storage
