// Agent::ParsedData — one JSON object with typed access to its members.
//
// The body of an answer of the local update agent, or of a request the
// client is about to send, is held as a JSON object whose members keep their
// document order (rapidjson). The getters look a member up by name (byte for
// byte, case-sensitive; the first member of that name wins) and accept it
// only when it has the JSON type they read:
//
//   GetTrivial    std::string, bool, double   a string, a boolean, a number
//   GetNumeric    int, unsigned int, long long, float, double
//                                             a number, truncated toward zero
//                                             for the integers, rounded to the
//                                             nearest float for float
//   GetTrivialList / GetNumericList           an array; its elements of the
//                                             accepted type, the others skipped
//   GetObject / GetOptionalObject / GetObjectList
//                                             an object (or an array of them),
//                                             read by InitClassFromJsonObject
//
// Failure: a getter never throws. A missing member, a member of another JSON
// type (null included) or a number outside the range of the type asked for
// answers false and leaves the output as it was; a number is never taken
// for a string or a boolean, nor a numeric string for a number. A list
// getter answers true for an empty array, and otherwise only when at least
// one element was taken (a non-empty array of which nothing matched answers
// false with the list emptied). `GetOptionalObject` answers true with a
// freshly made record when the member is absent.
//
// The key list holds the object's member names in document order, as
// indexed by the last parse or `InitKeys`; the setters append the names they
// set and never remove one.
//
// Reading text (`Parse`): exactly one JSON object, nested at most
// `kMaxJsonDepth` levels; anything else fails and leaves the data empty.
//
// Threads: none. One thread at a time uses a ParsedData.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Agent {

using JsonValue = rapidjson::Value;
using JsonDocument = rapidjson::Document;
using JsonAllocator = JsonDocument::AllocatorType;

// The deepest nesting of objects and arrays a parsed text may have.
inline constexpr int kMaxJsonDepth = 128;

class ParsedData {
 public:
  ParsedData();
  ParsedData(const ParsedData& other);
  ParsedData& operator=(const ParsedData& other);
  ParsedData(ParsedData&&) noexcept = default;
  ParsedData& operator=(ParsedData&&) noexcept = default;
  ~ParsedData();

  // Empties the object and the key list.
  void Reset();
  // Rebuilds the key list from the object's members, in order.
  void InitKeys();
  // Replaces the data by the object `text` holds (see the top of the file);
  // false, with the data empty, when the text is not one JSON object.
  bool Parse(std::string_view text);
  // Appends the object's JSON text to `out` ("{}" when empty).
  void FormatOutputString(std::string& out) const;

  const JsonValue& Object() const { return document_; }
  const std::vector<std::string>& Keys() const { return keys_; }

  bool GetString(std::string_view name, std::string& value) const;
  bool GetBoolean(std::string_view name, bool& value) const;
  bool GetUInt32(std::string_view name, unsigned int& value) const;
  bool GetDouble(std::string_view name, double& value) const;
  // The string member "link" of the object member `name`.
  bool GetLink(std::string_view name, std::string& link) const;
  // Instance: OperationInfo.
  template <class T>
  bool GetObjectList(std::string_view name, std::vector<T>& list) const {
    return GetObjectList(document_, name, list);
  }

  void SetString(std::string_view name, const std::string& value);
  void SetBoolean(std::string_view name, bool value);
  void SetUInt32(std::string_view name, unsigned int value);
  void SetDouble(std::string_view name, double value);

  // The getters on any object (see the top of the file for the instances).
  template <class T>
  static bool GetTrivial(const JsonValue& object, std::string_view name, T& value);
  template <class T>
  static bool GetNumeric(const JsonValue& object, std::string_view name, T& value);
  template <class T>
  static bool GetTrivialList(const JsonValue& object, std::string_view name, std::vector<T>& list);
  template <class T>
  static bool GetNumericList(const JsonValue& object, std::string_view name, std::vector<T>& list);
  // Instances: InstallForm, Scoped<GameSession>, std::map<std::string,
  // std::string>. The reader may have changed the record before it failed.
  template <class T>
  static bool GetObject(const JsonValue& object, std::string_view name, T& record);
  // Instances: the five infos of InstallForm.
  template <class T>
  static bool GetOptionalObject(const JsonValue& object, std::string_view name, T& record);
  template <class T>
  static bool GetObjectList(const JsonValue& object, std::string_view name, std::vector<T>& list);

  // Store a string, a boolean or a number (std::string, bool, double;
  // unsigned int) under the name: the first member of that name takes the
  // value, or a new member is appended at the end. `object` must be an
  // object whose values were made with `allocator`.
  template <class T>
  static void SetTrivial(JsonValue& object, std::string_view name, const T& value, JsonAllocator& allocator);
  template <class T>
  static void SetNumeric(JsonValue& object, std::string_view name, const T& value, JsonAllocator& allocator);

  // The first member of that name, or null.
  static const JsonValue* FindMember(const JsonValue& object, std::string_view name);

 private:
  void NoteKey(std::string_view name);

  JsonDocument document_;  // always an object
  std::vector<std::string> keys_;
};

// The record readers, specialised per record (Records.h, InstallForm.h).
// A first read fills the record key by key, leaving a field whose key is
// missing or mistyped as it was; keys a record requires fail the read at
// once. An update reads every key and changes a kept field only when its key
// is present with the right type and the value differs; it answers whether
// anything changed.
template <class T>
bool InitClassFromJsonObject(const JsonValue& object, T& record);
template <class T>
bool UpdateClassFromJsonObject(const JsonValue& object, T& record);

// Assigns `value` to `field` when they differ; true when it did. Strings byte
// for byte; vectors by length and elements in order (a NaN double differs
// from everything); maps by size and (key, value) pairs. Instances:
// std::string, std::vector of std::string, double and long long, and the map
// of string to string.
template <class T>
bool UpdateField(T& field, const T& value);

}  // namespace Agent
