// Storage units and their counted handles, and the two ways a unit is
// served: a read on the reading thread (`FetchData`), and the next absent
// range of a queued request (`FetchDeferData`).
//
// A read is cut into pieces by the next absent range: present bytes come
// from the backing store, an absent run of whole chunks is downloaded
// straight into the caller's buffer, and a piece inside a chunk downloads
// its whole chunk into the pool. Downloaded data is copied into the chunk
// pool and queued for the storage thread; the fetch then drops its own
// reference on the pool chunks, so a chunk is free again once every queued
// write that covers it is done. When the pool has no room, the data goes to
// the backing store on this thread, under the storage mutex like the storage
// thread's writes.
#include "Packages/Streaming/Storage/StorageState.h"

#include "Packages/Streaming/Manifest/ManifestInfo.h"
#include "Packages/Streaming/Transport/Transport.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/Streaming.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace Tarnwick::Storage {

// Maps ids to shared storage units and moves a unit's bytes between its HTTP source, its backing
// store and the caller. Handles find or create a unit by id and count it; dropping the last one
// takes the unit out of the map, drains its write queue and deletes it. Downloads are queued by
// `QueueWrite`, and `TakeBatch` followed by `WriteBatch` carries them to the store. The storage
// mutex guards the map, the queues and the writing mark; methods that hold it call others that
// lock it again, so it has to be recursive.
int32_t s_Chunk_Size = 16384;

UnitMap* s_StorageMap = nullptr;
Lock::Mutex s_storageMutex;
std::atomic<bool> s_initialized{false};
std::atomic<bool> s_shuttingDown{false};

// The acquire pairs with the release store in `Initialize`: a thread that sees true also sees the
// map and the mutex set up.
bool IsInitialized() { return s_initialized.load(std::memory_order_acquire); }

void SetChunkSize(int32_t size) {
  // A size of zero or less is ignored, since the chunk size is used as a divisor.
  if (size > 0) s_Chunk_Size = size;
}

int32_t GetChunkSize() { return s_Chunk_Size; }

namespace {

// Pool chunks that hold `bytes`.
uint32_t PoolChunksFor(int64_t bytes) {
  // Rounds up: 40000 bytes in 16384-byte pool chunks need 3.
  const int64_t chunk = g_StorageSystem.chunkBytes;
  return static_cast<uint32_t>((bytes + chunk - 1) / chunk);
}

// `format` must take a string and then two `%lld` values, in that order.
void ReportFetchFailure(const char* format, int64_t offset, int64_t size) {
  File::AddToLastErrorStack(104,
                            String::QuickFormat<1024>(format, "FetchData", static_cast<long long>(offset),
                                                      static_cast<long long>(size)),
                            Debug::kCategoryArchive);
}

}  // namespace

// ---- Handles ------------------------------------------------------------------------

StorageUnitHandle::StorageUnitHandle(const File::StreamRecord* record) {
  // Looks up an existing unit and does not create one, so a record whose unit is not in the map
  // gives an empty handle.
  if (record && record->streamData) Set(record->streamData->unitHandle.unitId, true);
}

StorageUnitHandle::StorageUnitHandle(uint32_t id, bool existingOnly) { Set(id, existingOnly); }

StorageUnitHandle::StorageUnitHandle(const StorageUnitHandle& other) {
  // The copy counts itself by looking the id up again, so a copy made during shutdown comes out
  // empty.
  if (other.unit) Set(other.unitId, true);
}

StorageUnitHandle& StorageUnitHandle::operator=(const StorageUnitHandle& other) {
  // `Set` releases first: on self-assignment that could delete the unit before it is looked up
  // again.
  if (this != &other) {
    if (other.unit) {
      Set(other.unitId, true);
    } else {
      Release();
    }
  }
  return *this;
}

// Drops the old unit before taking the new one. Each early return therefore leaves an empty
// handle, with a null `unit` and an id of 0, and callers have to test `unit`.
void StorageUnitHandle::Set(uint32_t id, bool existingOnly) {
  Release();
  if (!IsInitialized() || s_shuttingDown.load(std::memory_order_acquire)) return;
  Lock::ScopedMutex hold(s_storageMutex);
  if (!s_StorageMap) return;
  if (auto found = s_StorageMap->find(id); found != s_StorageMap->end()) {
    // Counting under the mutex keeps `Release` from erasing the unit between the lookup and the
    // increment; the mutex also gives the ordering, so relaxed is enough.
    found->second->refCount.fetch_add(1, std::memory_order_relaxed);
    unit = found->second;
  } else {
    if (existingOnly) return;
    // The count is not raised for a new unit, so its initial value must already stand for this
    // handle.
    unit = new (std::nothrow) StorageUnit;
    if (!unit) return;
    unit->id = id;
    s_StorageMap->emplace(id, unit);
  }
  unitId = id;
}

void StorageUnitHandle::Release() {
  // Goes by id and not through the pointer, because `Shutdown` may already have deleted the unit
  // while this handle still pointed at it.
  if (unit) Storage::Release(unitId);
  unit = nullptr;
  unitId = 0;
}

void Release(uint32_t id) {
  if (!IsInitialized()) return;
  StorageUnit* last = nullptr;
  {
    Lock::ScopedMutex hold(s_storageMutex);
    if (!s_StorageMap) return;
    auto found = s_StorageMap->find(id);
    if (found == s_StorageMap->end()) return;
    // `fetch_sub` returns the count before the decrement, so 1 means this was the last reference.
    // The unit is erased under the same lock, so `Set` cannot hand it out again.
    if (found->second->refCount.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
    last = found->second;
    s_StorageMap->erase(found);
  }
  // Out of the map, nobody else can reach it: its queue is written and its
  // store closed without holding up the other units.
  last->Close();
  delete last;
}

// The temporary handle holds a real reference; if the other holders let go meanwhile, the unit is
// closed and deleted here.
bool HasStorageInfo(uint32_t id) { return StorageUnitHandle(id, true).unit != nullptr; }

bool HasStorageInfo(const File::StreamRecord* record) { return StorageUnitHandle(record).unit != nullptr; }

bool CheckFileIsLocal(StorageUnit* unit) { return unit && unit->IsLocal(0, unit->size); }

// ---- Sources --------------------------------------------------------------------------

bool HttpSource::Read(void* buffer, int64_t offset, int64_t length) {
  // The transport takes a 32-bit length, so a longer range is refused here instead of being cut by
  // the cast below.
  if (length <= 0 || length > INT32_MAX) return false;
  Streaming::ManifestInfo* manifest = Streaming::ManifestInfo::Get();
  Streaming::Manifests::FileItem* item = manifest->GetFileItem(fileId);
  if (!item) return false;
  const Tarnwick::string url = manifest->GetRemotePath(fileId);
  const Tarnwick::string relative = item->path + item->name;
  Streaming::Manifests::TransportInfo info(item->transport, url.c_str(), relative.c_str(),
                                           manifest->GetServerItemMaxRetry(url.c_str(), fileId),
                                           manifest->ServerList());
  const bool read = Streaming::Transport::Read(info, buffer, size, offset, static_cast<int32_t>(length));
  // A failure deactivates the server it came from for this file and is passed on; no second server
  // is tried within this call.
  if (!read) manifest->DeactivateServer(url.c_str(), fileId);
  return read;
}

// ---- Units ------------------------------------------------------------------------------

StorageUnit::~StorageUnit() {
  // Out of the unit map: no other thread reaches the queue any more.
  std::deque<WriteEntry> left;
  // After a normal `Close` the queue is empty. Entries still left are dropped unwritten: their
  // pool chunks are given back and their requests are told of a failed write, so no waiter is left
  // hanging.
  left.swap(m_writeQueue);
  for (const WriteEntry& entry : left) {
    g_StorageSystem.ReleaseChunks(entry.chunks);
    if (entry.request) entry.request->ReleaseWrite(true);
  }
  delete httpSource;
  delete cacheSource;
  delete backingStore;
}

void StorageUnit::SetBackingStore(BackingStore* store, int64_t fileSize) {
  Lock::ScopedMutex hold(s_storageMutex);
  // The unit owns its store. Passing the current one again keeps it and just updates the sizes.
  if (backingStore != store) delete backingStore;
  backingStore = store;
  size = fileSize;
  if (store) chunkSize = store->GetChunkSize();
}

void StorageUnit::SetCacheSource() {
  Lock::ScopedMutex hold(s_storageMutex);
  // An existing cache source is kept, whereas `SetHttpSource` replaces the one before.
  if (!cacheSource) cacheSource = new CacheSource;
}

void StorageUnit::SetHttpSource(int32_t fileId, int64_t fileSize) {
  Lock::ScopedMutex hold(s_storageMutex);
  delete httpSource;
  httpSource = new HttpSource(fileId, fileSize);
}

// Starts from the whole span, lets the store and then the cache source settle the start, then the
// end in the same order, and finally has the store adjust the range to its chunks. The result says
// whether the range reaches the end of the span: for 100000 bytes from 0, a range of 16384 to
// 49152 gives false, as more may be absent behind it.
bool StorageUnit::FindNextUnavailableRange(int64_t offset, int64_t length, RangeInfo& range) {
  range = RangeInfo{offset, length, 0, false};
  if (!backingStore) return false;
  backingStore->FindFirstUnavailable(range);
  if (cacheSource) cacheSource->FindFirstUnavailable(range);
  backingStore->FindLastUnavailable(range);
  if (cacheSource) cacheSource->FindLastUnavailable(range);
  backingStore->AdjustRange(range);
  range.complete = range.offset + range.size >= offset + length;
  return range.complete;
}

// Chooses how the bytes at `at` are served and how many go in one piece. With 16384-byte chunks
// and 16384 to 49152 absent, a long read at 20000 first gets an unaligned piece of 12768 bytes up
// to 32768, then an aligned one of 16384.
void FetchChunk::Determine(int64_t at, int64_t length, const RangeInfo& unavailable) {
  offset = at;
  if (unavailable.offset > at) {
    kind = kLocal;
    size = std::min(length, unavailable.offset - at);
  } else if (unavailable.offset == at && unavailable.size == 0) {
    kind = kLocal;
    size = length;
  } else {
    // Measured from `at`, since the adjusted range may begin before it.
    size = std::min(length, unavailable.offset + unavailable.size - at);
    if (at % chunkSize == 0 && size >= chunkSize) {
      kind = kAligned;
      // Cuts the piece down to whole chunks; the remainder becomes an unaligned piece on the next
      // round.
      size = size / chunkSize * chunkSize;
    } else {
      kind = kUnaligned;
      size = std::min<int64_t>(size, chunkSize - at % chunkSize);
    }
  }
}

bool StorageUnit::FetchData(int64_t offset, int64_t& length, void* buffer) {
  if (!buffer || offset < 0 || offset >= size) return false;
  // `length` also reports back what is served: in a unit of 100000 bytes, 20000 asked for at 90000
  // become 10000.
  length = std::min(length, size - offset);
  if (length <= 0) return true;
  // Without a store nothing can be kept, so the bytes come straight from the HTTP source.
  if (!backingStore) return httpSource && httpSource->Read(buffer, offset, length);

  auto* out = static_cast<uint8_t*>(buffer);
  int64_t position = offset, left = length;
  RangeInfo unavailable;
  bool found = false;
  while (left > 0) {
    // One lookup serves the present bytes before the absent range as well as the range itself; the
    // next is made when the position has passed its end.
    if (!found || position >= unavailable.offset + unavailable.size) {
      FindNextUnavailableRange(position, left, unavailable);
      found = true;
    }
    FetchChunk piece;
    piece.chunkSize = backingStore->GetChunkSize();
    piece.Determine(position, left, unavailable);
    bool served = false;
    const char* failure = "%s - invalid chunk state: offset %lld amount %lld";
    switch (piece.kind) {
      case FetchChunk::kLocal:
        served = backingStore->Read(out, piece.offset, piece.size);
        failure = "%s - fail to fetch local data: offset %lld amount %lld";
        break;
      case FetchChunk::kAligned:
        served = piece.size <= INT32_MAX && FetchAlignedData(out, piece.offset, static_cast<int32_t>(piece.size));
        failure = "%s - fail to fetch remote aligned data: offset %lld amount %lld";
        break;
      case FetchChunk::kUnaligned:
        // The cast cannot overflow, as an unaligned piece stays within one chunk.
        served = FetchUnalignedData(out, piece.offset, static_cast<int32_t>(piece.size));
        failure = "%s - fail to fetch remote unaligned data: offset %lld amount %lld";
        break;
      default:
        break;
    }
    // A piece of no bytes would repeat this loop forever, so it counts as a failure. Pieces served
    // before it stay in the caller's buffer.
    if (!served || piece.size <= 0) {
      ReportFetchFailure(failure, piece.offset, piece.size);
      return false;
    }
    out += piece.size;
    position += piece.size;
    left -= piece.size;
  }
  return true;
}

bool StorageUnit::WriteThrough(const void* data, int64_t offset, int64_t length) {
  Lock::ScopedMutex hold(s_storageMutex);
  Streaming::StreamingX::Statistics::AddDownloadedAmount(length);
  return backingStore && length <= INT32_MAX && backingStore->Write(data, offset, static_cast<int32_t>(length));
}

bool StorageUnit::FetchAlignedData(void* buffer, int64_t offset, int32_t length) {
  if (!httpSource || !httpSource->Read(buffer, offset, length)) return false;
  // A run over 127 chunks cannot be had from the pool: 4 MiB in 16384-byte chunks would need 256,
  // so such a piece is written through.
  const BufferHandle chunks = g_StorageSystem.AllocateChunks(PoolChunksFor(length));
  if (ChunkCount(chunks) != 0) {
    std::memcpy(g_StorageSystem.GetBufferPtr(chunks), buffer, static_cast<size_t>(length));
    Write(nullptr, chunks, offset, length);
    g_StorageSystem.ReleaseChunks(chunks);  // the queued write holds its own
  } else {
    WriteThrough(buffer, offset, length);  // the data is served either way
  }
  return true;
}

bool StorageUnit::FetchUnalignedData(void* buffer, int64_t offset, int32_t length) {
  if (!httpSource || !backingStore) return false;
  // The piece is widened to what the store treats as whole chunks, and the check below refuses a
  // result that does not cover it. If 12768 bytes at 20000 widen to 16384 through 32768, the
  // caller's part starts 3616 bytes into the download.
  RangeInfo whole{offset, length, 0, false};
  backingStore->AdjustRange(whole);
  if (whole.size <= 0 || offset < whole.offset || offset + length > whole.offset + whole.size) return false;
  const uint32_t needed = PoolChunksFor(whole.size);
  const BufferHandle chunks = g_StorageSystem.AllocateChunks(needed);
  if (ChunkCount(chunks) == 0) {
    // No room in the pool: the chunk passes through a buffer of its own.
    std::unique_ptr<uint8_t[]> own(new (std::nothrow) uint8_t[static_cast<size_t>(whole.size)]);
    if (!own || !httpSource->Read(own.get(), whole.offset, whole.size)) return false;
    std::memcpy(buffer, own.get() + (offset - whole.offset), static_cast<size_t>(length));
    // The result is ignored because the caller already has its bytes; a failed write merely leaves
    // the range to be fetched again.
    WriteThrough(own.get(), whole.offset, whole.size);
    return true;
  }
  uint8_t* data = g_StorageSystem.GetBufferPtr(chunks);
  const bool read = httpSource->Read(data, whole.offset, whole.size);
  if (read) {
    std::memcpy(buffer, data + (offset - whole.offset), static_cast<size_t>(length));
    Write(nullptr, chunks, whole.offset, whole.size);
  }
  g_StorageSystem.ReleaseChunks(chunks);
  return read;
}

bool StorageUnit::GetBufferHandle(RangeInfo& range, BufferHandle& handle, bool largest) {
  // The cap means that even an exact allocation may be smaller than the range, so the trimming
  // below serves both ways of allocating.
  const uint32_t needed = std::min<uint32_t>(PoolChunksFor(range.size), 127);
  handle = largest ? g_StorageSystem.AllocateLargestAvailableChunk(needed) : g_StorageSystem.AllocateChunks(needed);
  if (ChunkCount(handle) == 0) return false;
  const int64_t room = int64_t{ChunkCount(handle)} * g_StorageSystem.chunkBytes;
  if (room < range.size) {
    // What fits, in whole chunks of the unit.
    const int32_t unitChunk = backingStore ? backingStore->GetChunkSize() : chunkSize;
    // With 10 pool chunks of 16384 and a unit chunk of 65536, room is 163840 and 131072 bytes fit,
    // which is 2 unit chunks. Less than one unit chunk is of no use, and the run is given back.
    const int64_t fits = room / unitChunk * unitChunk;
    if (fits <= 0) {
      g_StorageSystem.ReleaseChunks(handle);
      handle = 0;
      return false;
    }
    range.size = fits;
    range.chunkCount = static_cast<int32_t>(fits / unitChunk);
    // The part cut off still has to be fetched, so the caller must not take the range for the last
    // one.
    range.complete = false;
  }
  return true;
}

bool StorageUnit::FetchUnavailable(RangeInfo& range, BufferHandle& handle) {
  // May shorten `range` when it has to allocate. The handle stays with the caller even if the read
  // fails, and the caller must release it.
  if (ChunkCount(handle) == 0 && !GetBufferHandle(range, handle, false)) return false;
  return httpSource && httpSource->Read(g_StorageSystem.GetBufferPtr(handle), range.offset, range.size);
}

bool StorageUnit::FetchUnavailable(RangeInfo& range, void* buffer) {
  return httpSource && httpSource->Read(buffer, range.offset, range.size);
}

// Runs one turn for the request queue. It returns 0 when the last absent range has been queued or
// nothing is left, 1 when the request needs another turn, and 2 on failure, which the queue counts
// towards its limit.
int32_t StorageUnit::FetchDeferData(Streaming::Request* request) {
  if (!backingStore || request->Offset() < 0 || request->Size() < 0 || request->Offset() + request->Size() > size) {
    return 2;
  }
  RangeInfo range;
  bool complete = FindNextUnavailableRange(request->Offset(), request->Size(), range);
  if (range.size > 0) {
    BufferHandle chunks = 0;
    if (!GetBufferHandle(range, chunks, true)) {
      // The pool is full of writes on their way: this turn waits for them
      // instead of failing the request.
      Process::Sleep(1);
      return 1;
    }
    // `GetBufferHandle` may have shortened the range after the search called it complete, so both
    // must agree.
    complete = complete && range.complete;
    if (!FetchUnavailable(range, chunks)) {
      g_StorageSystem.ReleaseChunks(chunks);
      return 2;
    }
    Write(request, chunks, range.offset, range.size);
    g_StorageSystem.ReleaseChunks(chunks);
  }
  return complete ? 0 : 1;
}

void StorageUnit::Write(Streaming::Request* request, BufferHandle handle, int64_t offset, int64_t length) {
  Lock::ScopedMutex hold(s_storageMutex);
  Streaming::StreamingX::Statistics::AddDownloadedAmount(length);
  QueueWrite(request, offset, length, handle);
}

void StorageUnit::QueueWrite(Streaming::Request* request, int64_t offset, int64_t length, BufferHandle handle) {
  // Taken before the entry becomes visible: otherwise the storage thread could finish the write
  // first and end the request's pending writes too early.
  if (request) request->AcquireWrite();
  // The entry holds its own references on the pool chunks, so the caller may release its handle as
  // soon as this returns.
  const WriteEntry entry{request, g_StorageSystem.AllocateSubChunks(handle, 0, length), offset,
                         static_cast<int32_t>(length)};
  bool first;
  {
    Lock::ScopedMutex hold(s_storageMutex);
    first = m_writeQueue.empty();
    m_writeQueue.push_back(entry);
  }
  // The storage thread drains a queue before it sleeps: only a queue that
  // was empty needs to wake it.
  if (first) Lock::EventSet(s_cmdEvent);
}

bool StorageUnit::HasQueuedWrites() {
  Lock::ScopedMutex hold(s_storageMutex);
  // A unit whose batch is still being written does not count, which keeps it to one batch at a
  // time.
  return !m_writeQueue.empty() && !m_writing;
}

// The caller must hold the storage mutex, and must follow a true result with `WriteBatch`, which
// clears the writing mark; without that, `Close` would wait forever.
bool StorageUnit::TakeBatch(int64_t limit, std::vector<WriteEntry>& batch) {
  batch.clear();
  if (m_writing || m_writeQueue.empty()) return false;
  int64_t taken = 0;
  // The limit is tested before an entry is added, so a batch may exceed it by part of one entry:
  // with a limit of 1048576, two entries of 600000 bytes go together.
  while (!m_writeQueue.empty() && taken <= limit) {
    taken += m_writeQueue.front().size;
    batch.push_back(m_writeQueue.front());
    m_writeQueue.pop_front();
  }
  m_writing = true;
  return true;
}

void StorageUnit::WriteBatch(std::vector<WriteEntry>& batch) {
  // Collected here because the unit may be deleted once the writing mark is cleared; the
  // notifications at the end must not touch a member.
  std::vector<std::pair<Streaming::Request*, bool>> done;
  for (size_t at = 0; at < batch.size();) {
    // Entries that follow each other in the file and in the pool go to the
    // disk as one write.
    const WriteEntry& first = batch[at];
    uint8_t* data = g_StorageSystem.GetBufferPtr(first.chunks);
    int64_t length = first.size;
    size_t end = at + 1;
    // Two 16384-byte entries at offsets 0 and 16384 in neighbouring pool chunks become one write
    // of 32768. A gap in either place, or a sum beyond 32 bits, starts a new one.
    while (end < batch.size() && batch[end].offset == first.offset + length &&
           g_StorageSystem.GetBufferPtr(batch[end].chunks) == data + length && length + batch[end].size <= INT32_MAX) {
      length += batch[end++].size;
    }
    // The outcome counts for each entry merged into this write, and a missing store is a failure
    // too.
    const bool ok = backingStore && backingStore->Write(data, first.offset, static_cast<int32_t>(length));
    for (; at < end; ++at) {
      // The chunks are let go after the write, which reads straight from them.
      g_StorageSystem.ReleaseChunks(batch[at].chunks);
      if (batch[at].request) done.emplace_back(batch[at].request, !ok);
    }
  }
  batch.clear();
  {
    Lock::ScopedMutex hold(s_storageMutex);
    m_writing = false;  // from here on the unit may go
  }
  // Requests hear of their writes after the storage mutex is let go: the
  // last one may complete a callback that starts further work.
  for (const auto& [request, failed] : done) request->ReleaseWrite(failed);
}

// Writes one batch on the calling thread and returns true once the queue is empty; false asks the
// caller to come again.
bool StorageUnit::ProcessCacheEntries(int64_t limit) {
  std::vector<WriteEntry> batch;
  for (;;) {
    bool taken, empty;
    {
      Lock::ScopedMutex hold(s_storageMutex);
      // Both answers come from one lock, so a batch started by the storage thread in between
      // cannot be mistaken for an empty queue.
      taken = TakeBatch(limit, batch);
      empty = m_writeQueue.empty() && !m_writing;
    }
    if (taken) {
      WriteBatch(batch);
      Lock::ScopedMutex hold(s_storageMutex);
      return m_writeQueue.empty();
    }
    if (empty) return true;
    Process::Sleep(1);  // the storage thread writes this unit's batch now
  }
}

void StorageUnit::Flush() {
  // The queue is drained first, so that the store's flush covers the data that was waiting in the
  // pool.
  while (!ProcessCacheEntries(0xA00000)) {
  }
  if (backingStore) backingStore->Flush();
}

void StorageUnit::Close() {
  // Also waits for a batch the storage thread is still writing, so the store is not closed under
  // it.
  while (!ProcessCacheEntries(0x100000)) {
  }
  if (backingStore) backingStore->Close();
}

bool StorageUnit::Read(void* buffer, int64_t offset, int64_t length) {
  // Reads what the store holds and downloads nothing, unlike `FetchData`.
  return backingStore && backingStore->Read(buffer, offset, length);
}

bool StorageUnit::IsLocal(int64_t offset, int64_t length) {
  // Without a store nothing counts as local, even though `FetchData` can still serve the bytes
  // over HTTP.
  return backingStore && backingStore->IsAvailable(offset, length);
}

int64_t StorageUnit::AmountLocal(int64_t offset, int64_t length) {
  return backingStore ? backingStore->AmountAvailable(offset, length) : 0;
}

bool StorageUnit::InvalidateData(int64_t offset, int64_t length) {
  return backingStore && backingStore->Invalidate(offset, length);
}

bool StorageUnit::WriteToDisk(const void* data, int64_t offset, int32_t length) {
  // Writes at once on this thread, past the pool and the queue, and adds nothing to the download
  // statistics.
  Lock::ScopedMutex hold(s_storageMutex);
  return backingStore && backingStore->Write(data, offset, length);
}

bool StorageUnit::ValidateVersion(int32_t fileVersion) {
  // A unit without a store matches no version.
  return backingStore && backingStore->IsVersionMatch(fileVersion);
}

bool StorageUnit::ValidateBackingStore(const char* path, int64_t fileSize, int32_t fileVersion) {
  return backingStore && backingStore->IsMatch(path, fileSize, fileVersion);
}

}  // namespace Tarnwick::Storage
