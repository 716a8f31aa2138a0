// Tarnwick::Util::ThreadSafeQueue — a first-in, first-out queue guarded by
// its own recursive mutex, for handing work from one thread to another.
//
// Every operation except `PopNoLock` holds the mutex for its whole length.
// `Swap` exchanges the whole contents with a container of the caller's in
// one step, so a consumer takes everything queued so far at once while
// producers go on pushing. `Front` returns a reference into the queue: it
// stays valid only while no other thread pops, so it suits a queue with a
// single consumer; the queue must not be empty.
//
// The queue owns copies of its elements; its destructor destroys them and
// the mutex. Not copyable.
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/Memory.h"

#include <cstddef>
#include <deque>
#include <utility>

namespace Tarnwick::Util {

template <class T>
class ThreadSafeQueue {
 public:
  using Container = std::deque<T, Memory::AllocSTL<T>>;

  ThreadSafeQueue() { Lock::MutexCreate(m_mutex); }
  virtual ~ThreadSafeQueue() { Lock::MutexDestroy(m_mutex); }
  ThreadSafeQueue(const ThreadSafeQueue&) = delete;
  ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

  // Appends a copy of the value.
  virtual void Push(const T& value) {
    Lock::ScopedMutex guard(m_mutex);
    m_queue.push_back(value);
  }

  // The first element; the queue must not be empty.
  virtual T& Front() {
    Lock::ScopedMutex guard(m_mutex);
    return m_queue.front();
  }

  // Moves the first element out and removes it; false when empty.
  virtual bool Pop(T& out) {
    Lock::ScopedMutex guard(m_mutex);
    return PopNoLock(out);
  }

  // Removes the first element; false when empty.
  virtual bool Pop() {
    Lock::ScopedMutex guard(m_mutex);
    if (m_queue.empty()) return false;
    m_queue.pop_front();
    return true;
  }

  // `Pop` for a caller that already serialises access to the queue.
  bool PopNoLock(T& out) {
    if (m_queue.empty()) return false;
    out = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
  }

  void Clear() {
    Lock::ScopedMutex guard(m_mutex);
    m_queue.clear();
  }

  // Exchanges the queue's contents with `other`.
  void Swap(Container& other) {
    Lock::ScopedMutex guard(m_mutex);
    m_queue.swap(other);
  }

  size_t Size() {
    Lock::ScopedMutex guard(m_mutex);
    return m_queue.size();
  }

 private:
  Lock::Mutex m_mutex;
  Container m_queue;
};

}  // namespace Tarnwick::Util
