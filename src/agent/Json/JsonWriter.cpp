/*
 * Builds compact JSON text by appending to a string that the caller owns. Values, containers and
 * keys first pass through Separate, which decides on the comma from a stack holding one flag per
 * open object or array and from a marker set by the last key. Begin calls push a flag and End
 * calls pop it, so the caller must pair them and follow each key with one value. Value walks a
 * parsed document recursively and drives the same methods.
 */
#include "Json/JsonWriter.h"

#include <charconv>
#include <cmath>

namespace Agent::detail {

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up are copied unchanged, so UTF-8 sequences stay whole. For a"b the run a is
    // flushed at the quote, the escape follows, and the last append adds b.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text, plain, text.size() - plain);
  out.push_back('"');
}

void JsonWriter::Separate() {
  // The comma was settled when the key was written, so its value only clears the marker.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levelHasItem_.empty()) return;
  if (levelHasItem_.back()) out_.push_back(',');
  levelHasItem_.back() = true;
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  levelHasItem_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  levelHasItem_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  levelHasItem_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  levelHasItem_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name, std::string_view colon) {
  Separate();
  AppendJsonString(out_, name);
  out_ += colon;
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  Separate();
  AppendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

namespace {

template <class Number>
void AppendNumber(std::string& out, Number value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

}  // namespace

JsonWriter& JsonWriter::Int64(int64_t value) {
  Separate();
  AppendNumber(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Uint64(uint64_t value) {
  Separate();
  AppendNumber(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  // Checked before Separate, since Null calls it too and a second call could add a stray comma.
  if (!std::isfinite(value)) return Null();
  Separate();
  AppendNumber(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Value(const JsonValue& value) {
  switch (value.GetType()) {
    case rapidjson::kNullType: return Null();
    case rapidjson::kFalseType: return Bool(false);
    case rapidjson::kTrueType: return Bool(true);
    case rapidjson::kStringType: return String({value.GetString(), value.GetStringLength()});
    case rapidjson::kNumberType:
      // Signed is tried first; only integers above the int64 maximum reach the unsigned branch.
      if (value.IsInt64()) return Int64(value.GetInt64());
      if (value.IsUint64()) return Uint64(value.GetUint64());
      return Double(value.GetDouble());
    case rapidjson::kObjectType:
      BeginObject();
      for (const auto& member : value.GetObject()) {
        Key({member.name.GetString(), member.name.GetStringLength()});
        Value(member.value);
      }
      return EndObject();
    case rapidjson::kArrayType:
      BeginArray();
      for (const auto& element : value.GetArray()) Value(element);
      return EndArray();
  }
  return *this;
}

}  // namespace Agent::detail
