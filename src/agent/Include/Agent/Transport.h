// Transport — one request of the agent client carried to the local update
// agent and its answer, synchronously on the calling thread.
//
// Two ways to the agent: HTTP to its port on 127.0.0.1 (libcurl), or one
// framed message through its local socket (the core library's named-pipe
// client, which trusts only a peer of the same user or root). A request may
// name one of them or one with the other as fallback (`TransportType`).
//
// HTTP: the verb as given, the headers as "Name: value" in name order, a
// body (with "Content-Type: text/plain") only when the body length is not 0,
// the user agent "meridian-agent/1.0", never a proxy, never a redirect
// followed (a 3xx is the answer). An attempt that could not connect is made
// again, up to three in all; an attempt that sent its request is never
// repeated, so a request whose answer was lost is not sent twice. Each
// attempt starts with an empty answer.
//
// Local socket: the request frame is the verb, NUL, the path, NUL, the
// headers as "name:value\n", NUL, the body bytes, NUL; the reply frame is a
// 4-byte status in host byte order and the body, whose one trailing NUL (if
// any) is not part of it. The primary socket name is tried first, then the
// secondary one. One request per connection.
//
// Bounds: every request has a connect time-out and an idle limit (no byte
// either way for that long), `Limits`; a reply body over kMaxReplyBytes, or
// a socket reply shorter than its status word, fails the attempt. Nothing
// can block a caller without end.
//
// Log: every HTTP request leaves one entry in the agent client's log (class
// 2, "agentclient.log"): verb, URL, results, time, the request body and the
// reply, with the values of "authorization" and "authentication_key"
// members masked in both; headers are never logged. Socket failures are
// logged by the named-pipe client in the same log.
//
// Threads: sends share no state; a `Parameters` record belongs to one thread
// at a time (the socket transport flips its pipe choice).
#pragma once

#include "Tarnwick/NamedPipe.h"
#include "Tarnwick/Util/Buffer.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

namespace Transport {

enum TransportType : int32_t {
  TransportCurl = 0,          // HTTP only
  TransportNamedPipe = 1,     // the local socket only
  TransportCurlThenPipe = 2,  // HTTP; when it fails, the local socket
  TransportPipeThenCurl = 3,  // the local socket; when it fails, HTTP
};

// The longest reply body taken in.
inline constexpr uint32_t kMaxReplyBytes = 16u << 20;

struct Limits {
  uint32_t connectMs = 5000;  // to connect, or to hand the request to the socket
  uint32_t idleMs = 60000;    // with no byte moving
};

// One request. Verb, path, host and body are not owned: they must outlive
// the send.
class Parameters {
 public:
  Parameters() { Reset(); }

  // Verb and path empty, no host, port 0, no headers, no body, no pipe
  // names, transport 0, the default limits, no composed URL.
  void Reset();
  // "http://host:port" and the path, composed on first use and kept until
  // `Reset`; without a host, the path.
  const char* GetUrl() const;
  // With `toggle`, switches between the two pipe names first; the secondary
  // name when that choice is set, else the primary one.
  const char* GetPipeName(bool toggle) const;

  const char* verb;
  const char* path;
  const char* host;
  uint16_t port;
  std::map<std::string, std::string> headers;
  const char* body;
  uint32_t bodyLength;  // 0: no body
  std::string primaryPipeName;
  std::string secondaryPipeName;
  TransportType transportType;
  Limits limits;
  mutable std::string url;
  mutable bool useSecondaryPipe;
};

// One answer: the HTTP status (or the socket reply's status word) and the
// body, not NUL-terminated.
struct Response {
  int32_t status = 0;
  Tarnwick::Util::Buffer<0, char> body;

  std::string_view Body() const { return {body.Data(), body.Count()}; }
  // Status 0 and no body.
  void Clear();
  // Makes the body these bytes; false when they cannot be held.
  bool SetBody(std::string_view bytes);
};

// 1 when a reply came over some transport (whatever its status), 2 when
// every transport tried failed, 0 for a transport type outside 0 to 3
// (nothing sent).
int SendRequest(const Parameters& parameters, Response& response);
// libcurl's result of the last attempt (0: a reply came), 2 when no handle
// could be made.
int SendCURLRequest(const Parameters& parameters, Response& response);
// 0 when a whole reply came, else -1.
int SendNamedPipeRequest(const Parameters& parameters, Response& response);

// libcurl's write function: appends size × count bytes to the reply being
// collected (`buffer`); 0, which fails the transfer, when the reply would
// grow past kMaxReplyBytes or cannot be held.
size_t WriteMemoryCallback(void* data, size_t size, size_t count, void* buffer);

// The client side of one socket exchange: sends its one queued message and
// takes the reply into the response.
class ClientDispatcher : public Tarnwick::NamedPipe::Dispatcher {
 public:
  ClientDispatcher(Response& response, const char* pipeName);

  void Queue(std::string message) { outgoing_.push_back(std::move(message)); }
  // A whole reply with its status word arrived.
  bool Completed() const { return completed_; }

  void HandleIncomingMessage(const char* data, unsigned long size, bool last) override;
  // Hands out the queued message; with none left (never asked by a loop
  // that checks `ContinueRunning`) the exchange fails.
  bool NextOutgoingMessage(Tarnwick::string& message) override;
  // True while a message is still to be sent and no reply has ended the
  // exchange: a loop whose one request got an empty reply stops, failed,
  // instead of sending again.
  bool ContinueRunning() const override;
  const char* GetPipeName() const override { return pipeName_; }
  TARNWICK_PRINTF(2, 3) void Log(const char* format, ...) override;

 private:
  bool running_ = true;
  bool completed_ = false;
  std::string received_;
  std::deque<std::string> outgoing_;
  Response& response_;
  const char* pipeName_;
};

}  // namespace Transport
