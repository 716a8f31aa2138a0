// Cutting a connection's bytes into requests.
#include "RequestStream.h"

#include <strings.h>

namespace Standin::Collectors {
namespace {

// The characters HTTP allows in a method or header name, spelled out so that the locale has no
// say.
bool IsTokenChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  for (const char* p = "!#$%&'*+-.^_`|~"; *p; ++p) {
    if (c == *p) return true;
  }
  return false;
}

bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Nine digits at most keep the value below 1,000,000,000, so the sum cannot overflow. Signs and
// inner blanks fail, and length is left alone on failure.
bool ParseLength(const std::string& text, size_t& length) {
  if (text.empty() || text.size() > 9) return false;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  length = value;
  return true;
}

bool MayCarryBody(const std::string& verb) {
  return verb == "POST" || verb == "PUT" || verb == "PATCH" || verb == "DELETE";
}

}  // namespace

// The first header of that name wins. An absent header and an empty one both give ""; HasHeader
// tells them apart.
std::string WireRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool WireRequest::HasHeader(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

std::string WireRequest::Path() const { return target.substr(0, target.find('?')); }

std::string Forwarded(const WireRequest& request) {
  std::string out = request.verb + " " + request.target + " " + request.version + "\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  // Tells the server outright that no body follows. The addition is made to the forwarded bytes
  // alone, so the record still shows that the client sent no length.
  if (!request.HasHeader("Content-Length") && MayCarryBody(request.verb)) out += "Content-Length: 0\r\n";
  out += "\r\n";
  return out + request.body;
}

bool RequestStream::ParseHead(const std::string& head) {
  current_ = WireRequest();
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  // The target is what lies between the first and the last space. In "GET /a?b=1 HTTP/1.1" these
  // are at 3 and 10, which gives six characters from 4 on. Any further space ends up in the target
  // and is refused below.
  const size_t firstSpace = requestLine.find(' ');
  const size_t lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string::npos || lastSpace == firstSpace) return false;
  current_.verb = requestLine.substr(0, firstSpace);
  current_.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  current_.version = requestLine.substr(lastSpace + 1);
  if (!IsToken(current_.verb) || current_.target.empty() ||
      (current_.version != "HTTP/1.1" && current_.version != "HTTP/1.0")) {
    return false;
  }
  for (char c : current_.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }

  bool lengthSeen = false;
  // Cleared for each head; otherwise a request without a length would wait for as many bytes as
  // the one before it.
  bodyLength_ = 0;
  size_t start = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    start = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = line.substr(0, colon);
    const std::string value = Trimmed(line.substr(colon + 1));
    // A blank before the colon fails here, and so does a folded line, which begins with a blank.
    if (!IsToken(name)) return false;
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    // Bodies are cut by Content-Length alone, so a chunked one could not be told from the next
    // request.
    if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) return false;
    if (strcasecmp(name.c_str(), "Content-Length") == 0) {
      size_t length = 0;
      // A repeated length is accepted if it agrees with the first; two different ones would leave
      // the end of the body in doubt.
      if (!ParseLength(value, length) || length > kMaxBody || (lengthSeen && length != bodyLength_)) return false;
      lengthSeen = true;
      bodyLength_ = length;
    }
    current_.headers.emplace_back(name, value);
  }
  return true;
}

bool RequestStream::Feed(const char* data, size_t size, std::vector<WireRequest>& complete) {
  // A failure is final, because after a bad head there is no telling where the next request
  // begins.
  if (failed_) return false;
  buffer_.append(data, size);
  for (;;) {
    if (!inBody_) {
      const size_t headEnd = buffer_.find("\r\n\r\n");
      if (headEnd == std::string::npos) {
        if (buffer_.size() > kMaxHead) failed_ = true;
        return !failed_;
      }
      if (headEnd > kMaxHead || !ParseHead(buffer_.substr(0, headEnd))) {
        failed_ = true;
        return false;
      }
      // Drops the head and the four bytes of its blank line, so the buffer now starts with the
      // body.
      buffer_.erase(0, headEnd + 4);
      inBody_ = true;
    }
    // The parsed head stays in current_ and inBody_ stays set, so the next call goes on with the
    // body. A length of 0 passes at once.
    if (buffer_.size() < bodyLength_) return true;
    current_.body = buffer_.substr(0, bodyLength_);
    buffer_.erase(0, bodyLength_);
    complete.push_back(std::move(current_));
    current_ = WireRequest();
    // Back to looking for a head: the buffer may already hold the next request.
    inBody_ = false;
  }
}

}  // namespace Standin::Collectors
