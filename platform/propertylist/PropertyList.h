// Platform::PropertyList — property lists in their XML form, in place of the
// target's property-list services.
//
// A property list is a tree of values: texts, integers, reals, booleans,
// dates and data (kept as the text that stood in the document), arrays and
// dictionaries. Dictionaries keep their members in document order; a key
// that appears twice keeps the later value in the earlier place.
//
// `Parse` reads the XML form with expat and accepts only a well-formed
// document whose root is <plist> holding one value (or a bare value as the
// root); anything else, a nesting deeper than `kMaxDepth` or an integer that
// does not fit 64 bits is refused. `Write` produces the XML form that
// `Parse` reads back. Nothing here keeps state; every function may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::PropertyList {

// Arrays and dictionaries nested deeper than this are refused.
inline constexpr int kMaxDepth = 128;
// `ReadFile` refuses files larger than this.
inline constexpr size_t kMaxFileSize = 16u << 20;

struct Member;

struct Value {
  enum class Type { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };

  Type type = Type::String;
  std::string text;     // String, Date, Data (as written), Real (as written)
  int64_t integer = 0;  // Integer
  bool boolean = false; // Boolean
  std::vector<Value> items;                            // Array
  std::vector<Member> members;  // Dictionary, document order

  static Value String(std::string_view text);
  static Value Dictionary();

  // The member of a dictionary; null when absent or when this is no
  // dictionary.
  const Value* Find(std::string_view key) const;
  // The member's text when it is a string; null otherwise.
  const char* FindString(std::string_view key) const;
  // Sets a member of a dictionary (replacing one of the same key); false
  // when this is no dictionary.
  bool Set(std::string_view key, Value value);
  // Removes a member; true when there was one.
  bool Remove(std::string_view key);
};

struct Member {
  std::string key;
  Value value;
};

// Reads an XML property list. On failure `root` is left alone.
bool Parse(const char* data, size_t size, Value& root);
// Reads a file with `Parse`; false when it cannot be read, is larger than
// `kMaxFileSize` or does not parse.
bool ReadFile(const char* path, Value& root);

// The XML form of the value, as a whole document.
std::string Write(const Value& root);

}  // namespace Platform::PropertyList
