// Write reservations: where the data of files written into an archive goes
// during a writing phase (the rules are in WriteReservation.h).
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"

#include <algorithm>

namespace System_SFile {

namespace {

// The highest archive size the classic tables can address: 32-bit positions
// in version 0, 48-bit ones (low word plus high-word table) from version 1.
constexpr int64_t kVersion0Limit = 0xFFFEFFFF;
constexpr int64_t kHighWordLimit = 0xFFFFFFFEFFFF;
// Bytes of "(listfile)" kept for each name: the longest name and CR LF.
constexpr int64_t kListfileBytesPerName = 262;

using Tarnwick::Lock::StdGuard;

bool HeldByThisThread(const WriteReservations& state) TW_REQUIRES(state.lock) {
  return state.unboundedHeld && state.unboundedHolder == std::this_thread::get_id();
}

// Waits until no other thread holds an unbounded reservation, so the append
// position is free to be handed out. False, at once, on the thread that
// holds one: whatever it asks for would lie over the file it is writing.
bool WaitForAppendPosition(StdGuard& guard, WriteReservations& state) TW_REQUIRES(state.lock) {
  if (HeldByThisThread(state)) return false;
  while (state.unboundedHeld) state.unboundedClosed.wait(guard.native());
  return true;
}

void TakePromise(WriteReservations& state, int64_t bytes) TW_REQUIRES(state.lock) {
  state.preReserved = std::max<int64_t>(0, state.preReserved - bytes);
}

int64_t Refuse(const char* function, const ARCHIVEREC* record, const WriteReservations& state)
    TW_REQUIRES(state.lock) {
  if (state.appendPosition < 0)
    PushError(kErrorFileIO, "%s - archive not prepared for writing - %s", function, record->name);
  else
    PushError(kErrorFileIO, "%s - an unbounded reservation of this thread is open - %s", function, record->name);
  return -1;
}

// A free block for `total` bytes: the first block by capacity that either
// holds exactly that much or leaves a remainder that is a block of its own.
// The remainder stays in the list at the block's new position. -1 when none
// fits.
int64_t TakeFreeBlock(ARCHIVEREC& record, int64_t total) TW_REQUIRES(record.lock.mutex, record.reservations.lock) {
  const int32_t chunk = record.MD5ChunkSize();
  FreeBlockList& list = record.reservations.freeBlocks;
  for (auto it = list.lower_bound(static_cast<uint64_t>(total)); it != list.end(); ++it) {
    const uint32_t index = it->second;
    if (index >= record.blockEntries.size()) continue;
    BLOCKENTRY& block = record.blockEntries[index];
    const int64_t capacity = OccupiedSize(static_cast<int64_t>(block.storedSize), chunk);
    if (capacity < total) continue;
    const int64_t position = static_cast<int64_t>(block.position);
    if (capacity == total) {
      block.storedSize = 0;
      list.erase(it);
      return position;
    }
    const int64_t remainder = capacity - total;
    int64_t md5 = 0;
    if (!CalculateMD5SizeForTotalSize(remainder, md5, chunk)) continue;
    list.erase(it);
    block.position += static_cast<uint64_t>(total);
    block.storedSize = static_cast<uint64_t>(remainder - md5);
    list.emplace(remainder, index);
    return position;
  }
  return -1;
}

}  // namespace

// A free block is handed out again, so appended data must not reach into it
// either.
int64_t GetUsedEnd(const ARCHIVEREC& record, int64_t headerSize) TW_REQUIRES(record.lock.mutex) {
  const int32_t chunk = record.MD5ChunkSize();
  int64_t end = headerSize;
  for (const BLOCKENTRY& entry : record.blockEntries) {
    if (!(entry.flags & kBlockExists) && entry.storedSize == 0) continue;
    end = std::max(end, static_cast<int64_t>(entry.position) + OccupiedSize(static_cast<int64_t>(entry.storedSize), chunk));
  }
  return end;
}

namespace {

// What the commit writes behind the files' data, with a margin: "(attributes)"
// and the block, high-word and hash tables for every entry and the commit's
// internal files, the hash table at up to four slots per entry.
int64_t CommitBytes(const ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex) {
  const int64_t entries = static_cast<int64_t>(record.blockEntries.size()) + 3;
  const int64_t hashSlots = std::max<int64_t>(static_cast<int64_t>(record.hashEntries.size()), 4 * entries);
  const int32_t chunk = record.MD5ChunkSize();
  return OccupiedSize(8 + 29 * entries, chunk) + OccupiedSize(18 * entries, chunk) + OccupiedSize(16 * hashSlots, chunk);
}

}  // namespace

void ARCHIVEREC::InitializeWriteReservations(int32_t headerSize) {
  // Read before taking the lock: it looks names up in the tables.
  const int64_t tail = GetRestoreTailOffset();
  StdGuard guard(reservations.lock);
  if (reservations.appendPosition != -1) return;
  reservations.preReserved = 0;
  reservations.appendPosition = GetUsedEnd(*this, headerSize);
  reservations.seededEnd = reservations.appendPosition;
  reservations.floor = std::min(tail, reservations.appendPosition);
  CondenseFreeBlocksLocked(*this);
}

bool ARCHIVEREC::PreRequestWriteReservation(int64_t size) {
  const int64_t needed = OccupiedSize(size, MD5ChunkSize());
  StdGuard guard(reservations.lock);
  if (reservations.appendPosition < 0 || needed < 0) return false;
  if (!extendedBlockTable) {
    const int64_t limit = header.formatVersion == 0 ? kVersion0Limit : kHighWordLimit;
    const int64_t room = limit - CommitBytes(*this) - reservations.appendPosition - reservations.preReserved -
                         kListfileBytesPerName * static_cast<int64_t>(listfileEntries.size());
    if (needed > room) return false;
  }
  reservations.preReserved += needed;
  return true;
}

int64_t ARCHIVEREC::RequestWriteReservation(int64_t size, bool useFreeList, bool sizeIncludesMD5) {
  const int64_t total = sizeIncludesMD5 ? size : OccupiedSize(size, MD5ChunkSize());
  if (useFreeList && total > 0) {
    // A free block lies apart from the append position: no need to wait.
    // Taking one rewrites its block entry, which a creation on another
    // thread may be moving: the archive's lock first, as creations take it.
    Tarnwick::Lock::ScopedMutex locked(lock.mutex);
    StdGuard guard(reservations.lock);
    if (reservations.appendPosition < 0) return Refuse("RequestWriteReservation", this, reservations);
    const int64_t position = TakeFreeBlock(*this, total);
    if (position >= 0) {
      TakePromise(reservations, total);
      return position;
    }
  }
  StdGuard guard(reservations.lock);
  if (reservations.appendPosition < 0 || total < 0) return Refuse("RequestWriteReservation", this, reservations);
  if (!WaitForAppendPosition(guard, reservations)) return Refuse("RequestWriteReservation", this, reservations);
  const int64_t position = reservations.appendPosition;
  reservations.appendPosition += total;
  TakePromise(reservations, total);
  return position;
}

bool ARCHIVEREC::AdjustWriteReservation(int64_t position, int64_t reserved, int64_t used, bool sizesIncludeMD5) {
  if (!sizesIncludeMD5) {
    reserved = OccupiedSize(reserved, MD5ChunkSize());
    used = OccupiedSize(used, MD5ChunkSize());
  }
  StdGuard guard(reservations.lock);
  // An open unbounded reservation starts at the append position; moving it
  // would place the next data over that file.
  if (reservations.unboundedHeld || reservations.appendPosition < 0) return false;
  if (position + reserved != reservations.appendPosition) return false;
  // Below the floor lie committed files that the restore point does not
  // hold: their space is not written again before the commit.
  reservations.appendPosition = std::max(position + used, reservations.floor);
  return reservations.appendPosition == position + used;
}

int64_t ARCHIVEREC::RequestUnboundedWriteReservation() {
  StdGuard guard(reservations.lock);
  if (reservations.appendPosition < 0 || !WaitForAppendPosition(guard, reservations))
    return Refuse("RequestUnboundedWriteReservation", this, reservations);
  reservations.unboundedHeld = true;
  reservations.unboundedHolder = std::this_thread::get_id();
  reservations.unboundedStart = reservations.appendPosition;
  return reservations.appendPosition;
}

void ARCHIVEREC::CloseUnboundedWriteReservation(int64_t storedSize, int64_t fileSize) {
  {
    StdGuard guard(reservations.lock);
    if (!reservations.unboundedHeld) return;
    const int32_t chunk = MD5ChunkSize();
    reservations.appendPosition =
        std::max(reservations.appendPosition, reservations.unboundedStart + OccupiedSize(std::max<int64_t>(storedSize, 0), chunk));
    TakePromise(reservations, OccupiedSize(fileSize, chunk));
    reservations.unboundedHeld = false;
    reservations.unboundedHolder = std::thread::id();
  }
  reservations.unboundedClosed.notify_all();
}

}  // namespace System_SFile
