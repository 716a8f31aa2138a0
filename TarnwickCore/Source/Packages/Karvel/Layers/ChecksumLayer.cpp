// The checksum layer (see ChecksumLayer.h): a running CRC-32 and/or MD5 of
// a file as it passes, recorded in its block entry or checked against its
// registered signature when the last byte has gone by.
#include "Packages/Karvel/Layers/ChecksumLayer.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Layers/LayerTables.h"
#include "Packages/Karvel/Sectors/IOHandler.h"

#include "Tarnwick/String.h"
#include "Tarnwick/Streaming.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace System_Karvel {

namespace {

constexpr uint32_t kBridgePiece = 1024;
constexpr size_t kReportSize = 4096;
constexpr uint32_t kAttributeCrc = 0x1;
constexpr uint32_t kAttributeMd5 = 0x4;

bool SigningCheck(const KvlHandleRecord* record, uint32_t openFlags) {
  return record->blockEntry.md5Check && System_KVLGlobals::GetKarvelGlobals().signatureCheckMode != 0 &&
         !(openFlags & kOpenWrite);
}

}  // namespace

// ---- ChecksumData --------------------------------------------------------------------

void ChecksumData::ResetRollingChecksum() {
  crc = 0;
  md5.Prepare();
  position = 0;
}

void ChecksumData::InitializeForCrcAndMd5() {
  ResetRollingChecksum();
  checksum = &ChecksumCrcAndMd5;
  finish = &FinishCrcAndMd5;
}

void ChecksumData::InitializeForCrc() {
  ResetRollingChecksum();
  checksum = &ChecksumCrc;
  finish = &FinishCrc;
}

void ChecksumData::InitializeForMd5() {
  ResetRollingChecksum();
  checksum = &ChecksumMd5;
  finish = &FinishMd5;
}

void ChecksumData::InitializeAsSigningCheck(KvlHandleRecord* record) {
  ResetRollingChecksum();
  checksum = &ChecksumMd5;
  finish = &FinishSigning;
  System_SFile::ARCHIVEREC* archive = record->archive;
  if (!archive) return;
  Tarnwick::Lock::ScopedMutex locked(archive->lock.mutex);
  // The digest the file must have replaces the one its entry records.
  archive->signatureHashes.GetEntry(record->name, &record->blockEntry.md5);
  // A check an earlier handle left half done goes on where it stopped.
  auto& parked = archive->parkedChecksums;
  for (auto it = parked.rbegin(); it != parked.rend(); ++it) {
    if (it->blockIndex != record->blockIndex) continue;
    position = it->position;
    md5 = it->md5;
    crc = it->crc;
    parked.erase(std::next(it).base());
    break;
  }
}

void ChecksumData::TakeSumsFromElsewhere() {
  if (checksum) checksum = &ChecksumNothing;
}

void ChecksumData::GiveSums(uint32_t givenCrc, const Tarnwick::Util::MD5& givenMd5) {
  crc = givenCrc;
  md5 = givenMd5;
}

void ChecksumData::ChecksumNothing(ChecksumData*, const uint8_t*, uint32_t) {}

void ChecksumData::ChecksumCrc(ChecksumData* state, const uint8_t* data, uint32_t length) {
  state->crc = Tarnwick::Util::CRC32(data, length, state->crc);
}

void ChecksumData::ChecksumMd5(ChecksumData* state, const uint8_t* data, uint32_t length) {
  state->md5.Process(data, length);
}

void ChecksumData::ChecksumCrcAndMd5(ChecksumData* state, const uint8_t* data, uint32_t length) {
  ChecksumCrc(state, data, length);
  ChecksumMd5(state, data, length);
}

bool ChecksumData::FindDataThatNeedsChecksumming(const uint8_t* data, uint64_t offset, uint64_t length,
                                                 const uint8_t** out, uint64_t* outLength) const {
  if (offset > position || offset + length <= position) return false;
  *out = data + (position - offset);
  *outLength = offset + length - position;
  return true;
}

bool ChecksumData::UpdateRollingChecksum(KvlHandleRecord* record, const uint8_t* data, uint64_t offset,
                                         uint64_t length) {
  const uint8_t* fresh;
  uint64_t freshLength;
  if (!checksum || !FindDataThatNeedsChecksumming(data, offset, length, &fresh, &freshLength)) return true;
  for (uint64_t done = 0; done < freshLength;) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(freshLength - done, UINT32_MAX));
    checksum(this, fresh + done, piece);
    done += piece;
  }
  if (position + freshLength == expectedSize && !finish(this, record)) return false;
  position += freshLength;
  return true;
}

bool ChecksumData::AdvanceChecksum(Kvlsystem* layer, const KvlParams* request) {
  if (!checksum || request->offset < 0 || static_cast<uint64_t>(request->offset) <= position) return true;
  const uint64_t target = static_cast<uint64_t>(request->offset);
  const uint64_t gap = target - position;
  // A wide skip is not bridged: this handle will not finish the file.
  if (gap > kBridgePiece && gap > expectedSize / 10) return true;
  uint8_t piece[kBridgePiece];
  while (position < target) {
    KvlParams read = *request;
    read.buffer = piece;
    read.offset = static_cast<int64_t>(position);
    read.count = static_cast<int32_t>(std::min<uint64_t>(target - position, kBridgePiece));
    if (!PassDown(layer, &read) || read.count <= 0) return false;
    const uint64_t before = position;
    if (!UpdateRollingChecksum(request->handle, piece, before, static_cast<uint64_t>(read.count))) return false;
    if (position == before) return false;  // nothing more can be fed
  }
  return true;
}

bool ChecksumData::FinishCrc(ChecksumData* state, KvlHandleRecord* record) {
  record->blockEntry.crc = state->crc;
  UpdateArchiveEntry(record);
  return true;
}

bool ChecksumData::FinishMd5(ChecksumData* state, KvlHandleRecord* record) {
  state->md5.Finish(record->blockEntry.md5);
  UpdateArchiveEntry(record);
  return true;
}

bool ChecksumData::FinishCrcAndMd5(ChecksumData* state, KvlHandleRecord* record) {
  record->blockEntry.crc = state->crc;
  state->md5.Finish(record->blockEntry.md5);
  UpdateArchiveEntry(record);
  return true;
}

void ChecksumData::AppendArchiveName(const KvlHandleRecord* record, char* text, size_t capacity) {
  const System_SFile::ARCHIVEREC* archive = record->archive;
  char name[1024];
  if (!archive) {
    Tarnwick::String::Copy(name, "<<Direct File>>", sizeof(name));
  } else if (archive->pathPrefix.empty()) {
    Tarnwick::String::Copy(name, archive->name, sizeof(name));
  } else if (archive->name[0]) {
    Tarnwick::String::Format(name, sizeof(name), "%s#%s", archive->name, archive->pathPrefix.c_str());
  } else {
    Tarnwick::String::Copy(name, archive->pathPrefix.c_str(), sizeof(name));
  }
  Tarnwick::String::Append(text, name, capacity);
  Tarnwick::String::Append(text, "\n", capacity);
}

bool ChecksumData::FinishSigning(ChecksumData* state, KvlHandleRecord* record) {
  Tarnwick::Util::Digest<16> computed;
  state->md5.Finish(computed);
  const bool match = computed == record->blockEntry.md5;
  if (!match && !record->repaired && state->position == 0) {
    // The whole file came in one read: let the reader try again from the
    // start (a repair may have put it right) before reporting.
    state->ResetRollingChecksum();
    return false;
  }
  if (!match) {
    char report[kReportSize];
    char* at = report;
    for (uint8_t byte : computed.bytes) at += Tarnwick::String::Format(at, 3, "%02X", byte);
    Tarnwick::String::Format(at, sizeof(report) - (at - report), " %lld %d\n",
                             static_cast<long long>(state->expectedSize),
                             Tarnwick::Streaming::s_streamingReady.load() ? 1 : 0);
    AppendArchiveName(record, report, sizeof(report));
    if (auto* callback = System_KVLGlobals::GetKarvelGlobals().signatureErrorCallback)
      callback(record->name ? record->name : "", report);
  }
  if (System_SFile::ARCHIVEREC* archive = record->archive) {
    // Under the archive's lock: a file created on another thread may be
    // growing the block table.
    Tarnwick::Lock::ScopedMutex locked(archive->lock.mutex);
    archive->SetMD5Check(record->blockIndex, false);
  }
  return match;
}

// ---- The checksum layer ------------------------------------------------------------------

namespace {

bool checksum_open(Kvlsystem* self, KvlParams* params) {
  if (!PassDown(self, params)) return false;
  KvlHandleRecord* record = params->handle;
  if (!record) return true;
  auto* state = new (std::nothrow) ChecksumData();
  if (!state) {
    KvlParams close{};
    close.operation = &Kvlsystem::close;
    close.handle = record;
    PassDown(self, &close);
    System_SFile::PushError(System_SFile::kErrorFileInvalid, "%s - out of memory - %s", "checksum_open",
                            record->name ? record->name : "");
    return false;
  }
  state->expectedSize = params->blockEntry ? params->blockEntry->fileSize : record->blockEntry.fileSize;
  state->md5.Prepare();
  // A file being written gets the sums the archive's checksum flags ask for
  // (the flags that put this layer on its stack); a file being read those
  // its archive's "(attributes)" held.
  const System_SFile::ARCHIVEREC* archive = record->archive;
  const bool writing = (params->openFlags & (kOpenWrite | kOpenInPlace)) != 0;
  const uint32_t attributes = !archive ? 0 : writing ? archive->checksumFlags : archive->attributeFlags;
  if (SigningCheck(record, params->openFlags)) state->InitializeAsSigningCheck(record);
  else if ((attributes & kAttributeCrc) && (attributes & kAttributeMd5)) state->InitializeForCrcAndMd5();
  else if (attributes & kAttributeCrc) state->InitializeForCrc();
  else if (attributes & kAttributeMd5) state->InitializeForMd5();
  state->writing = writing;
  record->checksum = state;
  return true;
}

// A file being written that ends before its announced size, or holds no
// bytes, is finished by its close: the flush below settles its size, and
// the sums recorded are those of the bytes it holds. (One whose last byte
// came was finished by that write.)
void FinishWrittenFile(Kvlsystem* self, KvlHandleRecord* record, ChecksumData* state) {
  if (!state->writing || !state->finish || (state->position != 0 && state->position >= state->expectedSize)) return;
  KvlParams flush{};
  flush.operation = &Kvlsystem::flush;
  flush.handle = record;
  // The layer has no flush of its own: its slot holds the one below.
  if (CallLayer(self, &flush) && record->blockEntry.fileSize == state->position) state->finish(state, record);
}

bool checksum_close(Kvlsystem* self, KvlParams* params) {
  KvlHandleRecord* record = params->handle;
  if (ChecksumData* state = record->checksum) {
    FinishWrittenFile(self, record, state);
    // A signature check stopped halfway is parked for the next open.
    System_SFile::ARCHIVEREC* archive = record->archive;
    if (archive && state->finish == &ChecksumData::FinishSigning && state->position > 0 &&
        state->position < state->expectedSize) {
      Tarnwick::Lock::ScopedMutex locked(archive->lock.mutex);
      archive->parkedChecksums.push_back({record->blockIndex, state->position, state->md5, state->crc});
    }
    delete state;
    record->checksum = nullptr;
  }
  return PassDown(self, params);
}

bool checksum_read(Kvlsystem* self, KvlParams* params) {
  const KvlParams request = *params;
  if (!PassDown(self, params)) return false;
  ChecksumData* state = params->handle->checksum;
  if (!state) return true;
  return state->AdvanceChecksum(self, &request) &&
         state->UpdateRollingChecksum(params->handle, static_cast<const uint8_t*>(params->buffer),
                                      static_cast<uint64_t>(params->offset), static_cast<uint64_t>(params->count));
}

bool checksum_write(Kvlsystem* self, KvlParams* params) {
  if (!PassDown(self, params)) return false;
  ChecksumData* state = params->handle->checksum;
  return !state || state->UpdateRollingChecksum(params->handle, static_cast<const uint8_t*>(params->buffer),
                                                static_cast<uint64_t>(params->offset),
                                                static_cast<uint64_t>(params->count));
}

bool checksum_setfilesize(Kvlsystem* self, KvlParams* params) {
  if (!PassDown(self, params)) return false;
  if (ChecksumData* state = params->handle->checksum) state->expectedSize = static_cast<uint64_t>(params->offset);
  return true;
}

}  // namespace

const Kvlsystem s_checksumstack = {
    .bits = kLayerChecksum,
    .lower = nullptr,
    .open = checksum_open,
    .close = checksum_close,
    .read = checksum_read,
    .write = checksum_write,
    .flush = nullptr,
    .getfilesize = nullptr,
    .setfilesize = checksum_setfilesize,
    .setposition = nullptr,
    .reload = nullptr,
    .abandon = nullptr,
    .getphysicalspan = nullptr,
};

}  // namespace System_Karvel
