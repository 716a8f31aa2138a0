// Socket helpers shared by the pipe client and server.
#include "System/NamedPipe/PipeSocket.h"

#include "Tarnwick/NamedPipe.h"

#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace System_NamedPipe {

void ScopedDescriptor::Reset(int descriptor) {
  if (descriptor_ != -1) {
    // Guards also close on failure paths, after a call has set errno; close() could overwrite the
    // number the caller is about to report.
    const int saved = errno;
    close(descriptor_);
    errno = saved;
  }
  descriptor_ = descriptor;
}

bool MakeAddress(const char* name, sockaddr_un& address, socklen_t& length) {
  const size_t nameLength = name ? std::strlen(name) : 0;
  if (nameLength == 0) {
    // An empty path would bind an unnamed (abstract) socket instead.
    errno = EINVAL;
    return false;
  }
  static_assert(Tarnwick::NamedPipe::kMaxPipeName <= sizeof address.sun_path);
  // The longest name accepted is kMaxPipeName - 1 bytes, so at least one zero byte from the memset
  // below stays behind it as terminator.
  if (nameLength >= Tarnwick::NamedPipe::kMaxPipeName) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, nameLength);
  // The terminator is not counted: with sun_path at offset 2, the name "/tmp/p" gives 2 + 6 = 8.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nameLength);
  return true;
}

bool PeerIsTrusted(int descriptor, uid_t& peer) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  peer = static_cast<uid_t>(-1);
  // The kernel recorded these credentials when the connection was made; the peer does not send
  // them itself.
  if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  peer = credentials.uid;
  return peer == geteuid() || peer == 0;
}

bool OutgoingFrame::Set(const char* payload, size_t payloadSize) {
  if (payloadSize > UINT32_MAX) {
    errno = EMSGSIZE;
    return false;
  }
  const uint32_t length = static_cast<uint32_t>(payloadSize);
  std::memcpy(header, &length, sizeof length);  // host byte order
  // Only the pointer is kept, so the payload must stay alive and unchanged until Done(); the
  // server holds it in the record's `reply`.
  data = payload;
  size = payloadSize;
  sent = 0;
  return true;
}

namespace {

// One sendmsg of the unsent rest: the number of bytes taken, or -1.
ssize_t SendRest(int descriptor, const OutgoingFrame& frame, int flags) {
  iovec parts[2];
  int count = 0;
  // With sent = 1 and size = 10, the parts are 3 prefix bytes and all 10 payload bytes; with sent
  // = 9, the single part starts at payload byte 5 and has 5 bytes.
  if (frame.sent < kLengthBytes) {
    parts[count++] = {const_cast<unsigned char*>(frame.header) + frame.sent, kLengthBytes - frame.sent};
    if (frame.size) parts[count++] = {const_cast<char*>(frame.data), frame.size};
  } else {
    const size_t done = frame.sent - kLengthBytes;
    parts[count++] = {const_cast<char*>(frame.data) + done, frame.size - done};
  }
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  return sendmsg(descriptor, &message, flags | MSG_NOSIGNAL);
}

}  // namespace

bool SendAvailable(int descriptor, OutgoingFrame& frame) {
  while (!frame.Done()) {
    const ssize_t taken = SendRest(descriptor, frame, MSG_DONTWAIT);
    if (taken >= 0) {
      // A short send just moves `sent`; the next round builds its parts from there.
      frame.sent += static_cast<size_t>(taken);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Success does not mean finished: the caller checks Done() and, if bytes remain, waits for
      // writability before calling again.
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool SendAll(int descriptor, OutgoingFrame& frame) {
  while (!frame.Done()) {
    // Without MSG_DONTWAIT a full socket makes this call wait; on a non-blocking one EAGAIN would
    // count as failure.
    const ssize_t taken = SendRest(descriptor, frame, 0);
    if (taken >= 0) {
      frame.sent += static_cast<size_t>(taken);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace System_NamedPipe
