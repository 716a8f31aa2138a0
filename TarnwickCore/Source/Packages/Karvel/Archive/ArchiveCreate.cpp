// Creating archives: an empty archive in an open file or in a new file, with
// an optional user-data block in front of it, left open for writing; and the
// user data reached as the pseudo-file "(user data)".
//
// The first bytes a creation writes are the 12-byte user-data header at
// offset 0 (when user data is asked for), then the archive header at the
// archive start; the restore point follows, holding that first header and
// an empty tail, so an archive abandoned before its first commit opens as an
// empty archive. Files and tables come only at the commit.
#include "Packages/Karvel/Archive/ArchiveOpen.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Files/ArchiveChanges.h"
#include "Packages/Karvel/Files/FileAccess.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"
#include "Packages/Karvel/Tables/ListFile.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"

#include <bit>
#include <cstring>

namespace System_SFile {

namespace {

constexpr uint32_t kUserDataMagic = 0x1B4C564B;  // "KVL\x1B"
constexpr uint32_t kUserDataHeaderSize = 12;
constexpr uint32_t kInitialHashEntries = 0x10000;
constexpr uint32_t kLargestSectorSize = 512u << 22;  // the largest the header's shift can name
constexpr int32_t kSmallestMD5Chunk = 16;             // an MD5 list is written over its chunk's first bytes
constexpr int32_t kSmallestMD5ChunkWithUserData = 512;
constexpr const char* kUserDataName = "(user data)";

// The options a record gets when the caller gives none.
Tarnwick::Karvel::ArchiveOptions DefaultOptions() {
  Tarnwick::Karvel::ArchiveOptions options;
  options.sectorSize = 4096;
  return options;
}

uint64_t RoundUpTo512(uint64_t value) { return (value + 511) & ~uint64_t{511}; }

void PutLE32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool ValidOptions(const Tarnwick::Karvel::ArchiveOptions& options) {
  return std::has_single_bit(options.sectorSize) && options.sectorSize >= 512 &&
         options.sectorSize <= kLargestSectorSize &&
         (options.md5Frequency <= 0 || options.md5Frequency >= kSmallestMD5Chunk);
}

// The writing mode of the user data's pseudo-file: writable in a writable
// archive.
uint32_t UserDataOpenFlags(const ARCHIVEREC* record) {
  return (record->openFlags & kArchiveWritable) ? Tarnwick::Karvel::kFileWrite : 0;
}

// The extended creator's failures are the file layer's: code 3 with the
// path, category 1.
bool ReportCreateFailure(const char* path) {
  char text[1100];
  Tarnwick::String::Format(text, sizeof(text), "SFileCreateArchive - %s", path);
  Tarnwick::File::SetLastError(3);
  Tarnwick::File::AddToLastErrorStack(3, text, 1);
  return false;
}

}  // namespace

bool s_CreateUserDataSection(ARCHIVEREC*& record, uint32_t size) {
  const int64_t chunk = record->MD5ChunkSize();
  if (chunk > 0 && chunk < kSmallestMD5ChunkWithUserData) return false;
  uint64_t start = RoundUpTo512(uint64_t{size} + kUserDataHeaderSize);
  uint64_t announced = size;
  if (chunk > 0 && start > static_cast<uint64_t>(chunk)) {
    // The area in front of the archive carries an MD5 list too: one 16-byte
    // digest per chunk of it.
    const uint64_t digests = (start - 1) / static_cast<uint64_t>(chunk);
    announced = uint64_t{size} + 16 * digests + 16;
    start = RoundUpTo512(announced + kUserDataHeaderSize);
  }
  if (announced > UINT32_MAX || start > UINT32_MAX) return false;
  record->userDataPosition = kUserDataHeaderSize;
  record->userDataSize = size;
  record->archiveStart = start;
  record->archiveEnd = start + record->header.headerSize;

  uint8_t head[kUserDataHeaderSize];
  PutLE32(head, kUserDataMagic);
  PutLE32(head + 4, static_cast<uint32_t>(announced));
  PutLE32(head + 8, static_cast<uint32_t>(start));
  return record->archiveFile->Write(head, 0, sizeof(head));
}

}  // namespace System_SFile

namespace System_Karvel {

void OpenUserDataFile(System_SFile::ARCHIVEREC* record, HSFILERecord** file) {
  using namespace System_SFile;
  *file = nullptr;
  if (record->userDataPosition == 0 || record->userDataSize == 0) {
    ReportError(kErrorFileIO, "OpenUserDataFile - SFILE_ERROR_FILE_IO_ERROR");
    return;
  }
  const uint32_t openFlags = UserDataOpenFlags(record);
  // Positions of the pseudo-file are the archive's: its data lies in front
  // of the archive start.
  BLOCKENTRY entry{};
  entry.position = record->userDataPosition - record->archiveStart;
  entry.storedSize = entry.fileSize = record->userDataSize;
  entry.flags = openFlags;

  if (KvlHandleRecord* handle = OpenOnStack(kUserDataName, record, entry, openFlags, kUserDataBlockIndex,
                                            kStackKarvel | kStackNoUserData))
    *file = new HSFILERecord(handle);
}

}  // namespace System_Karvel

using namespace System_SFile;

bool SFileCreateArchive(HSFILERecord* file, const char* name, int priority, uint32_t userDataSize,
                        uint64_t* archive, const Tarnwick::Karvel::ArchiveOptions* options) {
  if (archive) *archive = 0;
  if (!name) name = "";
  if (!file || !file->get() || (options && !ValidOptions(*options))) {
    ReportError(kErrorInvalidParameter, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETER - %s", name);
    return false;
  }
  ARCHIVEREC* record = NewArchiveRecord(priority, "SFileCreateArchive", name);
  if (!record) return false;
  record->openFlags = kArchiveWritable;
  Tarnwick::String::Copy(record->name, name, sizeof(record->name));
  record->archiveFile = std::make_unique<HSFILERecord>(*file);
  record->disableCount = 0;
  record->options = options ? *options : DefaultOptions();
  const int32_t md5Frequency = record->options.md5Frequency;
  record->header.md5ChunkSize = md5Frequency > 0 ? static_cast<uint32_t>(md5Frequency) : 0;
  const bool version3 = record->options.extendedTables || record->options.md5Frequency > 0;
  record->header.formatVersion = version3 ? 3 : 1;
  record->header.headerSize = version3 ? 208 : 44;
  record->header.sectorShift = static_cast<uint16_t>(std::countr_zero(record->options.sectorSize / 512));
  record->checksumFlags = 5;
  record->compression.assign(1, Tarnwick::Karvel::CompressionAlgorithm{Tarnwick::Karvel::kTypeZlib, 0});

  if (userDataSize > 0) {
    if (!s_CreateUserDataSection(record, userDataSize)) {
      record->RemoveInternalArchiveRef();  // no finaliser yet: frees the record
      return false;
    }
    // From here every position through the archive file is relative to the
    // archive header.
    record->archiveFile->get()->userDataOffset = static_cast<int64_t>(record->archiveStart);
  } else {
    record->archiveStart = 0;
    record->archiveEnd = record->header.headerSize;
  }
  // The tables start where the archive ends: an empty archive is its header.
  record->SetDefaultHeaderValues();
  // Nobody else reaches the record yet; its lock is held all the same, as
  // the table code expects.
  Tarnwick::Lock::ScopedMutex held(record->lock.mutex);

  // Tables of no entries first: the first header records none, and the
  // restore point finds no internal files in them.
  ClearTables(record, 0);
  // A failed write here does not fail the creation: the commit reports it.
  record->WriteArchiveHeader();
  record->CreateRestorePoint();
  record->finalise = &ARCHIVEREC::WriteArchiveChanges;

  // Names created from now on are kept for "(listfile)": the list is held
  // for the whole writing phase and counts as complete.
  record->listfile = NewListfile();
  record->listfileEntriesComplete = true;
  record->listfileAcquireCount = 1;
  ClearTables(record, kInitialHashEntries);
  record->InitializeWriteReservations(static_cast<int32_t>(record->header.headerSize));

  record->AddExternalArchiveRef(false);
  if (archive) *archive = record->handle;
  return true;
}

bool SFileCreateArchive(const char* path, int priority, uint32_t userDataSize, uint64_t* archive,
                        const Tarnwick::Karvel::ArchiveOptions* options) {
  if (archive) *archive = 0;
  if (!path) path = "";
  HSFILERecord* file = nullptr;
  System_Karvel::CreateDiskFile(path, 0, nullptr, nullptr, &file);
  if (!file) {
    ReportError(Tarnwick::Karvel::kErrorCreateFailed, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s",
                path);
    return false;
  }
  const bool created = SFileCreateArchive(file, path, priority, userDataSize, archive, options);
  SFileCloseFile(file);  // the archive keeps its own reference
  if (created) return true;
  ReportError(Tarnwick::Karvel::kErrorCreateFailed, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s",
              path);
  Tarnwick::File::Delete(path);
  return false;
}

bool SFileCreateArchive(const char* path, uint64_t* archive, Tarnwick::Karvel::ArchiveOptionsEx& options) {
  if (archive) *archive = 0;
  if (!path || !*path) return false;
  namespace File = Tarnwick::File;
  const uint32_t mode = options.fileMode | File::kOpenRead | File::kOpenWrite | File::kOpenCreateTruncate;
  if (!File::Create(path, mode, &options.preallocation)) return ReportCreateFailure(path);
  // The file just made is opened by its own path: a lookup could find
  // another file of the same name first (under the base path).
  HSFILERecord* file = nullptr;
  System_Karvel::OpenDiskFile(path, Tarnwick::Karvel::kFileWrite, path, nullptr, &file);
  if (!file) return ReportCreateFailure(path);
  const bool created = SFileCreateArchive(file, path, options.priority, options.userDataSize, archive,
                                          &options.options);
  SFileCloseFile(file);
  return created || ReportCreateFailure(path);
}

bool SFileOpenArchiveUserData(uint64_t archive, HSFILERecord** file) {
  if (!file) return false;
  *file = nullptr;
  ArchivePtrLocked record(archive);
  if (!record) return false;
  if (!record->archiveFile || record->parentHandle != 0) {
    SFileOpenFileEx(archive, kUserDataName, UserDataOpenFlags(record.get()), file);
  } else if (record->userDataSize == 0) {
    ReportError(Tarnwick::Karvel::kErrorFileNotFound, "SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND");
    return false;
  } else {
    System_Karvel::OpenUserDataFile(record.get(), file);
  }
  return *file != nullptr;
}

bool SFileCreateArchiveUserData(uint64_t archive, uint32_t size, HSFILERecord** file) {
  if (!file) return false;
  *file = nullptr;
  ArchivePtrLocked record(archive);
  if (!record) return false;
  if (record->archiveFile && record->parentHandle == 0) {
    // The user data was reserved when the archive was created.
    if (record->userDataSize < size) {
      ReportError(kErrorInvalidParameter, "SFileCreateArchiveUserData - SFILE_ERROR_INVALID_PARAMETER");
      return false;
    }
    System_Karvel::OpenUserDataFile(record.get(), file);
    return *file != nullptr;
  }
  return SFileCreateFile(archive, kUserDataName, size, UserDataOpenFlags(record.get()), file);
}
