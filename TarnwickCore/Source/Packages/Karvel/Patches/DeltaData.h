// System_Karvel — the delta layer's state for one open delta file, and the
// stream through which the layer searches a stored patch without loading it.
//
// A delta file stores, behind a 28-byte metadata record, a patch (Tarnwick/
// Patch.h) that turns the previous version of the file (found by name and
// by the patch's "before" MD5 in the archives after this one) into the new
// one. While the file is open its handle record describes the patch alone:
// position + 28, stored size − 28, file size = the patch's length; the block
// entry in the archive describes the whole (the patched size, the patched
// content's MD5, the delta flag).
//
// Ownership: the state belongs to its handle record (`delta`), made by the
// layer's open and freed by its close, with the applied buffer and the open
// previous version it holds. One thread uses a handle at a time.
#pragma once

#include "Packages/Karvel/Layers/LayerStack.h"

#include "Tarnwick/Karvel/DeltaFiles.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/Patch.h"
#include "Tarnwick/Util/Digest.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace System_Karvel {

// The 28-byte metadata record in front of a delta file's patch.
#pragma pack(push, 1)
struct DeltaRecord {
  uint8_t recordSize;    // 28
  uint8_t zero[3];       // byte 2 must be 0
  uint32_t marker;       // 0x80000000
  uint32_t deltaSize;    // the patch's length
  Tarnwick::Util::Digest<16> md5;  // of the patch bytes
};
#pragma pack(pop)
static_assert(sizeof(DeltaRecord) == 28);

inline constexpr uint32_t kDeltaRecordSize = sizeof(DeltaRecord);
inline constexpr uint32_t kDeltaMarker = 0x80000000;

// What `VerifyMd5` checks a buffer against.
enum BUFTYPE : int { kSourceBuffer = 0, kResultBuffer = 1, kPatchBuffer = 2 };

struct MemoryFreer {
  void operator()(uint8_t* block) const { Tarnwick::Memory::Free(block); }
};
using OwnedBytes = std::unique_ptr<uint8_t, MemoryFreer>;

struct FileCloser {
  void operator()(HSFILERecord* file) const;
};
using OwnedFile = std::unique_ptr<HSFILERecord, FileCloser>;

struct DeltaData {
  using ApplyFunction = bool (*)(const uint8_t* patch, uint32_t patchSize, uint8_t* dest, uint32_t destSize,
                                 const uint8_t* source, uint32_t sourceSize, uint32_t unused);

  uint32_t m_deltaSize = 0;  // from the metadata record; 0 without one
  uint64_t patchedSize = 0;  // the handle's file size when the layer began
  bool written = false;      // the latest write passed down succeeded
  OwnedBytes applied;        // the patched content, once a partial read asked for it
  uint32_t appliedSize = 0;
  KvlHandleRecord* handle = nullptr;
  OwnedFile source;  // the previous version, opened on demand
  int64_t position = -1;  // of the metadata record in the archive; < 0 before a new file has space
  uint32_t sourceSize = 0;  // from "PTCH"
  uint32_t destSize = 0;
  Tarnwick::Util::Digest<16> md5Before{};  // from "MD5_"; all zero until read
  Tarnwick::Util::Digest<16> md5After{};
  Tarnwick::Util::Digest<16> md5Patch{};  // from the metadata record

  // Writing: the patch's length from "PTCH", the bytes passed down and
  // their MD5, and the space reserved for record and patch.
  uint32_t patchLength = 0;
  uint64_t bytesWritten = 0;
  Tarnwick::Util::MD5 writtenMD5;
  int64_t reserved = 0;

  // The patch application the layer uses (Tarnwick::Patch::Apply).
  static ApplyFunction ApplyPatch;
  // The host's completion callback (Tarnwick::Karvel::SetPatchCompleteCallback).
  static std::atomic<Tarnwick::Karvel::PatchCompleteCallback> s_onPatchCompletion;
};

// A stored patch read straight from a layer of its handle's stack (the
// layer below the delta layer), so its chunks can be searched without
// loading it.
struct KvlPatchStream {
  KvlHandleRecord* handle;
  Kvlsystem* layer;
  uint32_t size;  // the patch's length

  uint32_t GetSize() const { return size; }
  bool ReadP(uint32_t offset, uint8_t* dest, uint32_t length) const;
};

// The layer under the delta layer in the read column of a handle's stack;
// null when the stack has no delta layer.
Kvlsystem* LayerBelowDelta(const KvlHandleRecord* handle);

}  // namespace System_Karvel
