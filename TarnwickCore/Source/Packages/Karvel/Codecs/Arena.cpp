// The per-thread allocation arena of zlib and the LZMA SDK.
//
// A bump allocator over 300000 bytes: enough for zlib's largest deflate state
// (32 KiB window, memory level 8) and for the LZMA decoder's model, so sector
// coding normally never touches the heap. The wrappers reset the arena at the
// start of each call; blocks inside it are never freed one by one, and what
// does not fit is a coder block, kept by the thread for its next call.
#include "Packages/Karvel/Codecs/Coders.h"

#include "Tarnwick/Memory.h"
#include "Tarnwick/Thread.h"

#include <cstring>

namespace System_SComp {

namespace {

// The slot of the threads' arenas; each is deleted when its thread ends.
Tarnwick::Thread::TLSSlot s_zlibAllocBuffer;

using ArenaObject = Tarnwick::Thread::LocalObject<ZlibAllocBuffer>;

// Blocks are aligned for any scalar the libraries keep in them.
constexpr uint64_t kAlignment = 16;

// The blocks a thread keeps for its coders, each behind a header that holds
// its size; the newest last.
class CoderBlocks {
 public:
  static constexpr size_t kKept = 8;

  CoderBlocks() = default;
  ~CoderBlocks() {
    for (size_t i = 0; i < m_count; ++i) Tarnwick::Memory::Free(m_blocks[i]);
  }
  CoderBlocks(const CoderBlocks&) = delete;
  CoderBlocks& operator=(const CoderBlocks&) = delete;

  // A kept block of exactly `size` bytes (header included), else null.
  void* Take(size_t size) {
    for (size_t i = m_count; i-- > 0;) {
      void* block = m_blocks[i];
      if (SizeOf(block) != size) continue;
      std::memmove(m_blocks + i, m_blocks + i + 1, (m_count - i - 1) * sizeof(void*));
      --m_count;
      return block;
    }
    return nullptr;
  }
  // Keeps the block, handing the oldest back to the heap when full.
  void Keep(void* block) {
    if (m_count == kKept) {
      Tarnwick::Memory::Free(m_blocks[0]);
      std::memmove(m_blocks, m_blocks + 1, (kKept - 1) * sizeof(void*));
      --m_count;
    }
    m_blocks[m_count++] = block;
  }

  static size_t SizeOf(const void* block) {
    size_t size;
    std::memcpy(&size, block, sizeof(size));
    return size;
  }

 private:
  void* m_blocks[kKept] = {};
  size_t m_count = 0;
};

Tarnwick::Thread::TLSSlot s_coderBlocks;
using CoderBlocksObject = Tarnwick::Thread::LocalObject<CoderBlocks>;

// Room in front of a coder block for its size, keeping the block aligned.
constexpr size_t kBlockHeader = 16;

CoderBlocks* ThreadCoderBlocks() {
  return static_cast<CoderBlocks*>(Tarnwick::Thread::RegisterLocalStorage(s_coderBlocks, &CoderBlocksObject::New,
                                                                          nullptr, &CoderBlocksObject::Delete));
}

// The calling thread's arena when it has one; never makes it.
ZlibAllocBuffer* CurrentArena() {
  return static_cast<ZlibAllocBuffer*>(Tarnwick::Thread::GetLocalStorage(s_zlibAllocBuffer));
}

}  // namespace

ZlibAllocBuffer* GetThreadSafeZlibAllocBuffer() {
  return static_cast<ZlibAllocBuffer*>(
      Tarnwick::Thread::RegisterLocalStorage(s_zlibAllocBuffer, &ArenaObject::New, nullptr, &ArenaObject::Delete));
}

void DeleteZlibAllocBuffer() {
  if (Tarnwick::Thread::TLSSlotIsAllocated(s_zlibAllocBuffer))
    Tarnwick::Thread::UnregisterLocalStorage(s_zlibAllocBuffer);
}

ZlibAllocBuffer* StartZlibAllocBuffer() {
  ZlibAllocBuffer* arena = GetThreadSafeZlibAllocBuffer();
  if (arena) arena->Reset();
  return arena;
}

void* ZlibAlloc(void* opaque, unsigned items, unsigned size) {
  const uint64_t n = (uint64_t{items} * size + kAlignment - 1) & ~(kAlignment - 1);
  if (auto* arena = static_cast<ZlibAllocBuffer*>(opaque)) {
    const uint64_t left = static_cast<uint64_t>(arena->arena + ZlibAllocBuffer::kSize - arena->next);
    if (n < left) {
      void* block = arena->next;
      arena->next += n;
      return block;
    }
  }
  if (n > SIZE_MAX) return nullptr;
  return TakeCoderBlock(static_cast<size_t>(n));
}

void ZlibFree(void* opaque, void* block) {
  auto* arena = static_cast<ZlibAllocBuffer*>(opaque);
  if (block && !(arena && arena->Owns(block))) GiveBackCoderBlock(block);
}

void* TakeCoderBlock(size_t size) {
  if (size > SIZE_MAX - kBlockHeader) return nullptr;
  const size_t whole = size + kBlockHeader;
  CoderBlocks* kept = ThreadCoderBlocks();
  void* block = kept ? kept->Take(whole) : nullptr;
  if (!block) block = Tarnwick::Memory::Allocate(whole);
  if (!block) return nullptr;
  std::memcpy(block, &whole, sizeof(whole));
  return static_cast<uint8_t*>(block) + kBlockHeader;
}

void GiveBackCoderBlock(void* block) {
  if (!block) return;
  void* whole = static_cast<uint8_t*>(block) - kBlockHeader;
  if (CoderBlocks* kept = ThreadCoderBlocks()) kept->Keep(whole);
  else Tarnwick::Memory::Free(whole);
}

void* alloc_wrap(size_t size) {
  if (size > UINT32_MAX) return nullptr;
  return ZlibAlloc(GetThreadSafeZlibAllocBuffer(), 1, static_cast<unsigned>(size));
}

void free_wrap(void* block) { ZlibFree(CurrentArena(), block); }

}  // namespace System_SComp
