// The memory layer: an in-memory file over a growable byte buffer, either
// the opener's (which outlives the file) or one of the layer's own. Sizes
// stay below 2^32. Bytes the file gains by a write past its end or by a new
// size read as zero.
#include "Packages/Karvel/Layers/MemoryLayer.h"

#include "Packages/Karvel/Layers/LayerTables.h"

#include "Tarnwick/Memory.h"

#include <cstring>
#include <new>

namespace System_Karvel {

namespace {

// Serves a file's operations from a byte buffer whose count is the file's size. Open attaches a
// MemoryData to the handle, and reads, writes and size calls then work on its buffer through the
// handle until close detaches it. Growth by a write or a new size goes through one helper that
// clears the added bytes. Without that state these operations fail, while close still succeeds.
constexpr int64_t kMaxSize = 0xFFFFFFFFll;

// Gives the buffer `size` bytes, zeroing what is new.
bool Resize(MemoryBuffer& buffer, uint32_t size) {
  // The old count is taken before resizing because it marks where the new bytes begin; a shrink
  // clears nothing.
  const uint32_t old = buffer.Count();
  if (!buffer.Resize(size)) return false;
  if (size > old) std::memset(buffer.Data() + old, 0, size - old);
  return true;
}

bool memory_open(Kvlsystem*, KvlParams* params) {
  auto* state = Tarnwick::Memory::NewZerofill<MemoryData>();
  if (!state) return false;
  if (params->buffer) {
    state->buffer = static_cast<MemoryBuffer*>(params->buffer);
  } else {
    state->buffer = new (std::nothrow) MemoryBuffer();
    if (!state->buffer || !Resize(*state->buffer, kMemoryOwnBufferSize)) {
      delete state->buffer;
      Tarnwick::Memory::DeleteZerofill(state);
      return false;
    }
    // Set only once the buffer exists at its full size, since close frees the buffer on this flag
    // and must leave an opener's buffer alone.
    state->owned = true;
  }
  params->handle->memory = state;
  params->handle->position = 0;
  return true;
}

bool memory_close(Kvlsystem*, KvlParams* params) {
  if (MemoryData* state = params->handle->memory) {
    if (state->owned) delete state->buffer;
    Tarnwick::Memory::DeleteZerofill(state);
    params->handle->memory = nullptr;
  }
  return true;
}

bool memory_read(Kvlsystem*, KvlParams* params) {
  MemoryData* state = params->handle->memory;
  if (!state) return false;
  const int64_t size = state->buffer->Count();
  if (params->offset < 0 || params->offset > size || params->count < 0) return false;
  // A read across the end is cut short and still succeeds: offset 8 and count 5 in a 10-byte file
  // give 2 bytes. At offset 10 it succeeds with 0, so callers must look at the count.
  const int64_t n = std::min<int64_t>(params->count, size - params->offset);
  if (n > 0) std::memcpy(params->buffer, state->buffer->Data() + params->offset, static_cast<size_t>(n));
  params->count = static_cast<int32_t>(n);
  return true;
}

bool memory_write(Kvlsystem*, KvlParams* params) {
  MemoryData* state = params->handle->memory;
  if (!state || params->offset < 0 || params->count < 0) return false;
  const int64_t end = params->offset + params->count;
  if (end > kMaxSize) return false;
  // Grows before copying, so a gap reads as zero: 4 bytes at offset 12 of a 10-byte file make it
  // 16 long, with bytes 10 and 11 cleared.
  if (end > state->buffer->Count() && !Resize(*state->buffer, static_cast<uint32_t>(end))) return false;
  if (params->count > 0) std::memcpy(state->buffer->Data() + params->offset, params->buffer, params->count);
  return true;
}

bool memory_flush(Kvlsystem*, KvlParams* params) { return params->handle->memory != nullptr; }

bool memory_getfilesize(Kvlsystem*, KvlParams* params) {
  MemoryData* state = params->handle->memory;
  if (!state) return false;
  params->offset = state->buffer->Count();
  return true;
}

bool memory_setfilesize(Kvlsystem*, KvlParams* params) {
  MemoryData* state = params->handle->memory;
  // The upper bound keeps the narrowing to 32 bits below lossless.
  if (!state || params->offset < 0 || params->offset > kMaxSize) return false;
  return Resize(*state->buffer, static_cast<uint32_t>(params->offset));
}

}  // namespace

const Kvlsystem s_memorystack = {
    .bits = kLayerMemory,
    .lower = nullptr,
    .open = memory_open,
    .close = memory_close,
    .read = memory_read,
    .write = memory_write,
    .flush = memory_flush,
    .getfilesize = memory_getfilesize,
    .setfilesize = memory_setfilesize,
    .setposition = nullptr,
    .reload = nullptr,
    .abandon = nullptr,
    .getphysicalspan = nullptr,
};

}  // namespace System_Karvel
