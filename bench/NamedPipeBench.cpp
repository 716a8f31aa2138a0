// A named-pipe round trip (the client loop against the server loop, both of
// ours, each on its own thread) against the same framed echo spoken by hand
// over a raw socketpair with blocking reads and writes, one write per frame.
// Bytes processed count the request and the reply.
#include "Tarnwick/NamedPipe.h"

#include "ScratchFolder.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace NamedPipe = Tarnwick::NamedPipe;

namespace {

class EchoServer : public NamedPipe::Dispatcher {
 public:
  explicit EchoServer(std::string name) : name_(std::move(name)) {}
  void HandleIncomingMessage(const char* data, unsigned long size, bool) override { message_.append(data, size); }
  bool NextOutgoingMessage(Tarnwick::string& message) override {
    message.swap(message_);
    message_.clear();
    return true;
  }
  bool ContinueRunning() const override { return running.load(std::memory_order_relaxed); }
  const char* GetPipeName() const override { return name_.c_str(); }
  void Log(const char*, ...) override {}

  std::atomic<bool> running{true};

 private:
  std::string name_;
  Tarnwick::string message_;
};

// Sends the same request once per benchmark iteration.
class TimedClient : public NamedPipe::Dispatcher {
 public:
  TimedClient(std::string name, benchmark::State& state, size_t size)
      : name_(std::move(name)), state_(state), request_(size, 'r') {}
  void HandleIncomingMessage(const char*, unsigned long size, bool) override { received += size; }
  bool NextOutgoingMessage(Tarnwick::string& message) override {
    message = request_;
    return true;
  }
  bool ContinueRunning() const override { return state_.KeepRunning(); }
  const char* GetPipeName() const override { return name_.c_str(); }
  void Log(const char*, ...) override {}

  size_t received = 0;

 private:
  std::string name_;
  benchmark::State& state_;
  Tarnwick::string request_;
};

void NamedPipeRoundTrip_ours(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // A pipe of its own for every run, so no run meets what an earlier one
  // left behind.
  static std::atomic<unsigned> runs{0};
  const std::string name = BenchSupport::Scratch() / ("bench-" + std::to_string(runs.fetch_add(1)) + ".pipe");
  if (BenchSupport::Scratch().path().empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  EchoServer server(name);
  std::thread serving([&] { NamedPipe::PipeServerRoutine(&server); });
  // The server's pipe appears once it listens; ten seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access(name.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);

  if (access(name.c_str(), F_OK) != 0) {
    state.SkipWithError("the server did not listen");
  } else {
    TimedClient client(name, state, size);
    if (NamedPipe::PipeClientRoutine(&client) != 0) state.SkipWithError("the exchange failed");
  }
  server.running.store(false);
  serving.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

bool ReadAll(int descriptor, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = read(descriptor, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int descriptor, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t put = send(descriptor, data, size, MSG_NOSIGNAL);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// The same frames by hand: a 4-byte length, then the payload, written with
// one call as the pipe loops do.
bool WriteFrame(int descriptor, const std::string& payload) {
  uint32_t length = static_cast<uint32_t>(payload.size());
  iovec parts[2] = {{&length, 4}, {const_cast<char*>(payload.data()), payload.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  const ssize_t put = sendmsg(descriptor, &message, MSG_NOSIGNAL);
  if (put < 4) return false;
  const size_t sent = static_cast<size_t>(put) - 4;
  return WriteAll(descriptor, payload.data() + sent, payload.size() - sent);
}

bool ReadFrame(int descriptor, std::string& payload) {
  uint32_t length;
  if (!ReadAll(descriptor, reinterpret_cast<char*>(&length), 4)) return false;
  payload.resize(length);
  return ReadAll(descriptor, payload.data(), length);
}

void NamedPipeRoundTrip_ref(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    state.SkipWithError("no socketpair");
    return;
  }
  std::thread echo([&] {
    std::string message;
    while (ReadFrame(pair[1], message) && WriteFrame(pair[1], message)) {
    }
  });
  const std::string request(size, 'r');
  std::string reply;
  for (auto _ : state) {
    if (!WriteFrame(pair[0], request) || !ReadFrame(pair[0], reply)) state.SkipWithError("the exchange failed");
  }
  shutdown(pair[0], SHUT_RDWR);
  echo.join();
  close(pair[0]);
  close(pair[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

}  // namespace

BENCHMARK(NamedPipeRoundTrip_ours)->Name("NamedPipeRoundTrip/ours")->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(NamedPipeRoundTrip_ref)->Name("NamedPipeRoundTrip/ref")->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();

BENCHMARK_MAIN();
