// Handle records: the single block of an archive file's record and its
// parts, the record's reference count and close, and the record services of
// the layers (initialisation, archive references, in-memory files).
#include "Packages/Karvel/Layers/HandleRecord.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Layers/ArchiveFileLayer.h"
#include "Packages/Karvel/Layers/MemoryLayer.h"
#include "Packages/Karvel/Repair/HandlerNames.h"

#include "Tarnwick/Karvel/ErrorHandler.h"
#include "Tarnwick/Memory.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

namespace System_Karvel {

namespace {

constexpr size_t kPartAlignment = alignof(std::max_align_t);
constexpr uint32_t kParts = 5;

constexpr size_t AlignUp(size_t size) { return (size + kPartAlignment - 1) & ~(kPartAlignment - 1); }

// Where the parts of a block lie, kept in front of the record. Offsets are
// from the record's address.
struct Layout {
  uint32_t offset[kParts];
  uint32_t size[kParts];
};
constexpr size_t kHeaderSize = AlignUp(sizeof(Layout));

Layout* LayoutOf(const KvlHandleRecord* record) {
  return reinterpret_cast<Layout*>(reinterpret_cast<uintptr_t>(record) - kHeaderSize);
}

// Allocates a zero-filled block for the part sizes (in part order) and
// returns the record's address, null when the total does not fit.
void* AllocateBlock(const size_t (&sizes)[kParts]) {
  // Parts in memory order: record, name, sector table, I/O handler, error handler.
  constexpr uint32_t kOrder[kParts] = {KvlHandleRecordPrealloc::kRecord, KvlHandleRecordPrealloc::kName,
                                       KvlHandleRecordPrealloc::kSectorTable, KvlHandleRecordPrealloc::kIOHandler,
                                       KvlHandleRecordPrealloc::kErrorHandler};
  Layout layout{};
  size_t end = 0;
  for (uint32_t part : kOrder) {
    if (sizes[part] > std::numeric_limits<uint32_t>::max() - kPartAlignment) return nullptr;
    layout.offset[part] = static_cast<uint32_t>(end);
    layout.size[part] = static_cast<uint32_t>(sizes[part]);
    end += AlignUp(sizes[part]);
    if (end > std::numeric_limits<uint32_t>::max()) return nullptr;
  }
  auto* block = static_cast<uint8_t*>(Tarnwick::Memory::Allocate(kHeaderSize + end, Tarnwick::Memory::kZeroFill));
  if (!block) return nullptr;
  std::memcpy(block, &layout, sizeof(layout));
  return block + kHeaderSize;
}

uint32_t SectorSize(const ARCHIVEREC* archive) { return archive ? archive->options.sectorSize : 0; }

}  // namespace

// ---- The block and its parts ---------------------------------------------------

size_t KvlHandleRecordPrealloc::GetKvlHandleRecordSize_() { return sizeof(KvlHandleRecord); }

size_t KvlHandleRecordPrealloc::GetFilenameSize_(const char* name) { return name ? std::strlen(name) + 1 : 1; }

size_t KvlHandleRecordPrealloc::GetSectorTableSize_(const ARCHIVEREC* archive, const BLOCKENTRY* entry,
                                                     uint32_t openFlags) {
  if (!entry || !(entry->flags & System_SFile::kBlockSectored)) return 0;
  constexpr size_t kEntry = sizeof(uint32_t);
  if (entry->flags & System_SFile::kBlockSingleUnit) return 3 * kEntry;
  const uint32_t sectorSize = SectorSize(archive);
  if (sectorSize == 0) return 0;
  // floor((F - 1) / S) + 3, with the floor of -1 / S being -1 for F = 0.
  const uint64_t entries = entry->fileSize == 0 ? 2 : (entry->fileSize - 1) / sectorSize + 3;
  if (entries > 3) {
    if (openFlags & kOpenLocalOnly) return 0;
    // The table lies in the stored bytes: its first n + 1 entries must fit
    // there, else the file is damaged and its handler will refuse it.
    if ((entries - 1) * kEntry > entry->storedSize) return 0;
  }
  return static_cast<size_t>(entries) * kEntry;
}

size_t KvlHandleRecordPrealloc::GetIOHandlerSize_(const ARCHIVEREC* archive, const BLOCKENTRY* entry,
                                                   uint32_t openFlags) {
  return IOHandlerSize(ChooseIOHandler(archive, entry, openFlags));
}

size_t KvlHandleRecordPrealloc::GetErrHandlerSize_(bool standalone, bool repairOnDemand) {
  return ErrorHandlerSize(standalone       ? ErrorHandlerKind::StandaloneRepair
                          : repairOnDemand ? ErrorHandlerKind::RepairOnDemand
                                           : ErrorHandlerKind::Base);
}

void* KvlHandleRecordPrealloc::GetPrealloc(const char* name, const ARCHIVEREC* archive, const BLOCKENTRY* entry,
                                           uint32_t openFlags) {
  if (archive && archive->MD5ChunkSize() > 0) System_KVLGlobals::GetKarvelGlobals();
  size_t sizes[kParts] = {};
  sizes[kRecord] = GetKvlHandleRecordSize_();
  sizes[kName] = GetFilenameSize_(name);
  sizes[kSectorTable] = GetSectorTableSize_(archive, entry, openFlags);
  sizes[kIOHandler] = GetIOHandlerSize_(archive, entry, openFlags);
  const ErrorHandlerKind handler = ChooseErrorHandler(archive, openFlags);
  sizes[kErrorHandler] = GetErrHandlerSize_(handler == ErrorHandlerKind::StandaloneRepair,
                                            handler == ErrorHandlerKind::RepairOnDemand);
  return AllocateBlock(sizes);
}

void* KvlHandleRecordPrealloc::GetPlain() {
  size_t sizes[kParts] = {};
  sizes[kRecord] = GetKvlHandleRecordSize_();
  return AllocateBlock(sizes);
}

void KvlHandleRecordPrealloc::FreePrealloc(void* record) {
  if (record) Tarnwick::Memory::Free(static_cast<uint8_t*>(record) - kHeaderSize);
}

void* KvlHandleRecordPrealloc::GetPreallocPart(KvlHandleRecord* record, uint32_t, uint32_t part) {
  if (!record || part >= kParts) return nullptr;
  const Layout* layout = LayoutOf(record);
  if (layout->size[part] == 0) return nullptr;
  return reinterpret_cast<uint8_t*>(record) + layout->offset[part];
}

uint32_t KvlHandleRecordPrealloc::GetPreallocPartSize(const KvlHandleRecord* record, uint32_t part) {
  if (!record || part >= kParts) return 0;
  return LayoutOf(record)->size[part];
}

IOHandlerKind ChooseIOHandler(const ARCHIVEREC* archive, const BLOCKENTRY* entry, uint32_t openFlags) {
  const bool sectored = entry && (entry->flags & System_SFile::kBlockSectored) && !(openFlags & kOpenRaw);
  const bool writing = (openFlags & kOpenWrite) && archive && (archive->openFlags & System_SFile::kArchiveWritable);
  if (openFlags & kOpenInPlace) return sectored ? IOHandlerKind::SectorInPlaceReadWrite : IOHandlerKind::KarvelInPlaceReadWrite;
  if (writing) return sectored ? IOHandlerKind::SectorReadWrite : IOHandlerKind::KarvelReadWrite;
  return sectored ? IOHandlerKind::SectorRead : IOHandlerKind::KarvelRead;
}

// ---- Record services -------------------------------------------------------------

void InitializeHandle(KvlHandleRecord* record, KvlParams* params) {
  if (params->openFlags & kOpenInitialized) return;
  if (params->blockEntry) record->blockEntry = *params->blockEntry;
  record->blockIndex = params->blockIndex;
  record->position = 0;
  auto* name = static_cast<char*>(KvlHandleRecordPrealloc::GetPreallocPart(record, params->openFlags,
                                                                           KvlHandleRecordPrealloc::kName));
  if (!name) return;
  // The part was sized from the name the block was made for; never more.
  const size_t room = KvlHandleRecordPrealloc::GetPreallocPartSize(record, KvlHandleRecordPrealloc::kName);
  const char* source = params->name ? params->name : "";
  const size_t length = std::min(std::strlen(source), room - 1);
  std::memcpy(name, source, length);
  name[length] = '\0';
  record->name = name;
}

bool AddArchiveRef(KvlHandleRecord* record, KvlParams* params) {
  if (params->openFlags & kOpenInitialized) return true;
  const uint64_t own = record->archive ? record->archive->handle : 0;
  if (record->archiveHandle != 0 && record->archiveHandle != own) {
    if (!System_SFile::GetArchivePtr(record->archiveHandle, true)) return false;
  }
  if (record->archive) record->archive->AddInternalArchiveRef();
  return true;
}

void RemoveArchiveRef(KvlHandleRecord* record) {
  ARCHIVEREC* archive = record->archive;
  const uint64_t own = archive ? archive->handle : 0;
  const uint64_t through = record->archiveHandle;
  record->archive = nullptr;
  record->archiveHandle = 0;
  // The file's own archive first: the handle it was opened through (a view)
  // holds a reference on it as well, so this release never finalises it
  // while the view still needs it.
  if (archive) archive->RemoveInternalArchiveRef();
  if (through != 0 && through != own) {
    if (ARCHIVEREC* other = System_SFile::GetArchivePtr(through, false)) other->RemoveInternalArchiveRef();
  }
}

void CreateMemoryFile(HSFILERecord** out, MemoryBuffer* buffer) {
  *out = nullptr;
  auto* record = new KvlHandleRecord();
  if (!record) return;
  record->stack = FindIOStackManager(kStackMemory);
  KvlParams params;
  params.operation = &Kvlsystem::open;
  params.name = "";
  params.buffer = buffer;
  if (!CallStack(record, &params)) {
    delete record;
    return;
  }
  *out = new (std::nothrow) HSFILERecord(record);
  if (!*out) {
    // Holding it and letting go closes it again.
    HSFILERecord closing(record);
  }
}

}  // namespace System_Karvel

// ---- Tarnwick::Karvel::KvlHandleRecord ----------------------------------------------

namespace Tarnwick::Karvel {

using System_Karvel::KvlHandleRecordPrealloc;

void* KvlHandleRecord::operator new(size_t) noexcept { return KvlHandleRecordPrealloc::GetPlain(); }

void* KvlHandleRecord::operator new(size_t, const char* name, System_SFile::ARCHIVEREC* archive,
                                    const System_SFile::BLOCKENTRY* entry, uint32_t openFlags) noexcept {
  return KvlHandleRecordPrealloc::GetPrealloc(name, archive, entry, openFlags);
}

void KvlHandleRecord::operator delete(void* block) noexcept { KvlHandleRecordPrealloc::FreePrealloc(block); }

void KvlHandleRecord::operator delete(void* block, const char*, System_SFile::ARCHIVEREC*,
                                      const System_SFile::BLOCKENTRY*, uint32_t) noexcept {
  KvlHandleRecordPrealloc::FreePrealloc(block);
}

int32_t KvlHandleRecord::Acquire() { return refCount.fetch_add(1, std::memory_order_acq_rel) + 1; }

int32_t KvlHandleRecord::Release() {
  const int32_t left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    // Every layer's close runs from the top down with the record intact;
    // only then is the block freed.
    if (stack) {
      System_Karvel::KvlParams close;
      close.operation = &Kvlsystem::close;
      System_Karvel::CallStack(this, &close);
    }
    delete this;
  }
  return left;
}

}  // namespace Tarnwick::Karvel
