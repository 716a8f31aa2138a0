// tw_test_httpd — one scripted server in a process of its own.
//
//   tw_test_httpd [--host ADDRESS] [--port N] [--port-file PATH]
//
// Listens on 127.0.0.1 (or ADDRESS) at port N, by default an ephemeral one,
// prints "port N\n" on standard output once it listens and writes N to PATH
// when asked. Ends at once when standard input reaches its end or on SIGTERM
// or SIGINT; the journal lives in memory only, so nothing needs flushing.
#include "Httpd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace {

// Waits for the end of standard input or a termination signal, then ends the
// process without unwinding the serving threads.
void WatchForTheEnd(int signals) {
  pollfd entries[2] = {{0, POLLIN, 0}, {signals, POLLIN, 0}};
  char buffer[256];
  for (;;) {
    if (poll(entries, 2, -1) < 0) continue;
    if (entries[1].revents) break;
    if (entries[0].revents) {
      const ssize_t got = read(0, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
  }
  std::_Exit(0);
}

int Usage() {
  std::fprintf(stderr, "usage: tw_test_httpd [--host ADDRESS] [--port N] [--port-file PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string portFile;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (std::strcmp(option, "--host") == 0) {
      host = value;
    } else if (std::strcmp(option, "--port") == 0) {
      port = std::atoi(value);
    } else if (std::strcmp(option, "--port-file") == 0) {
      portFile = value;
    } else {
      return Usage();
    }
  }

  // The watcher takes the termination signals; every other thread has them
  // blocked, which they inherit from here.
  sigset_t terminating;
  sigemptyset(&terminating);
  sigaddset(&terminating, SIGTERM);
  sigaddset(&terminating, SIGINT);
  pthread_sigmask(SIG_BLOCK, &terminating, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &terminating, SFD_CLOEXEC);
  if (signals < 0) return 1;

  Standin::Httpd::ScriptedServer server;
  const int bound = server.Bind(host, port);
  if (bound <= 0) {
    std::fprintf(stderr, "tw_test_httpd: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  if (!portFile.empty()) {
    FILE* file = std::fopen(portFile.c_str(), "w");
    if (!file || std::fprintf(file, "%d\n", bound) < 0 || std::fclose(file) != 0) return 1;
  }
  std::printf("port %d\n", bound);
  std::fflush(stdout);

  std::thread(WatchForTheEnd, signals).detach();
  return server.Run() ? 0 : 1;
}
