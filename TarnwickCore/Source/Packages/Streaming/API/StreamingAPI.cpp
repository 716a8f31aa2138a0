// What the core library and the archive engine ask of the streaming system:
// locality of a record's range, making a range remote, whether a record is
// streamed, the streaming layer's table and the download statistics.
#include "Tarnwick/Streaming.h"

#include "System/File/FileStack.h"
#include "Tarnwick/Time.h"

#include <cstring>

namespace Tarnwick::Streaming {

std::atomic<bool> s_streamingReady{false};

namespace {

bool HasStorageUnit(const File::StreamRecord* stream) {
  return stream && stream->streamData && stream->streamData->unitHandle.unit;
}

}  // namespace

int IsLocal(File::StreamRecord* stream, int64_t offset, int64_t length) {
  if (!s_streamingReady.load(std::memory_order_acquire) || !HasStorageUnit(stream) || length == 0) return 1;
  Storage::StorageUnitHandle handle(stream);
  if (!handle.unit) return 1;  // the unit went meanwhile: nothing to fetch
  if (!handle.unit->backingStore) return 0;
  return handle.unit->backingStore->IsAvailable(offset, length) ? 1 : 0;
}

bool MakeRemote(File::StreamRecord* stream, int64_t offset, int64_t length) {
  if (!stream || !stream->streamData) return false;
  Storage::StorageUnitHandle handle(stream);
  if (!handle.unit || !handle.unit->backingStore) return false;
  return handle.unit->backingStore->Invalidate(offset, length);
}

bool IsStreamedFile(File::StreamRecord* stream) { return HasStorageUnit(stream); }

namespace StreamingX {

Statistics::Statistics() {
  Clear();
  startTimeMs = Time::Milliseconds();
}

Statistics::~Statistics() { Clear(); }

void Statistics::Clear() {
  makeLocalAmount = isLocalAmount = downloadedAmount = 0;
  startTimeMs = 0;
  std::memset(speeds, 0, sizeof speeds);
  speedIndex = 0;
  callback = nullptr;
  timingActive = false;
}

}  // namespace StreamingX

}  // namespace Tarnwick::Streaming

namespace System_File::Stacked {

namespace {

// The streaming layer's shutdown: streaming stops itself before its layer
// is popped, so what is left here is the lock-and-map object; then the
// layers below are told.
bool stream_shutdown(const FileSystemPtr& self, FileParms* parms) {
  LockAndMap::Release();
  return Execute(self->lower, parms);
}

constexpr FileSystem::Functions MakeStreamTable() {
  FileSystem::Functions table{};
  table.slots[SlotOf(kOpShutdown)] = &stream_shutdown;
  return table;
}

}  // namespace

const FileSystem::Functions s_streamstack = MakeStreamTable();

}  // namespace System_File::Stacked
