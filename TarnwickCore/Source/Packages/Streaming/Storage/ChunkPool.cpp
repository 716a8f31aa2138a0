// The chunk pool: 128 chunk buffers, built at start-up with the chunk size of
// that moment, through which downloaded data passes on its way to the
// backing stores. A run of chunks is found by a scan of the in-use counts;
// every scan and count change holds the pool mutex. The objects themselves
// are defined in the library's static initialiser, at their step.
#include "Tarnwick/Storage.h"

#include <algorithm>
#include <cstdlib>

namespace Tarnwick::Storage {

// Hands out runs of fixed-size chunks from one contiguous buffer and keeps a reference count for
// each chunk. Allocation looks for a free run and sets its counts to 1; further holders add theirs
// through `AllocateSubChunks`, and a chunk is free again once `ReleaseChunks` has brought its
// count back to 0. A handle combines the first chunk and the run's length, and a length of 0 means
// that nothing was allocated. The allocators call `FindOpenSequence` with the pool mutex already
// held, so that mutex has to be recursive.
StorageSystem::StorageSystem()
    : chunkBytes(s_Chunk_Size > 0 ? s_Chunk_Size : 16384) {
  Lock::MutexCreate(mutex);
  buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(chunkBytes) * kChunkCount));
  Lock::ScopedMutex hold(mutex);
  inUse = static_cast<uint8_t*>(std::calloc(kChunkCount, 1));
}

StorageSystem::~StorageSystem() {
  {
    Lock::ScopedMutex hold(mutex);
    std::free(inUse);
    inUse = nullptr;
  }
  std::free(buffer);
  Lock::MutexDestroy(mutex);
}

BufferHandle StorageSystem::FindOpenSequence(uint32_t wanted, uint32_t from) {
  Lock::ScopedMutex hold(mutex);
  // If either array could not be allocated, the pool looks full and callers take their no-room
  // path.
  if (!inUse || !buffer) return 0;
  uint32_t first = from, length = 0;
  for (uint32_t chunk = from; chunk < kChunkCount && length < wanted; ++chunk) {
    if (inUse[chunk]) {
      // The first free run ends the scan even when it is shorter than `wanted`, so callers must
      // compare the count.
      if (length) break;
      continue;
    }
    if (!length) first = chunk;
    ++length;
  }
  return length ? MakeBufferHandle(first, std::min<uint32_t>(length, 127)) : 0;
}

BufferHandle StorageSystem::AllocateChunks(uint32_t n) {
  if (n == 0 || n >= static_cast<uint32_t>(kChunkCount)) return 0;
  Lock::ScopedMutex hold(mutex);
  for (uint32_t from = 0; from + n <= static_cast<uint32_t>(kChunkCount);) {
    const BufferHandle run = FindOpenSequence(n, from);
    if (ChunkCount(run) == 0) return 0;
    if (ChunkCount(run) == n) {
      for (uint32_t i = 0; i < n; ++i) inUse[FirstChunk(run) + i] = 1;
      return run;
    }
    // The short run stopped at a chunk in use, so the search resumes behind that one: after a run
    // of 3 at chunk 10 it goes on at 14.
    from = FirstChunk(run) + ChunkCount(run) + 1;
  }
  return 0;
}

BufferHandle StorageSystem::AllocateLargestAvailableChunk(uint32_t n) {
  n = std::min<uint32_t>(n, 127);
  if (n == 0) return 0;
  Lock::ScopedMutex hold(mutex);
  BufferHandle best = 0;
  for (uint32_t from = 0; from < static_cast<uint32_t>(kChunkCount);) {
    const BufferHandle run = FindOpenSequence(n, from);
    if (ChunkCount(run) == 0) break;
    // The strict comparison keeps the earliest of equally long runs.
    if (ChunkCount(run) > ChunkCount(best)) best = run;
    if (ChunkCount(best) == n) break;
    from = FirstChunk(run) + ChunkCount(run) + 1;
    if (from + ChunkCount(best) >= static_cast<uint32_t>(kChunkCount)) break;  // no longer run can follow
  }
  for (uint32_t i = 0; i < ChunkCount(best); ++i) inUse[FirstChunk(best) + i] = 1;
  return best;
}

BufferHandle StorageSystem::AllocateSubChunks(BufferHandle handle, int64_t byteOffset, int64_t size) {
  if (size <= 0 || byteOffset < 0) return 0;
  // Sizes round up to whole chunks: with 16384-byte chunks, 40000 bytes from byte 16384 of the
  // handle count 3 chunks, starting at its second.
  const auto count = static_cast<uint32_t>(std::min<int64_t>((size + chunkBytes - 1) / chunkBytes, 127));
  const uint32_t first = (FirstChunk(handle) + static_cast<uint32_t>(byteOffset / chunkBytes)) % kChunkCount;
  Lock::ScopedMutex hold(mutex);
  if (!inUse) return 0;
  for (uint32_t i = 0; i < count; ++i) ++inUse[(first + i) % kChunkCount];
  return MakeBufferHandle(first, count);
}

BufferHandle StorageSystem::AllocateSubChunk(BufferHandle handle, int64_t byteOffset) {
  return AllocateSubChunks(handle, byteOffset, 1);
}

void StorageSystem::ReleaseChunks(BufferHandle handle) {
  Lock::ScopedMutex hold(mutex);
  if (!inUse) return;
  for (uint32_t i = 0; i < ChunkCount(handle); ++i) {
    uint8_t& count = inUse[(FirstChunk(handle) + i) % kChunkCount];
    // A count of 0 stays there; wrapping to 255 would keep the chunk taken.
    if (count) --count;
  }
}

int32_t StorageSystem::ChunksInUse() {
  Lock::ScopedMutex hold(mutex);
  if (!inUse) return 0;
  return static_cast<int32_t>(std::count_if(inUse, inUse + kChunkCount, [](uint8_t count) { return count != 0; }));
}

void StorageSystem::EnableWriteback(bool enable) {
  Lock::ScopedMutex hold(s_storageMutex);
  // Disabling nests: two disables from 0 give 2, and one enable then leaves 1, which is still not
  // allowed.
  writeBackCounter += enable ? -1 : 1;
}

bool StorageSystem::IsWritebackAllowed() {
  Lock::ScopedMutex hold(s_storageMutex);
  return writeBackCounter <= 0;
}

// ---- The kept partial-chunk maps --------------------------------------------------

std::atomic<int32_t> mapDestroyed{0};

BlockMapContainer::~BlockMapContainer() {
  // The counter is shared by all containers, so the first destructor to run is the one that clears
  // its entries here.
  if (mapDestroyed.fetch_add(1) == 0) {
    Lock::ScopedMutex hold(mutex.mutex);
    entries.clear();
  }
}

}  // namespace Tarnwick::Storage
