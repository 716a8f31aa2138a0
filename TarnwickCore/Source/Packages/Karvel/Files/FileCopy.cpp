// Copying files into an archive (or to disk): slowly, by reading the source
// through its layers and writing a new file that the destination encodes
// with its own settings; or fast, by copying the source's stored bytes as
// they are into a new file that takes the source's entry (flags, sizes,
// time, CRC, MD5). The fast way needs both archives to store files alike:
// the same sector size, and no encryption, whose key depends on where the
// data lies.
//
// Copies go in pieces of at most 128 KiB through one buffer. A copy that
// fails after its new file was created deletes that file again.
#include "Packages/Karvel/Archive/Diagnostics.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Files/ArchiveChanges.h"
#include "Packages/Karvel/Layers/KvlHandleRecord.h"

#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Util/Buffer.h"

#include <algorithm>
#include <cstdio>

namespace {

using namespace System_SFile;
using Tarnwick::Karvel::KvlHandleRecord;

constexpr int64_t kCopyPiece = 0x20000;

// A failed step: its diagnostic line, its code and message.
bool CopyFailed(const char* line, int32_t code, const char* message) {
  Diagnose("%s", line);
  ReportError(code, "%s", message);
  return false;
}

// The lookup flags that find the copy's new file again to delete it.
uint32_t DeleteFlagsFor(uint32_t createFlags) {
  return (createFlags & Tarnwick::Karvel::kCreateOnDisk) ? Tarnwick::Karvel::kFileByPath : 0;
}

// Closes a copy's new file; one that is not complete is deleted, and the
// last error stays the one that ended the copy (a file whose write failed
// was never finished, so its deletion finds no file).
void FinishCopy(HSFILERecord* file, uint64_t destination, const char* name, uint32_t flags, bool complete) {
  SFileCloseFile(file);
  if (complete) return;
  const int32_t failure = SFileGetLastError();
  SFileDeleteFile(destination, name, DeleteFlagsFor(flags));
  SetLastFileError(failure);
}

// Whether a handle names an archive with an archive file (not a directory).
bool IsArchiveFile(uint64_t handle) {
  ArchivePtr record(handle);
  return record && record->archiveFile;
}

// The stored bytes of a fast copy in pieces. The writer of the new file
// finishes it once the bytes written reach its file size, so a piece never
// ends between the file size and the stored size: such a piece reaches the
// end at once.
int64_t NextPiece(int64_t offset, int64_t stored, int64_t fileSize) {
  int64_t piece = std::min(kCopyPiece, stored - offset);
  if (offset + piece >= fileSize && offset + piece < stored) piece = stored - offset;
  return piece;
}

}  // namespace

namespace System_SFile {

void SetBlockEntryForRawCopy(HSFILERecord* destination, HSFILERecord* source) {
  KvlHandleRecord* target = destination ? destination->get() : nullptr;
  const KvlHandleRecord* from = source ? source->get() : nullptr;
  if (!target || !from || !target->archive) return;
  BLOCKENTRY& entry = target->blockEntry;
  entry.storedSize = from->blockEntry.storedSize;
  entry.fileSize = from->blockEntry.fileSize;
  entry.flags = from->blockEntry.flags;
  entry.fileTime = from->blockEntry.fileTime;
  entry.crc = from->blockEntry.crc;
  entry.md5 = from->blockEntry.md5;
  entry.md5Check = from->blockEntry.md5Check;
  entry.isDelta = from->blockEntry.isDelta;
  Tarnwick::Lock::ScopedMutex locked(target->archive->lock.mutex);
  target->archive->UpdateBlockEntry(target->blockIndex, entry);
}

bool InternalCopyFileSlow(HSFILERecord* source, uint64_t destination, const char* name, uint32_t flags,
                          bool copyTime, int64_t start) {
  const int64_t size = source ? source->GetFileSize() : -1;
  if (size < 0) return false;
  if (size >= (int64_t{1} << 32))
    return CopyFailed("InternalCopyFileSlow: source file is too large\n", kErrorFileInvalid,
                      "InternalCopyFileSlow - SFILE_ERROR_FILE_INVALID");
  if (start < 0 || start > size) {
    ReportError(kErrorInvalidParameter, "InternalCopyFileSlow - SFILE_ERROR_INVALID_PARAMETER");
    return false;
  }
  // The new file holds what is copied: the bytes from the start offset on.
  HSFILERecord* copy = nullptr;
  if (!SFileCreateFile(destination, name, static_cast<uint32_t>(size - start), flags, &copy))
    return CopyFailed("InternalCopyFileSlow: SFileCreateFile() failed\n", Tarnwick::Karvel::kErrorCannotCreateCopy,
                      "InternalCopyFileSlow - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
  if (copyTime && !copy->SetFileTime(source->get()->blockEntry.fileTime))
    Diagnose("InternalCopyFileSlow: SFileSetFileTime() failed\n");

  Tarnwick::Util::Buffer<4096, uint8_t> buffer(static_cast<uint32_t>(std::min(size - start, kCopyPiece)));
  bool complete = buffer.Count() == std::min(size - start, kCopyPiece);
  for (int64_t offset = start; complete && offset < size;) {
    const uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(buffer.Count(), size - offset));
    uint32_t read = 0;
    if (!source->Read(buffer.Data(), offset, piece, &read) || read != piece) {
      complete = CopyFailed("InternalCopyFileSlow: Read() failed\n", Tarnwick::Karvel::kErrorCopyReadFailed,
                            "InternalCopyFileSlow - SFILE_ERROR_COPY_READ_FAILED");
    } else if (!copy->Write(buffer.Data(), offset - start, piece)) {
      complete = CopyFailed("InternalCopyFileSlow: Write() failed\n", Tarnwick::Karvel::kErrorCopyWriteFailed,
                            "InternalCopyFileSlow - SFILE_ERROR_COPY_WRITE_FAILED");
    }
    offset += piece;
  }
  FinishCopy(copy, destination, name, flags, complete);
  return complete;
}

}  // namespace System_SFile

namespace System_Karvel {

bool CopyFileFast(HSFILERecord* source, uint64_t destination, const char* name, uint32_t flags) {
  KvlHandleRecord* from = source ? source->get() : nullptr;
  const uint64_t sourceArchive = from && from->archive ? from->archive->handle : 0;
  if (sourceArchive == 0)
    return CopyFailed("System_Karvel::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n",
                      Tarnwick::Karvel::kErrorNotArchive, "InternalCopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
  const BLOCKENTRY entry = from->blockEntry;
  if (entry.storedSize == static_cast<uint64_t>(-1) || entry.storedSize > UINT32_MAX)
    return CopyFailed("System_Karvel::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n",
                      kErrorInvalidHandle, "System_Karvel::CopyFileFast - SFILE_ERROR_INVALID_HANDLE");
  ArchivePtr sourceRecord(sourceArchive);
  if (!sourceRecord || !sourceRecord->archiveFile)
    return CopyFailed("System_Karvel::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n",
                      Tarnwick::Karvel::kErrorNotArchive, "InternalCopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
  HSFILERecord archiveFile(*sourceRecord->archiveFile);

  // The new file's bytes are encoded already: no checksum layer over them.
  uint32_t checksumFlags = 0;
  if (!SFileGetChecksumFlags(destination, &checksumFlags))
    return CopyFailed("System_Karvel::CopyFileFast: SFileGetChecksumFlags() failed\n",
                      Tarnwick::Karvel::kErrorNotArchive, "System_Karvel::CopyFileFast - SFILE_ERROR_NOT_ARCHIVE");
  if (!SFileSetChecksumFlags(destination, 0))
    return CopyFailed("System_Karvel::CopyFileFast: SFileSetChecksumFlags() failed\n",
                      Tarnwick::Karvel::kErrorNotArchive, "System_Karvel::CopyFileFast - SFILE_ERROR_NOT_ARCHIVE");

  // A plain, unsectored file of the stored size, which then takes the
  // source's entry.
  bool complete = false;
  HSFILERecord* copy = nullptr;
  const uint32_t plainFlags = flags & ~(kBlockSingleUnit | kBlockSectored);
  if (!SFileCreateFile(destination, name, static_cast<uint32_t>(entry.storedSize), plainFlags, &copy)) {
    CopyFailed("System_Karvel::CopyFileFast: SFileCreateFile() failed\n", Tarnwick::Karvel::kErrorCannotCreateCopy,
               "System_Karvel::CopyFileFast - SFILE_ERROR_CANNOT_CREATE_COPY_FILE");
  } else {
    SetBlockEntryForRawCopy(copy, source);
    const int64_t stored = static_cast<int64_t>(entry.storedSize);
    const int64_t fileSize = static_cast<int64_t>(entry.fileSize);
    Tarnwick::Util::Buffer<0, uint8_t> buffer(static_cast<uint32_t>(std::min(stored, kCopyPiece)));
    complete = true;
    for (int64_t offset = 0; complete && offset < stored;) {
      const int64_t piece = NextPiece(offset, stored, fileSize);
      if (piece > buffer.Count() && !buffer.Resize(static_cast<uint32_t>(piece))) {
        complete = false;
        break;
      }
      const uint32_t count = static_cast<uint32_t>(piece);
      uint32_t read = 0;
      if (!archiveFile.Read(buffer.Data(), static_cast<int64_t>(entry.position) + offset, count, &read) ||
          read != count) {
        complete = CopyFailed("System_Karvel::CopyFileFast: Read() failed\n", Tarnwick::Karvel::kErrorCopyReadFailed,
                              "System_Karvel::CopyFileFast - SFILE_ERROR_COPY_READ_FAILED");
      } else if (!copy->Write(buffer.Data(), offset, count)) {
        complete = CopyFailed("System_Karvel::CopyFileFast: Write() failed\n",
                              Tarnwick::Karvel::kErrorCopyWriteFailed,
                              "System_Karvel::CopyFileFast - SFILE_ERROR_COPY_WRITE_FAILED");
      }
      offset += piece;
    }
    FinishCopy(copy, destination, name, flags, complete);
  }
  SFileSetChecksumFlags(destination, checksumFlags);
  return complete;
}

}  // namespace System_Karvel

bool SFileCanCopyFast(HSFILERecord* source, uint64_t destination, uint32_t flags, int64_t start) {
  const KvlHandleRecord* from = source ? source->get() : nullptr;
  if ((flags & kBlockDelta) || start != 0 || !from || (from->blockEntry.flags & kBlockEncryptedMask) || !from->archive)
    return false;
  const uint64_t sourceArchive = from->archive->handle;
  return IsArchiveFile(sourceArchive) && IsArchiveFile(destination) &&
         SFileGetArchiveSectorSize(sourceArchive) == SFileGetArchiveSectorSize(destination);
}

bool SFileCopyFileInternal(HSFILERecord* source, uint64_t destination, const char* name, uint32_t flags,
                           int64_t start) {
  if ((flags & Tarnwick::Karvel::kCreateOnDisk) || !SFileCanCopyFast(source, destination, flags, start)) return false;
  return System_Karvel::CopyFileFast(source, destination, name, flags);
}

bool SFileCopyFile(HSFILERecord* source, uint64_t destination, const char* name, uint32_t flags, int64_t start) {
  if (!(flags & Tarnwick::Karvel::kCreateOnDisk) && SFileCanCopyFast(source, destination, flags, start))
    return System_Karvel::CopyFileFast(source, destination, name, flags);
  return InternalCopyFileSlow(source, destination, name, flags, false, start);
}

bool SFileCopyFileSlow(HSFILERecord* source, uint64_t destination, const char* name, uint32_t flags,
                       int64_t start) {
  return InternalCopyFileSlow(source, destination, name, flags, false, start);
}
