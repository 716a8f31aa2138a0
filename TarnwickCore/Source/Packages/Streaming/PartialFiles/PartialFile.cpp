// The one-file partial file: data, bit field and trailer in one file.
//
//   [0, size)               the file's data
//   [size, size + B)        the bit field, B = ceil(N / 8), N chunks
//   [size + B, + 24)        the trailer (`PartialTrailer`)
//
// The bit field is kept in memory and written where it changed at most every
// 28 to 32 seconds while chunks arrive, and whole at `Close` when it differs
// from what was read. Only the holder of the lock writes, data or bit field:
// an object without it reads and answers, and takes the lock over once the
// lock file has gone stale (its holder is gone), reading the bit field its
// holder left before it writes.
#include "Packages/Streaming/PartialFiles/PartialFileState.h"

#include "Packages/Streaming/Layer/LowerStack.h"

#include "Tarnwick/Process.h"
#include "Tarnwick/Storage.h"
#include "Tarnwick/Time.h"

#include <algorithm>
#include <cstring>

namespace Tarnwick::Storage {

using namespace PartialFiles;

namespace {

// Paths are kept and compared with forward slashes, so that the same file matches whichever
// separator the caller used. Null becomes an empty path.
Tarnwick::string UniversalPath(const char* path) {
  Tarnwick::string text(path ? path : "");
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// The chunk count of a file, when it fits a bit field.
bool ChunksOf(int64_t size, int32_t chunkSize, int32_t& chunks) {
  if (size < 0 || chunkSize <= 0) return false;
  const int64_t count = ChunksCovering(size, chunkSize);
  // Leaves room for the + 7 that rounds a bit count up to whole bytes, which would otherwise
  // overflow an int32_t. The bit field factories refuse counts past the same limit.
  if (count > INT32_MAX - 7) return false;
  chunks = static_cast<int32_t>(count);
  return true;
}

// A new bit field of the factory for the path: empty, or with every bit set.
Util::BitField* NewBitField(const char* path, int32_t chunks, bool allSet) {
  // There is no factory after ShutdownLocalityMap, hence the check. GetSharedLocality takes the
  // temporary over whether it succeeds or not, so nothing is freed here. With the shared factory,
  // a region that already exists keeps its own bits, and the result may then differ from what was
  // asked for.
  if (!g_bitfieldFactory) return nullptr;
  Util::BitField* temporary = g_bitfieldFactory->GetTempLocality(chunks);
  if (!temporary) return nullptr;
  if (allSet) {
    for (int32_t chunk = 0; chunk < chunks; ++chunk) temporary->Set(chunk);
  }
  return g_bitfieldFactory->GetSharedLocality(path, chunks, temporary);
}

// Clears the bits past the last chunk in the last byte.
void ClearUnusedBits(Util::BitField* bits) {
  const int32_t count = bits->BitCount();
  // For 10 chunks the last byte holds 2 used bits, so byte 1 is masked with binary 11. A multiple
  // of 8 must be skipped: it has no unused bits, and the index would be one past the end.
  if (count & 7) bits->Bits()[count >> 3] &= static_cast<uint8_t>((1u << (count & 7)) - 1);
}

Util::Digest<16> DigestOf(const Util::BitField* bits) {
  Util::Digest<16> digest{};
  if (bits) Util::MD5::Hash(digest, bits->Bits(), static_cast<uint32_t>(bits->ByteCount()));
  return digest;
}

}  // namespace

// ---- The trailer --------------------------------------------------------------------

bool PartialTrailer::Parse(const uint8_t* bytes) {
  // The layout is magic at 0, format version at 4, file version at 8, 64-bit size at 12 and chunk
  // size at 20, 24 bytes in all. Format writes the same offsets, so the two must change together.
  // The chunk size must be positive because it is used as a divisor.
  if (Read32(bytes) != kMagic || static_cast<int32_t>(Read32(bytes + 4)) != kFormatVersion) {
    return false;
  }
  fileVersion = static_cast<int32_t>(Read32(bytes + 8));
  size = static_cast<int64_t>(Read64(bytes + 12));
  chunkSize = static_cast<int32_t>(Read32(bytes + 20));
  return chunkSize > 0 && size >= 0;
}

void PartialTrailer::Format(uint8_t* bytes) const {
  Write32(bytes, kMagic);
  Write32(bytes + 4, static_cast<uint32_t>(kFormatVersion));
  Write32(bytes + 8, static_cast<uint32_t>(fileVersion));
  Write64(bytes + 12, static_cast<uint64_t>(size));
  Write32(bytes + 20, static_cast<uint32_t>(chunkSize));
}

// This and the two overloads below judge the trailer bytes alone; the bit field is not looked at.
// Null gives false.
bool PartialFile::IsValidHeader(const uint8_t* trailer) {
  PartialTrailer parsed;
  return trailer && parsed.Parse(trailer);
}

bool PartialFile::IsValidHeader(const uint8_t* trailer, int64_t size) {
  PartialTrailer parsed;
  return trailer && parsed.Parse(trailer) && parsed.size == size;
}

bool PartialFile::IsValidHeader(const uint8_t* trailer, int64_t size, int32_t fileVersion) {
  PartialTrailer parsed;
  return trailer && parsed.Parse(trailer) && parsed.size == size && parsed.fileVersion == fileVersion;
}

// Each output is optional. Without bits only the trailer is checked; with bits the field is loaded
// too, and the caller then owns it and must give it back to the factory. On failure, bits is null
// and the other outputs are left untouched.
bool PartialFile::ParseFileFromHeader(File::StreamRecord* record, Util::BitField** bits, int32_t* chunkSize,
                                      int64_t* size, int32_t* fileVersion) {
  if (bits) *bits = nullptr;
  if (!record || !g_bitfieldFactory) return false;
  const int64_t length = FileLength(record);
  uint8_t bytes[PartialTrailer::kBytes];
  PartialTrailer trailer;
  if (length < PartialTrailer::kBytes || !ReadAll(record, bytes, length - PartialTrailer::kBytes, sizeof bytes) ||
      !trailer.Parse(bytes)) {
    return false;
  }
  if (bits) {
    int32_t chunks = 0;
    if (!ChunksOf(trailer.size, trailer.chunkSize, chunks)) return false;
    // A size of 1000 with chunks of 100 gives 10 chunks and (10 + 7) / 8 = 2 bytes, so the file
    // must be exactly 1000 + 2 + 24 = 1026 bytes long.
    const int64_t fieldBytes = (int64_t{chunks} + 7) / 8;
    // The bit field must fill the file between the data and the trailer.
    if (trailer.size > length || length - PartialTrailer::kBytes - trailer.size != fieldBytes) return false;
    Util::BitField* field = g_bitfieldFactory->GetTempLocality(chunks);
    if (!field) return false;
    // The bits are read into the temporary field, so that other processes sharing the region
    // cannot see a half-read map.
    if (!ReadAll(record, field->Bits(), trailer.size, fieldBytes)) {
      g_bitfieldFactory->ReleaseSharedLocality(field);
      return false;
    }
    // Digests and merges work on whole bytes, so stray bits past the last chunk must not get in.
    ClearUnusedBits(field);
    field = g_bitfieldFactory->GetSharedLocality(record->path, chunks, field);
    // The temporary was handed over to the factory even when this is null, so there is nothing
    // left to release.
    if (!field) return false;
    *bits = field;
  }
  if (chunkSize) *chunkSize = trailer.chunkSize;
  if (size) *size = trailer.size;
  if (fileVersion) *fileVersion = trailer.fileVersion;
  return true;
}

bool PartialFile::FileHasPartHeader(File::StreamRecord* record) {
  return ParseFileFromHeader(record, nullptr, nullptr, nullptr, nullptr);
}

// Checks a partial file that begins at start inside the record. Despite its name, end is compared
// with the trailer's size, so it is the length of the data and not a position. With start 512, end
// 1000 and 10 chunks, the record must be 512 + 1000 + 2 + 24 = 1538 bytes long.
bool PartialFile::FileIsCompletePartialFile(File::StreamRecord* record, int64_t start, int64_t end) {
  if (!record || start < 0 || end < 0) return false;
  const int64_t length = FileLength(record);
  uint8_t bytes[PartialTrailer::kBytes];
  PartialTrailer trailer;
  if (length < start + PartialTrailer::kBytes ||
      !ReadAll(record, bytes, length - PartialTrailer::kBytes, sizeof bytes) || !trailer.Parse(bytes) ||
      trailer.size != end) {
    return false;
  }
  int32_t chunks = 0;
  if (!ChunksOf(trailer.size, trailer.chunkSize, chunks)) return false;
  const int64_t fieldBytes = (int64_t{chunks} + 7) / 8;
  if (length - PartialTrailer::kBytes - fieldBytes != start + end) return false;
  Tarnwick::string field(static_cast<size_t>(fieldBytes), '\0');
  if (!ReadAll(record, field.data(), start + end, fieldBytes)) return false;
  for (int32_t chunk = 0; chunk < chunks; ++chunk) {
    // Bits count from the lowest of each byte: chunk 10 is bit 2 of byte 1. One missing chunk is
    // enough to refuse; a file of size 0 has none and passes.
    if (!((static_cast<uint8_t>(field[static_cast<size_t>(chunk >> 3)]) >> (chunk & 7)) & 1)) return false;
  }
  return true;
}

bool PartialFile::IsMatch(File::StreamRecord* record, int64_t size, int32_t fileVersion) {
  int64_t trailerSize = 0;
  int32_t trailerVersion = 0;
  return ParseFileFromHeader(record, nullptr, nullptr, &trailerSize, &trailerVersion) && trailerSize == size &&
         trailerVersion == fileVersion;
}

// ---- Making one ---------------------------------------------------------------------------

PartialFile::PartialFile(int64_t size, int32_t fileVersion, File::StreamRecord* data, const File::PreallocParms* params)
    : PartialFileBase(size, s_Chunk_Size, fileVersion, nullptr), m_data(data) {
  // No bit field exists yet at this point. CreateShared gets one through ParseFile, and
  // CreatePartialFile installs its own.
  m_path = UniversalPath(data ? data->path : "");
  {
    Lock::ScopedMutex hold(m_mutex.mutex);
    // Starting the clock now keeps the first Write from finding a flush overdue.
    m_lastFlushMs = Time::Milliseconds();
  }
  InitPreallocateParams(params);
}

PartialFile::~PartialFile() {
  // An object from CreatePartialFile does not close itself, so its owner must call Close if
  // changed bits are to reach the disk.
  if (m_closeOnDestroy && m_open) Close();
}

void PartialFile::InitPreallocateParams(const File::PreallocParms* params) {
  if (params) {
    m_prealloc = *params;
  } else {
    m_prealloc = File::PreallocParms{};
    m_prealloc.outcome = File::kPreallocOpenFailed;
    m_prealloc.chunkSize = 1'000'000;
    m_prealloc.flag = 0;
  }
  // The size to reserve covers the bit field and the trailer as well as the data. It depends on
  // the chunk count, so ParseFile calls this again once it has settled the chunk size.
  m_prealloc.size = size + BitFieldBytesOf(ChunkCount()) + PartialTrailer::kBytes;
}

PartialFile* PartialFile::CreateShared(const char* path, int64_t size, int32_t fileVersion,
                                       File::PreallocParms* params) {
  return CreateShared(File::GetFilesystem<false>(), path, size, fileVersion, params);
}

PartialFile* PartialFile::CreateShared(const File::FileSystemPtr& stack, const char* path, int64_t size,
                                       int32_t fileVersion, File::PreallocParms* params) {
  int32_t chunks = 0;
  if (!path || !*path || !ChunksOf(size, s_Chunk_Size, chunks)) return nullptr;
  if (!Streaming::LowerStack::EnsureFileDirectoryExists(path)) return nullptr;
  Locking lock;
  lock.CreateLockFile(String::QuickFormat<1024>("%s.lock", path));  // without it: read-only

  const bool sparse = params && params->flag;
  // Remembers how deep the error stack is, so that the check after a failed attempt looks only at
  // records pushed during this call.
  const int32_t depth = ErrorDepth();
  PartialFile* object = nullptr;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (params && params->outcome == File::kPreallocCancelled) break;
    File::StreamRecord* record = nullptr;
    const uint32_t mode = File::kOpenPreallocSlow | File::kOpenPreallocFast | File::kOpenAppend |
                          File::kOpenRead | File::kOpenWrite | File::kOpenReadShared | File::kOpenWriteRefresh;
    if (File::Open(stack, path, mode, record)) {
      object = new PartialFile(size, fileVersion, record, params);
      // The object needs the lock before ParseFile, which writes to the file only when it holds
      // it.
      object->lock.Swap(lock);
      // Only an empty file is marked sparse here, and before ParseFile gives it its length. With
      // the flag set, ParseFile skips preallocation too.
      if (sparse && FileLength(record) == 0 && !object->lock.IsReadOnly()) File::SetSparseFile(record, true);
      if (object->ParseFile()) break;
      // Hands the outcome back to the caller; it also lets the check at the top of the loop stop
      // after a cancelled preallocation.
      if (params) params->outcome = object->m_prealloc.outcome;
      object->lock.Swap(lock);  // the lock outlives a failed attempt
      delete object;
      object = nullptr;
      // A record of the storage system says why: another attempt would fail
      // the same way.
      if (PushedSince(depth, Debug::kCategoryStorage)) break;
    }
    // Pauses between attempts but not after the last one.
    if (attempt + 1 < kOpenAttempts) Process::Sleep(g_openPausesMs[attempt].load());
  }
  if (!object) return nullptr;  // the lock's destructor deletes the lock file
  if (sparse && !object->lock.IsReadOnly()) object->ConvertToSparseAndZeroFill();
  return object;
}

// Wraps a record that the caller has already opened. With create, the whole current length counts
// as data and no chunk is marked as present by this object; nothing is written to disk. Otherwise
// size, version, chunk size and bits come from the trailer, and a file without a valid one gives
// null.
PartialFile* PartialFile::CreatePartialFile(File::StreamRecord* record, bool create, bool lock) {
  if (!record) return nullptr;
  int64_t size = 0;
  int32_t chunkSize = s_Chunk_Size, fileVersion = 0;
  Util::BitField* bits = nullptr;
  if (create) {
    size = FileLength(record);
    int32_t chunks = 0;
    if (!ChunksOf(size, chunkSize, chunks) || !(bits = NewBitField(record->path, chunks, false))) return nullptr;
  } else if (!ParseFileFromHeader(record, &bits, &chunkSize, &size, &fileVersion)) {
    return nullptr;
  }
  auto* object = new PartialFile(size, fileVersion, record, nullptr);
  // The constructor assumed the default chunk size. The real one must be in place before the bit
  // field goes in, so that both speak of the same chunks.
  object->chunkSize = chunkSize;
  // The record stays the caller's: Close will not close it.
  object->m_closeOnDestroy = false;
  {
    Lock::ScopedMutex hold(object->m_mutex.mutex);
    object->ReplaceBitField(bits);
    object->m_bitFieldDigest = DigestOf(bits);
    object->UpdateAllLocal();
  }
  if (lock) object->lock.CreateLockFile(String::QuickFormat<1024>("%s.lock", record->path));
  return object;
}

// Takes over the bit field on disk when its trailer matches this size and version, and otherwise
// starts with a fresh one and lays the file out anew. A file exactly as long as the data has no
// room for a trailer and is not searched for one.
bool PartialFile::ParseFile() {
  const int64_t length = FileLength(m_data);
  if (length < 0) return false;
  if (length != size) {
    Util::BitField* bits = nullptr;
    int32_t trailerChunk = 0, trailerVersion = 0;
    int64_t trailerSize = 0;
    if (ParseFileFromHeader(m_data, &bits, &trailerChunk, &trailerSize, &trailerVersion)) {
      if (trailerSize == size && trailerVersion == fileVersion) {
        chunkSize = trailerChunk;
        Lock::ScopedMutex hold(m_mutex.mutex);
        ReplaceBitField(bits);
        // The digest of the field as loaded is what Close compares with to decide whether anything
        // must be written.
        m_bitFieldDigest = DigestOf(bits);
        UpdateAllLocal();
        return true;
      }
      g_bitfieldFactory->ReleaseSharedLocality(bits);
    }
  }
  // Nothing usable here: a new file, another file's trailer, or a file of
  // the right length but without a trailer, whose bytes nothing vouches for.
  // Every chunk is fetched again.
  chunkSize = s_Chunk_Size;
  Util::BitField* fresh = NewBitField(m_path.c_str(), ChunkCount(), false);
  if (!fresh) return false;
  {
    Lock::ScopedMutex hold(m_mutex.mutex);
    ReplaceBitField(fresh);
    m_bitFieldDigest = DigestOf(fresh);
    UpdateAllLocal();
  }
  // Without the lock the object is still usable, but the file is left as it is.
  if (lock.IsReadOnly()) return true;
  InitPreallocateParams(&m_prealloc);
  if (!m_prealloc.flag && length < m_prealloc.size) {
    if (!File::Preallocate(m_data, &m_prealloc)) return false;
  }
  return RebuildHeader();
}

// Lays out everything behind the data: exact length, whole bit field, trailer, then a flush. The
// length must be exact because readers look for the trailer in the last 24 bytes. The chain stops
// at the first failure, and the trailer is written after the bit field it describes.
bool PartialFile::RebuildHeader() {
  if (lock.IsReadOnly()) return false;
  const int32_t chunks = ChunkCount();
  const int64_t total = size + BitFieldBytesOf(chunks) + PartialTrailer::kBytes;
  bool written = FileLength(m_data) == total || Streaming::LowerStack::SetEOF(m_data, total);
  written = written && WriteOnDiskBitField(0, std::max(chunks - 1, 0)) && WriteHeader(false) && File::Flush(m_data);
  if (!written) {
    // The last error is read before anything is added to the stack. The storage category of these
    // records is what makes CreateShared give up instead of trying again.
    if (File::GetLastError() == File::kErrorNoSpace) {
      File::AddToLastErrorStack(File::kErrorNoSpace, "Failed to create data archive - Insufficient disk space",
                                Debug::kCategoryStorage);
    }
    File::AddToLastErrorStack(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk",
                              Debug::kCategoryStorage);
    return false;
  }
  // The whole field has just been written, so no range is left waiting.
  Lock::ScopedMutex hold(m_mutex.mutex);
  m_dirtyFirst = m_dirtyLast = -1;
  return true;
}

void PartialFile::ConvertToSparseAndZeroFill() {
  File::FileInfo info;
  if (!File::GetFileInfo(m_data, &info)) return;
  // A file that takes up less space than its length already has holes and is left alone.
  if (info.size > 0 && info.localSize < info.size) return;
  char cwd[File::kPathBufferSize];
  if (!File::GetWorkingDirectory(cwd, sizeof cwd)) return;
  cwd[std::min<size_t>(3, String::Length(cwd))] = '\0';
  if (!File::CheckSparseFileSupport(cwd)) return;
  File::SetSparseFile(m_data, false);
  for (int64_t offset = 0; offset < size;) {
    RangeInfo range;
    if (GetNextUnavailableRange(offset, size - offset, range) || range.size <= 0) break;
    File::SetSparseRange(m_data, range.offset, range.size);
    // The next search begins one chunk past the range: with chunks of 100 bytes and a range from
    // 200 to 500, it begins at 600. This counts on each range running up to a chunk that is
    // present.
    offset = range.offset + range.size + chunkSize;
  }
}

// ---- Locking for writes --------------------------------------------------------------------

bool PartialFile::LockForWriting() {
  // The first check spares a lock holder the mutex. It is repeated under the mutex because another
  // thread may have taken the lock over in the meantime. The mutex stays held through
  // RebuildHeader, which takes it again, so it must allow that to the same thread.
  if (!lock.IsReadOnly()) return true;
  // One writing thread takes the lock over; the others wait for it.
  Lock::ScopedMutex hold(m_mutex.mutex);
  if (!lock.IsReadOnly()) return true;
  if (!lock.IsOutOfDate(kLockStaleSeconds) || !lock.Acquire()) return false;
  // The previous holder's chunks count too: what it wrote is taken in
  // before this object writes the bit field over it.
  Util::BitField* onDisk = nullptr;
  int32_t diskChunk = 0, diskVersion = 0;
  int64_t diskSize = 0;
  if (ParseFileFromHeader(m_data, &onDisk, &diskChunk, &diskSize, &diskVersion)) {
    if (diskSize == size && diskVersion == fileVersion && diskChunk == chunkSize && bitField &&
        onDisk->ByteCount() == bitField->ByteCount()) {
      // Merging with OR only adds chunks: 0011 and 0110 give 0111. The chunk size must match
      // first, as otherwise the same bit would stand for different bytes.
      for (int32_t i = 0; i < bitField->ByteCount(); ++i) bitField->Bits()[i] |= onDisk->Bits()[i];
      UpdateAllLocal();
    }
    g_bitfieldFactory->ReleaseSharedLocality(onDisk);
  }
  if (FileLength(m_data) != size + BitFieldBytesOf(ChunkCount()) + PartialTrailer::kBytes) return RebuildHeader();
  return true;
}

// ---- Reading and writing -------------------------------------------------------------------

bool PartialFile::Read(void* buffer, int64_t offset, int64_t length) {
  if (!m_open || offset < 0 || length < 0 || offset + length > size) return false;
  // There are no partial reads: unless the whole range is available, the call fails and leaves the
  // buffer alone.
  if (!IsAvailable(offset, length)) return false;
  return ReadAll(m_data, buffer, offset, length);
}

bool PartialFile::Write(const void* data, int64_t offset, int32_t length) {
  if (!m_open || length <= 0 || offset < 0 || offset % chunkSize != 0 || offset + length > size) return false;
  // A bit vouches for a whole chunk, so only the last chunk of the file may be short. With chunks
  // of 100 and a size of 250, 50 bytes at 200 are accepted and 50 bytes at 0 are refused.
  if (length % chunkSize != 0 && offset + length != size) return false;
  if (!LockForWriting()) return false;
  // The data goes to disk before its bits are set, so that no reader is told of a chunk whose
  // bytes are not there yet.
  if (!WriteAll(m_data, data, offset, length)) return false;
  bool flushDue;
  {
    Lock::ScopedMutex hold(m_mutex.mutex);
    // Both ends are inclusive: 150 bytes at offset 100 with chunks of 100 cover chunks 1 to 2.
    SetChunks(static_cast<int32_t>(offset / chunkSize), static_cast<int32_t>((offset + length - 1) / chunkSize));
    const uint32_t waited = Time::Milliseconds() - m_lastFlushMs;
    // The offset adds 0 to 4095 ms to the wait, which spreads the flushes of different writes:
    // offset 5000 gives 28,904 ms.
    flushDue = waited >= 28'000 + static_cast<uint32_t>(offset % 4096);
  }
  // The result is ignored because the data itself is written. A failed flush keeps its range
  // marked and is tried again after another full wait.
  if (flushDue) Flush();
  return true;
}

// Accepts a range that starts or ends inside a chunk, and leaves it to UpdateBitFieldUnaligned to
// settle the bits. The flush timer is not checked here.
bool PartialFile::WriteUnaligned(const void* data, int64_t offset, int32_t length) {
  if (!m_open || length <= 0 || offset < 0 || offset + length > size) return false;
  if (!LockForWriting() || !WriteAll(m_data, data, offset, length)) return false;
  UpdateBitFieldUnaligned(offset, length);
  return true;
}

// One range stands for all changes, with -1 for none. Marking 3 to 5 and then 10 to 12 gives 3 to
// 12; rewriting the unchanged bits in between does no harm.
void PartialFile::MarkDirty(int32_t first, int32_t last) {
  Lock::ScopedMutex hold(m_mutex.mutex);
  m_dirtyFirst = m_dirtyFirst < 0 ? first : std::min(m_dirtyFirst, first);
  m_dirtyLast = std::max(m_dirtyLast, last);
}

bool PartialFile::Flush() {
  int32_t first, last;
  {
    Lock::ScopedMutex hold(m_mutex.mutex);
    first = m_dirtyFirst;
    last = m_dirtyLast;
    // The range is cleared before the write, so that chunks marked while it runs form a new range
    // and are not lost. If the write fails, MarkDirty joins the old range with whatever came in
    // since.
    m_dirtyFirst = m_dirtyLast = -1;
    m_lastFlushMs = Time::Milliseconds();
  }
  if (first < 0) return true;
  if (WriteOnDiskBitField(first, last)) return true;
  MarkDirty(first, last);  // still to be written
  return false;
}

bool PartialFile::WriteOnDiskBitField(int32_t first, int32_t last) {
  if (lock.IsReadOnly() && lock.IsOutOfDate(kLockStaleSeconds)) LockForWriting();
  // An object that could not get the lock has nothing to write, and that counts as success.
  if (lock.IsReadOnly()) return true;
  // The bytes are written under the store's mutex, so that writers on two
  // threads cannot leave an older copy of a byte on disk after a newer one.
  Lock::ScopedMutex hold(m_mutex.mutex);
  if (!bitField || bitField->ByteCount() == 0) return true;
  // The clamp needs at least one bit, which the check for an empty field above ensures.
  first = std::clamp(first, 0, bitField->BitCount() - 1);
  last = std::clamp(last, first, bitField->BitCount() - 1);
  int64_t offset = 0;
  int32_t count = 0;
  const uint8_t* from = bitField->Ptr(first, last, offset, count);
  // The offset counts from the start of the bit field, which lies directly behind the data.
  if (!WriteAll(m_data, from, size + offset, count)) return false;
  lock.Touch();
  return true;
}

// The trailer goes right behind the bit field. RebuildHeader passes false because it flushes once
// itself, after all its writes.
bool PartialFile::WriteHeader(bool flush) {
  if (lock.IsReadOnly()) return false;
  PartialTrailer trailer;
  trailer.fileVersion = fileVersion;
  trailer.size = size;
  trailer.chunkSize = chunkSize;
  uint8_t bytes[PartialTrailer::kBytes];
  trailer.Format(bytes);
  if (!WriteAll(m_data, bytes, size + BitFieldBytesOf(ChunkCount()), sizeof bytes)) return false;
  return !flush || File::Flush(m_data);
}

// A second call returns false and does nothing. The object ends up closed even when the last write
// fails; only the return value tells of it. Afterwards Read and Write refuse.
bool PartialFile::Close() {
  if (!m_open) return false;
  bool flushed = true;
  if (!lock.IsReadOnly()) {
    bool changed;
    {
      Lock::ScopedMutex hold(m_mutex.mutex);
      changed = DigestOf(bitField) != m_bitFieldDigest;
    }
    if (changed) {
      MarkDirty(0, std::max(ChunkCount() - 1, 0));
      flushed = Flush() && File::Flush(m_data);
    }
  }
  if (m_closeOnDestroy) File::Close(m_data);
  m_open = false;
  return flushed;
}

bool PartialFile::IsMatch(const char* path, int64_t fileSize, int32_t version) {
  return version == fileVersion && fileSize == size && String::EqualI(UniversalPath(path).c_str(), m_path.c_str());
}

// ---- Whole-map changes ---------------------------------------------------------------------

void PartialFile::SetAllLocal() {
  RebuildLocalityMap(true);
  m_allLocalWritten = true;
}

// Changes only the value in memory; the trailer on disk keeps the old version until WriteHeader
// runs.
void PartialFile::SetVersion(int32_t version) { fileVersion = version; }

void PartialFile::RebuildLocalityMap(bool allSet) {
  Util::BitField* bits = NewBitField(m_path.c_str(), ChunkCount(), allSet);
  // If no new field can be had, the old one stays in place and nothing is marked.
  if (!bits) return;
  {
    Lock::ScopedMutex hold(m_mutex.mutex);
    ReplaceBitField(bits);
    UpdateAllLocal();
  }
  // Nothing is written here: the whole field is marked and goes to disk with the next Flush.
  MarkDirty(0, std::max(ChunkCount() - 1, 0));
}

// Sets the length only, counted from the start of the file. No bit field or trailer is written.
bool ExtendPartFileSize(File::StreamRecord* record, int64_t size) {
  return record && File::SetEOF(record, size, File::kFromStart);
}

}  // namespace Tarnwick::Storage
