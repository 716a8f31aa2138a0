// The one writer of the agent client's JSON text: every request body and
// every object a ParsedData writes out goes through it.
//
// Every string (member names too) is written as a JSON string with its
// quotes, backslashes and control characters escaped, so no value can end
// its string early or add members. The layout is compact; a member's colon
// may be given, for the bodies whose exact spacing the agent has always
// seen (`{"uid" : "x","title" : "y"}`).
//
// Numbers: integers as they are, other numbers in the shortest form that
// reads back to the same double; a NaN or an infinity, which JSON cannot
// hold, is written as null.
#pragma once

#include "Agent/ParsedData.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Agent::detail {

class JsonWriter {
 public:
  // Appends to `out`.
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The next member's name; its value follows.
  JsonWriter& Key(std::string_view name, std::string_view colon = ":");

  JsonWriter& String(std::string_view text);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  JsonWriter& Int64(int64_t value);
  JsonWriter& Uint64(uint64_t value);
  JsonWriter& Double(double value);
  // Any parsed value, nested ones included.
  JsonWriter& Value(const JsonValue& value);

 private:
  // Writes the comma before a value or member when one stands before it at
  // this level.
  void Separate();

  std::string& out_;
  std::vector<bool> levelHasItem_;
  bool afterKey_ = false;
};

// Appends the text as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace Agent::detail
