// The allocation entry points: thin wrappers over the system heap. Pools,
// flags other than zero-fill and the diagnostic arguments are accepted for the
// callers' sake and ignored.
#include "Tarnwick/Memory.h"

#include "Tarnwick/String.h"
#include "sysinfo/SysInfo.h"

#include <cstdlib>

namespace Tarnwick::Memory {

void* Allocate(size_t size) { return std::malloc(size); }

void* Allocate(size_t size, uint32_t flags) {
  // Only the kZeroFill bit is tested; a block made without it holds indeterminate bytes.
  return (flags & kZeroFill) ? std::calloc(1, size) : std::malloc(size);
}

void* Allocate(size_t size, uint32_t flags, const char*, int, const char*) { return Allocate(size, flags); }

void* Allocate(void*, size_t size, uint32_t flags, const char*, int, const char*) { return Allocate(size, flags); }

// On failure realloc returns null and leaves the old block allocated, so the caller must keep its
// pointer until the result is checked.
void* Reallocate(void* block, size_t size) { return std::realloc(block, size); }
// The ignored flags include kZeroFill: bytes gained by growing are indeterminate, even if the
// block was first made zeroed.
void* Reallocate(void* block, size_t size, uint32_t) { return std::realloc(block, size); }
void* Reallocate(void* block, size_t size, uint32_t, const char*, int, const char*) {
  return std::realloc(block, size);
}
void* Reallocate(void*, void* block, size_t size, uint32_t, const char*, int, const char*) {
  return std::realloc(block, size);
}

void Free(void* block) {
  if (block) std::free(block);
}
void Free(void* block, size_t) { Free(block); }
void Free(void* block, uint32_t, const char*, int, const char*) { Free(block); }
// The second pointer is the block released; the first is ignored.
void Free(void*, void* block) { Free(block); }
void Free(void*, void* block, uint32_t, const char*, int, const char*) { Free(block); }

void* RawAlloc(size_t size) { return std::malloc(size); }
void* RawRealloc(void* block, size_t size) { return std::realloc(block, size); }
void RawFree(void* block) { std::free(block); }

size_t GetBlockSize(const void*) { return 0; }
bool ValidateRange(const void*, size_t) { return true; }
void ValidateSetRange(const void*, size_t) {}
void ValidateClearRange(const void*, size_t) {}

void Shutdown() {}

int64_t GetPhysicalMemory() {
  int64_t bytes;
  // bytes has no initial value, so && reads it only after the query reports success; otherwise the
  // result is 0.
  return Platform::SysInfo::SysctlInteger("hw.memsize", bytes) && bytes > 0 ? bytes : 0;
}

}  // namespace Tarnwick::Memory

extern "C" {

void* twkmalloc(size_t size) { return std::malloc(size); }

// Dividing keeps the test itself from overflowing: for 65536 items of 65536 bytes the limit is
// 65535, so null is returned. A size of 0 skips the division.
void* twkcalloc(size_t count, size_t size) {
  // The product must fit in 32 bits, as the callers' size fields do.
  if (size != 0 && count > UINT32_MAX / size) return nullptr;
  return std::calloc(count, size);
}

void* twkrealloc(void* block, size_t size) { return std::realloc(block, size); }

void twkfree(void* block) {
  if (block) std::free(block);
}

// Null for every size, which callers must treat as a failed allocation.
void* twkvalloc(size_t) { return nullptr; }

char* twkstrdup(const char* text) { return Tarnwick::String::Duplicate(text); }

}  // extern "C"
