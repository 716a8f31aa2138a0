// Tarnwick::Socket — a thin layer over IPv4 TCP sockets.
//
// Name resolution into a shuffled address list, socket creation with buffer
// sizes, blocking and non-blocking connects, listeners, accepting and
// readiness waits. Sockets are plain descriptors owned by the caller (close
// them with `CloseSocket`); -1 means none.
//
// Failure is reported by the result and by one process-wide library error
// code (`GetLastInternalError`, the kError* codes below), shared by all
// threads without a lock: read right after a failure, it may already have
// been overwritten by another thread. The system's own error number stays in
// `errno`, which is this layer's external error (`GetLastExternalError`);
// `GetLastError` reads it translated. Nothing is logged. An operation that
// fails after creating a socket closes it again, except a connect that is
// still under way.
//
// Waits use poll(), so descriptors of any number work, also above the 1023
// that select()'s descriptor sets can hold.
//
// This system has no per-socket option against SIGPIPE: where the target sets
// one, nothing is set here, and writers of these sockets pass MSG_NOSIGNAL
// to send().
#pragma once

#include "Tarnwick/String.h"

#include <cstdint>
#include <netinet/in.h>
#include <vector>

namespace Tarnwick::Socket {

// Library error codes (`GetLastInternalError`).
inline constexpr int32_t kErrorCreate = 8000;          // socket creation failed
inline constexpr int32_t kErrorSetNonblocking = 8001;  // switching to non-blocking failed
inline constexpr int32_t kErrorSetBlocking = 8002;     // switching to blocking failed
inline constexpr int32_t kErrorNoSignal = 8003;        // the no-SIGPIPE option of an accepted socket
inline constexpr int32_t kErrorResolve = 8004;         // the host name did not resolve
inline constexpr int32_t kErrorReuseAddress = 8005;    // the reuse-address option of a listener
inline constexpr int32_t kErrorAccept = 8006;          // accepting a connection failed
inline constexpr int32_t kErrorBind = 8007;            // binding a listener failed
inline constexpr int32_t kErrorListen = 8008;          // listening failed
inline constexpr int32_t kErrorConnect = 8009;         // a connect failed outright

// Translated system errors (`GetLastError`, `NativeToSocketErr`).
inline constexpr int32_t kErrorInProgress = 9000;  // EINPROGRESS of a connect
inline constexpr int32_t kErrorWouldBlock = 9001;  // EAGAIN of a receive or a send

// The operations whose errors are translated.
inline constexpr int32_t kOperationConnect = 7000;
inline constexpr int32_t kOperationReceive = 7001;
inline constexpr int32_t kOperationSend = 7002;

// Readiness of one descriptor, as `Select` reports it: bit 0 readable, bit 1
// writable.
struct Selected {
  enum Code : int32_t { kNone = 0, kReadable = 1, kWritable = 2, kBoth = 3 };
};

// A set of descriptors for `SelectMultiple`: what fd_set is to select(), for
// descriptors of any number.
class DescriptorSet {
 public:
  void Clear() { bits_.clear(); }
  void Add(int descriptor);
  bool Contains(int descriptor) const;
  bool Empty() const;

 private:
  std::vector<uint64_t> bits_;
};

// Do nothing; true. (The target's socket library needs no start-up.)
bool Startup();
bool Shutdown();

void SetLastInternalError(int32_t code);
int32_t GetLastInternalError();

// The system's error number, which is this layer's external error.
int32_t GetLastExternalError();
void SetLastExternalError(int32_t number);

// The current system error number translated for the operation: EINPROGRESS
// of a connect is kErrorInProgress, EAGAIN of a receive or send is
// kErrorWouldBlock; every other number, 0 included, passes unchanged.
int32_t GetLastError(int32_t operation);
int32_t NativeToSocketErr(int32_t number, int32_t operation);

// Resolves a host name (null: this machine's own name) to at most `count`
// IPv4 addresses; `count` receives the number found. Each entry holds only
// its address and the family; the port is 0. The entries come sorted by
// address and then shuffled by a generator seeded from the millisecond
// clock, so callers spread over a host's addresses. False when nothing was
// found (kErrorResolve is not set here; `ConnectTCP` sets it).
bool Resolve(const char* host, sockaddr_in* addresses, int32_t& count);
// Resolves into a 64-entry list and copies the first address into
// `address.sin_addr`, leaving its other fields alone.
bool Resolve(const char* host, sockaddr_in& address);
// Appends the host's IPv4 addresses as dotted-decimal texts, in the
// resolver's own order (not shuffled: the server lists rank each address
// themselves). False, with nothing appended, when the name does not resolve
// or is null.
bool Resolve(const char* host, std::vector<Tarnwick::string>& addresses);

// Creates a TCP socket (close-on-exec). A buffer size of -1 leaves the
// system's default, 0 means 16384, any other value is set as it stands.
// False, with `descriptor` -1 and kErrorCreate, when no socket was made.
bool NewTCPSocket(int& descriptor, int32_t receiveSize, int32_t sendSize);

// Connects to the first address of the host on the port. A name that does
// not resolve gives false with `descriptor` -1 and kErrorResolve; otherwise
// as the address form below.
bool ConnectTCP(const char* host, uint16_t port, int& descriptor, int32_t receiveSize, int32_t sendSize,
                bool blocking);
// Creates a socket (`NewTCPSocket`), makes it blocking or non-blocking as
// asked and connects it to the address (the family is set to IPv4).
bool ConnectTCP(sockaddr_in address, int& descriptor, int32_t receiveSize, int32_t sendSize, bool blocking);
// Connects the socket: true when connected at once. A non-blocking connect
// that is under way gives false with the socket kept open and
// `GetLastError(kOperationConnect)` = kErrorInProgress; wait until it is
// writable and ask `ConnectSuccess`. Any other failure closes the socket
// (`descriptor` becomes -1), sets kErrorConnect and gives false.
bool ConnectTCP(int& descriptor, const sockaddr_in& address);

// For a socket whose connect was under way and that `Select` reported with
// `code`: 0 when the code is neither readable nor writable, 1 when the
// connect succeeded, -1 when it failed (its error is put into errno).
int32_t ConnectSuccess(int descriptor, int32_t code);

// Makes the socket blocking, closes it and sets `descriptor` to -1; nothing
// for -1. errno is left as it was, so a failure's error survives the clean
// up. Always true; the flag is not used.
bool CloseSocket(int& descriptor, bool flag = false);

// Clear or set O_NONBLOCK; failure sets kErrorSetBlocking or
// kErrorSetNonblocking and gives false.
bool SetBlocking(int descriptor);
bool SetNonblocking(int descriptor);

// Creates a TCP listener on the port (0: one the system picks; read it with
// getsockname) on every local address, or on 127.0.0.1 only. On failure the
// socket is closed, `descriptor` is -1 and the code names the step that
// failed (kErrorCreate, kErrorReuseAddress, kErrorSetNonblocking,
// kErrorBind, kErrorListen).
bool CreateTCPListener(uint16_t port, int& descriptor, bool reuseAddress, int32_t backlog, int32_t receiveSize,
                       int32_t sendSize, bool loopbackOnly, bool nonblocking);

// Accepts one connection (close-on-exec; non-blocking when the listener is,
// as on the target) and stores the peer's address. False with kErrorAccept
// when nothing was accepted; on a non-blocking listener with no connection
// waiting, `GetLastError(kOperationReceive)` is then kErrorWouldBlock.
bool Accept(int listener, int& descriptor, sockaddr_in& peer);

// Waits at most `timeoutMicroseconds` (negative: without limit) until any of
// the `count` descriptors is readable or writable, then gives each its code
// in `codes` (readable: data, end of stream or an error is waiting;
// writable). `count` becomes the number of ready descriptors: 0 on time-out
// or on a system error (a closed descriptor is one: errno EBADF). True when
// it is above 0. With a count of 0 or less the call only waits. Negative
// descriptors are skipped and get code 0.
bool Select(const int* descriptors, int32_t* codes, int32_t& count, int64_t timeoutMicroseconds);
// Waits until a descriptor of the read list is readable or one of the write
// list writable. Each list ends with -1 and may be null; each is rewritten
// in place to hold only its ready descriptors, still ending with -1. True
// when at least one is ready; with both lists null it only waits and gives
// false.
bool Select(int* readList, int* writeList, int64_t timeoutMicroseconds);
// Clears both sets, waits on every descriptor of the array other than -1
// for reading and for writing, and adds the ready ones to the sets. False
// when there is no descriptor to wait on or none became ready.
bool SelectMultiple(DescriptorSet& readSet, DescriptorSet& writeSet, int64_t timeoutMicroseconds, int32_t count,
                    const int* descriptors);

}  // namespace Tarnwick::Socket
