// TCP sockets: creation, connects, listeners, accepting and the library's
// error codes.
//
// Invariant of every operation here: a failure after a socket was created
// closes it before returning (except a connect still under way), and the
// system's error number of the failing call is still in errno afterwards;
// `CloseSocket` keeps errno for exactly that reason.
#include "Tarnwick/Socket.h"

#include "System/Socket/SocketInternal.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace System_Socket {

// Creates, connects, listens on, accepts and closes IPv4 TCP sockets, and reports failures through
// two channels: the library code held here and the system's errno. Creation sets buffer sizes,
// then the blocking mode is chosen, then the socket connects or binds and listens. A non-blocking
// connect returns while still under way; the caller waits for readiness and passes the result to
// ConnectSuccess for the outcome. The library code is left alone on success, so it means something
// only after a call has failed.
std::atomic<int32_t> s_internalError{0};

namespace {

constexpr int32_t kDefaultBufferSize = 16384;

void Fail(int32_t code) { s_internalError.store(code, std::memory_order_relaxed); }

// Sets a buffer size option unless asked to keep the default (-1) or it
// already has the size. A refused size is not an error: the socket works
// with the system's size.
void ApplyBufferSize(int descriptor, int option, int32_t size) {
  if (size == -1) return;
  // 0 asks for the library's own default of 16384 bytes.
  int wanted = size == 0 ? kDefaultBufferSize : size;
  int current = 0;
  socklen_t length = sizeof current;
  if (getsockopt(descriptor, SOL_SOCKET, option, &current, &length) == 0 && current == wanted) return;
  setsockopt(descriptor, SOL_SOCKET, option, &wanted, sizeof wanted);
}

// Changes O_NONBLOCK alone and keeps the other status flags; the second system call is skipped
// when the flag is already as wanted.
bool ChangeStatusFlag(int descriptor, bool nonblocking) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags == -1) return false;
  const int changed = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return changed == flags || fcntl(descriptor, F_SETFL, changed) == 0;
}

}  // namespace

// Calling connect again would not give the result of the first attempt, so this polls without a
// time limit until the socket turns writable, which happens on success and on failure alike.
// SO_ERROR then tells the two apart.
bool FinishInterruptedConnect(int descriptor) {
  pollfd entry{descriptor, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&entry, 1, -1);
  } while (ready == -1 && errno == EINTR);
  if (ready != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  errno = error;
  return error == 0;
}

}  // namespace System_Socket

namespace Tarnwick::Socket {

using System_Socket::Fail;

bool Startup() { return true; }
bool Shutdown() { return true; }

void SetLastInternalError(int32_t code) { System_Socket::s_internalError.store(code, std::memory_order_relaxed); }
int32_t GetLastInternalError() { return System_Socket::s_internalError.load(std::memory_order_relaxed); }

int32_t GetLastExternalError() { return errno; }
void SetLastExternalError(int32_t number) { errno = number; }

// Translates only where the operation gives the number a special meaning: EAGAIN from a receive
// becomes kErrorWouldBlock, while EAGAIN from an accept comes back unchanged.
int32_t NativeToSocketErr(int32_t number, int32_t operation) {
  if (number == EINPROGRESS && operation == kOperationConnect) return kErrorInProgress;
  if ((number == EAGAIN || number == EWOULDBLOCK) &&
      (operation == kOperationReceive || operation == kOperationSend)) {
    return kErrorWouldBlock;
  }
  return number;
}

// Reads errno as it is now, so it must be called before another system call can overwrite it.
int32_t GetLastError(int32_t operation) { return NativeToSocketErr(errno, operation); }

bool NewTCPSocket(int& descriptor, int32_t receiveSize, int32_t sendSize) {
  // SOCK_CLOEXEC sets the flag as the socket is created, so a program started by another thread at
  // that moment cannot inherit it.
  descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (descriptor == -1) {
    Fail(kErrorCreate);
    return false;
  }
  // Sizes are set before connecting or listening because TCP settles its window scale during the
  // handshake.
  System_Socket::ApplyBufferSize(descriptor, SO_RCVBUF, receiveSize);
  System_Socket::ApplyBufferSize(descriptor, SO_SNDBUF, sendSize);
  return true;
}

bool ConnectTCP(const char* host, uint16_t port, int& descriptor, int32_t receiveSize, int32_t sendSize,
                bool blocking) {
  sockaddr_in address{};
  if (!Resolve(host, address)) {
    // Marks that there is no socket, so a later CloseSocket does nothing.
    descriptor = -1;
    Fail(kErrorResolve);
    return false;
  }
  address.sin_port = htons(port);
  return ConnectTCP(address, descriptor, receiveSize, sendSize, blocking);
}

bool ConnectTCP(sockaddr_in address, int& descriptor, int32_t receiveSize, int32_t sendSize, bool blocking) {
  address.sin_family = AF_INET;
  if (!NewTCPSocket(descriptor, receiveSize, sendSize)) return false;
  if (!(blocking ? SetBlocking(descriptor) : SetNonblocking(descriptor))) {
    // The library code was already recorded by SetBlocking or SetNonblocking, and closing does not
    // change it.
    CloseSocket(descriptor);
    return false;
  }
  return ConnectTCP(descriptor, address);
}

bool ConnectTCP(int& descriptor, const sockaddr_in& address) {
  if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // Not a failure yet: the descriptor stays open and no library code is set.
  // GetLastError(kOperationConnect) gives kErrorInProgress, which tells this false from a real
  // one.
  if (errno == EINPROGRESS) return false;
  if (errno == EINTR && System_Socket::FinishInterruptedConnect(descriptor)) return true;
  CloseSocket(descriptor);
  Fail(kErrorConnect);
  return false;
}

// Takes the readiness bits from Select: 0 means still pending, 1 connected, -1 failed with the
// reason in errno. The descriptor stays open in every case, so closing it after -1 is the caller's
// task.
int32_t ConnectSuccess(int descriptor, int32_t code) {
  if (!(code & Selected::kBoth)) return 0;
  int error = 0;
  socklen_t length = sizeof error;
  // Reading SO_ERROR also clears it, so a failed connect shows its reason here only once.
  if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  if (error == 0) return 1;
  errno = error;
  return -1;
}

bool CloseSocket(int& descriptor, bool) {
  if (descriptor == -1) return true;
  const int saved = errno;
  System_Socket::ChangeStatusFlag(descriptor, false);
  close(descriptor);
  // The system may give the same number to a new socket, so forgetting it keeps a second close
  // from hitting that one.
  descriptor = -1;
  errno = saved;
  return true;
}

bool SetBlocking(int descriptor) {
  if (System_Socket::ChangeStatusFlag(descriptor, false)) return true;
  Fail(kErrorSetBlocking);
  return false;
}

bool SetNonblocking(int descriptor) {
  if (System_Socket::ChangeStatusFlag(descriptor, true)) return true;
  Fail(kErrorSetNonblocking);
  return false;
}

bool CreateTCPListener(uint16_t port, int& descriptor, bool reuseAddress, int32_t backlog, int32_t receiveSize,
                       int32_t sendSize, bool loopbackOnly, bool nonblocking) {
  if (!NewTCPSocket(descriptor, receiveSize, sendSize)) return false;
  // Closes the socket and resets the caller's descriptor while errno still names the failing call;
  // code 0 leaves the recorded library code as it is.
  auto failWith = [&](int32_t code) {
    CloseSocket(descriptor);
    if (code) Fail(code);
    return false;
  };
  const int on = 1;
  // Has to come before bind, which is where the option takes effect.
  if (reuseAddress && setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return failWith(kErrorReuseAddress);
  }
  if (nonblocking && !SetNonblocking(descriptor)) return failWith(0);  // the code is already set

  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system choose a free port.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
  if (bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failWith(kErrorBind);
  }
  if (listen(descriptor, backlog) != 0) return failWith(kErrorListen);
  return true;
}

bool Accept(int listener, int& descriptor, sockaddr_in& peer) {
  const int listenerFlags = fcntl(listener, F_GETFL);
  // On Linux an accepted socket does not inherit O_NONBLOCK, so the listener's mode is passed on
  // here. If the flags cannot be read, blocking is assumed and accept4 reports a bad descriptor
  // itself.
  const int flags = SOCK_CLOEXEC | (listenerFlags != -1 && (listenerFlags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
  socklen_t length = sizeof peer;
  do {
    descriptor = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, flags);
  } while (descriptor == -1 && errno == EINTR);
  if (descriptor != -1) return true;
  // A non-blocking listener with nobody waiting also ends here; errno is then EAGAIN, which sets
  // it apart from a real failure.
  Fail(kErrorAccept);
  return false;
}

}  // namespace Tarnwick::Socket
