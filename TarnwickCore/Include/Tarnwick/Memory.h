// Tarnwick::Memory — the core library's allocation entry points.
//
// Every heap allocation of the library goes through these functions so that a
// diagnostic or pooled allocator could be put behind them. In this system they
// all go straight to the system heap; the diagnostic hooks do nothing. Blocks
// from any of them may be freed by any `Free` overload (or `twkfree`).
//
// Sizes are checked: an allocation whose size product does not fit returns
// null rather than a short block. Null results are passed through unlogged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace Tarnwick::Memory {

// Flag bit of `Allocate`: the block is zero-filled.
inline constexpr uint32_t kZeroFill = 0x1;

void* Allocate(size_t size);
void* Allocate(size_t size, uint32_t flags);
void* Allocate(size_t size, uint32_t flags, const char* file, int line, const char* name);
void* Allocate(void* pool, size_t size, uint32_t flags, const char* file, int line, const char* name);

// Flags, pool and diagnostics are ignored; a grown part is not zeroed.
void* Reallocate(void* block, size_t size);
void* Reallocate(void* block, size_t size, uint32_t flags);
void* Reallocate(void* block, size_t size, uint32_t flags, const char* file, int line, const char* name);
void* Reallocate(void* pool, void* block, size_t size, uint32_t flags, const char* file, int line,
                 const char* name);

// All ignore a null block.
void Free(void* block);
void Free(void* block, size_t size);
void Free(void* block, uint32_t flags, const char* file, int line, const char* name);
void Free(void* pool, void* block);
void Free(void* pool, void* block, uint32_t flags, const char* file, int line, const char* name);

void* RawAlloc(size_t size);
void* RawRealloc(void* block, size_t size);
void RawFree(void* block);

// Diagnostic hooks of a tracking allocator; this heap keeps no bookkeeping.
size_t GetBlockSize(const void* block);
bool ValidateRange(const void* address, size_t size);
void ValidateSetRange(const void* address, size_t size);
void ValidateClearRange(const void* address, size_t size);

// The shutdown procedure of the module "Tarnwick::Memory": nothing to release.
void Shutdown();

// The machine's memory size in bytes, 0 when it cannot be read.
int64_t GetPhysicalMemory();

// The standard allocator over the entry points above. The library's string
// type and containers use it.
template <class T>
struct AllocSTL {
  using value_type = T;

  AllocSTL() noexcept = default;
  template <class U>
  AllocSTL(const AllocSTL<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* p = Allocate(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { Free(p); }

  template <class U>
  bool operator==(const AllocSTL<U>&) const noexcept { return true; }
};

// The same allocator for raw element types, over the Raw entry points.
template <class T>
struct AllocSTL_raw {
  using value_type = T;

  AllocSTL_raw() noexcept = default;
  template <class U>
  AllocSTL_raw(const AllocSTL_raw<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* p = RawAlloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { RawFree(p); }

  template <class U>
  bool operator==(const AllocSTL_raw<U>&) const noexcept { return true; }
};

}  // namespace Tarnwick::Memory

// Plain-linkage entry points of the same heap.
extern "C" {
void* twkmalloc(size_t size);
// Null when count × size does not fit in 32 bits.
void* twkcalloc(size_t count, size_t size);
void* twkrealloc(void* block, size_t size);
void twkfree(void* block);
// Not supported: returns null.
void* twkvalloc(size_t size);
// `Tarnwick::String::Duplicate`: a heap copy of the text, null for null.
char* twkstrdup(const char* text);
}
