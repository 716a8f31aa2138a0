// Standin::Collectors — the skeleton of the two stand-in analytics
// collectors, each a program of its own on 127.0.0.1.
//
// A collector is a scripted server (Standin::Httpd) behind a wire tap. The
// tap owns the port clients connect to: it reads each request exactly as it
// arrives (the headers in their order, a POST without a body as such),
// journals it with the collector's reading of it, and hands it to the
// server, whose answer it passes back. The server answers the collector's
// path with a default reply until a script says otherwise, so every fault
// the scripted server knows (delays, stalls, drops, error codes) can be
// played to a client.
//
// Program interface, as `tw_test_httpd`'s:
//   PROGRAM [--port N] [--port-file PATH] [--journal PATH]
// listens on 127.0.0.1:N (by default an ephemeral port), prints "port N\n"
// once it listens, and ends when its standard input ends or on SIGTERM.
// With --journal every record is also appended to PATH as it arrives.
//
// Control, on the same port and never journalled:
//   GET  /_collector/journal  optional query from=N; the records N and later
//                             (CollectorJournal.h)
//   POST /_control/reset      forgets scripts and both journals, and puts
//                             the default reply back
//   /_control/...             the scripted server's own (script, journal)
#pragma once

#include "CollectorJournal.h"
#include "Httpd.h"

#include <functional>
#include <string>

namespace Standin::Collectors {

struct CollectorKind {
  const char* program;                // for messages
  std::string path;                   // the collector's path
  Standin::Httpd::Reply defaultReply;
  // Fills the record's reading from its request.
  std::function<void(Record&)> decode;
};

// The program's main.
int RunCollector(int argc, char** argv, const CollectorKind& kind);

}  // namespace Standin::Collectors
