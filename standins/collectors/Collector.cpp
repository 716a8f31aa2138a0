// The collector program: the scripted server on an internal port, the wire
// tap on the public one, and the journal between them.
//
// Each client connection gets a thread and a connection of its own to the
// server. Bytes from the client go through the request stream; whole
// requests are journalled, then handed on. Bytes from the server go back
// unchanged. A client that leaves half-closes the server's side, which
// ends a stalled answer; a server that closes ends the client's connection.
#include "Collector.h"

#include "Tarnwick/StdMutex.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Standin::Collectors {
namespace {

// The records so far, and the file they are also appended to.
class Journal {
 public:
  // A negative descriptor means no file was asked for; the records are then kept in memory alone.
  explicit Journal(int fd) : fd_(fd) {}

  // Numbering, writing and storing share one hold of the lock, so records from different
  // connection threads stand in the same order in the file as in memory.
  void Add(Record record) {
    Tarnwick::Lock::StdGuard guard(mutex_);
    // The number is the position plus one: with two records held, the next gets 3. It must be set
    // before FormatRecord, which prints it.
    record.sequence = records_.size() + 1;
    if (fd_ >= 0) {
      const std::string text = FormatRecord(record);
      // One write per record, so a reader of the file sees whole records.
      if (write(fd_, text.data(), text.size()) < 0) std::perror("journal");
    }
    records_.push_back(std::move(record));
  }

  // Record N sits at index N - 1, since records are appended in turn and cleared all at once. With
  // three held, 2 gives the second and third, 4 gives none, and 0 counts as 1. The result is a
  // copy, so the caller can format it without holding the lock.
  std::vector<Record> From(uint64_t from) const {
    Tarnwick::Lock::StdGuard guard(mutex_);
    if (from == 0) from = 1;
    if (from > records_.size()) return {};
    return std::vector<Record>(records_.begin() + static_cast<ptrdiff_t>(from - 1), records_.end());
  }

  // Numbering starts again at 1 after this, because Add derives it from the size. Text already
  // appended to the file stays there.
  void Clear() {
    Tarnwick::Lock::StdGuard guard(mutex_);
    records_.clear();
  }

 private:
  mutable Tarnwick::Lock::StdMutex mutex_;
  std::vector<Record> records_ TW_GUARDED_BY(mutex_);
  const int fd_;  // written under the lock, one record at a time
};

// What the connection threads share. It holds references, so the kind, the server and the journal
// must outlive each thread that uses it.
struct Collector {
  const CollectorKind& kind;
  Standin::Httpd::ScriptedServer& server;
  int serverPort;
  Journal& journal;

  // Gives the collector's path its default reply; needed at the start and again after each reset
  // of the server.
  void ApplyDefaults() { server.SetScript(kind.path, {kind.defaultReply}); }
};

// Loops because send may take a part of the data. MSG_NOSIGNAL turns a write to a closed peer into
// an error return; without it SIGPIPE would by default end the whole program.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool SendAll(int fd, const std::string& text) { return SendAll(fd, text.data(), text.size()); }

std::string Answer(const char* status, const std::string& body) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Returns a connected socket that the caller must close, or -1.
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  // Sends small pieces at once instead of holding them back to be joined, so the tap adds little
  // delay of its own.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Answers the collector's own control requests; false for any other.
bool AnswerControl(Collector& collector, const WireRequest& request, int client) {
  const std::string path = request.Path();
  if (path == "/_collector/journal" && request.verb == "GET") {
    uint64_t from = 1;
    for (const auto& [name, value] : QueryParams(request.target)) {
      // Text that is not a number becomes 0, which From treats as 1. If "from" is given twice, the
      // last one counts.
      if (name == "from") from = std::strtoull(value.c_str(), nullptr, 10);
    }
    SendAll(client, Answer("200 OK", FormatJournal(collector.journal.From(from))));
    return true;
  }
  if (path == "/_control/reset" && request.verb == "POST") {
    collector.server.Reset();
    // Must follow Reset, which forgets the scripts and with them the default reply.
    collector.ApplyDefaults();
    collector.journal.Clear();
    SendAll(client, Answer("204 No Content", ""));
    return true;
  }
  return false;
}

// Runs on a thread of its own and owns the client descriptor: each way out closes it.
void Serve(Collector& collector, int client) {
  const int server = ConnectLoopback(collector.serverPort);
  if (server < 0) {
    close(client);
    return;
  }
  RequestStream stream;
  bool clientOpen = true;
  char buffer[64 * 1024];
  for (;;) {
    // poll skips a negative descriptor, so once the client has ended its side the loop waits for
    // the server alone. Without this, the ended socket would be reported as ready again and again.
    pollfd entries[2] = {{clientOpen ? client : -1, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entries[0].revents) {
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        clientOpen = false;
        shutdown(server, SHUT_WR);
      } else {
        // One read can finish no request, one or several; the stream keeps an unfinished rest for
        // the next read.
        std::vector<WireRequest> complete;
        if (!stream.Feed(buffer, static_cast<size_t>(got), complete)) {
          SendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          break;
        }
        bool forwarded = true;
        for (WireRequest& request : complete) {
          if (AnswerControl(collector, request, client)) continue;
          // The bytes are made before the request is moved into the record below, which leaves it
          // without usable content.
          const std::string bytes = Forwarded(request);
          if (request.Path().rfind("/_control/", 0) != 0) {
            Record record;
            record.request = std::move(request);
            collector.kind.decode(record);
            // Journalled before it is handed on, so a client that has its answer from the server
            // can already find the record in the journal.
            collector.journal.Add(std::move(record));
          }
          if (!SendAll(server, bytes)) forwarded = false;
        }
        if (!forwarded) break;
      }
    }
    if (entries[1].revents) {
      const ssize_t got = recv(server, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !SendAll(client, buffer, static_cast<size_t>(got))) break;
    }
  }
  close(server);
  close(client);
}

// Port 0 lets the system choose one; BoundPort then tells which. SO_REUSEADDR has to be set before
// bind, and lets a restarted program take a fixed port while old connections still linger.
int Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  return ntohs(address.sin_port);
}

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--port N] [--port-file PATH] [--journal PATH]\n", program);
  return 2;
}

}  // namespace

int RunCollector(int argc, char** argv, const CollectorKind& kind) {
  int port = 0;
  std::string portFile, journalPath;
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    // Each option takes a value, so an option standing last is a usage error.
    if (i + 1 >= argc) return Usage(kind.program);
    const char* value = argv[++i];
    if (std::strcmp(option, "--port") == 0) {
      port = std::atoi(value);
    } else if (std::strcmp(option, "--port-file") == 0) {
      portFile = value;
    } else if (std::strcmp(option, "--journal") == 0) {
      journalPath = value;
    } else {
      return Usage(kind.program);
    }
  }

  // The watcher takes the termination signals; every other thread has them
  // blocked, which they inherit from here.
  const int signals = Standin::Httpd::TakeTerminationSignals();
  if (signals < 0) return 1;

  int journalFd = -1;
  if (!journalPath.empty()) {
    journalFd = open(journalPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (journalFd < 0) {
      std::fprintf(stderr, "%s: cannot open %s: %s\n", kind.program, journalPath.c_str(), std::strerror(errno));
      return 1;
    }
  }

  Standin::Httpd::ScriptedServer server;
  // Port 0 gives the inner server a free port of its own; clients are told the tap's port instead.
  const int serverPort = server.Bind("127.0.0.1", 0);
  const int listening = Listen(port);
  if (serverPort <= 0 || listening < 0) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%d\n", kind.program, port);
    return 1;
  }
  Journal journal(journalFd);
  Collector collector{kind, server, serverPort, journal};
  collector.ApplyDefaults();
  std::thread([&server] { server.Run(); }).detach();

  // Announced after Listen has succeeded, so whoever reads the port can connect at once; early
  // connections queue until accept4 takes them. BoundPort supplies the real number when port is 0.
  if (!Standin::Httpd::AnnouncePort(BoundPort(listening), portFile)) return 1;
  Standin::Httpd::EndWithStandardInput(signals);
  for (;;) {
    const int client = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // ECONNABORTED means that a client left before it was accepted, which is no reason to stop
      // serving the others.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The descriptor is copied because the loop variable is gone by the next turn; the collector
    // is shared by reference.
    std::thread([&collector, client] { Serve(collector, client); }).detach();
  }
}

}  // namespace Standin::Collectors
