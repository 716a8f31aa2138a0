// The free-block list of an archive being changed, and the size arithmetic
// of data stored with MD5 lists.
//
// A free block is a block entry without the exists flag that still owns
// space: the stored data of a deleted file. Its capacity is what that data
// occupied, MD5 list included, so it can hold any data whose occupied size
// fits. Condensing walks the entries in position order and merges each run
// of free blocks that no existing entry interrupts into the run's first
// entry; the others keep no space and are dropped from the block table by
// the commit. Entries that own nothing (stored size 0, such as a file still
// being created) neither join nor end a run and are left as they are.
#include "Packages/Karvel/Archive/ArchiveRecord.h"

#include <algorithm>
#include <utility>

namespace System_SFile {

namespace {

// A block of the smallest size a split can give: 16 data bytes and their
// one MD5.
constexpr int64_t kSplitBlock = 32;

bool IsFreeBlock(const BLOCKENTRY& entry) { return !(entry.flags & kBlockExists) && entry.storedSize > 0; }

// The stored size of a block whose capacity can hold data plus its list.
uint64_t StoredSizeFor(int64_t capacity, int32_t chunk) {
  int64_t md5 = 0;
  CalculateMD5SizeForTotalSize(capacity, md5, chunk);
  return static_cast<uint64_t>(capacity - md5);
}

// Merges the free blocks of one run (indices in position order, `total` the
// sum of their capacities) into its first entry and lists what is left.
void MergeRun(Vector<BLOCKENTRY>& entries, const Vector<uint32_t>& run, int64_t total, int32_t chunk,
              FreeBlockList& list) {
  int64_t md5 = 0;
  bool split = false;
  if (run.size() > 1 && !CalculateMD5SizeForTotalSize(total, md5, chunk)) {
    // No block of exactly `total` bytes can hold data and its list; 32 bytes
    // less can, and the 32 become a block of their own in the second entry.
    split = CalculateMD5SizeForTotalSize(total - kSplitBlock, md5, chunk) &&
            CalculateMD5SizeForTotalSize(kSplitBlock, md5, chunk);
    if (!split) {
      // MD5 chunks too small for any split: the blocks stay as they are.
      for (uint32_t index : run) list.emplace(OccupiedSize(static_cast<int64_t>(entries[index].storedSize), chunk), index);
      return;
    }
    total -= kSplitBlock;
  }
  BLOCKENTRY& first = entries[run[0]];
  first.storedSize = StoredSizeFor(total, chunk);
  list.emplace(total, run[0]);
  const uint64_t end = first.position + static_cast<uint64_t>(total);
  for (size_t i = 1; i < run.size(); ++i) {
    BLOCKENTRY& entry = entries[run[i]];
    entry.position = end;
    entry.storedSize = 0;
    if (split && i == 1) {
      entry.storedSize = StoredSizeFor(kSplitBlock, chunk);
      list.emplace(kSplitBlock, run[i]);
    }
  }
}

}  // namespace

int64_t OccupiedSize(int64_t size, int32_t md5ChunkSize) {
  if (md5ChunkSize <= 0 || size <= 0) return size;
  return size + ((size - 1) / md5ChunkSize + 1) * kMD5ListEntrySize;
}

bool CalculateMD5SizeForTotalSize(int64_t total, int64_t& md5Size, int32_t md5ChunkSize) {
  md5Size = 0;
  if (md5ChunkSize <= 0 || total <= 0) return true;
  md5Size = ((total - 1) / (int64_t{md5ChunkSize} + kMD5ListEntrySize) + 1) * kMD5ListEntrySize;
  const int64_t data = total - md5Size;
  return data > 0 && OccupiedSize(data, md5ChunkSize) == total;
}

void CondenseFreeBlocksLocked(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex, record.reservations.lock) {
  const int32_t chunk = record.MD5ChunkSize();
  Vector<BLOCKENTRY>& entries = record.blockEntries;
  FreeBlockList& list = record.reservations.freeBlocks;
  list.clear();

  Vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].position, i);
  std::sort(order.begin(), order.end());

  Vector<uint32_t> run;
  size_t k = 0;
  while (k < order.size()) {
    if (!IsFreeBlock(entries[order[k].second])) {
      ++k;
      continue;
    }
    run.clear();
    int64_t total = 0;
    for (; k < order.size(); ++k) {
      const BLOCKENTRY& entry = entries[order[k].second];
      if (entry.flags & kBlockExists) break;
      if (entry.storedSize == 0) continue;
      run.push_back(order[k].second);
      total += OccupiedSize(static_cast<int64_t>(entry.storedSize), chunk);
    }
    MergeRun(entries, run, total, chunk, list);
  }
}

void ARCHIVEREC::CondenseFreeBlocks() {
  Tarnwick::Lock::StdGuard guard(reservations.lock);
  CondenseFreeBlocksLocked(*this);
}

}  // namespace System_SFile
