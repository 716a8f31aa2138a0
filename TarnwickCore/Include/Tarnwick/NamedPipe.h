// Tarnwick::NamedPipe — a message channel between two local processes.
//
// A named pipe is a local stream socket bound to a file path. Messages go
// both ways as frames: a 4-byte unsigned length in the host's byte order,
// then that many payload bytes (a length of 0 is an empty message). The
// user supplies the protocol through a `Dispatcher`; this layer supplies the
// framing, a client loop and a server loop that serves many clients from
// one thread.
//
// The client loop is strictly request, complete reply, next request. The
// server answers every complete message, an empty one too, with the next
// outgoing message of its dispatcher. Received messages reach the dispatcher
// in pieces of at most `kPieceSize` bytes; an empty message reaches it as no
// piece at all (the reply or next request follows just the same). The server
// hands a message over only once all of it has arrived, its pieces in a row
// and then the request for the reply: the dispatcher, which cannot tell
// clients apart, never sees messages of two clients mixed, nor one that its
// client abandoned.
//
// Trust: both ends accept only a peer that runs as the same user (or as
// root), read from the socket itself (SO_PEERCRED). The server places its
// socket only in a folder that is the user's own and closed to everybody
// else (mode 0700; a missing last folder is made so), and removes a stale
// socket at the name but never any other kind of file.
//
// Failures are reported through the dispatcher's `Log` with the pipe name
// and the system's error number, and by the routines' result. Writes never
// raise SIGPIPE. Each loop calls its dispatcher from its own thread only.
#pragma once

#include "Tarnwick/String.h"
#include "Tarnwick/Thread.h"

#include <cstddef>
#include <cstdint>

namespace Tarnwick::NamedPipe {

// The largest piece handed to `HandleIncomingMessage`.
inline constexpr size_t kPieceSize = 16384;
// Room for the socket path, terminator included: longer names are refused
// (ENAMETOOLONG) rather than cut to another path.
inline constexpr size_t kMaxPipeName = 104;
// The result of a routine that failed (all bits set; 0 is success).
inline constexpr uint32_t kRoutineFailed = 0xFFFFFFFF;

// What the user of a pipe implements. The loops call it from their thread
// only; it must outlive the loop it is given to.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // A piece of the peer's message; `complete` is set on the piece that ends
  // it. A message may come in any number of pieces.
  virtual void HandleIncomingMessage(const char* data, unsigned long size, bool complete) = 0;
  // Fills `message` with the next message to send (the client's next
  // request, the server's reply). The result is not used.
  virtual bool NextOutgoingMessage(Tarnwick::string& message) = 0;
  // Read before every request (client) or every wait of at most 100 ms
  // (server): false ends the loop.
  virtual bool ContinueRunning() const = 0;
  // The socket's path; at most kMaxPipeName - 1 characters.
  virtual const char* GetPipeName() const = 0;
  // Receives the loops' error lines (printf-style, ending in a newline).
  virtual void Log(const char* format, ...) TARNWICK_PRINTF(2, 3) = 0;
};

// Runs the client loop on the calling thread with a `Dispatcher*`: connects
// to the pipe, then while `ContinueRunning`: sends `NextOutgoingMessage` and
// hands the reply to `HandleIncomingMessage`. 0 when `ContinueRunning` ended
// it; kRoutineFailed when the socket could not be made or connected, the
// peer is another user, a write or a read failed or the server hung up. A
// request whose reply cannot be read fails the loop: it never goes on to
// pair the next reply with a later request.
uint32_t PipeClientRoutine(void* dispatcher);

// Bounds of a client loop, each 0 for none. A peer that takes no byte of a
// request (or no connection) for `sendTimeoutMs`, or sends no byte of its
// reply for `receiveTimeoutMs`, fails the loop (errno EAGAIN in the error
// line); a reply whose announced length exceeds `maxMessage` is refused
// before any of it is read.
struct ClientLimits {
  uint32_t sendTimeoutMs = 0;
  uint32_t receiveTimeoutMs = 0;
  uint32_t maxMessage = 0;
};
// The client loop within the limits.
uint32_t PipeClientRoutine(void* dispatcher, const ClientLimits& limits);

// Runs the server loop on the calling thread with a `Dispatcher*` until
// `ContinueRunning` turns false (checked at least every 100 ms); then closes
// every connection, removes the socket file and returns 0. kRoutineFailed
// when the pipe cannot be created or the wait for events fails. A client
// that hangs up, fails or is another user is dropped and the others are
// served on; a slow reader never holds the others up.
uint32_t PipeServerRoutine(void* dispatcher);

// Start the loops on a detached thread ("NamedPipe Client Thread",
// "NamedPipe Server Thread"); true when the thread started. The second form
// of `StartPipeServer` also hands the thread's record to the caller, who
// drops it with `Thread::Close` (null when no thread started).
bool StartPipeClient(Dispatcher* dispatcher);
bool StartPipeServer(Dispatcher* dispatcher);
bool StartPipeServer(Dispatcher* dispatcher, Thread::ThreadRecord*& record);

// A listening, non-blocking socket at the name (backlog 5), or -1 with errno
// set: ENAMETOOLONG for a name that does not fit, EPERM for a folder that is
// not the user's own or is open to others, EEXIST for a file at the name
// that is not a socket.
int CreateServerPipe(const char* name);

}  // namespace Tarnwick::NamedPipe
