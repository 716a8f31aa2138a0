// What both partial-file layouts share: the chunk arithmetic over the bit
// field, the tracker of partly written chunks, and the lock file.
//
// Every read and change of the bit field, the all-local flag and the
// present count happens under the store's mutex: the reading threads scan
// it while the storage thread sets bits. The scans skip whole bytes of set
// bits, so asking about a range of a large file costs a pass over its
// bit-field bytes, not over its chunks one by one.
#include "Packages/Streaming/PartialFiles/PartialFileState.h"

#include "Packages/Streaming/Layer/LowerStack.h"
#include "System/File/PosixLayer.h"

#include "Tarnwick/Storage.h"
#include "Tarnwick/Time.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace Tarnwick::Storage {

namespace PartialFiles {
// Eleven attempts leave ten gaps between them, so a series that sleeps only between attempts never
// uses the last entry; the ten before it add up to 55.6 seconds.
std::atomic<uint32_t> g_openPausesMs[kOpenAttempts] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};
}  // namespace PartialFiles

namespace {

// Whether every bit from first to last (inclusive) of the bytes is set.
bool AllBitsSet(const uint8_t* bytes, int64_t first, int64_t last) {
  // Bits count from the low end of each byte. For first 3 and last 20, this loop tests bits 3 to
  // 7, the byte loops test byte 1 whole, and the tail loop tests bits 16 to 20.
  int64_t bit = first;
  while (bit <= last && (bit & 7)) {
    if (!((bytes[bit >> 3] >> (bit & 7)) & 1)) return false;
    ++bit;
  }
  // Whole bytes, eight at a time where they line up.
  int64_t byte = bit >> 3;
  const int64_t endByte = (last + 1) >> 3;  // bytes wholly inside the range end here
  for (; byte + 8 <= endByte; byte += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + byte, sizeof word);
    if (word != ~uint64_t{0}) return false;
  }
  for (; byte < endByte; ++byte) {
    if (bytes[byte] != 0xFF) return false;
  }
  // The max matters when the range ends inside the byte where it began: for bits 9 to 12 the first
  // loop stops at 13, while endByte << 3 is 8 and would go back before the range.
  for (bit = std::max(bit, endByte << 3); bit <= last; ++bit) {
    if (!((bytes[bit >> 3] >> (bit & 7)) & 1)) return false;
  }
  return true;
}

}  // namespace

// ---- Partly written chunks ---------------------------------------------------------

PartialBlock::PartialBlock(const char* path, int64_t fileSize, uint32_t chunkSize)
    : chunkSize_(chunkSize), path_(path ? path : "") {
  const int64_t chunks = PartialFiles::ChunksCovering(fileSize, chunkSize);
  chunkCount_ = static_cast<uint32_t>(chunks);
  // The last chunk holds what the others leave: a size of 250 with chunks of 100 gives 3 chunks
  // and a last one of 50.
  lastChunkSize_ = chunks ? static_cast<uint32_t>(fileSize - (chunks - 1) * chunkSize) : 0;
  // The path is the key into the kept counts, so both slash styles must lead to the same entry.
  for (char& c : path_) {
    if (c == '\\') c = '/';
  }
  Lock::ScopedMutex hold(s_listmap.mutex.mutex);
  // The counts an earlier object left for this path move into this one. The entry is erased, so
  // while this object lives the counts have one home, and the destructor puts them back.
  if (auto kept = s_listmap.entries.find(path_); kept != s_listmap.entries.end()) {
    received_.insert(kept->second.begin(), kept->second.end());
    s_listmap.entries.erase(kept);
  }
}

// Hands the unfinished counts back to the shared table, replacing what is stored for the path
// rather than merging, so that a later object for the same file can go on from them.
PartialBlock::~PartialBlock() {
  if (received_.empty()) return;
  Lock::ScopedMutex hold(s_listmap.mutex.mutex);
  BlockMapContainer::ChunkBytes& kept = s_listmap.entries[path_];
  kept.clear();
  kept.insert(received_.begin(), received_.end());
}

// Adds to the chunk's byte count and returns true once it reaches the chunk's full size. The entry
// is then erased, so the map holds unfinished chunks and a later call for the same chunk starts
// from zero.
bool PartialBlock::SetPartial(uint32_t chunk, uint32_t bytes) {
  uint32_t& received = received_[chunk];
  received += bytes;
  // The last chunk is complete at its own shorter size; measured against the full chunk size it
  // might never finish.
  const uint32_t full = chunk + 1 == chunkCount_ ? lastChunkSize_ : chunkSize_;
  if (received < full) return false;
  received_.erase(chunk);
  return true;
}

// Empties the table of kept counts. Blocks still alive hold their counts themselves, and one
// destroyed after this with counts left enters them again.
void PartialBlock::Shutdown() {
  Lock::ScopedMutex hold(s_listmap.mutex.mutex);
  s_listmap.entries.clear();
}

// ---- The lock file ----------------------------------------------------------------------

PartialFileBase::Locking::~Locking() { CloseAndDelete(); }

// Opens the file and then locks its descriptor; both must succeed before m_record is set, and a
// set m_record is what marks the lock as held. A repeated call while holding it returns the same
// record.
File::StreamRecord* PartialFileBase::Locking::CreateLockFile(const char* name) {
  // The name is stored even if the attempt fails, because Acquire uses it to try again later.
  m_name = name ? name : "";
  if (File::StreamRecord* held = m_record.load()) return held;
  File::StreamRecord* record = nullptr;
  const uint32_t mode = File::kOpenCreateTruncate | File::kOpenRead | File::kOpenWrite;
  if (File::Open(Streaming::LowerStack::Get(), m_name.c_str(), mode, record)) {
    if (System_File::Stacked::InternalLockFile(record->fd)) {
      m_record = record;
      return m_record;
    }
    // The file is closed but not deleted, since it may be the one another holder has locked.
    File::Close(record);
  }
  File::AddToLastErrorStack(3, String::QuickFormat<1024>("%s - Fail to create lock: %s", "CreateLockFile", m_name.c_str()),
                            Debug::kCategoryLockFiles);
  File::SetLastError(3);
  return nullptr;
}

bool PartialFileBase::Locking::Acquire() {
  if (m_record.load()) return true;
  return !m_name.empty() && CreateLockFile(m_name.c_str()) != nullptr;
}

// A lock held by this object is not out of date, and a lock file whose information cannot be had
// counts as out of date. Otherwise the age decides, which Touch resets.
bool PartialFileBase::Locking::IsOutOfDate(uint32_t seconds) const {
  if (m_record.load()) return false;
  File::FileInfo info;
  if (!File::GetFileInfo(Streaming::LowerStack::Get(), m_name.c_str(), &info)) return true;
  // The file system's own clock dates the file.
  const int64_t now = Time::FromUnixTime64(static_cast<int64_t>(std::time(nullptr)));
  const int64_t age = now - info.times[1];
  constexpr int64_t kSecond = 1'000'000'000;
  // std::time gives whole seconds, so a file written at 1000.6 can be compared with a now of 1000
  // and seem 0.6 seconds young of zero; up to one second of that is accepted. A date further in
  // the future counts as out of date, or it would block a takeover until the clock caught up.
  return age > int64_t{seconds} * kSecond || age < -kSecond;
}

void PartialFileBase::Locking::Touch() {
  if (File::StreamRecord* held = m_record.load()) {
    File::SetFileModTime(held, Time::FromUnixTime64(static_cast<int64_t>(std::time(nullptr))));
  }
}

void PartialFileBase::Locking::CloseAndDelete() {
  // The exchange gives the record to one caller, so a second call, such as the destructor's after
  // an explicit close, finds null and does nothing.
  File::StreamRecord* held = m_record.exchange(nullptr);
  if (!held) return;
  // The name goes while the lock is still held: whoever opens it afterwards
  // makes a new file and may lock that one.
  Streaming::LowerStack::Delete(m_name.c_str());
  File::Close(held);
}

// The name must travel with the record, because CloseAndDelete deletes by name. The exchange takes
// several steps, so neither object may be in use by another thread meanwhile.
void PartialFileBase::Locking::Swap(Locking& other) {
  other.m_record.store(m_record.exchange(other.m_record.load()));
  std::swap(m_name, other.m_name);
}

// ---- The base -------------------------------------------------------------------------------

PartialFileBase::PartialFileBase(int64_t size, int32_t chunkSize, int32_t fileVersion, Util::BitField* bitField)
    : size(size), chunkSize(chunkSize > 0 ? chunkSize : s_Chunk_Size), fileVersion(fileVersion), bitField(bitField) {
  Lock::ScopedMutex hold(m_mutex.mutex);
  UpdateAllLocal();
}

// Deleting the partial block sends its counts back to the shared table, which takes the table's
// mutex inside the store's. Code that needs both must keep that order.
PartialFileBase::~PartialFileBase() {
  Lock::ScopedMutex hold(m_mutex.mutex);
  ReplaceBitField(nullptr);
  delete partialBlock;
  partialBlock = nullptr;
}

int32_t PartialFileBase::ChunkCount() const {
  return static_cast<int32_t>(PartialFiles::ChunksCovering(size, chunkSize));
}

// Releases the old bit field the way it was obtained, through the factory if there is one, and
// takes over the new one. Passing the current pointer releases nothing. The caller holds the
// mutex.
void PartialFileBase::ReplaceBitField(Util::BitField* bits) {
  if (bitField && bitField != bits) {
    if (g_bitfieldFactory) {
      g_bitfieldFactory->ReleaseSharedLocality(bitField);
    } else {
      delete bitField;
    }
  }
  bitField = bits;
}

// Recomputes the flag from the bits, with the mutex held by the caller. An empty file with a bit
// field is all local; without a bit field, or with fewer bits than chunks, the flag is false.
void PartialFileBase::UpdateAllLocal() {
  const int32_t chunks = ChunkCount();
  allLocal = bitField && bitField->BitCount() >= chunks && (chunks == 0 || AllBitsSet(bitField->Bits(), 0, chunks - 1));
}

// Expects the mutex to be held. The flag answers without a scan, and an empty range counts as
// present.
bool PartialFileBase::ChunksPresent(int64_t first, int64_t last) {
  if (allLocal) return last < ChunkCount() || first > last;
  if (first > last) return true;
  if (!bitField || first < 0 || last >= bitField->BitCount()) return false;
  return AllBitsSet(bitField->Bits(), first, last);
}

void PartialFileBase::SetChunks(int32_t first, int32_t last) {
  if (!bitField) return;
  // Clamping to the bit field keeps Set within its bits; chunks outside it are ignored.
  last = std::min(last, bitField->BitCount() - 1);
  for (int32_t chunk = std::max(first, 0); chunk <= last; ++chunk) bitField->Set(chunk);
  if (first <= last) MarkDirty(first, last);
  // The bits just set may have completed the file, so the flag has to be worked out again.
  UpdateAllLocal();
}

bool PartialFileBase::IsChunkPresent(int32_t chunk) {
  Lock::ScopedMutex hold(m_mutex.mutex);
  return ChunksPresent(chunk, chunk);
}

// Returns a copy made under the mutex, so the caller can use the bytes while other threads go on
// setting bits.
Tarnwick::string PartialFileBase::BitFieldBytes() {
  Lock::ScopedMutex hold(m_mutex.mutex);
  if (!bitField) return {};
  return Tarnwick::string(reinterpret_cast<const char*>(bitField->Bits()), static_cast<size_t>(bitField->ByteCount()));
}

bool PartialFileBase::IsAvailable(int64_t offset, int64_t length) {
  if (offset < 0) return false;
  if (length <= 0) return true;
  if (offset + length > size) return false;  // past the file: not here
  Lock::ScopedMutex hold(m_mutex.mutex);
  // The end is inclusive, hence the minus one: with chunks of 100, offset 150 and length 50 end at
  // byte 199 and need chunk 1 alone, not chunk 2.
  return ChunksPresent(offset / chunkSize, (offset + length - 1) / chunkSize);
}

// Sums the present bytes chunk by chunk, gaps allowed. With chunks of 100, offset 150 and length
// 200 touch chunks 1 to 3, which give 50, 100 and 50 bytes when present.
int64_t PartialFileBase::AmountAvailable(int64_t offset, int64_t length) {
  Lock::ScopedMutex hold(m_mutex.mutex);
  if (allLocal) return length;
  if (!bitField || offset < 0 || length <= 0) return 0;
  const int64_t first = offset / chunkSize;
  const int64_t last = (offset + length - 1) / chunkSize;
  // A range inside one chunk needs its own case, as the sums below take the first chunk to its end
  // and the last from its start.
  if (first == last) return ChunksPresent(first, first) ? length : 0;
  int64_t amount = 0;
  if (ChunksPresent(first, first)) amount += chunkSize - offset % chunkSize;
  for (int64_t chunk = first + 1; chunk < last; ++chunk) {
    if (ChunksPresent(chunk, chunk)) amount += chunkSize;
  }
  if (ChunksPresent(last, last)) amount += (offset + length - 1) % chunkSize + 1;
  return amount;
}

int64_t PartialFileBase::GetTotalLocalSize() {
  Lock::ScopedMutex hold(m_mutex.mutex);
  if (allLocal) return size;
  if (!bitField) return 0;
  const int32_t chunks = std::min(ChunkCount(), bitField->BitCount());
  int64_t total = 0;
  for (int32_t chunk = 0; chunk < chunks; ++chunk) {
    // The last chunk counts with its real length: at size 250 and chunks of 100, chunk 2 adds 50.
    if (bitField->IsSet(chunk)) total += std::min<int64_t>(chunkSize, size - int64_t{chunk} * chunkSize);
  }
  return total;
}

bool PartialFileBase::IsCompleted() {
  Lock::ScopedMutex hold(m_mutex.mutex);
  return allLocal;
}

// Clears the bit of each chunk the range touches, even in part: with chunks of 100, ten bytes at
// offset 150 make the whole of chunk 1 missing.
bool PartialFileBase::Invalidate(int64_t offset, int64_t length) {
  if (length <= 0 || offset < 0) return true;  // no chunk in the range
  Lock::ScopedMutex hold(m_mutex.mutex);
  const int64_t first = offset / chunkSize;
  int64_t last = (offset + length - 1) / chunkSize;
  if (bitField) {
    last = std::min<int64_t>(last, bitField->BitCount() - 1);
    for (int64_t chunk = first; chunk <= last; ++chunk) bitField->Clear(static_cast<int32_t>(chunk));
  }
  if (first <= last) MarkDirty(static_cast<int32_t>(first), static_cast<int32_t>(last));
  allLocal = false;
  return true;
}

// Reports the first run of missing chunks, widened to chunk bounds. With size 250, chunks of 100
// and only chunk 0 present, asking for the whole file gives offset 100, 2 chunks and 150 bytes.
bool PartialFileBase::GetNextUnavailableRange(int64_t offset, int64_t length, RangeInfo& range) {
  range = RangeInfo{offset, 0, 0, false};
  if (length <= 0 || offset < 0) {
    range.complete = true;
    return true;
  }
  Lock::ScopedMutex hold(m_mutex.mutex);
  const int64_t first = offset / chunkSize;
  const int64_t last = (offset + length - 1) / chunkSize;
  int64_t chunk = first;
  while (chunk <= last && ChunksPresent(chunk, chunk)) ++chunk;
  if (chunk > last) {
    range.complete = true;
    return true;
  }
  int64_t end = chunk + 1;
  while (end <= last && !ChunksPresent(end, end)) ++end;
  range.offset = chunk * chunkSize;
  range.chunkCount = static_cast<int32_t>(end - chunk);
  range.size = std::min(end * chunkSize, size) - range.offset;
  // Complete means that the search reached the end of the range, not that the data is there; a
  // chunkCount of 0 tells that nothing was missing. When it is false, the caller can ask again
  // from behind this run.
  range.complete = end > last;
  return range.complete;
}

// Moves the start of the range past present chunks and shrinks the size to match. With chunks of
// 100 and chunk 0 present, offset 50 and size 250 become 100 and 200. If nothing is missing, the
// size ends at 0.
bool PartialFileBase::FindFirstUnavailable(RangeInfo& range) {
  Lock::ScopedMutex hold(m_mutex.mutex);
  while (range.size > 0) {
    const int64_t chunk = range.offset / chunkSize;
    if (!ChunksPresent(chunk, chunk)) return true;
    const int64_t step = std::min((chunk + 1) * chunkSize - range.offset, range.size);
    range.offset += step;
    range.size -= step;
  }
  return false;
}

// Cuts the range down to the missing bytes at its very start, stopping at the first present chunk.
// Used after FindFirstUnavailable, it turns the found start into one contiguous gap.
bool PartialFileBase::FindLastUnavailable(RangeInfo& range) {
  Lock::ScopedMutex hold(m_mutex.mutex);
  const int64_t limit = range.offset + range.size;
  range.size = 0;
  for (int64_t position = range.offset; position < limit;) {
    const int64_t chunk = position / chunkSize;
    if (ChunksPresent(chunk, chunk)) break;
    const int64_t next = std::min((chunk + 1) * chunkSize, limit);
    range.size += next - position;
    position = next;
  }
  return range.size != 0;
}

// Widens a range to whole chunks, cut at the file's end. For size 250 and chunks of 100, offset
// 120 and size 100 become offset 100, size 150 and 2 chunks.
void PartialFileBase::AdjustRange(RangeInfo& range) {
  if (range.size <= 0) return;
  const int64_t start = range.offset / chunkSize * chunkSize;
  const int64_t end = std::min((range.offset + range.size + chunkSize - 1) / chunkSize * chunkSize, size);
  range.offset = start;
  range.size = std::max<int64_t>(end - start, 0);
  range.chunkCount = static_cast<int32_t>((range.size + chunkSize - 1) / chunkSize);
}

void PartialFileBase::UpdateBitFieldUnaligned(int64_t offset, int32_t length) {
  if (length <= 0 || offset < 0 || offset + length > size) return;
  Lock::ScopedMutex hold(m_mutex.mutex);
  if (!partialBlock) partialBlock = new PartialBlock(Name(), size, static_cast<uint32_t>(chunkSize));
  const int64_t first = offset / chunkSize;
  const int64_t last = (offset + length - 1) / chunkSize;
  for (int64_t chunk = first; chunk <= last; ++chunk) {
    const int64_t chunkStart = chunk * chunkSize;
    const int64_t chunkEnd = std::min(chunkStart + chunkSize, size);
    // The part of this write that falls in the chunk. With chunks of 100, offset 150 and length
    // 120 give 50 bytes in chunk 1 and 70 in chunk 2, and both go to the partial counts.
    const int64_t covered = std::min(offset + length, chunkEnd) - std::max(offset, chunkStart);
    // A chunk covered whole by this write gets its bit at once; otherwise SetPartial has to report
    // that the pieces add up.
    if (covered == chunkEnd - chunkStart ||
        partialBlock->SetPartial(static_cast<uint32_t>(chunk), static_cast<uint32_t>(covered))) {
      SetChunks(static_cast<int32_t>(chunk), static_cast<int32_t>(chunk));
    }
  }
  MarkDirty(static_cast<int32_t>(first), static_cast<int32_t>(last));
}

}  // namespace Tarnwick::Storage
