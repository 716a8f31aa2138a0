#include "Tarnwick/NamedPipe.h"

#include "Support/Files.h"
#include "Support/Forked.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace NamedPipe = Tarnwick::NamedPipe;
namespace Thread = Tarnwick::Thread;

namespace {

constexpr uid_t kNobody = 65534;

using TestSupport::Eventually;

std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// A private folder for the test's pipes, removed with everything in it.
class Folder : public TestSupport::TempDir {
 public:
  std::string Name(const char* leaf = "agent.pipe") const { return *this / leaf; }
};

bool IsSocket(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The lines a dispatcher logged; written by the loop's thread, read by the test.
class LogLines {
 public:
  void Add(const char* format, va_list arguments) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Contains(const std::string& text) const {
    for (const std::string& line : Get()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What both test dispatchers share: the pipe name and the logged lines.
class TestDispatcher : public NamedPipe::Dispatcher {
 public:
  explicit TestDispatcher(std::string name) : name_(std::move(name)) {}
  const char* GetPipeName() const override { return name_.c_str(); }
  void Log(const char* format, ...) override {
    va_list arguments;
    va_start(arguments, format);
    log.Add(format, arguments);
    va_end(arguments);
  }

  LogLines log;

 private:
  std::string name_;
};

// A server side that answers each request with `reply(request)` and keeps
// what it received.
class ServerDispatcher : public TestDispatcher {
 public:
  ServerDispatcher(std::string name, std::function<std::string(const std::string&)> reply)
      : TestDispatcher(std::move(name)), reply_(std::move(reply)) {}

  void HandleIncomingMessage(const char* data, unsigned long size, bool complete) override {
    std::lock_guard lock(mutex_);
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, NamedPipe::kPieceSize);
    EXPECT_FALSE(complete_) << "a piece after the one that completed the message";
    current_.append(data, size);
    complete_ = complete;
    ++pieces_;
  }
  bool NextOutgoingMessage(Tarnwick::string& message) override {
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      EXPECT_TRUE(complete_ || current_.empty()) << "asked for a reply to an unfinished message";
      requests_.push_back(current_);
      reply = reply_(current_);
      current_.clear();
      complete_ = false;
    }
    message.assign(reply.data(), reply.size());
    return true;
  }
  bool ContinueRunning() const override { return running.load(); }

  std::vector<std::string> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int Pieces() const {
    std::lock_guard lock(mutex_);
    return pieces_;
  }

  std::atomic<bool> running{true};

 private:
  std::function<std::string(const std::string&)> reply_;
  mutable std::mutex mutex_;
  std::string current_;
  bool complete_ = false;
  std::vector<std::string> requests_;
  int pieces_ = 0;
};

// A client side that sends its requests in order, one reply slot per
// request, and keeps every piece it was handed.
class ClientDispatcher : public TestDispatcher {
 public:
  struct Piece {
    size_t size;
    bool complete;
  };

  ClientDispatcher(std::string name, std::vector<std::string> requests)
      : TestDispatcher(std::move(name)), queue_(requests.begin(), requests.end()) {}

  void HandleIncomingMessage(const char* data, unsigned long size, bool complete) override {
    replies.back().append(data, size);
    pieces.back().push_back({size, complete});
  }
  bool NextOutgoingMessage(Tarnwick::string& message) override {
    message.assign(queue_.front().data(), queue_.front().size());
    queue_.pop_front();
    replies.emplace_back();
    pieces.emplace_back();
    return true;
  }
  bool ContinueRunning() const override {
    const bool more = !queue_.empty();
    if (!more) finished.store(true);
    return more;
  }

  std::vector<std::string> replies;
  std::vector<std::vector<Piece>> pieces;
  mutable std::atomic<bool> finished{false};

 private:
  std::deque<std::string> queue_;
};

// ---- Raw peers, speaking the frame by hand --------------------------------

int RawConnect(const std::string& name) {
  const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
  if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

bool WriteAll(int descriptor, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = send(descriptor, bytes, size, MSG_NOSIGNAL);
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool ReadAll(int descriptor, void* data, size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = recv(descriptor, bytes, size, 0);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFrame(int descriptor, const std::string& payload) {
  const uint32_t length = static_cast<uint32_t>(payload.size());
  return WriteAll(descriptor, &length, sizeof length) && WriteAll(descriptor, payload.data(), payload.size());
}

bool ReadFrame(int descriptor, std::string& payload) {
  uint32_t length;
  if (!ReadAll(descriptor, &length, sizeof length)) return false;
  payload.resize(length);
  return ReadAll(descriptor, payload.data(), length);
}

// True when the peer has closed the connection (end of stream or reset).
bool HungUp(int descriptor) {
  char byte;
  return recv(descriptor, &byte, 1, 0) <= 0;
}

// A hand-written server for client tests: accepts one client on a listener
// made by `CreateServerPipe` and runs `serve` with the connection.
class RawServer {
 public:
  RawServer(const std::string& name, std::function<void(int)> serve) {
    listener_ = NamedPipe::CreateServerPipe(name.c_str());
    EXPECT_NE(listener_, -1) << errno;
    thread_ = std::thread([this, serve] {
      pollfd entry{listener_, POLLIN, 0};
      if (poll(&entry, 1, 10'000) != 1) return;
      const int client = accept(listener_, nullptr, nullptr);
      if (client == -1) return;
      fcntl(client, F_SETFL, 0);
      serve(client);
      close(client);
    });
  }
  ~RawServer() {
    thread_.join();
    close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

// Runs a server dispatcher on the pipe server thread until the scope ends.
class RunningServer {
 public:
  explicit RunningServer(ServerDispatcher& dispatcher) : dispatcher_(dispatcher) {
    EXPECT_TRUE(NamedPipe::StartPipeServer(&dispatcher, record_));
    // Ready once it takes connections: its socket file appears just before.
    EXPECT_TRUE(Eventually([&] {
      const int probe = RawConnect(dispatcher.GetPipeName());
      if (probe != -1) close(probe);
      return probe != -1 || !Thread::Exists(record_);
    }));
  }
  ~RunningServer() { Stop(); }
  uint32_t Stop() {
    if (!record_) return result_;
    dispatcher_.running.store(false);
    Thread::WaitForever(record_);
    result_ = record_->result;
    Thread::Close(record_);
    record_ = nullptr;
    return result_;
  }

 private:
  ServerDispatcher& dispatcher_;
  Thread::ThreadRecord* record_ = nullptr;
  uint32_t result_ = 0;
};

std::string Echo(const std::string& request) { return request; }

// One client loop over the requests, which must end well and quietly; the
// replies it got.
std::vector<std::string> Exchange(const std::string& name, std::vector<std::string> requests) {
  ClientDispatcher client(name, std::move(requests));
  EXPECT_EQ(NamedPipe::PipeClientRoutine(&client), 0u);
  EXPECT_TRUE(client.log.Get().empty());
  return client.replies;
}

// One request by hand on a raw connection; its reply, or "<no reply>".
std::string RawRequest(int descriptor, const std::string& request) {
  std::string reply;
  return WriteFrame(descriptor, request) && ReadFrame(descriptor, reply) ? reply : "<no reply>";
}

}  // namespace

// ---- Exchanges ------------------------------------------------------------

TEST(NamedPipe, ExchangesLargeAndEmptyMessagesInPieces) {
  Folder folder;
  const std::string big = Pattern(40'000);
  ServerDispatcher server(folder.Name(), [&](const std::string& request) -> std::string {
    if (request == "big") return big;
    if (request == "nothing") return "";
    if (request.empty()) return "answer to nothing";
    return request;
  });
  RunningServer running(server);

  ClientDispatcher client(folder.Name(), {"big", "nothing", "", big, "last"});
  EXPECT_EQ(NamedPipe::PipeClientRoutine(&client), 0u);
  EXPECT_TRUE(client.log.Get().empty());

  ASSERT_EQ(client.replies.size(), 5u);
  EXPECT_EQ(client.replies[0], big);
  EXPECT_EQ(client.replies[1], "");
  EXPECT_EQ(client.replies[2], "answer to nothing");  // an empty request is answered
  EXPECT_EQ(client.replies[3], big);
  EXPECT_EQ(client.replies[4], "last");

  // 40,000 bytes: at least three pieces of at most 16384, only the last complete.
  for (size_t reply : {0u, 3u}) {
    const auto& pieces = client.pieces[reply];
    ASSERT_GE(pieces.size(), 3u);
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].size, NamedPipe::kPieceSize);
      EXPECT_EQ(pieces[i].complete, i + 1 == pieces.size());
    }
  }
  EXPECT_TRUE(client.pieces[1].empty());  // an empty reply is no piece at all

  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"big", "nothing", "", big, "last"}));
  EXPECT_GE(server.Pieces(), 3 + 3);
  EXPECT_EQ(running.Stop(), 0u);
  EXPECT_FALSE(IsSocket(folder.Name()));  // removed when the server ends
  EXPECT_TRUE(server.log.Get().empty());
}

TEST(NamedPipe, StartedClientRunsOnItsOwnThread) {
  Folder folder;
  ServerDispatcher server(folder.Name(), Echo);
  RunningServer running(server);
  ClientDispatcher client(folder.Name(), {"one", "two"});
  ASSERT_TRUE(NamedPipe::StartPipeClient(&client));
  ASSERT_TRUE(Eventually([&] { return client.finished.load(); }));
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"one", "two"}));
  // The loop touches the dispatcher no more once ContinueRunning said no.
  EXPECT_EQ(client.replies, (std::vector<std::string>{"one", "two"}));
}

// A length prefix may arrive in parts, in both directions.
TEST(NamedPipe, ASplitLengthPrefixIsCompleted) {
  Folder folder;
  {
    ServerDispatcher server(folder.Name(), Echo);
    RunningServer running(server);
    const int raw = RawConnect(folder.Name());
    ASSERT_NE(raw, -1);
    const uint32_t length = 5;
    ASSERT_TRUE(WriteAll(raw, &length, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(WriteAll(raw, reinterpret_cast<const char*>(&length) + 2, 2));
    ASSERT_TRUE(WriteAll(raw, "hello", 5));
    std::string reply;
    ASSERT_TRUE(ReadFrame(raw, reply));
    EXPECT_EQ(reply, "hello");
    close(raw);
  }

  RawServer raw(folder.Name("split.pipe"), [](int connection) {
    std::string request;
    if (!ReadFrame(connection, request)) return;
    const uint32_t length = static_cast<uint32_t>(request.size());
    WriteAll(connection, &length, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    WriteAll(connection, reinterpret_cast<const char*>(&length) + 3, 1);
    WriteAll(connection, request.data(), request.size());
  });
  EXPECT_EQ(Exchange(folder.Name("split.pipe"), {"ping"}), std::vector<std::string>{"ping"});
}

// ---- Clients that come and go ---------------------------------------------

TEST(NamedPipe, ServerDropsClientsThatLeaveAndServesTheOthers) {
  Folder folder;
  ServerDispatcher server(folder.Name(), Echo);
  RunningServer running(server);

  const int idle = RawConnect(folder.Name());  // stays connected, sends nothing yet
  ASSERT_NE(idle, -1);
  const int between = RawConnect(folder.Name());  // leaves between messages
  EXPECT_EQ(RawRequest(between, "first"), "first");
  close(between);
  const int midway = RawConnect(folder.Name());  // leaves in the middle of a request
  const uint32_t length = 1000;
  ASSERT_TRUE(WriteAll(midway, &length, sizeof length));
  ASSERT_TRUE(WriteAll(midway, "partial", 7));
  close(midway);

  EXPECT_EQ(Exchange(folder.Name(), {"still", "served"}), (std::vector<std::string>{"still", "served"}));
  EXPECT_EQ(RawRequest(idle, "late"), "late");
  close(idle);
  EXPECT_EQ(running.Stop(), 0u);
}

// The dispatcher cannot tell clients apart: a message that arrives in parts
// must not take in another client's message sent meanwhile.
TEST(NamedPipe, MessagesOfConcurrentClientsNeverMix) {
  Folder folder;
  ServerDispatcher server(folder.Name(), Echo);
  RunningServer running(server);

  const std::string slow = Pattern(40'000);
  const int halting = RawConnect(folder.Name());
  ASSERT_NE(halting, -1);
  const uint32_t length = static_cast<uint32_t>(slow.size());
  ASSERT_TRUE(WriteAll(halting, &length, sizeof length));
  ASSERT_TRUE(WriteAll(halting, slow.data(), 20'000));
  ASSERT_TRUE(Eventually([&] {  // the first half is in the server's hands
    int queued = 0;
    return ioctl(halting, TIOCOUTQ, &queued) == 0 && queued == 0;
  }));

  EXPECT_EQ(Exchange(folder.Name(), {"in between"}), std::vector<std::string>{"in between"});

  ASSERT_TRUE(WriteAll(halting, slow.data() + 20'000, slow.size() - 20'000));
  std::string reply;
  ASSERT_TRUE(ReadFrame(halting, reply));
  EXPECT_TRUE(reply == slow);
  close(halting);
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"in between", slow}));
}

// A reply far larger than the socket's buffer: one client takes it slowly
// while others are served, one leaves half-way and is dropped.
TEST(NamedPipe, ServerSurvivesAClientThatLeavesMidReply) {
  Folder folder;
  const std::string huge = Pattern(8 << 20);
  ServerDispatcher server(folder.Name(), [&](const std::string& request) {
    return request == "huge" ? huge : request;
  });
  RunningServer running(server);

  const int leaver = RawConnect(folder.Name());
  const int slow = RawConnect(folder.Name());
  ASSERT_TRUE(WriteFrame(leaver, "huge"));
  ASSERT_TRUE(WriteFrame(slow, "huge"));
  char start[100];
  ASSERT_TRUE(ReadAll(leaver, start, sizeof start));
  close(leaver);

  // Neither the leaver nor the slow reader holds the server up.
  EXPECT_EQ(Exchange(folder.Name(), {"meanwhile"}), std::vector<std::string>{"meanwhile"});
  EXPECT_TRUE(Eventually([&] { return server.log.Contains("Error writing to pipe (" + folder.Name() + ")"); }));

  std::string reply;
  ASSERT_TRUE(ReadFrame(slow, reply));
  EXPECT_TRUE(reply == huge);
  EXPECT_EQ(RawRequest(slow, "again"), "again");
  close(slow);
  EXPECT_EQ(running.Stop(), 0u);
}

// ---- Client failures ------------------------------------------------------

// A server that hangs up before the reply fails the request, whether it read
// the request first (end of stream) or not (the connection is reset); the
// client never sends its next request on that connection.
TEST(NamedPipe, ClientFailsTheRequestWhenTheReplyCannotBeRead) {
  Folder folder;
  for (bool readRequest : {true, false}) {
    const std::string name = folder.Name(readRequest ? "read.pipe" : "unread.pipe");
    RawServer raw(name, [readRequest](int connection) {
      std::string request;
      if (readRequest) {
        ReadFrame(connection, request);
      } else {
        pollfd entry{connection, POLLIN, 0};
        poll(&entry, 1, 10'000);  // the request is there, unread
      }
    });
    ClientDispatcher client(name, {"first", "second"});
    EXPECT_EQ(NamedPipe::PipeClientRoutine(&client), NamedPipe::kRoutineFailed);
    EXPECT_EQ(client.replies.size(), 1u) << "a second request went out";
    const std::vector<std::string> lines = client.log.Get();
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected =
        readRequest ? "Pipe (" + name + ") disconnected. Errno: 0\n"
                    : "Error reading from pipe (" + name + "). Errno: " + std::to_string(ECONNRESET) + "\n";
    EXPECT_EQ(lines[0], expected);
  }
}

TEST(NamedPipe, ClientReportsSocketsThatCannotBeReached) {
  Folder folder;
  struct Case {
    std::string name;
    int error;
  } const cases[] = {
      {folder.Name("nobody-listens.pipe"), ENOENT},
      {folder.path() + "/" + std::string(NamedPipe::kMaxPipeName, 'n'), ENAMETOOLONG},
      {"", EINVAL},
  };
  for (const Case& c : cases) {
    ClientDispatcher client(c.name, {"request"});
    EXPECT_EQ(NamedPipe::PipeClientRoutine(&client), NamedPipe::kRoutineFailed);
    EXPECT_EQ(client.log.Get(), std::vector<std::string>{"Error connecting pipe (" + c.name +
                                                         "). Errno: " + std::to_string(c.error) + "\n"});
    EXPECT_TRUE(client.replies.empty());
  }
}

// ---- Creating the server's socket -----------------------------------------

TEST(NamedPipeCreate, AStaleSocketIsReplacedButNoOtherFile) {
  Folder folder;
  const std::string name = folder.Name();
  const int stale = NamedPipe::CreateServerPipe(name.c_str());
  ASSERT_NE(stale, -1);
  close(stale);  // its file stays behind
  ASSERT_TRUE(IsSocket(name));
  const int fresh = NamedPipe::CreateServerPipe(name.c_str());
  EXPECT_NE(fresh, -1);
  EXPECT_TRUE(fcntl(fresh, F_GETFL) & O_NONBLOCK);
  close(fresh);

  const std::string file = folder.Name("precious");
  { FILE* f = std::fopen(file.c_str(), "w"); std::fputs("data", f); std::fclose(f); }
  errno = 0;
  EXPECT_EQ(NamedPipe::CreateServerPipe(file.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  struct stat info;
  EXPECT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 4);
}

TEST(NamedPipeCreate, AClientThatSeesTheNameIsNeverRefused) {
  Folder folder;
  const std::string name = folder.Name();
  for (int round = 0; round < 200; ++round) {
    unlink(name.c_str());
    std::atomic<int> made{-1};
    std::thread server([&] { made = NamedPipe::CreateServerPipe(name.c_str()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat info;
    while (lstat(name.c_str(), &info) != 0 && std::chrono::steady_clock::now() < deadline) {
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(client, -1);
    const int connected = connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    server.join();
    close(client);
    close(made);
    ASSERT_EQ(connected, 0) << "round " << round << ": " << std::strerror(error);
  }
  // The name it was made under is gone.
  EXPECT_FALSE(TestSupport::PathExists(name + "." + std::to_string(getpid())));
}

TEST(NamedPipeCreate, TheFolderMustBeTheUsersOwnAndClosed) {
  Folder folder;
  // A missing last folder is made, closed to others.
  const std::string inner = folder.path() + "/made";
  const int made = NamedPipe::CreateServerPipe((inner + "/agent.pipe").c_str());
  EXPECT_NE(made, -1);
  close(made);
  struct stat info;
  ASSERT_EQ(stat(inner.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const std::string open = folder.path() + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  chmod(open.c_str(), 0755);
  errno = 0;
  EXPECT_EQ(NamedPipe::CreateServerPipe((open + "/agent.pipe").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(IsSocket(open + "/agent.pipe"));

  if (geteuid() == 0) {
    const std::string foreign = folder.path() + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), kNobody, kNobody), 0);
    errno = 0;
    EXPECT_EQ(NamedPipe::CreateServerPipe((foreign + "/agent.pipe").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
  }

  // The server reports it and ends.
  ServerDispatcher server(open + "/agent.pipe", Echo);
  EXPECT_EQ(NamedPipe::PipeServerRoutine(&server), NamedPipe::kRoutineFailed);
  EXPECT_EQ(server.log.Get(), std::vector<std::string>{"Error creating pipe (" + open +
                                                       "/agent.pipe). Errno: " + std::to_string(EPERM) + "\n"});
}

// ---- The peer's user -------------------------------------------------------

// The connecting process runs as another user; it keeps root's file-system
// identity only to reach the socket in root's closed folder.
TEST(NamedPipePeer, ServerRefusesAClientOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Folder folder;
  ServerDispatcher server(folder.Name(), Echo);
  RunningServer running(server);

  EXPECT_EQ(TestSupport::RunForked([&] {
              if (setresuid(kNobody, kNobody, 0) != 0) return 10;
              setfsuid(0);
              const int raw = RawConnect(folder.Name());
              if (raw == -1) return 11;
              WriteFrame(raw, "from nobody");
              return HungUp(raw) ? 0 : 12;  // refused: the server hangs up, never answers
            }),
            0);
  EXPECT_TRUE(Eventually([&] {
    return server.log.Contains("Pipe (" + folder.Name() + ") peer is another user (uid 65534)");
  }));
  EXPECT_TRUE(server.Requests().empty());

  // The server's own user is served.
  EXPECT_EQ(Exchange(folder.Name(), {"own"}), std::vector<std::string>{"own"});
}

TEST(NamedPipePeer, ClientRefusesAServerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Folder folder;
  chmod(folder.path().c_str(), 0711);  // the other user may pass through, not look in
  const std::string theirs = folder.path() + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
  const std::string name = theirs + "/agent.pipe";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);

  const pid_t child = TestSupport::StartForked([&] {
    if (setresuid(kNobody, kNobody, kNobody) != 0) return 10;
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) {
      return 11;
    }
    close(ready[0]);
    if (write(ready[1], "r", 1) != 1) return 13;
    const int client = accept(listener, nullptr, nullptr);
    std::string request;
    return client != -1 && !ReadFrame(client, request) ? 0 : 12;  // hung up on before any request
  });
  close(ready[1]);
  char byte;
  const bool listening = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!listening) {
    TestSupport::ExitCodeOf(child);
    FAIL() << "the other user's server did not start";
  }

  ClientDispatcher client(name, {"secret"});
  EXPECT_EQ(NamedPipe::PipeClientRoutine(&client), NamedPipe::kRoutineFailed);
  EXPECT_EQ(client.log.Get(), std::vector<std::string>{"Pipe (" + name + ") peer is another user (uid 65534)\n"});
  EXPECT_TRUE(client.replies.empty());  // nothing was sent
  EXPECT_EQ(TestSupport::ExitCodeOf(child), 0);
}

// ---- Client limits --------------------------------------------------------

// A server that takes the request and never answers, or announces more than
// the client takes, fails a bounded client at once rather than holding it.
TEST(NamedPipeLimits, AReplyThatNeverComesOrIsTooLongFailsTheBoundedClient) {
  Folder folder;
  struct Case {
    const char* leaf;
    uint32_t announce;  // 0: no answer at all
    std::string logged;
  } const cases[] = {
      {"silent.pipe", 0, "Error reading from pipe (%s). Errno: " + std::to_string(EAGAIN) + "\n"},
      {"long.pipe", 1'000'001, "Pipe (%s) reply of 1000001 bytes refused\n"},
  };
  for (const Case& c : cases) {
    const std::string name = folder.Name(c.leaf);
    RawServer raw(name, [&c](int connection) {
      std::string request;
      ReadFrame(connection, request);
      if (c.announce) WriteAll(connection, &c.announce, sizeof c.announce);
      HungUp(connection);  // holds the connection until the client leaves
    });
    ClientDispatcher client(name, {"request"});
    NamedPipe::ClientLimits limits;
    limits.receiveTimeoutMs = 300;
    limits.maxMessage = 1'000'000;
    EXPECT_EQ(NamedPipe::PipeClientRoutine(&client, limits), NamedPipe::kRoutineFailed) << c.leaf;
    std::string expected = c.logged;
    expected.replace(expected.find("%s"), 2, name);
    EXPECT_EQ(client.log.Get(), std::vector<std::string>{expected});
    EXPECT_TRUE(client.pieces.back().empty()) << "nothing of the refused reply was handed on";
  }
}

TEST(NamedPipeLimits, ReplyWithinTheLimitsPassesWhole) {
  Folder folder;
  ServerDispatcher server(folder.Name(), [](const std::string&) { return Pattern(40'000); });
  RunningServer running(server);
  ClientDispatcher client(folder.Name(), {"a", "b"});
  NamedPipe::ClientLimits limits;
  limits.sendTimeoutMs = 5000;
  limits.receiveTimeoutMs = 5000;
  limits.maxMessage = 40'000;
  EXPECT_EQ(NamedPipe::PipeClientRoutine(&client, limits), 0u);
  EXPECT_EQ(client.replies, (std::vector<std::string>{Pattern(40'000), Pattern(40'000)}));
  EXPECT_TRUE(client.log.Get().empty());
}
