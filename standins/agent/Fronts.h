// Standin::Agent — the agent's two interfaces, each handing requests to the
// service and its answers back:
// - `HttpFront`: HTTP/1.1 on 127.0.0.1 (cpp-httplib, a pool of threads).
//   An answer to drop cuts the connection after the status line, so the
//   client's transfer fails rather than reading an answer.
// - `PipeFront`: one local socket, in the core library's named-pipe framing
//   (Tarnwick/NamedPipe.h), served by its server loop on a thread of its
//   own. A request message is the verb, a NUL, the path, a NUL, header lines
//   "name:value\n", a NUL, the body and a closing NUL; the reply message is
//   the status as four bytes in host order, the body and a NUL. A short
//   reply is two bytes, fewer than the status needs. The socket's folder
//   must be the user's own and closed to others, as the pipe server demands.
//
// Each front is started once and stopped once; `Stop` returns when its
// threads have ended (a pipe front's socket file is gone by then).
#pragma once

#include "Service.h"

#include "Tarnwick/NamedPipe.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace Standin::Agent {

class HttpFront {
 public:
  explicit HttpFront(Service& service);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds 127.0.0.1 at the port (0: an ephemeral one); the port, or -1.
  int Bind(int port);
  void Start();
  void Stop();

 private:
  Service& service_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

class PipeFront final : public Tarnwick::NamedPipe::Dispatcher {
 public:
  PipeFront(Service& service, std::string name);
  ~PipeFront() override;

  // Starts serving; true once the socket listens, false when it cannot be
  // made (the reason is journalled by the caller from `Failure`).
  bool Start();
  void Stop();
  const std::string& Name() const { return name_; }
  const std::string& Failure() const { return failure_; }

  // The dispatcher's side, called on the pipe thread only.
  void HandleIncomingMessage(const char* data, unsigned long size, bool complete) override;
  bool NextOutgoingMessage(Tarnwick::string& message) override;
  bool ContinueRunning() const override;
  const char* GetPipeName() const override { return name_.c_str(); }
  void Log(const char* format, ...) override TARNWICK_PRINTF(2, 3);

 private:
  enum : int { kStarting, kListening, kFailed, kEnded };

  Service& service_;
  const std::string name_;
  std::string incoming_;  // the message coming in (pipe thread only)
  std::string failure_;   // written on the pipe thread before `state_` says failed
  std::atomic<bool> stop_{false};
  mutable std::atomic<int> state_{kStarting};
  Tarnwick::Thread::ThreadRecord* thread_ = nullptr;
};

// Splits a pipe request message; false when it is not one.
bool ParsePipeRequest(const std::string& message, Request& request);

}  // namespace Standin::Agent
