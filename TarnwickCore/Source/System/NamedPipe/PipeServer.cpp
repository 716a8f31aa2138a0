// The pipe server: one thread serving every client through an epoll queue.
//
// Each accepted client has a `PipeRecord`, the state of one connection
// between events: how much of the length prefix and of the message has come
// in, and the reply still being written. All sockets are non-blocking and
// every event does at most one read of a prefix and one of the message, so
// no client can hold up the others. While a reply is being written its
// client is watched for writability only: it sends nothing new until it has
// taken its answer, which bounds what one client can make the server hold.
//
// The dispatcher cannot tell clients apart, so a message reaches it only
// once it is complete, its pieces one after the other and followed at once
// by the request for the reply: messages of different clients never mix,
// and one that its client abandoned never reaches it.
//
// Invariant: a record is in the list exactly while its descriptor is in the
// queue, and the queue's events carry the record itself (null for the
// listener), so an event never refers to a freed record.
#include "Tarnwick/NamedPipe.h"

#include "System/NamedPipe/PipeSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace System_NamedPipe {
namespace {

using Tarnwick::NamedPipe::Dispatcher;
using Tarnwick::NamedPipe::kPieceSize;

constexpr int kWaitMilliseconds = 100;
constexpr int kBacklog = 5;

// Above this a finished message's room is given back rather than kept.
constexpr size_t kKeptMessageCapacity = 1 << 20;

struct PipeRecord {
  int descriptor = -1;
  uint32_t expected = 0;     // message bytes still expected; 0 between messages
  uint32_t lengthRead = 0;   // bytes of the length prefix in `length` (4 while a message comes in)
  unsigned char length[kLengthBytes] = {};
  Tarnwick::string message;  // what has come in of the current message
  bool writing = false;      // watched for writability until `frame` is out
  Tarnwick::string reply;    // the payload of `frame`
  OutgoingFrame frame;
};

// The folder of a pipe name must be the user's own and closed to everybody
// else; a missing one is made so. False with errno otherwise.
bool PrepareFolder(const char* name) {
  char folder[Tarnwick::NamedPipe::kMaxPipeName];
  const char* slash = std::strrchr(name, '/');
  if (!slash) {
    std::strcpy(folder, ".");
  } else if (slash == name) {
    std::strcpy(folder, "/");
  } else {
    const size_t length = static_cast<size_t>(slash - name);
    std::memcpy(folder, name, length);
    folder[length] = '\0';
  }
  if (mkdir(folder, 0700) != 0 && errno != EEXIST) return false;
  struct stat info;
  if (lstat(folder, &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

// Removes a socket left at the name by an earlier server; any other kind of
// file stays and fails the creation (EEXIST).
bool RemoveStaleSocket(const char* name) {
  struct stat info;
  if (lstat(name, &info) != 0) return errno == ENOENT;
  if (!S_ISSOCK(info.st_mode)) {
    errno = EEXIST;
    return false;
  }
  return unlink(name) == 0 || errno == ENOENT;
}

class PipeServer {
 public:
  explicit PipeServer(Dispatcher& dispatcher) : dispatcher_(dispatcher), name_(dispatcher.GetPipeName()) {}
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  uint32_t Run();

 private:
  uint32_t Fail(const char* line) {
    dispatcher_.Log(line, name_, errno);
    return Tarnwick::NamedPipe::kRoutineFailed;
  }

  // Takes in a client and watches it; false only when it cannot be watched.
  bool AcceptClient();
  // Accepts one client and appends its record; null when the accept fails
  // or the client is another user.
  PipeRecord* AddNewConnection();
  // Stops watching the client, removes its record and frees it.
  void HandleEOF(PipeRecord* record);
  static void CleanupPipe(PipeRecord* record);

  bool Watch(PipeRecord* record, uint32_t events, int operation);
  // One event of a client. False when the server cannot go on (a client
  // that fails is dropped, and the server goes on).
  bool Serve(PipeRecord* record);
  // Reads what has come in and hands a completed message over; `answer`
  // tells that it is to be answered. False when the client is to be dropped.
  bool Receive(PipeRecord* record, bool& answer);
  // Answer starts the reply to a complete message, Flush writes what the
  // socket takes of it. Both clear `keep` when the client is to be dropped
  // and return false only when the server cannot go on.
  bool Answer(PipeRecord* record, bool& keep);
  bool Flush(PipeRecord* record, bool& keep);

  Dispatcher& dispatcher_;
  const char* name_;
  ScopedDescriptor listener_;
  ScopedDescriptor queue_;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  std::vector<PipeRecord*> records_;
};

PipeServer::~PipeServer() {
  for (PipeRecord* record : records_) CleanupPipe(record);
  if (listener_.Get() == -1) return;
  listener_.Reset();
  // Remove the socket file only while it is still the one this server made.
  struct stat info;
  if (lstat(name_, &info) == 0 && info.st_dev == socketDevice_ && info.st_ino == socketInode_) unlink(name_);
}

uint32_t PipeServer::Run() {
  listener_.Reset(Tarnwick::NamedPipe::CreateServerPipe(name_));
  if (listener_.Get() == -1) return Fail("Error creating pipe (%s). Errno: %d\n");
  struct stat info;
  if (lstat(name_, &info) == 0) {
    socketDevice_ = info.st_dev;
    socketInode_ = info.st_ino;
  }

  queue_.Reset(epoll_create1(EPOLL_CLOEXEC));
  epoll_event watchListener{};
  watchListener.events = EPOLLIN;
  watchListener.data.ptr = nullptr;
  if (queue_.Get() == -1 || epoll_ctl(queue_.Get(), EPOLL_CTL_ADD, listener_.Get(), &watchListener) != 0) {
    return Fail("Error with pipe (%s) event (1). Errno: %d\n");
  }

  while (dispatcher_.ContinueRunning()) {
    epoll_event event;
    const int ready = epoll_wait(queue_.Get(), &event, 1, kWaitMilliseconds);
    if (ready == 0 || (ready == -1 && errno == EINTR)) continue;
    if (ready == -1) return Fail("Error with pipe (%s) event (2). Errno: %d\n");
    PipeRecord* record = static_cast<PipeRecord*>(event.data.ptr);
    const bool goOn = record ? Serve(record) : AcceptClient();
    if (!goOn) return Fail("Error with pipe (%s) event (3). Errno: %d\n");
  }
  return 0;
}

bool PipeServer::AcceptClient() {
  PipeRecord* record = AddNewConnection();
  return !record || Watch(record, EPOLLIN, EPOLL_CTL_ADD);
}

PipeRecord* PipeServer::AddNewConnection() {
  ScopedDescriptor client;
  do {
    client.Reset(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  } while (client.Get() == -1 && errno == EINTR);
  if (client.Get() == -1) return nullptr;
  uid_t peer;
  if (!PeerIsTrusted(client.Get(), peer)) {
    dispatcher_.Log(kPeerRefused, name_, static_cast<unsigned>(peer));
    return nullptr;
  }
  PipeRecord* record = new (std::nothrow) PipeRecord;
  if (!record) return nullptr;
  record->descriptor = client.Release();
  records_.push_back(record);
  return record;
}

void PipeServer::HandleEOF(PipeRecord* record) {
  epoll_ctl(queue_.Get(), EPOLL_CTL_DEL, record->descriptor, nullptr);
  records_.erase(std::find(records_.begin(), records_.end(), record));
  CleanupPipe(record);
}

void PipeServer::CleanupPipe(PipeRecord* record) {
  close(record->descriptor);
  delete record;
}

bool PipeServer::Watch(PipeRecord* record, uint32_t events, int operation) {
  epoll_event watch{};
  watch.events = events;
  watch.data.ptr = record;
  if (epoll_ctl(queue_.Get(), operation, record->descriptor, &watch) == 0) return true;
  // A client that cannot be watched is of no use; the failure itself ends
  // the server, which reports its error number.
  const int error = errno;
  HandleEOF(record);
  errno = error;
  return false;
}

bool PipeServer::Serve(PipeRecord* record) {
  bool keep = true;
  bool ok = true;
  if (record->writing) {
    ok = Flush(record, keep);
  } else {
    bool answer = false;
    keep = Receive(record, answer);
    if (keep && answer) ok = Answer(record, keep);
  }
  if (ok && !keep) HandleEOF(record);
  return ok;
}

bool PipeServer::Receive(PipeRecord* record, bool& answer) {
  // True for bytes or for nothing yet; false for the end of the stream or a
  // broken connection.
  auto received = [&](ssize_t got) {
    if (got > 0) return true;
    if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (got == -1) dispatcher_.Log(kReadError, name_, errno);
    return false;
  };

  if (record->lengthRead < kLengthBytes) {
    const ssize_t got = recv(record->descriptor, record->length + record->lengthRead,
                             kLengthBytes - record->lengthRead, 0);
    if (!received(got)) return false;
    if (got <= 0) return true;
    record->lengthRead += static_cast<uint32_t>(got);
    if (record->lengthRead < kLengthBytes) return true;  // the rest of the prefix comes later
    std::memcpy(&record->expected, record->length, kLengthBytes);
    if (record->expected == 0) {
      // An empty message: complete at once, and answered like any other.
      record->lengthRead = 0;
      answer = true;
      return true;
    }
  }

  // The message grows by what actually arrives, never by what the prefix
  // announces.
  const size_t had = record->message.size();
  const size_t wanted = std::min<size_t>(record->expected, kReadSize);
  record->message.resize(had + wanted);
  const ssize_t got = recv(record->descriptor, record->message.data() + had, wanted, 0);
  record->message.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
  if (!received(got)) return false;
  if (got <= 0) return true;
  record->expected -= static_cast<uint32_t>(got);
  if (record->expected != 0) return true;

  record->lengthRead = 0;
  const Tarnwick::string& message = record->message;
  for (size_t done = 0; done < message.size();) {
    const size_t piece = std::min(message.size() - done, kPieceSize);
    dispatcher_.HandleIncomingMessage(message.data() + done, static_cast<unsigned long>(piece),
                                      done + piece == message.size());
    done += piece;
  }
  if (record->message.capacity() > kKeptMessageCapacity) {
    Tarnwick::string().swap(record->message);
  } else {
    record->message.clear();
  }
  answer = true;
  return true;
}

bool PipeServer::Answer(PipeRecord* record, bool& keep) {
  record->reply.clear();
  dispatcher_.NextOutgoingMessage(record->reply);
  if (!record->frame.Set(record->reply.data(), record->reply.size())) {
    dispatcher_.Log(kWriteError, name_, errno);
    keep = false;
    return true;
  }
  return Flush(record, keep);
}

bool PipeServer::Flush(PipeRecord* record, bool& keep) {
  if (!SendAvailable(record->descriptor, record->frame)) {
    dispatcher_.Log(kWriteError, name_, errno);
    keep = false;  // a client that left mid-reply
    return true;
  }
  const bool writing = !record->frame.Done();
  if (writing == record->writing) return true;
  record->writing = writing;
  return Watch(record, writing ? EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
}

}  // namespace
}  // namespace System_NamedPipe

namespace Tarnwick::NamedPipe {

int CreateServerPipe(const char* name) {
  using namespace System_NamedPipe;
  sockaddr_un address;
  socklen_t length;
  if (!MakeAddress(name, address, length) || !PrepareFolder(name) || !RemoveStaleSocket(name)) return -1;
  ScopedDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.Get() == -1) return -1;
  // The socket is bound under a name of its own and renamed into place once
  // it listens: a client that sees the name is never refused in between.
  char staging[Tarnwick::NamedPipe::kMaxPipeName];
  sockaddr_un stagingAddress;
  socklen_t stagingLength;
  const int written = std::snprintf(staging, sizeof staging, "%s.%d", name, static_cast<int>(getpid()));
  const bool staged = written > 0 && static_cast<size_t>(written) < sizeof staging &&
                      MakeAddress(staging, stagingAddress, stagingLength) && RemoveStaleSocket(staging);
  const char* bound = staged ? staging : name;
  const sockaddr_un& at = staged ? stagingAddress : address;
  if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&at), staged ? stagingLength : length) != 0) return -1;
  if (listen(listener.Get(), System_NamedPipe::kBacklog) != 0 || (staged && rename(staging, name) != 0)) {
    const int error = errno;
    unlink(bound);
    errno = error;
    return -1;
  }
  return listener.Release();
}

uint32_t PipeServerRoutine(void* dispatcher) {
  System_NamedPipe::PipeServer server(*static_cast<Dispatcher*>(dispatcher));
  return server.Run();
}

bool StartPipeServer(Dispatcher* dispatcher) {
  return Thread::Create(&PipeServerRoutine, dispatcher, "NamedPipe Server Thread");
}

bool StartPipeServer(Dispatcher* dispatcher, Thread::ThreadRecord*& record) {
  return Thread::Create(&PipeServerRoutine, dispatcher, record, "NamedPipe Server Thread", 0, 0);
}

}  // namespace Tarnwick::NamedPipe
