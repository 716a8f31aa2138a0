// Tarnwick::Storage — the storage system of streaming: the storage units
// that stand behind streamed files, the partial local files that keep their
// chunks, the process-wide chunk pool through which downloaded data reaches
// the disk, and the bit-field factories of partial files.
//
// Units. One `StorageUnit` per streamed file, keyed by the file's inode id
// and kept in the unit map while referenced: a `StorageUnitHandle` holds one
// counted reference. A unit owns its backing store (a partial file), its
// cache source and its HTTP source. Reads of a streamed file are served by
// `FetchData` on the reading thread: present chunks come from the backing
// store, absent ones from the HTTP source; what is downloaded is copied into
// the chunk pool and queued, and the "Streaming Storage Thread" writes the
// queue into the backing store. Requests of the request queue are served by
// `FetchDeferData`, one absent range per call.
//
// Chunks. The chunks of bytes [offset, offset + size) run from
// offset / chunk size to (offset + size − 1) / chunk size; the last chunk of
// a file may be shorter.
//
// Partial files. The one-file layout keeps data, bit field (one bit per
// chunk) and a 24-byte trailer in one file; the split layout keeps the data
// at its final size and the bit field in a ".meta" file beside it. A ".lock"
// file beside the data decides the one process that may write: an object
// without the lock reads, but writes neither data nor bit field. The formats
// are documented with the classes.
//
// Lifetime. The storage system runs from `Initialize` to `Shutdown`; until
// then no handle refers to a unit. `Shutdown` closes every unit still in the
// map (flushing its bit field) and later releases do nothing.
//
// Threads. The storage mutex `s_storageMutex` guards the unit map, the
// units' reference counts and write queues, and the downloaded-amount
// statistics; each partial file guards its own bit field. Failures are
// reported by the result and, where said, a record on the calling thread's
// error stack (categories 2 lock files, 4 fetches, 22 storage).
#pragma once

#include "Tarnwick/File.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/String.h"
#include "Tarnwick/ThreadSafety.h"
#include "Tarnwick/Util/BitField.h"
#include "Tarnwick/Util/Digest.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace Tarnwick::Streaming {
class Request;
}

namespace Tarnwick::Storage {

// The chunk size in bytes of new units and partial files (16384).
extern int32_t s_Chunk_Size;

// ---- The storage system -----------------------------------------------------

// Builds the unit map, the storage mutex and the command event and starts the
// "Streaming Storage Thread"; true (also when already running).
bool Initialize();
// Stops the thread, closes and destroys every unit left in the map and tears
// the state down; nothing when not running.
void Shutdown();
// Whether the storage system runs.
bool IsInitialized();
// Sets the chunk size of units and partial files made from now on; sizes
// below 1 are ignored. The chunk pool keeps the size it was built with.
void SetChunkSize(int32_t size);
int32_t GetChunkSize();

// Guards the unit map, every unit's reference count and write queue, and the
// downloaded-amount statistics (recursive). Valid while the system runs.
extern Lock::Mutex s_storageMutex;

// ---- Ranges and sources -------------------------------------------------------

// A byte range of a unit, as the chunk scans produce it.
struct RangeInfo {
  int64_t offset = 0;
  int64_t size = 0;
  int32_t chunkCount = 0;
  bool complete = false;  // the range reaches the end of what was asked
};

// Where a unit's bytes can come from.
class StorageSource {
 public:
  StorageSource() = default;
  StorageSource(const StorageSource&) = delete;
  StorageSource& operator=(const StorageSource&) = delete;
  virtual ~StorageSource() = default;

  // Reads the whole range into the buffer; false when it cannot.
  virtual bool Read(void* buffer, int64_t offset, int64_t size) = 0;
  // Moves the range's start past bytes this source holds (shrinking it);
  // true when an absent byte is found inside the range.
  virtual bool FindFirstUnavailable(RangeInfo& range) = 0;
  // Sets the range's size to the run of absent bytes at its start; true when
  // that run is not empty.
  virtual bool FindLastUnavailable(RangeInfo& range) = 0;
  // Widens the range to whole chunks, within the file.
  virtual void AdjustRange(RangeInfo& range) = 0;
};

// The cache of a unit: holds nothing.
class CacheSource final : public StorageSource {
 public:
  bool Read(void*, int64_t, int64_t) override { return false; }
  bool FindFirstUnavailable(RangeInfo&) override { return false; }
  bool FindLastUnavailable(RangeInfo&) override { return false; }
  void AdjustRange(RangeInfo&) override {}

  const int32_t kind = 4;
};

// The download servers of a streamed file, through the streaming transport:
// the file's manifest item (by inode id) says where its bytes are.
class HttpSource final : public StorageSource {
 public:
  HttpSource(int32_t fileId, int64_t size) : fileId(fileId), size(size) {}

  // Reads through the transport; on failure the servers of the file's URL
  // that allow it are deactivated.
  bool Read(void* buffer, int64_t offset, int64_t size) override;
  bool FindFirstUnavailable(RangeInfo&) override { return false; }
  bool FindLastUnavailable(RangeInfo&) override { return false; }
  void AdjustRange(RangeInfo&) override {}

  const int32_t kind = 0;
  const int32_t fileId;
  const int64_t size;
};

// A store that keeps a unit's chunks locally. The two operations a store
// must answer are pure; the others have the answers of a store that holds
// nothing and takes nothing, so a minimal store needs only those two.
class BackingStore : public StorageSource {
 public:
  bool Read(void*, int64_t, int64_t) override { return false; }
  bool FindFirstUnavailable(RangeInfo&) override { return false; }
  bool FindLastUnavailable(RangeInfo&) override { return false; }
  void AdjustRange(RangeInfo&) override {}

  virtual int32_t GetChunkSize() { return s_Chunk_Size; }
  // The bytes present: the size when complete, else present chunks × chunk.
  virtual int64_t GetTotalLocalSize() { return 0; }
  // Writes whole chunks (the last chunk may end at the file's end); marks
  // them present. False for misaligned ranges and without the lock.
  virtual bool Write(const void*, int64_t, int32_t) { return false; }
  virtual bool Flush() { return true; }
  virtual bool Close() { return true; }
  // Writes any range; chunks become present once all their bytes came.
  virtual bool WriteUnaligned(const void*, int64_t, int32_t) { return false; }
  // Records the range's bytes as present without writing them.
  virtual void UpdateBitFieldUnaligned(int64_t, int32_t) {}
  // Whether every byte of the range is present.
  virtual bool IsAvailable(int64_t offset, int64_t size) = 0;
  // The bytes of the range that are present.
  virtual int64_t AmountAvailable(int64_t offset, int64_t size) { return IsAvailable(offset, size) ? size : 0; }
  // Marks every chunk of the range absent, so the next read fetches it
  // again; true.
  virtual bool Invalidate(int64_t offset, int64_t size) = 0;
  virtual bool IsCompleted() { return false; }
  // True when the store may not write (another process holds the lock).
  virtual bool IsReadOnly() { return true; }
  // The first run of absent chunks from the range's first chunk on (cut to
  // the file's end); true when the scan passed the range's last chunk.
  virtual bool GetNextUnavailableRange(int64_t, int64_t, RangeInfo&) { return true; }
  // Whether the store is the file at the path (universal form, without
  // regard to case) with that size and version.
  virtual bool IsMatch(const char*, int64_t, int32_t) { return false; }
  virtual bool IsVersionMatch(int32_t) { return false; }
  // Chunks first to last changed and their bits must reach the disk.
  virtual void MarkDirty(int32_t, int32_t) {}
};

// ---- Partial files -------------------------------------------------------------

// Bytes received in chunks that are only partly written, per chunk index,
// for one data file. A tracker destroyed with partial chunks left hands them
// to the process-wide `s_listmap` under the file's path, and the next
// tracker of that path takes them back; `Shutdown` forgets them all.
class PartialBlock {
 public:
  PartialBlock(const char* path, int64_t fileSize, uint32_t chunkSize);
  ~PartialBlock();
  PartialBlock(const PartialBlock&) = delete;
  PartialBlock& operator=(const PartialBlock&) = delete;

  // Adds `bytes` received in the chunk; true when the chunk is now complete
  // (it then leaves the tracker).
  bool SetPartial(uint32_t chunk, uint32_t bytes);
  // Empties the process-wide map of kept trackers.
  static void Shutdown();

 private:
  uint32_t lastChunkSize_;
  uint32_t chunkSize_;
  uint32_t chunkCount_;
  std::map<uint32_t, uint32_t> received_;
  Tarnwick::string path_;
};

// The base of both layouts: which chunks are present (one bit per chunk),
// whether the store is complete, and the lock file.
class PartialFileBase : public BackingStore {
 public:
  // The lock file: "<data path>.lock", opened for writing with an exclusive
  // advisory lock. Holding it open is holding the lock; its modification time
  // is set to now after every bit-field write.
  class Locking {
   public:
    Locking() = default;
    ~Locking();
    Locking(const Locking&) = delete;
    Locking& operator=(const Locking&) = delete;

    // Opens and locks the file; the open record, or null with "%s - Fail to
    // create lock: %s" (code 3, category 2) pushed and the last error 3.
    File::StreamRecord* CreateLockFile(const char* name);
    // Takes the lock of the file named at the first `CreateLockFile` when not
    // held; whether it is held now.
    bool Acquire();
    bool IsReadOnly() const { return m_record.load() == nullptr; }
    // Not held here, and the lock file is missing, older than the seconds or
    // dated in the future.
    bool IsOutOfDate(uint32_t seconds) const;
    void Touch();
    // When held: deletes the file, closes it and holds none.
    void CloseAndDelete();
    const char* GetName() const { return m_name.c_str(); }
    // Exchanges what the two hold.
    void Swap(Locking& other);

   private:
    std::atomic<File::StreamRecord*> m_record{nullptr};  // read by any thread, changed by the writer's
    Tarnwick::string m_name;
  };

  // Takes over the bit field (released through the bit-field factory; null:
  // nothing is present).
  PartialFileBase(int64_t size, int32_t chunkSize, int32_t fileVersion, Util::BitField* bitField);
  ~PartialFileBase() override;

  bool FindFirstUnavailable(RangeInfo& range) override;
  bool FindLastUnavailable(RangeInfo& range) override;
  void AdjustRange(RangeInfo& range) override;
  int32_t GetChunkSize() override { return chunkSize; }
  int64_t GetTotalLocalSize() override;
  void UpdateBitFieldUnaligned(int64_t offset, int32_t size) override;
  bool IsAvailable(int64_t offset, int64_t size) override;
  int64_t AmountAvailable(int64_t offset, int64_t size) override;
  bool Invalidate(int64_t offset, int64_t size) override;
  bool IsCompleted() override;
  bool IsReadOnly() override { return lock.IsReadOnly(); }
  bool GetNextUnavailableRange(int64_t offset, int64_t size, RangeInfo& range) override;

  // Whether chunk i is present.
  bool IsChunkPresent(int32_t chunk);
  // The number of chunks, ceil(size / chunk size).
  int32_t ChunkCount() const;
  // A copy of the bit-field bytes (empty without a bit field).
  Tarnwick::string BitFieldBytes();
  int64_t Size() const { return size; }
  int32_t FileVersion() const { return fileVersion; }
  // The data file's path in universal form ("" when not made from a path).
  const char* Name() const { return m_path.c_str(); }

  const int32_t formatVersion = 3;

 protected:
  // Sets the bits of chunks first to last and marks them dirty.
  void SetChunks(int32_t first, int32_t last) TW_REQUIRES(m_mutex.mutex);
  // Whether every chunk of first to last is present.
  bool ChunksPresent(int64_t first, int64_t last) TW_REQUIRES(m_mutex.mutex);
  // All-local follows the bits.
  void UpdateAllLocal() TW_REQUIRES(m_mutex.mutex);
  // Replaces the bit field, releasing the old one to the factory.
  void ReplaceBitField(Util::BitField* bits) TW_REQUIRES(m_mutex.mutex);
  // The byte range of the file past the data that chunk bits live in.
  int64_t BitFieldBytesOf(int32_t chunks) const { return (static_cast<int64_t>(chunks) + 7) / 8; }

  // Size, chunk size, version and path are settled before the store is
  // shared and constant afterwards.
  int64_t size;
  int32_t chunkSize;
  int32_t fileVersion;
  Tarnwick::string m_path;
  mutable Lock::RMutex m_mutex;
  Util::BitField* bitField TW_GUARDED_BY(m_mutex.mutex);
  bool allLocal TW_GUARDED_BY(m_mutex.mutex) = false;
  Locking lock;  // changed only by the thread that writes the store
  PartialBlock* partialBlock TW_GUARDED_BY(m_mutex.mutex) = nullptr;
};

// The trailer of the one-file layout, after data and bit field:
// magic "ptv3" (0x33767470), format version 3, file version, size (i64),
// chunk size (not 0); all little-endian.
struct PartialTrailer {
  static constexpr uint32_t kMagic = 0x33767470;
  static constexpr int32_t kFormatVersion = 3;
  static constexpr int kBytes = 24;

  int32_t fileVersion = 0;
  int64_t size = 0;
  int32_t chunkSize = 0;

  // Reads 24 bytes; false unless magic and format match and the chunk size
  // is above 0 and the size not negative.
  bool Parse(const uint8_t* bytes);
  void Format(uint8_t* bytes) const;
};

// The one-file layout: data, bit field (ceil(N / 8) bytes for N chunks) and
// trailer in one file of size + B + 24 bytes.
class PartialFile final : public PartialFileBase {
 public:
  // The partial file at the path, opened on the stack (the process-wide one
  // in the second form) for reading and writing and created when missing;
  // its trailer is parsed, or the file is laid out afresh. The lock decides
  // whether it may write. Null when it cannot be opened (after up to 11
  // attempts, fewer when a storage record says why).
  static PartialFile* CreateShared(const File::FileSystemPtr& stack, const char* path, int64_t size,
                                   int32_t fileVersion, File::PreallocParms* params);
  static PartialFile* CreateShared(const char* path, int64_t size, int32_t fileVersion, File::PreallocParms* params);
  // An object over a record the caller keeps open: with `create` for the
  // record's size and nothing present, else from its trailer; with `lock`
  // holding the record's path + ".lock". Null on failure.
  static PartialFile* CreatePartialFile(File::StreamRecord* record, bool create, bool lock);

  // The trailer of the file (read from its last 24 bytes) and, when `bits`
  // is given, its bit field, which must end exactly where the trailer
  // begins; it then comes from the bit-field factory. False for anything
  // else (nothing is handed out).
  static bool ParseFileFromHeader(File::StreamRecord* record, Util::BitField** bits, int32_t* chunkSize,
                                  int64_t* size, int32_t* fileVersion);
  static bool IsValidHeader(const uint8_t* trailer);
  static bool IsValidHeader(const uint8_t* trailer, int64_t size);
  static bool IsValidHeader(const uint8_t* trailer, int64_t size, int32_t fileVersion);
  static bool FileHasPartHeader(File::StreamRecord* record);
  // Whether the bytes start to end of the record end with a valid trailer of
  // size `end` and a bit field with every chunk present.
  static bool FileIsCompletePartialFile(File::StreamRecord* record, int64_t start, int64_t end);
  static bool IsMatch(File::StreamRecord* record, int64_t size, int32_t fileVersion);

  ~PartialFile() override;

  bool Read(void* buffer, int64_t offset, int64_t size) override;
  bool Write(const void* data, int64_t offset, int32_t size) override;
  bool Flush() override;
  bool Close() override;
  bool WriteUnaligned(const void* data, int64_t offset, int32_t size) override;
  bool IsMatch(const char* path, int64_t size, int32_t fileVersion) override;
  bool IsVersionMatch(int32_t fileVersion) override { return fileVersion == this->fileVersion; }
  void MarkDirty(int32_t first, int32_t last) override;

  // Every chunk present, written through at the next flush.
  void SetAllLocal();
  void SetVersion(int32_t fileVersion);
  bool RebuildHeader();
  void RebuildLocalityMap(bool allSet);
  bool WriteHeader(bool flush);
  bool WriteOnDiskBitField(int32_t first, int32_t last);
  File::StreamRecord* DataFile() const { return m_data; }

 private:
  PartialFile(int64_t size, int32_t fileVersion, File::StreamRecord* data, const File::PreallocParms* params);
  bool ParseFile();
  void ConvertToSparseAndZeroFill();
  void InitPreallocateParams(const File::PreallocParms* params);
  bool LockForWriting();

  File::StreamRecord* m_data;
  File::PreallocParms m_prealloc;
  int32_t m_dirtyFirst TW_GUARDED_BY(m_mutex.mutex) = -1;
  int32_t m_dirtyLast TW_GUARDED_BY(m_mutex.mutex) = -1;
  uint32_t m_lastFlushMs TW_GUARDED_BY(m_mutex.mutex);
  Util::Digest<16> m_bitFieldDigest TW_GUARDED_BY(m_mutex.mutex) = {};
  bool m_open = true;
  bool m_closeOnDestroy = true;
  bool m_allLocalWritten = false;
};

// The split layout: the data file of exactly `size` bytes and the metadata
// file "<data path>.meta": "PARTIAL1", size (i64), file version, chunk size,
// then the bit field; cut to 24 + B bytes whenever it is written.
class SplitPartialFile final : public PartialFileBase {
 public:
  static SplitPartialFile* CreateShared(const File::FileSystemPtr& stack, const char* path, int64_t size,
                                        int32_t fileVersion, File::PreallocParms* params);

  // The metadata of the record; the bit field's bytes are read into `bits`
  // when given (it must have the record's chunk count). False unless the
  // header is "PARTIAL1" with a chunk size above 0 and everything asked for
  // was there.
  static bool ReadMetaData(File::StreamRecord* record, int64_t* size, int32_t* chunkSize, int32_t* fileVersion,
                           Util::BitField* bits);
  // Writes header and bit field and cuts the file after them; without the
  // lock (unless it can be taken again) writes nothing and answers true.
  static bool WriteMetaData(File::StreamRecord* record, Locking& lock, int64_t size, int32_t chunkSize,
                            int32_t fileVersion, Util::BitField* bits);
  static int64_t MetaDataSize(const Util::BitField* bits) { return (bits ? bits->ByteCount() : 0) + 24; }

  ~SplitPartialFile() override;

  bool Read(void* buffer, int64_t offset, int64_t size) override;
  bool Write(const void* data, int64_t offset, int32_t size) override;
  bool Flush() override;
  bool Close() override;
  bool WriteUnaligned(const void* data, int64_t offset, int32_t size) override;
  bool IsMatch(const char* path, int64_t size, int32_t fileVersion) override;
  bool IsVersionMatch(int32_t fileVersion) override { return fileVersion == this->fileVersion; }

 private:
  SplitPartialFile(int64_t size, int32_t chunkSize, int32_t fileVersion, Util::BitField* bits,
                   File::StreamRecord* data, File::StreamRecord* meta);
  bool WriteMetaDataLocked() TW_REQUIRES(m_mutex.mutex);

  File::StreamRecord* m_data;
  File::StreamRecord* m_meta;
};

// Sets the record's end of file to the size (the file layer's `SetEOF`).
bool ExtendPartFileSize(File::StreamRecord* record, int64_t size);

// ---- The chunk pool -------------------------------------------------------------

// A run of pool chunks: bits 0–6 the first chunk, bits 7–13 the count; a
// count of 0 names nothing.
using BufferHandle = uint32_t;
inline constexpr BufferHandle MakeBufferHandle(uint32_t first, uint32_t count) {
  return (first & 0x7F) | ((count & 0x7F) << 7);
}
inline constexpr uint32_t FirstChunk(BufferHandle handle) { return handle & 0x7F; }
inline constexpr uint32_t ChunkCount(BufferHandle handle) { return (handle >> 7) & 0x7F; }

// The process-wide pool of 128 chunk buffers with one reference count each.
// A chunk is free at count 0; every holder of a run (the fetch that filled
// it, each queued write that covers it) holds one reference.
class StorageSystem {
 public:
  static constexpr int32_t kChunkCount = 128;

  StorageSystem();
  ~StorageSystem();
  StorageSystem(const StorageSystem&) = delete;
  StorageSystem& operator=(const StorageSystem&) = delete;

  // A free run of exactly n chunks, each at count 1; 0 when there is none
  // (always for 128 or more).
  BufferHandle AllocateChunks(uint32_t n);
  // The longest free run of at most n chunks, each at count 1; 0 when every
  // chunk is taken.
  BufferHandle AllocateLargestAvailableChunk(uint32_t n);
  // One more reference on the chunks that hold `size` bytes from the byte
  // offset within the run; the run they form (0 for no bytes).
  BufferHandle AllocateSubChunks(BufferHandle handle, int64_t byteOffset, int64_t size);
  BufferHandle AllocateSubChunk(BufferHandle handle, int64_t byteOffset);
  // One reference less on each chunk of the run.
  void ReleaseChunks(BufferHandle handle);
  // The first free run from `from`, of at most `wanted` chunks.
  BufferHandle FindOpenSequence(uint32_t wanted, uint32_t from);
  uint8_t* GetBufferPtr(BufferHandle handle) const { return buffer + static_cast<size_t>(FirstChunk(handle)) * chunkBytes; }
  // Chunks whose count is not 0.
  int32_t ChunksInUse();
  void EnableWriteback(bool enable);
  bool IsWritebackAllowed();

  int32_t writeBackCounter TW_GUARDED_BY(s_storageMutex) = 0;
  Lock::Mutex mutex;
  uint8_t* buffer;  // kChunkCount × chunkBytes bytes (null when the heap was exhausted)
  uint8_t* inUse TW_GUARDED_BY(mutex);  // kChunkCount counts, zeroed
  int32_t chunkCount = kChunkCount;
  const int32_t chunkBytes;  // the chunk size when the pool was built
};
extern StorageSystem g_StorageSystem;

// ---- Units ---------------------------------------------------------------------

// How the next piece of a read is served.
struct FetchChunk {
  enum Kind : int32_t { kLocal = 1, kAligned = 2, kUnaligned = 3 };

  int64_t offset = 0;
  int64_t size = 0;
  int32_t chunkSize = 0;
  int32_t kind = 0;

  // The piece at offset, of at most size bytes, given the next absent range.
  void Determine(int64_t offset, int64_t size, const RangeInfo& unavailable);
};

// One queued write: chunks of the pool to write at the offset, for a request
// (which holds a pending write for it) or for a read.
struct WriteEntry {
  Streaming::Request* request;
  BufferHandle chunks;
  int64_t offset;
  int32_t size;
};

// One streamed file's storage.
class StorageUnit {
 public:
  StorageUnit() = default;
  StorageUnit(const StorageUnit&) = delete;
  StorageUnit& operator=(const StorageUnit&) = delete;
  // Drops queued writes (their requests see a failed write), then destroys
  // the stores.
  ~StorageUnit();

  // Serves a read of the file into the buffer; `size` is cut to the file's
  // end. False with a record (code 104, category 4) when a piece fails.
  bool FetchData(int64_t offset, int64_t& size, void* buffer);
  // Fetches the next absent range of the request and queues it for writing:
  // 0 that was the last one, 1 more remain, 2 failed.
  int32_t FetchDeferData(Streaming::Request* request);
  bool FetchAlignedData(void* buffer, int64_t offset, int32_t size);
  bool FetchUnalignedData(void* buffer, int64_t offset, int32_t size);
  // The next absent run from the offset within the size, widened to whole
  // chunks; true when it reaches offset + size.
  bool FindNextUnavailableRange(int64_t offset, int64_t size, RangeInfo& range);
  // Downloads the range into a pool run (taken here, or the given one).
  bool FetchUnavailable(RangeInfo& range, BufferHandle& handle);
  bool FetchUnavailable(RangeInfo& range, void* buffer);
  // The pool run for the range: exactly its chunks, or with `largest` the
  // longest free run up to them (the range then shrinks to what it holds).
  bool GetBufferHandle(RangeInfo& range, BufferHandle& handle, bool largest);
  // Queues the run's data for the storage thread and counts it downloaded.
  void Write(Streaming::Request* request, BufferHandle handle, int64_t offset, int64_t size);
  void QueueWrite(Streaming::Request* request, int64_t offset, int64_t size, BufferHandle handle);
  // Writes queued entries until more than `limit` bytes went (waiting for
  // the storage thread when it is writing this unit); whether the queue is
  // empty now.
  bool ProcessCacheEntries(int64_t limit);
  // Takes the entries of one pass (at least one, until more than `limit`
  // bytes) out of the queue and marks the unit as being written; false when
  // the queue is empty or the unit is being written already.
  bool TakeBatch(int64_t limit, std::vector<WriteEntry>& batch) TW_REQUIRES(s_storageMutex);
  // Writes a taken batch, without the storage mutex held, and ends the mark:
  // a unit whose last reference goes meanwhile is closed only after it.
  void WriteBatch(std::vector<WriteEntry>& batch) TW_EXCLUDES(s_storageMutex);
  // Whether writes wait to be taken (none while a batch is being written).
  bool HasQueuedWrites();
  // Writes the whole queue, then flushes the backing store.
  void Flush();
  // Writes the queue, closes the backing store and leaves the unit map.
  void Close();

  void SetBackingStore(BackingStore* store, int64_t size);
  void SetCacheSource();
  void SetHttpSource(int32_t fileId, int64_t size);

  bool Read(void* buffer, int64_t offset, int64_t size);
  bool IsLocal(int64_t offset, int64_t size);
  int64_t AmountLocal(int64_t offset, int64_t size);
  bool InvalidateData(int64_t offset, int64_t size);
  bool WriteToDisk(const void* data, int64_t offset, int32_t size);
  bool ValidateVersion(int32_t fileVersion);
  bool ValidateBackingStore(const char* path, int64_t size, int32_t fileVersion);

  uint32_t id = 0;
  int64_t size = 0;  // the file's size from the manifest
  int32_t chunkSize = s_Chunk_Size;
  std::atomic<int32_t> refCount{1};
  BackingStore* backingStore = nullptr;  // owned, like the two sources
  CacheSource* cacheSource = nullptr;
  HttpSource* httpSource = nullptr;

 private:
  // Writes data straight into the backing store under the storage mutex
  // (the pool had no room for it).
  bool WriteThrough(const void* data, int64_t offset, int64_t size);

  std::deque<WriteEntry> m_writeQueue TW_GUARDED_BY(s_storageMutex);
  bool m_writing TW_GUARDED_BY(s_storageMutex) = false;  // a batch is being written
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
  // Refers to none while the storage system does not run.
  void Set(uint32_t unitId, bool existingOnly);
  // Drops the handle's reference; the handle then refers to none.
  void Release();

  uint32_t unitId = 0;
  StorageUnit* unit = nullptr;
};

// Drops one reference on the unit of the id; the last one closes the unit and
// destroys it. Nothing while the storage system does not run.
void Release(uint32_t unitId);

// Whether a unit exists for the id, or stands behind the record.
bool HasStorageInfo(uint32_t unitId);
bool HasStorageInfo(const File::StreamRecord* record);
// Whether the unit's backing store holds the whole file.
bool CheckFileIsLocal(StorageUnit* unit);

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

  Lock::RMutex mutex;
  Map entries TW_GUARDED_BY(mutex.mutex);
};
extern BlockMapContainer s_listmap;
extern std::atomic<int32_t> mapDestroyed;

// ---- Bit-field factories -----------------------------------------------------

// Makes the bit fields of partial files.
class IBitfieldFactory {
 public:
  virtual ~IBitfieldFactory() = default;
  // The bit field to use from now on for the file at the path, given a
  // temporary one of `bits` bits (which the factory takes over); null when
  // none can be had.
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

// The factory that keeps each partial file's bit field in a named
// shared-memory region made from its absolute path, so that processes
// streaming the same file share one locality map.
class SharedLocalityFactory final : public IBitfieldFactory {
 public:
  static SharedLocalityFactory* Create();
  Util::BitField* GetSharedLocality(const char* path, int64_t bits, Util::BitField* temporary) override;
  Util::BitField* GetTempLocality(int64_t bits) override;
  void ReleaseSharedLocality(Util::BitField* bitField) override;
};

// The factory in use: `localBitfields` unless replaced. Set before streaming
// starts; read afterwards.
extern IBitfieldFactory* g_bitfieldFactory;

enum LocalityType : int32_t { kLocalityLocal = 1, kLocalityShared = 2 };
// Deletes the current factory unless it is `localBitfields` or null, then
// installs the given one (null is allowed: partial files then cannot parse).
void SetLocalityFactory(IBitfieldFactory* factory);
// Any type but 1: raises the open-file limit and installs a shared factory.
void InitializeLocalityMap(LocalityType type);
void ShutdownLocalityMap();

}  // namespace Tarnwick::Storage
