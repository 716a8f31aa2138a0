// The journal's text form.
#include "CollectorJournal.h"

#include <charconv>
#include <sstream>
#include <strings.h>

namespace Standin::Collectors {
namespace {

// The bytes are read as unsigned, so that values from 0x80 up give an index within the digits. The
// byte 0x4a becomes "4a".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Takes lower-case digits, the form Hex writes; an upper-case letter gives -1 and so makes the
// text malformed.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two digits make one byte: "4a" gives 4 * 16 + 10 = 74. After a false return the output may hold
// the bytes read up to the bad digit.
bool Unhex(const std::string& text, std::string& bytes) {
  if (text.size() % 2) return false;
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

// "NAME VALUE" into its two parts; the value may hold spaces.
bool SplitPair(const std::string& text, std::pair<std::string, std::string>& pair) {
  const size_t space = text.find(' ');
  // The name must not be empty, so a leading space fails, as does text without a space.
  if (space == std::string::npos || space == 0) return false;
  pair = {text.substr(0, space), text.substr(space + 1)};
  return true;
}

// The first match wins when a name occurs more than once. An absent name and an empty value both
// give ""; for fields, HasField tells them apart.
std::string Find(const std::vector<std::pair<std::string, std::string>>& list, const std::string& name) {
  for (const auto& [key, value] : list) {
    if (key == name) return value;
  }
  return "";
}

}  // namespace

std::string Record::Field(const std::string& name) const { return Find(fields, name); }

bool Record::HasField(const std::string& name) const {
  for (const auto& entry : fields) {
    if (entry.first == name) return true;
  }
  return false;
}

std::string Record::Param(const std::string& name) const { return Find(params, name); }

// Compares without regard to case, as HTTP header names require, and gives the first match.
int Record::HeaderIndex(const std::string& name) const {
  for (size_t i = 0; i < request.headers.size(); ++i) {
    if (strcasecmp(request.headers[i].first.c_str(), name.c_str()) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Nothing is percent-decoded. "/p?a=1&b&c=x=y" gives a with "1", b with "" and c with "x=y", since
// each item is cut at its first equals sign.
std::vector<std::pair<std::string, std::string>> QueryParams(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> params;
  const size_t question = target.find('?');
  if (question == std::string::npos) return params;
  std::istringstream query(target.substr(question + 1));
  std::string item;
  while (std::getline(query, item, '&')) {
    const size_t equals = item.find('=');
    if (equals == std::string::npos) {
      params.emplace_back(item, "");
    } else {
      params.emplace_back(item.substr(0, equals), item.substr(equals + 1));
    }
  }
  return params;
}

std::string FormatRecord(const Record& record) {
  std::string out = "request " + std::to_string(record.sequence) + "\n";
  out += "verb " + record.request.verb + "\n";
  out += "target " + record.request.target + "\n";
  for (const auto& [name, value] : record.request.headers) out += "header " + name + ": " + value + "\n";
  // An empty body gives "body 0 " with a trailing space; ParseJournal accepts it with or without
  // that space.
  out += "body " + std::to_string(record.request.body.size()) + " " + Hex(record.request.body) + "\n";
  // An empty status means that the collector reads no message type, and the line is left out.
  if (!record.messageStatus.empty()) out += "message " + record.messageStatus + " " + record.messageType + "\n";
  for (const auto& [name, value] : record.fields) out += "field " + name + " " + value + "\n";
  for (const auto& [name, value] : record.params) out += "param " + name + " " + value + "\n";
  return out + "end\n";
}

std::string FormatJournal(const std::vector<Record>& records) {
  std::string out;
  for (const Record& record : records) out += FormatRecord(record);
  return out;
}

// Reads line by line with one record under construction; "open" tells whether a "request" line has
// begun it. Empty text is valid and gives no records. After a false return, the records completed
// before the bad line are still in the output, so the caller must discard them.
bool ParseJournal(const std::string& text, std::vector<Record>& records) {
  records.clear();
  std::istringstream lines(text);
  std::string line;
  Record record;
  bool open = false;
  while (std::getline(lines, line)) {
    std::pair<std::string, std::string> item;
    // Tested before the split, because "end" has no space and SplitPair would refuse it.
    if (line == "end") {
      if (!open) return false;
      records.push_back(std::move(record));
      // A moved-from record has no defined content, so the next one starts from a fresh object.
      record = Record();
      open = false;
      continue;
    }
    if (!SplitPair(line, item)) return false;
    const auto& [kind, rest] = item;
    if (kind == "request") {
      if (open) return false;
      open = true;
      const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), record.sequence);
      // The whole text must be a number: "12x" stops at the x and fails, and a value beyond 64
      // bits sets the error.
      if (error != std::errc() || end != rest.data() + rest.size()) return false;
      continue;
    }
    if (!open) return false;
    if (kind == "verb") {
      record.request.verb = rest;
    } else if (kind == "target") {
      record.request.target = rest;
    } else if (kind == "header") {
      // Cut at the first ": ", so a later one stays in the value.
      const size_t colon = rest.find(": ");
      if (colon == std::string::npos) return false;
      record.request.headers.emplace_back(rest.substr(0, colon), rest.substr(colon + 2));
    } else if (kind == "body") {
      std::pair<std::string, std::string> body;
      // The space is added when nothing follows the count, so that "body 0" splits into "0" and
      // "".
      if (!SplitPair(rest + (rest.find(' ') == std::string::npos ? " " : ""), body)) return false;
      // The count is compared as text with the number of decoded bytes: "2 4a0f" fits, "3 4a0f"
      // and "02 4a0f" do not.
      if (!Unhex(body.second, record.request.body) || std::to_string(record.request.body.size()) != body.first) {
        return false;
      }
    } else if (kind == "message") {
      std::pair<std::string, std::string> message;
      if (!SplitPair(rest, message)) return false;
      record.messageStatus = message.first;
      record.messageType = message.second;
    } else if (kind == "field" || kind == "param") {
      std::pair<std::string, std::string> entry;
      if (!SplitPair(rest + (rest.find(' ') == std::string::npos ? " " : ""), entry)) return false;
      (kind == "field" ? record.fields : record.params).push_back(std::move(entry));
    } else {
      return false;
    }
  }
  // Text that stops before the last record's "end" is malformed.
  return !open;
}

}  // namespace Standin::Collectors
