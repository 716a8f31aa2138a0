// System_URL::ResponseHead — the status line and headers of a response, fed
// line by line as they come off the connection.
//
// A transfer sees the head of every response it gets: interim 1xx ones,
// redirects and the final one. Each status line starts a new head; the empty
// line after the headers completes it, except after a 1xx status, which only
// announces the real response. Lines after a completed head (trailers of a
// chunked body) are ignored. Outside input: every line is taken as bytes of
// any value, and a malformed line never fails the response, it is only
// skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace System_URL {

class ResponseHead {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Takes one raw line (with or without its CR LF); true when this line
  // completed a final head.
  bool Feed(const char* line, size_t length);

  bool Complete() const { return complete_; }
  // The status of the latest status line; -1 before one came.
  int32_t Status() const { return status_; }
  // The headers of the latest head, in arrival order, values trimmed.
  const Headers& HeaderLines() const { return headers_; }
  // The first value of a header (name compared without regard to case), or null.
  const std::string* Find(const char* name) const;

  void Reset();

 private:
  int32_t status_ = -1;
  bool complete_ = false;
  Headers headers_;
};

// A header's number the way the platform reads integers: leading blanks, an
// optional sign and decimal digits up to the first other character; 0 when
// there are none; saturated at the 64-bit limits.
int64_t ParseInteger(const std::string& text);

// A "Content-Range" value "bytes FIRST-LAST/LENGTH" (LENGTH may be "*",
// given as -1); false, with all three -1, for anything else, a reversed range
// or a last byte at or past a known length.
bool ParseContentRange(const std::string& text, int64_t& first, int64_t& last, int64_t& length);

}  // namespace System_URL
