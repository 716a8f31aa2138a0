// System_Karvel — the machinery of the archive I/O stack: the parameter
// record of one operation, the stack flags, building stacks from layer
// tables, and the cache of built stacks.
//
// Building. A stack starts as a copy of the null table. `Push` copies the
// current top into a new layer, lays the table over the top (its lower
// pointer at the copy, its bits ORed with the copy's) and compacts every
// column the table leaves empty: each layer of such a column takes the entry
// of the layer beneath it, top down, and the bottom entry becomes null. So a
// column holds its implementations at the top, in stack order, with nulls
// only below the last one (the null layer's), and a function that passes a
// call to self->lower reaches the next implementation of that slot, whichever
// layer it came from. A slot function therefore uses `self` only to find the
// layer below; its state comes from the parameter record's handle.
//
// Stack flags and the layers they push, bottom first above the null layer:
//   0x2 karvel, else 0x4 memory, else 0x1 base   (the one bottom layer)
//   userdata unless 0x8000 | 0x400 delta | 0x8 checksum | 0x40 align (empty)
//   0x100 verify, then cache | 0x200 metadata | 0x4000 md5verify | 0x10 lock
// Flag 0x80 pushes nothing; it only makes a different stack. The user-data
// layer's own bit is 0x8000, the flag that leaves it out, so a stack's bits
// handed back as flags build the same layers without it.
//
// The cache. `FindIOStackManager` builds a stack on first use of its flags
// and keeps it in a process-wide list until exit; a stack in the list never
// changes and is read without a lock. Two threads asking for the same new
// flags may both build it; only one copy enters the list.
#pragma once

#include "Packages/Karvel/Layers/KvlHandleRecord.h"

#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Karvel/IOStack.h"

#include <cstdint>

namespace System_Karvel {

using Tarnwick::Karvel::KvlHandleRecord;
using Tarnwick::Karvel::Kvlsystem;

// Which slot an operation calls.
using Slot = Kvlsystem::Operation Kvlsystem::*;

// The eleven slots in their fixed order.
inline constexpr Slot kSlots[] = {
    &Kvlsystem::open,        &Kvlsystem::close,       &Kvlsystem::read,    &Kvlsystem::write,
    &Kvlsystem::flush,       &Kvlsystem::getfilesize, &Kvlsystem::setfilesize,
    &Kvlsystem::setposition, &Kvlsystem::reload,      &Kvlsystem::abandon, &Kvlsystem::getphysicalspan,
};

// The parameters of one operation: cleared, then filled by the caller; one
// record per call, on the caller's stack.
struct KvlParams {
  Slot operation = nullptr;
  KvlHandleRecord* handle = nullptr;
  const char* name = nullptr;  // open: the file's name ("" for nameless files)
  const char* path = nullptr;  // open: when set, the base layer opens this instead of the name
  // open: the caller's open flags (the base layer's file-layer mode);
  // getphysicalspan: the low byte is the local-only flag.
  uint32_t openFlags = 0;
  const System_SFile::BLOCKENTRY* blockEntry = nullptr;  // open
  uint32_t blockIndex = 0;                               // open
  void* buffer = nullptr;  // read, write; memory open: its Util::Buffer<0, uint8_t>
  // read/write position; getfilesize result; setfilesize size; setposition
  // position; getphysicalspan offset in and out.
  int64_t offset = 0;
  // bytes to read or write, replaced by the bytes read; getphysicalspan
  // length in and out; MD5-verification open: the chunk size.
  int32_t count = 0;
};

// Open flags read by the layers.
inline constexpr uint32_t kOpenWrite = 0x4;             // open for writing
inline constexpr uint32_t kOpenInPlace = 0x200;         // archive files: rewrite in place
inline constexpr uint32_t kOpenRaw = 0x400;             // archive files: stored bytes, no sector decoding
inline constexpr uint32_t kOpenStandaloneRepair = 0x800;
inline constexpr uint32_t kOpenReadMetadata = 0x2000;   // read a delta file's metadata at open
inline constexpr uint32_t kOpenInitialized = 0x10000;   // the record is already initialised and referenced
inline constexpr uint32_t kOpenLocalOnly = 0x20000;

// Stack flags.
inline constexpr int kStackBase = 0x1;
inline constexpr int kStackKarvel = 0x2;
inline constexpr int kStackMemory = 0x4;
inline constexpr int kStackChecksum = 0x8;
inline constexpr int kStackLock = 0x10;
inline constexpr int kStackAlign = 0x40;
inline constexpr int kStackAlignKey = 0x80;  // selects no layer
inline constexpr int kStackVerify = 0x100;   // verify, then cache
inline constexpr int kStackMetadata = 0x200;
inline constexpr int kStackDelta = 0x400;
inline constexpr int kStackMD5Verify = 0x4000;
inline constexpr int kStackNoUserData = 0x8000;

// Layer bits.
inline constexpr uint32_t kLayerBase = 0x1;
inline constexpr uint32_t kLayerKarvel = 0x2;
inline constexpr uint32_t kLayerMemory = 0x4;
inline constexpr uint32_t kLayerChecksum = 0x8;
inline constexpr uint32_t kLayerLock = 0x10;
inline constexpr uint32_t kLayerCache = 0x80;
inline constexpr uint32_t kLayerVerify = 0x100;
inline constexpr uint32_t kLayerMetadata = 0x200;
inline constexpr uint32_t kLayerDelta = 0x400;
inline constexpr uint32_t kLayerMD5Verify = 0x4000;
inline constexpr uint32_t kLayerUserData = 0x8000;

// Calls the request's operation on a layer: the layer's slot with the layer
// as self. False when the layer or its slot is missing.
inline bool CallLayer(Kvlsystem* layer, KvlParams* params) {
  if (!layer) return false;
  Kvlsystem::Operation operation = layer->*(params->operation);
  return operation && operation(layer, params);
}

// Passes the request's operation down to the next implementation below.
inline bool PassDown(Kvlsystem* self, KvlParams* params) { return CallLayer(self->lower, params); }

// Runs one operation on the top of a handle's stack; false without a stack.
inline bool CallStack(KvlHandleRecord* handle, KvlParams* params) {
  params->handle = handle;
  return CallLayer(handle->stack, params);
}

// Reopens the file's plain file through the stack (the base layer's reload),
// as after it was replaced on disk; false without a stack.
bool RefreshFile(KvlHandleRecord* record, const char* name);

// The top layer of the stack for `flags`, built and cached on first use;
// valid until process exit. Null when the heap cannot hold a new stack.
Kvlsystem* FindIOStackManager(int flags);

// Pushes the layer tables that `flags` names onto `stack`, which starts as a
// copy of the null table. False when a layer could not be allocated; the
// layers pushed so far stay and must be freed with `ClearStack`.
bool InitStack(Kvlsystem& stack, int flags);

// Puts `table` on top of `stack` and compacts the columns it leaves empty.
// False (and `stack` unchanged) when the copy of the old top cannot be had.
bool Push(Kvlsystem& stack, const Kvlsystem* table);

// Compacts every slot column, in slot order.
void HoistAll(Kvlsystem* stack);
// Compacts one slot column.
void Hoist(Kvlsystem* stack, Slot slot);

// Frees every layer below `stack` and clears its lower pointer.
void ClearStack(Kvlsystem& stack);

}  // namespace System_Karvel
