// Four-character codes: their integer and text forms and the comparison with
// a text.
#include "Version/FourCC.h"

namespace Version {

FourCC::FourCC(const char* text) {
  if (!text) return;
  for (int i = 0; i < 4 && text[i]; ++i) m_code[i] = text[i];
}

Tarnwick::string FourCC::AsString() const {
  Tarnwick::string text;
  for (int i = 0; i < 4; ++i) {
    if (m_code[i]) text += m_code[i];
  }
  return text;
}

bool FourCC::operator==(const char* text) const {
  if (!text || Tarnwick::String::Length(text) > 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (!m_code[i]) return true;
    if (m_code[i] != text[i]) return false;
  }
  return true;
}

}  // namespace Version
