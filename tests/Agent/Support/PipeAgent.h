// A scripted peer on a local socket for the agent client's tests: it speaks
// the agent's socket framing (one request frame, one reply frame per
// connection) and can fail on purpose.
//
// Each connection takes the next reply of the script (the last one stays);
// every request is kept, split into its parts, for the test to look at. The
// server runs on a thread of its own from construction to destruction; a
// stalled reply is held until the server ends or the client leaves. The
// benchmarks use it too, so it reports a failure to listen by `Listening`
// rather than through the test framework.
#pragma once

#include "Tarnwick/NamedPipe.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace TestSupport {

class PipeAgent {
 public:
  struct Reply {
    int32_t status = 200;
    std::string body{};     // sent after the status word
    bool raw = false;       // send `body` as the whole frame payload, no status word
    bool stall = false;     // read the request, never answer
    bool hangUp = false;    // read the request, close without a reply
    int64_t announce = -1;  // >= 0: announce this frame length, then close
  };
  struct Request {
    std::string message;  // the whole frame payload
    std::string verb, path, headers, body;
    bool wellFormed = false;  // four NUL-separated parts, the last NUL closing it
  };

  explicit PipeAgent(std::string path) : path_(std::move(path)) {
    listener_ = Tarnwick::NamedPipe::CreateServerPipe(path_.c_str());
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PipeAgent() {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    close(listener_);
    close(wake_);
    unlink(path_.c_str());
  }
  PipeAgent(const PipeAgent&) = delete;
  PipeAgent& operator=(const PipeAgent&) = delete;

  const std::string& Path() const { return path_; }
  bool Listening() const { return listener_ != -1; }

  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
  }
  void Script(const Reply& reply) { Script(std::vector<Reply>{reply}); }
  std::vector<Request> Journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }

 private:
  // Waits until the descriptor is readable or the server ends; false then.
  bool WaitReadable(int descriptor) {
    pollfd entries[2] = {{descriptor, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (poll(entries, 2, -1) < 0 && errno == EINTR) {
    }
    return !(entries[1].revents & POLLIN) && (entries[0].revents & (POLLIN | POLLHUP | POLLERR));
  }

  bool ReadAll(int descriptor, char* data, size_t size) {
    while (size > 0) {
      if (!WaitReadable(descriptor)) return false;
      const ssize_t got = recv(descriptor, data, size, 0);
      if (got <= 0) return false;
      data += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

  static bool WriteAll(int descriptor, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (put <= 0) return false;
      done += static_cast<size_t>(put);
    }
    return true;
  }

  static std::string Frame(const std::string& payload) {
    const uint32_t length = static_cast<uint32_t>(payload.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + payload;
  }

  static Request Split(std::string message) {
    Request request;
    request.message = message;
    const size_t verbEnd = message.find('\0');
    const size_t pathEnd = verbEnd == std::string::npos ? verbEnd : message.find('\0', verbEnd + 1);
    const size_t headersEnd = pathEnd == std::string::npos ? pathEnd : message.find('\0', pathEnd + 1);
    if (headersEnd == std::string::npos || message.back() != '\0') return request;  // not empty: it holds NULs
    request.verb = message.substr(0, verbEnd);
    request.path = message.substr(verbEnd + 1, pathEnd - verbEnd - 1);
    request.headers = message.substr(pathEnd + 1, headersEnd - pathEnd - 1);
    request.body = message.substr(headersEnd + 1, message.size() - headersEnd - 2);
    request.wellFormed = true;
    return request;
  }

  Reply NextReply() {
    std::lock_guard lock(mutex_);
    if (replies_.empty()) return Reply{};
    Reply reply = replies_.front();
    if (replies_.size() > 1) replies_.pop_front();
    return reply;
  }

  void Answer(int connection) {
    uint32_t length;
    if (!ReadAll(connection, reinterpret_cast<char*>(&length), sizeof length)) return;
    std::string message(length, '\0');
    if (!ReadAll(connection, message.data(), length)) return;
    {
      std::lock_guard lock(mutex_);
      journal_.push_back(Split(message));
    }
    const Reply reply = NextReply();
    if (reply.hangUp) return;
    if (reply.stall) {
      WaitReadable(connection);  // until the client leaves or the server ends
      return;
    }
    if (reply.announce >= 0) {
      const uint32_t announced = static_cast<uint32_t>(reply.announce);
      WriteAll(connection, std::string(reinterpret_cast<const char*>(&announced), sizeof announced));
      WaitReadable(connection);
      return;
    }
    std::string payload = reply.body;
    if (!reply.raw) payload.insert(0, reinterpret_cast<const char*>(&reply.status), sizeof reply.status);
    WriteAll(connection, Frame(payload));
  }

  void Serve() {
    while (WaitReadable(listener_)) {
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection == -1) continue;
      Answer(connection);
      close(connection);
    }
  }

  std::string path_;
  int listener_ = -1;
  int wake_ = -1;
  mutable std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<Request> journal_;
  std::thread thread_;
};

}  // namespace TestSupport
