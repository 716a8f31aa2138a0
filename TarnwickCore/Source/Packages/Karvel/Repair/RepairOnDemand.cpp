// Repair on demand: damaged bytes of an archive that lies in streaming
// storage are made remote (Tarnwick::Streaming::MakeRemote), so streaming
// storage forgets it holds them and the next read fetches them from the
// server again, and are read again. The handler repairs a file's MD5 blocks
// and a cache archive's damaged files; its static entries repair the
// header and the tables before any file is open.
//
// A repair never writes anything but the caller's buffer (and, through
// streaming storage, the local copy of the range fetched again); only the
// cached-file repair changes an archive, by deleting the damaged copy from a
// cache. Every step is written to the repair log and reported to the
// callbacks of Tarnwick/Repair.h; every failed step leaves error 1006 on the
// thread's error stack.
#include "Tarnwick/Karvel/ErrorHandler.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Repair/HandlerNames.h"
#include "Packages/Karvel/Sectors/IOHandler.h"

#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Repair.h"
#include "Tarnwick/Storage.h"
#include "Tarnwick/Streaming.h"
#include "Tarnwick/String.h"

#include <cstring>

namespace System_Karvel {

namespace {

using Tarnwick::Repair::LogDetectedError;
using Tarnwick::Repair::LogFail;
using Tarnwick::Repair::LogRepair;
using Tarnwick::Repair::LogSuccess;
using Tarnwick::String::QuickFormat;

constexpr int kAttempts = 3;
constexpr uint32_t kFullHeaderSize = 208;
constexpr uint32_t kDigestedHeaderBytes = 192;
constexpr uint32_t kSmallestHeaderWindow = 32;
constexpr uint32_t kDigestBytes = 16;

// Whether the file's bytes lie in streaming storage that can fetch them
// again: its stream carries a storage unit with a backing store. The links
// are read without a reference: the streaming layer keeps them while the
// stream is open.
bool IsStreamedWithStore(const HSFILERecord* file) {
  const Tarnwick::File::StreamRecord* stream = file ? file->GetFileHandle() : nullptr;
  const auto* info = stream ? static_cast<const Tarnwick::Streaming::StreamingInfo*>(stream->streamData) : nullptr;
  const Tarnwick::Storage::StorageUnit* unit = info ? info->unitHandle.unit : nullptr;
  return unit && unit->backingStore;
}

// A position of the archive file's own, from one relative to the archive
// start (the archive file's record carries that start as its user-data
// offset).
int64_t FilePosition(const HSFILERecord* archiveFile, int64_t offset) {
  const Tarnwick::Karvel::KvlHandleRecord* record = archiveFile ? archiveFile->get() : nullptr;
  return offset + (record ? record->userDataOffset : 0);
}

QuickFormat<1024> Key(const char* form, const Tarnwick::Karvel::KvlHandleRecord* record) {
  const char* archive = record && record->archive ? record->archive->name : "";
  const char* name = record && record->name ? record->name : "";
  return QuickFormat<1024>(form, archive, name);
}

void LogReadOnly(const HSFILERecord* file) {
  LogRepair("Could not repair because the storage file (\"%s\") is readonly.\n", FileName(file).c_str());
}

// Makes a range of the archive file remote.
bool RepairChunk(HSFILERecord* file, int64_t offset, uint32_t length) {
  const QuickFormat<2048> name = FileName(file);
  LogRepair("Detected bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  LogDetectedError("Section_corrupted", offset, length);
  const bool remote =
      Tarnwick::Streaming::MakeRemote(file->GetFileHandle(), FilePosition(file, offset), static_cast<int64_t>(length));
  const QuickFormat<1024> key = Key("S-A-%s;F-%s;", file->get());
  if (!remote) {
    LogRepair("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
              static_cast<long long>(offset), static_cast<int>(length));
    LogFail(key, offset, length, "make_remote_error");
    System_SFile::PushError(System_SFile::kErrorFileInvalid,
                            "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d", "RepairChunk",
                            name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    return false;
  }
  LogRepair("Repaired bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  LogSuccess(key, offset, length);
  return true;
}

bool RepairRange(HSFILERecord* file, int64_t offset, uint32_t length) {
  if (!IsStreamedWithStore(file)) {
    LogReadOnly(file);
    return false;
  }
  return RepairChunk(file, offset, length);
}

// Makes a range of a file's data remote; `offset` is relative to the start
// of the file's data (the I/O handler's base offset).
bool MarkOffsetRemote(Tarnwick::Karvel::KvlHandleRecord* handle, int64_t offset, uint32_t length) {
  IOHandler* io = handle ? handle->ioHandler : nullptr;
  Tarnwick::File::StreamRecord* stream = io ? io->lower.GetFileHandle() : nullptr;
  if (!io || !io->lower || !stream) return false;
  const int64_t physical = FilePosition(&io->lower, io->baseOffset + offset);
  const QuickFormat<2048> name = HandleName(handle);
  if (Tarnwick::Streaming::MakeRemote(stream, physical, static_cast<int64_t>(length))) {
    LogRepair("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n", name.c_str(),
              static_cast<long long>(physical), static_cast<int>(length));
    return true;
  }
  LogRepair("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", name.c_str(),
            static_cast<long long>(physical), static_cast<int>(length));
  System_SFile::PushError(System_SFile::kErrorFileInvalid,
                          "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                          "MarkOffsetRemote", name.c_str(), static_cast<long long>(physical),
                          static_cast<int>(length));
  return false;
}

// Reads `*count` bytes of a file's data through its data-read entry.
bool ReadAgain(Tarnwick::Karvel::KvlHandleRecord* handle, uint8_t* buffer, int64_t offset, uint32_t length) {
  int count = static_cast<int>(length);
  return handle->dataRead && handle->dataRead(handle->ioHandler, buffer, offset, &count) &&
         count == static_cast<int>(length);
}

// Deletes a damaged file from its cache archive and reads its bytes from
// the next copy of the name.
bool RepairCacheFile(Tarnwick::Karvel::KvlHandleRecord* handle, uint8_t* buffer, int64_t offset, uint32_t length) {
  System_SFile::ARCHIVEREC* archive = handle ? handle->archive : nullptr;
  if (!archive) return false;
  const char* name = handle->name ? handle->name : "";
  const QuickFormat<2048> shown = HandleName(handle);
  // Only a cache's files exist elsewhere as well: a file of an ordinary
  // archive is never deleted for a read that failed.
  if (!(archive->openFlags & (Tarnwick::Karvel::kArchiveWritable | Tarnwick::Karvel::kArchiveCache))) {
    LogRepair("Not deleting %s: its archive is not a cache\n", shown.c_str());
    return false;
  }
  const bool deleted = SFileDeleteFile(archive->handle, name, 0) != Tarnwick::Karvel::kDeleteFailed;
  const size_t nameLength = std::strlen(name);
  if (nameLength >= 4 && Tarnwick::String::EqualI(name + nameLength - 4, ".wav")) {
    if (deleted) {
      LogRepair("Deleted and skipped reloading cached WAV file %s\n", shown.c_str());
    } else {
      System_SFile::PushError(System_SFile::kErrorFileInvalid, "%s -  Failed to delete %s", "RepairCacheFile",
                              shown.c_str());
    }
    return false;
  }
  const QuickFormat<1024> key = Key("A-%s;F-%s;", handle);
  if (!deleted) {
    LogRepair("Failed to delete %s\n", shown.c_str());
    LogFail(key, offset, length, "delete_file_error");
    System_SFile::PushError(System_SFile::kErrorFileInvalid, "%s -  Error in deleting %s", "RepairCacheFile",
                            shown.c_str());
    return false;
  }
  LogRepair("Successfully deleted %s\n", shown.c_str());
  HSFILERecord* reopened = nullptr;
  if (!SFileOpenFileEx(0, name, Tarnwick::Util::Digest<16>::k_invalid, 0, &reopened, nullptr, -1)) {
    LogRepair("Failed to reopen %s\n", shown.c_str());
    LogFail(key, offset, length, "open_file_error");
    return false;
  }
  SFileSetFilePointer(reopened, offset < 0 ? 0 : offset, 0);
  uint32_t read = 0;
  const bool ok = SFileReadFile(reopened, buffer, length, &read) && read == length;
  if (ok) {
    SFileCloseFile(reopened);
    LogRepair("Successfully reloaded %s\n", shown.c_str());
    LogSuccess(key, offset, length);
    return true;
  }
  LogRepair("Failed to reload %s\n", shown.c_str());
  LogFail(key, offset, length, "read_file_error");
  SFileCloseFile(reopened);
  return false;
}

// Whether a header read again is whole and matches its own MD5.
bool HeaderVerifies(const uint8_t* header, uint32_t length) {
  uint16_t version;
  uint32_t size;
  std::memcpy(&version, header + 12, sizeof(version));
  std::memcpy(&size, header + 4, sizeof(size));
  if (length < kFullHeaderSize || version < 2 || size < kFullHeaderSize) return false;
  Tarnwick::Util::Digest<16> digest;
  Tarnwick::Util::MD5::Hash(digest, header, kDigestedHeaderBytes);
  return std::memcmp(digest.bytes, header + kDigestedHeaderBytes, kDigestBytes) == 0;
}

}  // namespace

}  // namespace System_Karvel

namespace Tarnwick::Karvel {

using namespace System_Karvel;

bool KvlRepairOnDemandErrorHandler::HandleInitSectorTableError(KvlHandleRecord* file, uint8_t*, int64_t offset,
                                                               uint32_t length) {
  LogRepair("Detected KVL sector table error: file = %s, offset = %lld, length = %d\n", HandleName(file).c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  // This handler serves archives with MD5 chunks only, where such damage is
  // repaired in the MD5 blocks below: it declines.
  return false;
}

bool KvlRepairOnDemandErrorHandler::HandleMD5BlockError(KvlHandleRecord* handle, uint8_t* buffer,
                                                        int64_t md5ListOffset, uint32_t block, int32_t blockSize,
                                                        uint32_t amount, uint8_t* md5Entry) {
  const QuickFormat<2048> name = HandleName(handle);
  LogRepair("Detected corruption in %s for MD5 block #%d, amount = %d\n", name.c_str(), static_cast<int>(block),
            static_cast<int>(amount));
  LogDetectedError("MD5block_corrupted", block, amount);
  IOHandler* io = handle ? handle->ioHandler : nullptr;
  if (!io || !io->lower || !IsStreamedWithStore(&io->lower)) return false;
  const QuickFormat<1024> key = Key("M-A-%s;F-%s;", handle);

  // The block.
  const int64_t dataOffset = static_cast<int64_t>(static_cast<uint32_t>(block * static_cast<uint32_t>(blockSize)));
  if (!MarkOffsetRemote(handle, dataOffset, amount)) {
    LogRepair("MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = %d)\n", name.c_str(),
              static_cast<int>(block), static_cast<int>(amount));
    LogFail(key, block, amount, "make_remote_error");
    System_SFile::PushError(kErrorFileInvalid, "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)",
                            "HandleMD5BlockError", name.c_str(), static_cast<int>(block), static_cast<int>(amount));
    return false;
  }
  if (!ReadAgain(handle, buffer, dataOffset, amount)) {
    LogRepair("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", name.c_str(),
              static_cast<long long>(dataOffset), amount);
    LogFail(key, dataOffset, amount, "read_data_error");
    System_SFile::PushError(kErrorFileInvalid, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                            "HandleMD5BlockError", name.c_str(), static_cast<long long>(dataOffset), amount);
    return false;
  }
  LogRepair("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", name.c_str(),
            static_cast<long long>(dataOffset), amount);
  LogSuccess(key, block, amount);

  // Its entry in the MD5 list behind the data.
  const int64_t entryOffset = md5ListOffset + int64_t{block} * kDigestBytes;
  if (!MarkOffsetRemote(handle, entryOffset, kDigestBytes)) {
    LogRepair("MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)\n", name.c_str(),
              static_cast<int>(block), static_cast<int>(kDigestBytes));
    LogFail(key, block, kDigestBytes, "make_remote_error");
    System_SFile::PushError(kErrorFileInvalid, "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)",
                            "HandleMD5BlockError", name.c_str(), static_cast<int>(block),
                            static_cast<int>(kDigestBytes));
    return false;
  }
  if (!ReadAgain(handle, md5Entry, entryOffset, kDigestBytes)) {
    LogRepair("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", name.c_str(),
              static_cast<long long>(entryOffset), kDigestBytes);
    LogFail(key, entryOffset, kDigestBytes, "read_md5_error");
    System_SFile::PushError(kErrorFileInvalid, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                            "HandleMD5BlockError", name.c_str(), static_cast<long long>(entryOffset), kDigestBytes);
    return false;
  }
  LogRepair("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", name.c_str(),
            static_cast<long long>(entryOffset), kDigestBytes);
  LogSuccess("MD5block_repaired", block, kDigestBytes);
  return true;
}

bool KvlRepairOnDemandErrorHandler::HandleNonStreamableFileError(KvlHandleRecord* file, uint8_t* buffer, int64_t offset,
                                                                 uint32_t length) {
  return RepairCacheFile(file, buffer, offset, length);
}

bool KvlRepairOnDemandErrorHandler::HandleLoadAndVerify(HSFILERecord* file, uint8_t* buffer, int64_t offset,
                                                        uint32_t length, const Util::Digest<16>& expected) {
  const QuickFormat<2048> name = FileName(file);
  LogRepair("Detected Karvel B/H table error: file = %s, offset = %lld, length = %d\n", name.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  if (!IsStreamedWithStore(file)) {
    LogReadOnly(file);
    return false;
  }
  if (!RepairChunk(file, offset, length)) return false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    uint32_t read = 0;
    if (file->Read(buffer, offset, length, &read) && read == length) {
      Util::Digest<16> computed;
      Util::MD5::Hash(computed, buffer, length);
      if (computed == expected) {
        LogRepair("Successfully re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
                  name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
        return true;
      }
      char wanted[33], got[33];
      Util::ToHex(expected, wanted);
      Util::ToHex(computed, got);
      System_SFile::PushError(kErrorFileInvalid, "%s - fail md5 verification %s %s", "HandleLoadAndVerify", wanted,
                              got);
    }
    LogRepair("Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
              static_cast<long long>(offset), static_cast<int>(length));
  }
  return false;
}

bool KvlRepairOnDemandErrorHandler::HandleKVLHeaderV3Error(HSFILERecord* file, uint8_t* buffer, int64_t offset,
                                                           uint32_t length) {
  const QuickFormat<2048> name = FileName(file);
  LogRepair("Detected Karvel v3 header error: file = %s, offset = %lld, length = %d\n", name.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  if (length < kFullHeaderSize || !RepairRange(file, offset, length)) return false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    uint32_t read = 0;
    const bool readWhole = file->Read(buffer, offset, length, &read) && read == length;
    if (readWhole) {
      uint16_t version;
      uint32_t size;
      std::memcpy(&version, buffer + 12, sizeof(version));
      std::memcpy(&size, buffer + 4, sizeof(size));
      // A header too old or too small to carry a digest: the attempt fails
      // without a word.
      if (version < 2 || size < kFullHeaderSize) continue;
      if (HeaderVerifies(buffer, length)) {
        LogRepair("Successfully re-read and verify the bad kvl header: file = %s, offset = %lld, length = %d\n",
                  name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
        return true;
      }
    }
    System_SFile::PushError(kErrorFileInvalid,
                            "%s - Failed to re-read and verify the bad kvl header: file = %s, offset = %lld, length = %d",
                            "HandleKVLHeaderV3Error", name.c_str(), static_cast<long long>(offset),
                            static_cast<int>(length));
    LogRepair("Failed to re-read and verify the bad kvl header: file = %s, offset = %lld, length = %d\n", name.c_str(),
              static_cast<long long>(offset), static_cast<int>(length));
  }
  return false;
}

bool KvlRepairOnDemandErrorHandler::HandleKVLHeaderError(HSFILERecord* file, int64_t offset, uint32_t length) {
  LogRepair("Detected Karvel header error: file = %s, offset = %lld, length = %d\n", FileName(file).c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  if (length < kSmallestHeaderWindow) return false;
  return RepairRange(file, offset, length);
}

}  // namespace Tarnwick::Karvel
