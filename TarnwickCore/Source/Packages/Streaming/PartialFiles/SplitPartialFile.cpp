// The split partial file: the data file at its final size, and the bit field
// in "<data path>.meta":
//
//   [0, 8)    "PARTIAL1"
//   [8, 16)   size
//   [16, 20)  file version
//   [20, 24)  chunk size
//   [24, +B)  the bit field
//
// Every write flushes the metadata, so the ".meta" file always says what
// the data file holds. As with the one-file layout only the lock holder
// writes.
#include "Packages/Streaming/PartialFiles/PartialFileState.h"

#include "Packages/Streaming/Layer/LowerStack.h"

#include "Tarnwick/Process.h"
#include "Tarnwick/Storage.h"

#include <algorithm>
#include <cstring>

namespace Tarnwick::Storage {

using namespace PartialFiles;

namespace {

constexpr char kMagic[8] = {'P', 'A', 'R', 'T', 'I', 'A', 'L', '1'};
constexpr int kHeaderBytes = 24;

// The narrowing is sound for sizes CreateShared accepts, as it turns away chunk counts that would
// not fit.
int32_t ChunksOf(int64_t size, int32_t chunkSize) {
  return static_cast<int32_t>(ChunksCovering(size, chunkSize));
}

}  // namespace

// Null output pointers are skipped, and without bits the header alone is checked. The outputs are
// filled before the bits are read, so they can hold values although the result is false.
bool SplitPartialFile::ReadMetaData(File::StreamRecord* record, int64_t* size, int32_t* chunkSize,
                                    int32_t* fileVersion, Util::BitField* bits) {
  uint8_t header[kHeaderBytes];
  int32_t count = kHeaderBytes;
  if (!record || !File::Read(record, header, 0, &count) || count != kHeaderBytes) return false;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
  const auto storedSize = static_cast<int64_t>(Read64(header + 8));
  const auto storedVersion = static_cast<int32_t>(Read32(header + 16));
  const auto storedChunk = static_cast<int32_t>(Read32(header + 20));
  if (storedSize < 0 || storedChunk <= 0) return false;
  if (size) *size = storedSize;
  if (chunkSize) *chunkSize = storedChunk;
  if (fileVersion) *fileVersion = storedVersion;
  if (!bits) return true;
  const int64_t chunks = (storedSize + storedChunk - 1) / storedChunk;
  // The stored header must describe as many chunks as the caller's field has bits, since the read
  // below fills exactly that field.
  if (chunks != bits->BitCount()) return false;
  count = bits->ByteCount();
  return File::Read(record, bits->Bits(), kHeaderBytes, &count) && count == bits->ByteCount();
}

bool SplitPartialFile::WriteMetaData(File::StreamRecord* record, Locking& lock, int64_t size, int32_t chunkSize,
                                     int32_t fileVersion, Util::BitField* bits) {
  // Without the lock, and with no stale lock to take over, nothing is written and the result is
  // still true: the metadata belongs to the holder. True is therefore no proof of a write.
  if (lock.IsReadOnly() && !(lock.IsOutOfDate(kLockStaleSeconds) && lock.Acquire())) return true;
  uint8_t header[kHeaderBytes];
  std::memcpy(header, kMagic, sizeof kMagic);
  Write64(header + 8, static_cast<uint64_t>(size));
  Write32(header + 16, static_cast<uint32_t>(fileVersion));
  Write32(header + 20, static_cast<uint32_t>(chunkSize));
  bool written = File::Write(record, header, 0, kHeaderBytes);
  // The write stands before the && so that it runs even if the header failed; the same goes for
  // SetEOF below.
  if (bits && bits->ByteCount() > 0) written = File::Write(record, bits->Bits(), kHeaderBytes, bits->ByteCount()) && written;
  // Cuts off what a longer bit field may have left behind, so the length equals MetaDataSize,
  // which CreateShared checks on opening.
  written = Streaming::LowerStack::SetEOF(record, MetaDataSize(bits)) && written;
  // Renews the lock file's date, which keeps a store that goes on writing from looking stale to
  // others.
  lock.Touch();
  return written;
}

SplitPartialFile::SplitPartialFile(int64_t size, int32_t chunkSize, int32_t fileVersion, Util::BitField* bits,
                                   File::StreamRecord* data, File::StreamRecord* meta)
    : PartialFileBase(size, chunkSize, fileVersion, bits), m_data(data), m_meta(meta) {
  m_path = data ? data->path : "";
  for (char& c : m_path) {
    if (c == '\\') c = '/';
  }
}

// Close has to run here, while the records and the lock are still there to write the last
// metadata.
SplitPartialFile::~SplitPartialFile() { Close(); }

SplitPartialFile* SplitPartialFile::CreateShared(const File::FileSystemPtr& stack, const char* path, int64_t size,
                                                 int32_t fileVersion, File::PreallocParms* params) {
  const int32_t chunkSize = s_Chunk_Size;
  // The limit leaves room to add 7 to the chunk count, as when rounding bits up to bytes, without
  // overflowing 32 bits.
  if (!path || !*path || size < 0 || chunkSize <= 0 || ChunksCovering(size, chunkSize) > INT32_MAX - 7) {
    return nullptr;
  }
  if (!Streaming::LowerStack::EnsureFileDirectoryExists(path)) return nullptr;
  const String::QuickFormat<1024> metaPath("%s.meta", path);
  Locking lock;
  // The result is not checked: without the lock the file is opened all the same, but its size is
  // left alone and metadata is written only after taking over a stale lock.
  lock.CreateLockFile(String::QuickFormat<1024>("%s.lock", path));

  const uint32_t dataMode = File::kOpenPreallocSlow | File::kOpenPreallocFast | File::kOpenAppend | File::kOpenRead |
                            File::kOpenWrite | File::kOpenReadShared | File::kOpenWriteRefresh;
  const uint32_t metaMode =
      File::kOpenAppend | File::kOpenRead | File::kOpenWrite | File::kOpenReadShared | File::kOpenWriteRefresh;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (params && params->outcome == File::kPreallocCancelled) break;
    File::StreamRecord* data = nullptr;
    File::StreamRecord* meta = nullptr;
    bool ready = File::Open(stack, path, dataMode, data);
    if (ready && FileLength(data) != size && !lock.IsReadOnly()) {
      File::PreallocParms local{};
      File::PreallocParms& prealloc = params ? *params : local;
      prealloc.size = size;
      ready = File::Preallocate(data, &prealloc) && Streaming::LowerStack::SetEOF(data, size);
    }
    // Has to be asked before the open, after which the file exists either way and a new one could
    // not be told from an old one.
    const bool metaExisted = ready && File::Exists(stack, metaPath) == File::kIsFile;
    ready = ready && File::Open(stack, metaPath, metaMode, meta);
    Util::BitField* bits = nullptr;
    if (ready) {
      const int32_t chunks = ChunksOf(size, chunkSize);
      bits = g_bitfieldFactory ? g_bitfieldFactory->GetTempLocality(chunks) : nullptr;
      ready = bits != nullptr;
      if (ready && (!metaExisted || FileLength(meta) != MetaDataSize(bits))) {
        ready = WriteMetaData(meta, lock, size, chunkSize, fileVersion, bits);
      }
    }
    if (ready) {
      // What the metadata file says is what the object knows, when it is of
      // this file; anything else starts empty.
      int64_t storedSize = 0;
      int32_t storedChunk = 0, storedVersion = 0;
      // Matching bit counts are not enough: with chunks of 100, sizes 250 and 260 both have 3
      // chunks, so size, version and chunk size are compared too. A failed read may also have left
      // part of its bytes in the bits.
      if (!ReadMetaData(meta, &storedSize, &storedChunk, &storedVersion, bits) || storedSize != size ||
          storedVersion != fileVersion || storedChunk != chunkSize) {
        bits->ClearAll();
      }
      // Up to here the bits were a temporary field; from here on the pointer names the one the
      // factory shares under this path.
      bits = g_bitfieldFactory->GetSharedLocality(path, bits->BitCount(), bits);
      ready = bits != nullptr;
    }
    if (ready) {
      auto* object = new SplitPartialFile(size, chunkSize, fileVersion, bits, data, meta);
      // The object gets the held lock and the local variable the object's empty one, so leaving
      // the function does not delete the lock file.
      object->lock.Swap(lock);
      return object;
    }
    // A failed attempt gives back what it opened before the pause, and the next one starts anew.
    // The lock is kept across attempts.
    if (bits) g_bitfieldFactory->ReleaseSharedLocality(bits);
    if (meta) File::Close(meta);
    if (data) File::Close(data);
    if (attempt + 1 < kOpenAttempts) Process::Sleep(g_openPausesMs[attempt].load());
  }
  return nullptr;  // the lock's destructor deletes the lock file
}

bool SplitPartialFile::Read(void* buffer, int64_t offset, int64_t length) {
  if (!m_data || offset < 0 || length < 0 || offset + length > size) return false;
  return IsAvailable(offset, length) && ReadAll(m_data, buffer, offset, length);
}

bool SplitPartialFile::Write(const void* data, int64_t offset, int32_t length) {
  if (!m_data || length <= 0 || offset < 0 || offset % chunkSize != 0 || offset + length > size) return false;
  // Whole chunks are required unless the write ends with the file. At size 250 and chunks of 100,
  // 50 bytes at offset 200 pass and 50 at offset 100 do not.
  if (length % chunkSize != 0 && offset + length != size) return false;
  if (lock.IsReadOnly() && !(lock.IsOutOfDate(kLockStaleSeconds) && lock.Acquire())) return false;
  // The bytes go first and the bits after, or a reader could find a chunk marked present before
  // its data is written.
  if (!File::Write(m_data, data, offset, length)) return false;
  {
    Lock::ScopedMutex hold(m_mutex.mutex);
    SetChunks(static_cast<int32_t>(offset / chunkSize), static_cast<int32_t>((offset + length - 1) / chunkSize));
  }
  return Flush();
}

bool SplitPartialFile::WriteUnaligned(const void* data, int64_t offset, int32_t length) {
  if (!m_data || length <= 0 || offset < 0 || offset + length > size) return false;
  if (lock.IsReadOnly() && !(lock.IsOutOfDate(kLockStaleSeconds) && lock.Acquire())) return false;
  if (!File::Write(m_data, data, offset, length)) return false;
  // Chunks that this write leaves unfinished keep their bits clear, so Read refuses them until
  // later pieces complete them.
  UpdateBitFieldUnaligned(offset, length);
  return Flush();
}

bool SplitPartialFile::WriteMetaDataLocked() {
  return WriteMetaData(m_meta, lock, size, chunkSize, fileVersion, bitField);
}

// Flushes the data before writing the metadata, so the bit field does not reach the file ahead of
// the chunks it lists. Without the lock the data flush is skipped and counts as done.
bool SplitPartialFile::Flush() {
  if (!m_data) return false;
  Lock::ScopedMutex hold(m_mutex.mutex);
  UpdateAllLocal();
  const bool flushed = lock.IsReadOnly() || File::Flush(m_data);
  return WriteMetaDataLocked() && flushed;
}

// The order matters: Flush needs the open files, the bits and the lock, and the lock file goes
// last, so another process cannot take the lock while these files are still open. A second call
// finds m_data null and just drops the lock.
bool SplitPartialFile::Close() {
  if (!m_data) {
    lock.CloseAndDelete();
    return true;
  }
  Flush();
  File::Close(m_meta);
  File::Close(m_data);
  m_meta = m_data = nullptr;
  {
    Lock::ScopedMutex hold(m_mutex.mutex);
    ReplaceBitField(nullptr);
  }
  lock.CloseAndDelete();
  return true;
}

// Compares paths without regard to case or slash style, as the constructor turned m_path to
// forward slashes; a null path is treated as empty.
bool SplitPartialFile::IsMatch(const char* path, int64_t fileSize, int32_t version) {
  Tarnwick::string given(path ? path : "");
  for (char& c : given) {
    if (c == '\\') c = '/';
  }
  return version == fileVersion && fileSize == size && String::EqualI(given.c_str(), m_path.c_str());
}

}  // namespace Tarnwick::Storage
