// Property lists: the XML reader over expat and the writer.
//
// The reader builds the tree bottom-up: every open array or dictionary sits
// on a stack (with the key waiting for its next value, for a dictionary) and
// is moved into its parent when its element closes, so no pointer into a
// growing vector is ever kept. Leaf elements collect their character data;
// character data anywhere else must be white space.
#include "propertylist/PropertyList.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace Platform::PropertyList {

Value Value::String(std::string_view text) {
  Value value;
  value.type = Type::String;
  value.text = text;
  return value;
}

Value Value::Dictionary() {
  Value value;
  value.type = Type::Dictionary;
  return value;
}

const Value* Value::Find(std::string_view key) const {
  if (type != Type::Dictionary) return nullptr;
  for (const auto& [name, member] : members)
    if (name == key) return &member;
  return nullptr;
}

const char* Value::FindString(std::string_view key) const {
  const Value* member = Find(key);
  return member && member->type == Type::String ? member->text.c_str() : nullptr;
}

bool Value::Set(std::string_view key, Value value) {
  if (type != Type::Dictionary) return false;
  for (auto& [name, member] : members) {
    if (name == key) {
      member = std::move(value);
      return true;
    }
  }
  members.push_back(Member{std::string(key), std::move(value)});
  return true;
}

bool Value::Remove(std::string_view key) {
  if (type != Type::Dictionary) return false;
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key == key) {
      members.erase(it);
      return true;
    }
  }
  return false;
}

namespace {

// ---- Reading --------------------------------------------------------------

enum class Leaf { None, Key, String, Integer, Real, Date, Data, True, False };

struct Reader {
  XML_Parser parser = nullptr;
  bool failed = false;
  bool sawPlist = false;       // the root element is <plist>
  int elementDepth = 0;        // open elements, <plist> included
  std::vector<Value> open;     // arrays and dictionaries being built
  std::vector<std::optional<std::string>> keys;  // per open container: the key awaiting its value
  std::optional<Value> root;
  Leaf leaf = Leaf::None;
  std::string text;            // character data of the open leaf

  void Fail() {
    if (!failed) XML_StopParser(parser, XML_FALSE);
    failed = true;
  }

  // Places a finished value in the open container, or as the root.
  void Add(Value value) {
    if (open.empty()) {
      if (root) return Fail();  // a second top-level value
      root = std::move(value);
      return;
    }
    Value& container = open.back();
    if (container.type == Value::Type::Array) {
      container.items.push_back(std::move(value));
      return;
    }
    std::optional<std::string>& key = keys.back();
    if (!key) return Fail();  // a dictionary value without its key
    container.Set(*key, std::move(value));
    key.reset();
  }
};

bool IsWhiteSpace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A decimal integer, or hexadecimal after "0x", with an optional sign and
// surrounding white space; false when anything else is there or it overflows.
bool ParseInteger(const std::string& text, int64_t& value) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  const size_t last = text.find_last_not_of(" \t\r\n");
  const std::string number = text.substr(first, last - first + 1);
  size_t digits = (number[0] == '-' || number[0] == '+') ? 1 : 0;
  int base = 10;
  if (number.size() > digits + 1 && number[digits] == '0' && (number[digits + 1] == 'x' || number[digits + 1] == 'X')) {
    base = 16;
    digits += 2;
  }
  if (digits >= number.size()) return false;
  for (size_t i = digits; i < number.size(); ++i)
    if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(number[i])) : std::isdigit(static_cast<unsigned char>(number[i]))))
      return false;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(number.c_str(), &end, base);
  if (errno == ERANGE || *end != '\0') return false;
  value = parsed;
  return true;
}

void XMLCALL StartElement(void* userData, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto& r = *static_cast<Reader*>(userData);
  if (r.failed) return;
  if (r.leaf != Leaf::None) return r.Fail();  // leaves hold text only
  const bool atTop = r.elementDepth == 0;
  ++r.elementDepth;
  if (std::strcmp(name, "plist") == 0) {
    if (!atTop) return r.Fail();
    r.sawPlist = true;
    return;
  }
  if (r.elementDepth - (r.sawPlist ? 1 : 0) > kMaxDepth) return r.Fail();
  if (std::strcmp(name, "dict") == 0 || std::strcmp(name, "array") == 0) {
    Value container;
    container.type = name[0] == 'd' ? Value::Type::Dictionary : Value::Type::Array;
    r.open.push_back(std::move(container));
    r.keys.emplace_back();
    return;
  }
  static constexpr std::pair<const char*, Leaf> kLeaves[] = {
      {"key", Leaf::Key},   {"string", Leaf::String}, {"integer", Leaf::Integer}, {"real", Leaf::Real},
      {"date", Leaf::Date}, {"data", Leaf::Data},     {"true", Leaf::True},       {"false", Leaf::False}};
  for (const auto& [leafName, leaf] : kLeaves) {
    if (std::strcmp(name, leafName) == 0) {
      if (leaf == Leaf::Key && (r.open.empty() || r.open.back().type != Value::Type::Dictionary || r.keys.back()))
        return r.Fail();  // a key belongs in a dictionary, one per value
      r.leaf = leaf;
      r.text.clear();
      return;
    }
  }
  r.Fail();  // not an element of the format
}

void XMLCALL EndElement(void* userData, const XML_Char* name) {
  auto& r = *static_cast<Reader*>(userData);
  if (r.failed) return;
  --r.elementDepth;
  if (std::strcmp(name, "plist") == 0) return;
  if (r.leaf == Leaf::None) {  // an array or a dictionary closes
    Value container = std::move(r.open.back());
    const bool keyPending = r.keys.back().has_value();
    r.open.pop_back();
    r.keys.pop_back();
    if (keyPending) return r.Fail();  // a key without its value
    return r.Add(std::move(container));
  }
  const Leaf leaf = r.leaf;
  r.leaf = Leaf::None;
  Value value;
  switch (leaf) {
    case Leaf::Key:
      r.keys.back() = std::move(r.text);
      return;
    case Leaf::String: value.type = Value::Type::String; value.text = std::move(r.text); break;
    case Leaf::Real: value.type = Value::Type::Real; value.text = std::move(r.text); break;
    case Leaf::Date: value.type = Value::Type::Date; value.text = std::move(r.text); break;
    case Leaf::Data: value.type = Value::Type::Data; value.text = std::move(r.text); break;
    case Leaf::Integer:
      value.type = Value::Type::Integer;
      if (!ParseInteger(r.text, value.integer)) return r.Fail();
      break;
    case Leaf::True:
    case Leaf::False:
      if (!IsWhiteSpace(r.text)) return r.Fail();
      value.type = Value::Type::Boolean;
      value.boolean = leaf == Leaf::True;
      break;
    case Leaf::None: break;
  }
  r.Add(std::move(value));
}

void XMLCALL CharacterData(void* userData, const XML_Char* data, int length) {
  auto& r = *static_cast<Reader*>(userData);
  if (r.failed) return;
  if (r.leaf != Leaf::None) {
    r.text.append(data, static_cast<size_t>(length));
  } else if (!IsWhiteSpace(std::string_view(data, static_cast<size_t>(length)))) {
    r.Fail();  // text between elements
  }
}

// ---- Writing --------------------------------------------------------------

void AppendEscaped(std::string& out, const std::string& text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;  // a raw one would read back as '\n'
      default: out += c;
    }
  }
}

void AppendLeaf(std::string& out, const char* element, const std::string& text) {
  out += '<';
  out += element;
  out += '>';
  AppendEscaped(out, text);
  out += "</";
  out += element;
  out += ">\n";
}

void WriteValue(std::string& out, const Value& value, int depth) {
  const std::string indent(static_cast<size_t>(depth), '\t');
  out += indent;
  switch (value.type) {
    case Value::Type::String: AppendLeaf(out, "string", value.text); break;
    case Value::Type::Real: AppendLeaf(out, "real", value.text); break;
    case Value::Type::Date: AppendLeaf(out, "date", value.text); break;
    case Value::Type::Data: AppendLeaf(out, "data", value.text); break;
    case Value::Type::Integer: AppendLeaf(out, "integer", std::to_string(value.integer)); break;
    case Value::Type::Boolean: out += value.boolean ? "<true/>\n" : "<false/>\n"; break;
    case Value::Type::Array:
      out += "<array>\n";
      for (const Value& item : value.items) WriteValue(out, item, depth + 1);
      out += indent + "</array>\n";
      break;
    case Value::Type::Dictionary:
      out += "<dict>\n";
      for (const auto& [key, member] : value.members) {
        out += indent + '\t';
        AppendLeaf(out, "key", key);
        WriteValue(out, member, depth + 1);
      }
      out += indent + "</dict>\n";
      break;
  }
}

}  // namespace

bool Parse(const char* data, size_t size, Value& root) {
  if (!data && size) return false;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) return false;
  Reader reader;
  reader.parser = parser;
  XML_SetUserData(parser, &reader);
  XML_SetElementHandler(parser, StartElement, EndElement);
  XML_SetCharacterDataHandler(parser, CharacterData);
  // Fed in pieces so that sizes beyond int are handled too.
  bool ok = true;
  size_t offset = 0;
  do {
    const size_t piece = std::min<size_t>(size - offset, 1u << 20);
    const bool last = offset + piece == size;
    ok = XML_Parse(parser, data ? data + offset : "", static_cast<int>(piece), last) == XML_STATUS_OK;
    offset += piece;
  } while (ok && offset < size);
  XML_ParserFree(parser);
  if (!ok || reader.failed || !reader.root) return false;
  root = std::move(*reader.root);
  return true;
}

bool ReadFile(const char* path, Value& root) {
  if (!path) return false;
  FILE* file = std::fopen(path, "rbe");
  if (!file) return false;
  std::string data;
  char buffer[65536];
  size_t got;
  bool tooLarge = false;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (data.size() + got > kMaxFileSize) {
      tooLarge = true;
      break;
    }
    data.append(buffer, got);
  }
  const bool readError = std::ferror(file) != 0;
  std::fclose(file);
  if (tooLarge || readError) return false;
  return Parse(data.data(), data.size(), root);
}

std::string Write(const Value& root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  WriteValue(out, root, 0);
  out += "</plist>\n";
  return out;
}

}  // namespace Platform::PropertyList
