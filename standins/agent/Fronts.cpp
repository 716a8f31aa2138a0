// The HTTP and local-socket interfaces of the stand-in agent.
#include "Fronts.h"

#include <httplib.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace Standin::Agent {

// ---- HTTP -----------------------------------------------------------------

namespace {

// Headers that cpp-httplib adds to a request itself.
bool IsServerAddedHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

// One handler serves the six verbs registered below with a pattern that matches any path, so the
// choice of answer for method and path lies with the service. The handler runs on the server's
// pool threads, so `Handle` can be entered by several requests at once.
HttpFront::HttpFront(Service& service) : service_(service), server_(std::make_unique<httplib::Server>()) {
  // Idle keep-alive connections must not hold up the end for long.
  server_->set_keep_alive_timeout(1);
  const auto serve = [this](const httplib::Request& in, httplib::Response& out) {
    Request request;
    request.transport = "http";
    request.verb = in.method;
    request.path = in.path;
    for (const auto& [name, value] : in.headers) {
      if (!IsServerAddedHeader(name)) request.headers.emplace_back(name, value);
    }
    request.body = in.body;
    const Answer answer = service_.Handle(request);
    if (answer.drop || answer.shortReply) {
      // The status line goes out, then the connection is cut: the client's
      // transfer fails.
      out.status = 200;
      out.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink&) { return false; });
      return;
    }
    out.status = answer.status;
    if (!answer.body.empty()) out.set_content(answer.body, "application/json");
  };
  const std::string any = ".*";
  server_->Get(any, serve);
  server_->Post(any, serve);
  server_->Put(any, serve);
  server_->Patch(any, serve);
  server_->Delete(any, serve);
  server_->Options(any, serve);
}

HttpFront::~HttpFront() { Stop(); }

int HttpFront::Bind(int port) {
  // Port 0 lets the system choose, and the chosen port is what comes back. A fixed port only
  // yields success or failure, which is turned into the port itself or -1.
  if (port == 0) return server_->bind_to_any_port("127.0.0.1");
  return server_->bind_to_port("127.0.0.1", port) ? port : -1;
}

void HttpFront::Start() {
  // `listen_after_bind` blocks until the server is stopped, hence the thread of its own. It
  // accepts on the socket `Bind` made, so `Bind` must have succeeded first.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void HttpFront::Stop() {
  server_->stop();
  // Joining only a joinable thread lets the destructor call `Stop` again after an explicit one, or
  // without any `Start`.
  if (thread_.joinable()) thread_.join();
}

// ---- Local socket ---------------------------------------------------------

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path without its query, "%XX" decoded as an HTTP server does.
std::string DecodePath(const std::string& target) {
  // The query is cut before decoding, so an encoded "%3F" survives as a literal question mark in
  // the path. Without a query `find` gives npos and the whole target is kept.
  const std::string path = target.substr(0, target.find('?'));
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // Both digits must be present and hexadecimal, otherwise the percent sign is copied as it
    // stands. For "%2F" the digits give 2 * 16 + 15 = 47, a slash, and the index skips both.
    if (path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 && HexValue(path[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::string StatusWord(int status) {
  // The four bytes are copied straight from memory, which gives the host order the framing asks
  // for.
  const auto word = static_cast<uint32_t>(status);
  return std::string(reinterpret_cast<const char*>(&word), sizeof word);
}

}  // namespace

// Three NULs must be found, in order, or the message is refused before `request` is touched. For
// "GET", NUL, "/a%20b?x", NUL, "A:1\n", NUL, "{}", NUL they lie at 3, 12 and 17, giving the path
// "/a b", one header and the body "{}".
bool ParsePipeRequest(const std::string& message, Request& request) {
  const size_t verbEnd = message.find('\0');
  if (verbEnd == std::string::npos) return false;
  const size_t pathEnd = message.find('\0', verbEnd + 1);
  if (pathEnd == std::string::npos) return false;
  const size_t headersEnd = message.find('\0', pathEnd + 1);
  if (headersEnd == std::string::npos) return false;
  request.transport = "pipe";
  request.verb = message.substr(0, verbEnd);
  request.path = DecodePath(message.substr(verbEnd + 1, pathEnd - verbEnd - 1));
  request.headers.clear();
  const std::string headers = message.substr(pathEnd + 1, headersEnd - pathEnd - 1);
  for (size_t from = 0; from < headers.size();) {
    size_t end = headers.find('\n', from);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(from, end - from);
    const size_t colon = line.find(':');
    // Only the first colon splits, so a value may contain more of them. Spaces after it stay in
    // the value, and a line without a colon is skipped.
    if (colon != std::string::npos) request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    from = end + 1;
  }
  // The body runs to the message's closing NUL.
  request.body = message.substr(headersEnd + 1);
  // Just one NUL is removed; any others belong to the body.
  if (!request.body.empty() && request.body.back() == '\0') request.body.pop_back();
  return !request.verb.empty() && !request.path.empty();
}

PipeFront::PipeFront(Service& service, std::string name) : service_(service), name_(std::move(name)) {}

PipeFront::~PipeFront() { Stop(); }

bool PipeFront::Start() {
  if (thread_) return state_.load() == kListening;
  if (!Tarnwick::Thread::Create(
          [](void* self) -> uint32_t {
            auto* front = static_cast<PipeFront*>(self);
            const uint32_t result = Tarnwick::NamedPipe::PipeServerRoutine(front);
            // The state is stored before the notification, so a waiting `Start` wakes to a final
            // value even when the loop ended before it ever listened.
            front->state_.store(result == 0 ? kEnded : kFailed);
            front->state_.notify_all();
            return result;
          },
          this, thread_, "NamedPipe Server Thread", 0, 0)) {
    thread_ = nullptr;
    failure_ = "no thread for the socket";
    return false;
  }
  // The loop asks whether to go on only once its socket listens, or ends
  // when it cannot make one.
  state_.wait(kStarting);
  return state_.load() == kListening;
}

void PipeFront::Stop() {
  if (!thread_) return;
  // The loop sees the flag when it next asks `ContinueRunning`. The record is closed only after
  // the thread has ended, since the thread uses this object throughout.
  stop_.store(true);
  Tarnwick::Thread::WaitForever(thread_);
  Tarnwick::Thread::Close(thread_);
  thread_ = nullptr;
}

void PipeFront::HandleIncomingMessage(const char* data, unsigned long size, bool /*complete*/) {
  // Pieces are gathered until `NextOutgoingMessage` takes them as one request, so the completeness
  // flag is not needed here.
  incoming_.append(data, size);
}

bool PipeFront::NextOutgoingMessage(Tarnwick::string& message) {
  Request request;
  const bool parsed = ParsePipeRequest(incoming_, request);
  // Cleared whether or not parsing succeeded, so the next message starts from nothing. A message
  // that does not parse never reaches the service and is answered 400 with no body.
  incoming_.clear();
  const Answer answer = parsed ? service_.Handle(request) : Answer{400, std::string()};
  if (answer.drop || answer.shortReply) {
    message.assign(2, '\0');
    return true;
  }
  // A body of "{}" gives seven bytes: four of status, two of body and the closing NUL.
  const std::string reply = StatusWord(answer.status) + answer.body + '\0';
  message.assign(reply.data(), reply.size());
  return true;
}

bool PipeFront::ContinueRunning() const {
  int starting = kStarting;
  // Only the first call can move the state from starting to listening; later the exchange fails
  // and changes nothing. The method is const, which is why `state_` is mutable.
  if (state_.compare_exchange_strong(starting, kListening)) state_.notify_all();
  return !stop_.load();
}

void PipeFront::Log(const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  // Only text logged before listening is kept, the latest replacing the earlier. `Start` returns
  // after the state has left starting, so `Failure` is not read while this writes it.
  if (state_.load() == kStarting) failure_ = line;
  std::fprintf(stderr, "Agent: %s", line);
}

}  // namespace Standin::Agent
