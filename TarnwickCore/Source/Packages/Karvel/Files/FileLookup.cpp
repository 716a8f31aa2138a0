// Finding names and opening them: the disk checks, the search over the open
// archives in priority order, views and directory-backed archives, delete
// markers, the MD5 and stored-size constraints, and the layer stacks that
// archive and plain files are opened on.
#include "Packages/Karvel/Files/FileAccess.h"

#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Files/ArchiveChanges.h"
#include "Packages/Karvel/Layers/ArchiveFileLayer.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/LayerStack.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"
#include "Packages/Karvel/Tables/ExtendedTables.h"

#include "Tarnwick/File.h"
#include "Tarnwick/String.h"

#include <cstring>

using Tarnwick::Karvel::KvlHandleRecord;
using Tarnwick::Karvel::Kvlsystem;
using Tarnwick::Util::Digest;

namespace System_SFile {

namespace {

using namespace Tarnwick::Karvel;

// Callers pass k_invalid when any MD5 will do, so true here means that there is no MD5 constraint.
bool IsZero(const Digest<16>& md5) { return md5 == Digest<16>::k_invalid; }

// Both slash kinds separate components: "a\b/c.txt" gives "c.txt", and a name ending in a slash
// gives an empty string. The result points into the name and lives no longer than it does.
const char* LastComponent(const char* name) {
  if (!name) return "";
  const char* last = name;
  for (const char* c = name; *c; ++c) {
    if (*c == '/' || *c == '\\') last = c + 1;
  }
  return last;
}

// A directory of that name does not count.
bool ExistsAsFile(const char* path) { return Tarnwick::File::Exists(path) == Tarnwick::File::kIsFile; }

}  // namespace

// ---- Disk names -----------------------------------------------------------------

void ConvertRelativePathName(const char* name, char* out) {
  char joined[kDiskPathSize];
  {
    // The globals lock covers just the reading of basePath and is let go before the path is made
    // absolute.
    Tarnwick::Lock::ScopedMutex engine(System_KVLGlobals::GetKarvelGlobalsLock());
    Tarnwick::String::JoinPath(joined, sizeof(joined), System_KVLGlobals::GetKarvelGlobals().basePath,
                               name ? name : "");
  }
  // The out buffer must hold kDiskPathSize characters. When no absolute path can be made it is set
  // to an empty string, so callers never read stale text.
  if (!Tarnwick::File::MakeAbsolutePath(joined, out, kDiskPathSize, false)) out[0] = '\0';
}

// Directories in the name are dropped: "ui\icons\a.txt" is looked for as "a.txt" directly under
// basePath.
void ConvertRelativePathNameFlattened(const char* name, char* out) {
  ConvertRelativePathName(LastComponent(name), out);
}

// With both flags set, the flattened name is tried before the full one. A given outPath must hold
// kDiskPathSize characters; it receives the last path tried, so after false it may name a file
// that isn't there. A null outPath just asks whether the file exists.
bool CheckFileExistsOnDisk(const char* name, uint32_t flags, char* outPath) {
  char local[kDiskPathSize];
  char* path = outPath ? outPath : local;
  if (!(flags & (kFileDiskPath | kFileDiskName))) return false;
  if (flags & kFileDiskName) {
    ConvertRelativePathNameFlattened(name, path);
    if (ExistsAsFile(path)) return true;
  }
  if (flags & kFileDiskPath) {
    // A name that has a root is used as it stands; others are taken relative to basePath.
    if (name && Tarnwick::File::GetRootChars(name) != 0) {
      Tarnwick::String::Copy(path, name, kDiskPathSize);
    } else {
      ConvertRelativePathName(name, path);
    }
    if (ExistsAsFile(path)) return true;
  }
  return false;
}

// The return value tells whether there was a prefix, not whether the result fitted; out is written
// either way. With prefix "mods\", name "a.txt" and size 16, five characters are copied first, and
// the name goes to out + 5 with 11 left.
bool GetFilenameWithPrefix(const Tarnwick::string& prefix, const char* name, char* out, int size) {
  const size_t copied = Tarnwick::String::Copy(out, prefix.c_str(), static_cast<size_t>(size));
  Tarnwick::String::Copy(out + copied, name ? name : "", static_cast<size_t>(size) - copied);
  return !prefix.empty();
}

// The shift binds tighter than the OR, so NameCheckB fills the high half and NameCheckA the low
// half: A = 0x11111111 and B = 0x22222222 give 0x2222222211111111.
uint64_t ComputeHashCheck(const char* name) {
  return static_cast<uint64_t>(System_KVLEncrypt::Hash(name, System_KVLEncrypt::HashType::NameCheckB)) << 32 |
         System_KVLEncrypt::Hash(name, System_KVLEncrypt::HashType::NameCheckA);
}

// The bound is inclusive, so a caller that wants the next match passes the last index plus one. If
// blocks 3, 7 and 9 share the MD5, kNoBlockIndex as from gives 3, 4 gives 7, 7 gives 7 again, and
// 10 gives kNoBlockIndex.
uint32_t SearchMD5MapTable(ARCHIVEREC* record, const Digest<16>& md5, const uint32_t& from) {
  if (!record) return kNoBlockIndex;
  record->InitializeMD5Map();
  Tarnwick::Lock::ScopedMutex locked(record->lock.mutex);
  // Equal keys keep the order they were stored in, which is block order.
  const auto [first, last] = record->md5Map.equal_range(md5);
  for (auto it = first; it != last; ++it)
    if (from == kNoBlockIndex || it->second >= from) return it->second;
  return kNoBlockIndex;
}

// With an extended block table the count comes from the header, otherwise from the loaded entries.
// DeleteBlock uses it as the upper bound for a block index. The annotation turns off the
// compiler's lock checking, so callers are not warned when they hold no lock.
uint32_t LoadedBlockCount(const ARCHIVEREC* record) TW_NO_THREAD_SAFETY_ANALYSIS {
  if (record->extendedBlockTable) return record->header.blockTableCount;
  return static_cast<uint32_t>(record->blockEntries.size());
}

// ---- The lookup -------------------------------------------------------------------

int FindFileOnDisk(ARCHIVEREC* record, const char* name, bool prefixed, uint32_t flags,
                   FindInOneArchiveData* state) {
  if (record->archiveFile) {
    // A view's sub-path joined with the name may stand on disk as well.
    if (prefixed && (flags & kFileDiskPath) && CheckFileExistsOnDisk(name, kFileDiskPath, state->diskPath)) {
      return kFileOnDisk;
    }
    // This value means that the disk did not settle the matter; the caller goes on to the
    // archive's tables only when it gets it.
    return 1;
  }
  // A directory-backed archive: its prefix is the directory's absolute path.
  if (state->diskTried && !prefixed) return kFileNotFound;
  // kFileDiskPath is passed whatever the caller's flags say, because a directory-backed archive
  // has its files nowhere but on disk.
  if (CheckFileExistsOnDisk(name, kFileDiskPath, state->diskPath)) {
    state->archiveFound = record;
    return kFileInDirectory;
  }
  // Without a prefix the name resolves against basePath in the same way for each such archive, so
  // one failed try serves for the rest of this lookup.
  if (!prefixed) state->diskTried = true;
  return kFileNotFound;
}

// Resolves the name to a block index, then tests the block against the size, the MD5 and the
// exists flag. An index already in the state skips the name lookup, and with neither a name nor an
// index nothing is found. The disk is asked before the tables.
int FindFileInOneArchive(ARCHIVEREC* record, const char* name, const Digest<16>& md5, uint32_t flags,
                         int64_t storedSize, FindInOneArchiveData* state) {
  // An archive with no external references left, or one that is disabled, is passed over unless
  // kFileAnyArchive is given.
  if (!(flags & kFileAnyArchive) && (record->externalRefCount.load(std::memory_order_acquire) <= 0 ||
                                     record->disableCount.load(std::memory_order_relaxed) > 0)) {
    return kFileNotFound;
  }
  // Stays the record itself for an ordinary archive and becomes the viewed archive for a view,
  // whose tables hold the blocks.
  ARCHIVEREC* tables = record;
  if (name && state->blockIndex == kNoBlockIndex) {
    char joined[kDiskPathSize];
    const bool prefixed = !record->pathPrefix.empty();
    const char* lookupName = name;
    if (prefixed) {
      GetFilenameWithPrefix(record->pathPrefix, name, joined, sizeof(joined));
      lookupName = joined;
    }
    // Any answer but 1 is final for this archive, including not found for a directory-backed one.
    if (const int onDisk = FindFileOnDisk(record, lookupName, prefixed, flags, state); onDisk != 1) return onDisk;
    if (record->parentHandle != 0) {
      // A view searches the archive it views; its own reference keeps that
      // record alive.
      tables = GetArchivePtr(record->parentHandle, false);
      if (!tables) return kFileNotFound;
    }
    state->blockIndex = LookUpBlockIndex(tables, lookupName);
  } else if (record->parentHandle != 0) {
    tables = GetArchivePtr(record->parentHandle, false);
    if (!tables) return kFileNotFound;
  }
  if (state->blockIndex == kNoBlockIndex) return kFileNotFound;

  const BLOCKENTRY entry = tables->GetBlockEntry(state->blockIndex);
  if (storedSize != -1 && entry.storedSize != static_cast<uint64_t>(storedSize)) {
    // The index must be cleared on each rejection: the state passes on to the next archive, which
    // would otherwise take this number as its own block and skip its name lookup.
    state->blockIndex = kNoBlockIndex;
    return kFileNotFound;
  }
  // The MD5 test applies to delete markers too, as does the size test above, so a marker that
  // fails either one does not hide the name from this lookup.
  if ((!IsZero(md5) && md5 != entry.md5) || !(entry.flags & kBlockExists)) {
    state->blockIndex = kNoBlockIndex;
    return kFileNotFound;
  }
  // For a view this is the viewed archive, so the record handed out can differ from the handle
  // under which the file was found.
  state->archiveFound = tables;
  // A marker is a result of its own, not kFileNotFound, and that is what stops the search before
  // it reaches lower archives.
  return (entry.flags & kBlockDeleteMarker) ? kFileDeleted : kFileInArchive;
}

// Checks the disk first when the flags ask for it, then either the given archive or the list of
// open ones. A record stored in recordOut carries an internal reference that the caller must give
// back with RemoveInternalArchiveRef, even when the result is kFileDeleted. For kFileOnDisk and
// kFileNotFound all three outputs keep their empty values.
int GetFileBlockEntry(uint64_t archive, const char* name, const Digest<16>& md5, uint32_t flags,
                      uint64_t* foundArchive, ARCHIVEREC** recordOut, uint32_t* blockIndexOut, char* diskPath,
                      int64_t storedSize) {
  if (foundArchive) *foundArchive = 0;
  if (recordOut) *recordOut = nullptr;
  if (blockIndexOut) *blockIndexOut = kNoBlockIndex;

  ArchivePtr given(archive);
  if (archive != 0 && !given) {
    PushError(0, "%s - Null archive handle", "GetFileBlockEntry");
    return kFileNotFound;
  }
  // An archive that may be changed is searched under its lock.
  if (given && (given->openFlags & kArchiveWritable)) given.Enter();

  FindInOneArchiveData state;
  state.diskPath = diskPath;
  int result = kFileNotFound;
  uint64_t found = 0;
  if (flags & (kFileDiskPath | kFileDiskName)) {
    // Set before the check, so that directory-backed archives without a prefix do not repeat it.
    state.diskTried = true;
    if (CheckFileExistsOnDisk(name, flags, diskPath)) result = kFileOnDisk;
  }
  if (flags & kFileDiskOnly) return result;

  if (result == kFileNotFound) {
    if (given && !(flags & kFileAfterArchive)) {
      result = FindFileInOneArchive(given.get(), name, md5, flags, storedSize, &state);
      found = archive;
    } else {
      uint64_t handles[kArchiveSlots];
      uint32_t count = SFileEnumerateArchiveList(handles, kArchiveSlots);
      // The count is clamped because the array holds no more than kArchiveSlots handles.
      if (count > kArchiveSlots) count = kArchiveSlots;
      // With kFileAfterArchive the search begins behind the given archive: for handles {40, 30,
      // 20} and archive 30, first becomes 2 and only 20 is visited. If the archive is not in the
      // list, first stays 0 and the whole list is searched.
      uint32_t first = 0;
      if (flags & kFileAfterArchive) {
        for (uint32_t i = 0; i < count; ++i) {
          if (handles[i] == archive) {
            first = i + 1;
            break;
          }
        }
      }
      for (uint32_t i = first; i < count && result == kFileNotFound; ++i) {
        ArchivePtr visited(handles[i]);
        if (!visited) continue;  // closed meanwhile
        result = FindFileInOneArchive(visited.get(), name, md5, flags, storedSize, &state);
        if (result != kFileNotFound) found = handles[i];
      }
    }
  }

  if (result == kFileInArchive || result == kFileInDirectory || result == kFileDeleted) {
    if (recordOut && state.archiveFound) {
      state.archiveFound->AddInternalArchiveRef();
      *recordOut = state.archiveFound;
    }
    if (foundArchive) *foundArchive = found;
    // The index is given out only for a real file; for a delete marker the caller still sees
    // kNoBlockIndex.
    if (blockIndexOut && result == kFileInArchive) *blockIndexOut = state.blockIndex;
  }
  return result;
}

}  // namespace System_SFile

// ---- Opening ------------------------------------------------------------------------

namespace System_Karvel {

using namespace System_SFile;

namespace {

// Prepares the archive for writing under its lock.
bool PrepareForWritingLocked(ARCHIVEREC* record) {
  Tarnwick::Lock::ScopedMutex locked(record->lock.mutex);
  return PrepareArchiveForWriting(record);
}

}  // namespace

// The record returned is not yet wrapped in a handle; the caller must put it in an HSFILERecord so
// that its last release closes the layers. The record argument is the archive holding the data,
// while archiveHandle is the one the file was opened through, possibly a view.
KvlHandleRecord* OpenOnStack(const char* name, ARCHIVEREC* record, const BLOCKENTRY& entry, uint32_t openFlags,
                             uint32_t blockIndex, int stackFlags, uint64_t archiveHandle) {
  auto* handle = new (name, record, &entry, openFlags) KvlHandleRecord();
  if (!handle) return nullptr;
  handle->archive = record;
  handle->archiveHandle = archiveHandle;
  handle->stack = FindIOStackManager(stackFlags);
  KvlParams params;
  params.operation = &Kvlsystem::open;
  params.name = name;
  params.openFlags = openFlags;
  params.blockEntry = &entry;
  params.blockIndex = blockIndex;
  // The archive and the stack must be set before this call, since the open request runs through
  // the stack. A record made by the placement form of new goes back through FreePrealloc, not
  // through delete.
  if (!handle->stack || !CallStack(handle, &params)) {
    KvlHandleRecordPrealloc::FreePrealloc(handle);
    return nullptr;
  }
  return handle;
}

void OpenArchiveFile(const char* name, uint64_t archive, ARCHIVEREC* record, const BLOCKENTRY& entry,
                     uint32_t blockIndex, uint32_t flags, HSFILERecord** file) {
  *file = nullptr;
  // A file written in place is written into an archive prepared for
  // writing (its restore point made, its commit installed); an archive that
  // may not be changed cannot be, and the file is not opened.
  if ((flags & kOpenInPlace) && !PrepareForWritingLocked(record)) return;

  // Each condition below adds a layer bit, so the checksum layer may be asked for twice without
  // effect. Raw opening suppresses the check of stored signatures but not the checksums of an
  // in-place rewrite.
  int stackFlags = kStackKarvel;
  if (flags & Tarnwick::Karvel::kFileLockLayer) stackFlags |= kStackLock;
  if (entry.md5Check && System_KVLGlobals::GetKarvelGlobals().signatureCheckMode != 0 && !(flags & kOpenRaw)) {
    stackFlags |= kStackChecksum;
  }
  // The rewritten bytes get their CRC and MD5 when the archive keeps them.
  if ((flags & kOpenInPlace) && (record->checksumFlags & 0x5)) stackFlags |= kStackChecksum;  // 1 CRC, 4 MD5
  if (entry.flags & kBlockDeltaMask) stackFlags |= kStackMetadata;

  KvlHandleRecord* handle = OpenOnStack(name, record, entry, flags, blockIndex, stackFlags, archive);
  if (!handle) return;
  // From here the layers are open: the handle's last release closes them.
  HSFILERecord opened(handle);
  // Chunk verification is left out for delta entries and for archives whose chunk size is 0. If
  // preparing it fails, the local handle holds the only reference, so returning closes the file
  // and *file stays null.
  if (!(entry.flags & kBlockDeltaMask) && record->MD5ChunkSize() > 0 &&
      !PrepareHandleForMD5Verification(handle, record->MD5ChunkSize(), flags, nullptr)) {
    return;
  }
  *file = new HSFILERecord(opened);
}

void OpenDiskFile(const char* name, uint32_t flags, const char* path, ARCHIVEREC*, HSFILERecord** file) {
  using namespace Tarnwick::Karvel;
  namespace File = Tarnwick::File;
  *file = nullptr;
  // Reading demands that the file exists; the write mode leaves out that demand and adds append.
  uint32_t mode = (flags & kFileWrite) ? File::kOpenRead | File::kOpenWrite | File::kOpenReadShared | File::kOpenAppend
                                       : File::kOpenRead | File::kOpenReadShared | File::kOpenMustExist;
  if (flags & kFileNoCache) mode |= File::kOpenNoCache;
  if (flags & kFileWriteAccess2) mode |= File::kOpenWriteRefresh;

  // Opening without the cache also brings in both align flags; the lock and verify layers are
  // independent of it.
  int stackFlags = (flags & kFileNoCache) ? (kStackBase | kStackAlign | kStackAlignKey) : kStackBase;
  if (flags & kFileLockLayer) stackFlags |= kStackLock;
  if (flags & kFileVerifyCache) stackFlags |= kStackVerify;

  OpenPlainFileOnStack(name, path, mode, stackFlags, file);
}

void OpenPlainFileOnStack(const char* name, const char* path, uint32_t mode, int stackFlags, HSFILERecord** file) {
  *file = nullptr;
  // Made with the ordinary new, unlike the record in OpenOnStack, so a failed open ends in a plain
  // delete.
  auto* handle = new KvlHandleRecord();
  if (!handle) return;
  handle->stack = FindIOStackManager(stackFlags);
  KvlParams params;
  params.operation = &Kvlsystem::open;
  params.name = name;
  // An empty path is passed as null, leaving the layers with just the name.
  params.path = path && *path ? path : nullptr;
  params.openFlags = mode;
  if (!handle->stack || !CallStack(handle, &params)) {
    delete handle;
    return;
  }
  *file = new HSFILERecord(handle);
}

}  // namespace System_Karvel

// ---- The flat interface --------------------------------------------------------------

using namespace System_SFile;
using namespace Tarnwick::Karvel;

// Looks the name up, opens it on the archive or disk stack, and gives back the record reference
// the lookup took. *file is set only on success; each failure stores its code with
// SetLastFileError and returns kOpenFailed.
int SFileOpenFileEx(uint64_t archive, const char* name, const Digest<16>& md5, uint32_t flags, HSFILERecord** file,
                    uint32_t*, int64_t storedSize) {
  *file = nullptr;
  uint64_t found = 0;
  ARCHIVEREC* record = nullptr;
  uint32_t blockIndex = kNoBlockIndex;
  char diskPath[kDiskPathSize] = "";
  const int lookup = GetFileBlockEntry(archive, name, md5, flags, &found, &record, &blockIndex, diskPath, storedSize);

  int32_t code = 0;
  int result = kOpenFailed;
  HSFILERecord* opened = nullptr;
  switch (lookup) {
    case kFileInArchive: {
      const BLOCKENTRY entry = record->GetBlockEntry(blockIndex);
      // The entry is read anew after the lookup, so its exists flag is tested again. Data in none
      // of the stored forms must be as long as the file: 100 stored bytes for a 120-byte file give
      // kErrorFileInvalid.
      if (!(entry.flags & kBlockExists) ||
          (!(entry.flags & kBlockStoredForms) && entry.storedSize != entry.fileSize)) {
        code = kErrorFileInvalid;
        break;
      }
      System_Karvel::OpenArchiveFile(name, found, record, entry, blockIndex, flags, &opened);
      if (opened) {
        result = kOpenedInArchive;
      } else {
        code = kErrorFileIO;
      }
      break;
    }
    case kFileInDirectory:
    case kFileOnDisk:
      System_Karvel::OpenDiskFile(name, flags, diskPath, record, &opened);
      if (opened) {
        result = kOpenedOnDisk;
      } else {
        code = kErrorFileIO;
      }
      break;
    default:  // not found, or hidden by a delete marker
      code = Tarnwick::Karvel::kErrorFileNotFound;
      break;
  }
  // The release fails only when it finalised the record and that failed.
  if (record && !record->RemoveInternalArchiveRef() && code == 0) code = kErrorFileIO;
  // A file may already be open here, when the open worked but the release of the record failed, so
  // it is closed before failure is reported.
  if (code != 0) {
    SetLastFileError(code);
    if (name && *name) PushError(code, "SFileOpenFileEx - %s", name);
    SFileCloseFile(opened);
    return kOpenFailed;
  }
  *file = opened;
  return result;
}

int SFileOpenFileEx(uint64_t archive, const char* name, uint32_t flags, HSFILERecord** file) {
  return SFileOpenFileEx(archive, name, Digest<16>::k_invalid, flags, file, nullptr, -1);
}

// Just the two disk bits are let through; other bits set in directAccessFlags do not reach the
// open calls.
uint32_t BuildDefaultOpenFlags() {
  Tarnwick::Lock::ScopedMutex engine(System_KVLGlobals::GetKarvelGlobalsLock());
  return System_KVLGlobals::GetKarvelGlobals().directAccessFlags & (kFileDiskPath | kFileDiskName);
}

// Archive 0 means that the open archives are searched in their order, after the disk if the
// default flags ask for it.
int SFileOpenFile(const char* name, HSFILERecord** file) {
  return SFileOpenFileEx(0, name, Digest<16>::k_invalid, BuildDefaultOpenFlags(), file, nullptr, -1);
}

int SFileOpenFile(const char* name, const Digest<16>& md5, HSFILERecord** file) {
  return SFileOpenFileEx(0, name, md5, BuildDefaultOpenFlags(), file, nullptr, -1);
}

// Opens the same file a second time, independently of the first handle. If its logical archive is
// known, only that one is searched, even when it is disabled; otherwise the name is opened by
// path.
int SFileOpenFile(HSFILERecord* openFile, HSFILERecord** file) {
  const uint64_t archive = openFile ? openFile->GetLogicalArchive() : 0;
  const char* name = openFile ? openFile->GetActualName() : "";
  return SFileOpenFileEx(archive, name, Digest<16>::k_invalid, archive ? kFileAnyArchive : kFileByPath, file,
                         nullptr, -1);
}

int SFileFileExists(uint64_t archive, const char* name, const Digest<16>& md5, uint32_t flags, uint64_t* foundArchive,
                    uint32_t* blockIndex, int64_t storedSize) {
  const int result =
      GetFileBlockEntry(archive, name, md5, flags, foundArchive, nullptr, blockIndex, nullptr, storedSize);
  // A hidden name is reported as absent, though foundArchive then still names the archive holding
  // the marker.
  return result == kFileDeleted ? kFileNotFound : result;
}

int SFileFileExists(uint64_t archive, const char* name, uint32_t flags, uint64_t* foundArchive) {
  return SFileFileExists(archive, name, Digest<16>::k_invalid, flags, foundArchive, nullptr, -1);
}

// On success the record comes with a reference that the caller must give back; on failure it is
// null and nothing is owed.
bool SFileGetFileDetails(uint64_t archive, const char* name, const Digest<16>& md5, uint32_t flags,
                         uint64_t* foundArchive, ARCHIVEREC*& record, BLOCKENTRY* entry) {
  record = nullptr;
  ARCHIVEREC* held = nullptr;
  uint32_t blockIndex = kNoBlockIndex;
  const int result = GetFileBlockEntry(archive, name, md5, flags, foundArchive, &held, &blockIndex, nullptr, -1);
  if (result != kFileInArchive) {
    // Files in directory-backed archives and delete markers also return a record, and its
    // reference would leak without this.
    if (held) held->RemoveInternalArchiveRef();
    return false;
  }
  if (entry) *entry = held->GetBlockEntry(blockIndex);
  record = held;
  return true;
}

bool SFileGetFileDetails(uint64_t archive, const char* name, const Digest<16>& md5, uint32_t flags,
                         uint64_t* foundArchive, BLOCKENTRY* entry) {
  ARCHIVEREC* record = nullptr;
  if (!SFileGetFileDetails(archive, name, md5, flags, foundArchive, record, entry)) return false;
  // The entry is a copy, so it stays usable once the record is released.
  record->RemoveInternalArchiveRef();
  return true;
}

// True only if a marker is the first match met; a real file in a higher archive, or on disk when
// the flags ask for it, gives false.
bool SFileFileIsDeleted(uint64_t archive, const char* name, uint32_t flags) {
  return GetFileBlockEntry(archive, name, Digest<16>::k_invalid, flags, nullptr, nullptr, nullptr, nullptr, -1) ==
         kFileDeleted;
}

namespace {

// The search order of a handle as one number: priority, then subpriority.
int64_t SearchRank(uint64_t handle) {
  const auto priority = static_cast<int64_t>(handle >> 48);
  // The subpriority is signed and sits in bits 8 to 39: 0xFFFFFFFF there means -1. With priority 2
  // the rank is 2 * 4294967296 - 1 = 8589934591, just below priority 2 with subpriority 0.
  const auto subpriority = static_cast<int32_t>(static_cast<uint32_t>(handle >> 8));
  // The factor exceeds the whole span of a 32-bit subpriority, so a higher priority wins whatever
  // the subpriorities are.
  return priority * (int64_t{1} << 32) + subpriority;
}

}  // namespace

// The order of the checks matters: a nameA not found in an archive gives false even if nameB is
// missing too. Equal ranks also give false. Files of directory-backed archives count as not found
// here, since only kFileInArchive is accepted.
bool SFileHasHigherPriority(const char* nameA, const char* nameB) {
  uint64_t archiveA = 0;
  uint64_t archiveB = 0;
  if (SFileFileExists(0, nameA, 0, &archiveA) != kFileInArchive) return false;
  if (SFileFileExists(0, nameB, 0, &archiveB) != kFileInArchive) return true;
  return SearchRank(archiveA) > SearchRank(archiveB);
}

// ---- Which archive a file belongs to -------------------------------------------------------

void HSFILERecord::SetLogicalArchive(uint64_t archive) {
  // The record is shared by all copies of the handle, so each of them sees the change; the owner
  // archive stays the same.
  if (m_record) m_record->archiveHandle = archive;
}

// The handle the file was opened through comes first, and the archive holding the data is the
// fallback.
uint64_t HSFILERecord::GetLogicalArchive() const {
  if (!m_record) return 0;
  if (m_record->archiveHandle) return m_record->archiveHandle;
  return m_record->archive ? m_record->archive->handle : 0;
}

// For a file opened through a view this gives the viewed archive, where GetLogicalArchive gives
// the view.
uint64_t HSFILERecord::GetOwnerArchive() const { return m_record && m_record->archive ? m_record->archive->handle : 0; }

bool SFileGetLogicalArchive(HSFILERecord* file, uint64_t* archive) {
  *archive = file ? file->GetLogicalArchive() : 0;
  // The output is written in either case, and 0 there goes with false.
  return *archive != 0;
}

bool SFileGetFileArchive(HSFILERecord* file, uint64_t* archive) {
  *archive = file ? file->GetOwnerArchive() : 0;
  return *archive != 0;
}
