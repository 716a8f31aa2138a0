// Tarnwick::Memory — the core library's allocation entry points.
//
// Every heap allocation of the library goes through these functions so that a
// diagnostic or pooled allocator could be put behind them. In this system they
// all go straight to the system heap; the diagnostic hooks do nothing. Blocks
// from any of them may be freed by any `Free` overload (or `twkfree`).
//
// Sizes are checked: an allocation whose size product does not fit returns
// null rather than a short block. Null results are passed through unlogged.
//
// Beside the heap: named shared-memory mappings shared between processes of
// the same user (`CreateMemoryMapping`), guarded by a cross-process spin lock,
// and `System_Autorelease::ScopedPool`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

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

// A `T` constructed in a zero-filled block (fields its constructor leaves
// alone read as zero); null when the heap is exhausted. Freed with
// `DeleteZerofill`, which destroys and frees and ignores null.
template <class T>
T* NewZerofill() {
  void* block = Allocate(sizeof(T), kZeroFill);
  return block ? ::new (block) T() : nullptr;
}
template <class T>
void DeleteZerofill(T* object) {
  if (!object) return;
  object->~T();
  Free(object);
}

// ---- Named shared memory -------------------------------------------------
//
// A mapping is a POSIX shared-memory object, one per canonical name (name and
// size), readable and writable by its owner only (0600); an object owned by
// another user is refused. Its first bytes are a header shared by every
// process attached:
//   offset 0    lock word: id of the process holding the spin lock, 0 when
//               free, negative when the object is invalid
//   offset 4    use count: attachments not yet deleted
//   offset 8    process table: 64 ids of the processes attached, 0 when free
// The header area is 264 bytes raised to whole pages (H); the data follows
// at offset H, size bytes raised to whole pages of view. The header and the
// table change only under the spin lock.

// One attachment, owned by the caller between `CreateMemoryMapping` and
// `DeleteMemoryMapping` (or between `AttachToMemory` and `DeleteHandle`).
struct MemoryMappingHandle {
  // The shared-memory object's name ("/" and 30 hexadecimal digits when made
  // by `CreateMemoryMapping`).
  std::basic_string<char, std::char_traits<char>, AllocSTL<char>> name;
  uint32_t size = 0;        // the data size asked for
  int32_t fd = -1;          // the shared-memory descriptor, -1 when none
  void* data = nullptr;     // the data view, (void*)-1 when not mapped
  void* header = nullptr;   // the header view, (void*)-1 when not mapped
};

// How long the spin lock waits for a live holder before giving up. The lock
// is held only for a walk of the 64-entry table, so a holder that keeps it
// this long is stuck, or is a dead holder whose id now names another process.
inline constexpr uint32_t kSpinLockTimeoutMs = 2000;

// Attaches to the mapping of `name` and `size`, creating it when needed, and
// records this process in its table. Returns 0 on failure (null name, size 0,
// the object cannot be opened or mapped, the spin lock was not had within
// `kSpinLockTimeoutMs`, or all 64 table entries belong to other live
// processes), with nothing left attached and `handle` null; 1 when this
// process is the only one attached and the mapping was not in use (the
// caller must initialise the data); 2 when it was already in use, by other
// processes or by an earlier attachment of this process. Processes that died
// without detaching are struck from the table first, so a mapping whose users
// all died counts as not in use. On success `handle` is the new attachment.
int CreateMemoryMapping(const char* name, uint32_t size, MemoryMappingHandle*& handle);

// The handle's data view.
void* GetMemoryMappedAddress(MemoryMappingHandle*& handle);

// Detaches and frees a handle of `CreateMemoryMapping`; nothing for null.
// When the use count reaches 0 this process's entries (and those of dead
// processes) leave the table, and with the table empty the object is
// removed. When the spin lock cannot be had the header is left as it is and
// only this attachment's views are released.
void DeleteMemoryMapping(MemoryMappingHandle* handle);

// Opens or creates the shared-memory object `objectName` (owner-only), grows
// it to H + size when shorter, and maps the header and data views. A new
// handle, or null with everything undone.
MemoryMappingHandle* AttachToMemory(const char* objectName, uint32_t size);

// Unmaps the views that are mapped, closes the descriptor and frees the
// handle; nothing for null. The object itself stays.
void DeleteHandle(MemoryMappingHandle* handle);

// The canonical name of a mapping: the name (at most 1023 characters)
// lower-cased with universal separators ('/'), the size appended in decimal,
// and the MD5 digest of that text as 32 upper-case hexadecimal digits and a
// NUL (33 bytes). So names that differ only in case or separator style give
// the same text for the same size. False (and "" when `out` is not null) for
// a null name or `out`.
bool GetCanonicalName(const char* name, uint32_t size, char* out);

// Raises the soft limit of open files to the hard limit, at most 10240, for
// processes that keep many mappings open; true when the limits could be read
// and set.
bool InitMemoryResources();

// The cross-process spin lock of a mapping: the constructor compare-and-swaps
// the header's lock word from 0 to `processId`, taking the lock over from a
// holder that no longer exists (`kill` reports ESRCH; EPERM means it lives),
// and yields between attempts. It gives up after `timeoutMs` of a live holder
// (0: one attempt), and at once on an invalid object. The destructor
// releases a held lock by compare-and-swapping the id back to 0. The lock
// belongs to a process: a second taker in the same process waits like any
// other.
class SpinLock {
 public:
  SpinLock(int32_t processId, MemoryMappingHandle& handle, uint32_t timeoutMs = kSpinLockTimeoutMs);
  ~SpinLock();
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  bool IsHeld() const { return m_held; }

 private:
  std::atomic<int32_t>* m_word;
  int32_t m_id;
  bool m_held = false;
};

}  // namespace Tarnwick::Memory

namespace System_Autorelease {

// The autorelease scope that the target puts around calls into its object
// frameworks. This platform has no object runtime: the scope makes and
// releases nothing, and stays only so that callers keep the same shape.
class ScopedPool {
 public:
  ScopedPool() {}
  ~ScopedPool() {}
  ScopedPool(const ScopedPool&) = delete;
  ScopedPool& operator=(const ScopedPool&) = delete;
};

}  // namespace System_Autorelease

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
