// Bounded texts: formatting into what is left of the capacity, padding.
#include "Tarnwick/Debug/CString.h"

#include <cstdio>

namespace Tarnwick::Debug {

CStringBase& CStringBase::AppendFormat(const char* format, ...) {
  const size_t used = length();
  // At least one character and the terminator must fit; otherwise the text is left as it is.
  if (used + 1 >= m_capacity) return *this;
  va_list arguments;
  va_start(arguments, format);
  String::VFormat(m_text + used, m_capacity - used, format, arguments);
  va_end(arguments);
  return *this;
}

// A text already at or past the column stays unchanged, and the padding stops one short of the
// capacity to leave room for the terminator.
CStringBase& CStringBase::PadTo(size_t column) {
  size_t used = length();
  while (used < column && used + 1 < m_capacity) m_text[used++] = ' ';
  m_text[used] = '\0';
  return *this;
}

CStringBase& operator<<(CStringBase& out, const LPad& pad) {
  out.PadTo(out.length() + pad.count);
  return out.Append(pad.text);
}

}  // namespace Tarnwick::Debug
