// System_SFile — the space of an archive that is being changed: where new
// data goes (write reservations), the blocks of deleted files that may take
// it instead (the free-block list), and the size arithmetic of data stored
// with MD5 lists.
//
// Positions are relative to the archive start, as block positions are, so an
// archive that lies behind user data places its data exactly as one at the
// start of its file would.
//
// A writing phase runs from the preparation for writing to the commit. Until
// the commit has written the header, the file must still hold every byte the
// last committed header and tables name, apart from what the restore point
// keeps (the header and the tail from `ARCHIVEREC::GetRestoreTailOffset` to
// the archive end). Hence:
//   - Appended data starts at the append position, which never goes below
//     the floor: the start of that tail (or the end of the used area, for an
//     archive without internal files). Giving back the space of a committed
//     file that lies below the floor leaves the append position where it is.
//   - The free-block list is built once per phase, at its start, so it holds
//     only blocks that were free when the archive was last committed. Blocks
//     freed by a delete or a replace during the phase stay out of it until
//     that change has been committed; the commit lists nothing for its own
//     writes (see `WriteArchiveChanges`).
//   - An unbounded reservation (a sectored file whose stored size is known
//     only at its end) owns the append position until it is closed; other
//     threads' reservations wait for it, and a second reservation asked for
//     on the holder's thread is refused rather than placed over it.
//
// All state is guarded by `lock`; no operation here calls out while holding
// it.
#pragma once

#include "Tarnwick/Memory.h"
#include "Tarnwick/StdMutex.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <thread>

namespace System_SFile {

// Bytes of an MD5 list entry: one per MD5 chunk of stored data.
inline constexpr int64_t kMD5ListEntrySize = 16;

// The bytes that `size` bytes of stored data occupy together with their MD5
// list: size + 16 × ⌈size / chunk⌉; `size` itself without MD5 chunks
// (chunk ≤ 0) or for size ≤ 0.
int64_t OccupiedSize(int64_t size, int32_t md5ChunkSize);

// Whether a block of exactly `total` bytes can hold data plus its MD5 list;
// `md5Size` receives the list's share, ⌈total / (chunk + 16)⌉ × 16. Without
// MD5 chunks, or for total ≤ 0, the share is 0 and the answer true.
bool CalculateMD5SizeForTotalSize(int64_t total, int64_t& md5Size, int32_t md5ChunkSize);

// Free blocks by capacity (the bytes the block occupies, MD5 list included):
// block indices of entries without the exists flag that still own space.
using FreeBlockList =
    std::multimap<uint64_t, uint32_t, std::less<>, Tarnwick::Memory::AllocSTL<std::pair<const uint64_t, uint32_t>>>;

struct WriteReservations {
  Tarnwick::Lock::StdMutex lock;
  std::condition_variable unboundedClosed;  // signalled when an unbounded reservation ends
  int64_t appendPosition TW_GUARDED_BY(lock) = -1;  // where appended data goes; -1 until seeded
  int64_t preReserved TW_GUARDED_BY(lock) = 0;      // room promised to files announced with their size
  int64_t floor TW_GUARDED_BY(lock) = 0;            // the append position never goes below this
  // The append position at seeding: data from here on is the phase's own.
  int64_t seededEnd TW_GUARDED_BY(lock) = 0;
  FreeBlockList freeBlocks TW_GUARDED_BY(lock);
  bool unboundedHeld TW_GUARDED_BY(lock) = false;
  std::thread::id unboundedHolder TW_GUARDED_BY(lock);
  int64_t unboundedStart TW_GUARDED_BY(lock) = 0;
};

}  // namespace System_SFile
