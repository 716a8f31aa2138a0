// The delta layer (`delta`, bit 0x400): makes a delta file read like an
// ordinary file, and writes a new delta file's patch behind its metadata
// record.
//
// Reading. The metadata layer switches a delta file's handle to a stack with
// this layer once it has checked the metadata record, and opens it with the
// record's bytes. The layer then shrinks the handle to the patch (position
// + 28, stored size − 28, file size = the patch's length), so every layer
// below reads the patch as a file of its own, and finds the previous version
// of the file by name and by the patch's "before" MD5 in the archives after
// this one. At the first read it walks the chain of previous versions down
// to a complete file, then reads that file, applies each link's patch oldest
// first (each patch checked against its record's MD5, each result against
// its "after" MD5) and serves reads from the result: a read of the whole
// file straight into the caller's buffer, any other from a buffer of the
// patched content kept until the file closes.
//
// Every size read from a record or a patch is checked against what really
// arrives before it sizes an allocation: patch and source bytes are read
// into blocks that grow with the bytes read, and a destination is made only
// for a size the patch and its source can fill. At most two full-size
// buffers are held besides the patch being applied.
//
// Writing. The first write of a new delta file must hold the patch's "PTCH"
// and "MD5_" chunks; it reserves room for the record and the patch and
// places the file's data behind the record. The close writes the record,
// and the block entry then describes the whole: the record's position, the
// stored size with the record, the patched size, the patched content's MD5
// and the delta flag.
//
// With the archive opened with kArchiveDeltaRead a delta file reads as its
// stored patch; nothing is applied and no previous version is opened.
#include "Packages/Karvel/Patches/DeltaData.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/LayerTables.h"
#include "Packages/Karvel/Sectors/IOHandler.h"

#include "Tarnwick/Karvel/SFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace System_Karvel {

DeltaData::ApplyFunction DeltaData::ApplyPatch = &Tarnwick::Patch::Apply;
std::atomic<Tarnwick::Karvel::PatchCompleteCallback> DeltaData::s_onPatchCompletion{nullptr};

void FileCloser::operator()(HSFILERecord* file) const { SFileCloseFile(file); }

namespace {

using Tarnwick::Util::Digest;
using System_SFile::ReportError;

bool delta_read(Kvlsystem* self, KvlParams* params);
bool delta_close(Kvlsystem* self, KvlParams* params);

constexpr uint64_t k4GiB = uint64_t{1} << 32;
// A block starts at this size at most and doubles as its bytes arrive, so a
// declared size beyond the data never sizes an allocation; reads go in
// pieces of at most kPiece.
constexpr uint32_t kFirstBlock = 1u << 20;
constexpr uint32_t kPiece = 16u << 20;
// No patch transform makes more than this many bytes per byte of patch (the
// zero-run coding's longest run).
constexpr uint64_t kLargestExpansion = 128;

bool RawPatchAccess(const KvlHandleRecord* handle) {
  return handle->archive && (handle->archive->openFlags & Tarnwick::Karvel::kArchiveDeltaRead);
}

// The layer under the delta layer in a slot's column of the handle's stack.
Kvlsystem* LayerBelow(const KvlHandleRecord* handle, Slot slot, Kvlsystem::Operation delta) {
  for (Kvlsystem* layer = handle->stack; layer; layer = layer->lower) {
    if (layer->*slot == delta) return layer->lower;
  }
  return nullptr;
}

// `size` bytes from offset 0 through `read` (buffer, offset, count, bytes
// read out), into a block that grows with what arrives; null (an error
// left to the caller) when fewer bytes come or the heap is exhausted.
template <class Read>
OwnedBytes ReadWhole(uint64_t size, Read read) {
  if (size >= k4GiB) return nullptr;
  uint64_t capacity = std::min<uint64_t>(size, kFirstBlock);
  OwnedBytes block(static_cast<uint8_t*>(Tarnwick::Memory::Allocate(static_cast<size_t>(capacity ? capacity : 1))));
  if (!block) return nullptr;
  for (uint64_t got = 0; got < size;) {
    if (got == capacity) {
      capacity = std::min(size, capacity * 2);
      auto* grown =
          static_cast<uint8_t*>(Tarnwick::Memory::Reallocate(block.get(), static_cast<size_t>(capacity)));
      if (!grown) return nullptr;
      block.release();
      block.reset(grown);
    }
    const auto piece = static_cast<uint32_t>(std::min<uint64_t>(capacity - got, kPiece));
    uint32_t read_ = 0;
    if (!read(block.get() + got, got, piece, &read_) || read_ != piece) return nullptr;
    got += piece;
  }
  return block;
}

// One read request straight to a layer of the handle's stack.
bool ReadFromLayer(KvlHandleRecord* handle, Kvlsystem* layer, uint8_t* dest, uint64_t offset, uint32_t length,
                   uint32_t* read) {
  KvlParams request;
  request.operation = &Kvlsystem::read;
  request.handle = handle;
  request.buffer = dest;
  request.offset = static_cast<int64_t>(offset);
  request.count = static_cast<int32_t>(length);
  if (length > INT32_MAX || !CallLayer(layer, &request) || request.count < 0) return false;
  *read = static_cast<uint32_t>(request.count);
  return true;
}

// ---- Preparing to read ---------------------------------------------------------------

bool VerifyMd5(const DeltaData* d, const uint8_t* buffer, uint64_t size, BUFTYPE type) {
  const Digest<16>* expected = type == kSourceBuffer   ? &d->md5Before
                               : type == kResultBuffer ? &d->md5After
                               : type == kPatchBuffer  ? &d->md5Patch
                                                       : nullptr;
  if (!expected || size >= k4GiB) return false;
  Digest<16> computed;
  Tarnwick::Util::MD5::Hash(computed, buffer, static_cast<uint32_t>(size));
  return computed == *expected;
}

// The patch's "PTCH" and "MD5_" chunks, searched through the layer below;
// once per handle.
bool InitMd5s(DeltaData* d, Kvlsystem* below) {
  if (d->md5Before != Digest<16>::k_invalid) return true;
  KvlPatchStream stream{d->handle, below, d->m_deltaSize};
  Tarnwick::Patch::PatchStream<KvlPatchStream> chunks(stream);
  Tarnwick::Patch::PatchChunk patch;
  Tarnwick::Patch::MD5Chunk md5;
  if (!chunks.ReadChunk(patch) || !chunks.ReadChunk(md5)) {
    ReportError(System_SFile::kErrorCorrupted, "%s - no PTCH and MD5_ chunks in the patch of %s", "InitMd5s",
                d->handle->name ? d->handle->name : "");
    return false;
  }
  // A patch that claims to change nothing cannot name its previous version.
  if (md5.md5Before == md5.md5After) {
    ReportError(System_SFile::kErrorCorrupted, "%s - the patch of %s has one MD5 for source and result", "InitMd5s",
                d->handle->name ? d->handle->name : "");
    return false;
  }
  d->sourceSize = patch.sizeBefore;
  d->destSize = patch.sizeAfter;
  d->md5Before = md5.md5Before;
  d->md5After = md5.md5After;
  return true;
}

// The previous version: the file's name with the patch's "before" MD5, in
// the archives after this one.
bool OpenSrcFile(DeltaData* d) {
  const KvlHandleRecord* h = d->handle;
  const uint64_t archive = h->archiveHandle ? h->archiveHandle : h->archive ? h->archive->handle : 0;
  HSFILERecord* found = nullptr;
  if (!SFileOpenFileEx(archive, h->name ? h->name : "", d->md5Before, Tarnwick::Karvel::kFileAfterArchive, &found,
                       nullptr, -1)) {
    ReportError(System_SFile::kErrorFileInvalid, "%s - fail to open ", "OpenSrcFile");
    return false;
  }
  d->source.reset(found);
  return true;
}

// Switches every earlier link that is a delta to its delta stack (which
// opens its own previous version), down to a complete file. Each link lies
// in an archive after the one before it, so the walk ends.
bool InitSrcFile(DeltaData* d) {
  HSFILERecord* link = d->source.get();
  for (uint32_t depth = 0; link && link->get(); ++depth) {
    if (depth >= System_SFile::kArchiveSlots) return false;
    KvlHandleRecord* record = link->get();
    if (!ReadAndInitializeMetadata(record)) return false;
    if (!record->delta) return true;  // the complete file the chain starts from
    link = record->delta->source.get();
  }
  return false;
}

// Digests, the previous version and (with `walkChain`) the chain. A failure
// to find a link marks the handle not repairable: it stays failed.
bool ReadInit(DeltaData* d, Kvlsystem* below, bool walkChain) {
  if (!InitMd5s(d, below)) return false;
  KvlHandleRecord* h = d->handle;
  if (!h->repairable) return false;
  if (!d->source && !OpenSrcFile(d)) {
    h->repairable = false;
    return false;
  }
  if (walkChain && !InitSrcFile(d)) {
    d->source.reset();
    h->repairable = false;
    return false;
  }
  return h->repairable;
}

// ---- Patching ---------------------------------------------------------------------------

// The oldest link's previous version, read whole and checked against its
// "before" MD5 (repaired and read once more when it does not match).
OwnedBytes ReadSource(DeltaData* oldest, uint32_t* size) {
  HSFILERecord* source = oldest->source.get();
  auto attempt = [&]() -> OwnedBytes {
    const int64_t length = source->GetFileSize();
    if (length < 0 || static_cast<uint64_t>(length) >= k4GiB) return nullptr;
    OwnedBytes bytes = ReadWhole(static_cast<uint64_t>(length), [&](uint8_t* to, uint64_t at, uint32_t n, uint32_t* got) {
      return source->Read(to, static_cast<int64_t>(at), n, got);
    });
    if (!bytes || !VerifyMd5(oldest, bytes.get(), static_cast<uint64_t>(length), kSourceBuffer)) return nullptr;
    *size = static_cast<uint32_t>(length);
    return bytes;
  };
  OwnedBytes bytes = attempt();
  if (bytes) return bytes;
  ReportError(System_SFile::kErrorFileIO, "%s - Read source error %u", "ReadSource",
              static_cast<uint32_t>(std::max<int64_t>(source->GetFileSize(), 0)));
  if (!source->Repair()) return nullptr;
  return attempt();
}

// Applies one link's patch to its source into `dest` (the link's patched
// size) and checks the result.
bool PatchLevel(DeltaData* link, Kvlsystem* below, uint8_t* dest, const uint8_t* source, uint32_t sourceSize) {
  KvlHandleRecord* h = link->handle;
  auto readPatch = [&]() -> OwnedBytes {
    OwnedBytes patch = ReadWhole(link->m_deltaSize, [&](uint8_t* to, uint64_t at, uint32_t n, uint32_t* got) {
      return ReadFromLayer(h, below, to, at, n, got);
    });
    return patch && VerifyMd5(link, patch.get(), link->m_deltaSize, kPatchBuffer) ? std::move(patch) : nullptr;
  };
  OwnedBytes patch = readPatch();
  if (!patch) {
    ReportError(System_SFile::kErrorFileIO, "%s - Read delta error %lld %u", "PatchLevel", 0LL, link->m_deltaSize);
    HSFILERecord file(h);
    if (!file.Repair() || !(patch = readPatch())) return false;
  }
  return DeltaData::ApplyPatch(patch.get(), link->m_deltaSize, dest, static_cast<uint32_t>(link->patchedSize),
                               source, sourceSize, 0) &&
         VerifyMd5(link, dest, link->patchedSize, kResultBuffer);
}

// Whether a link's destination may be made: its size is the one its patch
// names, below 4 GiB, and no more than its patch and source can fill.
bool DestinationFits(const DeltaData* link, uint32_t sourceSize) {
  return link->patchedSize < k4GiB && link->patchedSize == link->destSize && link->sourceSize == sourceSize &&
         link->patchedSize <= std::max<uint64_t>(kLargestExpansion * link->m_deltaSize, sourceSize);
}

// The chain from this link down to the oldest, oldest first. The CRC-32 of
// every older link's handle is cleared: it is the patch's, not the file's.
std::vector<DeltaData*> AddPatchesToApply(DeltaData* d) {
  std::vector<DeltaData*> chain;
  for (DeltaData* link = d; link;) {
    chain.push_back(link);
    HSFILERecord* source = link->source.get();
    KvlHandleRecord* record = source ? source->get() : nullptr;
    link = record ? record->delta : nullptr;
    if (link) link->handle->blockEntry.crc = 0;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Patches the whole chain into `dest`, or into the applied buffer when
// `dest` is null (made once the sizes are known to fit).
bool PatchIntoBuffer(DeltaData* d, Kvlsystem* below, uint8_t* dest) {
  const std::vector<DeltaData*> chain = AddPatchesToApply(d);
  DeltaData* oldest = chain.front();
  if (!oldest->source) return false;
  uint32_t previousSize = 0;
  OwnedBytes previous = ReadSource(oldest, &previousSize);
  if (!previous) return false;

  for (DeltaData* link : chain) {
    const bool last = link == d;
    if (!DestinationFits(link, previousSize)) {
      ReportError(System_SFile::kErrorCorrupted, "%s - the patch of %s does not fit its source %u %llu %u",
                  "PatchIntoBuffer", link->handle->name ? link->handle->name : "", previousSize,
                  static_cast<unsigned long long>(link->patchedSize), link->m_deltaSize);
      return false;
    }
    OwnedBytes next;
    uint8_t* out = last ? dest : nullptr;
    if (!out) {
      next.reset(static_cast<uint8_t*>(Tarnwick::Memory::Allocate(std::max<size_t>(link->patchedSize, 1))));
      out = next.get();
      if (!out) return false;
    }
    if (!PatchLevel(link, last ? below : LayerBelow(link->handle, &Kvlsystem::read, delta_read), out, previous.get(),
                    previousSize)) {
      if (chain.size() > 1) ReportError(System_SFile::kErrorCorrupted, "%s - PatchLevel error", "PatchIntoBuffer");
      return false;
    }
    if (last) {
      if (!dest) {
        d->applied = std::move(next);
        d->appliedSize = static_cast<uint32_t>(d->patchedSize);
      }
      break;
    }
    previous = std::move(next);
    previousSize = static_cast<uint32_t>(link->patchedSize);
  }

  if (Tarnwick::Karvel::PatchCompleteCallback callback =
          DeltaData::s_onPatchCompletion.load(std::memory_order_acquire)) {
    HSFILERecord file(d->handle);  // a reference for the call
    callback(dest ? dest : d->applied.get(), d->patchedSize, &file, d->md5After);
  }
  return true;
}

bool Read(DeltaData* d, Kvlsystem* below, KvlParams* params) {
  if (RawPatchAccess(d->handle)) return CallLayer(below, params);
  if (params->offset < 0 || params->count < 0) return false;
  const uint64_t offset = static_cast<uint64_t>(params->offset);
  if (offset >= d->patchedSize) {
    params->count = 0;
    return true;
  }
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint32_t>(params->count), d->patchedSize - offset));
  if (!d->applied) {
    if (offset == 0 && count == d->patchedSize) {
      if (!PatchIntoBuffer(d, below, static_cast<uint8_t*>(params->buffer))) return false;
      params->count = static_cast<int32_t>(count);
      return true;
    }
    if (!PatchIntoBuffer(d, below, nullptr)) {
      d->applied.reset();
      ReportError(System_SFile::kErrorCorrupted, "%s - PatchIntoAppliedBuffer error %lld %d %llu", "Read",
                  static_cast<long long>(offset), static_cast<int>(count),
                  static_cast<unsigned long long>(d->patchedSize));
      return false;
    }
  }
  if (offset + count > d->appliedSize) return false;
  if (count) std::memcpy(params->buffer, d->applied.get() + offset, count);
  params->count = static_cast<int32_t>(count);
  return true;
}

// ---- The state and the handle -----------------------------------------------------------

// The handle shrinks to the patch behind the record.
bool AdjustHandleBlockEntry(DeltaData* d) {
  KvlHandleRecord* h = d->handle;
  if (d->m_deltaSize == 0) {
    ReportError(System_SFile::kErrorInvalidParameter, "%s - m_deltaSize is 0", "AdjustHandleBlockEntry");
    return false;
  }
  if (h->blockEntry.storedSize < kDeltaRecordSize) {
    ReportError(System_SFile::kErrorInvalidParameter, "%s - stored size %llu holds no record",
                "AdjustHandleBlockEntry", static_cast<unsigned long long>(h->blockEntry.storedSize));
    return false;
  }
  h->blockEntry.position += kDeltaRecordSize;
  h->blockEntry.storedSize -= kDeltaRecordSize;
  h->blockEntry.fileSize = d->m_deltaSize;
  if (h->ioHandler) h->ioHandler->UpdateBaseOffset();
  return true;
}

// The state of a handle, from its metadata record when it has one.
bool InitializeDeltaData(KvlHandleRecord* h, const uint8_t* record, int32_t recordLength) {
  auto* d = new (std::nothrow) DeltaData();
  if (!d) return false;
  d->handle = h;
  d->position = static_cast<int64_t>(h->blockEntry.position);
  d->patchedSize = h->blockEntry.fileSize;
  h->delta = d;
  if (!record) return true;
  if (recordLength < static_cast<int32_t>(kDeltaRecordSize)) return false;
  DeltaRecord fields;
  std::memcpy(&fields, record, sizeof(fields));
  d->m_deltaSize = fields.deltaSize;
  d->md5Patch = fields.md5;
  return AdjustHandleBlockEntry(d);
}

// Ends a failed open: the layers below close (giving back their references)
// and the handle is left on the empty stack, where every operation fails.
bool ErrorAndClose(KvlHandleRecord* h) {
  ReportError(System_SFile::kErrorCorrupted, "%s - error and close", "delta_open");
  delete h->delta;
  h->delta = nullptr;
  KvlParams close;
  close.operation = &Kvlsystem::close;
  close.handle = h;
  CallLayer(LayerBelow(h, &Kvlsystem::close, delta_close), &close);
  h->stack = FindIOStackManager(0);
  return false;
}

// ---- Writing -------------------------------------------------------------------------------

// Room for the record and the patch; a sectored patch also carries its
// sector table and checksums, and no sector is stored longer than it is.
int64_t ReservationFor(const KvlHandleRecord* h, uint32_t patchLength) {
  int64_t size = int64_t{patchLength} + kDeltaRecordSize;
  const uint32_t sectorSize = h->archive ? h->archive->options.sectorSize : 0;
  if ((h->blockEntry.flags & System_SFile::kBlockSectored) && sectorSize)
    size += 8 * (int64_t{patchLength} / sectorSize + 2);
  return size;
}

bool WriteInit(DeltaData* d) {
  KvlHandleRecord* h = d->handle;
  if (d->position < 0) {
    System_SFile::ARCHIVEREC* archive = h->archive;
    const int64_t size = ReservationFor(h, d->patchLength);
    const int64_t position = archive ? archive->RequestWriteReservation(size, true, false) : -1;
    if (position < 0) return false;
    d->position = position;
    d->reserved = size;
  }
  // The data goes behind the record.
  h->blockEntry.position = static_cast<uint64_t>(d->position) + kDeltaRecordSize;
  if (h->ioHandler) h->ioHandler->UpdateBaseOffset();
  return true;
}

// The first write: the patch's "PTCH" and "MD5_" chunks must lie in it.
bool ProcessPatchHeader(DeltaData* d, const void* buffer, int32_t length) {
  KvlHandleRecord* h = d->handle;
  const char* name = h->name ? h->name : "";
  Tarnwick::Patch::MemoryStream memory{static_cast<const uint8_t*>(buffer), static_cast<uint32_t>(std::max(length, 0))};
  Tarnwick::Patch::PatchStream<Tarnwick::Patch::MemoryStream> chunks(memory);
  Tarnwick::Patch::PatchChunk patch;
  Tarnwick::Patch::MD5Chunk md5;
  if (!buffer || !chunks.ReadChunk(patch) || !chunks.ReadChunk(md5)) {
    ReportError(System_SFile::kErrorInvalidParameter, "%s - the first write of %s holds no PTCH and MD5_ chunks",
                "ProcessPatchHeader", name);
    return false;
  }
  if (patch.patchSize != h->blockEntry.fileSize) {
    ReportError(System_SFile::kErrorInvalidParameter, "%s - %s is %llu bytes, its patch %u", "ProcessPatchHeader",
                name, static_cast<unsigned long long>(h->blockEntry.fileSize), patch.patchSize);
    return false;
  }
  // The MD5 list of the first chunk would have to cover the record, which
  // is only known once the patch is written.
  if (h->archive && h->archive->MD5ChunkSize() > 0) {
    ReportError(System_SFile::kErrorFileInvalid, "%s - delta files cannot be written into an archive with MD5 chunks",
                "ProcessPatchHeader");
    return false;
  }
  d->sourceSize = patch.sizeBefore;
  d->destSize = patch.sizeAfter;
  d->patchLength = patch.patchSize;
  d->md5Before = md5.md5Before;
  d->md5After = md5.md5After;
  d->writtenMD5.Prepare();
  return WriteInit(d);
}

// At close: a delta file written whole gets its record and its entry; the
// state goes in every case.
bool ReleaseDeltaData(KvlHandleRecord* h, System_SFile::ARCHIVEREC* archive) {
  std::unique_ptr<DeltaData> d(h->delta);
  h->delta = nullptr;
  if (!d || !d->written || !archive || !archive->archiveFile || d->patchLength == 0) return true;
  if (d->bytesWritten != d->patchLength) {
    ReportError(System_SFile::kErrorFileIO, "%s - %s: %llu of %u patch bytes written", "ReleaseDeltaData",
                h->name ? h->name : "", static_cast<unsigned long long>(d->bytesWritten), d->patchLength);
    return false;
  }
  IOHandler* io = h->ioHandler;
  DeltaRecord record{};
  record.recordSize = kDeltaRecordSize;
  record.marker = kDeltaMarker;
  record.deltaSize = d->patchLength;
  d->writtenMD5.Finish(record.md5);
  if (!io || !io->lower.Write(&record, d->position, sizeof(record))) return false;

  BLOCKENTRY& entry = h->blockEntry;
  entry.position = static_cast<uint64_t>(d->position);
  io->SetSizeFileBeforeDelta(d->patchLength);
  entry.fileSize = d->destSize;
  entry.md5 = d->md5After;
  entry.crc = 0;  // a CRC-32 summed while writing is the patch's, not the file's
  entry.storedSize += kDeltaRecordSize;
  entry.flags |= System_SFile::kBlockDelta;
  entry.isDelta = true;
  UpdateArchiveEntry(h);
  archive->AdjustWriteReservation(d->position, d->reserved, static_cast<int64_t>(entry.storedSize), false);
  return true;
}

// ---- The layer's slots ----------------------------------------------------------------------

bool delta_open(Kvlsystem* self, KvlParams* params) {
  KvlHandleRecord* h = params->handle;
  const auto* record = static_cast<const uint8_t*>(params->buffer);
  if (!record) {
    // A file created for writing: the layers below first.
    if (!PassDown(self, params)) {
      ReportError(System_SFile::kErrorCorrupted, "%s - stack open error", "delta_open");
      return ErrorAndClose(h);
    }
    if (!InitializeDeltaData(h, nullptr, 0)) return ErrorAndClose(h);
    return true;
  }
  if (!InitializeDeltaData(h, record, params->count)) {
    ReportError(System_SFile::kErrorCorrupted, "%s - InitializeDeltaData error", "delta_open");
    return ErrorAndClose(h);
  }
  // A handler made to read the record verified keeps its lower file (the
  // MD5-verification handle) for the handler the layers below make now.
  IOHandler* reader = h->ioHandler;
  h->ioHandler = nullptr;
  if (!PassDown(self, params)) {
    h->ioHandler = reader;
    ReportError(System_SFile::kErrorCorrupted, "%s - stack open error", "delta_open");
    return ErrorAndClose(h);
  }
  if (reader) {
    if (h->ioHandler) h->ioHandler->lower = reader->lower;
    delete reader;
  }
  if (!RawPatchAccess(h) && !ReadInit(h->delta, LayerBelow(h, &Kvlsystem::read, delta_read), false))
    return ErrorAndClose(h);
  return true;
}

bool delta_read(Kvlsystem* self, KvlParams* params) {
  DeltaData* d = params->handle->delta;
  if (!d) return PassDown(self, params);
  if (RawPatchAccess(d->handle)) return PassDown(self, params);
  if (!ReadInit(d, self->lower, true)) return false;
  return Read(d, self->lower, params);
}

bool delta_write(Kvlsystem* self, KvlParams* params) {
  DeltaData* d = params->handle->delta;
  if (!d) return PassDown(self, params);
  if (!d->written && d->bytesWritten == 0 && !ProcessPatchHeader(d, params->buffer, params->count)) return false;
  const int32_t count = params->count;
  d->written = PassDown(self, params);
  if (d->written && count > 0) {
    d->writtenMD5.Process(params->buffer, static_cast<uint32_t>(count));
    d->bytesWritten += static_cast<uint64_t>(count);
  }
  return d->written;
}

bool delta_getfilesize(Kvlsystem* self, KvlParams* params) {
  const DeltaData* d = params->handle->delta;
  if (!d) return PassDown(self, params);
  params->offset = RawPatchAccess(d->handle) ? int64_t{d->m_deltaSize} : static_cast<int64_t>(d->patchedSize);
  return true;
}

// A failed release still closes every layer below, which gives back the
// handle's references; the result reports both.
bool delta_close(Kvlsystem* self, KvlParams* params) {
  KvlHandleRecord* h = params->handle;
  bool released = true;
  if (h->delta) {
    System_SFile::ArchivePtr archive(h->archive ? h->archive->handle : 0);
    released = ReleaseDeltaData(h, archive.get());
  }
  const bool closed = PassDown(self, params);
  return released && closed;
}

}  // namespace

bool KvlPatchStream::ReadP(uint32_t offset, uint8_t* dest, uint32_t length) const {
  if (uint64_t{offset} + length > size) return false;
  uint32_t read = 0;
  return length == 0 || (ReadFromLayer(handle, layer, dest, offset, length, &read) && read == length);
}

Kvlsystem* LayerBelowDelta(const KvlHandleRecord* handle) { return LayerBelow(handle, &Kvlsystem::read, delta_read); }

const Kvlsystem s_deltastack = {
    .bits = kLayerDelta,
    .lower = nullptr,
    .open = delta_open,
    .close = delta_close,
    .read = delta_read,
    .write = delta_write,
    .flush = nullptr,
    .getfilesize = delta_getfilesize,
    .setfilesize = nullptr,
    .setposition = nullptr,
    .reload = nullptr,
    .abandon = nullptr,
    .getphysicalspan = nullptr,
};

}  // namespace System_Karvel

namespace Tarnwick::Karvel {

void SetPatchCompleteCallback(PatchCompleteCallback callback) {
  System_Karvel::DeltaData::s_onPatchCompletion.store(callback, std::memory_order_release);
}

bool GetPatchChainInfo(HSFILERecord* file, Util::Digest<16>* md5Before, Util::Digest<16>* md5After) {
  const KvlHandleRecord* record = file ? file->get() : nullptr;
  const System_Karvel::DeltaData* d = record ? record->delta : nullptr;
  if (!d) return false;
  if (md5Before) *md5Before = d->md5Before;
  if (md5After) *md5After = d->md5After;
  return true;
}

}  // namespace Tarnwick::Karvel
