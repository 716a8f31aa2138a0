// Reading open files: sequential reads with repair and bounded retries,
// whole-file loads, the read position, and what the block entry says about
// an open file.
#include "Packages/Karvel/Files/FileAccess.h"

#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"
#include "System/Time/TimerClock.h"

#include "Tarnwick/Karvel/ErrorHandler.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/Repair.h"
#include "Tarnwick/String.h"

#include <algorithm>
#include <cstring>

using Tarnwick::Karvel::KvlHandleRecord;
using Tarnwick::Util::Digest;

namespace System_SFile {

namespace {

// The pauses after failed attempts 1 to 5 of a repaired read.
constexpr uint32_t kRetryDelay[5] = {100, 200, 500, 1000, 1000};

// Each thread has its own flag, so the raw read that SFileReadFile makes on one thread leaves
// reads on other threads as they were.
thread_local bool s_rawRead = false;

// Files up to this size are read in one piece into a block of their size;
// larger ones into a block that grows with the bytes read, so a recorded
// size far beyond the data never sizes an allocation.
constexpr uint64_t kWholeReadLimit = uint64_t{16} << 20;
// The largest single read (the stack takes signed 32-bit counts).
constexpr uint32_t kMaxPiece = uint32_t{1} << 30;

}  // namespace

bool* GetRawReadInfo() { return &s_rawRead; }
void SetRawRead(bool raw) { s_rawRead = raw; }

LoadedBytes::~LoadedBytes() { Tarnwick::Memory::Free(data); }

// Reading starts at the handle's current position, so the handle must stand at 0: from further on,
// the data runs out before `size` bytes have come and the load fails. `out` is written on success
// alone.
bool LoadOpenFile(HSFILERecord* file, uint32_t extra, LoadedBytes& out) {
  const int64_t size = file ? file->GetFileSize() : -1;
  if (size < 0) return false;
  const uint64_t total = static_cast<uint64_t>(size) + extra;
  if (total > UINT32_MAX) return false;

  uint64_t capacity = std::min(total, kWholeReadLimit);
  // An empty file with no extra bytes still gets a one-byte block, because SFileLoadFile takes a
  // null pointer for failure.
  auto* block = static_cast<uint8_t*>(Tarnwick::Memory::Allocate(static_cast<size_t>(capacity ? capacity : 1)));
  if (!block) return false;
  uint64_t got = 0;
  while (got < static_cast<uint64_t>(size)) {
    // The block is full but data is left. For 40 MiB plus one extra byte the capacities run 16
    // MiB, 32 MiB, then 40 MiB + 1, where `total` caps the doubling.
    if (got == capacity) {
      capacity = std::min(total, capacity * 2);
      auto* grown = static_cast<uint8_t*>(Tarnwick::Memory::Reallocate(block, static_cast<size_t>(capacity)));
      if (!grown) break;
      block = grown;
    }
    const auto piece = static_cast<uint32_t>(std::min<uint64_t>({static_cast<uint64_t>(size) - got, capacity - got, kMaxPiece}));
    uint32_t read = 0;
    // SFileReadFile can return true with fewer bytes than asked for, even 0, so the count is
    // compared too. Without that, a read bringing nothing would keep the loop going.
    if (!SFileReadFile(file, block + got, piece, &read) || read != piece) break;
    got += read;
  }
  bool complete = got == static_cast<uint64_t>(size);
  // With a size of 16 MiB and one extra byte, the loop ends with a full 16 MiB block, one byte
  // short of `total`.
  if (complete && capacity < total) {
    // Room for the extra bytes behind data that filled the block.
    auto* grown = static_cast<uint8_t*>(Tarnwick::Memory::Reallocate(block, static_cast<size_t>(total)));
    if (grown) block = grown;
    complete = grown != nullptr;
  }
  if (!complete) {
    Tarnwick::Memory::Free(block);
    return false;
  }
  // The extra bytes follow the data as zeros and are left out of `out.size`; one extra byte turns
  // loaded text into a terminated string.
  std::memset(block + size, 0, extra);
  out.data = block;
  out.size = static_cast<uint32_t>(size);
  return true;
}

}  // namespace System_SFile

using namespace System_SFile;

// ---- Reading ----------------------------------------------------------------------

bool SFileReadFile(HSFILERecord* file, void* buffer, uint32_t count, uint32_t* read) {
  uint32_t got = 0;
  // The position is taken once: the retries all read from the same place, and a record swapped in
  // by Repair has a position of its own that must be set from this one.
  const int64_t position = file->GetCursor();
  const int64_t size = file->GetFileSize();
  if (position >= size) {
    SetLastFileError(Tarnwick::Karvel::kErrorHandleEOF);
    // Without `read` the caller could not tell zero bytes from a full read, so the end of the file
    // is a failure for it.
    if (!read) return false;
    *read = 0;
    return true;
  }

  bool ok = file->Read(buffer, position, count, &got);
  if (!ok) {
    if (file->Repair()) {
      System_Time::TimerClock& clock = System_Time::GetTimerClock();
      // Each attempt follows a successful repair, and the first read above is not counted. If all
      // five fail, five repairs have been made and the pauses add up to 2800 in Sleep's unit, as
      // the one after the fifth is taken too.
      for (uint32_t attempt = 1; attempt <= 5; ++attempt) {
        ok = file->Read(buffer, position, count, &got);
        if (ok) break;
        clock.Sleep(kRetryDelay[attempt - 1]);
        if (attempt == 5 || !file->Repair()) break;
      }
    } else if (!System_KVLGlobals::GetKarvelGlobals().rawReadOff) {
      // The repair was refused, so the same range is read once more with this thread's raw flag
      // set. The flag is cleared straight after, or later reads on the thread would find it set.
      SetRawRead(true);
      ok = file->Read(buffer, position, count, &got);
      SetRawRead(false);
    }
  }
  // A repair may have exchanged the file's record: ask the handle again.
  if (file->get()) file->SetCursor(position + got);
  if (read) *read = got;
  // A short read can still return true. Asking for 20 bytes at position 90 of 100 and getting 10
  // gives true, a count of 10 and end of file as the last error.
  if (got != count) SetLastFileError(Tarnwick::Karvel::kErrorHandleEOF);
  if (ok) return true;

  KvlHandleRecord* record = file->get();
  if (record && record->archive && record->archive->handle != 0) {
    char archiveName[1024];
    SFileGetArchiveName(record->archive->handle, archiveName, sizeof(archiveName));
    PushError(0, "SFileReadFile - %s - %s", file->GetActualName(), archiveName);
  } else {
    PushError(0, "SFileReadFile - %s", file->GetActualName());
  }
  return false;
}

// True means that another read is worth trying, not that the data is good; SFileReadFile finds
// that out by reading.
bool HSFILERecord::Repair() {
  if (!m_record || System_KVLGlobals::GetKarvelGlobals().repairOff) return false;
  if (!m_record->repairable) {
    Tarnwick::Repair::LogRepair("Repair of %s: failed due to incomplete patch chain.\n", GetActualName());
    return false;
  }
  // The stored bytes are marked missing in streaming storage, so the next
  // read fetches them again; failing that, a file of a cache archive is
  // deleted there and this handle takes the copy found further down the
  // search order.
  if (!System_Karvel::PurgeLocalFile(this)) {
    if (!System_Karvel::PurgeCacheFile(this)) return false;
    const uint64_t archive =
        m_record->archiveHandle ? m_record->archiveHandle : m_record->archive ? m_record->archive->handle : 0;
    // The search uses the purged copy's name and MD5, which is why it comes before the swap. If it
    // fails, this handle keeps its old record.
    HSFILERecord* found = nullptr;
    if (!SFileOpenFileEx(archive, GetActualName(), m_record->blockEntry.md5, Tarnwick::Karvel::kFileAfterArchive,
                         &found, nullptr, -1))
      return false;
    // The caller's HSFILERecord stays the same object while the record inside it changes, so a
    // pointer taken from get() before a repair must not be used after it.
    std::swap(m_record, found->m_record);
    SFileCloseFile(found);  // releases the purged copy's record
  }
  m_record->repaired = true;
  return true;
}

// ---- Loading ----------------------------------------------------------------------

bool SFileLoadFile(uint64_t archive, const char* name, void** data, uint32_t* size, uint32_t extra, uint32_t flags) {
  *data = nullptr;
  if (size) *size = 0;
  HSFILERecord* file = nullptr;
  if (!SFileOpenFileEx(archive, name, Digest<16>::k_invalid, flags, &file, nullptr, -1)) return false;
  LoadedBytes bytes;
  if (LoadOpenFile(file, extra, bytes)) {
    if (size) *size = bytes.size;
    *data = bytes.Release();
  }
  SFileCloseFile(file);
  // The pointer itself is the result: it is set after a complete load, and an empty file gives a
  // block that is not null.
  return *data != nullptr;
}

// The caller's buffer must have room for the file's size plus `extra` bytes, as no capacity is
// passed in. After a failed read it may hold part of the data while `*size` stays 0.
bool SFileLoadFile(uint64_t archive, const char* name, void* buffer, uint32_t* size, uint32_t extra, uint32_t flags) {
  if (size) *size = 0;
  HSFILERecord* file = nullptr;
  if (!SFileOpenFileEx(archive, name, Digest<16>::k_invalid, flags, &file, nullptr, -1)) return false;
  const int64_t length = file->GetFileSize();
  bool loaded = false;
  if (length >= 0 && static_cast<uint64_t>(length) + extra <= UINT32_MAX) {
    uint32_t read = 0;
    const auto count = static_cast<uint32_t>(length);
    loaded = SFileReadFile(file, buffer, count, &read) && read == count;
    if (loaded) {
      std::memset(static_cast<uint8_t*>(buffer) + count, 0, extra);
      if (size) *size = count;
    }
  }
  SFileCloseFile(file);
  return loaded;
}

// Takes blocks from the `void**` overload of SFileLoadFile, which come from the same allocator; a
// buffer the caller supplied to the other overload does not belong here.
bool SFileUnloadFile(void* data) {
  Tarnwick::Memory::Free(data);
  return true;
}

// ---- The read position ---------------------------------------------------------------

int64_t HSFILERecord::GetCursor() const { return m_record ? m_record->position : -1; }

void HSFILERecord::SetCursor(int64_t position) {
  if (m_record) m_record->position = position;
}

// Method 2 counts from the end, 1 from the current position and any other value from the start.
int64_t SFileSetFilePointer(HSFILERecord* file, int64_t offset, uint32_t method) {
  int64_t base = 0;
  if (method == 2) {
    base = file->GetFileSize();
  } else if (method == 1) {
    base = file->GetCursor();
  }
  // A move before the start stops at 0, while one past the end is kept. In a 100-byte file, method
  // 2 with -30 gives 70, with -150 gives 0 and with 50 gives 150, where the next read reports end
  // of file.
  int64_t position = (offset < 0 && base < -offset) ? 0 : base + offset;
  file->SetCursor(position);
  return position;
}

// ---- The block entry of an open file ---------------------------------------------------

const Digest<16>& HSFILERecord::GetMD5() const { return m_record ? m_record->blockEntry.md5 : Digest<16>::k_invalid; }
uint32_t HSFILERecord::GetCrc() const { return m_record ? m_record->blockEntry.crc : 0; }
uint32_t HSFILERecord::GetFlags() const { return m_record ? m_record->blockEntry.flags : 0; }
int64_t HSFILERecord::GetFileCompressedSize() const {
  return m_record ? static_cast<int64_t>(m_record->blockEntry.storedSize) : -1;
}
uint64_t HSFILERecord::GetFileStartingLocation() const { return m_record ? m_record->blockEntry.position : 0; }
uint64_t HSFILERecord::GetFileTime() const { return m_record ? m_record->blockEntry.fileTime : 0; }
// A missing record or name gives an empty string instead of null, so the result can go straight
// into "%s" formats and string copies.
const char* HSFILERecord::GetActualName() const { return m_record && m_record->name ? m_record->name : ""; }

int64_t SFileGetFileSize(HSFILERecord* file) { return file->GetFileSize(); }
int64_t SFileGetFileSize(HSFILERecord* file, uint32_t*) { return file->GetFileSize(); }

bool SFileGetFileMD5(HSFILERecord* file, Digest<16>* md5) {
  *md5 = file->GetMD5();
  // The digest is written either way; false says that it is the k_invalid value.
  return *md5 != Digest<16>::k_invalid;
}

uint32_t SFileGetFileCrc(HSFILERecord* file) { return file->GetCrc(); }
int64_t SFileGetFileCompressedSize(HSFILERecord* file) { return file->GetFileCompressedSize(); }
// Gives the low 32 bits: a stored size of 4 GiB + 5 comes back as 5, and the -1 of a handle
// without a record as 0xFFFFFFFF.
uint32_t SFileGetFileCompressedSize(HSFILERecord* file, uint32_t*) {
  return static_cast<uint32_t>(file->GetFileCompressedSize());
}
uint32_t SFileGetMultiFileApproximateSize(HSFILERecord* file) {
  return static_cast<uint32_t>(file->GetFileCompressedSize());
}
uint32_t SFileGetFileFlags(HSFILERecord* file) { return file->GetFlags(); }
bool SFileFileIsCompressed(HSFILERecord* file) { return (file->GetFlags() & kBlockCompressed) != 0; }
uint64_t SFileGetFileStartingLocation(HSFILERecord* file) { return file->GetFileStartingLocation(); }

bool SFileGetFileTime(HSFILERecord* file, uint64_t* time) {
  *time = file->GetFileTime();
  return *time != 0;
}

bool SFileGetActualFileName(HSFILERecord* file, char* buffer, uint32_t size) {
  Tarnwick::String::Copy(buffer, file->GetActualName(), size);
  return true;
}

uint32_t SFileGetSectorSize(HSFILERecord* file) {
  KvlHandleRecord* record = file->get();
  return record && record->archive ? record->archive->options.sectorSize : 0;
}

bool SFileGetBadSectorList(HSFILERecord* file, std::vector<uint32_t>& sectors) {
  KvlHandleRecord* record = file->get();
  // Without a record or an error handler the answer is false and `sectors` is left untouched.
  return record && record->errorHandler && record->errorHandler->GetBadSectorList(sectors);
}

// ---- Sizes with interleaved MD5s -------------------------------------------------------

namespace {

// Counts 16 bytes for each chunk begun: 100000 stored bytes in chunks of 16384 make 7 chunks, so
// 112 bytes.
uint64_t InterleavedMD5s(int64_t storedSize, int32_t chunkSize) {
  if (chunkSize <= 0 || storedSize <= 0) return 0;
  return 16 * ((static_cast<uint64_t>(storedSize) + static_cast<uint64_t>(chunkSize) - 1) / chunkSize);
}

// Holds the archive a handle names, or the one it views.
struct ViewedArchive : ArchivePtr {
  explicit ViewedArchive(uint64_t archive) : ArchivePtr(archive) {
    if (get() && get()->parentHandle) Set(get()->parentHandle);
  }
};

}  // namespace

uint64_t SFileGetStreamedFileSize(uint64_t archive, uint32_t blockIndex) {
  ViewedArchive record(archive);
  if (!record) return 0;
  // The block count and the entries come from the tables, so these are loaded before the index is
  // checked.
  record->InitializeTables();
  if (blockIndex >= LoadedBlockCount(record.get())) return 0;
  const int64_t stored = static_cast<int64_t>(record->GetBlockEntry(blockIndex).storedSize);
  return static_cast<uint64_t>(stored) + InterleavedMD5s(stored, record->MD5ChunkSize());
}

// The size comes from the caller, so the tables are not needed; a size of zero or less gives 0.
uint64_t SFileGetInterleavedMd5Size(uint64_t archive, int64_t size) {
  ViewedArchive record(archive);
  return record ? InterleavedMD5s(size, record->MD5ChunkSize()) : 0;
}
