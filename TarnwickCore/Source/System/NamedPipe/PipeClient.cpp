// The pipe client loop: request, complete reply, next request.
//
// Invariant: a reply is either read whole or the loop ends. A request whose
// reply fails half-way is never followed by another request on the same
// connection, so a reply can never be taken for the answer to a later one.
#include "Tarnwick/NamedPipe.h"

#include "System/NamedPipe/PipeSocket.h"
#include "System/Socket/SocketInternal.h"
#include "Tarnwick/Util/Buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>

namespace System_NamedPipe {
namespace {

enum class ReadResult { kDone, kHungUp, kFailed };

// Reads exactly `size` bytes from the blocking socket.
ReadResult ReadExactly(int descriptor, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = recv(descriptor, data, size, 0);
    if (got > 0) {
      data += got;
      size -= static_cast<size_t>(got);
    } else if (got == 0) {
      return ReadResult::kHungUp;
    } else if (errno != EINTR) {
      return ReadResult::kFailed;
    }
  }
  return ReadResult::kDone;
}

// Reads some of the `remaining` bytes, at most `room`: the number read, 0
// when the peer hung up, -1 on a failure.
ssize_t ReadSome(int descriptor, char* data, size_t room, size_t remaining) {
  ssize_t got;
  do {
    got = recv(descriptor, data, std::min(remaining, room), 0);
  } while (got == -1 && errno == EINTR);
  return got;
}

// Sets a send or receive time-out of the socket; none for 0.
bool SetTimeout(int descriptor, int option, uint32_t milliseconds) {
  if (milliseconds == 0) return true;
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
  limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  return setsockopt(descriptor, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

// Connects the socket to the pipe name, waiting out an interruption.
bool Connect(int descriptor, const char* name) {
  sockaddr_un address;
  socklen_t length;
  if (!MakeAddress(name, address, length)) return false;
  if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
  return errno == EINTR && System_Socket::FinishInterruptedConnect(descriptor);
}

}  // namespace
}  // namespace System_NamedPipe

namespace Tarnwick::NamedPipe {

uint32_t PipeClientRoutine(void* argument) { return PipeClientRoutine(argument, ClientLimits{}); }

uint32_t PipeClientRoutine(void* argument, const ClientLimits& limits) {
  using namespace System_NamedPipe;
  Dispatcher& dispatcher = *static_cast<Dispatcher*>(argument);
  const char* name = dispatcher.GetPipeName();

  ScopedDescriptor pipe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The send time-out bounds the connect too: a listener whose backlog is
  // full makes a local connect wait like a send.
  if (pipe.Get() == -1 || !SetTimeout(pipe.Get(), SO_SNDTIMEO, limits.sendTimeoutMs) ||
      !SetTimeout(pipe.Get(), SO_RCVTIMEO, limits.receiveTimeoutMs)) {
    dispatcher.Log("Error creating domain socket for pipe (%s). Errno: %d\n", name, errno);
    return kRoutineFailed;
  }
  if (!Connect(pipe.Get(), name)) {
    dispatcher.Log("Error connecting pipe (%s). Errno: %d\n", name, errno);
    return kRoutineFailed;
  }
  uid_t peer;
  if (!PeerIsTrusted(pipe.Get(), peer)) {
    dispatcher.Log(kPeerRefused, name, static_cast<unsigned>(peer));
    return kRoutineFailed;
  }

  auto hungUp = [&] {
    dispatcher.Log("Pipe (%s) disconnected. Errno: %d\n", name, 0);
    return kRoutineFailed;
  };
  auto readFailed = [&] {
    dispatcher.Log(kReadError, name, errno);
    return kRoutineFailed;
  };

  Tarnwick::string message;
  Tarnwick::Util::Buffer<0, char> chunk(kReadSize);
  if (chunk.Count() != kReadSize) {
    errno = ENOMEM;
    return readFailed();
  }
  while (dispatcher.ContinueRunning()) {
    message.clear();
    dispatcher.NextOutgoingMessage(message);
    OutgoingFrame frame;
    if (!frame.Set(message.data(), message.size()) || !SendAll(pipe.Get(), frame)) {
      dispatcher.Log(kWriteError, name, errno);
      return kRoutineFailed;
    }

    uint32_t remaining;
    switch (ReadExactly(pipe.Get(), reinterpret_cast<char*>(&remaining), sizeof remaining)) {
      case ReadResult::kDone: break;
      case ReadResult::kHungUp: return hungUp();
      case ReadResult::kFailed: return readFailed();
    }
    if (limits.maxMessage != 0 && remaining > limits.maxMessage) {
      dispatcher.Log("Pipe (%s) reply of %u bytes refused\n", name, static_cast<unsigned>(remaining));
      return kRoutineFailed;
    }
    while (remaining > 0) {
      const ssize_t got = ReadSome(pipe.Get(), chunk.Data(), chunk.Count(), remaining);
      if (got == 0) return hungUp();
      if (got < 0) return readFailed();
      remaining -= static_cast<uint32_t>(got);
      for (size_t done = 0; done < static_cast<size_t>(got);) {
        const size_t piece = std::min(static_cast<size_t>(got) - done, kPieceSize);
        done += piece;
        dispatcher.HandleIncomingMessage(chunk.Data() + done - piece, static_cast<unsigned long>(piece),
                                         remaining == 0 && done == static_cast<size_t>(got));
      }
    }
  }
  return 0;
}

bool StartPipeClient(Dispatcher* dispatcher) {
  return Thread::Create(&PipeClientRoutine, dispatcher, "NamedPipe Client Thread");
}

}  // namespace Tarnwick::NamedPipe
