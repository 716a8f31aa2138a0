// Readiness waits over poll(), so that descriptors of any number work.
//
// Readiness means what select() would report: readable when a read would
// not block (data, end of stream or a pending error), writable when a write
// would not block or an error is pending.
#include "Tarnwick/Socket.h"
#include "Tarnwick/Util/Buffer.h"

#include <cerrno>
#include <poll.h>
#include <ctime>

namespace System_Socket {
namespace {

// Room for the usual handful of descriptors without touching the heap.
using PollList = Tarnwick::Util::Buffer<32, pollfd>;

constexpr short kReadableEvents = POLLIN | POLLHUP | POLLERR;
constexpr short kWritableEvents = POLLOUT | POLLERR;

// ppoll over the first `used` entries for at most the time-out (negative: no
// limit). The number of ready entries, or -1 with errno set; a closed
// descriptor counts as an error (EBADF), as select() has it.
int Wait(PollList& list, uint32_t used, int64_t timeoutMicroseconds) {
  timespec limit{};
  timespec* limitPointer = nullptr;
  if (timeoutMicroseconds >= 0) {
    limit.tv_sec = static_cast<time_t>(timeoutMicroseconds / 1'000'000);
    limit.tv_nsec = static_cast<long>(timeoutMicroseconds % 1'000'000) * 1000;
    limitPointer = &limit;
  }
  const int ready = ppoll(list.Data(), used, limitPointer, nullptr);
  if (ready <= 0) return ready;
  for (uint32_t i = 0; i < used; ++i) {
    if (list[i].revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
  }
  return ready;
}

bool Allocate(PollList& list, uint32_t count) {
  if (list.Resize(count)) return true;
  errno = ENOMEM;
  return false;
}

uint32_t ListLength(const int* list) {
  uint32_t length = 0;
  if (list) {
    while (list[length] != -1) ++length;
  }
  return length;
}

// Keeps the list's descriptors whose entry (from `first` on) shows the
// events, in order, and ends the list with -1 again.
void KeepReady(int* list, const PollList& entries, uint32_t first, short events) {
  if (!list) return;
  int* out = list;
  for (uint32_t i = 0; list[i] != -1; ++i) {
    if (entries[first + i].revents & events) *out++ = list[i];
  }
  *out = -1;
}

}  // namespace
}  // namespace System_Socket

namespace Tarnwick::Socket {

using System_Socket::PollList;

void DescriptorSet::Add(int descriptor) {
  if (descriptor < 0) return;
  const size_t word = static_cast<size_t>(descriptor) / 64;
  if (word >= bits_.size()) bits_.resize(word + 1, 0);
  bits_[word] |= uint64_t{1} << (descriptor % 64);
}

bool DescriptorSet::Contains(int descriptor) const {
  if (descriptor < 0) return false;
  const size_t word = static_cast<size_t>(descriptor) / 64;
  return word < bits_.size() && (bits_[word] >> (descriptor % 64) & 1);
}

bool DescriptorSet::Empty() const {
  for (uint64_t word : bits_) {
    if (word) return false;
  }
  return true;
}

bool Select(const int* descriptors, int32_t* codes, int32_t& count, int64_t timeoutMicroseconds) {
  const uint32_t n = count > 0 && descriptors ? static_cast<uint32_t>(count) : 0;
  PollList list;
  count = 0;
  if (!System_Socket::Allocate(list, n)) return false;
  for (uint32_t i = 0; i < n; ++i) list[i] = pollfd{descriptors[i], POLLIN | POLLOUT, 0};
  const bool waited = System_Socket::Wait(list, n, timeoutMicroseconds) > 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t code = Selected::kNone;
    if (waited) {
      if (list[i].revents & System_Socket::kReadableEvents) code |= Selected::kReadable;
      if (list[i].revents & System_Socket::kWritableEvents) code |= Selected::kWritable;
    }
    if (codes) codes[i] = code;
    if (code) ++count;
  }
  return count > 0;
}

bool Select(int* readList, int* writeList, int64_t timeoutMicroseconds) {
  const uint32_t reads = System_Socket::ListLength(readList);
  const uint32_t writes = System_Socket::ListLength(writeList);
  PollList list;
  if (!System_Socket::Allocate(list, reads + writes)) return false;
  for (uint32_t i = 0; i < reads; ++i) list[i] = pollfd{readList[i], POLLIN, 0};
  for (uint32_t i = 0; i < writes; ++i) list[reads + i] = pollfd{writeList[i], POLLOUT, 0};
  if (System_Socket::Wait(list, list.Count(), timeoutMicroseconds) <= 0) {
    // Nothing is ready: both lists end at once.
    for (uint32_t i = 0; i < list.Count(); ++i) list[i].revents = 0;
  }
  System_Socket::KeepReady(readList, list, 0, System_Socket::kReadableEvents);
  System_Socket::KeepReady(writeList, list, reads, System_Socket::kWritableEvents);
  return (readList && readList[0] != -1) || (writeList && writeList[0] != -1);
}

bool SelectMultiple(DescriptorSet& readSet, DescriptorSet& writeSet, int64_t timeoutMicroseconds, int32_t count,
                    const int* descriptors) {
  readSet.Clear();
  writeSet.Clear();
  PollList list;
  uint32_t used = 0;
  if (!System_Socket::Allocate(list, count > 0 && descriptors ? static_cast<uint32_t>(count) : 0)) return false;
  for (uint32_t i = 0; i < list.Count(); ++i) {
    if (descriptors[i] != -1) list[used++] = pollfd{descriptors[i], POLLIN | POLLOUT, 0};
  }
  if (used == 0) return false;
  if (System_Socket::Wait(list, used, timeoutMicroseconds) <= 0) return false;
  for (uint32_t i = 0; i < used; ++i) {
    if (list[i].revents & System_Socket::kReadableEvents) readSet.Add(list[i].fd);
    if (list[i].revents & System_Socket::kWritableEvents) writeSet.Add(list[i].fd);
  }
  return !readSet.Empty() || !writeSet.Empty();
}

}  // namespace Tarnwick::Socket
