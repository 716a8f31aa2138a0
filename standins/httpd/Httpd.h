// Standin::Httpd — the scripted local HTTP server of the tests and stand-ins.
//
// Three pieces:
// - `ScriptedServer`, the engine: an HTTP/1.1 server over cpp-httplib that
//   answers every request from a script and keeps a journal of what it got.
//   Programs that stand in for a service embed it and add routes of their
//   own (`Route`).
// - The program `tw_test_httpd`, one engine in its own process on 127.0.0.1.
//   It binds the given port or an ephemeral one, prints "port N\n" on its
//   standard output once it listens (and writes N to `--port-file` when
//   given), and ends at once when its standard input closes, so it never
//   outlives the process that started it, or on SIGTERM.
// - `ServerProcess`, the client side: starts the program, reads its port,
//   sends it scripts and reads its journal back over the control interface.
//   It starts any program that embeds the engine and lives as described
//   below (`TakeTerminationSignals`, `AnnouncePort`, `EndWithStandardInput`).
//
// Scripts. A path (the request's path, without its query) has a queue of
// `Reply` records; each request takes the front one, and the last one stays
// to answer every later request. A path without a script answers 404 with an
// empty body. What a reply can do: any status and headers; a literal body, a
// generated one of any size that is never stored (byte i of a generated
// body is i mod 251), or the bytes of a file on disk; byte ranges on any of
// them (a "Range" request for one range on a 200 reply gets 206, a
// "Content-Range" and the part asked for); a delay before the answer; a
// stall (no answer at all until the client leaves or the server ends); a
// trickle (the body in pieces with a pause before each, which also
// throttles it); dropped connections (closed before any byte of the answer,
// or after so many bytes of the body, with the full length announced); and
// wrong answers to a range: the whole body with 200 as if "Range" were
// unknown, a part that starts later than asked (announced as such), a part
// cut short (announced as such), and bytes of the body flipped.
//
// Journal. Every request except those of the control interface, numbered
// from 1 in arrival order, with its verb, target (path and query as sent),
// headers (as received, ordered by name without regard to case) and body.
//
// Control interface (same port; never journalled):
//   POST /_control/script   body: script text (`FormatScript`); replaces the
//                           queues of the paths it names. 400 when it does
//                           not parse.
//   GET  /_control/journal  optional query from=N; journal text
//                           (`FormatJournal`) of requests N and later.
//   POST /_control/reset    forgets every script and the journal.
//
// Text formats (both line-based; a body is its byte count, a newline, the
// raw bytes and a newline, so it may hold anything):
//   script:  "path P" starts the queue of path P, "reply" starts its next
//            reply (the first one is implicit), then per reply any of
//            "status N", "header NAME: VALUE", "body N" + bytes,
//            "generate N", "file PATH", "delay MS", "stall",
//            "trickle BYTES MS", "drop", "drop-after N", "ignore-range",
//            "shift-range N", "short N", "flip N" (one line per byte).
//   journal: per request "request SEQ", "verb V", "target T",
//            "header NAME: VALUE"..., "body N" + bytes, "end".
//
// Failure: the parsers return false on malformed text and leave their
// output unspecified; `ServerProcess` operations return false (or an empty
// journal) when the program cannot be started or does not answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace Standin::Httpd {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct Reply {
  int status = 200;
  HeaderList headers{};          // sent as given; "Content-Type" defaults to
                                 // application/octet-stream when a body is sent
  std::string body{};            // literal body, unless `generate` >= 0 or `file`
  int64_t generate = -1;         // >= 0: a generated body of this many bytes
  std::string file{};            // not empty: the body is this file's bytes
  uint32_t delayMs = 0;          // pause before the status line
  bool stall = false;            // never answer
  uint32_t trickleBytes = 0;     // > 0: the body in pieces of this size,
  uint32_t trickleMs = 0;        //      each after a pause of this length
  bool drop = false;             // close the connection without an answer
  int64_t dropAfter = -1;        // >= 0: close after this many body bytes
  bool ignoreRange = false;      // answer a range with 200 and the whole body
  int64_t shiftRange = 0;        // answer a range with the part this much later
  int64_t shortBody = -1;        // >= 0: answer at most this many bytes of a range
  std::vector<int64_t> flips{};  // offsets within the answer's body whose bytes are inverted
};

// One journalled request.
struct Request {
  uint64_t sequence = 0;
  std::string verb;
  std::string target;
  HeaderList headers;
  std::string body;

  // The path part of the target (up to "?").
  std::string Path() const;
  // The first value of a header, matched without regard to case; "" when
  // absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // Number of headers of that name.
  size_t HeaderCount(const std::string& name) const;
  // The one range of a "Range: bytes=FIRST-LAST" header; false when there is
  // none of that form.
  bool Range(int64_t& first, int64_t& last) const;
};

// Byte `offset` of a generated body.
inline uint8_t GeneratedByte(uint64_t offset) { return static_cast<uint8_t>(offset % 251); }

// Text forms of scripts and journals (see the top of this file).
std::string FormatScript(const std::map<std::string, std::vector<Reply>>& script);
bool ParseScript(const std::string& text, std::map<std::string, std::vector<Reply>>& script);
std::string FormatJournal(const std::vector<Request>& journal);
bool ParseJournal(const std::string& text, std::vector<Request>& journal);

// The engine. Thread-safe: scripts and the journal may be changed and read
// while requests are being served.
class ScriptedServer {
 public:
  // A programmatic answer for one path, given the journalled request.
  using Handler = std::function<void(const Request&, httplib::Response&)>;

  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Binds the address; port 0 takes an ephemeral one. The port bound, or -1.
  int Bind(const std::string& host = "127.0.0.1", int port = 0);
  // Serves on the bound port until `Stop`; false when nothing was bound.
  bool Run();
  // Ends `Run`, stalled answers included. Callable from any thread.
  void Stop();

  // Replaces the reply queue of a path.
  void SetScript(const std::string& path, std::vector<Reply> replies);
  // Applies a script text; false (and nothing changed) when it does not parse.
  bool ApplyScript(const std::string& text);
  // Answers a path through a handler instead of a script.
  void Route(const std::string& path, Handler handler);
  // Has every reply of a path pass through the filler before it is
  // answered: the path's scripted reply when one is queued, else a copy of
  // `fallback`. The filler may change anything of it; the faults of the
  // reply it leaves behind are played as scripted ones are. Unlike routes
  // and scripts, fillers belong to the program and outlive `Reset`.
  using Filler = std::function<void(const Request&, Reply&)>;
  void Fill(const std::string& path, Reply fallback, Filler filler);
  // The requests numbered `from` and later.
  std::vector<Request> Journal(uint64_t from = 1) const;
  // Forgets scripts, routes and the journal (fillers stay).
  void Reset();

 private:
  struct State;
  std::unique_ptr<httplib::Server> http_;
  std::shared_ptr<State> state_;
};

// The lifetime of a program built on the engine (tw_test_httpd and the
// stand-ins that embed it), called from its main thread in this order:
// - `TakeTerminationSignals` blocks SIGTERM and SIGINT for the calling thread
//   and every thread it starts afterwards, ignores SIGPIPE, and returns the
//   descriptor the two signals arrive on (-1 on failure);
// - `AnnouncePort` writes the port to the port file (when one is named) and
//   prints "port N\n" on standard output; false when the file cannot be
//   written;
// - `EndWithStandardInput` starts the thread that ends the process at once,
//   without unwinding the serving threads, when standard input reaches its
//   end or one of the signals arrives.
int TakeTerminationSignals();
bool AnnouncePort(int port, const std::string& portFile);
void EndWithStandardInput(int signals);

// The program in a child process, under the control of a test.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the program (by default the `tw_test_httpd` of this build) with
  // the arguments and waits until it listens. False when it cannot be
  // started or reports no port within 10 seconds.
  bool Start(const std::string& program = DefaultProgram(), const std::vector<std::string>& arguments = {});
  // Ends the program and reaps it; nothing when it is not running.
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by the path.
  std::string Url(const std::string& path = "/") const;

  bool Script(const std::string& path, const std::vector<Reply>& replies);
  bool Script(const std::string& path, const Reply& reply) { return Script(path, std::vector<Reply>{reply}); }
  bool Script(const std::map<std::string, std::vector<Reply>>& script);
  std::vector<Request> Journal(uint64_t from = 1) const;
  // The journalled requests for one path (query ignored).
  std::vector<Request> JournalOf(const std::string& path) const;
  bool Reset();

  // The path of the program built with this library.
  static std::string DefaultProgram();

 private:
  bool Post(const std::string& path, const std::string& body) const;

  int pid_ = -1;
  int stdinFd_ = -1;
  int port_ = -1;
};

}  // namespace Standin::Httpd
