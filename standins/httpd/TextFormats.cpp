// The text forms of scripts and journals, and the request accessors.
//
// Both formats are lines of "keyword arguments"; a body is announced by its
// byte count and follows as raw bytes plus one newline, so bodies need no
// escaping. Header lines cannot hold a newline: the server only ever sees
// headers that HTTP parsing has already split at line ends.
#include "Httpd.h"

#include <charconv>
#include <strings.h>

namespace Standin::Httpd {
namespace {

// Reads the text line by line, bodies included.
class Reader {
 public:
  // Keeps a reference and no copy, so the text must outlive the reader; a temporary string would
  // dangle after this call.
  explicit Reader(const std::string& text) : text_(text) {}

  bool AtEnd() const { return position_ >= text_.size(); }

  // The next line without its newline; false at the end or on a last line
  // that has no newline.
  bool Line(std::string& line) {
    const size_t end = text_.find('\n', position_);
    if (end == std::string::npos) return false;
    line.assign(text_, position_, end - position_);
    position_ = end + 1;
    return true;
  }

  // `count` raw bytes and the newline after them.
  bool Bytes(uint64_t count, std::string& out) {
    // Subtracts instead of adding, so a huge count cannot wrap around. With "ab\n" left, 3 bytes,
    // a count of 2 leaves 1 for the newline and passes; a count of 3 leaves none and fails.
    if (count > text_.size() - position_ || text_.size() - position_ - count < 1) return false;
    if (text_[position_ + count] != '\n') return false;
    out.assign(text_, position_, count);
    position_ += count + 1;
    return true;
  }

 private:
  const std::string& text_;
  // Offset of the first unread byte. It moves only past a newline that was found, so it stays
  // within the text's size and the subtractions in Bytes cannot go below zero.
  size_t position_ = 0;
};

// Splits "keyword rest" at the first space.
void SplitKeyword(const std::string& line, std::string& keyword, std::string& rest) {
  const size_t space = line.find(' ');
  // Without a space, find gives npos and the whole line becomes the keyword: "stall" yields
  // "stall" and an empty rest. Later spaces stay in the rest.
  keyword = line.substr(0, space);
  rest = space == std::string::npos ? std::string() : line.substr(space + 1);
}

template <class T>
bool ParseNumber(const std::string& text, T& value) {
  // The number must fill the whole text: "12x" fails because parsing stops before the end, empty
  // text fails too, and so does a value too large for T. After "12x" the value already holds 12,
  // so callers must not use it on failure.
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && ptr == end;
}

bool ParseHeader(const std::string& text, HeaderList& headers) {
  // Splits at the first ": ", so the value may contain another one. An empty name is refused; an
  // empty value is accepted when the blank after the colon is there.
  const size_t colon = text.find(": ");
  if (colon == std::string::npos || colon == 0) return false;
  headers.emplace_back(text.substr(0, colon), text.substr(colon + 2));
  return true;
}

// The count leaves out the closing newline: "ok" becomes "body 2", then "ok" and a newline.
// Reader::Bytes relies on exactly this layout.
void AppendBody(std::string& out, const std::string& body) {
  out += "body " + std::to_string(body.size()) + "\n";
  out += body;
  out += '\n';
}

void AppendHeaders(std::string& out, const HeaderList& headers) {
  for (const auto& [name, value] : headers) out += "header " + name + ": " + value + "\n";
}

}  // namespace

// Without a '?' find gives npos and substr returns the whole target.
std::string Request::Path() const { return target.substr(0, target.find('?')); }

// Returns the first match, ignoring case. A missing header and an empty one both give an empty
// string; HasHeader tells them apart.
std::string Request::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::string();
}

bool Request::HasHeader(const std::string& name) const { return HeaderCount(name) > 0; }

// Accepts only one range with both ends: "bytes=0-99" gives 0 and 99. "bytes=5-" and "bytes=-5"
// fail because ParseNumber refuses the empty side. The outputs may be partly written when this
// returns false.
bool Request::Range(int64_t& first, int64_t& last) const {
  const std::string value = Header("Range");
  if (value.rfind("bytes=", 0) != 0) return false;
  const size_t dash = value.find('-', 6);
  if (dash == std::string::npos || value.find(',') != std::string::npos) return false;
  return ParseNumber(value.substr(6, dash - 6), first) && ParseNumber(value.substr(dash + 1), last);
}

size_t Request::HeaderCount(const std::string& name) const {
  size_t count = 0;
  for (const auto& header : headers) count += strcasecmp(header.first.c_str(), name.c_str()) == 0;
  return count;
}

std::string FormatScript(const std::map<std::string, std::vector<Reply>>& script) {
  std::string out;
  for (const auto& [path, replies] : script) {
    out += "path " + path + "\n";
    for (size_t i = 0; i < replies.size(); ++i) {
      const Reply& reply = replies[i];
      // The "path" line already opens the first reply in ParseScript, so only the later ones need
      // a "reply" line.
      if (i > 0) out += "reply\n";
      out += "status " + std::to_string(reply.status) + "\n";
      AppendHeaders(out, reply.headers);
      // One source of the body is written: generate wins over file, and file over body. Zero is a
      // real generate size, so a negative value stands for not set.
      if (reply.generate >= 0) {
        out += "generate " + std::to_string(reply.generate) + "\n";
      } else if (!reply.file.empty()) {
        out += "file " + reply.file + "\n";
      } else if (!reply.body.empty()) {
        AppendBody(out, reply.body);
      }
      // Fields at zero or false get no line, and the parser then leaves their defaults in place.
      if (reply.delayMs) out += "delay " + std::to_string(reply.delayMs) + "\n";
      if (reply.stall) out += "stall\n";
      if (reply.trickleBytes) {
        out += "trickle " + std::to_string(reply.trickleBytes) + " " + std::to_string(reply.trickleMs) + "\n";
      }
      if (reply.drop) out += "drop\n";
      // Tested with >= 0, not for truth, because 0 is a valid offset here.
      if (reply.dropAfter >= 0) out += "drop-after " + std::to_string(reply.dropAfter) + "\n";
      if (reply.ignoreRange) out += "ignore-range\n";
      if (reply.shiftRange) out += "shift-range " + std::to_string(reply.shiftRange) + "\n";
      if (reply.shortBody >= 0) out += "short " + std::to_string(reply.shortBody) + "\n";
      for (int64_t flip : reply.flips) out += "flip " + std::to_string(flip) + "\n";
    }
  }
  return out;
}

// Fills the script while reading, so after a false return it may hold part of the text. Paths that
// the text does not name keep their entries.
bool ParseScript(const std::string& text, std::map<std::string, std::vector<Reply>>& script) {
  Reader reader(text);
  std::vector<Reply>* queue = nullptr;
  std::string line, keyword, rest;
  while (!reader.AtEnd()) {
    if (!reader.Line(line)) return false;
    if (line.empty()) continue;
    SplitKeyword(line, keyword, rest);
    if (keyword == "path") {
      if (rest.empty() || rest[0] != '/') return false;
      queue = &script[rest];
      // A path named a second time starts over with one default reply, dropping what was read for
      // it before.
      queue->assign(1, Reply());
      continue;
    }
    if (!queue) return false;
    // Fetched anew for each line, because emplace_back below may move the replies and leave an
    // older reference dangling.
    Reply& reply = queue->back();
    if (keyword == "reply") {
      queue->emplace_back();
    } else if (keyword == "status") {
      if (!ParseNumber(rest, reply.status) || reply.status < 100 || reply.status > 999) return false;
    } else if (keyword == "header") {
      if (!ParseHeader(rest, reply.headers)) return false;
    } else if (keyword == "body") {
      uint64_t count = 0;
      // The body is taken by count, so lines inside it that look like keywords are not parsed.
      if (!ParseNumber(rest, count) || !reader.Bytes(count, reply.body)) return false;
    } else if (keyword == "generate") {
      if (!ParseNumber(rest, reply.generate) || reply.generate < 0) return false;
    } else if (keyword == "file") {
      if (rest.empty()) return false;
      reply.file = rest;
    } else if (keyword == "delay") {
      if (!ParseNumber(rest, reply.delayMs)) return false;
    } else if (keyword == "stall") {
      reply.stall = true;
    } else if (keyword == "trickle") {
      const size_t space = rest.find(' ');
      if (space == std::string::npos) return false;
      // "trickle 10 50" sets trickleBytes to 10 and trickleMs to 50.
      if (!ParseNumber(rest.substr(0, space), reply.trickleBytes) ||
          !ParseNumber(rest.substr(space + 1), reply.trickleMs)) {
        return false;
      }
    } else if (keyword == "drop") {
      reply.drop = true;
    } else if (keyword == "drop-after") {
      if (!ParseNumber(rest, reply.dropAfter) || reply.dropAfter < 0) return false;
    } else if (keyword == "ignore-range") {
      reply.ignoreRange = true;
    } else if (keyword == "shift-range") {
      if (!ParseNumber(rest, reply.shiftRange)) return false;
    } else if (keyword == "short") {
      if (!ParseNumber(rest, reply.shortBody) || reply.shortBody < 0) return false;
    } else if (keyword == "flip") {
      int64_t offset = 0;
      if (!ParseNumber(rest, offset) || offset < 0) return false;
      reply.flips.push_back(offset);
    } else {
      return false;
    }
  }
  return true;
}

std::string FormatJournal(const std::vector<Request>& journal) {
  std::string out;
  for (const Request& request : journal) {
    out += "request " + std::to_string(request.sequence) + "\n";
    out += "verb " + request.verb + "\n";
    out += "target " + request.target + "\n";
    AppendHeaders(out, request.headers);
    AppendBody(out, request.body);
    out += "end\n";
  }
  return out;
}

// Appends to the journal and may leave a half-read request there on failure;
// ServerProcess::Journal clears it for that reason.
bool ParseJournal(const std::string& text, std::vector<Request>& journal) {
  Reader reader(text);
  Request* request = nullptr;
  std::string line, keyword, rest;
  while (!reader.AtEnd()) {
    if (!reader.Line(line)) return false;
    SplitKeyword(line, keyword, rest);
    if (keyword == "request") {
      // A new request is refused until "end" has closed the last one. The pointer is therefore
      // null whenever emplace_back may move the elements.
      if (request) return false;
      journal.emplace_back();
      request = &journal.back();
      if (!ParseNumber(rest, request->sequence)) return false;
      continue;
    }
    if (!request) return false;
    if (keyword == "verb") {
      request->verb = rest;
    } else if (keyword == "target") {
      request->target = rest;
    } else if (keyword == "header") {
      if (!ParseHeader(rest, request->headers)) return false;
    } else if (keyword == "body") {
      uint64_t count = 0;
      if (!ParseNumber(rest, count) || !reader.Bytes(count, request->body)) return false;
    } else if (keyword == "end") {
      request = nullptr;
    } else {
      return false;
    }
  }
  // Text that stops before an "end" line is refused; empty text is a valid journal without
  // requests.
  return request == nullptr;
}

}  // namespace Standin::Httpd
