// The base I/O handler, the reader of files stored plain, and the set-up
// that routes a file's stored bytes through an MD5-verification handle.
#include "Packages/Karvel/Sectors/IOHandler.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Layers/ArchiveFileLayer.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/MD5VerifyLayer.h"
#include "Packages/Karvel/Repair/HandlerNames.h"

#include "Tarnwick/Karvel/ErrorHandler.h"
#include "Tarnwick/Streaming.h"

#include <algorithm>
#include <new>

namespace System_Karvel {

// ---- IOHandler ---------------------------------------------------------------------

IOHandler::IOHandler(KvlHandleRecord* owner_, const HSFILERecord& lower_, int64_t baseOffset_)
    : owner(owner_), lower(lower_), baseOffset(baseOffset_) {
  // Installing the entries here replaces whatever the record held, so a handler that wants its
  // first read to go through `InitializeAndReadEntry` has to set that after this constructor has
  // run. The owner is used unchecked and must not be null.
  owner->dataRead = &IOHandler::ReadEntry;
  owner->dataWrite = &IOHandler::WriteEntry;
}

// Leaves the owner's data-read and data-write entries as they are, unlike the constructor above.
IOHandler::IOHandler(const IOHandler& other) : owner(other.owner), lower(other.lower), baseOffset(other.baseOffset) {}

IOHandler& IOHandler::operator=(const IOHandler& other) {
  if (this == &other) return *this;
  // The `owner` pointer itself stays; what changes is the content of the record it points to. A
  // field added to the record has to be added to this list too, or an assignment leaves the old
  // value behind.
  KvlHandleRecord* to = owner;
  const KvlHandleRecord* from = other.owner;
  // With a null owner on either side, or one record shared by both, just the base offset and lower
  // file are taken over.
  if (to && from && to != from) {
    // Every field but the count, which belongs to this record's holders.
    to->blockEntry = from->blockEntry;
    to->blockIndex = from->blockIndex;
    to->position = from->position;
    to->stream = from->stream;
    to->name = from->name;
    to->checksum = from->checksum;
    to->lock = from->lock;
    to->ioHandler = from->ioHandler;
    to->errorHandler = from->errorHandler;
    to->dataRead = from->dataRead;
    to->dataWrite = from->dataWrite;
    to->stack = from->stack;
    to->archive = from->archive;
    to->archiveHandle = from->archiveHandle;
    to->memory = from->memory;
    to->cache = from->cache;
    to->verify = from->verify;
    to->delta = from->delta;
    to->md5 = from->md5;
    to->userDataOffset = from->userDataOffset;
    to->repaired = from->repaired;
    to->repairable = from->repairable;
  }
  baseOffset = other.baseOffset;
  lower = other.lower;
  return *this;
}

IOHandler::~IOHandler() = default;

bool IOHandler::ReadData(void* buffer, int64_t offset, int* count) {
  uint32_t read = 0;
  // A negative count is refused before the cast, which would turn -1 into 4294967295. A short read
  // still succeeds and lowers `*count`; a failed one leaves it untouched.
  if (*count < 0 || !lower.Read(buffer, baseOffset + offset, static_cast<uint32_t>(*count), &read)) return false;
  *count = static_cast<int>(read);
  return true;
}

bool IOHandler::InitializeAndRead(void* buffer, int64_t offset, int* count) {
  // Switched before the read, so later calls through the entry skip this step even if this read
  // fails.
  owner->dataRead = &IOHandler::ReadEntry;
  return ReadData(buffer, offset, count);
}

bool IOHandler::GetPhysicalAddressSpan(int64_t* offset, int* length, bool) {
  // Plain bytes map one to one, so clipping is enough, and the result stays relative to the file's
  // data. With a file size of 1000, offset 900 and length 200 give length 100, while offset 1200
  // gives offset 1000 and length 0.
  const int64_t size = static_cast<int64_t>(owner->blockEntry.fileSize);
  if (*offset >= size) {
    *offset = size;
    *length = 0;
  } else if (*length > size - *offset) {
    *length = static_cast<int>(size - *offset);
  }
  return true;
}

bool IOHandler::WriteData(const uint8_t* data, int64_t offset, int count) {
  return count >= 0 && lower.Write(data, baseOffset + offset, static_cast<uint32_t>(count));
}

bool IOHandler::Flush() { return true; }

int IOHandler::TrimRead(int count, const BLOCKENTRY& entry, int64_t offset) {
  const int64_t left = static_cast<int64_t>(entry.storedSize) - offset;
  // With 500 bytes stored, a count of 100 at offset 450 becomes 50, and at offset 600 it becomes
  // 0. Raising a negative count to 0 keeps the upper bound from falling below the lower one, which
  // `std::clamp` does not allow.
  return static_cast<int>(std::clamp<int64_t>(left, 0, std::max(count, 0)));
}

// The base offset is a copy, so this has to run after the block entry's position changes, or reads
// and writes keep using the old place.
void IOHandler::UpdateBaseOffset() { baseOffset = static_cast<int64_t>(owner->blockEntry.position); }

bool IOHandler::AdjustSectorTable() { return true; }

void IOHandler::SetSizeFileBeforeDelta(uint64_t) {}

void IOHandler::UseCodedAhead(const CodedRun*) {}

// Static, so that the record can hold it as a plain function pointer; the virtual call inside
// still reaches the subclass. A null handler gives a failed read.
bool IOHandler::ReadEntry(IOHandler* handler, void* buffer, int64_t offset, int* count) {
  return handler && handler->ReadData(buffer, offset, count);
}

bool IOHandler::InitializeAndReadEntry(IOHandler* handler, void* buffer, int64_t offset, int* count) {
  return handler && handler->InitializeAndRead(buffer, offset, count);
}

bool IOHandler::WriteEntry(IOHandler* handler, const void* buffer, int64_t offset, int count) {
  return handler && handler->WriteData(static_cast<const uint8_t*>(buffer), offset, count);
}

// ---- KarvelReadHandler -----------------------------------------------------------------

bool KarvelReadHandler::PerformRead(void* buffer, int64_t offset, int count) {
  uint32_t read = 0;
  // Stricter than the base `ReadData`: if 100 bytes are asked for and 60 arrive, this fails.
  return count >= 0 && lower.Read(buffer, baseOffset + offset, static_cast<uint32_t>(count), &read) &&
         read == static_cast<uint32_t>(count);
}

bool KarvelReadHandler::ReadData(void* buffer, int64_t offset, int* count) {
  // `*count` is not changed on any path, so success means the full count and a caller near the end
  // has to trim first.
  if (PerformRead(buffer, offset, *count)) return true;
  // Pushed before the error handler is asked, so the error is recorded even when the handler then
  // supplies the data.
  System_SFile::PushError(System_SFile::kErrorFileIO, "%s - PerformRead error %lld %d", "ReadData",
                          static_cast<long long>(offset), *count);
  return HandleNonStreamable(buffer, offset, *count);
}

bool KarvelReadHandler::WriteData(const uint8_t*, int64_t, int) { return false; }

int KarvelReadHandler::TrimRead(int count, const BLOCKENTRY& entry, int64_t offset) {
  return IOHandler::TrimRead(count, entry, offset);
}

bool KarvelReadHandler::HandleNonStreamable(void* buffer, int64_t offset, int count) {
  // Also ends here for a record without an archive file, since that does not count as plain.
  if (!ArchiveFileIsPlain(owner)) return false;
  Tarnwick::Karvel::KvlErrorHandler* handler = owner->errorHandler;
  return handler && handler->HandleNonStreamableFileError(owner, static_cast<uint8_t*>(buffer), offset,
                                                         static_cast<uint32_t>(count));
}

// ---- Archive-file helpers -----------------------------------------------------------------

bool ArchiveFileIsPlain(const KvlHandleRecord* record) {
  const System_SFile::ARCHIVEREC* archive = record ? record->archive : nullptr;
  if (!archive || !archive->archiveFile) return false;
  return !Tarnwick::Streaming::IsStreamedFile(archive->archiveFile->GetFileHandle());
}

// Not the negation of `ArchiveFileIsPlain`, so neither test can stand in for the other negated.
bool ArchiveFileIsStreamed(const KvlHandleRecord* record) {
  const System_SFile::ARCHIVEREC* archive = record ? record->archive : nullptr;
  return archive && archive->archiveFile &&
         Tarnwick::Streaming::IsStreamedFile(archive->archiveFile->GetFileHandle());
}

void UpdateArchiveEntry(const KvlHandleRecord* record) {
  // The two special indexes must not reach `UpdateBlockEntry` as if they were table positions. The
  // record itself must not be null here.
  if (!record->archive || record->blockIndex == System_SFile::kNoBlockIndex ||
      record->blockIndex == System_SFile::kUserDataBlockIndex)
    return;
  record->archive->UpdateBlockEntry(record->blockIndex, record->blockEntry);
}

int64_t ArchiveFileStart(const KvlHandleRecord* record) {
  const System_SFile::ARCHIVEREC* archive = record ? record->archive : nullptr;
  // The offset comes from the archive file's own record, not from the same field of the record
  // passed in.
  const KvlHandleRecord* file = archive && archive->archiveFile ? archive->archiveFile->get() : nullptr;
  return file ? file->userDataOffset : 0;
}

// ---- IOHandlerCleanup --------------------------------------------------------------------

IOHandlerCleanup::~IOHandlerCleanup() {
  // The handler is looked up when the scope ends, so the one deleted is whichever the record holds
  // then. Setting `record` to null beforehand disarms the cleanup.
  if (!record || !record->ioHandler) return;
  delete record->ioHandler;
  record->ioHandler = nullptr;
}

// ---- MD5 verification -------------------------------------------------------------------

bool OpenMD5VerificationHandle(const BLOCKENTRY* file, int chunkSize, uint32_t openFlags, KvlHandleRecord** out) {
  *out = nullptr;
  Kvlsystem* stack = FindIOStackManager(kStackMD5Verify);
  if (!stack) return false;
  auto* record = new KvlHandleRecord();
  if (!record) return false;
  record->stack = stack;
  KvlParams params;
  params.operation = &Kvlsystem::open;
  params.handle = record;
  params.name = "";
  params.openFlags = openFlags;
  params.blockEntry = file;
  params.blockIndex = System_SFile::kNoBlockIndex;
  // The chunk size travels in the general `count` field.
  params.count = chunkSize;
  // Until the open succeeds the record belongs to this function; afterwards the caller owns it
  // through `out`.
  if (!CallStack(record, &params)) {
    delete record;
    return false;
  }
  *out = record;
  return true;
}

// Slips a verification record between the file's handler and its lower file. Reads then go from
// the file's handler to the verification record, whose own handler reads the former lower file.
bool PrepareHandleForMD5Verification(KvlHandleRecord* file, int chunkSize, uint32_t openFlags,
                                     IOHandlerCleanup* cleanup) {
  System_SFile::ARCHIVEREC* archive = file ? file->archive : nullptr;
  KvlHandleRecord* record = nullptr;
  // The order matters: a non-null archive implies a non-null file, so `file->blockEntry` is
  // reached safely.
  if (!archive || !archive->archiveFile ||
      !OpenMD5VerificationHandle(&file->blockEntry, chunkSize, openFlags, &record)) {
    System_SFile::PushError(System_SFile::kErrorFileInvalid, "%s - fail to open verification handle %d - %s",
                            "PrepareHandleForMD5Verification", chunkSize, file && file->name ? file->name : "");
    return false;
  }
  HSFILERecord verification(record);  // closes the record again on every failure below
  const int64_t dataPosition = static_cast<int64_t>(file->blockEntry.position);

  // The metadata reader's case: a file without a handler gets a plain one
  // for its reads, which the caller's cleanup deletes.
  IOHandlerCleanup made;
  if (!file->ioHandler) {
    file->ioHandler = new (std::nothrow) IOHandler(file, *archive->archiveFile, dataPosition);
    if (!file->ioHandler) return false;
    // Armed from here on, so a failure below deletes the new handler and leaves the file without
    // one, as it came.
    made.record = file;
  }
  IOHandler* fileHandler = file->ioHandler;

  // Must take the lower file before it is replaced below; afterwards the verification record would
  // be reading through itself.
  record->ioHandler = new (std::nothrow) IOHandler(record, fileHandler->lower, dataPosition);
  // A handler of its own: it repairs the file's MD5 blocks unless repair on
  // demand is switched off.
  record->errorHandler = NewMD5VerificationErrorHandler();
  if (!record->ioHandler || !record->errorHandler) return false;
  // These three fill in just what the open left empty.
  if (!record->archive) record->archive = archive;
  if (!record->name) record->name = file->name;
  if (!record->stream) record->stream = fileHandler->lower.GetFileHandle();

  // Done after the last step that can fail, so a failed set-up leaves an existing handler's lower
  // file as it was. The handler's base offset stays: with a base of 4096, offset 100 reaches the
  // verification handle as 4196.
  fileHandler->lower = verification;
  record->md5->SetBaseOffset(dataPosition);
  if (made.record) {
    // Kept: deleted by the caller's cleanup, else by the file's close.
    if (cleanup) cleanup->record = file;
    // Without this, `made` would delete the handler on return while the file still needs it.
    made.record = nullptr;
  }
  return true;
}

}  // namespace System_Karvel
