// The streaming API: locality of ranges, fetching them (waiting or not) and
// forgetting them, the disk tests past the streaming layer, the settings,
// registering a partial file of an earlier run, and stopping streaming.
#include "Tarnwick/Streaming.h"

#include "Packages/Streaming/API/StreamingStart.h"
#include "Packages/Streaming/Layer/LowerStack.h"
#include "Packages/Streaming/Manifest/ManifestInfo.h"
#include "Packages/Streaming/Transport/Transport.h"

#include "Tarnwick/File.h"

namespace Tarnwick::Streaming {

// Readers load this with acquire, pairing with the release store in `ShutdownStreaming`. While it
// is false, both `IsLocal` overloads report ranges as local and the path form of `IsStreamedFile`
// answers false, without touching the storage or the manifest.
std::atomic<bool> s_streamingReady{false};
// Null whenever there is no queue to take work: fetches then fail at once and the pause, resume
// and flush controls do nothing. Users load it once into a local, so the pointer they tested is
// the one they call.
std::atomic<IQueue*> g_DefaultQueue{nullptr};
std::atomic<bool> s_StreamingFlush{true};
std::atomic<bool> s_disableNetworkReads{false};

namespace {

// Tests the chain of pointers in order, so a null stream or one without stream data answers false.
// It takes no handle, so the unit may be gone by the time a caller makes one; callers that need
// the unit check their handle again.
bool HasStorageUnit(const File::StreamRecord* stream) {
  return stream && stream->streamData && stream->streamData->unitHandle.unit;
}

// How long `MakeLocalBlocking` waits per wake-up, and the wake-ups without a
// final state after which it gives up.
constexpr uint32_t kWaitSliceMs = 3'600'000;
// With slices of 3,600,000 ms (one hour), four waits that all run out add up to about four hours
// before the request is cancelled. An earlier wake-up without a final state counts as one of the
// four too.
constexpr int kMostWakeUps = 4;

}  // namespace

// ---- Locality ---------------------------------------------------------------------

int IsLocal(File::StreamRecord* stream, int64_t offset, int64_t length) {
  // Anything not streamed, and an empty range, counts as local, so callers go straight on to
  // reading.
  if (!s_streamingReady.load(std::memory_order_acquire) || !HasStorageUnit(stream) || length == 0) return 1;
  Storage::StorageUnitHandle handle(stream);
  if (!handle.unit) return 1;  // the unit went meanwhile: nothing to fetch
  // A unit without a backing store has nothing stored yet, so no part of it can be local.
  if (!handle.unit->backingStore) return 0;
  return handle.unit->backingStore->IsAvailable(offset, length) ? 1 : 0;
}

// Unlike the stream form, this has a third answer: -1 for a null path, which a caller testing only
// for non-zero would take as local.
int IsLocal(const char* path, int64_t offset, int64_t size) {
  if (!path) return -1;
  if (!s_streamingReady.load(std::memory_order_acquire) || size == 0) return 1;
  Storage::StorageUnitHandle handle(static_cast<uint32_t>(System_File::GetInode(path)), true);
  if (!handle.unit) return 1;
  if (!handle.unit->backingStore) return 0;
  return handle.unit->backingStore->IsAvailable(offset, size) ? 1 : 0;
}

// -1 means that the stream has no storage unit, which differs from 0, a streamed file with nothing
// local yet.
int64_t GetIsLocalAmount(File::StreamRecord* stream, int64_t offset, int64_t size) {
  Storage::StorageUnitHandle handle(stream);
  if (!handle.unit) return -1;
  if (!handle.unit->backingStore) return 0;
  return handle.unit->backingStore->AmountAvailable(offset, size);
}

int64_t GetIsLocalAmount(File::StreamRecord* stream) {
  Storage::StorageUnitHandle handle(stream);
  if (!handle.unit) return -1;
  if (!handle.unit->backingStore) return 0;
  return handle.unit->backingStore->AmountAvailable(0, handle.unit->size);
}

// Where the stream forms return -1, this one returns `size`: a path without a unit counts as
// wholly local. Asking about 4096 bytes of such a file gives 4096.
int64_t GetIsLocalAmount(const char* path, int64_t offset, int64_t size) {
  if (!path) return size;
  Storage::StorageUnitHandle handle(static_cast<uint32_t>(System_File::GetInode(path)), true);
  if (!handle.unit) return size;
  if (!handle.unit->backingStore) return 0;
  return handle.unit->backingStore->AmountAvailable(offset, size);
}

bool IsStreamedFile(File::StreamRecord* stream) { return HasStorageUnit(stream); }

// Goes by the manifest rather than by a storage unit, so a file that was never opened can be
// recognised. The readiness test comes first and keeps the manifest from being asked while
// streaming is down.
bool IsStreamedFile(const char* path) {
  return path && s_streamingReady.load(std::memory_order_acquire) &&
         ManifestInfo::Get()->GetFileItem(System_File::GetInode(path)) != nullptr;
}

// `size` may be null when only the answer matters. It is zeroed before any check, so a failed call
// leaves 0 behind.
bool GetStreamedFileSize(const char* path, int64_t* size) {
  if (size) *size = 0;
  if (!path) return false;
  const Manifests::FileItem* item = ManifestInfo::Get()->GetFileItem(System_File::GetInode(path));
  if (!item) return false;
  if (size) *size = item->size;
  return true;
}

// Without a unit or a backing store the answer is true.
bool IsReadOnly(File::StreamRecord* stream) {
  Storage::StorageUnitHandle handle(stream);
  return !handle.unit || !handle.unit->backingStore || handle.unit->backingStore->IsReadOnly();
}

// ---- Fetching and forgetting -----------------------------------------------------------

bool MakeLocalBlocking(File::StreamRecord* stream, int64_t offset, int64_t size, MakeLocalParams* params,
                       void* userData) {
  MakeLocalParams own;
  if (!params) params = &own;
  params->resultCode = 0;
  // Without a queue nobody would ever complete a request, so this fails with code 3 before one is
  // created.
  IQueue* queue = g_DefaultQueue.load();
  if (!queue) {
    params->resultCode = 3;
    return false;
  }
  Storage::StorageUnitHandle unit(stream);
  // The state the request has on creation picks the path below: already local, to be fetched, or
  // not servable. This function holds a reference until the `Release` at the end, which keeps the
  // request valid while it waits.
  Request* request = Request::RequestFactory(unit, offset, size);
  request->userData = userData;
  bool local = false;
  switch (request->GetState()) {
    case Request::kLocal:
      queue->FileIsLocal(*request);
      local = true;
      break;
    case Request::kFetch: {
      queue->AddToQueue(*request);
      for (int wakeUps = 0;;) {
        const int32_t state = request->Wait(kWaitSliceMs);
        // Leaves the loop only on a final state; other wake-ups go on to be counted.
        if ((state == Request::kLocal) || request->GetState() == Request::kCancelled ||
            request->GetState() == Request::kWriteFailed || request->IsFinalFailure()) {
          break;
        }
        if (++wakeUps >= kMostWakeUps) {
          request->Cancel();
          break;
        }
      }
      // Read again because the loop may have ended by `Cancel`. Code 0 is success, 1 a fetch that
      // was given up or cancelled, and 2 a failure such as a failed write.
      const int32_t state = request->GetState();
      local = state == Request::kLocal;
      params->resultCode = local ? 0 : (state == Request::kFetch || state == Request::kCancelled) ? 1 : 2;
      break;
    }
    default:
      queue->FileFailed(*request);
      // A file that is not streamed is local as it is.
      local = !unit.unit;
      params->resultCode = unit.unit ? 3 : 0;
      break;
  }
  request->Release();
  return local;
}

bool MakeLocal(File::StreamRecord* stream, int64_t offset, int64_t size, CompletionCallback* callback,
               void* userData) {
  // Held for the whole call, since `success` may still be written after the request has been
  // released.
  if (callback) callback->Acquire();
  IQueue* queue = g_DefaultQueue.load();
  bool accepted = false;
  if (queue) {
    Storage::StorageUnitHandle unit(stream);
    Request* request = Request::RequestFactory(unit, offset, size);
    request->userData = userData;
    request->SetCompletionCallback(callback);
    switch (request->GetState()) {
      case Request::kLocal:
        queue->FileIsLocal(*request);
        accepted = true;
        break;
      case Request::kFetch:
        queue->AddToQueue(*request);
        accepted = true;
        break;
      // The queue is told of the failure either way, but a stream without a unit still counts as
      // accepted because there is nothing to fetch.
      default:
        queue->FileFailed(*request);
        accepted = !unit.unit;
        break;
    }
    request->Release();
  }
  if (callback) {
    // Reached with no queue as well as with a refused request, so the flag agrees with the
    // returned false.
    if (!accepted) callback->success.store(false);
    callback->Release();
  }
  return accepted;
}

bool MakeRemote(File::StreamRecord* stream, int64_t offset, int64_t length) {
  if (!stream || !stream->streamData) return false;
  Storage::StorageUnitHandle handle(stream);
  if (!handle.unit || !handle.unit->backingStore) return false;
  return handle.unit->backingStore->Invalidate(offset, length);
}

bool MakeRemote(const char* path, int64_t offset, int64_t size) {
  if (!path) return false;
  Storage::StorageUnitHandle handle(static_cast<uint32_t>(System_File::GetInode(path)), false);
  if (!handle.unit || !handle.unit->backingStore) return false;
  return handle.unit->backingStore->Invalidate(offset, size);
}

// ---- On disk ---------------------------------------------------------------------------

bool DoesFileExistOnDisk(const char* path) { return File::Exists(LowerStack::Get(), path) == File::kIsFile; }
bool DoesFolderExistOnDisk(const char* path) { return File::Exists(LowerStack::Get(), path) == File::kIsDirectory; }
// Files, directories and any other kind all count; only `kMissing` does not.
bool ExistOnDisk(const char* path) { return File::Exists(LowerStack::Get(), path) != File::kMissing; }

// ---- Settings and controls -----------------------------------------------------------------

int32_t GetStorageChunkSize() { return Storage::GetChunkSize(); }
void SetStorageChunkSize(int32_t size) { Storage::SetChunkSize(size); }
void SetStreamingFlushMode(bool flush) { s_StreamingFlush.store(flush); }
bool GetStreamingFlushMode() { return s_StreamingFlush.load(); }
void DisableNetworkReads() { s_disableNetworkReads.store(true); }
void EnableNetworkReads() { s_disableNetworkReads.store(false); }
bool NetworkReadsDisabled() { return s_disableNetworkReads.load(); }
void SetTransportCookie(const char* name, const char* value) { Transport::SetCookie(name, value); }
void SetTransportBlockDownload(bool block) { Transport::SetBlockDownload(block); }
void SetTransportHTTPTimeOut(int milliseconds) { Transport::SetFileTransportHTTPTimeOut(milliseconds); }
void CancelRemoteManifestRead() { ManifestInfo::Get()->DisableReadIndirectFile(); }
bool IsManifestCachedVersion() { return ManifestInfo::Get()->IsCachedVersion(); }

void PauseStreaming() {
  if (IQueue* queue = g_DefaultQueue.load()) queue->Pause();
}

void ResumeStreaming() {
  if (IQueue* queue = g_DefaultQueue.load()) queue->Resume();
}

void FlushQueue() {
  if (IQueue* queue = g_DefaultQueue.load()) queue->Flush();
}

bool RegisterLocalPart(const char* path, int32_t* chunkSize, int64_t* size, int32_t* fileVersion) {
  if (!path) return false;
  File::StreamRecord* record = nullptr;
  // Read access is tried first, and the open that also asks for writing only when that fails.
  if (!File::Open(LowerStack::Get(), path, File::kOpenMustExist | File::kOpenReadShared | File::kOpenRead, record) &&
      !File::Open(LowerStack::Get(), path,
                  File::kOpenMustExist | File::kOpenWriteRefresh | File::kOpenReadShared | File::kOpenWrite |
                      File::kOpenRead,
                  record)) {
    return false;
  }
  int32_t partChunk = 0, partVersion = 0;
  int64_t partSize = 0;
  const bool valid = Storage::PartialFile::ParseFileFromHeader(record, nullptr, &partChunk, &partSize, &partVersion);
  // Closed before the result is looked at, so both outcomes give the record back.
  File::Close(record);
  if (!valid) return false;
  // The outputs are written only once the header has parsed. They stay set even if making the
  // absolute path fails afterwards.
  if (chunkSize) *chunkSize = partChunk;
  if (size) *size = partSize;
  if (fileVersion) *fileVersion = partVersion;

  char absolute[File::kPathBufferSize];
  if (!File::MakeAbsolutePath(path, absolute, sizeof absolute, false)) return false;
  Manifests::FileItem item;
  item.id = item.name = item.transportItemId = path;
  item.path = item.pathId = "old-version1-base";
  item.localPath = absolute;
  item.size = partSize;
  item.fileVersion = partVersion;
  item.flags = 0;
  item.priority = -1;
  item.enabled = true;  // served by the streaming layer from now on
  // Keyed by the inode of the absolute path, the same path stored as `localPath`, while the ids
  // keep the path as it was passed in.
  ManifestInfo::Get()->SetFileItem(System_File::GetInode(absolute), item);
  return true;
}

// ---- Stop ---------------------------------------------------------------------------------------

bool IsStreamingMode() { return s_streamingReady.load(std::memory_order_acquire); }

void ShutdownStreaming() {
  Lock::ScopedMutex hold(StartStopMutex());
  // Checked under the mutex, so of two concurrent calls the second finds the flag cleared and
  // returns.
  if (!s_streamingReady.load()) return;
  // Swapping in null first makes new fetches fail while the old queue shuts down, and it stops
  // before the storage its requests use.
  if (IQueue* queue = g_DefaultQueue.exchange(nullptr)) queue->Shutdown();
  s_streamingReady.store(false, std::memory_order_release);
  // Open records first, while the storage still runs: their units close
  // their partial files, flushing the bit fields and deleting the locks.
  System_File::Stacked::CloseStreamedRecords();
  Storage::Shutdown();
  ManifestInfo::Shutdown();
  System_File::Stacked::PopStreaming();
  System_File::ClearInodes();
}

// A function-local static is created on first use, so callers do not depend on the initialization
// order of globals in other source files.
Lock::Mutex& StartStopMutex() {
  static Lock::ConstructOnce<Lock::RMutex> mutex;
  return mutex.Get()->mutex;
}

}  // namespace Tarnwick::Streaming
