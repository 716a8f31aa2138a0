// The pipe server reading frames from a client: arbitrary bytes are sent to
// a running echo server, which must answer exactly the complete frames among
// them, byte for byte, and then hang up on the unfinished rest. Besides
// ASan's checks this holds the frame reader to its promises: a length is
// counted only when all four bytes are in, a message is handed over whole
// (in pieces of at most 16384 bytes), an empty one is answered too, and no
// announced length makes the server read past what was sent.
#include "Tarnwick/NamedPipe.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace NamedPipe = Tarnwick::NamedPipe;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class EchoDispatcher : public NamedPipe::Dispatcher {
 public:
  explicit EchoDispatcher(std::string name) : name_(std::move(name)) {}
  void HandleIncomingMessage(const char* data, unsigned long size, bool complete) override {
    Check(size > 0 && size <= NamedPipe::kPieceSize && !complete_);
    message_.append(data, size);
    complete_ = complete;
  }
  bool NextOutgoingMessage(Tarnwick::string& message) override {
    Check(complete_ || message_.empty());
    message = message_;
    message_.clear();
    complete_ = false;
    return true;
  }
  bool ContinueRunning() const override { return true; }
  const char* GetPipeName() const override { return name_.c_str(); }
  void Log(const char*, ...) override {}

 private:
  std::string name_;
  Tarnwick::string message_;
  bool complete_ = false;
};

// One server for the whole run, in a private folder.
struct Server {
  Server() {
    char folder[] = "/tmp/pipefuzzXXXXXX";
    Check(mkdtemp(folder) != nullptr);
    name = std::string(folder) + "/fuzz.pipe";
    dispatcher = new EchoDispatcher(name);
    std::thread([d = dispatcher] { NamedPipe::PipeServerRoutine(d); }).detach();
    for (int i = 0; i < 5000 && access(name.c_str(), F_OK) != 0; ++i) usleep(1000);
  }
  // The server thread is still waiting at exit; its folder goes all the same.
  ~Server() {
    unlink(name.c_str());
    rmdir(name.substr(0, name.rfind('/')).c_str());
  }
  std::string name;
  EchoDispatcher* dispatcher;  // lives as long as the server thread
};

// The bytes of the complete frames at the start of the input.
size_t CompleteFrames(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (size - at >= 4) {
    uint32_t length;
    std::memcpy(&length, data + at, 4);
    if (size - at - 4 < length) break;
    at += 4 + length;
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  if (size > 65536) return 0;  // all replies must fit the socket's buffer unread

  const int pipe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, server.name.c_str(), sizeof address.sun_path - 1);
  Check(connect(pipe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  // libFuzzer's timer signal interrupts calls: EINTR is retried.
  for (size_t sent = 0; sent < size;) {
    const ssize_t put = send(pipe, data + sent, size - sent, MSG_NOSIGNAL);
    Check(put > 0 || (put == -1 && errno == EINTR));
    if (put > 0) sent += static_cast<size_t>(put);
  }
  shutdown(pipe, SHUT_WR);

  std::string answer;
  char buffer[65536];
  for (;;) {
    const ssize_t got = recv(pipe, buffer, sizeof buffer, 0);
    if (got > 0) {
      answer.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe);

  const size_t expected = CompleteFrames(data, size);
  Check(answer.size() == expected && std::memcmp(answer.data(), data, expected) == 0);
  return 0;
}
