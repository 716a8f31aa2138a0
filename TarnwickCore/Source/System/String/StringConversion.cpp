// The conversion policies between application text and the native form.
#include "Tarnwick/StringConversion.h"

#include "Tarnwick/String.h"

#include <cstring>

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

}  // namespace Tarnwick
