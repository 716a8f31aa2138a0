// The conversion policies between application text and the native form.
#include "Tarnwick/StringConversion.h"

#include "Tarnwick/String.h"
#include "Tarnwick/Unicode.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace Tarnwick {

StringConversion_Passthrough::ToNative::ToNative(const char* text) {
  if (!text) text = "";
  m_size = std::strlen(text) + 1;
  m_text = m_size <= kInlineSize ? m_inline : new char[m_size];
  std::memcpy(m_text, text, m_size);
}

StringConversion_Passthrough::ToNative::~ToNative() {
  if (m_text != m_inline) delete[] m_text;
}

size_t StringConversion_Passthrough::ConvertToApplication(char* destination, size_t size, const char* native) {
  return String::Copy(destination, native, size);
}

size_t StringConversion_Passthrough::Length(const char* text) { return String::Length(text); }

// Sized for the worst case, one unit per byte plus the terminator.
StringConversion_UTF16ToUTF8::ToNative::ToNative(const char* text) {
  if (!text) text = "";
  const size_t units = std::strlen(text) + 1;
  if (units > UINT32_MAX || !m_units.Resize(static_cast<uint32_t>(units))) return;
  size_t written = 0;
  if (Unicode::ConvertUTF8to16(m_units.Data(), units, text, -1, &written) != 0) m_units[written] = 0;
}

int StringConversion_UTF16ToUTF8::ConvertToApplication(char* destination, size_t size, const char16_t* native) {
  if (!native) native = u"";
  if (!destination || size == 0) return Unicode::ConvertUTF16to8(destination, 0, native, -1);
  // Converting into one byte less keeps room for a terminator behind the last
  // whole character.
  size_t written = 0;
  size_t read = 0;
  int result = Unicode::ConvertUTF16to8(destination, size - 1, native, -1, &written, &read);
  if (result != 0) {
    destination[written] = '\0';
    if (result == 1 && native[read] == 0) result = 0;  // only the NUL lacked room
  }
  return result;
}

size_t StringConversion_UTF16ToUTF8::Length(const char16_t* text) {
  return text ? std::char_traits<char16_t>::length(text) : 0;
}

}  // namespace Tarnwick
