// The record readers' building blocks: one member read into a field of the
// matching type, as a first read and as an update.
#pragma once

#include "Agent/ParsedData.h"
#include "Agent/Records.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Agent::detail {

// Reads the member `key` into a field of its type; false, the field as it
// was, when the member is missing or mistyped.
inline bool ReadMember(const JsonValue& object, std::string_view key, bool& field) {
  return ParsedData::GetTrivial(object, key, field);
}
inline bool ReadMember(const JsonValue& object, std::string_view key, std::string& field) {
  return ParsedData::GetTrivial(object, key, field);
}
inline bool ReadMember(const JsonValue& object, std::string_view key, int32_t& field) {
  return ParsedData::GetNumeric(object, key, field);
}
inline bool ReadMember(const JsonValue& object, std::string_view key, int64_t& field) {
  long long value;
  if (!ParsedData::GetNumeric(object, key, value)) return false;
  field = value;
  return true;
}
inline bool ReadMember(const JsonValue& object, std::string_view key, double& field) {
  return ParsedData::GetNumeric(object, key, field);
}
inline bool ReadMember(const JsonValue& object, std::string_view key, std::vector<std::string>& field) {
  return ParsedData::GetTrivialList(object, key, field);
}
inline bool ReadMember(const JsonValue& object, std::string_view key, std::vector<double>& field) {
  return ParsedData::GetTrivialList(object, key, field);
}
inline bool ReadMember(const JsonValue& object, std::string_view key, std::vector<long long>& field) {
  return ParsedData::GetNumericList(object, key, field);
}
inline bool ReadMember(const JsonValue& object, std::string_view key, StringMap& field) {
  return ParsedData::GetObject(object, key, field);
}

// An update of one field: the member read into a fresh value, which
// replaces the kept one when it differs (a NaN always differs). True when
// the field changed; a missing or mistyped member changes nothing.
template <class Field>
bool UpdateMember(const JsonValue& object, std::string_view key, Field& kept) {
  Field fresh{};
  if (!ReadMember(object, key, fresh) || fresh == kept) return false;
  kept = std::move(fresh);
  return true;
}

}  // namespace Agent::detail
