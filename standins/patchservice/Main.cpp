// tw_patchservice — the stand-in of the patch service in a process of its
// own (see PatchService.h).
//
//   tw_patchservice [--host ADDRESS] [--port N] [--port-file PATH] [--records FILE]
//
// Listens on 127.0.0.1 (or ADDRESS) at port N, by default an ephemeral one
// (the installer's address names port 1119), and answers with the record
// table of FILE while nothing is scripted. Lives as every program on the
// scripted server does: "port N" once it listens, the end with its standard
// input or SIGTERM.
#include "PatchService.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int Usage() {
  std::fprintf(stderr, "usage: tw_patchservice [--host ADDRESS] [--port N] [--port-file PATH] [--records FILE]\n");
  return 2;
}

// A port number: decimal, 0 to 65535.
bool ParsePort(const char* text, int& port) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < 0 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

bool ReadTable(const std::string& path, std::vector<Standin::PatchService::Record>& table) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return file && Standin::PatchService::ParseRecordTable(text.str(), table);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string portFile;
  int port = 0;
  std::vector<Standin::PatchService::Record> table;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage();
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--host") {
      host = value;
    } else if (option == "--port") {
      if (!ParsePort(value, port)) return Usage();
    } else if (option == "--port-file") {
      portFile = value;
    } else if (option == "--records") {
      if (!ReadTable(value, table)) {
        std::fprintf(stderr, "tw_patchservice: cannot read the record table %s\n", value);
        return 2;
      }
    } else {
      return Usage();
    }
  }

  const int signals = Standin::Httpd::TakeTerminationSignals();
  if (signals < 0) return 1;
  Standin::Httpd::ScriptedServer server;
  Standin::PatchService::Install(server, std::move(table));
  const int bound = server.Bind(host, port);
  if (bound <= 0) {
    std::fprintf(stderr, "tw_patchservice: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  if (!Standin::Httpd::AnnouncePort(bound, portFile)) return 1;
  Standin::Httpd::EndWithStandardInput(signals);
  return server.Run() ? 0 : 1;
}
