// The scripted server engine over cpp-httplib.
//
// Every connection gets a thread of its own, so a stalled or trickling reply
// never holds up another client. Requests are journalled before they are
// answered. The faults that HTTP itself cannot express (a stall that notices
// the client leaving, a dropped connection) need the connection's socket,
// which cpp-httplib does not hand to a handler: it is found among the
// process's descriptors by the request's two endpoints.
#include "Httpd.h"
#include "Tarnwick/StdMutex.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
      Tarnwick::Lock::StdGuard guard(mutex_);
      ++running_;
    }
    std::thread([this, task = std::move(task)] {
      task();
      Tarnwick::Lock::StdGuard guard(mutex_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }

  void shutdown() override {
    Tarnwick::Lock::StdGuard guard(mutex_);
    while (running_ != 0) idle_.wait(guard.native());
  }

 private:
  Tarnwick::Lock::StdMutex mutex_;
  std::condition_variable idle_;
  int running_ TW_GUARDED_BY(mutex_) = 0;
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

// The bytes of a reply's body: literal, generated or read from a file.
class BodySource {
 public:
  explicit BodySource(const Reply& reply) : reply_(reply) {
    if (!reply.file.empty()) {
      fd_ = open(reply.file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (fd_ >= 0 && fstat(fd_, &st) == 0) fileLength_ = static_cast<uint64_t>(st.st_size);
    }
  }
  ~BodySource() {
    if (fd_ >= 0) close(fd_);
  }
  BodySource(const BodySource&) = delete;
  BodySource& operator=(const BodySource&) = delete;

  bool Ready() const { return reply_.file.empty() || fd_ >= 0; }
  uint64_t Length() const {
    if (reply_.generate >= 0) return static_cast<uint64_t>(reply_.generate);
    if (!reply_.file.empty()) return fileLength_;
    return reply_.body.size();
  }
  // `size` bytes from the offset, pointing into the body or into `scratch`;
  // null when they cannot be read.
  const char* Bytes(uint64_t offset, size_t size, std::string& scratch) const {
    if (reply_.generate >= 0) return GeneratedPattern() + offset % 251;
    if (reply_.file.empty()) return reply_.body.data() + offset;
    scratch.resize(size);
    for (size_t done = 0; done < size;) {
      const ssize_t got = pread(fd_, scratch.data() + done, size - done, static_cast<off_t>(offset + done));
      if (got <= 0) return nullptr;
      done += static_cast<size_t>(got);
    }
    return scratch.data();
  }

 private:
  const Reply reply_;
  int fd_ = -1;
  uint64_t fileLength_ = 0;
};

}  // namespace

struct ScriptedServer::State {
  mutable Tarnwick::Lock::StdMutex mutex;
  std::map<std::string, std::vector<Reply>> scripts TW_GUARDED_BY(mutex);
  std::map<std::string, Handler> routes TW_GUARDED_BY(mutex);
  std::map<std::string, std::pair<Reply, Filler>> fillers TW_GUARDED_BY(mutex);
  std::vector<Request> journal TW_GUARDED_BY(mutex);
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
    Tarnwick::Lock::StdGuard guard(mutex);
    out.sequence = journal.size() + 1;
    journal.push_back(out);
    return out;
  }

  // The reply or the handler for a path, and the filler the reply passes
  // through; false when there is neither.
  bool Take(const std::string& path, Reply& reply, Handler& handler, Filler& filler) {
    Tarnwick::Lock::StdGuard guard(mutex);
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
    std::string contentType = "application/octet-stream";
    for (const auto& [name, value] : reply.headers) {
      if (strcasecmp(name.c_str(), "Content-Type") == 0) {
        contentType = value;
      } else {
        response.set_header(name, value);
      }
    }
    const auto body = std::make_shared<BodySource>(reply);
    if (!body->Ready()) {
      response.status = 404;
      return;
    }
    const uint64_t length = body->Length();

    // One range is answered here, so that the faults can bend the answer;
    // cpp-httplib is kept from slicing it again.
    uint64_t first = 0, count = length;
    bool partial = false;
    const bool oneRange = request.ranges.size() == 1 && reply.status == 200;
    if (oneRange && !reply.ignoreRange) {
      const auto [from, to] = request.ranges.front();
      uint64_t last = length ? length - 1 : 0;
      if (from < 0) {
        first = to >= 0 && static_cast<uint64_t>(to) < length ? length - static_cast<uint64_t>(to) : 0;
      } else {
        first = static_cast<uint64_t>(from);
        if (to >= 0) last = std::min<uint64_t>(static_cast<uint64_t>(to), last);
      }
      const int64_t shifted = static_cast<int64_t>(first) + reply.shiftRange;
      if (length == 0 || first > last || shifted < 0 || static_cast<uint64_t>(shifted) >= length) {
        const_cast<httplib::Request&>(request).ranges.clear();
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(length));
        return;
      }
      count = std::min<uint64_t>(last - first + 1, length - static_cast<uint64_t>(shifted));
      first = static_cast<uint64_t>(shifted);
      if (reply.shortBody >= 0) count = std::min<uint64_t>(count, static_cast<uint64_t>(reply.shortBody));
      partial = true;
    }
    if (oneRange) const_cast<httplib::Request&>(request).ranges.clear();
    response.status = partial ? 206 : (reply.status == 200 && !request.ranges.empty() ? 206 : reply.status);
    if (partial) {
      response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + count - 1) +
                                               "/" + std::to_string(length));
    }
    if (count == 0) {
      if (partial) response.set_content(std::string(), contentType.c_str());
      return;
    }

    // Bytes of this answer sent so far; ranges the library still slices
    // start the provider mid-body.
    auto sent = std::make_shared<uint64_t>(0);
    auto scratch = std::make_shared<std::string>();
    response.set_content_provider(
        count, contentType,
        [this, reply, body, first, sent, scratch, ends](size_t offset, size_t left, httplib::DataSink& sink) {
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
          const char* bytes = body->Bytes(first + offset, piece, *scratch);
          if (!bytes) return false;
          if (!reply.flips.empty()) {
            if (bytes != scratch->data()) scratch->assign(bytes, piece);
            for (const int64_t flip : reply.flips) {
              const auto at = static_cast<uint64_t>(flip);
              if (at >= offset && at < offset + piece) (*scratch)[at - offset] = static_cast<char>(~(*scratch)[at - offset]);
            }
            bytes = scratch->data();
          }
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
  Tarnwick::Lock::StdGuard guard(state_->mutex);
  state_->scripts[path] = std::move(replies);
}

bool ScriptedServer::ApplyScript(const std::string& text) {
  std::map<std::string, std::vector<Reply>> script;
  if (!ParseScript(text, script)) return false;
  Tarnwick::Lock::StdGuard guard(state_->mutex);
  for (auto& [path, replies] : script) state_->scripts[path] = std::move(replies);
  return true;
}

void ScriptedServer::Route(const std::string& path, Handler handler) {
  Tarnwick::Lock::StdGuard guard(state_->mutex);
  state_->routes[path] = std::move(handler);
}

void ScriptedServer::Fill(const std::string& path, Reply fallback, Filler filler) {
  Tarnwick::Lock::StdGuard guard(state_->mutex);
  state_->fillers[path] = {std::move(fallback), std::move(filler)};
}

std::vector<Request> ScriptedServer::Journal(uint64_t from) const {
  Tarnwick::Lock::StdGuard guard(state_->mutex);
  if (from == 0) from = 1;
  if (from > state_->journal.size()) return {};
  return std::vector<Request>(state_->journal.begin() + static_cast<ptrdiff_t>(from - 1), state_->journal.end());
}

void ScriptedServer::Reset() {
  Tarnwick::Lock::StdGuard guard(state_->mutex);
  state_->scripts.clear();
  state_->routes.clear();
  state_->journal.clear();
}

}  // namespace Standin::Httpd
