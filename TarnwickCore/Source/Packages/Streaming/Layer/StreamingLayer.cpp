// The streaming layer of the file-system stack: the files of the manifest,
// opened, read and listed through the ordinary file API.
//
// A path whose inode names an enabled file of the manifest opens a streamed
// record shared by every open of that file: a record of this layer (no
// descriptor), backed by the file's storage unit and its partial file on the
// stack below. Positioned reads of it are served by the storage system,
// fetching what is absent on the reading thread; reads at the current
// position and writes are refused. Existence and information are answered
// from the manifest (the times from the disk), folder walks list the
// manifest's files beside those on disk, and deleting a streamed file
// deletes its partial file. Every other path and record goes to the layer
// below unchanged.
//
// The open streamed records live in the lock-and-map object by inode, and
// their open counts change only under its mutex. A shutdown closes the
// records still open and lets them go of the map without freeing them: the
// callers still hold them, and their closes, which reach the base layer
// from then on, only count down and free the record with the last one.
#include "Packages/Streaming/Layer/LowerStack.h"
#include "Packages/Streaming/Manifest/ManifestInfo.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Streaming.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

namespace System_File::Stacked {

namespace Storage = Tarnwick::Storage;
namespace Streaming = Tarnwick::Streaming;
using Tarnwick::File::FileInfo;
using Tarnwick::File::StreamRecord;

// Set by nothing in the program: positioned writes to streamed files are
// taken (as data, or only as presence).
std::atomic<bool> g_callerGuaranteesStreamingWriteHasProperData{false};
std::atomic<bool> g_streamingWritesUpdateLocalityOnly{false};

namespace {

Streaming::Manifests::FileItem* EnabledItem(const char* path) {
  if (!path) return nullptr;
  return Streaming::ManifestInfo::Get()->GetFileItem(System_File::GetInode(path));
}

// Whether the record is one of this layer's open records.
bool IsOpenStreamedRecord(const StreamRecord* record) {
  if (!record || !record->streamData) return false;
  Tarnwick::Lock::Mutex* mutex = LockAndMap::Get();
  if (!mutex) return false;
  Tarnwick::Lock::ScopedMutex hold(mutex);
  const auto& map = LockAndMap::Map();
  const auto found = map.find(static_cast<uint32_t>(record->streamData->inode));
  return found != map.end() && found->second == record;
}

// What the layer reports of a manifest file.
void FillInfo(FileInfo& info, const char* path, int64_t size) {
  info = FileInfo{};
  info.name = path;
  info.size = info.localSize = size;
  const bool file = size > 0;
  info.attributes = file ? Tarnwick::File::kAttributeFile : Tarnwick::File::kAttributeDirectory;
  info.exists = file ? Tarnwick::File::kIsFile : Tarnwick::File::kIsDirectory;
  info.isFile = file;
}

void FreeRecord(StreamRecord* record) {
  delete record->streamData;
  std::free(record);
}

// A new streamed record for the path, with its streaming data.
StreamRecord* NewRecord(const char* path, uint32_t mode) {
  const size_t length = Tarnwick::String::Length(path);
  auto* record = static_cast<StreamRecord*>(std::calloc(1, sizeof(StreamRecord) + length + 1));
  if (!record) return nullptr;
  record->streamData = new (std::nothrow) Streaming::StreamingInfo;
  if (!record->streamData) {
    std::free(record);
    return nullptr;
  }
  record->fd = -1;  // nothing below may take it for a descriptor of its own
  record->mode = mode;
  record->path = record->text;
  std::memcpy(record->text, path, length + 1);
  return record;
}

// The backing store of a unit for the file: the one it has when that is the
// file's, else a new partial file of the layout the mode asks for.
bool GiveUnitStore(Storage::StorageUnit& unit, const Streaming::Manifests::FileItem& item, uint32_t mode) {
  const char* path = item.localPath.c_str();
  if (unit.backingStore && unit.backingStore->IsMatch(path, item.size, item.fileVersion)) return true;
  if (unit.backingStore && unit.refCount.load() > 1) return false;  // in use by others: not replaced under them
  Storage::BackingStore* store;
  if (mode & Tarnwick::File::kOpenStreamingSplit) {
    store = Storage::SplitPartialFile::CreateShared(Streaming::LowerStack::Get(), path, item.size, item.fileVersion,
                                                    nullptr);
  } else {
    store = Storage::PartialFile::CreateShared(Streaming::LowerStack::Get(), path, item.size, item.fileVersion,
                                               nullptr);
  }
  if (!store) return false;
  unit.SetBackingStore(store, item.size);
  unit.SetCacheSource();
  return true;
}

// ---- Slots --------------------------------------------------------------------------

bool stream_open(const FileSystemPtr& self, FileParms* parms) {
  Streaming::Manifests::FileItem* item = EnabledItem(parms->path);
  if (!item) return Execute(self->lower, parms);
  const int32_t inode = System_File::GetInode(parms->path);
  Tarnwick::Lock::Mutex* mutex = LockAndMap::Get();
  if (!mutex) return false;
  Tarnwick::Lock::ScopedMutex hold(mutex);
  auto& map = LockAndMap::Map();
  StreamRecord* record;
  if (auto found = map.find(static_cast<uint32_t>(inode)); found != map.end()) {
    record = found->second;
  } else {
    record = NewRecord(parms->path, parms->mode);
    if (!record) return false;
    Streaming::StreamingInfo& info = *record->streamData;
    info.unitHandle.Set(static_cast<uint32_t>(inode), false);
    Storage::StorageUnit* unit = info.unitHandle.unit;
    if (!unit || !GiveUnitStore(*unit, *item, parms->mode)) {
      Tarnwick::File::AddToLastErrorStack(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file",
                                          Tarnwick::Debug::kCategoryStreaming);
      FreeRecord(record);
      return false;
    }
    unit->SetHttpSource(inode, item->size);
    info.inode = inode;
    info.openCount = 0;
    FillInfo(info.info, record->path, item->size);
    record->info = info.info;
    record->flags = 1;
    map[static_cast<uint32_t>(inode)] = record;
  }
  ++record->streamData->openCount;
  parms->stream = record;
  return true;
}

bool stream_close(const FileSystemPtr& self, FileParms* parms) {
  StreamRecord* record = parms->stream;
  if (!IsOpenStreamedRecord(record)) return Execute(self->lower, parms);
  if (Streaming::s_StreamingFlush.load()) Tarnwick::File::Flush(record);
  Tarnwick::Lock::Mutex* mutex = LockAndMap::Get();
  Tarnwick::Lock::ScopedMutex hold(mutex);
  if (--record->streamData->openCount > 0) return true;
  LockAndMap::Map().erase(static_cast<uint32_t>(record->streamData->inode));
  // The unit's last reference closes its partial file.
  record->streamData->unitHandle.Release();
  FreeRecord(record);
  return true;
}

bool stream_read(const FileSystemPtr& self, FileParms* parms) {
  if (!IsOpenStreamedRecord(parms->stream)) return Execute(self->lower, parms);
  Tarnwick::File::SetLastError(Tarnwick::File::kErrorNotSupported);  // a streamed record has no position
  return false;
}

bool stream_write(const FileSystemPtr& self, FileParms* parms) { return stream_read(self, parms); }

bool stream_readp(const FileSystemPtr& self, FileParms* parms) {
  StreamRecord* record = parms->stream;
  if (!IsOpenStreamedRecord(record)) return Execute(self->lower, parms);
  Storage::StorageUnit* unit = record->streamData->unitHandle.unit;
  if (!unit || !parms->buffer || parms->count < 0 || parms->offset < 0) {
    Tarnwick::File::SetLastError(Tarnwick::File::kErrorBadArgument);
    return false;
  }
  if (parms->count == 0) return true;
  if (parms->offset >= unit->size) {
    parms->count = 0;
    Tarnwick::File::SetLastError(Tarnwick::File::kErrorEndOfFile);
    return true;
  }
  int64_t count = parms->count;
  if (!unit->FetchData(parms->offset, count, parms->buffer)) return false;
  parms->count = static_cast<int32_t>(count);
  return true;
}

bool stream_writep(const FileSystemPtr& self, FileParms* parms) {
  StreamRecord* record = parms->stream;
  if (!IsOpenStreamedRecord(record)) return Execute(self->lower, parms);
  Storage::StorageUnit* unit = record->streamData->unitHandle.unit;
  if (!g_callerGuaranteesStreamingWriteHasProperData.load() || !unit || !unit->backingStore || !parms->buffer ||
      parms->offset < 0 || parms->count <= 0) {
    return false;
  }
  if (g_streamingWritesUpdateLocalityOnly.load()) {
    unit->backingStore->UpdateBitFieldUnaligned(parms->offset, parms->count);
    return true;
  }
  return unit->backingStore->WriteUnaligned(parms->buffer, parms->offset, parms->count);
}

bool stream_flush(const FileSystemPtr& self, FileParms* parms) {
  if (!IsOpenStreamedRecord(parms->stream)) return Execute(self->lower, parms);
  return true;
}

bool stream_exists(const FileSystemPtr& self, FileParms* parms) {
  if (!parms->path) {
    if (parms->info) parms->info->exists = Tarnwick::File::kMissing;
    return true;
  }
  const Streaming::Manifests::FileItem* item = EnabledItem(parms->path);
  if (!item) return Execute(self->lower, parms);
  if (parms->info) parms->info->exists = item->size != 0 ? Tarnwick::File::kIsFile : Tarnwick::File::kIsDirectory;
  return true;
}

bool stream_getfileinfo(const FileSystemPtr& self, FileParms* parms) {
  if (parms->path) {
    const Streaming::Manifests::FileItem* item = EnabledItem(parms->path);
    if (!item || !parms->info) return Execute(self->lower, parms);
    FillInfo(*parms->info, parms->path, item->size);
    // The file's size and kind are the manifest's; only its times come from
    // the disk, when it is there.
    FileParms below = *parms;
    below.info = &below.infoBuffer;
    if (Execute(self->lower, &below)) {
      for (int i = 0; i < 3; ++i) parms->info->times[i] = below.info->times[i];
    }
    return true;
  }
  StreamRecord* record = parms->stream;
  if (!IsOpenStreamedRecord(record)) return Execute(self->lower, parms);
  Storage::StorageUnit* unit = record->streamData->unitHandle.unit;
  if (unit) record->info.size = record->streamData->info.size = unit->size;
  parms->info = &record->info;
  return true;
}

// One entry of a folder walk: its name and whether it is a folder.
using Listing = std::map<Tarnwick::string, bool>;

bool Collect(const Tarnwick::File::ProcessDirParms& entry) {
  static_cast<Listing*>(entry.context)->emplace(entry.name, entry.isDirectory);
  return true;
}

bool stream_dirwalk(const FileSystemPtr& self, FileParms* parms) {
  if (!parms->path || !parms->callback) return Execute(self->lower, parms);
  Listing listing;
  FileParms below = *parms;
  below.callback = &Collect;
  below.context = &listing;
  const bool walked = Execute(self->lower, &below);
  Streaming::ManifestInfo* manifest = Streaming::ManifestInfo::Get();
  bool listed = false;
  for (const Tarnwick::string& name : manifest->GetFileList(parms->path)) {
    listing.emplace(name, false);
    listed = true;
  }
  for (Tarnwick::string name : manifest->GetDirList(parms->path)) {
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    if (!name.empty()) listing.emplace(name, true);
    listed = true;
  }
  // A folder that exists only in the manifest is walked all the same.
  if (!walked && !listed) return false;
  char native[Tarnwick::File::kPathBufferSize];
  for (const auto& [name, isDirectory] : listing) {
    Tarnwick::String::MakeNativePath(name.c_str(), native, sizeof native);
    const Tarnwick::File::ProcessDirParms entry{parms->path, native, parms->context, isDirectory};
    if (!parms->callback(entry)) return false;
  }
  return true;
}

bool stream_unlink(const FileSystemPtr& self, FileParms* parms) {
  const Streaming::Manifests::FileItem* item = EnabledItem(parms->path);
  if (!item) return Execute(self->lower, parms);
  const int32_t inode = System_File::GetInode(parms->path);
  // A file that is open, or whose unit is still held, keeps its storage.
  if (Storage::HasStorageInfo(static_cast<uint32_t>(inode))) {
    Tarnwick::File::AddToLastErrorStack(
        0,
        Tarnwick::String::QuickFormat<1024>("FileStack_Streaming::StreamingUnlink - %s is in use", item->localPath.c_str()),
        Tarnwick::Debug::kCategoryStreaming);
    return false;
  }
  const char* path = item->localPath.c_str();
  bool removed = true;
  for (const char* suffix : {"", ".lock", ".meta"}) {
    const Tarnwick::String::QuickFormat<1024> name("%s%s", path, suffix);
    if (Tarnwick::File::Exists(Streaming::LowerStack::Get(), name) != Tarnwick::File::kMissing &&
        !Streaming::LowerStack::Delete(name)) {
      removed = false;
    }
  }
  if (!removed) {
    Tarnwick::File::AddToLastErrorStack(
        0, Tarnwick::String::QuickFormat<1024>("FileStack_Streaming::StreamingUnlink - Unable to delete %s", path),
        Tarnwick::Debug::kCategoryStreaming);
  }
  return removed;
}

bool stream_shutdown(const FileSystemPtr& self, FileParms* parms) {
  StreamingShutdown();
  LockAndMap::Release();
  return Execute(self->lower, parms);
}

constexpr FileSystem::Functions MakeStreamTable() {
  FileSystem::Functions table{};
  table.slots[SlotOf(kOpClose)] = &stream_close;
  table.slots[SlotOf(kOpDirWalk)] = &stream_dirwalk;
  table.slots[SlotOf(kOpExists)] = &stream_exists;
  table.slots[SlotOf(kOpFlush)] = &stream_flush;
  table.slots[SlotOf(kOpGetFileInfo)] = &stream_getfileinfo;
  table.slots[SlotOf(kOpOpen)] = &stream_open;
  table.slots[SlotOf(kOpRead)] = &stream_read;
  table.slots[SlotOf(kOpReadP)] = &stream_readp;
  table.slots[SlotOf(kOpUnlink)] = &stream_unlink;
  table.slots[SlotOf(kOpWrite)] = &stream_write;
  table.slots[SlotOf(kOpWriteP)] = &stream_writep;
  table.slots[SlotOf(kOpShutdown)] = &stream_shutdown;
  return table;
}

}  // namespace

const FileSystem::Functions s_streamstack = MakeStreamTable();

void PushStreaming() { Push(&s_streamstack); }

void PopStreaming() {
  if (!Pop(&s_streamstack)) return;
  FileSystemPtr alone(FileSystem::CreateFromTemplate(&s_streamstack));
  if (!alone) return;
  FileParms parms;
  parms.op = kOpShutdown;
  Execute(alone, &parms);
}

void CloseStreamedRecords() {
  Tarnwick::Lock::Mutex* mutex = LockAndMap::Get();
  if (!mutex) return;
  Tarnwick::Lock::ScopedMutex hold(mutex);
  auto& map = LockAndMap::Map();
  for (auto& [inode, record] : map) {
    if (!record) continue;
    record->streamData->unitHandle.Release();
    record->streamData->closedByShutdown.store(true, std::memory_order_release);
  }
  map.clear();
}

bool CloseRecordClosedByShutdown(StreamRecord* record) {
  if (!record || !record->streamData || !record->streamData->closedByShutdown.load(std::memory_order_acquire)) {
    return false;
  }
  if (record->streamData->openCount.fetch_sub(1, std::memory_order_acq_rel) <= 1) FreeRecord(record);
  return true;
}

void StreamingShutdown() {
  Streaming::ShutdownStreaming();
  CloseStreamedRecords();
}

}  // namespace System_File::Stacked
