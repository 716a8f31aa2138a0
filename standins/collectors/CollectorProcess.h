// Standin::Collectors::CollectorProcess — a stand-in collector started as a
// child process by a test or a benchmark, scripted and read back.
//
// The program runs as the scripted server's does (Httpd.h: `ServerProcess`):
// it ends with this object, or when the process that started it dies.
#pragma once

#include "CollectorJournal.h"
#include "Httpd.h"

#include <chrono>
#include <string>
#include <vector>

namespace Standin::Collectors {

class CollectorProcess {
 public:
  // The two programs of this build.
  static std::string BIProgram();
  static std::string GAProgram();

  // Starts the program and waits until it listens; false when it does not
  // within 10 seconds.
  bool Start(const std::string& program) { return process_.Start(program); }
  void Stop() { process_.Stop(); }

  int Port() const { return process_.Port(); }
  // "http://127.0.0.1:PORT" followed by the path.
  std::string Url(const std::string& path = "/") const { return process_.Url(path); }
  // "127.0.0.1:PORT".
  std::string HostAndPort() const;

  // Replaces the replies of a path (the collector's own path included).
  bool Script(const std::string& path, const std::vector<Standin::Httpd::Reply>& replies) {
    return process_.Script(path, replies);
  }
  bool Reset() { return process_.Reset(); }

  // The records numbered `from` and later; empty when the collector does not
  // answer.
  std::vector<Record> Records(uint64_t from = 1) const;
  // Waits until at least `count` records are in, for at most `limit`;
  // returns all records then (fewer when the limit passed).
  std::vector<Record> WaitForRecords(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  Standin::Httpd::ServerProcess process_;
};

}  // namespace Standin::Collectors
