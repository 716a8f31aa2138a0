// The default request queue: requests in order, served one absent range per
// turn on "StreamingProcessThread".
//
// A request stays at the head while its ranges are fetched. A failed fetch
// sets its state to 4 and wakes its waiter, then the request moves to the
// back and is not served again before its back-off has passed (100 ms,
// doubled per failure), so the other requests go on; after
// `kMaxFailedTurns` failed turns it is failed for good, removed and its
// waiter woken. The queue's mutex serialises `Initialize` and `Shutdown`;
// the implementation's mutex guards the queue only while it is read or
// changed, and a third one lets only one thread serve requests at a time
// (the worker, or a caller of `Flush`).
#include "Tarnwick/Streaming.h"

#include "Tarnwick/Process.h"
#include "Tarnwick/Thread.h"
#include "Tarnwick/Time.h"

#include <algorithm>
#include <deque>

namespace Tarnwick::Streaming {
namespace {

// The queue's bookkeeping on a request.
class Turns final : public Request::QueueData {
 public:
  int32_t failures = 0;
  uint32_t notBeforeMs = 0;  // the millisecond clock before which it waits
  bool waiting = false;
};

Turns& TurnsOf(Request& request) {
  auto* turns = static_cast<Turns*>(request.GetQueueData());
  if (!turns) {
    turns = new Turns;
    request.SetQueueData(turns);
  }
  return *turns;
}

// Milliseconds until the turn may come; 0 when it may now.
uint32_t WaitLeft(const Turns& turns, uint32_t now) {
  if (!turns.waiting) return 0;
  const auto left = static_cast<int32_t>(turns.notBeforeMs - now);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

}  // namespace

struct BasicQueue::Implementation {
  Implementation() {
    Lock::EventCreate(work);
    Lock::MutexCreate(mutex);
    Lock::MutexCreate(serving);
  }
  ~Implementation() {
    Lock::MutexDestroy(serving);
    Lock::MutexDestroy(mutex);
    Lock::EventDestroy(work);
  }

  // Wakes the worker unless paused.
  void Signal() {
    if (!paused.load()) Lock::EventSet(work);
  }

  // The first request whose turn may come now, with a reference of the
  // caller's; otherwise null and the milliseconds until one may.
  Request* NextDue(uint32_t& waitMs) {
    Lock::ScopedMutex hold(mutex);
    const uint32_t now = Time::Milliseconds();
    waitMs = UINT32_MAX;
    for (Request* request : queue) {
      const uint32_t left = request->IsCancelled() ? 0 : WaitLeft(TurnsOf(*request), now);
      if (left == 0) {
        request->Acquire();
        return request;
      }
      waitMs = std::min(waitMs, left);
    }
    return nullptr;
  }

  bool Remove(Request* request) {
    Lock::ScopedMutex hold(mutex);
    const auto found = std::find(queue.begin(), queue.end(), request);
    if (found == queue.end()) return false;
    queue.erase(found);
    return true;
  }

  // Counts a failed turn: true when it was the last one allowed, else the
  // request waits its back-off at the back of the queue.
  bool CountFailure(Request* request) {
    Lock::ScopedMutex hold(mutex);
    Turns& turns = TurnsOf(*request);
    if (++turns.failures >= kMaxFailedTurns) return true;
    turns.waiting = true;
    turns.notBeforeMs = Time::Milliseconds() + (kFirstBackOffMs << (turns.failures - 1));
    const auto found = std::find(queue.begin(), queue.end(), request);
    if (found != queue.end()) {
      queue.erase(found);
      queue.push_back(request);
    }
    return false;
  }

  bool Empty() {
    Lock::ScopedMutex hold(mutex);
    return queue.empty();
  }

  // Serves one turn of the first due request; false when none was due
  // (`waitMs` then says how long until one is).
  bool ProcessNextRequest(uint32_t& waitMs) {
    Lock::ScopedMutex turn(serving);
    Request* request = NextDue(waitMs);
    if (!request) return false;
    if (request->IsCancelled()) {
      if (Remove(request)) request->Release();  // the queue's reference
    } else {
      Storage::StorageUnit* unit = request->Unit();
      switch (unit ? unit->FetchDeferData(request) : 2) {
        case 0:
          // The last range is on its way to the disk; the storage thread ends
          // the remaining writes. The fetch's own write goes with the queue's
          // reference.
          if (Remove(request)) request->ReleaseWrite(false);
          break;
        case 1:
          break;
        default:
          if (CountFailure(request)) {
            if (Remove(request)) {
              request->Fail();
              request->Release();
            }
          } else {
            request->SetFailedFetch();
          }
          break;
      }
    }
    request->Release();  // the reference of `NextDue`
    waitMs = 0;
    return true;
  }

  // Waits until a request may be served or the queue stops; false to stop.
  bool WaitForWork() {
    for (;;) {
      if (stop.load()) return false;
      uint32_t waitMs = 100;
      if (!paused.load()) {
        Lock::ScopedMutex hold(mutex);
        const uint32_t now = Time::Milliseconds();
        for (Request* request : queue) {
          const uint32_t left = request->IsCancelled() ? 0 : WaitLeft(TurnsOf(*request), now);
          if (left == 0) return true;
          waitMs = std::min(waitMs, left);
        }
      }
      Lock::EventWaitBlocking(std::max<uint32_t>(waitMs, 1), work);
    }
  }

  static uint32_t Worker(void* self) {
    auto* implementation = static_cast<Implementation*>(self);
    while (!implementation->stop.load()) {
      uint32_t waitMs = 0;
      if (implementation->WaitForWork()) implementation->ProcessNextRequest(waitMs);
    }
    return 0;
  }

  std::deque<Request*> queue TW_GUARDED_BY(mutex);
  std::atomic<bool> paused{false};
  std::atomic<bool> stop{false};
  Lock::Event work;
  Thread::ThreadRecord* thread = nullptr;
  Lock::Mutex mutex;
  Lock::Mutex serving;
};

BasicQueue::BasicQueue() = default;

BasicQueue::~BasicQueue() { Shutdown(); }

BasicQueue::Implementation* BasicQueue::TakeImplementation() {
  Lock::ScopedMutex hold(m_mutex.mutex);
  Implementation* implementation = m_impl;
  m_impl = nullptr;
  return implementation;
}

bool BasicQueue::Initialize(bool paused) {
  Lock::ScopedMutex hold(m_mutex.mutex);
  if (!m_impl) m_impl = new Implementation;
  if (Thread::Exists(m_impl->thread)) return true;
  if (m_impl->thread) Thread::Close(m_impl->thread);
  m_impl->thread = nullptr;
  m_impl->stop = false;
  if (!Thread::Create(&Implementation::Worker, m_impl, m_impl->thread, "StreamingProcessThread", 0, 0)) {
    delete m_impl;
    m_impl = nullptr;
    return false;
  }
  m_impl->paused = paused;
  m_impl->Signal();
  return true;
}

void BasicQueue::Shutdown() {
  // The worker may be inside a completion that queues more: it must not
  // meet the queue's mutex held while it is waited for.
  Implementation* implementation = TakeImplementation();
  if (!implementation) return;
  implementation->stop = true;
  Lock::EventSet(implementation->work);
  if (implementation->thread) {
    Thread::WaitForever(implementation->thread);
    Thread::Close(implementation->thread);
  }
  std::deque<Request*> left;
  {
    Lock::ScopedMutex hold(implementation->mutex);
    left.swap(implementation->queue);
  }
  for (Request* request : left) {
    request->Fail();
    request->Release();
  }
  delete implementation;
}

void BasicQueue::AddToQueue(Request& request) {
  Lock::ScopedMutex hold(m_mutex.mutex);
  if (!m_impl) {
    // Nothing serves a queue without its worker.
    request.Fail();
    return;
  }
  request.Acquire();
  {
    Lock::ScopedMutex queue(m_impl->mutex);
    m_impl->queue.push_back(&request);
  }
  m_impl->Signal();
}

void BasicQueue::FileIsLocal(Request& request) {
  request.Acquire();
  request.Release();
}

void BasicQueue::FileFailed(Request& request) {
  request.Acquire();
  request.Release();
}

void BasicQueue::Pause() {
  Lock::ScopedMutex hold(m_mutex.mutex);
  if (m_impl) m_impl->paused = true;
}

void BasicQueue::Resume() {
  Lock::ScopedMutex hold(m_mutex.mutex);
  if (!m_impl) return;
  m_impl->paused = false;
  m_impl->Signal();
}

void BasicQueue::Flush() {
  Implementation* implementation;
  {
    Lock::ScopedMutex hold(m_mutex.mutex);
    implementation = m_impl;
  }
  if (!implementation) return;
  // Failing requests leave the queue after their last turn, so this ends.
  while (!implementation->Empty() && !implementation->stop.load()) {
    uint32_t waitMs = 0;
    if (!implementation->ProcessNextRequest(waitMs)) Process::Sleep(std::min<uint32_t>(std::max(waitMs, 1u), 100));
  }
}

size_t BasicQueue::QueuedRequests() {
  Lock::ScopedMutex hold(m_mutex.mutex);
  if (!m_impl) return 0;
  Lock::ScopedMutex queue(m_impl->mutex);
  return m_impl->queue.size();
}

bool InitBasicQueue() {
  static BasicQueue queue;
  const bool started = queue.Initialize(false);
  g_DefaultQueue.store(&queue);
  return started;
}

}  // namespace Tarnwick::Streaming
