// Archive records: construction, destruction, reference counts and the
// finalisation run by the last internal release.
//
// The finalising thread records which records it is finalising, so that its
// nested lookups reach exactly those records (and no record another thread
// is finalising at the same time), and its nested releases only count down.
#include "Packages/Karvel/Archive/ArchiveRecord.h"

#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Writing/RestorePoint.h"

#include "Tarnwick/Karvel/FileHandle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>

namespace System_SFile {

namespace {

// Records whose finalisation runs on this thread, innermost last. A view's
// finalisation finalises its parent inside it, so the nesting is shallow;
// records beyond the array are finalised all the same but are not reachable
// by nested lookups.
struct FinalizingRecords {
  static constexpr int kMax = 16;
  ARCHIVEREC* records[kMax];
  int depth;
};
constinit thread_local FinalizingRecords t_finalizing{};

class FinalizingScope {
 public:
  explicit FinalizingScope(ARCHIVEREC* record) {
    if (t_finalizing.depth < FinalizingRecords::kMax) t_finalizing.records[t_finalizing.depth] = record;
    ++t_finalizing.depth;
  }
  ~FinalizingScope() {
    --t_finalizing.depth;
    if (t_finalizing.depth < FinalizingRecords::kMax) t_finalizing.records[t_finalizing.depth] = nullptr;
  }
  FinalizingScope(const FinalizingScope&) = delete;
  FinalizingScope& operator=(const FinalizingScope&) = delete;
};

ArchiveSlot& SlotOf(const ARCHIVEREC* record) { return System_KVLGlobals::GetArchiveTable().Get(record->handle); }

// While an archive log file is set, each finalised record appends its name
// and the call stack that let it go.
void AppendToArchiveLog(const ARCHIVEREC* record) {
  char path[sizeof(KarvelGlobals::archiveLogPath)];
  {
    Tarnwick::Lock::ScopedMutex guard(System_KVLGlobals::GetKarvelGlobalsLock());
    Tarnwick::String::Copy(path, System_KVLGlobals::GetKarvelGlobals().archiveLogPath, sizeof(path));
  }
  if (!path[0]) return;
  FILE* log = std::fopen(path, "a");
  if (!log) return;
  std::fprintf(log, "Deleting archive '%s'\n", record->name);
  constexpr int kFrames = 16;
  void* frames[kFrames + 1];
  const int count = backtrace(frames, kFrames + 1);  // this frame is left out
  if (char** symbols = count > 1 ? backtrace_symbols(frames + 1, count - 1) : nullptr) {
    for (int i = 0; i < count - 1; ++i) std::fprintf(log, "%s\n", symbols[i]);
    std::free(symbols);
  }
  std::fputs("--------------------------\n", log);
  std::fclose(log);
}

// The finalisation of a record whose slot the caller has just marked busy
// from a count of 1: the finalise operation, the signing key and the view's
// parent, then the record is destroyed and last the slot freed.
bool Finalize(ARCHIVEREC* record, ArchiveSlot& slot) {
  bool result = true;
  {
    FinalizingScope scope(record);
    {
      // Nothing else can reach the record now; its lock is held all the
      // same, as every step of the commit expects.
      Tarnwick::Lock::ScopedMutex held(record->lock.mutex);
      if (record->finalise) result = record->finalise(record);
      if (record->signingKey) {
        // A key still attached means the archive was never signed.
        record->signingKey.reset();
        result = false;
      }
    }
    if (record->parentHandle != 0) {
      // A view holds one internal reference on the archive it views.
      result = false;
      if (ARCHIVEREC* parent = GetArchivePtr(record->parentHandle, false)) result = parent->RemoveInternalArchiveRef();
    }
  }
  AppendToArchiveLog(record);
  slot.record.store(nullptr, std::memory_order_release);
  Tarnwick::Memory::DeleteZerofill(record);
  slot.closed.store(0, std::memory_order_relaxed);
  slot.handle.store(0, std::memory_order_release);
  slot.count.store(0, std::memory_order_release);  // last: frees the slot
  return result;
}

}  // namespace

bool ReleaseSlotReference(ArchiveSlot& slot) {
  for (;;) {
    int32_t count = slot.count.load(std::memory_order_acquire);
    if (count < 0) {
      // The record is being finalised: only the finaliser's own nested
      // references can still be dropped, and they only count down; the slot
      // is cleared when the finalisation ends.
      slot.count.fetch_sub(1, std::memory_order_acq_rel);
      return true;
    }
    if (count >= 2) {
      if (slot.count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return true;
      continue;
    }
    if (count == 1) {
      // The last reference. While it is held the slot keeps its record (or
      // stays without one), so the record read here is the one it counts.
      ARCHIVEREC* record = slot.record.load(std::memory_order_acquire);
      const int32_t next = record ? kSlotBusy : 0;
      if (!slot.count.compare_exchange_weak(count, next, std::memory_order_acq_rel)) continue;
      return record ? Finalize(record, slot) : true;
    }
    return false;  // no reference left to drop
  }
}

bool ThreadIsFinalizingArchive() { return t_finalizing.depth > 0; }

bool ThreadIsFinalizing(const ARCHIVEREC* record) {
  const int recorded = std::min(t_finalizing.depth, FinalizingRecords::kMax);
  for (int i = 0; i < recorded; ++i)
    if (t_finalizing.records[i] == record) return true;
  return false;
}

ARCHIVEREC::ARCHIVEREC() = default;

ARCHIVEREC::~ARCHIVEREC() {
  extendedBlockTable.reset();
  extendedHashTable.reset();
  // A committed writing phase has spent its restore point; after a failed
  // commit the restore point is the only copy of the last committed header
  // and tail, and stays for the next open.
  Tarnwick::string committed;
  if (finalise && changesCommitted && archiveFile) committed = archiveFile->GetFileName();
  archiveFile.reset();  // drops the record's reference on the archive file
  if (!committed.empty()) ArchiveCheckpoint::DeleteRestorePoint(committed.c_str());
  listfile.reset();
}

void ARCHIVEREC::AddInternalArchiveRef() { SlotOf(this).count.fetch_add(1, std::memory_order_acq_rel); }

void ARCHIVEREC::AddExternalArchiveRef(bool alsoInternal) {
  externalRefCount.fetch_add(1, std::memory_order_acq_rel);
  if (alsoInternal) AddInternalArchiveRef();
}

bool ARCHIVEREC::RemoveExternalArchiveRef() {
  externalRefCount.fetch_sub(1, std::memory_order_acq_rel);
  return RemoveInternalArchiveRef();
}

bool ARCHIVEREC::RemoveInternalArchiveRef() {
  ArchiveSlot& slot = SlotOf(this);
  // A record that is not (or no longer) in its slot holds no reference there.
  if (slot.record.load(std::memory_order_acquire) != this) return false;
  return ReleaseSlotReference(slot);
}

bool ARCHIVEREC::HasReferences() const {
  return externalRefCount.load(std::memory_order_acquire) != 0 ||
         SlotOf(this).count.load(std::memory_order_acquire) > 0;
}

}  // namespace System_SFile
