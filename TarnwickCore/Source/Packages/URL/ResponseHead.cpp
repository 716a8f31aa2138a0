// Reading response heads line by line.
#include "Packages/URL/ResponseHead.h"

#include "Tarnwick/String.h"

#include <cstring>

namespace System_URL {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(const char* begin, const char* end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  return std::string(begin, end);
}

// The three-digit code of "HTTP/x[.y] NNN ..."; -1 when there is none.
int32_t ParseStatusLine(const char* line, const char* end) {
  const char* p = static_cast<const char*>(std::memchr(line, ' ', static_cast<size_t>(end - line)));
  if (!p) return -1;
  while (p < end && *p == ' ') ++p;
  if (end - p < 3) return -1;
  int32_t code = 0;
  for (int i = 0; i < 3; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    code = code * 10 + (p[i] - '0');
  }
  if (end - p > 3 && p[3] != ' ') return -1;
  return code;
}

}  // namespace

bool ResponseHead::Feed(const char* line, size_t length) {
  const char* end = line + length;
  while (end > line && (end[-1] == '\n' || end[-1] == '\r')) --end;
  const size_t size = static_cast<size_t>(end - line);

  if (size >= 5 && std::memcmp(line, "HTTP/", 5) == 0) {
    Reset();
    status_ = ParseStatusLine(line, end);
    return false;
  }
  if (complete_ || status_ < 0) return false;
  if (size == 0) {
    if (status_ >= 100 && status_ < 200) {
      Reset();
      return false;
    }
    complete_ = true;
    return true;
  }
  if (IsBlank(*line)) {
    // An obsolete folded line continues the previous header's value.
    if (!headers_.empty()) {
      const std::string more = Trimmed(line, end);
      if (!more.empty()) headers_.back().second += (headers_.back().second.empty() ? "" : " ") + more;
    }
    return false;
  }
  const char* colon = static_cast<const char*>(std::memchr(line, ':', size));
  if (!colon || colon == line) return false;
  headers_.emplace_back(Trimmed(line, colon), Trimmed(colon + 1, end));
  return false;
}

const std::string* ResponseHead::Find(const char* name) const {
  for (const auto& [key, value] : headers_) {
    if (Tarnwick::String::EqualI(key.c_str(), name)) return &value;
  }
  return nullptr;
}

void ResponseHead::Reset() {
  status_ = -1;
  complete_ = false;
  headers_.clear();
}

int64_t ParseInteger(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX};
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

namespace {

// Decimal digits at `p`, without sign or blanks; false for none or more than
// 18 (no byte position of this library comes near).
bool ReadCount(const char*& p, int64_t& value) {
  const char* start = p;
  value = 0;
  while (*p >= '0' && *p <= '9' && p - start < 18) value = value * 10 + (*p++ - '0');
  return p != start && !(*p >= '0' && *p <= '9');
}

}  // namespace

bool ParseContentRange(const std::string& text, int64_t& first, int64_t& last, int64_t& length) {
  first = last = length = -1;
  const char* p = text.c_str();
  if (!Tarnwick::String::EqualI(p, "bytes ", 6)) return false;
  p += 6;
  while (*p == ' ') ++p;
  int64_t from = 0, to = 0, whole = -1;
  if (!ReadCount(p, from) || *p++ != '-' || !ReadCount(p, to) || *p++ != '/') return false;
  if (*p == '*') {
    ++p;
  } else if (!ReadCount(p, whole)) {
    return false;
  }
  if (*p != '\0' || from > to || (whole >= 0 && to >= whole)) return false;
  first = from;
  last = to;
  length = whole;
  return true;
}

}  // namespace System_URL
