// The per-thread allocation arena of zlib and the LZMA SDK.
//
// A bump allocator over 300000 bytes: enough for zlib's largest deflate state
// (32 KiB window, memory level 8) and for the LZMA decoder's model, so sector
// coding normally never touches the heap. The wrappers reset the arena at the
// start of each call; blocks inside it are never freed one by one, and what
// does not fit comes from the heap and is freed normally.
#include "Packages/Karvel/Codecs/Coders.h"

#include "Tarnwick/Memory.h"
#include "Tarnwick/Thread.h"

namespace System_SComp {

namespace {

// The slot of the threads' arenas; each is deleted when its thread ends.
Tarnwick::Thread::TLSSlot s_zlibAllocBuffer;

using ArenaObject = Tarnwick::Thread::LocalObject<ZlibAllocBuffer>;

// Blocks are aligned for any scalar the libraries keep in them.
constexpr uint64_t kAlignment = 16;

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
  return Tarnwick::Memory::Allocate(static_cast<size_t>(n));
}

void ZlibFree(void* opaque, void* block) {
  auto* arena = static_cast<ZlibAllocBuffer*>(opaque);
  if (block && !(arena && arena->Owns(block))) Tarnwick::Memory::Free(block);
}

void* alloc_wrap(size_t size) {
  if (size > UINT32_MAX) return nullptr;
  return ZlibAlloc(GetThreadSafeZlibAllocBuffer(), 1, static_cast<unsigned>(size));
}

void free_wrap(void* block) { ZlibFree(CurrentArena(), block); }

}  // namespace System_SComp
