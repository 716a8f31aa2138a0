// Text of XML elements as the version library reads it; internal to the
// library.
#pragma once

#include "Tarnwick/String.h"

namespace Version::detail {

// Drops the white space (blanks, tabs, line breaks) at the text's two ends:
// the layout of the document around an element's text.
inline Tarnwick::string& TrimXmlText(Tarnwick::string& text) {
  constexpr const char* kSpace = " \t\r\n";
  const size_t last = text.find_last_not_of(kSpace);
  text.erase(last == Tarnwick::string::npos ? 0 : last + 1);
  text.erase(0, text.find_first_not_of(kSpace));
  return text;
}

}  // namespace Version::detail
