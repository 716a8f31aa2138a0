// The lifetime of a stand-in program: its termination signals, its end with
// its standard input, and the announcement of its port.
#include "Httpd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace Standin::Httpd {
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

}  // namespace

int TakeTerminationSignals() {
  sigset_t terminating;
  sigemptyset(&terminating);
  sigaddset(&terminating, SIGTERM);
  sigaddset(&terminating, SIGINT);
  pthread_sigmask(SIG_BLOCK, &terminating, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &terminating, SFD_CLOEXEC);
}

bool AnnouncePort(int port, const std::string& portFile) {
  if (!portFile.empty()) {
    FILE* file = std::fopen(portFile.c_str(), "w");
    if (!file) return false;
    const bool written = std::fprintf(file, "%d\n", port) >= 0;
    if (std::fclose(file) != 0 || !written) return false;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  return true;
}

void EndWithStandardInput(int signals) { std::thread(WatchForTheEnd, signals).detach(); }

}  // namespace Standin::Httpd
