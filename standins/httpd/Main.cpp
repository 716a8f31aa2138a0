// tw_test_httpd — one scripted server in a process of its own.
//
//   tw_test_httpd [--host ADDRESS] [--port N] [--port-file PATH]
//
// Listens on 127.0.0.1 (or ADDRESS) at port N, by default an ephemeral one,
// prints "port N\n" on standard output once it listens and writes N to PATH
// when asked. Ends at once when standard input reaches its end or on SIGTERM
// or SIGINT; the journal lives in memory only, so nothing needs flushing.
#include "Httpd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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
  const int signals = Standin::Httpd::TakeTerminationSignals();
  if (signals < 0) return 1;

  Standin::Httpd::ScriptedServer server;
  const int bound = server.Bind(host, port);
  if (bound <= 0) {
    std::fprintf(stderr, "tw_test_httpd: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  if (!Standin::Httpd::AnnouncePort(bound, portFile)) return 1;
  Standin::Httpd::EndWithStandardInput(signals);
  return server.Run() ? 0 : 1;
}
