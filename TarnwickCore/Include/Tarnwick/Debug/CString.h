// Tarnwick::Debug::CString — the bounded texts of the crash machinery.
//
// A `CString<N>` holds at most N − 1 characters in storage of its own;
// appending cuts at the capacity and the text is always terminated. The
// report writers build their lines in these so that nothing they format
// allocates. `CStringBase` is what functions take: the storage pointer and
// the capacity. `LPad` appends blanks before a text (right alignment).
// Nothing here locks; a text belongs to one thread at a time.
#pragma once

#include "Tarnwick/String.h"

#include <cstddef>
#include <cstdint>

namespace Tarnwick::Debug {

class CStringBase {
 public:
  CStringBase(const CStringBase&) = delete;
  CStringBase& operator=(const CStringBase&) = delete;

  const char* c_str() const { return m_text; }
  size_t capacity() const { return m_capacity; }
  size_t length() const { return String::Length(m_text); }
  bool empty() const { return m_text[0] == '\0'; }

  void Clear() { m_text[0] = '\0'; }
  CStringBase& Assign(const char* text) {
    String::Copy(m_text, text, m_capacity);
    return *this;
  }
  CStringBase& Append(const char* text) {
    String::Append(m_text, text, m_capacity);
    return *this;
  }
  // Appends printf-style output, cut at the capacity.
  CStringBase& AppendFormat(const char* format, ...) TARNWICK_PRINTF(2, 3);
  // Appends blanks until the text is `column` characters long (nothing when
  // it is that long already).
  CStringBase& PadTo(size_t column);

  CStringBase& operator<<(const char* text) { return Append(text); }

 protected:
  CStringBase(char* storage, size_t capacity) : m_text(storage), m_capacity(capacity) { m_text[0] = '\0'; }

 private:
  char* m_text;
  size_t m_capacity;
};

template <size_t N>
class CString : public CStringBase {
  static_assert(N > 0, "room for the terminator");

 public:
  CString() : CStringBase(m_storage, N) {}
  explicit CString(const char* text) : CStringBase(m_storage, N) { Assign(text); }
  CString(const CString& other) : CStringBase(m_storage, N) { Assign(other.c_str()); }
  CString& operator=(const CString& other) {
    if (this != &other) Assign(other.c_str());
    return *this;
  }

 private:
  char m_storage[N];
};

// `count` blanks, then the text.
struct LPad {
  const char* text;
  size_t count;
  // The padding that right-aligns the text in `width` columns.
  static LPad Pad(const char* text, size_t width) {
    const size_t length = String::Length(text);
    return LPad{text, length < width ? width - length : 0};
  }
};
CStringBase& operator<<(CStringBase& out, const LPad& pad);

}  // namespace Tarnwick::Debug
