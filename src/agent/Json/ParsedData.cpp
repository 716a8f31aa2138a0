// Agent::ParsedData: the lookup rule, the type checks and number
// conversions of the getters, and the setters.
#include "Agent/ParsedData.h"

#include "Agent/InstallForm.h"
#include "Agent/Records.h"
#include "Json/JsonReader.h"
#include "Json/JsonWriter.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>

namespace Agent {
namespace {

// Borrows the bytes instead of copying them, so the result may be used only while the name lives.
// The explicit length means the name needs no terminating zero.
rapidjson::Value NameValue(std::string_view name) {
  return rapidjson::Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size())));
}

// An integer within the range of `Integer`, from a number of any form; false
// for one outside it (no conversion may wrap or overflow).
template <class Integer>
bool ToInteger(const JsonValue& number, Integer& out) {
  using Limits = std::numeric_limits<Integer>;
  if (number.IsInt64()) {
    const int64_t value = number.GetInt64();
    if constexpr (std::is_signed_v<Integer>) {
      if (value < Limits::min() || value > Limits::max()) return false;
    } else {
      // The sign is tested before the cast, which would turn -1 into a huge positive value. For
      // unsigned int, 4294967295 passes and 4294967296 is refused.
      if (value < 0 || static_cast<uint64_t>(value) > Limits::max()) return false;
    }
    out = static_cast<Integer>(value);
    return true;
  }
  if (number.IsUint64()) {  // above the int64 range
    const uint64_t value = number.GetUint64();
    // The value is already above the int64 maximum here, so for int, unsigned int and long long
    // this always refuses.
    if (value > static_cast<uint64_t>(Limits::max())) return false;
    out = static_cast<Integer>(value);
    return true;
  }
  // A fraction or a number beyond 64 bits: truncated toward zero. The bounds
  // are powers of two, exact as doubles: min is inclusive, max + 1 not.
  const double value = std::trunc(number.GetDouble());
  const double low = static_cast<double>(Limits::min());
  // For int this is 2147483648: 2147483647.9 has been truncated to 2147483647 and fits, while
  // 2147483648.0 does not. For unsigned int, -0.5 has become zero and is accepted.
  const double high = std::ldexp(1.0, Limits::digits);
  // Written as a negated range test so that a NaN, for which both comparisons are false, is
  // refused as well.
  if (!(value >= low && value < high)) return false;
  out = static_cast<Integer>(value);
  return true;
}

// A number converted to T as GetNumeric does; false when it does not fit.
template <class T>
bool ToNumber(const JsonValue& value, T& out) {
  if (!value.IsNumber()) return false;
  if constexpr (std::is_integral_v<T>) {
    return ToInteger(value, out);
  } else if constexpr (std::is_same_v<T, float>) {
    const double number = value.GetDouble();
    // Converting a double outside the range of float is undefined behaviour, so it is refused
    // first. A value within the range is merely rounded to a float.
    if (std::fabs(number) > FLT_MAX) return false;
    out = static_cast<float>(number);
    return true;
  } else {
    out = value.GetDouble();
    return true;
  }
}

// A string, boolean or number element taken as it is.
template <class T>
bool ToTrivial(const JsonValue& value, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.IsString()) return false;
    // Assigned with its length, so a zero byte inside the string does not cut it short.
    out.assign(value.GetString(), value.GetStringLength());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.IsBool()) return false;
    out = value.GetBool();
  } else {
    static_assert(std::is_same_v<T, double>);
    if (!value.IsNumber()) return false;
    // Integers are accepted too, but one beyond 2^53 may be rounded, since a double cannot hold
    // each of them.
    out = value.GetDouble();
  }
  return true;
}

// The list getters' walk: `take` converts one element and answers whether
// it was of the accepted type.
template <class T, class Take>
bool ReadList(const JsonValue& object, std::string_view name, std::vector<T>& list, Take take) {
  const JsonValue* member = ParsedData::FindMember(object, name);
  // A missing member or one that is not an array leaves the caller's list as it was; past this
  // point the old content is gone.
  if (!member || !member->IsArray()) return false;
  list.clear();
  const auto elements = member->GetArray();
  for (const JsonValue& element : elements) {
    // A new item for each element, so nothing a refused element may have written carries over into
    // the next one.
    T item{};
    if (take(element, item)) list.push_back(std::move(item));
  }
  // Refused elements are skipped, and the read fails only when a non-empty array yields nothing.
  // Read as strings, ["a",1] gives one item and true, [] gives an empty list and true, and [1,2]
  // gives an empty list and false.
  return elements.Empty() || !list.empty();
}

}  // namespace

// The document starts as an object, not as rapidjson's default null, because the setters add
// members to it and InitKeys walks them, and both need an object.
ParsedData::ParsedData() : document_(rapidjson::kObjectType) {}

ParsedData::ParsedData(const ParsedData& other) : document_(rapidjson::kObjectType), keys_(other.keys_) {
  // A deep copy into this document's own allocator, so the nested values do not depend on the
  // memory pool of the other one.
  document_.CopyFrom(other.document_, document_.GetAllocator());
}

ParsedData& ParsedData::operator=(const ParsedData& other) {
  if (this != &other) {
    // The copy is completed before this object is touched, so an exception while copying leaves
    // the old content in place.
    ParsedData copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ParsedData::~ParsedData() = default;

void ParsedData::Reset() {
  // A fresh document, so the old one's memory pool goes with it.
  JsonDocument empty(rapidjson::kObjectType);
  document_.Swap(empty);
  keys_.clear();
}

// Lists the names in document order. A name that occurs twice in the text is listed twice here,
// whereas NoteKey adds a name only once.
void ParsedData::InitKeys() {
  keys_.clear();
  const JsonValue& object = document_;
  for (const auto& member : object.GetObject()) {
    keys_.emplace_back(member.name.GetString(), member.name.GetStringLength());
  }
}

bool ParsedData::Parse(std::string_view text) {
  // When the parse fails the document becomes an empty object, and the keys cleared here agree
  // with it.
  keys_.clear();
  const bool parsed = detail::ParseJsonObject(text, document_);
  if (parsed) InitKeys();
  return parsed;
}

// Appends to the text already in `out`; pass an empty string to get this object alone.
void ParsedData::FormatOutputString(std::string& out) const { detail::JsonWriter(out).Value(document_); }

const JsonValue* ParsedData::FindMember(const JsonValue& object, std::string_view name) {
  // Callers may pass any value; rapidjson's own lookup asserts that it is given an object.
  if (!object.IsObject()) return nullptr;
  // rapidjson walks the members in document order and stops at the first
  // whose name has these bytes.
  const auto member = object.FindMember(NameValue(name));
  // The pointer leads into the object itself and holds only until its members change, since adding
  // one may move them all.
  return member == object.MemberEnd() ? nullptr : &member->value;
}

// Converts nothing between types: the string "1" is not read as a number. On false the caller's
// value is untouched.
template <class T>
bool ParsedData::GetTrivial(const JsonValue& object, std::string_view name, T& value) {
  const JsonValue* member = FindMember(object, name);
  return member && ToTrivial(*member, value);
}

template <class T>
bool ParsedData::GetNumeric(const JsonValue& object, std::string_view name, T& value) {
  const JsonValue* member = FindMember(object, name);
  return member && ToNumber(*member, value);
}

template <class T>
bool ParsedData::GetTrivialList(const JsonValue& object, std::string_view name, std::vector<T>& list) {
  return ReadList(object, name, list, [](const JsonValue& element, T& item) { return ToTrivial(element, item); });
}

template <class T>
bool ParsedData::GetNumericList(const JsonValue& object, std::string_view name, std::vector<T>& list) {
  return ReadList(object, name, list, [](const JsonValue& element, T& item) { return ToNumber(element, item); });
}

template <class T>
bool ParsedData::GetObject(const JsonValue& object, std::string_view name, T& record) {
  const JsonValue* member = FindMember(object, name);
  return member && member->IsObject() && InitClassFromJsonObject(*member, record);
}

template <class T>
bool ParsedData::GetOptionalObject(const JsonValue& object, std::string_view name, T& record) {
  const JsonValue* member = FindMember(object, name);
  // A missing member counts as success and resets the record to its defaults, so no older content
  // survives. A member that is present but not an object, null included, fails and leaves the
  // record alone.
  if (!member) {
    record = T();
    return true;
  }
  return member->IsObject() && InitClassFromJsonObject(*member, record);
}

template <class T>
bool ParsedData::GetObjectList(const JsonValue& object, std::string_view name, std::vector<T>& list) {
  // An element that is not an object, or that InitClassFromJsonObject refuses, is left out without
  // failing the whole list.
  return ReadList(object, name, list, [](const JsonValue& element, T& item) {
    return element.IsObject() && InitClassFromJsonObject(element, item);
  });
}

// Replaces the first member of this name, which keeps its place, or else appends a new one. The
// allocator must be the one of the document that holds the object, because the new strings live in
// its memory.
template <class T>
void ParsedData::SetTrivial(JsonValue& object, std::string_view name, const T& value, JsonAllocator& allocator) {
  JsonValue element;
  if constexpr (std::is_same_v<T, std::string>) {
    // The text is copied into the allocator, so the caller's string may change or go away
    // afterwards.
    element.SetString(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
  } else if constexpr (std::is_same_v<T, bool>) {
    element.SetBool(value);
  } else if constexpr (std::is_same_v<T, double>) {
    element.SetDouble(value);
  } else {
    static_assert(std::is_same_v<T, unsigned int>);
    element.SetUint(value);
  }
  // Found through the read-only lookup; the object itself is writable.
  if (auto* member = const_cast<JsonValue*>(FindMember(object, name))) {
    *member = element;  // rapidjson's assignment moves
    return;
  }
  // The name is copied as well: the view may point at a temporary, while the member stays in the
  // document.
  JsonValue key;
  key.SetString(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator);
  object.AddMember(key, element, allocator);
}

template <class T>
void ParsedData::SetNumeric(JsonValue& object, std::string_view name, const T& value, JsonAllocator& allocator) {
  SetTrivial(object, name, value, allocator);
}

// A linear search that keeps the position of the first mention, so setting a value again does not
// reorder the keys.
void ParsedData::NoteKey(std::string_view name) {
  if (std::find(keys_.begin(), keys_.end(), name) == keys_.end()) keys_.emplace_back(name);
}

bool ParsedData::GetString(std::string_view name, std::string& value) const {
  return GetTrivial(document_, name, value);
}
bool ParsedData::GetBoolean(std::string_view name, bool& value) const { return GetTrivial(document_, name, value); }
// Goes through the numeric conversion, so 7.9 is read as 7 while -1 and 4294967296 are refused
// with the value unchanged.
bool ParsedData::GetUInt32(std::string_view name, unsigned int& value) const {
  return GetNumeric(document_, name, value);
}
bool ParsedData::GetDouble(std::string_view name, double& value) const { return GetTrivial(document_, name, value); }

// Reads one level down: with the name "a", the document {"a":{"link":"/x"}} yields /x. A plain
// string under that name is not taken as the link.
bool ParsedData::GetLink(std::string_view name, std::string& link) const {
  const JsonValue* member = FindMember(document_, name);
  return member && member->IsObject() && GetTrivial(*member, "link", link);
}

void ParsedData::SetString(std::string_view name, const std::string& value) {
  NoteKey(name);
  SetTrivial(document_, name, value, document_.GetAllocator());
}
void ParsedData::SetBoolean(std::string_view name, bool value) {
  NoteKey(name);
  SetTrivial(document_, name, value, document_.GetAllocator());
}
void ParsedData::SetUInt32(std::string_view name, unsigned int value) {
  NoteKey(name);
  SetNumeric(document_, name, value, document_.GetAllocator());
}
// A NaN or an infinity can be stored, but FormatOutputString writes it as null, so it does not
// survive a round trip through text.
void ParsedData::SetDouble(std::string_view name, double value) {
  NoteKey(name);
  SetTrivial(document_, name, value, document_.GetAllocator());
}

template <class T>
bool UpdateField(T& field, const T& value) {
  // `==` compares vectors and maps element by element; a NaN is unequal to
  // everything, so it always counts as a change.
  if (field == value) return false;
  field = value;
  return true;
}

// The instances the program uses.
template bool ParsedData::GetTrivial(const JsonValue&, std::string_view, std::string&);
// The template bodies stand in this source file, so other sources can link only to the types
// instantiated here; reading or setting a new type needs a line of its own.
template bool ParsedData::GetTrivial(const JsonValue&, std::string_view, bool&);
template bool ParsedData::GetTrivial(const JsonValue&, std::string_view, double&);
template bool ParsedData::GetNumeric(const JsonValue&, std::string_view, int&);
template bool ParsedData::GetNumeric(const JsonValue&, std::string_view, unsigned int&);
template bool ParsedData::GetNumeric(const JsonValue&, std::string_view, long long&);
template bool ParsedData::GetNumeric(const JsonValue&, std::string_view, float&);
template bool ParsedData::GetNumeric(const JsonValue&, std::string_view, double&);
template bool ParsedData::GetTrivialList(const JsonValue&, std::string_view, std::vector<std::string>&);
template bool ParsedData::GetTrivialList(const JsonValue&, std::string_view, std::vector<bool>&);
template bool ParsedData::GetTrivialList(const JsonValue&, std::string_view, std::vector<double>&);
template bool ParsedData::GetNumericList(const JsonValue&, std::string_view, std::vector<float>&);
template bool ParsedData::GetNumericList(const JsonValue&, std::string_view, std::vector<long long>&);
template bool ParsedData::GetObject(const JsonValue&, std::string_view, InstallForm&);
template bool ParsedData::GetObject(const JsonValue&, std::string_view, Scoped<GameSession>&);
template bool ParsedData::GetObject(const JsonValue&, std::string_view, StringMap&);
template bool ParsedData::GetOptionalObject(const JsonValue&, std::string_view, InstallForm::EulaInfo&);
template bool ParsedData::GetOptionalObject(const JsonValue&, std::string_view, InstallForm::TomePathInfo&);
template bool ParsedData::GetOptionalObject(const JsonValue&, std::string_view,
                                            InstallForm::TomeAuthenticationInfo&);
template bool ParsedData::GetOptionalObject(const JsonValue&, std::string_view, InstallForm::InstallPathInfo&);
template bool ParsedData::GetOptionalObject(const JsonValue&, std::string_view, InstallForm::LanguageInfo&);
template bool ParsedData::GetObjectList(const JsonValue&, std::string_view, std::vector<OperationInfo>&);
template void ParsedData::SetTrivial(JsonValue&, std::string_view, const std::string&, JsonAllocator&);
template void ParsedData::SetTrivial(JsonValue&, std::string_view, const bool&, JsonAllocator&);
template void ParsedData::SetTrivial(JsonValue&, std::string_view, const double&, JsonAllocator&);
template void ParsedData::SetNumeric(JsonValue&, std::string_view, const unsigned int&, JsonAllocator&);
template bool UpdateField(std::string&, const std::string&);
template bool UpdateField(std::vector<std::string>&, const std::vector<std::string>&);
template bool UpdateField(std::vector<double>&, const std::vector<double>&);
template bool UpdateField(std::vector<long long>&, const std::vector<long long>&);
template bool UpdateField(StringMap&, const StringMap&);

}  // namespace Agent
