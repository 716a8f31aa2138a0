// System_Karvel::CacheData and Cache — the cache layer's state for one
// handle and its block operations.
//
// The layer keeps up to four blocks of 1 MiB of a plain file, most recently
// used first, writes dirty blocks back when they are evicted or flushed, and
// passes whole, aligned block runs straight to the layer below in one
// request each. Under it the verify layer sees only whole aligned chunks.
//
// Invariants: every byte below `size` is in the file below (below
// `lowerExtent`), in a dirty block, or in a gap left by a write past the
// end, which reads as zero; a clean block equals the bytes below; a read
// that goes to the layer below first writes back every dirty block it
// overlaps, so it never returns bytes older than the cache's.
#pragma once

#include "Packages/Karvel/Layers/LayerStack.h"

#include <cstdint>

namespace System_Karvel {

struct CacheData {
  struct Entry {
    int64_t offset;  // of the cached block; -1 when empty
    bool dirty;
    uint8_t* data;   // kBlockSize bytes in the cache buffer
  };
  static constexpr int kEntries = 4;
  static constexpr uint32_t kBlockSize = 0x100000;
  static constexpr uint32_t kBufferAlignment = 0x10000;

  int64_t base;        // position of block 0
  int64_t size;        // the file's size as the cache sees it
  int64_t lowerExtent; // how far the file below is known to reach
  uint32_t blockSize;
  uint32_t alignment;
  Entry entries[kEntries];  // most recently used first
  uint8_t* alignedStart;    // null until the first block access
  uint8_t* buffer;          // the allocation behind alignedStart
  bool writeFailed;         // a write to the layer below failed: flush and close report it
};

struct Cache {
  // The data of the block that starts at `offset`, loading it (and evicting
  // the least recently used block) when needed; `dirty` marks it changed.
  // Null when the buffer, a write-back or the load fails.
  static uint8_t* GetCachedBlock(CacheData* state, int64_t offset, bool dirty, Kvlsystem* layer, KvlParams* request);
  // Writes back every dirty block in ascending order; false when any failed
  // (all are tried).
  static bool CleanCache(CacheData* state, Kvlsystem* layer, KvlParams* request);
  static bool CleanCacheEntry(CacheData* state, int entry, Kvlsystem* layer, KvlParams* request);
  // Empties an entry (not dirty) and moves it to the tail.
  static void InvalidateCacheEntry(CacheData* state, int entry);
  // Allocates the zero-filled, aligned buffer and empties the four entries.
  static bool InitializeCacheBuffer(CacheData* state);
  static void MoveCacheEntryToHead(CacheData* state, int entry);
  static void MoveCacheEntryToTail(CacheData* state, int entry);
  // One read or write request to the layer below.
  static bool NextRead(Kvlsystem* layer, KvlParams* request, void* buffer, int64_t offset, int32_t count,
                       int32_t* read);
  static bool NextWrite(Kvlsystem* layer, KvlParams* request, const void* buffer, int64_t offset, int32_t count);
};

}  // namespace System_Karvel
