// Tarnwick::Streaming — files listed in a streaming manifest, read through
// the file-system stack as if they were local while their missing parts are
// fetched from web servers by byte range.
//
// Start and stop. `InitializeStreaming` loads the manifest, starts the
// storage system and the request queue and pushes the streaming layer onto
// the process-wide file-system stack; from then on `File::Open` of a file of
// the manifest gives a streamed record whose positioned reads fetch what is
// not local yet. `ShutdownStreaming` undoes it all: the queue's thread and
// the storage thread end, open streamed records are closed (their bit fields
// flushed, their lock files deleted), the layer is popped. A record a
// caller still holds (or an archive opened on one) stays a valid pointer:
// its reads fail, and its closes only let it go, the last one freeing it.
// Both run on one thread at a time (the installer's worker).
//
// Locality. `IsLocal` and `GetIsLocalAmount` answer whether (how much of) a
// range is on the local disk; a file that is not streamed, and every file
// while streaming is off, counts as local. `MakeLocalBlocking` fetches a
// range and waits, `MakeLocal` fetches without waiting and reports through a
// `CompletionCallback`; both report success only when the range is really
// local. `MakeRemote` forgets a range so that it is fetched again.
//
// Self-update walk (a setup archive downloaded by ranges through a
// manifest): `InitializeStreaming` (manifest URL, base folder, null, null),
// `File::Open` of the file's local path, then for each piece of
// `GetStorageChunkSize` bytes `IsLocal` and, when it answers 0,
// `MakeLocalBlocking`, then `File::Close` and `ShutdownStreaming`.
//
// Failure. Nothing here throws: results are bools, counts or -1, and
// failures leave records on the calling thread's error stack (categories 1
// working directory, 20 streaming and manifests, 21 HTTP, 22 storage).
//
// Threads. Any thread may open, read and close streamed files and ask for
// locality; queued fetches run on "StreamingProcessThread", writes to the
// partial files on "Streaming Storage Thread". Completion callbacks run on
// whichever of the two drops a request's last reference.
#pragma once

#include "Tarnwick/File.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/Storage.h"

#include <atomic>
#include <cstdint>

namespace Tarnwick::Streaming {

class IQueue;

// Set once streaming has been initialised, cleared first when it stops.
extern std::atomic<bool> s_streamingReady;
// The queue of `MakeLocal`, `MakeLocalBlocking` and the queue controls.
extern std::atomic<IQueue*> g_DefaultQueue;
// Flush mode: closing a streamed file flushes it first (true).
extern std::atomic<bool> s_StreamingFlush;
// When set, transport reads do not go to the network (false).
extern std::atomic<bool> s_disableNetworkReads;

// The streaming layer's data of a streamed record, owned by that layer.
struct StreamingInfo {
  Storage::StorageUnitHandle unitHandle;  // the file's storage unit (none for a plain file)
  int32_t inode = 0;                      // the path's inode id
  // Opens not closed yet: changed under the open-record lock while the
  // record is open, atomically once a shutdown has let it go.
  std::atomic<int32_t> openCount{0};
  // Set by the shutdown that closed the record while it was still open.
  std::atomic<bool> closedByShutdown{false};
  File::FileInfo info;                    // the file's information as the streaming layer reports it
};

// What `MakeLocalBlocking` reports beside its result. The caller's first two
// fields are never touched.
struct MakeLocalParams {
  int32_t callerData[2] = {0, 0};
  // 0 the range is local; 1 the wait ended without it (timed out or
  // cancelled); 2 the fetch failed; 3 the file is streamed but its request
  // could not be served.
  int32_t resultCode = 0;
};

// The counted completion notice of an asynchronous `MakeLocal`. Created with
// a count of 0; `Callback` runs once, when a `Release` brings the count back
// to 0, and disposes of the object itself.
class CompletionCallback {
 public:
  CompletionCallback() = default;
  CompletionCallback(const CompletionCallback&) = delete;
  CompletionCallback& operator=(const CompletionCallback&) = delete;
  virtual ~CompletionCallback() = default;

  virtual void Callback() = 0;

  void Acquire() { m_count.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1) Callback();
  }

  // Whether the range became local (true until something says otherwise).
  std::atomic<bool> success{true};

 private:
  std::atomic<int32_t> m_count{0};
};

// ---- Requests and queues -------------------------------------------------------

// One make-local request on a byte range of a storage unit. Counted: the
// factory hands out one reference; the last `Release` destroys it, which
// completes its callback (success when its final state is 1, or when the file
// is not streamed).
class Request {
 public:
  enum State : int32_t {
    kLocal = 1,       // the range is local
    kFetch = 2,       // the range must be fetched
    kCancelled = 3,
    kFailed = 4,      // a fetch failed, or the file has no unit, or the range lies outside it
    kWriteFailed = 5, // a queued write to the backing store failed
  };

  // A queue's own data on a request, destroyed with it.
  class QueueData {
   public:
    virtual ~QueueData() = default;
  };

  // A request for the range of the handle's unit, its state decided now. A
  // request to fetch carries one pending write (the fetch itself).
  static Request* RequestFactory(const Storage::StorageUnitHandle& unit, int64_t offset, int64_t size);

  void Acquire() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  // One more reference and one more pending write.
  void AcquireWrite();
  // Ends a pending write (a failed one sets state 5); the last one sets state
  // 1 when the range is available now and signals the event. Then drops a
  // reference.
  void ReleaseWrite(bool failed);
  // The state when the event was signalled within the time, else 0.
  int32_t Wait(uint32_t timeoutMs);
  void Cancel();
  // The queue gave up on the request: state 4, final, the event signalled.
  void Fail();
  // Decides the state from the unit and its backing store.
  void CheckStatus();
  // Attaches the callback, which the request holds a reference on.
  void SetCompletionCallback(CompletionCallback* callback);
  // Takes over the queue data (destroying any it had).
  void SetQueueData(QueueData* data);
  // Sets the state (used by queues for a failed fetch) and signals.
  void SetFailedFetch();

  int32_t GetState() const { return m_state.load(std::memory_order_acquire); }
  bool IsCancelled() const { return m_cancelled.load(std::memory_order_acquire); }
  bool IsFinalFailure() const { return m_finalFailure.load(std::memory_order_acquire); }
  int64_t Offset() const { return m_offset; }
  int64_t Size() const { return m_size; }
  Storage::StorageUnit* Unit() const { return m_unit.unit; }
  QueueData* GetQueueData() const { return m_queueData; }
  int32_t PendingWrites() const { return m_pendingWrites.load(std::memory_order_acquire); }

  void* userData = nullptr;

 private:
  Request(const Storage::StorageUnitHandle& unit, int64_t offset, int64_t size);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  bool RangeAvailable() const;

  Storage::StorageUnitHandle m_unit;
  const int64_t m_offset;
  const int64_t m_size;
  Lock::RecycledEvent m_event;
  std::atomic<int32_t> m_state{0};
  std::atomic<bool> m_cancelled{false};
  std::atomic<bool> m_finalFailure{false};
  CompletionCallback* m_callback = nullptr;
  QueueData* m_queueData = nullptr;
  std::atomic<int32_t> m_refCount{1};
  std::atomic<int32_t> m_pendingWrites{0};
};

// A queue of make-local requests.
class IQueue {
 public:
  virtual ~IQueue() = default;
  // Queues the request (the queue takes a reference of its own).
  virtual void AddToQueue(Request& request) = 0;
  // A request whose range is local already, or whose file has no unit.
  virtual void FileIsLocal(Request& request) = 0;
  virtual void FileFailed(Request& request) = 0;
  virtual bool Initialize(bool paused) = 0;
  // Stops the queue's thread and releases its queued requests.
  virtual void Shutdown() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Serves the queued requests on the calling thread until none is left.
  virtual void Flush() = 0;
};

// The default queue: its requests in order on one worker thread,
// "StreamingProcessThread", one absent range per turn. A request whose fetch
// fails moves to the back, waits before its next turn (longer each time) and
// is failed and removed after a bounded number of failed turns.
class BasicQueue final : public IQueue {
 public:
  // Failed turns after which a request is failed and removed.
  static constexpr int32_t kMaxFailedTurns = 4;
  // The pause before a failed request's next turn: this, doubled per failure.
  static constexpr uint32_t kFirstBackOffMs = 100;

  BasicQueue();
  ~BasicQueue() override;

  void AddToQueue(Request& request) override;
  void FileIsLocal(Request& request) override;
  void FileFailed(Request& request) override;
  // Starts the worker (when not running) with the paused state; false when
  // the thread cannot be started (the queue then fails what it is given).
  bool Initialize(bool paused) override;
  void Shutdown() override;
  void Pause() override;
  void Resume() override;
  void Flush() override;

  // Requests queued now.
  size_t QueuedRequests();

  struct Implementation;

 private:
  Implementation* TakeImplementation();

  Lock::RMutex m_mutex;
  Implementation* m_impl TW_GUARDED_BY(m_mutex.mutex) = nullptr;
};

// Builds the process-wide `BasicQueue` once, initialises it unpaused and makes
// it the default queue; the result of `Initialize`.
bool InitBasicQueue();

// ---- Start and stop --------------------------------------------------------------

// Starts streaming from the manifest (a path, or an "http://" URL; null: an
// empty manifest) with local paths under the base folder (null: the working
// directory). A null queue takes the default `BasicQueue`. With a cached
// path, a manifest that loads is also written there and one that fails is
// replaced by the cached copy. True at once while streaming runs. Defined in
// the library `tarnwick_streaming`, as it also switches the archive
// engine's raw reads off.
bool InitializeStreaming(const char* manifestPath, const char* baseDir, IQueue* queue, const char* cachedPath);
void ShutdownStreaming();
bool IsStreamingMode();

// ---- Locality --------------------------------------------------------------------

// 1 when every byte of [offset, offset + size) is present locally, else 0.
// 1 without looking when streaming is off, the record has no storage unit or
// the size is 0; 0 when the unit has no backing store.
int IsLocal(File::StreamRecord* stream, int64_t offset, int64_t length);
// The same for the unit of the path's inode (an existing unit only); -1 for a
// null path.
int IsLocal(const char* path, int64_t offset, int64_t size);
// The bytes of the range present locally: -1 when the record has no storage
// unit, 0 when the unit has no backing store.
int64_t GetIsLocalAmount(File::StreamRecord* stream, int64_t offset, int64_t size);
int64_t GetIsLocalAmount(File::StreamRecord* stream);
// The same through the path's inode; the size itself when the path is null
// or no unit exists.
int64_t GetIsLocalAmount(const char* path, int64_t offset, int64_t size);

// Whether the record is a file of the streaming layer (its streaming data
// refers to a storage unit); false for null and plain files.
bool IsStreamedFile(File::StreamRecord* stream);
// Whether streaming runs and the manifest holds an enabled file at the path.
bool IsStreamedFile(const char* path);
// The size of the manifest's enabled file at the path (stored through `size`,
// which is set to 0 first); false when there is none.
bool GetStreamedFileSize(const char* path, int64_t* size);
// True unless the record has a storage unit with a backing store that may
// write.
bool IsReadOnly(File::StreamRecord* stream);

// ---- Fetching and forgetting -------------------------------------------------------

// Fetches the range and waits (at most four hours). True only when the range
// is local now; the result code (of `params`, or of a local record when null)
// is cleared first. A file that is not streamed counts as local.
bool MakeLocalBlocking(File::StreamRecord* stream, int64_t offset, int64_t size, MakeLocalParams* params,
                       void* userData);
// Fetches the range without waiting; the callback (may be null) completes
// once, with success only when the range became local. False (and the
// callback's success cleared) when the request cannot be queued.
bool MakeLocal(File::StreamRecord* stream, int64_t offset, int64_t size, CompletionCallback* callback,
               void* userData);
// Marks the range absent in the backing store of the record's unit, so the
// next read fetches it again. False when the record has no streaming data,
// no storage unit or the unit no backing store.
bool MakeRemote(File::StreamRecord* stream, int64_t offset, int64_t length);
bool MakeRemote(const char* path, int64_t offset, int64_t size);

// Existence on disk, past the streaming layer.
bool DoesFileExistOnDisk(const char* path);
bool DoesFolderExistOnDisk(const char* path);
bool ExistOnDisk(const char* path);

// ---- Settings and controls ---------------------------------------------------------

int32_t GetStorageChunkSize();
void SetStorageChunkSize(int32_t size);
void SetStreamingFlushMode(bool flush);
bool GetStreamingFlushMode();
void DisableNetworkReads();
void EnableNetworkReads();
bool NetworkReadsDisabled();
// Forwarded to the transport; set them before streaming starts.
void SetTransportCookie(const char* name, const char* value);
void SetTransportBlockDownload(bool block);
void SetTransportHTTPTimeOut(int milliseconds);
// Stops a manifest download in progress (and later ones).
void CancelRemoteManifestRead();
// Whether the loaded manifest is the cached copy.
bool IsManifestCachedVersion();
// The default queue's `Pause`, `Resume` and `Flush`; nothing without one.
void PauseStreaming();
void ResumeStreaming();
void FlushQueue();

// Registers the partial file at the path as a streamed file of its trailer's
// size and version (enabled, without transport); its chunk size, size and
// version through the outputs that are not null. False when the file cannot
// be opened or carries no valid trailer.
bool RegisterLocalPart(const char* path, int32_t* chunkSize, int64_t* size, int32_t* fileVersion);

namespace StreamingX {

// The download statistics of the streaming system. Updated without a lock
// (the downloaded amount under the storage mutex); read as a whole by the
// statistics callback.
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

  static void StartTiming();
  static void StopTiming(bool reset);
  static void AddMakeLocalStat(int64_t amount);
  static void AddIsLocalStat(int64_t amount);
  // Adds a downloaded amount; records a speed sample at most every 101 ms.
  static void AddDownloadedAmount(int64_t amount);
  // Bytes per second over the speed ring.
  static uint32_t GetDownloadSpeed();
  // "b,%d" with the speed.
  static void GetDownloadSpeedString(char* buffer, size_t size);

  int64_t makeLocalAmount;
  int64_t isLocalAmount;
  int64_t downloadedAmount;
  uint32_t startTimeMs;
  SpeedSample speeds[kSpeedSamples];
  uint32_t speedIndex;
  Callback callback;
  bool timingActive;

  static Statistics ms_stats;
  static bool ms_needSpeed;

 private:
  static void RunCallback();
};

}  // namespace StreamingX

void SetStatisticsCallback(StreamingX::Statistics::Callback callback);
void SetStatisticsNeedSpeed(bool needSpeed);

}  // namespace Tarnwick::Streaming

namespace System_File {

// The inode id of a path: the same for paths whose universal, absolute,
// lower-case form without a trailing separator is the same; ids count from 1
// in order of first sight; 0 for a path that cannot be made absolute.
int32_t GetInode(const char* path);

}  // namespace System_File

namespace System_File::Stacked {

// Pushes the streaming layer onto the process-wide stack.
void PushStreaming();
// Pops it when it is the top layer, then runs its shutdown on a temporary
// layer of its own.
void PopStreaming();
// `ShutdownStreaming`, then closes every open streamed record.
void StreamingShutdown();
// Closes every open streamed record now: its unit handle is released (the
// unit's partial file closes, its bit field flushed) and the record is let
// go of the layer, to be freed by its last `File::Close`. Part of
// `ShutdownStreaming`, before the storage system stops.
void CloseStreamedRecords();
// A close of a streamed record that a shutdown closed (the file stack's base
// layer hands it here): counts the open down and frees the record with the
// last one. False, and nothing done, for a record no shutdown closed.
bool CloseRecordClosedByShutdown(Tarnwick::File::StreamRecord* record);

}  // namespace System_File::Stacked
