// Tarnwick::STL — function objects and keys for the library's containers.
//
// The comparison and hash objects order, compare and hash C strings
// (constant or writable) and strings (`Tarnwick::string` or `std::string`) by
// their text up to the first NUL, the way the `String` comparisons do: a null
// text sorts before every other, equal pointers are not less, equality is
// false when either side is null, and a null text hashes as the empty one.
// Hashes are `Util::Hash32` / `Hash32I`, stable across runs.
//
// `KeyString_` is a container key that either borrows constant text (the
// caller keeps it alive for as long as the key lives) or shares a counted
// copy of it (`PersistentString`). The count is a plain integer: keys that
// share one copy must not be copied or destroyed by two threads at once.
#pragma once

#include "Tarnwick/String.h"
#include "Tarnwick/Util/Hash.h"

#include <cstdint>
#include <string>

namespace System_STL {

// The text a comparison sees: the pointer itself, or a string's characters.
inline const char* TextOf(const char* text) { return text; }
template <class Traits, class Allocator>
const char* TextOf(const std::basic_string<char, Traits, Allocator>& text) {
  return text.c_str();
}

}  // namespace System_STL

namespace Tarnwick::STL {

// Strict orderings by `strcmp` / `strcasecmp`.
template <class T>
struct LessFn {
  bool operator()(const T& a, const T& b) const {
    return String::Compare(System_STL::TextOf(a), System_STL::TextOf(b)) < 0;
  }
};
template <class T>
struct CaseInsensitiveLessFn {
  bool operator()(const T& a, const T& b) const {
    return String::CompareI(System_STL::TextOf(a), System_STL::TextOf(b)) < 0;
  }
};
template <class T>
using CaseInsensitive = CaseInsensitiveLessFn<T>;

// Equality by `strcmp` / `strcasecmp`.
template <class T>
struct EqualFn {
  bool operator()(const T& a, const T& b) const {
    return String::Equal(System_STL::TextOf(a), System_STL::TextOf(b));
  }
};
template <class T>
struct CaseInsensitiveEqualFn {
  bool operator()(const T& a, const T& b) const {
    return String::EqualI(System_STL::TextOf(a), System_STL::TextOf(b));
  }
};

// `Util::Hash32` / `Hash32I` of the text; `HashFn<long long>` is the value's
// low 32 bits.
template <class T>
struct HashFn {
  size_t operator()(const T& text) const { return Util::Hash32(System_STL::TextOf(text)); }
};
template <>
struct HashFn<long long> {
  size_t operator()(long long value) const { return static_cast<uint32_t>(value); }
};
template <class T>
struct CaseInsensitiveHashFn {
  size_t operator()(const T& text) const { return Util::Hash32I(System_STL::TextOf(text)); }
};

// The parts of a key that do not depend on its case rule.
class KeyStringBase {
 public:
  // A counted copy of a text in one heap block: the count, then the text.
  class PersistentString {
   public:
    // A copy of the text (null counts as "") with count 1; null when the heap
    // is exhausted.
    static PersistentString* Create(const char* text);
    void Acquire() { ++m_count; }
    // Drops one count; frees the block at 0.
    void Release();

    const char* Text() const { return reinterpret_cast<const char*>(this + 1); }
    uint32_t Count() const { return m_count; }

   private:
    PersistentString() = default;
    uint32_t m_count = 1;
  };

  const char* c_str() const { return m_text; }
  // 0 for a key whose text is null.
  size_t length() const { return String::Length(m_text); }

 protected:
  KeyStringBase() = default;
  explicit KeyStringBase(const char* text) : m_text(text) {}
  // Takes over the copy without changing its count.
  explicit KeyStringBase(PersistentString* persistent)
      : m_text(persistent ? persistent->Text() : ""), m_persistent(persistent) {}
  KeyStringBase(const KeyStringBase& other) : m_text(other.m_text), m_persistent(other.m_persistent) {
    if (m_persistent) m_persistent->Acquire();
  }
  ~KeyStringBase() {
    if (m_persistent) m_persistent->Release();
  }
  // Shares the other key's copy or borrows its text, then drops the former
  // copy; a key assigned to itself is unchanged.
  void CopyFrom(const KeyStringBase& other);

 private:
  const char* m_text = "";
  PersistentString* m_persistent = nullptr;
};

template <bool kCaseInsensitive>
class KeyString_ : public KeyStringBase {
 public:
  KeyString_() = default;
  // Borrows the text: no copy; the caller keeps it alive.
  explicit KeyString_(const char* text) : KeyStringBase(text) {}
  // Takes over a counted copy (no count change).
  explicit KeyString_(PersistentString* persistent) : KeyStringBase(persistent) {}
  KeyString_(const KeyString_& other) = default;
  KeyString_& operator=(const KeyString_& other) {
    CopyFrom(other);
    return *this;
  }
  ~KeyString_() = default;

  void Copy(const KeyString_& other) { CopyFrom(other); }

  static KeyString_ CreateNoCopy(const char* text) { return KeyString_(text); }
  template <class Traits, class Allocator>
  static KeyString_ CreateNoCopy(const std::basic_string<char, Traits, Allocator>& text) {
    return KeyString_(text.c_str());
  }
  // A key owning a new counted copy of the text; a key of "" when the heap is
  // exhausted.
  static KeyString_ CreatePersistent(const char* text) {
    PersistentString* copy = PersistentString::Create(text);
    return copy ? KeyString_(copy) : KeyString_();
  }
  template <class Traits, class Allocator>
  static KeyString_ CreatePersistent(const std::basic_string<char, Traits, Allocator>& text) {
    return CreatePersistent(text.c_str());
  }

  // Hashes keys as their kind compares them: `Hash32`, or `Hash32I` for the
  // case-insensitive kind.
  struct HashFn {
    size_t operator()(const KeyString_& key) const {
      return kCaseInsensitive ? Util::Hash32I(key.c_str()) : Util::Hash32(key.c_str());
    }
  };

  bool operator==(const KeyString_& other) const {
    return kCaseInsensitive ? String::EqualI(c_str(), other.c_str()) : String::Equal(c_str(), other.c_str());
  }
  bool operator<(const KeyString_& other) const {
    const int order =
        kCaseInsensitive ? String::CompareI(c_str(), other.c_str()) : String::Compare(c_str(), other.c_str());
    return order < 0;
  }
};

}  // namespace Tarnwick::STL
