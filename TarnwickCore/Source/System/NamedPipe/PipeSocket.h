// System_NamedPipe — what the pipe client and server share: the socket
// address of a name, the peer check, frame writing and the error lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace System_NamedPipe {

// Error lines given to `Dispatcher::Log`: the pipe name, then the system's
// error number (0 when the peer simply hung up) or the peer's uid.
inline constexpr const char* kWriteError = "Error writing to pipe (%s). Errno: %d\n";
inline constexpr const char* kReadError = "Error reading from pipe (%s). Errno: %d\n";
inline constexpr const char* kPeerRefused = "Pipe (%s) peer is another user (uid %u)\n";

inline constexpr size_t kLengthBytes = 4;
// The most one read takes in. Larger than a piece, so that a long message
// needs fewer calls; it is handed on in pieces all the same.
inline constexpr size_t kReadSize = 65536;

// Closes the descriptor it holds when it goes out of scope.
class ScopedDescriptor {
 public:
  explicit ScopedDescriptor(int descriptor = -1) : descriptor_(descriptor) {}
  ~ScopedDescriptor() { Reset(); }
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;

  int Get() const { return descriptor_; }
  // Hands the descriptor over; the guard holds none afterwards.
  int Release() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }
  // Closes the held descriptor (keeping errno) and holds the given one.
  void Reset(int descriptor = -1);

 private:
  int descriptor_;
};

// The local socket address of a pipe name and its length. False with errno
// EINVAL for a null or empty name, ENAMETOOLONG for one that does not fit.
bool MakeAddress(const char* name, sockaddr_un& address, socklen_t& length);

// Whether the connected peer runs as this process's effective user or as
// root; `peer` receives its uid. False, with errno set and `peer` -1, when
// the credentials cannot be read.
bool PeerIsTrusted(int descriptor, uid_t& peer);

// One outgoing frame: the length prefix, the payload, and how many of the
// frame's bytes have gone out.
struct OutgoingFrame {
  // A frame of the payload; false (errno EMSGSIZE) when its length does not
  // fit the 4-byte prefix.
  bool Set(const char* payload, size_t payloadSize);
  size_t Total() const { return kLengthBytes + size; }
  bool Done() const { return sent == Total(); }

  unsigned char header[kLengthBytes] = {};
  const char* data = nullptr;
  size_t size = 0;
  size_t sent = 0;
};

// Sends as much of the rest of the frame as the socket takes without
// blocking (MSG_NOSIGNAL: a closed peer is EPIPE, never a signal). False
// with errno on a failure; true otherwise, also when the socket is full.
bool SendAvailable(int descriptor, OutgoingFrame& frame);
// Sends the rest of the frame on a blocking socket; false with errno on a
// failure.
bool SendAll(int descriptor, OutgoingFrame& frame);

}  // namespace System_NamedPipe
