// The scripted server engine over cpp-httplib.
//
// Every connection gets a thread of its own, so a stalled or trickling reply
// never holds up another client. Requests are journalled before they are
// answered. The faults that HTTP itself cannot express (a stall that notices
// the client leaving, a dropped connection) need the connection's socket,
// which cpp-httplib does not hand to a handler: it is found among the
// process's descriptors by the request's two endpoints.
#include "Httpd.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Standin::Httpd {
namespace {

constexpr const char* kControlPrefix = "/_control/";
// Generated bodies are written in pieces of this size.
constexpr size_t kPieceSize = 1 << 20;

// Headers that cpp-httplib adds to a request itself.
bool IsServerAddedHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// i mod 251 for i in [0, kPieceSize + 251): any piece of a generated body
// starts at offset % 251 within it.
const char* GeneratedPattern() {
  static const std::string pattern = [] {
    std::string bytes(kPieceSize + 251, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(GeneratedByte(i));
    return bytes;
  }();
  return pattern.data();
}

// One thread per connection; shutdown waits for all of them.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
    }
    std::thread([this, task = std::move(task)] {
      task();
      std::lock_guard<std::mutex> lock(mutex_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

// The two ends of a request's connection.
struct Endpoints {
  std::string remoteAddress;
  int remotePort;
  int localPort;

  explicit Endpoints(const httplib::Request& request)
      : remoteAddress(request.remote_addr), remotePort(request.remote_port), localPort(request.local_port) {}
};

// The connected socket with those ends, or -1.
int SocketOf(const Endpoints& ends) {
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return -1;
  int found = -1;
  while (dirent* entry = readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(folder)) continue;
    sockaddr_in local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    if (ntohs(peer.sin_port) == ends.remotePort && ntohs(local.sin_port) == ends.localPort &&
        ends.remoteAddress == address) {
      found = fd;
      break;
    }
  }
  closedir(folder);
  return found;
}

// Whether the peer has closed its side (or the socket failed).
bool PeerGone(int fd) {
  pollfd entry{fd, POLLRDHUP, 0};
  return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void DropConnection(const Endpoints& ends) {
  const int fd = SocketOf(ends);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

}  // namespace

struct ScriptedServer::State {
  mutable std::mutex mutex;
  std::map<std::string, std::vector<Reply>> scripts;
  std::map<std::string, Handler> routes;
  std::map<std::string, std::pair<Reply, Filler>> fillers;
  std::vector<Request> journal;
  std::atomic<bool> stopping{false};

  // Sleeps in small steps; false when the server began to stop meanwhile.
  bool Pause(uint32_t milliseconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stopping.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
    }
    return false;
  }

  Request Record(const httplib::Request& in) {
    Request out;
    out.verb = in.method;
    out.target = in.target;
    for (const auto& [name, value] : in.headers) {
      if (!IsServerAddedHeader(name)) out.headers.emplace_back(name, value);
    }
    out.body = in.body;
    std::lock_guard<std::mutex> lock(mutex);
    out.sequence = journal.size() + 1;
    journal.push_back(out);
    return out;
  }

  // The reply or the handler for a path, and the filler the reply passes
  // through; false when there is neither.
  bool Take(const std::string& path, Reply& reply, Handler& handler, Filler& filler) {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto route = routes.find(path); route != routes.end()) {
      handler = route->second;
      return true;
    }
    const auto fill = fillers.find(path);
    if (fill != fillers.end()) filler = fill->second.second;
    auto script = scripts.find(path);
    if (script == scripts.end() || script->second.empty()) {
      if (fill == fillers.end()) return false;
      reply = fill->second.first;
      return true;
    }
    reply = script->second.front();
    if (script->second.size() > 1) script->second.erase(script->second.begin());
    return true;
  }

  void Control(const httplib::Request& request, httplib::Response& response, ScriptedServer& server) {
    const std::string command = request.path.substr(std::string(kControlPrefix).size());
    if (command == "script" && request.method == "POST") {
      response.status = server.ApplyScript(request.body) ? 204 : 400;
    } else if (command == "journal" && request.method == "GET") {
      const uint64_t from = request.has_param("from") ? std::strtoull(request.get_param_value("from").c_str(), nullptr, 10) : 1;
      response.set_content(FormatJournal(server.Journal(from)), "text/plain");
    } else if (command == "reset" && request.method == "POST") {
      server.Reset();
      response.status = 204;
    } else {
      response.status = 404;
    }
  }

  void Answer(const Reply& reply, const httplib::Request& request, httplib::Response& response) {
    const Endpoints ends(request);
    if (reply.delayMs && !Pause(reply.delayMs)) return;
    if (reply.stall) {
      const int fd = SocketOf(ends);
      while (!stopping.load() && !(fd >= 0 && PeerGone(fd))) Pause(10);
      DropConnection(ends);
      return;
    }
    if (reply.drop) {
      DropConnection(ends);
      return;
    }
    // cpp-httplib serves the part asked for but keeps the status at 200.
    response.status = reply.status == 200 && !request.ranges.empty() ? 206 : reply.status;
    std::string contentType = "application/octet-stream";
    for (const auto& [name, value] : reply.headers) {
      if (strcasecmp(name.c_str(), "Content-Type") == 0) {
        contentType = value;
      } else {
        response.set_header(name, value);
      }
    }
    const bool generated = reply.generate >= 0;
    const uint64_t length = generated ? static_cast<uint64_t>(reply.generate) : reply.body.size();
    if (length == 0) return;

    // Bytes of this answer sent so far; ranges start the provider mid-body.
    auto sent = std::make_shared<uint64_t>(0);
    response.set_content_provider(
        length, contentType,
        [this, reply, generated, sent, ends](size_t offset, size_t left, httplib::DataSink& sink) {
          size_t piece = std::min(left, kPieceSize);
          if (reply.trickleBytes) {
            if (!Pause(reply.trickleMs)) return false;
            piece = std::min<size_t>(piece, reply.trickleBytes);
          }
          if (reply.dropAfter >= 0) {
            const uint64_t allowed = static_cast<uint64_t>(reply.dropAfter);
            if (*sent >= allowed) {
              DropConnection(ends);
              return false;
            }
            piece = static_cast<size_t>(std::min<uint64_t>(piece, allowed - *sent));
          }
          const char* bytes = generated ? GeneratedPattern() + offset % 251 : reply.body.data() + offset;
          *sent += piece;
          return sink.write(bytes, piece);
        });
  }
};

ScriptedServer::ScriptedServer() : http_(std::make_unique<httplib::Server>()), state_(std::make_shared<State>()) {
  http_->new_task_queue = [] { return new ThreadPerConnection; };
  // Idle keep-alive connections must not hold up `Stop` for long.
  http_->set_keep_alive_timeout(1);
  // An answer's head and body go out as two writes: without this the body
  // waits for the peer's delayed acknowledgement of the head on a reused
  // connection, tens of milliseconds per request.
  http_->set_tcp_nodelay(true);
  const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    if (request.path.rfind(kControlPrefix, 0) == 0) {
      state_->Control(request, response, *this);
      return;
    }
    const Request record = state_->Record(request);
    Reply reply;
    Handler handler;
    Filler filler;
    if (!state_->Take(record.Path(), reply, handler, filler)) {
      response.status = 404;
    } else if (handler) {
      handler(record, response);
    } else {
      if (filler) filler(record, reply);
      state_->Answer(reply, request, response);
    }
  };
  const std::string any = ".*";
  http_->Get(any, serve);
  http_->Post(any, serve);
  http_->Put(any, serve);
  http_->Patch(any, serve);
  http_->Delete(any, serve);
  http_->Options(any, serve);
}

ScriptedServer::~ScriptedServer() { Stop(); }

int ScriptedServer::Bind(const std::string& host, int port) {
  if (port == 0) return http_->bind_to_any_port(host);
  return http_->bind_to_port(host, port) ? port : -1;
}

bool ScriptedServer::Run() { return http_->listen_after_bind(); }

void ScriptedServer::Stop() {
  state_->stopping.store(true);
  http_->stop();
}

void ScriptedServer::SetScript(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->scripts[path] = std::move(replies);
}

bool ScriptedServer::ApplyScript(const std::string& text) {
  std::map<std::string, std::vector<Reply>> script;
  if (!ParseScript(text, script)) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (auto& [path, replies] : script) state_->scripts[path] = std::move(replies);
  return true;
}

void ScriptedServer::Route(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->routes[path] = std::move(handler);
}

void ScriptedServer::Fill(const std::string& path, Reply fallback, Filler filler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->fillers[path] = {std::move(fallback), std::move(filler)};
}

std::vector<Request> ScriptedServer::Journal(uint64_t from) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (from == 0) from = 1;
  if (from > state_->journal.size()) return {};
  return std::vector<Request>(state_->journal.begin() + static_cast<ptrdiff_t>(from - 1), state_->journal.end());
}

void ScriptedServer::Reset() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->scripts.clear();
  state_->routes.clear();
  state_->journal.clear();
}

}  // namespace Standin::Httpd
