// Tarnwick::Streaming — what the core library and the archive engine ask of
// the streaming system: whether a range of an open file is present on the
// local disk, making a range remote again, and whether a record is a
// streamed file.
//
// The streaming layer keeps its data behind a record's `streamData`
// (`StreamingInfo`). While streaming is not running (`s_streamingReady`
// clear) or a record carries no storage unit, every range counts as local
// and nothing can be made remote. Nothing here changes the file layer's
// error state.
#pragma once

#include "Tarnwick/File.h"
#include "Tarnwick/Storage.h"

#include <atomic>
#include <cstdint>

namespace Tarnwick::Streaming {

// Set once streaming has been initialised, cleared first when it stops.
extern std::atomic<bool> s_streamingReady;

// The streaming layer's data of a streamed record, owned by that layer.
struct StreamingInfo {
  Storage::StorageUnitHandle unitHandle;  // the file's storage unit (none for a plain file)
  File::FileInfo info;                    // the file's information as the streaming layer reports it
};

// 1 when every byte of [offset, offset + length) is present locally, else 0.
// 1 without looking when streaming is not ready, the record has no storage
// unit or the length is 0; 0 when the unit has no backing store. Holds a
// reference on the unit for the call.
int IsLocal(File::StreamRecord* stream, int64_t offset, int64_t length);

// Marks the range absent in the backing store of the record's unit, so the
// next read fetches it again: the store's `Invalidate`. False when the
// record has no streaming data, no storage unit or the unit no backing
// store.
bool MakeRemote(File::StreamRecord* stream, int64_t offset, int64_t length);

// Whether the record is a file of the streaming layer (its streaming data
// refers to a storage unit); false for null and plain files.
bool IsStreamedFile(File::StreamRecord* stream);

namespace StreamingX {

// The download statistics of the streaming system.
struct Statistics {
  struct SpeedSample {
    int64_t downloaded;  // the downloaded amount at that moment
    uint32_t timeMs;     // the millisecond clock then; 0: empty
  };
  static constexpr int kSpeedSamples = 51;
  using Callback = void (*)(int64_t makeLocalAmount, int64_t isLocalAmount, int64_t downloadedAmount,
                            uint32_t speed);

  // Cleared, with the start time set to `Time::Milliseconds()`.
  Statistics();
  // Cleared again.
  ~Statistics();
  void Clear();

  int64_t makeLocalAmount;
  int64_t isLocalAmount;
  int64_t downloadedAmount;
  uint32_t startTimeMs;
  SpeedSample speeds[kSpeedSamples];
  uint32_t speedIndex;
  Callback callback;
  bool timingActive;

  static Statistics ms_stats;
};

}  // namespace StreamingX

}  // namespace Tarnwick::Streaming
