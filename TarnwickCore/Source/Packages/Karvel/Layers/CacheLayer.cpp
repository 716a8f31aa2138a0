// The cache layer (see CacheLayer.h).
//
// A read copies a partial head block and a partial tail block from the
// cache and takes the whole blocks between them, and any rest that ends at
// the file's end, straight from below in one request. A write copies into a
// head and a tail block (marking them dirty) and sends the whole blocks
// between them straight down, dropping the cached copies it replaces. A
// failed write to the layer below is remembered: the file then holds less
// than was written, and flush and close say so.
#include "Packages/Karvel/Layers/CacheLayer.h"

#include "Packages/Karvel/Layers/LayerTables.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Memory.h"

#include <algorithm>
#include <cstring>

namespace System_Karvel {

namespace {

constexpr int32_t kFileErrorRange = 10;

using Entry = CacheData::Entry;

// Blocks are counted from `base`, not from zero. With base 0 and 1 MiB blocks, offset 0x2345678 is
// 0x45678 into its block, which starts at 0x2300000.
int64_t BlockOf(const CacheData* state, int64_t offset) {
  return offset - (offset - state->base) % state->blockSize;
}

// Both ranges are half-open, so a block that ends exactly at `start` does not overlap. The test
// for a negative offset keeps empty entries (-1) from matching a range near position 0.
bool Overlaps(const Entry& entry, int64_t blockSize, int64_t start, int64_t end) {
  return entry.offset >= 0 && entry.offset < end && entry.offset + blockSize > start;
}

bool RangeError() {
  constexpr const char* kText = "IOAlignUnit::Read - Range Error";
  Tarnwick::File::SetLastError(kFileErrorRange);
  Tarnwick::File::AddToLastErrorStack(kFileErrorRange, kText, Tarnwick::Debug::kCategoryFileLayer);
  return false;
}

// A read of [offset, offset + count) from below, after writing back the
// dirty blocks it overlaps. What lies past the file below (a gap left by a
// write beyond its end) reads as zero; everything before must arrive.
bool ReadDirect(CacheData* state, Kvlsystem* layer, KvlParams* request, uint8_t* out, int64_t offset, int32_t count) {
  for (int i = 0; i < CacheData::kEntries; ++i) {
    if (state->entries[i].dirty && Overlaps(state->entries[i], state->blockSize, offset, offset + count) &&
        !Cache::CleanCacheEntry(state, i, layer, request))
      return false;
  }
  // With lowerExtent 0x80000, a request for 0x100000 bytes at 0 reads 0x80000 from below and
  // zeroes the rest; one that starts past the extent sends nothing down.
  const int32_t below = static_cast<int32_t>(std::clamp<int64_t>(state->lowerExtent - offset, 0, count));
  int32_t read = 0;
  // A short read counts as failure, since the bytes it did not deliver would be left in the
  // caller's buffer as they were.
  if (below > 0 && !(Cache::NextRead(layer, request, out, offset, below, &read) && read == below)) return false;
  std::memset(out + below, 0, count - below);
  return true;
}

// Drops the buffer with every cached and dirty block in it.
void FreeBuffer(CacheData* state) {
  Tarnwick::Memory::Free(state->buffer);
  state->buffer = nullptr;
  state->alignedStart = nullptr;
  // The entries' data pointers led into the freed buffer. With `buffer` null, the next
  // GetCachedBlock allocates and sets them again.
  for (Entry& entry : state->entries) entry = {-1, false, nullptr};
}

// The layer below opens first, because its size seeds the state. No buffer is allocated here; a
// handle that only moves whole aligned blocks never needs one.
bool cache_open(Kvlsystem* self, KvlParams* params) {
  if (!PassDown(self, params)) return false;
  KvlParams sizeRequest;
  sizeRequest.operation = &Kvlsystem::getfilesize;
  sizeRequest.handle = params->handle;
  auto* state = Tarnwick::Memory::NewZerofill<CacheData>();
  if (!state || !PassDown(self, &sizeRequest)) {
    Tarnwick::Memory::DeleteZerofill(state);
    KvlParams close;
    close.operation = &Kvlsystem::close;
    close.handle = params->handle;
    PassDown(self, &close);  // the open fails: leave nothing open below
    return false;
  }
  state->base = 0;
  // Both start equal as nothing is cached yet. They part when a dirty block extends the file
  // before it is written back.
  state->size = state->lowerExtent = sizeRequest.offset;
  state->blockSize = CacheData::kBlockSize;
  state->alignment = CacheData::kBufferAlignment;
  // The zero fill would leave offset 0, which is a real block position; -1 marks an entry empty.
  for (Entry& entry : state->entries) entry = {-1, false, nullptr};
  params->handle->cache = state;
  return true;
}

bool cache_close(Kvlsystem* self, KvlParams* params) {
  CacheData* state = params->handle->cache;
  bool clean = true;
  if (state) {
    // CleanCache runs first, so a write that fails in it is counted as well. `writeFailed` also
    // covers earlier failures whose block was written on a later try.
    clean = Cache::CleanCache(state, self, params) && !state->writeFailed;
    FreeBuffer(state);
    Tarnwick::Memory::DeleteZerofill(state);
    params->handle->cache = nullptr;
  }
  // The layers below are closed whatever happened here.
  const bool closed = PassDown(self, params);
  return clean && closed;
}

// Example with a size of 0x500000: a read of 0x200000 at 0x180000 copies 0x80000 from the block at
// 0x100000, reads 0x100000 directly at 0x200000, then copies 0x80000 from the block at 0x300000.
// Were the size 0x380000, the last 0x180000 bytes would come in one direct read.
bool cache_read(Kvlsystem* self, KvlParams* params) {
  CacheData* state = params->handle->cache;
  if (!state || params->count < 0) return false;
  int64_t position = params->offset;
  // A read exactly at the end is no error: it succeeds with a count of 0. Only a start beyond the
  // end, or before `base`, is a range error.
  if (position < state->base || position > state->size) return RangeError();
  if (params->count == 0 || position == state->size) {
    params->count = 0;
    return true;
  }
  const int32_t total = static_cast<int32_t>(std::min<int64_t>(params->count, state->size - position));
  const int64_t blockSize = state->blockSize;
  auto* out = static_cast<uint8_t*>(params->buffer);
  int32_t remaining = total;
  auto advance = [&](int32_t bytes) {
    out += bytes;
    position += bytes;
    remaining -= bytes;
  };
  auto endsAtSize = [&] { return remaining > 0 && position + remaining == state->size; };

  // After this step either the read is complete or `position` is at a block start, which the steps
  // below rely on.
  if (position != BlockOf(state, position)) {
    const int64_t block = BlockOf(state, position);
    const uint8_t* data = Cache::GetCachedBlock(state, block, false, self, params);
    if (!data) return false;
    const int32_t take = static_cast<int32_t>(std::min<int64_t>(block + blockSize - position, remaining));
    std::memcpy(out, data + (position - block), take);
    advance(take);
  }
  if (!endsAtSize() && remaining >= blockSize) {
    const int32_t whole = static_cast<int32_t>(remaining / blockSize * blockSize);
    if (!ReadDirect(state, self, params, out, position, whole)) return false;
    advance(whole);
  }
  if (endsAtSize()) {
    if (!ReadDirect(state, self, params, out, position, remaining)) return false;
    advance(remaining);
  }
  // Here fewer than blockSize bytes remain and `position` is a block start, so it can serve as the
  // block's key.
  if (remaining > 0) {
    const uint8_t* data = Cache::GetCachedBlock(state, position, false, self, params);
    if (!data) return false;
    std::memcpy(out, data, remaining);
  }
  params->count = total;
  return true;
}

// Example: 0x280000 bytes at 0xC0000 put 0x40000 in the block at 0, send 0x200000 down at 0x100000
// and put 0x40000 in the block at 0x300000. A start beyond the size is accepted and leaves a gap.
bool cache_write(Kvlsystem* self, KvlParams* params) {
  CacheData* state = params->handle->cache;
  int64_t position = params->offset;
  if (!state || params->count < 0 || position < state->base) return false;
  const int64_t blockSize = state->blockSize;
  auto* in = static_cast<const uint8_t*>(params->buffer);
  int32_t remaining = params->count;
  auto advance = [&](int32_t bytes) {
    in += bytes;
    position += bytes;
    remaining -= bytes;
    // The size has to grow before the next step can evict a block: CleanCacheEntry writes nothing
    // past it, so new bytes beyond an old size would be dropped.
    state->size = std::max(state->size, position);
  };

  if (remaining > 0 && position != BlockOf(state, position)) {
    const int64_t block = BlockOf(state, position);
    uint8_t* data = Cache::GetCachedBlock(state, block, true, self, params);
    if (!data) return false;
    const int32_t take = static_cast<int32_t>(std::min<int64_t>(block + blockSize - position, remaining));
    std::memcpy(data + (position - block), in, take);
    advance(take);
  }
  if (remaining >= blockSize) {
    const int32_t whole = static_cast<int32_t>(remaining / blockSize * blockSize);
    // Downwards: invalidating moves an entry to the tail, past those seen.
    for (int i = CacheData::kEntries - 1; i >= 0; --i) {
      // The run is block-aligned, so an overlapping block is replaced entirely and its dirty bytes
      // need no write-back.
      if (Overlaps(state->entries[i], blockSize, position, position + whole)) Cache::InvalidateCacheEntry(state, i);
    }
    if (!Cache::NextWrite(self, params, in, position, whole)) return false;
    state->lowerExtent = std::max(state->lowerExtent, position + whole);
    advance(whole);
  }
  if (remaining > 0) {
    uint8_t* data = Cache::GetCachedBlock(state, position, true, self, params);
    if (!data) return false;
    std::memcpy(data, in, remaining);
    advance(remaining);
  }
  return true;
}

bool cache_flush(Kvlsystem* self, KvlParams* params) {
  CacheData* state = params->handle->cache;
  if (!state) return false;
  const bool clean = Cache::CleanCache(state, self, params);
  // Passed down even when a block could not be written, so that what did arrive is flushed.
  // Nothing in this layer clears `writeFailed`, so after one failed write each later flush of the
  // handle returns false.
  const bool flushed = PassDown(self, params);
  return clean && flushed && !state->writeFailed;
}

bool cache_getfilesize(Kvlsystem*, KvlParams* params) {
  CacheData* state = params->handle->cache;
  if (!state) return false;
  // Answered from the state, since dirty blocks may reach past the end of the file below.
  params->offset = state->size;
  return true;
}

bool cache_setfilesize(Kvlsystem* self, KvlParams* params) {
  CacheData* state = params->handle->cache;
  const int64_t newSize = params->offset;
  if (!state || newSize < state->base) return false;
  if (state->buffer && newSize < state->size) {
    // The block holding the new last byte keeps its bytes up to the new
    // size; blocks after it are gone.
    const int64_t last = newSize > state->base ? BlockOf(state, newSize - 1) : state->base - 1;
    // Downwards for the same reason as in cache_write: an invalidated entry moves to the tail.
    for (int i = CacheData::kEntries - 1; i >= 0; --i) {
      Entry& entry = state->entries[i];
      if (entry.offset < 0) continue;
      if (entry.offset == last) {
        // Without this, growing the file again would bring the cut bytes back from the cached
        // block. For a new size of 0x180000 the block at 0x100000 keeps its first 0x80000 bytes
        // and the other 0x80000 become zero.
        std::memset(entry.data + (newSize - last), 0, static_cast<size_t>(last + state->blockSize - newSize));
      } else if (entry.offset > last) {
        Cache::InvalidateCacheEntry(state, i);
      }
    }
  }
  state->size = newSize;
  if (!PassDown(self, params)) return false;
  // Set only once the layer below has taken the new size; it then reaches exactly that far,
  // whether the file shrank or grew.
  state->lowerExtent = newSize;
  return true;
}

bool cache_abandon(Kvlsystem* self, KvlParams* params) {
  // Only the buffer goes. The state stays for cache_close, which then finds no dirty block to
  // write.
  if (CacheData* state = params->handle->cache) FreeBuffer(state);
  return PassDown(self, params);
}

}  // namespace

// `offset` must be a block start, as entries are matched by equality.
uint8_t* Cache::GetCachedBlock(CacheData* state, int64_t offset, bool dirty, Kvlsystem* layer, KvlParams* request) {
  if (!state->buffer && !InitializeCacheBuffer(state)) return nullptr;
  int found = -1;
  for (int i = 0; i < CacheData::kEntries; ++i) {
    if (state->entries[i].offset == offset) found = i;
  }
  if (found < 0) {
    // The tail is the least recently used entry, or an empty one, as invalidated entries are moved
    // there.
    found = CacheData::kEntries - 1;
    Entry& entry = state->entries[found];
    if (entry.dirty && !CleanCacheEntry(state, found, layer, request)) return nullptr;
    // Emptied before the load, so a failed read cannot leave the old offset on overwritten bytes.
    entry.offset = -1;
    entry.dirty = false;
    // Bytes past what the file below holds read as zero.
    const int64_t below = std::clamp<int64_t>(state->lowerExtent - offset, 0, state->blockSize);
    int32_t read = 0;
    if (below > 0 && !NextRead(layer, request, entry.data, offset, static_cast<int32_t>(below), &read)) return nullptr;
    std::memset(entry.data + read, 0, state->blockSize - read);
    entry.offset = offset;
  }
  MoveCacheEntryToHead(state, found);
  // Or-ed in, so that a read of a dirty block does not lose its mark.
  state->entries[0].dirty |= dirty;
  return state->entries[0].data;
}

bool Cache::CleanCache(CacheData* state, Kvlsystem* layer, KvlParams* request) {
  // Front to back, so the file below is written in order; the recency order
  // of the entries is left as it is.
  int order[CacheData::kEntries];
  for (int i = 0; i < CacheData::kEntries; ++i) order[i] = i;
  std::sort(order, order + CacheData::kEntries,
            [state](int a, int b) { return state->entries[a].offset < state->entries[b].offset; });
  bool clean = true;
  // The call stands left of `&&`, so a failure does not skip the remaining blocks. Empty entries
  // sort first and return at once, not being dirty.
  for (int i : order) clean = CleanCacheEntry(state, i, layer, request) && clean;
  return clean;
}

bool Cache::CleanCacheEntry(CacheData* state, int index, Kvlsystem* layer, KvlParams* request) {
  Entry& entry = state->entries[index];
  if (!entry.dirty) return true;
  // The file's last block is cut at the size, so its zero padding is not written: with size
  // 0x180000, the block at 0x100000 writes 0x80000 bytes. On failure the entry stays dirty and a
  // later clean tries it again.
  const int64_t length = std::min<int64_t>(state->blockSize, state->size - entry.offset);
  if (length > 0) {
    if (!NextWrite(layer, request, entry.data, entry.offset, static_cast<int32_t>(length))) return false;
    state->lowerExtent = std::max(state->lowerExtent, entry.offset + length);
  }
  entry.dirty = false;
  return true;
}

void Cache::InvalidateCacheEntry(CacheData* state, int index) {
  state->entries[index].offset = -1;
  state->entries[index].dirty = false;
  MoveCacheEntryToTail(state, index);
}

bool Cache::InitializeCacheBuffer(CacheData* state) {
  // The extra alignment - 1 bytes leave room to round the start up: 4 * 0x100000 + 0xFFFF =
  // 0x40FFFF bytes.
  const size_t bytes = size_t{CacheData::kEntries} * state->blockSize + state->alignment - 1;
  state->buffer = static_cast<uint8_t*>(Tarnwick::Memory::Allocate(bytes, Tarnwick::Memory::kZeroFill));
  if (!state->buffer) return false;
  const uintptr_t mask = state->alignment - 1;
  // Rounds up to a multiple of the alignment, which must be a power of two: 0x12345 + 0xFFFF =
  // 0x22344, masked to 0x20000.
  state->alignedStart = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(state->buffer) + mask) & ~mask);
  for (int i = 0; i < CacheData::kEntries; ++i)
    state->entries[i] = {-1, false, state->alignedStart + size_t{state->blockSize} * i};
  return true;
}

void Cache::MoveCacheEntryToHead(CacheData* state, int index) {
  // Entries A B C D with index 2 become C A B D. Each data pointer travels with its entry, so no
  // block bytes are copied.
  std::rotate(state->entries, state->entries + index, state->entries + index + 1);
}

void Cache::MoveCacheEntryToTail(CacheData* state, int index) {
  // A B C D with index 1 become A C D B; entries before the index keep their places.
  std::rotate(state->entries + index, state->entries + index + 1, state->entries + CacheData::kEntries);
}

bool Cache::NextRead(Kvlsystem* layer, KvlParams* request, void* buffer, int64_t offset, int32_t count,
                     int32_t* read) {
  // A request of its own, so the caller's buffer, offset and count stay as they were; only the
  // handle is shared.
  KvlParams next;
  next.operation = &Kvlsystem::read;
  next.handle = request->handle;
  next.buffer = buffer;
  next.offset = offset;
  next.count = count;
  if (!PassDown(layer, &next)) return false;
  *read = next.count;
  return true;
}

bool Cache::NextWrite(Kvlsystem* layer, KvlParams* request, const void* buffer, int64_t offset, int32_t count) {
  KvlParams next;
  next.operation = &Kvlsystem::write;
  next.handle = request->handle;
  // KvlParams has one buffer pointer for reads and writes, hence the cast.
  next.buffer = const_cast<void*>(buffer);
  next.offset = offset;
  next.count = count;
  if (PassDown(layer, &next)) return true;
  // Recorded here because cached writes and direct ones both go down through this function.
  if (CacheData* state = request->handle->cache) state->writeFailed = true;
  return false;
}

const Kvlsystem s_cachestack = {
    .bits = kLayerCache,
    .lower = nullptr,
    .open = cache_open,
    .close = cache_close,
    .read = cache_read,
    .write = cache_write,
    .flush = cache_flush,
    .getfilesize = cache_getfilesize,
    .setfilesize = cache_setfilesize,
    .setposition = nullptr,
    .reload = nullptr,
    .abandon = cache_abandon,
    .getphysicalspan = nullptr,
};

}  // namespace System_Karvel
