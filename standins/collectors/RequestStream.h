// Standin::Collectors::RequestStream — the requests of one HTTP/1.1
// connection, read from its bytes exactly as they arrive.
//
// A collector must see what a client really sent: the headers in the order
// they were written, a POST that announced no body. The stream cuts the
// client's bytes into requests (a request line, header lines, then a body
// of "Content-Length" bytes, none without it) and keeps each one whole.
//
// Failure: a malformed request line or header (a target or a value with
// control characters included), a head above 64 KiB, a body
// above 16 MiB, a bad or contradictory length, or a chunked body (which no
// client of the collectors sends) fails the stream for good; the bytes
// after a failure are not looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Standin::Collectors {

struct WireRequest {
  std::string verb;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // wire order
  std::string body;

  // The first value of a header, the name matched without regard to case;
  // "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The target up to "?".
  std::string Path() const;
};

// The request as it is handed on: as received, plus "Content-Length: 0" for
// a method that may carry a body but announced none, so the next server
// does not wait for one.
std::string Forwarded(const WireRequest& request);

class RequestStream {
 public:
  static constexpr size_t kMaxHead = 64 * 1024;
  static constexpr size_t kMaxBody = 16 * 1024 * 1024;

  // Takes the next bytes; every request they complete is appended to
  // `complete`. False once the stream has failed.
  bool Feed(const char* data, size_t size, std::vector<WireRequest>& complete);
  bool Failed() const { return failed_; }

 private:
  bool ParseHead(const std::string& head);

  std::string buffer_;
  bool inBody_ = false;
  size_t bodyLength_ = 0;
  WireRequest current_;
  bool failed_ = false;
};

}  // namespace Standin::Collectors
